// The managed tunnel of the Canvas service, driven end to end: a fake tunnel client (a bash
// script) found on PATH or installed as the managed copy, a loopback server for the download,
// and the service's real token file, state and log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/canvas_service.h"
#include "canvas/tunnel/run_token.h"
#include "canvas/tunnel/token.h"
#include "canvas/tunnel/cloudflared_install.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// Reaches the tunnel's state under the service lock.
struct TunnelTestPeer {
  // The callback runs with mu_ held exclusively, so it must not call another helper here that
  // takes mu_. It changes the configuration in memory only; this helper writes no state file.
  static void edit(CanvasService& s, const std::function<void(mcp::CanvasMCPConfig&)>& f) {
    std::unique_lock lock(s.mu_);
    f(s.config_);
  }
  // Returns a copy, so a later start, stop or install does not show in it. Tests call this again
  // after each action they check.
  static mcp::CanvasMCPConfig config(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.config_;
  }
  // The shared pointer keeps the runtime object alive after the service has dropped it, so a test
  // can still ask a stopped tunnel for its pid or wait state.
  static std::shared_ptr<mcp::canvasCloudflareRuntime> runtime(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.tunnel().cloudflare_;
  }
  static bool runtimeDone(CanvasService& s, const std::shared_ptr<mcp::canvasCloudflareRuntime>& rt) {
    std::shared_lock lock(s.mu_);
    return rt->done;
  }
  static std::string exitErr(CanvasService& s, const std::shared_ptr<mcp::canvasCloudflareRuntime>& rt) {
    std::shared_lock lock(s.mu_);
    return rt->exitErr;
  }
  static std::vector<std::string> runtimeLogs(CanvasService& s, const std::shared_ptr<mcp::canvasCloudflareRuntime>& rt) {
    std::shared_lock lock(s.mu_);
    return rt->logs;
  }
  // Both values are read under one lock, so the state and its error text belong to the same
  // moment.
  static std::pair<std::string, std::string> restoreState(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return {s.tunnel().customRuntimeRestoreState_, s.tunnel().customRuntimeRestoreError_};
  }
  // The log has its own mutex, callRecordMu_, and is not guarded by mu_. Entries come newest
  // first, which is why tests look at index 0 right after an action.
  static std::vector<CanvasLogEntry> logs(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    return {s.callRecord_->logs_.begin(), s.callRecord_->logs_.end()};
  }
  // Only the tunnel's part of the status is filled in; the other fields keep their defaults.
  static CanvasMCPStatus tunnelStatus(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    CanvasMCPStatus st;
    s.tunnel().fillCloudflareStatusLocked(st);
    return st;
  }
  // Calls the inner stop, which needs the lock already held. A test can then watch what happens to
  // the processes afterwards, without the public stop's wait for them to end.
  static void stopLocked(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.tunnel().stopCloudflareTunnelLocked();
  }
  // Replaces the step that fetches a new executable. The function gets the service's root
  // directory and returns the path of the staged file, or an error that stands for a failed
  // download.
  static void setStager(CanvasService& s, std::function<Result<std::string>(std::string_view)> f) {
    std::unique_lock lock(s.mu_);
    s.tunnel().cloudflareStageInstaller_ = std::move(f);
  }
  // Stands in for the restart of the tunnel during a reinstall, both after the new executable is
  // in place and after a rollback.
  static void setRestartHook(CanvasService& s, std::function<Status()> f) {
    std::unique_lock lock(s.mu_);
    s.tunnel().cloudflareRestartHook_ = std::move(f);
  }
  // Takes no lock, so call it before the tunnel is started. The two waits then add up to about
  // half a second, which keeps a test of a stuck stop short.
  static void shortenStopWaits(CanvasService& s) {
    s.tunnel().cloudflareStopTimeout_ = std::chrono::milliseconds(300);
    s.tunnel().cloudflareKillWait_ = std::chrono::milliseconds(200);
  }
};

namespace {

using quarnel::testing::FakeCloudflaredScript;
using quarnel::testing::FakeReleaseServer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFakeCloudflared;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kReinstallParseError =
    "无法从输入内容中解析 Cloudflare Token。请粘贴原始 Token、service install 命令或带 --token 的 tunnel run 命令。";

// A missing file gives 0, so a comparison with 0600 fails for it as well. The mask drops the file
// type bits that st_mode also carries.
unsigned controlModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A loopback port nobody listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below is how the chosen number is
  // learned.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Signal 0 only checks that the process exists. The guard matters because kill treats 0 and
// negative numbers as process groups. A process that has ended but has not been reaped still
// counts as alive.
bool controlProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls `cond` every 20 ms for up to 20 s.
bool controlEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return cond();
}

