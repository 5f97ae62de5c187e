// The control of the Canvas's local MCP server, driven through the service: the start-up
// start and the restore of the managed tunnel (a fake tunnel client), the restart and the
// release of stale copies of this program on the fixed port (copies of this test binary, a
// Python listener and this process itself on random free ports; a fake lsof where the listing
// or its timing is under test), the per-canvas activity and the live status, the settings
// save with the stops of real commands and processes it sets off, and the hosted relay's
// last-contact stamp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tunnel/token.h"
#include "canvas/mcp/port_listeners.h"
#include "port_holder.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// The MCP control tests' way to the service's locked state.
struct MCPControlTestPeer {
  // Changes config_ in memory under the exclusive lock and nothing more: no save, no event, no
  // stop of running work. Tests use it to set up states that SaveMCPConfig would refuse or
  // rewrite.
  static void configure(CanvasService& s, const std::function<void(mcp::CanvasMCPConfig&)>& change) {
    std::unique_lock lock(s.mu_);
    change(s.config_);
  }
  // Hands out a copy made under the shared lock, so a test can keep it as the "before" value and
  // compare it after a later save.
  static mcp::CanvasMCPConfig config(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.config_;
  }
  // Builds the status on the spot from the service's current state and clock, so two calls may
  // differ after the fake clock has moved.
  static CanvasMCPStatus status(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.mcpServer().currentMCPStatusLocked();
  }
  // State and error are read under one lock, so the pair belongs to one moment of the run. The
  // order is state first, then error.
  static std::pair<std::string, std::string> restoreState(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return {s.tunnel().customRuntimeRestoreState_, s.tunnel().customRuntimeRestoreError_};
  }
  // Tells whether a restore run is still pending or working; restoreFinished polls it. Because the
  // lock is taken afresh for each call, polling leaves the run room to take mu_ itself.
  static bool restoreInFlight(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.mcpServer().customRuntimeRestoreInFlight_;
  }
  static bool tunnelAlive(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.tunnel().canvasCloudflareManagedRunningLocked();
  }
  // The log has its own mutex, separate from mu_. Entries are copied with the newest first, which
  // is why the tests look at front() after an action.
  static std::vector<CanvasLogEntry> logs(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    return {s.callRecord_->logs_.begin(), s.callRecord_->logs_.end()};
  }
  // Makes the project known and focused without going through the service's open path. The id is
  // copied before the project is moved from, as the moved-from object may have an empty id.
  static void setCurrentProject(CanvasService& s, CanvasProject project) {
    std::unique_lock lock(s.mu_);
    s.currentProjectID_ = project.id;
    s.projects_[project.id] = std::move(project);
  }
  // Plants a start failure without any listen attempt, so the status texts can be checked for
  // chosen codes and ports. An empty code with zeros clears it again.
  static void setStartError(CanvasService& s, std::string code, int port, int pid) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().mcpErrorCode_ = std::move(code);
    s.mcpServer().mcpOccupiedPort_ = port;
    s.mcpServer().mcpOccupiedPID_ = pid;
  }
  // Starts the server directly, in the calling thread, when a test needs it serving but not the
  // restore run with its events.
  static Status ensure(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    return s.mcpServer().ensureMCPServerLocked();
  }
  // The caller owns the returned lock. As long as it is held a restore run cannot get past its
  // start, so waiting for restoreFinished with the lock still in hand would only run into the time
  // limit.
  static std::unique_lock<std::mutex> holdLifecycle(CanvasService& s) { return std::unique_lock(s.mcpServer().mcpLifecycleMu_); }
  // Counts one call as started for the given canvases. Ids and tool name go in as they are, blanks
  // included, so the tests see how the service trims them. Pair it with end, or the totals stay
  // raised.
  static void begin(CanvasService& s, std::string_view tool, std::vector<std::string> ids) {
    std::unique_lock lock(s.mu_);
    s.callRecord().beginMCPActivityLocked(tool, ids);
  }
  // Takes back one begin. The service accepts an end without a begin too, which
  // ActivityCountsAndSessions checks.
  static void end(CanvasService& s, std::string_view tool, std::vector<std::string> ids) {
    std::unique_lock lock(s.mu_);
    s.callRecord().endMCPActivityLocked(tool, ids);
  }
  // Ends the session of one canvas ahead of its time but leaves its count of running calls alone;
  // a call in progress still needs its end.
  static void complete(CanvasService& s, std::string_view id, std::string_view tool) {
    std::unique_lock lock(s.mu_);
    s.callRecord().completeMCPActivitySessionLocked(id, tool);
  }
};

namespace {

using namespace std::chrono_literals;
using mcp::testing::FreeLoopbackPort;
using mcp::testing::PortHolder;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::RequiredProgram;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using ControlPeer = MCPControlTestPeer;

// An empty string means python3 was found on PATH; otherwise the text is the reason handed to
// REQUIRE_COMPONENT.
std::string PythonUnavailable() { return LookPath("python3") ? "" : "python3 is not installed"; }

// Polls every 20 ms for up to 30 s.
bool eventually(const std::function<bool()>& cond) {
  // 1500 sleeps of 20 ms make 30 s. The time spent in cond comes on top, so a slow condition
  // stretches the wait.
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return cond();
}

// The status of GET /health on the port, or 0 when nothing answers.
int healthStatus(int port) {
  net::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/health", port);
  // Bounds the wait on a port whose holder accepts connections but does not reply.
  req.timeout = 10s;
  auto resp = net::DoRequest(req);
  // Folds each failed request into 0, so a comparison with 200 covers both "not reachable" and
  // "wrong answer".
  return resp ? resp->status : 0;
}

// Finds out by binding. The probe listener is a temporary that goes at the end of the statement,
// and the answer holds only for that moment.
bool portFree(int port) { return net::TcpListener::Listen("127.0.0.1", port).has_value(); }

// Read while the fixture's members are being initialised, before pathEnv_ replaces PATH. The
// fallback keeps the usual system directories within reach when PATH is not set.
std::string originalPath() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
}

// Gives each test a service in its own temporary home, with a movable clock, a sink that records
// events and a state writer that can be made to fail. The service gets pointers to clock_ and
// sink_ and a callback into the fixture, so these have to outlive it. Member order therefore
// matters: the services are declared after what they use and are destroyed before it.
class MCPControlTest : public ::testing::Test {
 protected:
  // HOME moves into the temporary directory, and its bin directory comes first on PATH, so a fake
  // lsof or cloudflared written there is found ahead of an installed one, while real tools stay
  // reachable when no fake is written.
  MCPControlTest()
      : homeEnv_("HOME", home_.path()),
        pathEnv_("PATH", home_.Sub("bin") + ":" + originalPath()),
        modeEnv_("FAKE_CLOUDFLARED_MODE", std::nullopt),
        recordEnv_("FAKE_CLOUDFLARED_RECORD", home_.Sub("tunnel-record")),
        clock_(std::chrono::system_clock::now()) {
    // Has to exist before a test writes a fake program into it.
    std::filesystem::create_directories(home_.Sub("bin"));
    service_ = make("base");
    port_ = FreeLoopbackPort();
    // Only the settings are put in place; the server starts when a test asks for it. The port is
    // picked per test, so tests do not meet on the service's default port.
    if (service_) ControlPeer::configure(*service_, [this](auto& c) { c.Enabled = true; c.PreferredPort = port_; });
  }

  // Closes the services while all members are still alive. RestoreStates has closed its own
  // services already, so Close has to accept a second call. Results are ignored because nothing is
  // checked at this stage.
  ~MCPControlTest() override {
    for (auto& s : extra_) (void)s->Close();
    if (service_) (void)service_->Close();
  }

  // Creates a service on its own subdirectory of the temporary home. Services made here share one
  // clock, one sink and one set of write counters, so counts must be compared with a value taken
  // beforehand. Returns null after recording a test failure.
  std::unique_ptr<CanvasService> make(const std::string& base) {
    CanvasServiceOptions options;
    options.clock = &clock_;
    options.writeStateFile = [this](const std::string& p, const ordered_json& payload, const JSONTexts& texts) -> Status {
      // Only state.json is counted and can be refused; other files take the normal path even while
      // failStateWrites_ is set. The count goes up before the refusal, so a refused write counts
      // as well.
      if (path::Base(p) == "state.json") {
        ++stateWrites_;
        if (failStateWrites_.load()) return Fail("disk full");
      }
      return writeJSONFileAtomic(p, payload, texts);
    };
    auto made = NewCanvasService(home_.Sub(base), &sink_, std::move(options));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    // A null result is tolerated by the constructor and destructor, but a test body that goes on
    // to use the service would dereference it.
    return made ? std::move(*made) : nullptr;
  }

  // A fake "lsof" first on PATH: it writes its arguments to `argsFile` and runs `body`.
  void fakeLsof(const std::string& body, const std::string& argsFile = "") {
    // The interpreter is named by its full path, so the script does not depend on a PATH lookup
    // for its own start.
    std::string script = "#!" + RequiredProgram("bash") + "\n";
    // Writes one argument per line. The single ">" truncates, so the file holds the arguments of
    // the latest call only and can be reused from case to case.
    if (!argsFile.empty()) script += "printf '%s\\n' \"$@\" > '" + argsFile + "'\n";
    // The body comes last, so its exit status becomes that of the fake lsof.
    script += body + "\n";
    WriteFileOrDie(home_.Sub("bin/lsof"), script);
    ::chmod(home_.Sub("bin/lsof").c_str(), 0755);
  }

  // Counts since the fixture was made, as the sink is not emptied between steps. Take the count
  // before an action and compare the difference.
  size_t events(std::string_view name) const { return sink_.payloads(name).size(); }

  // Waits until the restore run of `s` has finished.
  static bool restoreFinished(CanvasService& s) { return eventually([&] { return !ControlPeer::restoreInFlight(s); }); }

  // Declared first because the environment members below are initialised from its path.
  TempDir home_;
  // These members change the environment of the whole test process for the life of the fixture,
  // and child processes started meanwhile inherit it.
  ScopedEnv homeEnv_;
  ScopedEnv pathEnv_;
  ScopedEnv modeEnv_;
  ScopedEnv recordEnv_;
  FakeClock clock_;
  RecordingSink sink_;
  // Atomic because the service may write its state from a thread of its own while the test reads
  // or sets these.
  std::atomic<int> stateWrites_{0};
  std::atomic<bool> failStateWrites_{false};
  std::unique_ptr<CanvasService> service_;
  // Holding the services by pointer keeps a reference such as RestoreStates' s valid when the
  // vector grows.
  std::vector<std::unique_ptr<CanvasService>> extra_;
  int port_ = 0;
};

// ---- Ports: the plain functions ----

TEST(MCPControlPorts, ReleaseChecksEachPortOnceAndSortsWhatEnded) {
  struct Case {
    const char* name;
    int preferred;
    std::vector<int> further;
    std::map<int, std::vector<int>> ended;  // what the stand-in ends per port
    std::vector<int> wantPorts;
    std::vector<int> wantPIDs;
  };
  // First case: 0 stands for the default 20777, so 0, 0 and 20777 come down to one check. Second
  // case: port 5001 yields 41 and 7, port 5002 yields 7, 0, -2 and 9; dropping the non-positive
  // ids and the repeat and sorting leaves 7, 9, 41.
  const std::vector<Case> cases = {
      {"a blank preferred port is the default, checked once", 0, {0, 20777}, {}, {20777}, {}},
      {"ports below 1 are dropped, repeats checked once", 5001, {-3, 5001, 5002},
       {{5001, {41, 7}}, {5002, {7, 0, -2, 9}}}, {5001, 5002}, {7, 9, 41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> checked;
    // The callback stands in for listing and ending processes, so this test touches no real port.
    auto killed = mcp::releaseStaleCanvasPorts(c.preferred, c.further, [&](int port) {
      checked.push_back(port);
      auto it = c.ended.find(port);
      return it == c.ended.end() ? std::vector<int>{} : it->second;
    });
    // Sorted here because the order in which ports are checked is left open; the order of the
    // returned ids is not, so killed is compared as it comes.
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, c.wantPorts);
    EXPECT_EQ(killed, c.wantPIDs);
  }

  // No ids give no text, which callers can take as "nothing to log". The formatter keeps the order
  // it is given, as 41,7 shows; sorting is done by releaseStaleCanvasPorts.
  EXPECT_EQ(mcp::formatCanvasKilledPIDs({}), "");
  EXPECT_EQ(mcp::formatCanvasKilledPIDs({41, 7}), "released stale canvas listeners: 41,7");
  EXPECT_EQ(mcp::formatCanvasKilledPIDs({7}), "released stale canvas listeners: 7");
}

TEST_F(MCPControlTest, ListenerListingReadsLsof) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<int> pids;
    std::string errorPart;
  };
  // lsof exits with 1 both when nothing matches and when it fails, so only its error output tells
  // the two apart. In the last case " 7 " is trimmed, while abc, -4 and 0 are dropped, which
  // leaves 12, 7, 12; repeats are removed further up, not here.
  const std::vector<Case> cases = {
      {"a failure status without error output means nobody listens", "exit 1", true, {}, ""},
      {"a failure that says why is an error", "echo \"lsof: can't stat /proc\" >&2\nexit 1", false, {}, "can't stat"},
      {"ids in order, junk skipped, repeats kept", "printf '12\\nabc\\n 7 \\n12\\n-4\\n0\\n'", true, {12, 7, 12}, ""},
  };
  const std::string args = home_.Sub("lsof-args");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeLsof(c.body, args);
    auto pids = mcp::canvasListenerPIDs(4321);
    // The LISTEN filter matters: without it, processes that merely have a connection to the port
    // would be listed too and could be taken for holders. -t asks for bare process ids and -nP
    // turns off name lookups.
    EXPECT_EQ(ReadFileOrEmpty(args), "-nP\n-iTCP:4321\n-sTCP:LISTEN\n-t\n");
    // Compared with ASSERT because the branches below read either the value or the error, and
    // reading the wrong one is not allowed.
    ASSERT_EQ(pids.has_value(), c.ok) << (pids ? "" : pids.error().text());
    if (c.ok) {
      EXPECT_EQ(*pids, c.pids);
    } else {
      EXPECT_NE(pids.error().text().find(c.errorPart), std::string::npos) << pids.error().text();
    }
  }
}

TEST_F(MCPControlTest, OnlyStaleCopiesOfThisProgramAreEnded) {
  REQUIRE_COMPONENT(PythonUnavailable());
  // One port listed with this process, another program and a stale copy of this program.
  const int port = FreeLoopbackPort();
  // The real holders sit on ports of their own. Only the fake lsof places them on the tested port,
  // so the outcome depends on how each listed process is identified, not on who holds that port.
  auto other = PortHolder::Python(FreeLoopbackPort());
  ASSERT_TRUE(other.has_value()) << other.error().text();
  auto stale = PortHolder::SelfCopy(FreeLoopbackPort());
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  // This process is put first in the list, so it has to be passed over before the stale copy is
  // reached.
  fakeLsof(fmt::format("printf '{}\\n{}\\n{}\\n'", ::getpid(), other->pid(), stale->pid()));

  // Were the own process not left out, this call would end the test run itself.
  EXPECT_EQ(mcp::canvasKillPortListeners(port), std::vector<int>{stale->pid()});
  EXPECT_FALSE(stale->Running());
  EXPECT_TRUE(other->Running()) << "another program is never ended";
  // The fake lsof would name its three ids for port 0 as well, so an empty result shows that the
  // port is turned down first.
  EXPECT_EQ(mcp::canvasKillPortListeners(0), std::vector<int>{}) << "no port, nothing listed";
}