// Waits for content, not just for the file, since a writer may have created it and written nothing
// yet. On a timeout the result is blank, so the caller has to check it.
std::string controlWaitForFile(const std::string& path) {
  std::string s;
  controlEventually([&] {
    s = ReadFileOrEmpty(path);
    return !TrimSpace(s).empty();
  });
  return s;
}

// Works on its own copy and compares configurations as JSON text, so a difference in any
// serialised field shows up. The last error is blanked because a failed operation is expected to
// change it.
std::string withoutLastError(mcp::CanvasMCPConfig c) {
  c.CloudflareLastError.clear();
  json j = c;
  return j.dump();
}

// Gives each test its own home directory, a service over it and a PATH that holds a single, at
// first empty, directory. A test therefore decides itself whether a tunnel client is found on PATH
// (fakeOnPath), as the managed copy, or not at all.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest()
      : homeEnv_("HOME", home.path()),
        pathEnv_("PATH", home.Sub("path-bin")),
        modeEnv_("FAKE_CLOUDFLARED_MODE", std::nullopt),
        recordEnv_("FAKE_CLOUDFLARED_RECORD", home.Sub("record")) {}

  void SetUp() override {
    ASSERT_TRUE(MkdirAll(home.Sub("path-bin"), 0755));
    service = make();
    ASSERT_NE(service, nullptr);
    // A free port per test keeps the service's server from meeting another listener. Tests later
    // expect exactly this number as the current port and the origin port.
    port = freePort();
    TunnelTestPeer::edit(*service, [this](mcp::CanvasMCPConfig& c) { c.PreferredPort = port; });
  }
  // The service goes first, while the sink and the hooks it may still use exist. The download spec
  // and the rename function are process-wide, so without the resets they would leak into the next
  // test.
  void TearDown() override {
    service.reset();
    mcp::resetCanvasCloudflareDownloadSpec();
    mcp::setCanvasCloudflareRenameFunc(nullptr);
  }

  // Returns null after recording the failure; the assertion in SetUp then ends the test before the
  // pointer is used.
  std::unique_ptr<CanvasService> make() {
    CanvasServiceOptions options;
    options.writeStateFile = [this](const std::string& p, const ordered_json& payload, const JSONTexts& texts) -> Status {
      // Only state.json fails. The token file is written by other code, so a reinstall can save
      // the token first and then fail on the state, which is what the rollback test needs.
      if (failStateWrites.load() && path::Base(p) == "state.json") return Fail("disk full");
      return writeJSONFileAtomic(p, payload, texts);
    };
    auto made = NewCanvasService(home.Sub("base"), &sink, std::move(options));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made ? std::move(*made) : nullptr;
  }

  std::string root() const { return service->rootDir(); }
  std::string managedPath() const { return mcp::canvasCloudflareManagedPath(root()); }
  std::string tokenFile() const { return mcp::canvasCloudflareTokenFilePath(root()); }
  // Writes the token file directly, past the service, so it leaves no log entry and no change in
  // the configuration.
  void saveToken(const std::string& token) { ASSERT_TRUE(mcp::writeCanvasCloudflareToken(root(), token)); }
  void fakeOnPath() { WriteFakeCloudflared(home.Sub("path-bin/cloudflared")); }

  // Starts the tunnel and waits until the fake has written its record.
  std::shared_ptr<mcp::canvasCloudflareRuntime> startTunnel() {
    // Without this, the record of an earlier start would satisfy the wait below before the new
    // process has written anything.
    std::filesystem::remove(home.Sub("record"));
    auto started = service->tunnel().StartCloudflareTunnel();
    // This function returns a value, so the fatal ASSERT macros cannot be used here. Callers check
    // the returned runtime for null themselves.
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
    auto rt = TunnelTestPeer::runtime(*service);
    EXPECT_NE(rt, nullptr);
    EXPECT_FALSE(controlWaitForFile(home.Sub("record")).empty());
    return rt;
  }

  // The error_code form makes a missing directory an empty list instead of an exception. Tests
  // compare the whole list, so a staged or backup file left behind makes them fail.
  std::vector<std::string> managedDirEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mcp::canvasCloudflareManagedDir(root()), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the exact comparison possible.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Member order matters. The ScopedEnv members take their paths from home, and the service holds
  // a pointer to sink and a callback that reads failStateWrites, so these are declared before
  // their users and destroyed after them.
  TempDir home;
  RecordingSink sink;
  std::atomic<bool> failStateWrites{false};
  std::unique_ptr<CanvasService> service;
  int port = 0;

 private:
  ScopedEnv homeEnv_;
  ScopedEnv pathEnv_;
  ScopedEnv modeEnv_;
  ScopedEnv recordEnv_;
};

// ---- Token ----