// ---- Start-up and restore ----

TEST_F(MCPControlTest, RestoreStates) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  // Found through PATH like a real installation. It leaves the file tunnel-record behind when it
  // runs, and the checks below use that file to tell whether a tunnel client was started.
  quarnel::testing::WriteFakeCloudflared(home_.Sub("bin/cloudflared"));
  const std::string serverDown = "本地 MCP 服务未能启动，无法恢复 Tunnel 连接";

  // markedState is what the status shows while the run is still held back, wantState what it shows
  // afterwards. setup is applied after Enabled and the port, so a case can override both.
  struct Case {
    const char* name;
    std::function<void(mcp::CanvasMCPConfig&)> setup;
    bool holdPort;  // another program holds the port
    std::string markedState;
    std::string wantState;
    std::string wantError;
    std::string wantCloudflareLastError;
    bool wantRunning;
    bool wantTunnel;
  };
  // These settings together call for a managed tunnel. The relay case changes OfficialEnabled
  // alone, which is enough to keep the tunnel down.
  auto managed = [](mcp::CanvasMCPConfig& c) {
    c.CustomEnabled = true;
    c.CloudflareEnabled = true;
    c.CustomConnectionTransport = "cloudflare_managed";
    c.OfficialEnabled = false;
  };
  // The first two cases stay "idle" even while marked, as no tunnel is due; only the run itself is
  // in flight. In the last case the earlier error replaces the general text: the restore state
  // shows it trimmed, while the config keeps its surrounding blanks.
  const std::vector<Case> cases = {
      {"server disabled", [](auto& c) { c.Enabled = false; }, false, "idle", "idle", "", "", false, false},
      {"relay on keeps the tunnel down",
       [&](auto& c) {
         managed(c);
         c.OfficialEnabled = true;
       },
       false, "idle", "idle", "", "", true, false},
      {"managed tunnel restored", managed, false, "restoring", "ready", "", "", true, true},
      {"server cannot start", managed, true, "restoring", "failed", serverDown, serverDown, false, false},
      {"an earlier tunnel error wins",
       [&](auto& c) {
         managed(c);
         c.CloudflareLastError = "  ERR earlier failure ";
       },
       true, "restoring", "failed", "ERR earlier failure", "  ERR earlier failure ", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case, as restore state and start errors would otherwise carry over from
    // the case before.
    auto& s = *extra_.emplace_back(make(fmt::format("restore-{}", n++)));
    // Every case has a stored token, so a tunnel that stays down is explained by the settings or
    // the failed server, not by a lack of credentials.
    ASSERT_TRUE(mcp::writeCanvasCloudflareToken(s.rootDir(), "TOKEN-RESTORE-1234"));
    const int port = FreeLoopbackPort();
    ControlPeer::configure(s, [&](auto& cfg) {
      cfg.Enabled = true;
      cfg.PreferredPort = port;
      c.setup(cfg);
    });
    // Declared in the loop body, so a case's holder goes before the next case begins. Python is
    // used because the server ends copies of this program but must leave other programs alone.
    std::optional<PortHolder> holder;
    if (c.holdPort) {
      auto h = PortHolder::Python(port);
      ASSERT_TRUE(h.has_value()) << h.error().text();
      holder.emplace(std::move(*h));
    }
    // All cases share one record path, set through the environment; a file left by an earlier case
    // would pass for a tunnel start in this one.
    std::filesystem::remove(home_.Sub("tunnel-record"));
    EXPECT_EQ(ControlPeer::status(s).CustomRuntimeRestoreState, "idle") << "no restore ever run";

    // While the run waits for the lifecycle lock: marked, reported once, a second call ignored.
    const size_t before = events("canvas:mcp-runtime-changed");
    {
      // Taken before the call, otherwise the run could be over before the marked state is read. It
      // is released at the closing brace, and only then can the run go on.
      auto lifecycle = ControlPeer::holdLifecycle(s);
      s.mcpServer().RestoreMCPRuntimeAsync();
      EXPECT_EQ(ControlPeer::restoreState(s).first, c.markedState);
      EXPECT_TRUE(ControlPeer::restoreInFlight(s));
      s.mcpServer().RestoreMCPRuntimeAsync();
      // The second call must neither report again nor queue another run, so exactly one event is
      // added.
      EXPECT_EQ(events("canvas:mcp-runtime-changed"), before + 1);
    }
    ASSERT_TRUE(restoreFinished(s));

    EXPECT_EQ(ControlPeer::restoreState(s), std::make_pair(c.wantState, c.wantError));
    const CanvasMCPStatus st = ControlPeer::status(s);
    EXPECT_EQ(st.CustomRuntimeRestoreState, c.wantState);
    EXPECT_EQ(st.CustomRuntimeRestoreError, c.wantError);
    EXPECT_EQ(st.LocalRunning, c.wantRunning);
    EXPECT_EQ(ControlPeer::tunnelAlive(s), c.wantTunnel);
    if (c.wantTunnel) {
      // Polled, because the tunnel client is a separate process and writes its record in its own
      // time, possibly after the restore is reported ready.
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(home_.Sub("tunnel-record")); }));
    } else {
      EXPECT_FALSE(std::filesystem::exists(home_.Sub("tunnel-record"))) << "no tunnel client ran";
    }
    EXPECT_EQ(ControlPeer::config(s).CloudflareLastError, c.wantCloudflareLastError);
    if (c.wantRunning) {
      EXPECT_EQ(healthStatus(port), 200);
    }
    if (c.wantTunnel) {
      EXPECT_EQ(st.ConnectionMode, "cloudflare_managed_tunnel");
      EXPECT_TRUE(st.CloudflareInstalled);
      // The path of the fake, which shows that the client was looked up through the changed PATH.
      EXPECT_EQ(st.CloudflareBinaryPath, home_.Sub("bin/cloudflared"));
    }
    if (c.holdPort) {
      // Start-up keeps the listen error, which the status shows first.
      EXPECT_EQ(st.LocalErrorCode, "MCP_PORT_IN_USE");
      EXPECT_EQ(st.OccupiedPort, port);
      EXPECT_EQ(st.OccupiedPID, holder->pid());
      EXPECT_EQ(st.LastError, fmt::format("Canvas 本地 MCP 固定端口 {} 已被其他程序占用", port));
      EXPECT_TRUE(holder->Running());
      // Encoded as JSON so that quotes, escapes and non-ASCII text match the file's own form. The
      // file is polled rather than read once, so the test does not rely on the write being done
      // when the restore ends.
      const std::string stored = EncodeJSON(json(c.wantCloudflareLastError), -1);
      EXPECT_TRUE(eventually([&] {
        return ReadFileOrEmpty(s.rootDir() + "/state.json").find("\"cloudflareLastError\": " + stored) !=
               std::string::npos;
      })) << ReadFileOrEmpty(s.rootDir() + "/state.json");
    }
    (void)s.Close();
  }
}