TEST_F(TunnelTest, SavingATokenKeepsItPrivateAndOutOfTheConfiguration) {
  // Starts from a file that others can read, so the later check for 0600 proves that saving
  // narrows an existing file and not just that new files are private.
  WriteFileOrDie(tokenFile(), "older-token-value\n");
  ::chmod(tokenFile().c_str(), 0644);
  TunnelTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) {
    c.CloudflareRunCommand = "cloudflared tunnel run --token LEGACYTOKEN1";
    c.CloudflareTunnelToken = "LEGACYTOKEN1";
    c.CloudflareLastError = "earlier failure";
  });

  // Two words that form no known command are refused. The refusal replaces the earlier error, and
  // the token already on disk stays as it was.
  auto bad = service->tunnel().SaveCloudflareTunnelSecret("hello world");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), mcp::kCanvasCloudflareTokenParseError);
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, mcp::kCanvasCloudflareTokenParseError);
  EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "older-token-value\n");

  // The quotes are removed and only the token is stored, followed by a newline. Success also
  // clears the legacy fields and the last error.
  auto good =
      service->tunnel().SaveCloudflareTunnelSecret("cloudflared tunnel --no-autoupdate run --token 'eyJhIjoi.NEW+/='");
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "eyJhIjoi.NEW+/=\n");
  EXPECT_EQ(controlModeOf(tokenFile()), 0600u);
  const auto config = TunnelTestPeer::config(*service);
  EXPECT_EQ(config.CloudflareRunCommand, "");
  EXPECT_EQ(config.CloudflareTunnelToken, "");
  EXPECT_EQ(config.CloudflareLastError, "");
  const auto logs = TunnelTestPeer::logs(*service);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].toolName, "CanvasSaveCloudflareTunnelSecret");
  EXPECT_EQ(logs[0].callType, "cloudflare");
  EXPECT_EQ(logs[0].result, "secret_saved");
  EXPECT_EQ(logs[0].canvasId, "");
  // A fragment of the token is searched for in the serialised log entry and in the returned
  // status, so a leak through any of their fields is found.
  EXPECT_EQ(json(logs[0]).dump().find("NEW+"), std::string::npos);
  EXPECT_EQ(json(*good).dump().find("NEW+"), std::string::npos);
  EXPECT_TRUE(TunnelTestPeer::tunnelStatus(*service).CloudflareTokenSaved);
}

// Needs no service: the resolver works from a root directory and a configuration. A file with a
// token wins over the legacy command, a file of only whitespace counts as no token, and a legacy
// command from which no token can be read does not pass through as it is.
TEST(TunnelTokenTest, ResolutionFallsBackToTheLegacyFieldsOnlyForABlankFile) {
  TempDir dir;
  const std::string root = dir.path();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string legacyCommand;
    std::string want;  // empty: no token
  };
  const std::vector<Case> cases = {
      {"file wins", std::string("FILETOKEN123\n"), "cloudflared service install LEGACY12345", "FILETOKEN123"},
      {"blank file, legacy command", std::string(" \n\t\n"), "cloudflared service install LEGACY12345", "LEGACY12345"},
      {"blank file, nothing else", std::string("  \n"), "", ""},
      {"no file, unusable legacy", std::nullopt, "a b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous case has to go before a case that
    // expects none.
    std::filesystem::remove(mcp::canvasCloudflareTokenFilePath(root));
    if (c.file) WriteFileOrDie(mcp::canvasCloudflareTokenFilePath(root), *c.file);
    mcp::CanvasMCPConfig config;
    config.CloudflareRunCommand = c.legacyCommand;
    auto got = resolveCanvasCloudflareToken(root, config);
    // The yes-or-no check must agree with the resolver; otherwise the status could show a saved
    // token that a start then fails to find.
    EXPECT_EQ(canvasCloudflareTokenSaved(root, config), !c.want.empty());
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), kCanvasCloudflareNoToken);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A mismatch is refused only when the tunnel is in use and the served port is known. Origin 20777
// against 20780 fails; a current port of 0, equal ports, or a tunnel not in use all pass.
TEST(TunnelTokenTest, TheOriginMustFollowTheServedPort) {
  struct Case {
    bool inUse;
    int origin, current;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {true, 20777, 20780,
       "Cloudflare 回源端口当前为 20777，但本地 MCP 正在监听 20780。请使用这里提供的 Service URL 回填到 Cloudflare Dashboard。"},
      {true, 20777, 0, ""},
      {true, 20780, 20780, ""},
      {false, 20777, 20780, ""},
  };
  for (const auto& c : cases) {
    mcp::CanvasMCPConfig config;
    config.Token = "canvas-token-x";
    config.CloudflareOriginPort = c.origin;
    config.CurrentPort = c.current;
    Status st = validateCanvasCloudflareBackfill(c.inUse, config);
    // Success is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.wantErr) << c.origin << " " << c.current;
  }
  mcp::CanvasMCPConfig config;
  config.Token = "canvas-token-x";
  config.CloudflareOriginHost = "0.0.0.0";
  config.CloudflareOriginPort = 20777;
  EXPECT_EQ(canvasCloudflareOriginBaseURL(config), "http://127.0.0.1:20777");
}