TEST_F(MCPControlTest, StartupEndsAStaleCopyAndServesOnTheConfiguredPort) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  // The copy holds the very port the server is about to use, so serving there is possible only
  // after the copy has been ended.
  auto stale = PortHolder::SelfCopy(port_);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();

  service_->mcpServer().RestoreMCPRuntimeAsync();
  ASSERT_TRUE(restoreFinished(*service_));
  EXPECT_FALSE(stale->Running());
  EXPECT_EQ(healthStatus(port_), 200);
  const CanvasMCPStatus st = ControlPeer::status(*service_);
  EXPECT_TRUE(st.LocalRunning);
  EXPECT_EQ(st.LocalURL, fmt::format("http://127.0.0.1:{}/mcp", port_));
  EXPECT_EQ(st.LocalErrorCode, "");
  auto changed = sink_.payloads("canvas:mcp-runtime-changed");
  // The whole payload has to match, but it may stand anywhere in the list, since the restore sends
  // events of its own around the server's start.
  EXPECT_NE(std::find(changed.begin(), changed.end(),
                      json{{"localRunning", true}, {"port", port_}, {"errorCode", ""}}),
            changed.end());
  EXPECT_TRUE(eventually([&] {
    return ReadFileOrEmpty(service_->rootDir() + "/state.json").find(fmt::format("\"currentPort\": {}", port_)) !=
           std::string::npos;
  }));

  // Serving on the preferred port already: a second start-up changes nothing.
  const size_t before = events("canvas:mcp-runtime-changed");
  // Both ways into start-up are tried on a server that already serves its preferred port. The
  // restore reports once when marked and once when finished, which makes the two events; the plain
  // start must add none.
  service_->mcpServer().StartMCPServerAsync();
  service_->mcpServer().RestoreMCPRuntimeAsync();
  ASSERT_TRUE(restoreFinished(*service_));
  EXPECT_EQ(events("canvas:mcp-runtime-changed"), before + 2) << "only the restore's own two events";
  EXPECT_EQ(healthStatus(port_), 200);
}

TEST_F(MCPControlTest, APortChangeDuringTheStartupListenClosesTheNewListener) {
  // The listing blocks until the test has moved the preferred port.
  auto stale = PortHolder::SelfCopy(port_);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  // Two files form a handshake. The fake lsof creates the first to say that the listing has begun
  // and waits for the second before it answers, which pins the port change to the middle of the
  // start.
  const std::string mark = home_.Sub("lsof-called");
  const std::string go = home_.Sub("lsof-go");
  // The stale copy's id is printed only after the go file exists. From then on the run ends the
  // copy, listens on the old port, finds that the preferred port has moved and closes its new
  // listener.
  fakeLsof(fmt::format("echo x >> '{}'\nwhile [ ! -e '{}' ]; do {} 0.02; done\necho {}", mark, go,
                       RequiredProgram("sleep"), stale->pid()));

  service_->mcpServer().RestoreMCPRuntimeAsync();
  // Without this wait the port might change before the run has read it, and the run would then
  // simply start on the new port.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
  const int moved = FreeLoopbackPort();
  // Needs mu_ exclusively while the listing is still blocked, so it also shows that the service
  // does not hold mu_ across the listing; otherwise both sides would wait for each other here.
  ControlPeer::configure(*service_, [moved](auto& c) { c.PreferredPort = moved; });
  WriteFileOrDie(go, "");
  ASSERT_TRUE(restoreFinished(*service_));

  EXPECT_FALSE(stale->Running()) << "the stale copy was ended before the port moved";
  EXPECT_TRUE(portFree(port_)) << "the new listener was closed";
  EXPECT_TRUE(portFree(moved));
  const CanvasMCPStatus st = ControlPeer::status(*service_);
  EXPECT_FALSE(st.LocalRunning);
  // Being overtaken by a port change is not a start failure, so neither the error code nor the
  // config records one, and no port counts as served.
  EXPECT_EQ(st.LocalErrorCode, "");
  EXPECT_EQ(ControlPeer::config(*service_).PublicLastError, "");
  EXPECT_EQ(ControlPeer::config(*service_).CurrentPort, 0);
}

// ---- Restart ----

TEST_F(MCPControlTest, RestartReleasesOnlyStaleCopies) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  // A focused project is needed because the restart's log entry carries the id of the current
  // canvas, checked below.
  ControlPeer::setCurrentProject(*service_, CanvasProject{.id = "canvas-focused", .name = "Focused", .kind = "web"});
  enum class Holder { staleCopy, thisProcess, otherProgram };
  struct Case {
    const char* name;
    Holder holder;
  };
  const std::vector<Case> cases = {
      {"a stale copy is ended and the server serves", Holder::staleCopy},
      {"this process is never ended", Holder::thisProcess},
      {"another program is never ended", Holder::otherProgram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by the cases, so the second one begins with a server still running on
    // the first one's port.
    const int port = FreeLoopbackPort();
    std::optional<PortHolder> holder;
    std::optional<net::TcpListener> own;
    int holderPID = 0;
    if (c.holder == Holder::thisProcess) {
      // Bound inside the test process, so the real listing names this process as the holder.
      auto l = net::TcpListener::Listen("127.0.0.1", port);
      ASSERT_TRUE(l.has_value()) << l.error().text();
      own.emplace(std::move(*l));
      holderPID = ::getpid();
    } else {
      auto h = c.holder == Holder::staleCopy ? PortHolder::SelfCopy(port) : PortHolder::Python(port);
      ASSERT_TRUE(h.has_value()) << h.error().text();
      holder.emplace(std::move(*h));
      holderPID = holder->pid();
    }
    // Set directly: a save would release the port itself and leave nothing for the restart to do.
    ControlPeer::configure(*service_, [port](auto& cfg) { cfg.PreferredPort = port; });
    // Counted per case, as the log is kept from one case to the next.
    const size_t logsBefore = ControlPeer::logs(*service_).size();

    auto boot = service_->mcpServer().RestartMCPServer();
    ASSERT_TRUE(boot.has_value()) << "a listen failure is no error: " << boot.error().text();
    const CanvasMCPStatus& st = boot->mcpStatus;
    auto logs = ControlPeer::logs(*service_);
    if (c.holder == Holder::staleCopy) {
      EXPECT_FALSE(holder->Running());
      EXPECT_TRUE(st.LocalRunning);
      EXPECT_EQ(st.LocalErrorCode, "");
      EXPECT_EQ(healthStatus(port), 200);
      // One entry per restart that ended something; its result text names the ended process.
      ASSERT_EQ(logs.size(), logsBefore + 1);
      EXPECT_EQ(logs.front().toolName, "CanvasRestartMCPServer");
      EXPECT_EQ(logs.front().callType, "mcp_server");
      EXPECT_EQ(logs.front().canvasId, "canvas-focused");
      EXPECT_EQ(logs.front().result, fmt::format("released stale canvas listeners: {}", holderPID));
      EXPECT_EQ(logs.front().errorMessage, "");
    } else {
      // With this process as the holder there is nothing to ask; that the test is still running is
      // the proof.
      if (holder) {
        EXPECT_TRUE(holder->Running());
      }
      EXPECT_FALSE(st.LocalRunning);
      EXPECT_EQ(st.LocalErrorCode, "MCP_PORT_IN_USE");
      EXPECT_EQ(st.OccupiedPort, port);
      EXPECT_EQ(st.OccupiedPID, holderPID);
      EXPECT_EQ(st.LastError, fmt::format("Canvas 本地 MCP 固定端口 {} 已被其他程序占用", port));
      EXPECT_EQ(logs.size(), logsBefore) << "nothing ended, nothing logged";
    }
  }

  // Only a failed save is an error.
  failStateWrites_ = true;
  auto failed = service_->mcpServer().RestartMCPServer();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("disk full"), std::string::npos) << failed.error().text();
}

// ---- Activity and status ----