// ---- Start and the process's end ----

TEST_F(TunnelTest, StartRefusals) {
  struct Case {
    const char* name;
    bool official, token, binary;
    std::string wantErr;
    bool recorded;  // CloudflareLastError holds the error afterwards
  };
  // Each case leaves one obstacle. With the hosted relay on, token and executable are both
  // present, so nothing else can cause the refusal, and that refusal alone leaves the last error
  // untouched.
  const std::vector<Case> cases = {
      {"hosted relay on", true, true, true, "请先关闭官方原生 MCP，再开启自定义 MCP。", false},
      {"no token", false, false, true, "请先填写并保存 Cloudflare 的 run tunnel 命令或 token。", true},
      {"no executable", false, true, false, "未检测到 cloudflared，请先完成一键安装。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Token and executable may remain from the previous case, so both are removed and then put
    // back only as the case asks.
    std::filesystem::remove(tokenFile());
    std::filesystem::remove(home.Sub("path-bin/cloudflared"));
    if (c.token) saveToken("TOKEN-START-1234");
    if (c.binary) fakeOnPath();
    TunnelTestPeer::edit(*service, [&](mcp::CanvasMCPConfig& c2) {
      c2.OfficialEnabled = c.official;
      c2.CustomEnabled = !c.official;
      // A known old value tells an error that was not recorded apart from one that was.
      c2.CloudflareLastError = "earlier failure";
    });
    auto got = service->tunnel().StartCloudflareTunnel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.wantErr);
    EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, c.recorded ? c.wantErr : "earlier failure");
    EXPECT_EQ(TunnelTestPeer::runtime(*service), nullptr);
  }
  EXPECT_FALSE(sink.payloads("canvas:mcp-runtime-changed").empty());

  // The last case left a token but no executable, so a start would fail anyway. Getting the
  // shutdown message instead shows that closing is checked before the executable.
  ASSERT_TRUE(service->Close());
  auto closing = service->tunnel().StartCloudflareTunnel();
  ASSERT_FALSE(closing.has_value());
  EXPECT_EQ(closing.error().text(), "Quarnel 正在退出，不能启动 Cloudflare Tunnel");
}

TEST_F(TunnelTest, OneTunnelRunsWithTheTokenInItsEnvironment) {
  fakeOnPath();
  // A token left in the legacy fields moves into the token file on start.
  TunnelTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) {
    c.CloudflareRunCommand = "cloudflared tunnel run --token=LEGACY-TOKEN-5678";
    c.CustomEnabled = true;
  });

  auto rt = startTunnel();
  ASSERT_NE(rt, nullptr);
  // The record lists the arguments up to "--" and then the environment. The token appears only in
  // the second part, and the pid ties the record to this runtime.
  EXPECT_EQ(ReadFileOrEmpty(home.Sub("record")),
            fmt::format("tunnel\n--no-autoupdate\nrun\n--\nTUNNEL_TOKEN=LEGACY-TOKEN-5678\nNO_COLOR=1\nPID={}\n", rt->pid()));
  // A process's command line can be read by other users of the machine, so the token must not be
  // there either.
  EXPECT_EQ(ReadFileOrEmpty(fmt::format("/proc/{}/cmdline", rt->pid())).find("LEGACY-TOKEN"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "LEGACY-TOKEN-5678\n");

  auto config = TunnelTestPeer::config(*service);
  EXPECT_TRUE(config.Enabled);
  EXPECT_TRUE(config.CloudflareEnabled);
  EXPECT_EQ(config.CloudflareRunCommand, "");
  EXPECT_EQ(config.CloudflareTunnelToken, "");
  EXPECT_EQ(config.CurrentConnectionMode, "cloudflare_managed_tunnel");
  EXPECT_EQ(config.CustomConnectionTransport, "cloudflare_managed");
  EXPECT_EQ(config.CurrentPort, port);
  EXPECT_EQ(config.CloudflareOriginHost, "127.0.0.1");
  EXPECT_EQ(config.CloudflareOriginPort, port);
  // The first runtime log line is the version text of the executable that was started. The
  // reinstall tests use it to tell the old executable from the new one.
  EXPECT_EQ(TunnelTestPeer::runtimeLogs(*service, rt),
            std::vector<std::string>{"cloudflared version 2025.1.0 (built 2025-01-06-1200 UTC) 已启动"});
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(0).result, "started");
  EXPECT_EQ(TunnelTestPeer::restoreState(*service).first, "ready");

  const CanvasMCPStatus st = TunnelTestPeer::tunnelStatus(*service);
  EXPECT_TRUE(st.CloudflareInstalled);
  EXPECT_EQ(st.CloudflareBinaryPath, home.Sub("path-bin/cloudflared"));
  EXPECT_TRUE(st.CloudflareManagedRunning);
  EXPECT_TRUE(st.CloudflareRunning);
  EXPECT_TRUE(st.CloudflareProcessDetected);
  EXPECT_TRUE(st.CloudflareTokenSaved);
  EXPECT_EQ(st.CloudflareOriginURL, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(st.ConnectionMode, "cloudflare_managed_tunnel");

  // A second start starts no second process.
  std::filesystem::remove(home.Sub("record"));
  auto again = service->tunnel().StartCloudflareTunnel();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(TunnelTestPeer::runtime(*service), rt);
  // Gives a wrongly started second process time to write its record. The unchanged runtime pointer
  // above is checked as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(home.Sub("record")));

  auto stopped = service->tunnel().StopCloudflareTunnel();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  // Checked once, without polling: the public stop returns only after the process has gone and
  // been reaped.
  EXPECT_FALSE(controlProcessAlive(rt->pid()));
  config = TunnelTestPeer::config(*service);
  EXPECT_FALSE(config.CloudflareEnabled);
  EXPECT_EQ(config.CurrentConnectionMode, "local_only");
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(0).result, "stopped");
  EXPECT_EQ(TunnelTestPeer::restoreState(*service).first, "idle");
  // The stopped process's watcher changed nothing.
  EXPECT_EQ(config.CloudflareLastError, "");
}

TEST_F(TunnelTest, AProcessThatEndsByItselfIsRecorded) {
  struct Case {
    const char* mode;
    std::string wantLastError;
    std::string wantExitErr;
  };
  // The two texts differ on purpose. With "fail" the last error names the cause while exitErr
  // holds the exit status; with "exit0" there is no failing status, so both fall back to a general
  // message.
  const std::vector<Case> cases = {
      {"fail", "ERR Unauthorized: Invalid tunnel secret", "exit status 1"},
      {"exit0", "Cloudflare Tunnel 进程意外退出", "cloudflared exited unexpectedly"},
  };
  fakeOnPath();
  saveToken("TOKEN-EXITS-1234");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the start because a process receives its environment when it is launched. It
    // lasts for one round of the loop.
    ScopedEnv mode("FAKE_CLOUDFLARED_MODE", c.mode);
    TunnelTestPeer::edit(*service, [](mcp::CanvasMCPConfig& cfg) {
      cfg.Enabled = true;
      cfg.CustomEnabled = true;
      cfg.OfficialEnabled = false;
    });
    auto rt = startTunnel();
    ASSERT_NE(rt, nullptr);
    // The exit is noticed in the background. The checks below rely on the error and the connection
    // mode being recorded by the time done is seen as true.
    ASSERT_TRUE(controlEventually([&] { return TunnelTestPeer::runtimeDone(*service, rt); }));
    const auto config = TunnelTestPeer::config(*service);
    EXPECT_EQ(config.CloudflareLastError, c.wantLastError);
    EXPECT_EQ(config.CurrentConnectionMode, "local_only");
    // A tunnel that ends by itself stays switched on in the configuration; only a requested stop
    // switches it off.
    EXPECT_TRUE(config.CloudflareEnabled);
    EXPECT_EQ(TunnelTestPeer::exitErr(*service, rt), c.wantExitErr);
    EXPECT_EQ(TunnelTestPeer::restoreState(*service), std::make_pair(std::string("failed"), c.wantLastError));
    EXPECT_FALSE(TunnelTestPeer::tunnelStatus(*service).CloudflareManagedRunning);
  }
}

TEST_F(TunnelTest, AStartWhoseServerCannotListenStartsNoTunnel) {
  fakeOnPath();
  saveToken("TOKEN-PORT-1234");
  // Another program holds the preferred port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes the very port that SetUp chose as the preferred one, and holds it until the start has
  // returned.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  auto got = service->tunnel().StartCloudflareTunnel();
  ::close(fd);
  // The socket is already closed here, so a failing assertion cannot leave it open.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, got.error().text());
  // Neither a runtime nor a record exists, so the server has to be listening before the tunnel
  // process is launched.
  EXPECT_EQ(TunnelTestPeer::runtime(*service), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.Sub("record")));
}

// ---- Stop ----