TEST_F(MCPControlTest, ActivityCountsAndSessions) {
  auto activity = [&] { return sink_.payloads("canvas:mcp-activity"); };
  // The fake clock stands still between calls to Advance, so timestamps can be compared exactly.
  const SystemTime t0 = clock_.Now();

  // No canvas: only the total moves.
  ControlPeer::begin(*service_, "read_tool", {" "});
  CanvasMCPStatus st = ControlPeer::status(*service_);
  EXPECT_EQ(st.ActiveCalls, 1);
  EXPECT_TRUE(st.ActiveCanvases.empty());
  EXPECT_EQ(activity().back(), (json{{"canvasId", ""}, {"activeCalls", 1}, {"totalActiveCalls", 1},
                                     {"toolName", "read_tool"}, {"sessionActive", false}, {"sessionExpiresAt", ""},
                                     {"time", FormatRFC3339(t0)}}));
  // Closes the call begun with " ": a blank id and an empty one both mean "no canvas", so the
  // total returns to 0.
  ControlPeer::end(*service_, "read_tool", {""});
  EXPECT_EQ(ControlPeer::status(*service_).ActiveCalls, 0);

  // Two overlapping calls; an empty tool name keeps the last one; the session runs 90 s from
  // the later start.
  ControlPeer::begin(*service_, " tool_a ", {" c1 "});
  clock_.Advance(10s);
  ControlPeer::begin(*service_, "", {"c1"});
  st = ControlPeer::status(*service_);
  EXPECT_EQ(st.ActiveCalls, 2);
  ASSERT_EQ(st.ActiveCanvases.size(), 1u);
  EXPECT_EQ(st.ActiveCanvases[0].ActiveCalls, 2);
  EXPECT_EQ(st.ActiveCanvases[0].ToolName, "tool_a");
  EXPECT_EQ(st.ActiveCanvases[0].UpdatedAt, FormatRFC3339(t0 + 10s));
  // The later start is at t0 + 10 s, and 90 s more give t0 + 100 s.
  EXPECT_EQ(st.ActiveCanvases[0].SessionExpiresAt, FormatRFC3339(t0 + 100s));
  ControlPeer::end(*service_, "tool_a", {"c1"});
  ControlPeer::end(*service_, "tool_a", {"c1"});
  st = ControlPeer::status(*service_);
  EXPECT_EQ(st.ActiveCalls, 0);
  ASSERT_EQ(st.ActiveCanvases.size(), 1u) << "the session outlives the calls";
  EXPECT_EQ(st.ActiveCanvases[0].ActiveCalls, 0);
  EXPECT_TRUE(st.ActiveCanvases[0].SessionActive);
  // The clock stands at t0 + 10 s, so this step reaches t0 + 99 s, one second short of the end.
  // The next second reaches t0 + 100 s exactly, and the canvas is no longer listed: the end moment
  // itself is outside the session.
  clock_.Advance(89s);
  EXPECT_EQ(ControlPeer::status(*service_).ActiveCanvases.size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(ControlPeer::status(*service_).ActiveCanvases.empty()) << "over 90 s after the later start";

  // An end without a start stays at zero and still reports.
  const size_t before = activity().size();
  // c9 has no running call, so plain subtraction would give -1 for it and for the total.
  ControlPeer::end(*service_, "stray", {"c9"});
  ASSERT_EQ(activity().size(), before + 1);
  EXPECT_EQ(activity().back()["activeCalls"], 0);
  EXPECT_EQ(activity().back()["totalActiveCalls"], 0);
  EXPECT_EQ(ControlPeer::status(*service_).ActiveCalls, 0);

  // Ending a session early: the canvas stays while a call runs, then drops out.
  ControlPeer::begin(*service_, "propose", {"c2"});
  // With the session gone, the one running call is all that keeps c2 listed. The end below removes
  // that as well, and the canvas drops out at once instead of after 90 s.
  ControlPeer::complete(*service_, "c2", "propose");
  st = ControlPeer::status(*service_);
  ASSERT_EQ(st.ActiveCanvases.size(), 1u);
  EXPECT_FALSE(st.ActiveCanvases[0].SessionActive);
  EXPECT_EQ(st.ActiveCanvases[0].SessionExpiresAt, "");
  ControlPeer::end(*service_, "propose", {"c2"});
  EXPECT_TRUE(ControlPeer::status(*service_).ActiveCanvases.empty());
  const size_t afterComplete = activity().size();
  ControlPeer::complete(*service_, "  ", "propose");
  EXPECT_EQ(activity().size(), afterComplete) << "a blank id does nothing";

  // Listed in byte order of the ids.
  for (const char* id : {"b", "\xC3\xA9", "a", "B"}) ControlPeer::begin(*service_, "t", {id});
  std::vector<std::string> ids;
  for (const auto& c : ControlPeer::status(*service_).ActiveCanvases) ids.push_back(c.CanvasID);
  // B is 0x42, a 0x61, b 0x62, and the last id starts with 0xC3. A sort that ignores case would
  // put B after a, and one that compares signed bytes would put the last id first.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST_F(MCPControlTest, StatusTables) {
  struct LevelCase {
    int level;
    int wantLevel;
    std::string scope;
    std::string strategy;
  };
  for (const auto& c : std::vector<LevelCase>{
           {1, 1, "current_canvas_project_read_only", "local_confirm_then_apply"},
           {5, 5, "current_canvas_workspace_write", "direct_project_write_enabled"},
           {6, 6, "current_user_host_full_access", "direct_project_write_enabled"},
           {3, 5, "current_canvas_workspace_write", "direct_project_write_enabled"},
       }) {
    SCOPED_TRACE(c.level);
    // Written past the save, so the odd value 3 reaches the status as it is. The status then
    // reports it as level 5, with the scope and strategy of 5.
    ControlPeer::configure(*service_, [&](auto& cfg) { cfg.PermissionLevel = c.level; });
    const CanvasMCPStatus st = ControlPeer::status(*service_);
    EXPECT_EQ(st.PermissionLevel, c.wantLevel);
    EXPECT_EQ(st.AccessScope, c.scope);
    EXPECT_EQ(st.WriteStrategy, c.strategy);
  }

  // For an external transport a verified endpoint, public or Gemini, is enough. For the managed
  // transport the tunnel process has to be running, so a verified flag alone leaves the mode at
  // local_only, and with the custom MCP off the flags do not count.
  struct ModeCase {
    const char* name;
    bool official, custom, cloudflare;
    std::string transport;
    bool publicVerified, geminiVerified;
    std::string want;
  };
  for (const auto& c : std::vector<ModeCase>{
           {"the relay wins", true, true, true, "external", true, true, "official_managed_bridge"},
           {"verified public endpoint", false, true, false, "external", true, false, "custom_public_tunnel"},
           {"verified Gemini endpoint", false, true, false, "external", false, true, "custom_public_tunnel"},
           {"nothing verified", false, true, false, "external", false, false, "local_only"},
           {"managed tunnel not running", false, true, true, "cloudflare_managed", true, false, "local_only"},
           {"custom MCP off", false, false, false, "external", true, true, "local_only"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case sets all six fields, so none is inherited from the case before.
    ControlPeer::configure(*service_, [&](auto& cfg) {
      cfg.OfficialEnabled = c.official;
      cfg.CustomEnabled = c.custom;
      cfg.CloudflareEnabled = c.cloudflare;
      cfg.CustomConnectionTransport = c.transport;
      cfg.PublicVerified = c.publicVerified;
      cfg.CustomGeminiPublicVerified = c.geminiVerified;
    });
    EXPECT_EQ(ControlPeer::status(*service_).ConnectionMode, c.want);
  }

  // A stored PublicLastError wins over the text derived from the error code, and the derived port
  // text fills in the occupied port. The code itself is reported either way.
  struct ErrorCase {
    std::string code;
    int port;
    std::string publicLastError;
    std::string want;
  };
  for (const auto& c : std::vector<ErrorCase>{
           {"", 0, "", ""},
           {"MCP_START_FAILED", 0, "", "Canvas 本地 MCP 启动失败"},
           {"MCP_PORT_IN_USE", 4321, "", "固定端口 4321 已被占用，请关闭占用程序后重试或手动修改端口"},
           {"MCP_PORT_IN_USE", 4321, "listen failed", "listen failed"},
       }) {
    SCOPED_TRACE(c.code + "/" + c.publicLastError);
    ControlPeer::setStartError(*service_, c.code, c.port, c.port > 0 ? 77 : 0);
    ControlPeer::configure(*service_, [&](auto& cfg) { cfg.PublicLastError = c.publicLastError; });
    const CanvasMCPStatus st = ControlPeer::status(*service_);
    EXPECT_EQ(st.LastError, c.want);
    EXPECT_EQ(st.LocalErrorCode, c.code);
  }

  // Addresses while serving, and the focused project.
  ControlPeer::configure(*service_, [](auto& cfg) { cfg.PublicLastError.clear(); });
  // The planted failure is cleared before the real start, so the status below reflects the running
  // server and not the table above.
  ControlPeer::setStartError(*service_, "", 0, 0);
  ControlPeer::setCurrentProject(*service_, CanvasProject{.id = "canvas-x", .name = "Poster", .kind = "image"});
  ASSERT_TRUE(ControlPeer::ensure(*service_));
  const CanvasMCPStatus st = ControlPeer::status(*service_);
  EXPECT_EQ(st.LocalBaseURL, fmt::format("http://127.0.0.1:{}", port_));
  EXPECT_EQ(st.LocalURL, fmt::format("http://127.0.0.1:{}/mcp", port_));
  EXPECT_EQ(st.CurrentCanvasID, "canvas-x");
  EXPECT_EQ(st.CurrentCanvasKind, "image");
  EXPECT_EQ(st.CurrentCanvasName, "Poster");
  EXPECT_EQ(st.CustomRuntimeRestoreState, "idle");
}

// ---- Settings save ----

TEST_F(MCPControlTest, SaveRefusesTheOtherRemoteModeAndStoresNothing) {
  // Each input turns one remote mode on and the other off in the same save. That is still refused,
  // because the stored mode decides: it has to be switched off by a save of its own first.
  struct Case {
    const char* name;
    std::function<void(mcp::CanvasMCPConfig&)> stored;
    std::function<void(mcp::CanvasMCPConfig&)> input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"relay while the custom MCP is on", [](auto& c) { c.CustomEnabled = true; c.OfficialEnabled = false; },
       [](auto& c) { c.OfficialEnabled = true; c.CustomEnabled = false; }, "请先关闭自定义 MCP，再开启官方原生 MCP。"},
      {"custom MCP while the relay is on", [](auto& c) { c.OfficialEnabled = true; c.CustomEnabled = false; },
       [](auto& c) { c.CustomEnabled = true; c.OfficialEnabled = false; }, "请先关闭官方原生 MCP，再开启自定义 MCP。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPeer::configure(*service_, c.stored);
    const mcp::CanvasMCPConfig before = ControlPeer::config(*service_);
    mcp::CanvasMCPConfig input = before;
    c.input(input);
    // A valid change alongside the refused one, to show that the input is turned down as a whole.
    input.PreferredPort = FreeLoopbackPort();
    const int writes = stateWrites_.load();
    CanvasBootstrap shown;
    auto saved = service_->mcpServer().SaveMCPConfig(input, &shown);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), c.want);
    // Compared as JSON, which covers every field that is written out, not only the ones changed
    // here.
    EXPECT_EQ(json(ControlPeer::config(*service_)), json(before));
    EXPECT_EQ(stateWrites_.load(), writes);
    // A refusal still fills the second argument, so a caller can show the settings that remain in
    // force. A failed write does not, as the end of SaveTakesEachFieldGroupByItsRule shows.
    EXPECT_EQ(shown.mcpConfig.PreferredPort, before.PreferredPort) << "the unchanged bootstrap comes along";
  }
}

TEST_F(MCPControlTest, SaveTakesEachFieldGroupByItsRule) {
  // Seeds checks and errors that the saves below must keep, replace or drop. The addresses are
  // made up and are only compared as text.
  ControlPeer::configure(*service_, [](auto& c) {
    c.PublicURL = "https://a.example/mcp";
    c.PublicVerified = true;
    c.PublicVerifiedAt = "2026-01-01T00:00:00Z";
    c.CurrentConnectionMode = "custom_public_tunnel";
    c.CustomGeminiPublicURL = "https://g.example/mcp/gemini";
    c.CustomGeminiPublicVerified = true;
    c.CustomGeminiPublicVerifiedAt = "2026-01-02T00:00:00Z";
    c.CustomGeminiPublicLastError = "old";
    c.OfficialServerURL = "https://relay.example";
    c.OfficialLastReachableAt = "2026-01-03T00:00:00Z";
    c.CloudflareLastError = "kept";
  });
  const mcp::CanvasMCPConfig stored = ControlPeer::config(*service_);
  ASSERT_EQ(service_->mcpServer().GetMCPConfig()->Token, stored.Token);

  // The same settings with a blank token: token and checks kept, one event, nothing stopped.
  const size_t runtime = events("canvas:mcp-runtime-changed");
  // Starts from the stored settings, so each difference below is deliberate and any other change
  // in the result comes from the save's rules.
  mcp::CanvasMCPConfig input = stored;
  input.Token = "  ";
  input.PublicVerified = false;       // never taken from the input
  input.PublicVerifiedAt = "forged";
  input.CustomGeminiPublicURL = " ";  // blank: the Gemini block stays
  input.CustomGeminiPublicVerified = false;
  input.OfficialServerURL = "";
  input.OfficialLastReachableAt = " ";
  input.CurrentPort = 9;
  input.CloudflareLastError = "from input";
  // The command carries a token. Neither the command nor the token may remain in the config, which
  // the two empty fields below check.
  input.CloudflareRunCommand = "cloudflared tunnel run --token SECRET-TOKEN-1234";
  auto saved = service_->mcpServer().SaveMCPConfig(input);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  mcp::CanvasMCPConfig now = ControlPeer::config(*service_);
  EXPECT_EQ(now.Token, stored.Token);
  EXPECT_TRUE(now.PublicVerified);
  EXPECT_EQ(now.PublicVerifiedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(now.CustomGeminiPublicURL, "https://g.example/mcp/gemini");
  EXPECT_TRUE(now.CustomGeminiPublicVerified);
  EXPECT_EQ(now.CustomGeminiPublicLastError, "old");
  EXPECT_EQ(now.OfficialServerURL, "https://relay.example");
  EXPECT_EQ(now.OfficialLastReachableAt, "2026-01-03T00:00:00Z");
  // The server had not been started before, so this save also brings it up, and the port comes
  // from the listener instead of the 9 in the input.
  EXPECT_EQ(now.CurrentPort, port_) << "the served port, never the input's";
  EXPECT_EQ(now.CloudflareLastError, "kept");
  EXPECT_EQ(now.CloudflareRunCommand, "");
  EXPECT_EQ(now.CloudflareTunnelToken, "");
  EXPECT_EQ(now.CloudflareOriginHost, "127.0.0.1");
  EXPECT_EQ(now.PermissionSemanticsVersion, 3);
  EXPECT_EQ(events("canvas:mcp-runtime-changed"), runtime + 1);
  EXPECT_EQ(events("canvas:connectors-changed"), 0u) << "no permission was taken away";
  EXPECT_EQ(saved->mcpStatus.LocalURL, fmt::format("http://127.0.0.1:{}/mcp", port_));

  // The Gemini block with its URL: taken; a different URL is not verified yet.
  input = ControlPeer::config(*service_);
  // Trimmed before the comparison, so this is the stored URL and the input's check result may be
  // taken over. Time, error text and relay address are trimmed too.
  input.CustomGeminiPublicURL = " https://g.example/mcp/gemini ";
  input.CustomGeminiPublicVerified = true;
  input.CustomGeminiPublicVerifiedAt = " 2026-02-02T00:00:00Z ";
  input.CustomGeminiPublicLastError = " new ";
  input.OfficialServerURL = " https://relay2.example ";
  ASSERT_TRUE(service_->mcpServer().SaveMCPConfig(input));
  now = ControlPeer::config(*service_);
  EXPECT_TRUE(now.CustomGeminiPublicVerified);
  EXPECT_EQ(now.CustomGeminiPublicVerifiedAt, "2026-02-02T00:00:00Z");
  EXPECT_EQ(now.CustomGeminiPublicLastError, "new");
  EXPECT_EQ(now.OfficialServerURL, "https://relay2.example");
  // The input still says verified, but a check result belongs to the URL it was made for, so flag,
  // time and error are all dropped.
  input.CustomGeminiPublicURL = "https://other.example/mcp/gemini";
  ASSERT_TRUE(service_->mcpServer().SaveMCPConfig(input));
  now = ControlPeer::config(*service_);
  EXPECT_EQ(now.CustomGeminiPublicURL, "https://other.example/mcp/gemini");
  EXPECT_FALSE(now.CustomGeminiPublicVerified);
  EXPECT_EQ(now.CustomGeminiPublicVerifiedAt, "");
  EXPECT_EQ(now.CustomGeminiPublicLastError, "");

  // A new public URL or token undoes the public check; a blank URL is local only.
  struct Case {
    const char* name;
    std::function<void(mcp::CanvasMCPConfig&)> change;
    std::string wantMode;
  };
  for (const auto& c : std::vector<Case>{
           {"new public URL", [](auto& in) { in.PublicURL = "https://b.example/mcp"; }, "custom_public_tunnel"},
           {"new token", [](auto& in) { in.Token = "canvas-token-0123456789abcdef0123456789abcdef"; },
            "custom_public_tunnel"},
           {"blank public URL", [](auto& in) { in.PublicURL = " "; }, "local_only"},
       }) {
    SCOPED_TRACE(c.name);
    // Restored for each case because the save before has cleared the check. PublicURL is not
    // restored: the token case therefore still has the address set by the first case, and its mode
    // stays custom_public_tunnel.
    ControlPeer::configure(*service_, [](auto& cfg) {
      cfg.PublicVerified = true;
      cfg.PublicVerifiedAt = "2026-01-01T00:00:00Z";
      cfg.PublicLastError = "last check";
      cfg.CurrentConnectionMode = "custom_public_tunnel";
    });
    input = ControlPeer::config(*service_);
    c.change(input);
    ASSERT_TRUE(service_->mcpServer().SaveMCPConfig(input));
    now = ControlPeer::config(*service_);
    EXPECT_FALSE(now.PublicVerified);
    EXPECT_EQ(now.PublicVerifiedAt, "");
    EXPECT_EQ(now.PublicLastError, "");
    EXPECT_EQ(now.CurrentConnectionMode, c.wantMode);
  }

  // A failed save keeps the change in memory and returns no bootstrap.
  failStateWrites_ = true;
  // Memory is changed before the write and not rolled back, so after a failure it is ahead of
  // state.json until a later save succeeds.
  input = ControlPeer::config(*service_);
  input.AutoApprove = !input.AutoApprove;
  CanvasBootstrap shown;
  auto failed = service_->mcpServer().SaveMCPConfig(input, &shown);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("disk full"), std::string::npos);
  EXPECT_EQ(ControlPeer::config(*service_).AutoApprove, input.AutoApprove);
  EXPECT_EQ(shown.mcpConfig.Token, "") << "no bootstrap comes with a failed save";
}

// Follows one service through a move to a held port, a move to a free port, a move to a port
// another program holds, and the switch-off. The order counts, as each save starts from the state
// the last one left.
TEST_F(MCPControlTest, SaveMovesThePortAndDisablesTheServer) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  ControlPeer::setCurrentProject(*service_, CanvasProject{.id = "canvas-focused", .name = "Focused", .kind = "web"});
  // Serving on B while the stored preferred port A holds a stale copy; the new port C too.
  const int portB = port_;
  ASSERT_TRUE(ControlPeer::ensure(*service_));
  const int portA = FreeLoopbackPort();
  const int portC = FreeLoopbackPort();
  auto staleA = PortHolder::SelfCopy(portA);
  ASSERT_TRUE(staleA.has_value()) << staleA.error().text();
  auto staleC = PortHolder::SelfCopy(portC);
  ASSERT_TRUE(staleC.has_value()) << staleC.error().text();
  // Set after the start, which leaves the server on B while the config names A. The save must then
  // release the old preferred port as well as the new one.
  ControlPeer::configure(*service_, [portA](auto& c) { c.PreferredPort = portA; });

  mcp::CanvasMCPConfig input = ControlPeer::config(*service_);
  input.PreferredPort = portC;
  auto saved = service_->mcpServer().SaveMCPConfig(input);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_FALSE(staleA->Running());
  EXPECT_FALSE(staleC->Running());
  EXPECT_TRUE(saved->mcpStatus.LocalRunning);
  EXPECT_EQ(healthStatus(portC), 200);
  // The listener on B has to go too, although B was neither the stored nor the new preferred port.
  EXPECT_TRUE(portFree(portB));
  auto logs = ControlPeer::logs(*service_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front().toolName, "CanvasSaveMCPConfig");
  EXPECT_EQ(logs.front().callType, "mcp_server");
  EXPECT_EQ(logs.front().canvasId, "canvas-focused");
  EXPECT_EQ(logs.front().result, fmt::format("released stale canvas listeners: {},{}", staleA->pid(), staleC->pid()));

  // A move that finds nothing to end writes no entry.
  const size_t logCount = logs.size();
  // The port left behind is served by this process, which does not count as stale, so nothing is
  // ended and nothing is logged.
  input.PreferredPort = FreeLoopbackPort();
  ASSERT_TRUE(service_->mcpServer().SaveMCPConfig(input));
  EXPECT_EQ(healthStatus(input.PreferredPort), 200);
  EXPECT_EQ(ControlPeer::logs(*service_).size(), logCount);

  // Another program on the new port: the save succeeds and the status tells.
  const int taken = FreeLoopbackPort();
  auto other = PortHolder::Python(taken);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  input.PreferredPort = taken;
  auto blocked = service_->mcpServer().SaveMCPConfig(input);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().text();
  // The listen failure travels in the status, with the holder's process id, while the settings
  // themselves are stored.
  EXPECT_EQ(blocked->mcpStatus.LocalErrorCode, "MCP_PORT_IN_USE");
  EXPECT_EQ(blocked->mcpStatus.OccupiedPID, other->pid());
  EXPECT_EQ(ControlPeer::config(*service_).PublicLastError, fmt::format("Canvas 本地 MCP 固定端口 {} 已被其他程序占用", taken));

  // Disabling clears the start failure, the occupied port and its process.
  input.Enabled = false;
  auto off = service_->mcpServer().SaveMCPConfig(input);
  ASSERT_TRUE(off.has_value()) << off.error().text();
  EXPECT_FALSE(off->mcpStatus.LocalRunning);
  EXPECT_EQ(off->mcpStatus.LocalErrorCode, "");
  EXPECT_EQ(off->mcpStatus.OccupiedPort, 0);
  EXPECT_EQ(off->mcpStatus.OccupiedPID, 0);
  EXPECT_EQ(ControlPeer::config(*service_).CurrentConnectionMode, "local_only");
  EXPECT_TRUE(other->Running());
}