TEST_F(TunnelTest, AGroupMemberThatIgnoresTerminateIsKilledShortlyAfter) {
  fakeOnPath();
  saveToken("TOKEN-STOP-1234");
  ScopedEnv mode("FAKE_CLOUDFLARED_MODE", "trapterm");
  // The fake writes the pid of its extra process to this file. The test needs it because the
  // runtime only knows the pid of the tunnel itself.
  ScopedEnv child("FAKE_CLOUDFLARED_CHILD_PID", home.Sub("member.pid"));
  auto rt = startTunnel();
  ASSERT_NE(rt, nullptr);
  const pid_t member = std::stoi(controlWaitForFile(home.Sub("member.pid")));

  // The runtime is detached and the mode reset at once, while processes of the group may still be
  // running.
  TunnelTestPeer::stopLocked(*service);
  EXPECT_EQ(TunnelTestPeer::runtime(*service), nullptr);
  EXPECT_EQ(TunnelTestPeer::config(*service).CurrentConnectionMode, "local_only");
  // The delay between the terminate and the kill signal has to be longer than this sleep, or the
  // check that follows would find the member already dead.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(controlProcessAlive(member));  // it ignored the terminate signal
  EXPECT_TRUE(controlEventually([&] { return !controlProcessAlive(member); }));
  // The runtime is no longer the service's current one, yet its wait must still complete once the
  // last member of the group has gone.
  EXPECT_TRUE(controlEventually([&] { return rt->WaitCompleted(); }));
}

TEST_F(TunnelTest, StopOutcomes) {
  fakeOnPath();
  saveToken("TOKEN-STOP-5678");

  // Nothing runs: the stop is logged and the tunnel is switched off at once.
  TunnelTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) { c.CloudflareEnabled = true; });
  auto idle = service->tunnel().StopCloudflareTunnel();
  ASSERT_TRUE(idle.has_value()) << idle.error().text();
  EXPECT_FALSE(TunnelTestPeer::config(*service).CloudflareEnabled);
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(0).toolName, "CanvasStopCloudflareTunnel");
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(0).result, "stopped");

  // Something keeps the tunnel's output open past the waits: the stop fails and says so.
  TunnelTestPeer::shortenStopWaits(*service);
  ScopedEnv mode("FAKE_CLOUDFLARED_MODE", "escape");
  ScopedEnv child("FAKE_CLOUDFLARED_CHILD_PID", home.Sub("escaped.pid"));
  auto rt = startTunnel();
  ASSERT_NE(rt, nullptr);
  const pid_t escaped = std::stoi(controlWaitForFile(home.Sub("escaped.pid")));
  auto stuck = service->tunnel().StopCloudflareTunnel();
  ::kill(escaped, SIGKILL);
  // The escaped process was killed before this assertion, so it does not outlive the test when the
  // assertion fails.
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().text(), "Cloudflare Tunnel 未能完全关闭，已取消本次重启");
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, "Cloudflare Tunnel 未能完全关闭，已取消本次重启");
}

TEST_F(TunnelTest, ATunnelWhoseStateCannotBeSavedStillRunsAndStops) {
  fakeOnPath();
  saveToken("TOKEN-SAVE-1234");
  failStateWrites = true;
  // Called directly, since startTunnel expects success. The start reports the failed save, but the
  // process is launched and kept as the current runtime, so it can still be stopped.
  auto started = service->tunnel().StartCloudflareTunnel();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().text().find("disk full"), std::string::npos) << started.error().text();
  auto rt = TunnelTestPeer::runtime(*service);
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(controlWaitForFile(home.Sub("record")).empty());
  EXPECT_TRUE(controlProcessAlive(rt->pid()));
  // State can be saved again from here on, so the stop is expected to succeed.
  failStateWrites = false;
  ASSERT_TRUE(service->tunnel().StopCloudflareTunnel());
  EXPECT_FALSE(controlProcessAlive(rt->pid()));
}

// ---- Install ----