TEST_F(MCPControlTest, ALoweredPermissionStopsTheWorkItNoLongerAllows) {
  auto* runtime = service_->commandRuntime();
  ASSERT_NE(runtime, nullptr);
  const std::string root = home_.Sub("project");
  std::filesystem::create_directories(root);
  // The marker, created in the working directory, tells the test that the command is up. exec
  // replaces the shell with sleep, so stopping the command's process leaves no child behind.
  WriteFileOrDie(root + "/fg.sh", "echo up > \"$1\"\nexec sleep 30\n");
  const std::string fullAccessTime = FormatRFC3339(clock_.Now());

  struct Case {
    const char* name;
    std::function<void(mcp::CanvasMCPConfig&)> stored;
    int newLevel;
    std::set<std::string> wantStopped;
  };
  // Level 6 counts only together with the confirmation. The third case has the level without it,
  // so going down to 5 takes nothing away there.
  auto fullAccess = [&](mcp::CanvasMCPConfig& c) {
    c.PermissionLevel = 6;
    c.FullAccessConfirmed = true;
    c.FullAccessConsentVersion = 2;
    c.FullAccessConfirmedAt = fullAccessTime;
  };
  // Withdrawing Full Access spares fg-work and m-work, which level 5 still allows. m-home is
  // stopped although it was started at level 5, because its root is the home directory. Going down
  // to level 1 leaves no command allowed.
  const std::vector<Case> cases = {
      {"write taken away: everything stops", [](auto& c) { c.PermissionLevel = 5; }, 1,
       {"fg-full", "fg-work", "m-full", "m-home", "m-work"}},
      {"Full Access withdrawn: Full Access, home and legacy host work stops", fullAccess, 5,
       {"fg-full", "m-full", "m-home"}},
      {"Full Access never confirmed: nothing stops",
       [](auto& c) {
         c.PermissionLevel = 6;
         c.FullAccessConfirmed = false;
       },
       5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two foreground commands (Full Access and Workspace Write) and three managed processes.
    auto fgRequest = [&](int level, const std::string& marker) {
      // The level travels with the request and stays with the running command; the save later
      // compares it with what the new settings allow.
      commands::commandRuntimeRequest req;
      req.CanvasID = "canvas-1";
      req.RootPath = root;
      req.Command = "sh";
      req.Args = {"fg.sh", marker};
      req.PermissionLevel = level;
      return req;
    };
    auto managed = [&](const std::string& alias, int level, bool legacyHost) {
      commands::managedStartRequest req;
      req.CanvasID = "canvas-1";
      req.RootAlias = alias;
      req.RootPath = root;
      req.Command = "sleep";
      // Long enough to be still running when the checks are made, so a "stopped" state comes from
      // the save and not from a natural end.
      req.Args = std::vector<std::string>{"30"};
      req.PermissionLevel = level;
      req.AllowNetwork = level == 6;
      req.LegacyHost = legacyHost;
      auto r = runtime->startManagedProcess(CancelToken(), req);
      EXPECT_TRUE(r.status) << r.status.error().text();
      return r.snapshot.ProcessID;
    };
    // The managed starts first: a start under the home lease would wait for the Full Access
    // foreground command, which holds that lease while it runs.
    const std::map<std::string, std::string> processes = {
        {"m-full", managed("canvas", 6, true)}, {"m-home", managed("home", 5, false)}, {"m-work", managed("canvas", 5, false)}};
    // Markers left by the case before would satisfy the wait below before the new commands have
    // started.
    std::filesystem::remove(root + "/full.up");
    std::filesystem::remove(root + "/work.up");
    // foreground returns only when its command has ended, hence a thread for each. The futures
    // wait in their destructors, so leaving early through a failed ASSERT takes until the sleeps
    // run out.
    auto fgFull = std::async(std::launch::async, [&] { return runtime->foreground(CancelToken(), fgRequest(6, "full.up")); });
    auto fgWork = std::async(std::launch::async, [&] { return runtime->foreground(CancelToken(), fgRequest(5, "work.up")); });
    // The files show that the scripts run, the count that the runtime has both on its books. The
    // save finds commands through the runtime, so both are needed.
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(root + "/full.up") && std::filesystem::exists(root + "/work.up") &&
             runtime->foregroundCount() == 2;
    }));

    // The starting permission is put in place only now, directly, so that setting it up stops
    // nothing.
    ControlPeer::configure(*service_, c.stored);
    const size_t connectorEvents = events("canvas:connectors-changed");
    mcp::CanvasMCPConfig input = ControlPeer::config(*service_);
    input.PermissionLevel = c.newLevel;
    input.FullAccessConfirmed = false;
    auto saved = service_->mcpServer().SaveMCPConfig(input);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(ControlPeer::config(*service_).PermissionLevel, c.newLevel);

    // Read once without polling: the managed processes have to be stopped by the time the save
    // returns.
    std::set<std::string> stopped;
    for (const auto& [name, id] : processes) {
      auto snap = runtime->getManagedProcess("canvas-1", id);
      ASSERT_TRUE(snap.has_value()) << snap.error().text();
      if (snap->Status == "stopped") stopped.insert(name);
    }
    // A foreground command counts as stopped when it is marked as stopping or already gone from
    // the snapshot, since its thread may need a moment longer. One command of each kind runs, so
    // the flag is enough to tell them apart.
    std::set<bool> running;  // the Full Access flag of each foreground command not being stopped
    for (const auto& fg : runtime->foregroundSnapshot()) {
      if (!fg->stopping()) running.insert(fg->fullAccess());
    }
    if (!running.contains(true)) stopped.insert("fg-full");
    if (!running.contains(false)) stopped.insert("fg-work");
    EXPECT_EQ(stopped, c.wantStopped);
    // Waiting connector approvals are refused (and reported) only when something was taken.
    EXPECT_EQ(events("canvas:connectors-changed") > connectorEvents, !c.wantStopped.empty());

    // Whatever still runs goes before the next case.
    EXPECT_TRUE(runtime->stopForegroundProcessesMatching(nullptr));
    // Both stops come before the get calls below; otherwise get would wait for whatever is left of
    // the 30 s sleeps.
    EXPECT_TRUE(runtime->stopManagedProcessesMatching([](const commands::managedCommandProcess&) { return true; }));
    (void)fgFull.get();
    (void)fgWork.get();
  }
}

// ---- The relay's last contact ----

TEST_F(MCPControlTest, OfficialReachableStampIsWrittenAtMostEveryThirtyMinutes) {
  using namespace std::chrono;
  // The 120 ms show the stamp's format: fractions are kept and trailing zeros dropped, so .120 is
  // written as .12.
  const SystemTime t = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 120ms;
  ControlPeer::configure(*service_, [](auto& c) { c.OfficialLastReachableAt = "not a time"; });
  struct Step {
    SystemTime at;
    bool written;
    std::string want;
  };
  // The interval is measured from the stored stamp, not from the last call. The second step writes
  // nothing, so the third is compared with 05:06:07.12 again, is exactly 30 minutes later and is
  // written as 05:36:07.12; the limit itself is late enough.
  for (const auto& s : std::vector<Step>{
           {t, true, "2026-03-04T05:06:07.12Z"},                // an unparseable stamp is replaced
           {t + 29min, false, "2026-03-04T05:06:07.12Z"},       // too soon
           {t + 30min, true, "2026-03-04T05:36:07.12Z"},        // 30 minutes later
           {SystemTime{}, true, FormatRFC3339NanoUTC(clock_.Now())},  // the zero time is now
       }) {
    SCOPED_TRACE(s.want);
    const int writes = stateWrites_.load();
    ASSERT_TRUE(service_->mcpServer().MarkOfficialMCPReachable(s.at));
    // A contact that comes too soon must leave the file alone as well as the stamp, so the number
    // of writes is checked, not only the text.
    EXPECT_EQ(stateWrites_.load() - writes, s.written ? 1 : 0);
    EXPECT_EQ(ControlPeer::config(*service_).OfficialLastReachableAt, s.want);
  }
  failStateWrites_ = true;
  // A day ahead, so the 30-minute limit is passed for certain; a contact within it would not try
  // to write and could not fail.
  auto failed = service_->mcpServer().MarkOfficialMCPReachable(clock_.Now() + 24h);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::canvas