TEST_F(TunnelTest, InstallOutcomes) {
  FakeReleaseServer server;
  const std::string good = FakeCloudflaredScript();
  server.Serve("/cloudflared-linux-amd64", good);

  // Found on the search path: nothing is downloaded.
  fakeOnPath();
  TunnelTestPeer::edit(*service, [](mcp::CanvasMCPConfig& c) { c.CloudflareLastError = "earlier failure"; });
  // The spec is valid although no download is expected: a needless one would succeed and show up
  // in the request count.
  mcp::setCanvasCloudflareDownloadSpec({server.URL("/cloudflared-linux-amd64"), "binary", "cloudflared", SHA256Hex(good)});
  auto found = service->tunnel().InstallCloudflared();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, "");
  EXPECT_FALSE(fileExists(managedPath()));
  // With the copy on the search path gone, the installs below have to download.
  std::filesystem::remove(home.Sub("path-bin/cloudflared"));

  // A failed download is recorded.
  mcp::setCanvasCloudflareDownloadSpec({server.URL("/missing"), "binary", "cloudflared", SHA256Hex(good)});
  auto missing = service->tunnel().InstallCloudflared();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "下载 cloudflared 失败：404 Not Found");
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, "下载 cloudflared 失败：404 Not Found");

  // The managed copy is installed, logged, and shown.
  mcp::setCanvasCloudflareDownloadSpec({server.URL("/cloudflared-linux-amd64"), "binary", "cloudflared", SHA256Hex(good)});
  auto installed = service->tunnel().InstallCloudflared();
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(ReadFileOrEmpty(managedPath()), good);
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, "");
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(0).result, "installed");
  EXPECT_EQ(TunnelTestPeer::tunnelStatus(*service).CloudflareBinaryPath, managedPath());
  // The exact list shows that no staging file stays behind after the install.
  EXPECT_EQ(managedDirEntries(), std::vector<std::string>{"cloudflared"});
}

// ---- Reinstall ----

class TunnelReinstallTest : public TunnelTest {
 protected:
  void SetUp() override {
    // Must come first, because managedPath asks the service for its root directory.
    TunnelTest::SetUp();
    oldBinary = FakeCloudflaredScript("cloudflared version 2024.1.0");
    newBinary = FakeCloudflaredScript("cloudflared version 2025.1.0");
    WriteFakeCloudflared(managedPath(), oldBinary);
    server.Serve("/cloudflared-linux-amd64", newBinary);
    mcp::setCanvasCloudflareDownloadSpec(
        {server.URL("/cloudflared-linux-amd64"), "binary", "cloudflared", SHA256Hex(newBinary)});
  }

  // Stages an executable that cannot be started (its interpreter does not exist).
  void stageUnstartable() {
    TunnelTestPeer::setStager(*service, [](std::string_view root) -> Result<std::string> {
      // The staged file lies in the managed directory, next to the executable it will replace, so
      // a plain rename can move it into place.
      const std::string staged = mcp::canvasCloudflareManagedDir(root) + "/.cloudflared-stage-test";
      WriteFakeCloudflared(staged, "#!/nonexistent/interpreter\n# cloudflared version 2030.1.0\n");
      return staged;
    });
  }

  FakeReleaseServer server;
  std::string oldBinary;
  std::string newBinary;
};

TEST_F(TunnelReinstallTest, AReinstallKeepsTheSavedTokenAndRestartsTheTunnel) {
  saveToken("TOKEN-KEEP-1234");
  auto before = startTunnel();
  ASSERT_NE(before, nullptr);

  // Blank input means keeping the saved token. Other input must contain a token, as the end of
  // RollbackOutcomes shows.
  auto got = service->tunnel().ReinstallCloudflared("   ");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFileOrEmpty(managedPath()), newBinary);
  EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "TOKEN-KEEP-1234\n");
  EXPECT_EQ(managedDirEntries(), (std::vector<std::string>{"cloudflared", "tunnel.token"}));
  // Index 1, because the log is newest first and the restart adds its own entry after the
  // reinstall's.
  EXPECT_EQ(TunnelTestPeer::logs(*service).at(1).result, "reinstalled");
  EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, "");

  auto after = TunnelTestPeer::runtime(*service);
  ASSERT_NE(after, nullptr);
  // The old runtime is still held by the variable before, so the new object cannot have the same
  // address and the comparison is reliable.
  EXPECT_NE(after, before);
  EXPECT_EQ(TunnelTestPeer::runtimeLogs(*service, after).at(0), "cloudflared version 2025.1.0 已启动");
  EXPECT_TRUE(controlEventually([&] { return !controlProcessAlive(before->pid()); }));
  EXPECT_TRUE(TunnelTestPeer::tunnelStatus(*service).CloudflareManagedRunning);
}

TEST_F(TunnelReinstallTest, AFailedRestartPutsEverythingBack) {
  saveToken("TOKEN-OLD-1234");
  auto before = startTunnel();
  ASSERT_NE(before, nullptr);
  const auto configBefore = TunnelTestPeer::config(*service);
  stageUnstartable();
  // Removes the record of the first start, so the one read at the end can only come from a later
  // process.
  std::filesystem::remove(home.Sub("record"));

  auto got = service->tunnel().ReinstallCloudflared("cloudflared tunnel run --token TOKEN-NEW-5678");
  ASSERT_FALSE(got.has_value());
  const std::string err = got.error().text();
  // Only the start of the message is compared, since its end depends on the system's own error
  // text. The rollback result is missing from it because each part of the rollback worked.
  EXPECT_EQ(err.rfind("重新安装后恢复 Tunnel 连接失败：fork/exec", 0), 0u) << err;
  EXPECT_EQ(err.find("回滚结果"), std::string::npos) << err;
  EXPECT_EQ(ReadFileOrEmpty(managedPath()), oldBinary);
  EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "TOKEN-OLD-1234\n");
  EXPECT_EQ(managedDirEntries(), (std::vector<std::string>{"cloudflared", "tunnel.token"}));
  const auto configAfter = TunnelTestPeer::config(*service);
  // Covers the whole serialised configuration, so a field that the rollback forgets to restore
  // makes this fail.
  EXPECT_EQ(withoutLastError(configAfter), withoutLastError(configBefore));
  EXPECT_EQ(configAfter.CloudflareLastError, err);

  // The previous tunnel runs again, with the previous executable and token.
  auto after = TunnelTestPeer::runtime(*service);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(TunnelTestPeer::runtimeLogs(*service, after).at(0), "cloudflared version 2024.1.0 已启动");
  EXPECT_NE(controlWaitForFile(home.Sub("record")).find("TUNNEL_TOKEN=TOKEN-OLD-1234"), std::string::npos);
}

TEST_F(TunnelReinstallTest, RollbackOutcomes) {
  // A token file that did not exist before goes again when a later step fails.
  {
    // This block has to run first: no token file exists yet and no tunnel is running. The new
    // token is written, saving the state fails, and the rollback deletes the file instead of
    // restoring an older one.
    failStateWrites = true;
    auto got = service->tunnel().ReinstallCloudflared("TOKEN-FRESH-1234");
    failStateWrites = false;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text().find("回滚结果"), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find("disk full"), std::string::npos) << got.error().text();
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_EQ(ReadFileOrEmpty(managedPath()), oldBinary);
    EXPECT_EQ(managedDirEntries(), std::vector<std::string>{"cloudflared"});
  }
  // A replacement that fails puts the executable back itself; only the token is restored and
  // the answer is the replacement's error alone.
  {
    saveToken("TOKEN-KEPT-1234");
    mcp::setCanvasCloudflareRenameFunc([](const std::string& from, const std::string& to) -> Status {
      // Only moving the staged file into place fails. Other renames really happen, so the old
      // executable can be moved aside and back again.
      if (from.find(".cloudflared-stage-") != std::string::npos) return Fail("rename: text file busy");
      if (::rename(from.c_str(), to.c_str()) != 0) return Fail("rename failed");
      return Ok();
    });
    auto got = service->tunnel().ReinstallCloudflared("TOKEN-OTHER-5678");
    mcp::setCanvasCloudflareRenameFunc(nullptr);
    ASSERT_FALSE(got.has_value());
    // The bare error, with neither the restart prefix nor a rollback report.
    EXPECT_EQ(got.error().text(), "rename: text file busy");
    EXPECT_EQ(ReadFileOrEmpty(tokenFile()), "TOKEN-KEPT-1234\n");
    EXPECT_EQ(ReadFileOrEmpty(managedPath()), oldBinary);
    EXPECT_EQ(managedDirEntries(), (std::vector<std::string>{"cloudflared", "tunnel.token"}));
  }
  // Every restart fails: the answer tells how each part of the rollback went.
  {
    fakeOnPath();
    // Uses the token that the previous block left on disk.
    auto before = startTunnel();
    ASSERT_NE(before, nullptr);
    TunnelTestPeer::setRestartHook(*service, [] { return Status(Fail("tunnel unreachable")); });
    auto got = service->tunnel().ReinstallCloudflared("");
    ASSERT_FALSE(got.has_value());
    // The hook fails twice, after the replacement and after the rollback, so its text appears
    // twice. A part shown as <nil> went back without an error.
    EXPECT_EQ(got.error().text(),
              "重新安装后恢复 Tunnel 连接失败：tunnel unreachable；回滚结果：binary=<nil>, token=<nil>, "
              "reconnect=tunnel unreachable");
    EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, got.error().text());
    EXPECT_EQ(ReadFileOrEmpty(managedPath()), oldBinary);
    EXPECT_EQ(TunnelTestPeer::runtime(*service), nullptr);
    EXPECT_TRUE(controlEventually([&] { return !controlProcessAlive(before->pid()); }));
  }
  // An input without a token fails before anything is downloaded.
  {
    // Earlier blocks have already downloaded, so the count is compared with its present value and
    // not with zero.
    const int requests = server.requests();
    auto got = service->tunnel().ReinstallCloudflared("cloudflared tunnel run");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), kReinstallParseError);
    EXPECT_EQ(TunnelTestPeer::config(*service).CloudflareLastError, kReinstallParseError);
    EXPECT_EQ(server.requests(), requests);
  }
}

}  // namespace
}  // namespace quarnel::canvas
