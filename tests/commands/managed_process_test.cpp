/*
 * Checks long-running commands through the service's managed calls: starting and reusing them,
 * waiting for ports, paging their logs, stopping them and keeping their records. The base fixture
 * opens a service on a temporary folder and can reopen it on the same folder, so the answers from
 * memory can be compared with those read back from state files, log segments and the history
 * database. Process ends and their records arrive apart from the calling thread, so checks that
 * could come too early poll through eventually. Later tests open the history store on its own and
 * repeat process tests under each kind of container.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "commands/command_history.h"
#include "commands/execution_service.h"
#include "commands/process_container.h"
#include "testlib/test_support.h"

namespace quarnel::commands {

// Lets tests set and read service members that its calls do not expose: the log write function,
// the process map and the history store. It stands outside the unnamed namespace so that a
// declaration elsewhere can refer to this same type.
struct managedProcessTestPeer {
  static void setLogWrite(commandRuntimeExecutionService& s, managedLogWriteFunc f) { s.logWrite_ = std::move(f); }
  static void insert(commandRuntimeExecutionService& s, std::shared_ptr<managedCommandProcess> p) {
    std::unique_lock lock(s.mu_);
    // std::move is only a cast: p is emptied by the assignment itself, after p->ID has been read
    // for the key. An entry with the same id would be replaced.
    s.processes_[p->ID] = std::move(p);
  }
  static size_t processCount(commandRuntimeExecutionService& s) {
    std::shared_lock lock(s.mu_);
    return s.processes_.size();
  }
  static commandRuntimeHistoryStore* history(commandRuntimeExecutionService& s) { return s.history_.get(); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;

// Polls every 10 ms on the calling thread, so a condition may hold expectations and change the
// test's own variables without locking. The steady clock keeps the limit unaffected by changes to
// the system time.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Gives the empty record both for success and for an error that carries no record. A comparison
// with a wanted record then simply fails, and error() is not asked for on a success.
commandRuntimeError managedProcessRecordOf(const Status& st) {
  if (st) return {};
  auto rec = commandRuntimeErrorFrom(st.error());
  return rec ? *rec : commandRuntimeError{};
}
template <class T>
commandRuntimeError managedProcessRecordOf(const Result<T>& r) {
  if (r) return {};
  auto rec = commandRuntimeErrorFrom(r.error());
  return rec ? *rec : commandRuntimeError{};
}

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The braces leave sin_port at 0, which tells bind to pick a free port; getsockname then reports
  // the one it picked. Closing the socket gives the port back, so that the test's own server can
  // take it.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener on a loopback address (127.0.0.1 or ::1); -1 when it cannot be made.
int listenOn(bool v6, int port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  if (v6) {
    // Keeps the socket to IPv6, so that a test can have a server that answers on ::1 and not on
    // 127.0.0.1.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed socket call gives fd -1, and bind then fails too, so this one check covers socket,
  // bind and listen. Once listen has succeeded, the kernel completes connections into the backlog,
  // so a client can connect although no test calls accept.
  if (rc != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one HTTP request to 127.0.0.1 and returns the whole answer.
std::string httpGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The empty answer when nobody listens is what the development server test uses to see that
    // the port is closed after a stop.
    return "";
  }
  // HTTP/1.0 without keep-alive has the server close the connection after its answer, and that end
  // of input is what stops the read loop.
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool sandboxAvailable() {
  if (fs::exists("/usr/bin/bwrap")) return true;
  if (testing::UnderCI()) ADD_FAILURE() << "bubblewrap is required under CI";
  return false;
}

// Fixture for tests that need a service, and the base of DetachedDescendantTest. Its three request
// builders differ in what decides the refusals: host is level 6 with network and LegacyHost,
// workspace is level 5 with neither, and confined adds StrictSandbox to that.
class ManagedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.Sub("project");
    fs::create_directories(root_);
    svc_ = open();
    ASSERT_TRUE(svc_);
  }

  // A function that returns a value cannot use gtest's fatal assertions, so a failure is only
  // recorded here and null is returned; the callers assert on the pointer.
  std::unique_ptr<commandRuntimeExecutionService> open() {
    auto svc = newCommandRuntimeExecutionService(base_.path());
    if (!svc) ADD_FAILURE() << svc.error().text();
    return svc ? std::move(*svc) : nullptr;
  }

  // Closes the service and makes a new one on the same folder, as an engine restart does.
  void restart() {
    ASSERT_TRUE(svc_->Close());
    svc_.reset();
    svc_ = open();
    ASSERT_TRUE(svc_);
  }

  // As the Canvas start tool fills it at Full Access: on the host, unsandboxed.
  managedStartRequest host(std::string command, std::vector<std::string> args) {
    managedStartRequest req;
    req.CanvasID = "canvas-1";
    req.RootAlias = "canvas";
    req.RootPath = root_;
    req.Command = std::move(command);
    req.Args = std::move(args);
    req.PermissionLevel = 6;
    req.AllowNetwork = true;
    req.LegacyHost = true;
    return req;
  }

  // Workspace Write without the sandbox (the service leaves the flags to its caller): quick to
  // start, with the task environment.
  managedStartRequest workspace(std::string command, std::vector<std::string> args) {
    managedStartRequest req = host(std::move(command), std::move(args));
    req.PermissionLevel = 5;
    req.AllowNetwork = false;
    // Both flags have to go with the lower level: a start at level 5 is refused with either of
    // them still set, as RefusalsBeforeAnythingStarts checks.
    req.LegacyHost = false;
    return req;
  }

  // As the Canvas start tool fills it below Full Access: in the sandbox, loopback only.
  managedStartRequest confined(std::string command, std::vector<std::string> args) {
    managedStartRequest req = workspace(std::move(command), std::move(args));
    req.StrictSandbox = true;
    return req;
  }

  managedProcessSnapshot started(const managedStartRequest& req) {
    auto r = svc_->startManagedProcess(CancelToken(), req);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // good status. The check is not fatal: the test goes on with the snapshot it got.
    EXPECT_TRUE(r.status) << r.status.error().text();
    return r.snapshot;
  }

  std::string statusOf(const std::string& id, const std::string& canvas = "canvas-1") {
    auto s = svc_->getManagedProcess(canvas, id);
    // The ? stands for a lookup that failed, so it matches no real status and a polling caller
    // keeps waiting.
    return s ? s->Status : "?";
  }

  // Every caller expects the process to end: the deadline is only a guard, generous enough
  // for a command writing tens of MiB on a loaded machine.
  bool finishes(const std::string& id) {
    return eventually(
        [&] {
          auto s = statusOf(id);
          return s == "exited" || s == "stopped";
        },
        60s);
  }

  json stateFile(const std::string& id) {
    // A missing or unreadable file gives a null value, whose fields equal no expected status or
    // number, so a poll simply tries again.
    auto v = ReadJSONFile(svc_->processDir() + "/" + id + ".state.json");
    return v ? *v : json();
  }

  testing::TempDir base_;
  std::string root_;
  std::unique_ptr<commandRuntimeExecutionService> svc_;
};

TEST_F(ManagedProcessTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::function<void(managedStartRequest&)> change;
    commandRuntimeError want;
  };
  // Each case spoils a request that is otherwise good. host sets both AllowNetwork and LegacyHost,
  // so the two level 5 cases clear the flag they do not test; otherwise its refusal could come
  // first. The bad ports 0 and 65536 lie just outside 1 to 65535, and 0 follows a valid 8080, so
  // the check has to go beyond the first entry.
  std::vector<Case> cases = {
      {[](auto& r) { r.CanvasID = " "; }, {"CANVAS_NOT_FOUND", "canvasId 不能为空", false}},
      {[](auto& r) { r.RootPath = ""; }, {"PATH_NOT_FOUND", "命令根目录不能为空", false}},
      {[](auto& r) { r.Command = "  "; }, {"COMMAND_NOT_FOUND", "command 不能为空", false}},
      {[](auto& r) { r.PermissionLevel = 5; r.LegacyHost = false; },
       {"NETWORK_NOT_ALLOWED", "当前权限不允许联网", false}},
      {[](auto& r) { r.PermissionLevel = 5; r.AllowNetwork = false; },
       {"COMMAND_NOT_ALLOWED", "只有 Full Access 可使用旧版 Windows 主机命令范围", false}},
      {[](auto& r) { r.Command = "nohup"; },
       {"BACKGROUND_PROCESS_REQUIRES_MANAGED_API", "受管进程不能再次 daemon 化", false}},
      {[](auto& r) { r.Args = std::vector<std::string>{"-c", "sleep 5 &"}; },
       {"BACKGROUND_PROCESS_REQUIRES_MANAGED_API", "受管进程不能再次 daemon 化", false}},
      {[](auto& r) { r.ExpectedPorts = {8080, 0}; }, {"PORT_IN_USE", "expectedPorts 包含无效端口", false}},
      {[](auto& r) { r.ExpectedPorts = {65536}; }, {"PORT_IN_USE", "expectedPorts 包含无效端口", false}},
      {[](auto& r) { r.Command = "no-such-program-here"; },
       {"COMMAND_NOT_FOUND", "未在当前执行环境 PATH 中找到命令: no-such-program-here", false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto req = host("sh", {"-c", "sleep 5"});
    cases[i].change(req);
    auto r = svc_->startManagedProcess(CancelToken(), req);
    EXPECT_EQ(managedProcessRecordOf(r.status), cases[i].want) << i;
    EXPECT_EQ(r.snapshot.ProcessID, "") << i;
  }
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = svc_->startManagedProcess(CancelToken(stop.get_token()), host("sleep", {"5"}));
  EXPECT_EQ(managedProcessRecordOf(cancelled.status), (commandRuntimeError{"COMMAND_CANCELLED", "受管进程启动已取消", true}));

  // Nothing was launched or recorded, and the failed preparation's scratch folder is queued.
  EXPECT_EQ(managedProcessTestPeer::processCount(*svc_), 0u);
  EXPECT_TRUE(svc_->listManagedProcesses("canvas-1").empty());
  EXPECT_TRUE(eventually([&] { return fs::is_empty(svc_->tmpDir()); }));
  // A state file or log left by one of the refused starts would be listed here by its path.
  for (const auto& e : fs::directory_iterator(svc_->processDir())) ADD_FAILURE() << e.path();

  ASSERT_TRUE(svc_->Close());
  auto closed = svc_->startManagedProcess(CancelToken(), host("sleep", {"5"}));
  EXPECT_EQ(managedProcessRecordOf(closed.status), (commandRuntimeError{"RUNTIME_CLOSED", "命令运行时已关闭", true}));
}

TEST(ManagedRules, FingerprintTakesPartOnlyWhatDecidesReuse) {
  managedStartRequest base;
  base.CanvasID = "c";
  base.RootAlias = "";
  base.RootPath = "/r/./p";
  base.Command = " node ";
  base.Args = std::vector<std::string>{"server.js"};
  base.Cwd = "";
  base.ProcessKey = "web";
  base.PermissionLevel = 5;
  base.StrictSandbox = true;
  // The fingerprint is taken from normalised fields: the empty alias equals Canvas and the empty
  // Cwd equals ./, while a difference such as an absent argument list against an empty one is
  // kept.
  const std::string fp = managedProcessFingerprint(base);
  struct Case {
    const char* name;
    std::function<void(managedStartRequest&)> change;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"environment", [](auto& r) { r.Env = {{"A", "1"}}; }, true},
           {"ports", [](auto& r) { r.ExpectedPorts = {3000}; }, true},
           {"timeout", [](auto& r) { r.StartupTimeout = 5s; }, true},
           {"alias spelled out", [](auto& r) { r.RootAlias = "Canvas"; }, true},
           {"cwd dot", [](auto& r) { r.Cwd = "./"; }, true},
           {"level 1 is as confined as 5", [](auto& r) { r.PermissionLevel = 1; }, true},
           {"key", [](auto& r) { r.ProcessKey = "api"; }, false},
           {"arguments", [](auto& r) { r.Args = std::vector<std::string>{"other.js"}; }, false},
           {"empty arguments", [](auto& r) { r.Args = std::vector<std::string>{}; }, false},
           {"absent arguments", [](auto& r) { r.Args.reset(); }, false},
           {"cwd", [](auto& r) { r.Cwd = "sub"; }, false},
           {"not sandboxed", [](auto& r) { r.StrictSandbox = false; }, false},
           {"full access", [](auto& r) { r.PermissionLevel = 6; }, false},
           {"network", [](auto& r) { r.PermissionLevel = 6; r.AllowNetwork = true; }, false},
       }) {
    auto req = base;
    c.change(req);
    EXPECT_EQ(managedProcessFingerprint(req) == fp, c.same) << c.name;
  }
  EXPECT_NE(managedProcessFingerprint(managedStartRequest{}), "");
}

TEST_F(ManagedProcessTest, IdenticalStartsShareOneProcess) {
  // The port opens late, so the second start joins the first while it waits.
  const int port = freePort();
  auto req = host("sh", {"-c", "sleep 0.3; exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1"});
  req.ExpectedPorts = {port};
  req.ProcessKey = "web";
  auto a = std::async(std::launch::async, [&] { return svc_->startManagedProcess(CancelToken(), req); });
  auto b = std::async(std::launch::async, [&] { return svc_->startManagedProcess(CancelToken(), req); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.status) << ra.status.error().text();
  ASSERT_TRUE(rb.status) << rb.status.error().text();
  // Both calls return the same id, so one of them launched the process and the other waited for
  // that same start.
  EXPECT_EQ(ra.snapshot.ProcessID, rb.snapshot.ProcessID);
  EXPECT_EQ(ra.snapshot.Status, "running");

  // A later identical start while it runs: the same process, at once, ports not checked again.
  auto again = svc_->startManagedProcess(CancelToken(), req);
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.snapshot.ProcessID, ra.snapshot.ProcessID);
  // The same start with other environment is still the same process.
  auto withEnv = req;
  withEnv.Env = {{"X", "1"}};
  EXPECT_EQ(svc_->startManagedProcess(CancelToken(), withEnv).snapshot.ProcessID, ra.snapshot.ProcessID);
  // Another canvas gets its own (the port is taken, so it fails before launching).
  auto other = req;
  other.CanvasID = "canvas-2";
  // The conflict is the proof that nothing was shared: a reused process would have been returned
  // at once without a port check.
  EXPECT_EQ(managedProcessRecordOf(svc_->startManagedProcess(CancelToken(), other).status).Code, "PORT_IN_USE");

  // Differences that make a second process.
  std::set<std::string> ids = {ra.snapshot.ProcessID};
  auto sleeper = host("sleep", {"30"});
  const std::string sleeperID = started(sleeper).ProcessID;
  ids.insert(sleeperID);
  auto keyed = sleeper;
  keyed.ProcessKey = "k";
  ids.insert(started(keyed).ProcessID);
  fs::create_directories(root_ + "/sub");
  auto elsewhere = sleeper;
  elsewhere.Cwd = "sub";
  ids.insert(started(elsewhere).ProcessID);
  // The same command under other sandbox flags is never reused.
  auto noNetwork = sleeper;
  noNetwork.AllowNetwork = false;
  ids.insert(started(noNetwork).ProcessID);
  // Five distinct ids: the server, the plain sleep, the one with a key, the one in sub and the one
  // without network.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(started(sleeper).ProcessID, sleeperID);

  // An absent argument list and an empty one are different starts.
  auto noArgs = host("sleep", {});
  noArgs.Command = "cat";  // reads its empty input and ends; the start does not wait for that
  noArgs.Args.reset();
  auto emptyArgs = noArgs;
  emptyArgs.Args = std::vector<std::string>{};
  EXPECT_NE(started(noArgs).ProcessID, started(emptyArgs).ProcessID);
}

TEST_F(ManagedProcessTest, PortChecksOnBothLoopbacks) {
  const int port = freePort();
  int fd = listenOn(false, port);
  ASSERT_GE(fd, 0);
  auto r = svc_->startManagedProcess(CancelToken(), [&] {
    auto req = host("sleep", {"30"});
    req.ExpectedPorts = {port};
    return req;
  }());
  EXPECT_EQ(managedProcessRecordOf(r.status),
            (commandRuntimeError{"PORT_IN_USE", "本地端口 " + std::to_string(port) + " 已被占用", true}));
  EXPECT_TRUE(svc_->listManagedProcesses("canvas-1").empty());
  // The same listener gives opposite answers to two questions: the port is ready, so a start
  // waiting for it would go on, and it is not available, so a new start is refused. After the
  // close both turn round.
  EXPECT_TRUE(managedPortsReady({port}));
  ::close(fd);
  EXPECT_TRUE(ensureManagedPortsAvailable({port}));
  EXPECT_FALSE(managedPortsReady({port}));

  // A server only on ::1 (as development servers that bind "localhost" often are).
  const int port6 = freePort();
  int fd6 = listenOn(true, port6);
  // By now the IPv4 part has run; without ::1 only the rest is skipped, except under CI, where
  // that is a failure.
  if (fd6 < 0) {
    if (testing::UnderCI()) FAIL() << "IPv6 loopback is required under CI";
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  // One loopback address is enough for ready, and one is enough to make the port taken.
  EXPECT_TRUE(managedPortsReady({port6}));
  EXPECT_EQ(managedProcessRecordOf(ensureManagedPortsAvailable({port6})).Code, "PORT_IN_USE");
  ::close(fd6);
}

TEST_F(ManagedProcessTest, EndsOfAStartThatWaitsForItsPort) {
  const int port = freePort();
  // A case pairs the startup window with an optional deadline of the caller's. When both are
  // present, the shorter one decides the error: 3000 ms against 30 s gives COMMAND_TIMEOUT, while
  // a 300 ms window alone gives COMMAND_START_TIMEOUT.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::chrono::nanoseconds startup;
    std::optional<std::chrono::milliseconds> callerTimeout;
    commandRuntimeError want;
    std::string status;
    std::optional<int> exitCode;
  };
  // None of these scripts opens the port, so one port number serves all four. Exit status 0 is an
  // error as well here: the process ended before the port it was expected to open was ready.
  const std::vector<Case> cases = {
      {"exits 0", {"-c", "exit 0"}, 5s, std::nullopt,
       {"COMMAND_EXIT_NONZERO", "受管进程启动后退出", false}, "exited", 0},
      {"exits 3", {"-c", "echo failing >&2; exit 3"}, 5s, std::nullopt,
       {"COMMAND_EXIT_NONZERO", "exit status 3", false}, "exited", 3},
      {"never listens", {"-c", "sleep 30"}, 300ms, std::nullopt,
       {"COMMAND_START_TIMEOUT", "受管进程未在启动窗口内监听预期端口", true}, "stopped", std::nullopt},
      // Long enough for the start to have begun on a loaded machine.
      {"caller gives up", {"-c", "sleep 30"}, 30s, 3000ms,
       {"COMMAND_TIMEOUT", "受管进程启动已取消", true}, "stopped", std::nullopt},
  };
  for (const auto& c : cases) {
    auto req = host("sh", c.args);
    req.ExpectedPorts = {port};
    req.StartupTimeout = c.startup;
    CancelToken ctx = c.callerTimeout ? CancelToken::WithTimeout(std::stop_token(), *c.callerTimeout) : CancelToken();
    auto r = svc_->startManagedProcess(ctx, req);
    EXPECT_EQ(managedProcessRecordOf(r.status), c.want) << c.name;
    EXPECT_EQ(r.snapshot.Status, c.status) << c.name;
    if (c.exitCode) {
      EXPECT_EQ(r.snapshot.ExitCode, c.exitCode) << c.name;
    }
    // It stays listed with its final state, also in its state file.
    auto got = svc_->getManagedProcess("canvas-1", r.snapshot.ProcessID);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Status, c.status) << c.name;
    // The waiter writes the state file right after it records the end the start answers with.
    EXPECT_TRUE(eventually([&] { return stateFile(r.snapshot.ProcessID)["status"] == c.status; }))
        << c.name << ": " << stateFile(r.snapshot.ProcessID).dump();
  }
  EXPECT_EQ(svc_->listManagedProcesses("canvas-1").size(), cases.size());
}

TEST_F(ManagedProcessTest, StopOnRequestAndEndingAlone) {
  // The shell answers SIGTERM with exit 7, which gives the stop below a nonzero exit to disregard:
  // an end that was asked for carries no error.
  auto r = started(host("sh", {"-c", "trap 'exit 7' TERM; sleep 30; exit 0"}));
  ASSERT_EQ(r.Status, "running");
  EXPECT_EQ(r.FinishedAt, "0001-01-01T00:00:00Z");
  // Command is the file name of the resolved program. Where /bin/sh is a link to dash, for
  // example, the snapshot says dash, so the test resolves the link in the same way.
  EXPECT_EQ(r.Command, fs::canonical("/bin/sh").filename().string());
  EXPECT_EQ(r.CommandFilesystemScope, "host");
  EXPECT_TRUE(HasPrefix(r.ProcessID, "process-"));
  EXPECT_EQ(r.ProcessID.size(), 40u);
  EXPECT_FALSE(r.Error);
  // Read without polling: the running state is on disk by the time the start returns.
  EXPECT_EQ(stateFile(r.ProcessID)["status"], "running");
  struct stat st;
  ASSERT_EQ(::stat((svc_->processDir() + "/" + r.ProcessID + ".state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stop tool's own lookup, then the stop with waiting.
  auto proc = svc_->findManagedProcess(r.ProcessID);
  ASSERT_TRUE(proc);
  EXPECT_TRUE(svc_->stopManagedProcess(proc, true));
  auto stopped = svc_->getManagedProcess("canvas-1", r.ProcessID);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_FALSE(stopped->Error);  // whatever its exit status
  EXPECT_NE(stopped->FinishedAt, "0001-01-01T00:00:00Z");
  // With waiting asked for, the stop returns after the final state has been written, so no polling
  // is needed here either.
  EXPECT_EQ(stateFile(r.ProcessID)["status"], "stopped");
  // Stopping again, after the end, is at once and harmless.
  EXPECT_TRUE(svc_->stopManagedProcess(proc, true));

  auto alone = started(host("sh", {"-c", "sleep 0.2; exit 2"}));
  ASSERT_TRUE(finishes(alone.ProcessID));
  auto ended = svc_->getManagedProcess("canvas-1", alone.ProcessID);
  EXPECT_EQ(ended->Status, "exited");
  EXPECT_EQ(ended->ExitCode, 2);
  EXPECT_EQ(ended->Error, (commandRuntimeError{"COMMAND_EXIT_NONZERO", "exit status 2", false}));
  // The record is written just after the status changes in memory.
  EXPECT_TRUE(eventually([&] { return stateFile(alone.ProcessID)["exitCode"] == 2; }))
      << stateFile(alone.ProcessID).dump();

  // Another canvas cannot see or read it.
  EXPECT_EQ(managedProcessRecordOf(svc_->getManagedProcess("canvas-2", alone.ProcessID)),
            (commandRuntimeError{"PROCESS_NOT_FOUND", "未找到当前 Canvas 的受管进程", false}));
  // An id that belongs to another canvas gets the same code as one that does not exist, for logs
  // as for the snapshot.
  EXPECT_EQ(managedProcessRecordOf(svc_->readManagedLogs("canvas-2", alone.ProcessID, 0, 0, 0)).Code,
            "PROCESS_NOT_FOUND");
}

TEST_F(ManagedProcessTest, PermissionChangesStopTheRightProcesses) {
  auto fullAccess = started(host("sleep", {"30"}));
  // Level 5 but under the home alias, so it is the stop by root alias that is meant to reach it.
  auto atHome = workspace("sleep", {"31"});
  atHome.RootAlias = "home";
  auto home = started(atHome);
  auto confinedOne = started(workspace("sleep", {"32"}));
  ASSERT_EQ(fullAccess.Status, "running");

  // A foreground command at Full Access and one at Workspace Write, both running.
  testing::WriteFileOrDie(root_ + "/fg.sh", "echo up > \"$1\"\nexec sleep 30\n");
  // The marker name is passed on as $1, so each of the two runs announces itself with a file of
  // its own.
  auto fgReq = [&](int level, const std::string& marker) {
    commandRuntimeRequest req;
    req.CanvasID = "canvas-1";
    req.RootPath = root_;
    req.Command = "sh";
    req.Args = {"fg.sh", marker};
    req.PermissionLevel = level;
    return req;
  };
  auto fgFull = std::async(std::launch::async, [&] { return svc_->foreground(CancelToken(), fgReq(6, "full.up")); });
  auto fgWork = std::async(std::launch::async, [&] { return svc_->foreground(CancelToken(), fgReq(5, "work.up")); });
  // Both registered too: a command may write its marker before its run has recorded it.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(root_ + "/full.up") && fs::exists(root_ + "/work.up") && svc_->foregroundCount() == 2;
  }));

  // Confirmed Full Access withdrawn: Full Access and Home work stops, the rest runs on.
  Status st = svc_->stopForegroundFullAccessProcesses();
  EXPECT_TRUE(st) << st.error().text();
  st = svc_->stopManagedFullAccessProcesses();
  EXPECT_TRUE(st) << st.error().text();
  st = svc_->stopManagedProcessesByRootAlias("home");
  EXPECT_TRUE(st) << st.error().text();
  st = svc_->stopManagedLegacyHostProcesses();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(statusOf(fullAccess.ProcessID), "stopped");
  EXPECT_EQ(statusOf(home.ProcessID), "stopped");
  // The one survivor among the managed processes: level 5, under the canvas alias and without
  // LegacyHost, so none of the four calls above selects it.
  EXPECT_EQ(statusOf(confinedOne.ProcessID), "running");
  auto full = fgFull.get();
  EXPECT_FALSE(full.status);
  ASSERT_TRUE(full.result.Error);
  EXPECT_NE(full.result.Error->Code, "BACKGROUND_PROCESS_REQUIRES_MANAGED_API");
  EXPECT_EQ(svc_->foregroundCount(), 1u);

  // Lowered to Read Only: everything stops.
  st = svc_->stopForegroundProcessesMatching(nullptr);
  EXPECT_TRUE(st) << st.error().text();
  st = svc_->stopManagedProcessesMatching([](const managedCommandProcess&) { return true; });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(statusOf(confinedOne.ProcessID), "stopped");
  auto work = fgWork.get();
  EXPECT_FALSE(work.status);
  EXPECT_EQ(svc_->foregroundCount(), 0u);
}

TEST_F(ManagedProcessTest, AStopWaitsForTheRecordOfAnEndThatCameAtOnce) {
  auto r = started(host("sleep", {"30"}));
  auto proc = svc_->findManagedProcess(r.ProcessID);
  ASSERT_TRUE(proc);
  // Another connection holds the history's write lock, as a slow disk would hold the write:
  // the process ends at once, the record of its end waits.
  auto other = sqlite::Database::Open(fs::path(svc_->processDir()).parent_path() / "history.sqlite3");
  ASSERT_TRUE(other) << other.error().text();
  // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the first
  // write and hold up nobody.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  auto stop = std::async(std::launch::async, [&] { return svc_->stopManagedProcess(proc, true); });
  // Held past the stop's grace and kill window (or until the stop gives up, which it must not).
  (void)stop.wait_for(kTreeStopGrace + kTreeKillWindow + 500ms);
  ASSERT_TRUE(other->Exec("COMMIT"));
  Status st = stop.get();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(statusOf(r.ProcessID), "stopped");
  // Both the status in memory and the file are final as soon as the stop returns, with no polling.
  EXPECT_EQ(stateFile(r.ProcessID)["status"], "stopped");
}

TEST_F(ManagedProcessTest, OutputIsPagedLiveAndFromDiskAfterARestart) {
  // 25 MiB of stdout whose bytes tell their offsets (period 251), then a line on stderr.
  const std::string script =
      "import sys\n"
      "n = 26214400\n"
      "block = bytes(range(251)) * 4096\n"
      "out = (block * (n // len(block) + 1))[:n]\n"
      "sys.stdout.buffer.write(out)\n"
      "sys.stdout.flush()\n"
      "sys.stderr.write('done\\n')\n";
  testing::WriteFileOrDie(root_ + "/big.py", script);
  auto r = started(workspace("python3", {"big.py"}));
  ASSERT_TRUE(finishes(r.ProcessID));
  // Compares each byte with its offset modulo 251. At 15 MiB, offset 15728640, the first byte has
  // to be 227. Since 251 does not divide a power of two, a page taken from a wrong block boundary
  // shows different bytes.
  auto expectBytes = [](const std::string& text, int64_t from) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) != (from + static_cast<int64_t>(i)) % 251) return false;
    }
    return true;
  };
  auto checkWindow = [&](const char* when) {
    // Cursor 0 is older than what is kept: of 25 MiB written the last 10 MiB remain, so the page
    // starts at 15 MiB and says Truncated. A page limit of 0 gives the default size,
    // kManagedLogPageBytes.
    auto page = svc_->readManagedLogs("canvas-1", r.ProcessID, 0, 0, 0);
    ASSERT_TRUE(page) << when;
    EXPECT_EQ(page->ProcessID, r.ProcessID);
    EXPECT_EQ(page->CanvasID, "canvas-1");
    EXPECT_TRUE(page->Truncated) << when;
    EXPECT_EQ(page->StdoutStartCursor, 15 * MiB) << when;
    EXPECT_EQ(page->Stdout.size(), static_cast<size_t>(kManagedLogPageBytes)) << when;
    EXPECT_TRUE(expectBytes(page->Stdout, 15 * MiB)) << when;
    EXPECT_EQ(page->StdoutNextCursor, 15 * MiB + kManagedLogPageBytes) << when;
    // Standard output fills the page: no standard error yet.
    EXPECT_EQ(page->Stderr, "") << when;
    EXPECT_EQ(page->StderrNextCursor, 0) << when;
    // From the last page of stdout on, the rest of the page is standard error.
    auto tail = svc_->readManagedLogs("canvas-1", r.ProcessID, 25 * MiB - 10, page->StderrNextCursor, 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->Stdout.size(), 10u);
    EXPECT_EQ(tail->Stderr, "done\n") << when;
    EXPECT_EQ(tail->StdoutNextCursor, 25 * MiB);
    EXPECT_FALSE(tail->Truncated);
    // A small page limit pages through standard error.
    auto small = svc_->readManagedLogs("canvas-1", r.ProcessID, 25 * MiB, 0, 3);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->Stderr, "don");
    EXPECT_EQ(small->StderrNextCursor, 3);
  };
  checkWindow("live");
  EXPECT_EQ(statusOf(r.ProcessID), "exited");
  EXPECT_EQ(svc_->getManagedProcess("canvas-1", r.ProcessID)->ExitCode, 0);
  restart();
  checkWindow("after restart");
}

TEST_F(ManagedProcessTest, SegmentsHoldTheOutputByteForByte) {
  // Random bytes make a lost, doubled or misplaced piece visible, and the script keeps its own
  // copy to compare with. Three whole MiB and a rest of 12345 bytes give the four segments counted
  // below.
  testing::WriteFileOrDie(root_ + "/mid.py",
                          "import sys, os\n"
                          "data = os.urandom(3 * 1048576 + 12345)\n"
                          "open('expected.bin', 'wb').write(data)\n"
                          "sys.stdout.buffer.write(data)\n");
  auto r = started(workspace("python3", {"mid.py"}));
  ASSERT_TRUE(finishes(r.ProcessID));
  std::vector<std::string> segs;
  for (const auto& e : fs::directory_iterator(svc_->processDir())) {
    const std::string name = e.path().filename().string();
    if (HasPrefix(name, r.ProcessID + ".stdout.log.segment.")) segs.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting by name puts the segments in the order they were
  // written.
  std::sort(segs.begin(), segs.end());
  ASSERT_EQ(segs.size(), 4u);
  std::string joined;
  for (const auto& s : segs) joined += testing::ReadFileOrEmpty(s);
  EXPECT_EQ(joined, testing::ReadFileOrEmpty(root_ + "/expected.bin"));
}

TEST_F(ManagedProcessTest, AFullDiskIsReportedWhileTheProcessRunsOn) {
  // Set before the start, so that it is in place for the new process's log. Returning -1 with
  // errno set is how the real write reports a full disk.
  managedProcessTestPeer::setLogWrite(*svc_, [](int, const char*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  auto r = started(host("sh", {"-c", "echo hello; sleep 30"}));
  ASSERT_TRUE(eventually([&] {
    auto page = svc_->readManagedLogs("canvas-1", r.ProcessID, 0, 0, 0);
    return page && page->Stdout == "hello\n";
  }));
  auto snap = svc_->getManagedProcess("canvas-1", r.ProcessID);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Status, "running");
  ASSERT_TRUE(snap->Error);
  EXPECT_EQ(snap->Error->Code, "PROCESS_LOG_WRITE_FAILED");
  EXPECT_TRUE(HasPrefix(snap->Error->Message, "受管进程日志写入失败: write ")) << snap->Error->Message;
  EXPECT_TRUE(svc_->stopManagedProcess(svc_->findManagedProcess(r.ProcessID), true));
}

TEST_F(ManagedProcessTest, ScratchFolderIsKeptOnlyWhenTheOutputNamesIt) {
  auto quiet = started(workspace("true", {}));
  auto loud = started(workspace("sh", {"-c", "echo $HOME"}));
  ASSERT_TRUE(finishes(quiet.ProcessID));
  ASSERT_TRUE(finishes(loud.ProcessID));
  const std::string bucket = svc_->tmpDir() + "/canvas-1/";
  // Waits for the sweeper to remove the quiet folder first; the loud one, whose process has also
  // finished, is then checked to be still there.
  EXPECT_TRUE(eventually([&] { return !fs::exists(bucket + quiet.ProcessID); }));
  auto page = svc_->readManagedLogs("canvas-1", loud.ProcessID, 0, 0, 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(HasPrefix(page->Stdout, bucket + loud.ProcessID + "/task/")) << page->Stdout;
  EXPECT_TRUE(fs::exists(bucket + loud.ProcessID));
  // The supervisor script lies outside the process's own temporary folder.
  EXPECT_TRUE(fs::exists(bucket + loud.ProcessID + "/supervisor/command-supervisor.sh"));
}

TEST_F(ManagedProcessTest, CloseStopsRunningProcessesAndHistoryOutlivesIt) {
  auto r = started(host("sleep", {"30"}));
  auto alone = started(host("sh", {"-c", "exit 0"}));
  ASSERT_TRUE(finishes(alone.ProcessID));
  restart();
  // The sleep was still running when restart closed the service, so the close itself has to stop
  // it and write its final state.
  EXPECT_EQ(stateFile(r.ProcessID)["status"], "stopped");
  auto list = svc_->listManagedProcesses("canvas-1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ProcessID, r.ProcessID);  // oldest start first
  EXPECT_EQ(list[0].Status, "stopped");
  EXPECT_EQ(list[1].Status, "exited");
  EXPECT_EQ(list[1].ExitCode, 0);
  EXPECT_TRUE(svc_->listManagedProcesses("canvas-2").empty());
}

// lstat describes a link itself, not its target, and the 07777 mask keeps the setuid, setgid and
// sticky bits, so an unexpected one would show. A path that cannot be read gives 0, which equals
// neither of the modes checked below.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ManagedProcessTest, HistoryAndItsFoldersAreTheUsersAloneAlsoWhenFoundWider) {
  const std::string commandDir = base_.Sub("runtimes/command");
  const std::string history = commandDir + "/history.sqlite3";
  auto checkPrivate = [&](const std::string& when) {
    EXPECT_EQ(modeOf(history), 0600u) << when;
    for (const auto& d : {commandDir, commandDir + "/processes", commandDir + "/tmp"}) {
      EXPECT_EQ(modeOf(d), 0700u) << when << ": " << d;
    }
  };
  checkPrivate("made new");

  // As an earlier version left them: readable by everyone.
  ASSERT_TRUE(svc_->Close());
  svc_.reset();
  for (const auto& d : {commandDir, commandDir + "/processes", commandDir + "/tmp"}) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(history.c_str(), 0644), 0);
  svc_ = open();
  ASSERT_TRUE(svc_);
  checkPrivate("found wider at start");
  auto r = started(host("sh", {"-c", "exit 0"}));
  ASSERT_TRUE(finishes(r.ProcessID));
  checkPrivate("after a run");
}

TEST_F(ManagedProcessTest, PersistedStatesAfterARestart) {
  // A state left as "running" by a run that ended without closing.
  managedProcessSnapshot left;
  left.ProcessID = "process-left";
  left.CanvasID = "canvas-1";
  left.RootAlias = "canvas";
  left.Cwd = ".";
  left.Command = "node";
  left.Status = "running";
  left.StartedAt = "2026-01-02T03:04:05.5Z";
  left.FinishedAt = "0001-01-01T00:00:00Z";
  left.CommandFilesystemScope = "canvas";
  // Written before the history index existed, so the next start imports it.
  ASSERT_TRUE(svc_->Close());
  svc_.reset();
  fs::remove(base_.Sub("runtimes/command/history.sqlite3"));
  const std::string processDir = base_.Sub("runtimes/command/processes");
  const std::string file = processDir + "/process-left.state.json";
  testing::WriteFileOrDie(file, encodeManagedProcessSnapshot(left));
  testing::WriteFileOrDie(processDir + "/process-left.stdout.log", "old output");
  svc_ = open();
  ASSERT_TRUE(svc_);
  ASSERT_TRUE(managedProcessTestPeer::history(*svc_));
  // The import runs apart from the open, so the lookups wait for it; before that the record might
  // not be in the index yet.
  managedProcessTestPeer::history(*svc_)->waitImportDone();

  auto got = svc_->getManagedProcess(" canvas-1 ", " process-left ");
  ASSERT_TRUE(got) << got.error().text();
  // A new service does not take over a process of an earlier run, so running is shown as exited
  // with PROCESS_INTERRUPTED. Only the answer changes, as the comparison of the file below shows.
  EXPECT_EQ(got->Status, "exited");
  EXPECT_EQ(got->Error, (commandRuntimeError{"PROCESS_INTERRUPTED", "Quarnel 上次运行已结束，受管进程不会自动恢复", false}));
  EXPECT_EQ(testing::ReadFileOrEmpty(file), encodeManagedProcessSnapshot(left));  // the file is untouched
  auto list = svc_->listManagedProcesses("canvas-1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "exited");
  auto page = svc_->readManagedLogs("canvas-1", "process-left", 4, 0, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Stdout, "output");

  // The ids cover an unknown one, a path that leaves the folder, a blank inside, 81 characters and
  // the empty text. All get the same answer, so malformed and unknown cannot be told apart.
  const std::vector<std::string> badIDs = {"process-none", "../process-left", "process left", std::string(81, 'p'), ""};
  for (const auto& bad : badIDs) {
    auto r = svc_->getManagedProcess("canvas-1", bad);
    EXPECT_EQ(managedProcessRecordOf(r),
              (commandRuntimeError{"PROCESS_NOT_FOUND", "未找到当前 Canvas 的受管进程", false}))
        << bad;
    EXPECT_FALSE(svc_->readManagedLogs("canvas-1", bad, 0, 0, 0)) << bad;
  }
  EXPECT_FALSE(svc_->getManagedProcess("canvas-2", "process-left"));
}

// Made-up finished or running records, as many processes leave them in memory.
std::shared_ptr<managedCommandProcess> fakeProcess(const std::string& id, const std::string& status, int second) {
  // Filled by hand and not backed by a child process; such a record serves the tests of pruning
  // and listing, which go by status, times and log size.
  auto p = std::make_shared<managedCommandProcess>();
  p->ID = id;
  p->CanvasID = "canvas-1";
  p->RootAlias = "canvas";
  p->status = status;
  p->startedAt = SystemTime(std::chrono::seconds(1'700'000'000 + second));
  // Finish times lie 100000 s after the start times and rise with the same number, so the oldest
  // start is also the oldest finish. A running record keeps finishedAt at its default.
  if (status != "running") p->finishedAt = SystemTime(std::chrono::seconds(1'700'100'000 + second));
  return p;
}

TEST_F(ManagedProcessTest, MemoryKeepsTheLatestFinishedAndEveryRunningProcess) {
  for (int i = 0; i < 200; ++i) {
    managedProcessTestPeer::insert(*svc_, fakeProcess(fmt::format("process-{:03d}", i), "exited", i));
  }
  managedProcessTestPeer::insert(*svc_, fakeProcess("process-running", "running", 0));
  svc_->pruneManagedProcessMemory();
  // Of the 200 finished records the latest 128 stay, so process-000 to process-071 go (200 − 128 =
  // 72); the running one is kept on top, which makes 129.
  EXPECT_EQ(managedProcessTestPeer::processCount(*svc_), 129u);
  EXPECT_FALSE(svc_->findManagedProcess("process-071"));
  EXPECT_TRUE(svc_->findManagedProcess("process-072"));
  EXPECT_TRUE(svc_->findManagedProcess("process-running"));
}

TEST_F(ManagedProcessTest, MemoryStaysUnderItsSizeLimit) {
  fs::create_directories(base_.Sub("logs"));
  auto withOutput = [&](std::shared_ptr<managedCommandProcess> p) {
    // A log whose disk refuses writes, so only its memory side fills.
    auto log = managedCommandLog::newManagedCommandLog(base_.Sub("logs/" + p->ID + ".stdout.log"),
                                                       [](int, const char*, size_t) -> ssize_t {
                                                         errno = ENOSPC;
                                                         return -1;
                                                       });
    EXPECT_TRUE(log);
    if (log) {
      (*log)->Write(std::string(static_cast<size_t>(10 * MiB), 'x'));
      p->stdoutLog = *log;
    }
    return p;
  };
  managedProcessTestPeer::insert(*svc_, withOutput(fakeProcess("process-huge-running", "running", 0)));
  for (int i = 0; i < 7; ++i) {
    managedProcessTestPeer::insert(*svc_, withOutput(fakeProcess(fmt::format("process-big-{}", i), "stopped", i)));
  }
  svc_->pruneManagedProcessMemory();
  // 7 × 10 MiB of finished output is over 64 MiB: the oldest-finished goes, even far below
  // 128 processes; the running one stays however large.
  EXPECT_EQ(managedProcessTestPeer::processCount(*svc_), 7u);
  // 70 MiB of finished output falls to 60 once process-big-0 is gone, which is under 64, so one
  // removal is enough. The running record's 10 MiB are not counted in: with them the total would
  // still be 70 and process-big-1 would go too.
  EXPECT_FALSE(svc_->findManagedProcess("process-big-0"));
  EXPECT_TRUE(svc_->findManagedProcess("process-big-1"));
  EXPECT_TRUE(svc_->findManagedProcess("process-huge-running"));
}

TEST_F(ManagedProcessTest, ListingKeepsActiveOnesAndTheLatestFinished) {
  for (int i = 0; i < 300; ++i) {
    managedProcessTestPeer::insert(*svc_, fakeProcess(fmt::format("process-f{:03d}", i), "exited", 10 + i));
  }
  for (int i = 0; i < 3; ++i) {
    managedProcessTestPeer::insert(*svc_, fakeProcess(fmt::format("process-r{}", i), "running", i));
  }
  auto list = svc_->listManagedProcesses("canvas-1");
  // 128 finished and 3 running. The finished ones kept are f172 to f299 (300 − 128 = 172); they
  // start at second 10 or later, after the running ones at 0 to 2.
  ASSERT_EQ(list.size(), 131u);
  EXPECT_EQ(list[0].ProcessID, "process-r0");  // oldest start first: the running ones started earliest
  EXPECT_EQ(list[3].ProcessID, "process-f172");
  EXPECT_EQ(list.back().ProcessID, "process-f299");
}

TEST_F(ManagedProcessTest, TheAgentsDevelopmentServerAtWorkspaceWrite) {
  if (!sandboxAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
  const int port = freePort();
  testing::WriteFileOrDie(root_ + "/site/hello.txt", "hello from the sandbox\n");
  auto req = confined("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"});
  req.Cwd = "site";
  req.ExpectedPorts = {port};
  auto r = svc_->startManagedProcess(CancelToken(), req);
  // The server's standard error is put into the failure text, since the status alone would not say
  // why it did not come up.
  if (!r.status) {
    auto page = svc_->readManagedLogs("canvas-1", r.snapshot.ProcessID, 0, 0, 0);
    FAIL() << r.status.error().text() << "\n" << (page ? page->Stderr : "");
  }
  EXPECT_EQ(r.snapshot.Status, "running");
  EXPECT_EQ(r.snapshot.CommandFilesystemScope, "canvas");
  EXPECT_EQ(r.snapshot.ExpectedPorts, std::vector<int>{port});
  EXPECT_EQ(r.snapshot.Cwd, "site");
  EXPECT_TRUE(HasPrefix(r.snapshot.Command, "python3")) << r.snapshot.Command;

  // The readiness check saw the port: the server answers.
  EXPECT_NE(httpGet(port, "/hello.txt").find("hello from the sandbox"), std::string::npos);

  // Its request log, read page by page with small pages.
  std::string log;
  int64_t outCursor = 0;
  int64_t errCursor = 0;
  int pages = 0;
  ASSERT_TRUE(eventually([&] {
    // Each poll reads on until a page comes back empty. The cursors live outside the condition, so
    // the next poll goes on where this one stopped and each byte enters log once.
    for (;;) {
      auto page = svc_->readManagedLogs("canvas-1", r.snapshot.ProcessID, outCursor, errCursor, 16);
      if (!page || (page->Stdout.empty() && page->Stderr.empty())) break;
      EXPECT_LE(page->Stdout.size() + page->Stderr.size(), 16u);
      log += page->Stderr;
      outCursor = page->StdoutNextCursor;
      errCursor = page->StderrNextCursor;
      ++pages;
    }
    return log.find("\"GET /hello.txt HTTP/1.0\" 200") != std::string::npos;
  })) << log;
  // Python's log line has the client address and the time in front of the 29 characters searched
  // for, so it needs at least three pages of 16.
  EXPECT_GT(pages, 2);

  EXPECT_TRUE(svc_->stopManagedProcess(svc_->findManagedProcess(r.snapshot.ProcessID), true));
  EXPECT_EQ(statusOf(r.snapshot.ProcessID), "stopped");
  EXPECT_TRUE(httpGet(port, "/").empty());

  restart();
  auto list = svc_->listManagedProcesses("canvas-1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ProcessID, r.snapshot.ProcessID);
  EXPECT_EQ(list[0].Status, "stopped");
  EXPECT_NE(list[0].FinishedAt, "0001-01-01T00:00:00Z");
  auto page = svc_->readManagedLogs("canvas-1", r.snapshot.ProcessID, 0, 0, 0);
  ASSERT_TRUE(page);
  EXPECT_NE(page->Stderr.find("GET /hello.txt"), std::string::npos);
}

// ---- The index itself ----

class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store keeps history.sqlite3 beside this folder, in its parent, so the folder is put one
    // level down.
    processDir_ = base_.Sub("command/processes");
    fs::create_directories(processDir_);
  }

  std::unique_ptr<commandRuntimeHistoryStore> openStore(std::stop_token closed = {}) {
    auto store = commandRuntimeHistoryStore::open(processDir_, std::move(closed));
    if (!store) ADD_FAILURE() << store.error().text();
    // Waiting for the import here lets a test read the store at once and find the result settled.
    if (store) (*store)->waitImportDone();
    return store ? std::move(*store) : nullptr;
  }

  managedProcessSnapshot snap(const std::string& id, const std::string& started, const std::string& canvas = "c1") {
    managedProcessSnapshot s;
    s.ProcessID = id;
    s.CanvasID = canvas;
    s.Status = "exited";
    s.StartedAt = started;
    s.FinishedAt = started;
    s.CommandFilesystemScope = "canvas";
    return s;
  }

  // The file name is given apart from the snapshot, so that a test can store a record under a name
  // that does not match its id.
  void writeState(const std::string& name, const managedProcessSnapshot& s) {
    testing::WriteFileOrDie(processDir_ + "/" + name, encodeManagedProcessSnapshot(s));
  }

  testing::TempDir base_;
  std::string processDir_;
};

TEST_F(HistoryStoreTest, RememberReplacesAndListingIsBounded) {
  auto store = openStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(base_.Sub("command/history.sqlite3")));
  // No write-ahead journal is made: the default journal mode is kept.
  auto first = snap("process-a", "2026-01-01T00:00:00Z");
  first.Status = "running";
  ASSERT_TRUE(store->remember(encodeManagedProcessSnapshot(first), first));
  auto later = first;
  later.Status = "stopped";
  ASSERT_TRUE(store->remember(encodeManagedProcessSnapshot(later), later));
  EXPECT_FALSE(fs::exists(base_.Sub("command/history.sqlite3-wal")));
  auto listed = store->list("c1", {});
  ASSERT_TRUE(listed);
  // remember replaces by id: the second call turns running into stopped in the same entry, and the
  // list holds one.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Status, "stopped");

  {
    // Rows written by earlier runs, put in at once.
    auto db = sqlite::Database::Open(base_.Sub("command/history.sqlite3"), sqlite::OpenOptions{.wal = false});
    ASSERT_TRUE(db);
    auto tx = sqlite::Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 300; ++i) {
      // Start times are one second apart and of equal width, so sorting them as text also sorts
      // them by time: row 299 starts at 00:04:59.
      auto s = snap(fmt::format("process-{:03d}", i), fmt::format("2026-02-01T00:{:02d}:{:02d}Z", i / 60, i % 60));
      auto stmt = db->Prepare("INSERT INTO command_history(id,canvas_id,started_at,metadata) VALUES (?,?,?,?)");
      ASSERT_TRUE(stmt);
      (void)stmt->Bind(1, s.ProcessID);
      (void)stmt->Bind(2, s.CanvasID);
      (void)stmt->Bind(3, s.StartedAt);
      (void)stmt->Bind(4, encodeManagedProcessSnapshot(s));
      ASSERT_TRUE(stmt->Step());
    }
    ASSERT_TRUE(tx->Commit());
  }
  auto other = snap("process-x", "2027-01-01T00:00:00Z", "c2");
  ASSERT_TRUE(store->remember(encodeManagedProcessSnapshot(other), other));
  // The canvas id is trimmed and the excluded ids are left out before the limit is applied: from
  // 297 down, 128 rows end at 170. process-x is newer than all of them but belongs to c2.
  auto bounded = store->list(" c1 ", {"process-299", "process-298"});
  ASSERT_TRUE(bounded);
  ASSERT_EQ(bounded->size(), 128u);
  EXPECT_EQ((*bounded)[0].ProcessID, "process-297");  // newest first, excluded ones skipped
  EXPECT_EQ(bounded->back().ProcessID, "process-170");
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(store->list("c1", {}));
}

// Of the five files written first, two are imported: a file whose name does not match its id, one
// that cannot be parsed and a symbolic link are all passed over.
TEST_F(HistoryStoreTest, ImportOfOlderStateFiles) {
  writeState("process-1.state.json", snap("process-1", "2026-01-01T00:00:01Z"));
  writeState("process-2.state.json", snap("process-2", "2026-01-01T00:00:02Z"));
  writeState("process-3.state.json", snap("process-other", "2026-01-01T00:00:03Z"));  // misnamed
  testing::WriteFileOrDie(processDir_ + "/process-4.state.json", "{broken");
  fs::create_symlink(processDir_ + "/process-1.state.json", processDir_ + "/process-5.state.json");

  // Closed before it began: nothing imported and no marker, so the next start imports.
  std::stop_source closed;
  closed.request_stop();
  {
    auto store = openStore(closed.get_token());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->list("c1", {})->empty());
  }
  auto store = openStore();
  ASSERT_TRUE(store);
  auto listed = store->list("c1", {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ProcessID, "process-2");
  EXPECT_EQ((*listed)[1].ProcessID, "process-1");
  store.reset();

  // With the marker set, files added later are not imported.
  writeState("process-6.state.json", snap("process-6", "2026-01-01T00:00:06Z"));
  auto again = openStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->list("c1", {})->size(), 2u);
  // The folder scan (used without an index) finds it.
  auto scanned = scanPersistedManagedProcesses(processDir_, "c1", {"process-1"});
  // process-1 is excluded by the call, and the scan passes over the misnamed, broken and linked
  // files just as the import did. It reads the folder and does not go by the marker, so process-6
  // turns up.
  std::set<std::string> ids;
  for (const auto& s : scanned) ids.insert(s.ProcessID);
  EXPECT_EQ(ids, (std::set<std::string>{"process-2", "process-6"}));
}

TEST(ManagedSnapshot, StateFileForm) {
  managedProcessSnapshot s;
  s.ProcessID = "process-1";
  s.CanvasID = "c";
  s.RootAlias = "canvas";
  s.Cwd = ".";
  s.Command = "node";
  s.Status = "exited";
  s.ExitCode = 0;
  s.StartedAt = "2026-01-01T00:00:00.5Z";
  s.FinishedAt = "2026-01-01T00:00:01Z";
  s.CommandFilesystemScope = "canvas";
  // Compared as exact text, so key order and indentation are part of the form. Fields left empty,
  // such as args or error, have no key, while exitCode is written although it is 0, because it was
  // set.
  EXPECT_EQ(encodeManagedProcessSnapshot(s),
            "{\n  \"processId\": \"process-1\",\n  \"canvasId\": \"c\",\n  \"rootAlias\": \"canvas\",\n"
            "  \"cwd\": \".\",\n  \"command\": \"node\",\n  \"status\": \"exited\",\n  \"exitCode\": 0,\n"
            "  \"startedAt\": \"2026-01-01T00:00:00.5Z\",\n  \"finishedAt\": \"2026-01-01T00:00:01Z\",\n"
            "  \"commandFilesystemScope\": \"canvas\"\n}");
  s.TaskID = "t";
  s.Args = {"a"};
  s.ProcessKey = "k";
  s.ExpectedPorts = {3000};
  s.Error = commandRuntimeError{"X", "y", true};
  auto back = decodeManagedProcessSnapshot(encodeManagedProcessSnapshot(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // A value of the wrong type is refused, not converted: a number as processId, text as exitCode,
  // an array in place of the object.
  EXPECT_FALSE(decodeManagedProcessSnapshot(R"({"processId": 5})"));
  EXPECT_FALSE(decodeManagedProcessSnapshot(R"({"exitCode": "0"})"));
  EXPECT_FALSE(decodeManagedProcessSnapshot("[1]"));
  // 1,500,000,000 ns is 1.5 s, and the fraction is printed without trailing zeros.
  EXPECT_EQ(FormatRFC3339NanoUTC(SystemTime(std::chrono::nanoseconds(1'500'000'000))), "1970-01-01T00:00:01.5Z");
}

// ---- Descendants that leave the group and the session ----

// True once the process has ended: gone, or a zombie waiting for this program's reaper (an
// orphan adopted by this program as subreaper).
bool processEnded(int pid) {
  std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line has the form 41 (sleep) Z 1 and so on. The name may itself hold blanks or
  // parentheses, so the search runs from the back for the last one; the state letter is two places
  // after it, here at 11 with the parenthesis at 9.
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The parent's id of a process, as text ("" when it is gone).
std::string parentOf(int pid) {
  std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  // After the name come the state letter and then the parent's id, so the first word is read and
  // dropped.
  std::istringstream in(stat.substr(paren + 2));
  std::string state, ppid;
  in >> state >> ppid;
  return ppid;
}

// Both containers: the program's own choice on this machine, and the launcher forced where
// cgroup leaves can be made (so that the fallback runs wherever the tests do).
class DetachedDescendantTest : public ManagedProcessTest, public ::testing::WithParamInterface<commandContainment> {
 protected:
  void SetUp() override {
    if (GetParam() == commandContainment::kCgroup && commandRuntimeContainment() != commandContainment::kCgroup) {
      GTEST_SKIP() << "no cgroup leaves here: the launcher runs (its own case)";
    }
    REQUIRE_COMPONENT(testing::TestSwitchesMissing());
    // The variable has to be in place before the base SetUp opens the service, so that the service
    // finds it.
    force_ = std::make_unique<testing::ScopedEnv>("QUARNEL_PROCESS_CONTAINMENT",
                                                  std::string(commandContainmentName(GetParam())));
    ManagedProcessTest::SetUp();
  }

  // A script in the project whose shell double-forks a sleep into a session of its own (it
  // leaves the process group and the session), writes the sleep's id into <tag>.pid, and
  // then runs `then` (the command lines themselves may not detach; a script may).
  std::string escapingScript(const std::string& tag, const std::string& then) {
    // The inner shell writes its id and becomes the sleep through exec, so the id is the sleep's.
    // It writes to a .part file and renames it, since a rename shows the whole file or none: a
    // reader cannot find it empty. The outer shell waits for that file before it runs then, so
    // once the script has ended the id is there to read.
    const std::string script = tag + ".sh";
    testing::WriteFileOrDie(root_ + "/" + script,
                            "( setsid sh -c 'echo $$ > " + tag + ".pid.part && mv " + tag + ".pid.part " + tag +
                                ".pid; exec sleep 600' </dev/null >/dev/null 2>&1 & )\n"
                                "while [ ! -e " + tag + ".pid ]; do sleep 0.05; done\n" + then + "\n");
    return script;
  }
  // atoi gives 0 for a missing or empty file, and no started process has that id, so 0 means not
  // yet.
  int escapedPid(const std::string& tag) { return std::atoi(testing::ReadFileOrEmpty(root_ + "/" + tag + ".pid").c_str()); }

  // A Full Access process that keeps running after detaching the sleep; the sleep's id.
  std::pair<managedProcessSnapshot, int> startEscaping(const std::string& tag) {
    auto r = started(host("sh", {escapingScript(tag, "exec sleep 600")}));
    EXPECT_EQ(r.Status, "running");
    int pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = escapedPid(tag)) > 0; }));
    if (pid > 0) {
      EXPECT_FALSE(processEnded(pid));
      EXPECT_EQ(::getsid(pid), pid) << "the sleep leads a session of its own";
      if (GetParam() == commandContainment::kLauncher) {
        // Orphaned by its first parent, it is held by the launcher, not by this program.
        std::string parent;
        EXPECT_TRUE(eventually([&] {
          parent = testing::ReadFileOrEmpty("/proc/" + parentOf(pid) + "/comm");
          // Linux keeps at most 15 bytes of a process name, which is why the text compared ends in
          // launche.
          return TrimSpace(parent) == "quarnel-launche";
        })) << parent << " " << parentOf(pid) << " me " << ::getpid();
      }
    }
    return {r, pid};
  }

  std::unique_ptr<testing::ScopedEnv> force_;
};

TEST_P(DetachedDescendantTest, GoneAfterStopAndAfterShutdown) {
  auto [r, escaped] = startEscaping("stop");
  ASSERT_GT(escaped, 0);
  auto proc = svc_->findManagedProcess(r.ProcessID);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(svc_->stopManagedProcess(proc, true));
  // No polling here: the stop must not return until the detached sleep has ended too. A zombie
  // passes, as it no longer runs; the shutdown case further on also waits for the reaping.
  EXPECT_TRUE(processEnded(escaped)) << "the stop returned with the detached sleep still running";
  EXPECT_EQ(statusOf(r.ProcessID), "stopped");
  EXPECT_FALSE(svc_->getManagedProcess("canvas-1", r.ProcessID)->Error);

  auto [r2, escaped2] = startEscaping("shutdown");
  ASSERT_GT(escaped2, 0);
  ASSERT_TRUE(svc_->Close());
  EXPECT_TRUE(processEnded(escaped2)) << "the shutdown returned with the detached sleep still running";
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(escaped2)); })) << "never reaped";
}

TEST_P(DetachedDescendantTest, GoneWhenTheProcessEndsByItself) {
  // The process ends at once; what it detached ends with it, and its end is not an error.
  auto r = started(host("sh", {escapingScript("alone", "exit 0")}));
  ASSERT_TRUE(finishes(r.ProcessID));
  // The script ran to its end, which it does only after the id was written, so the file can be
  // read without polling.
  const int escaped = escapedPid("alone");
  ASSERT_GT(escaped, 0);
  // Checked at once, so the process may be reported as ended only after what it detached has
  // ended.
  EXPECT_TRUE(processEnded(escaped));
  auto ended = svc_->getManagedProcess("canvas-1", r.ProcessID);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, "exited");
  EXPECT_EQ(ended->ExitCode, 0);
  EXPECT_FALSE(ended->Error);
}

TEST_P(DetachedDescendantTest, ForegroundCommandLeavesNothingBehind) {
  // A Full Access foreground command that detaches a sleep and ends: the run succeeds (the
  // sleep left its group, so the group check does not see it) and the sleep is gone.
  commandRuntimeRequest req;
  req.CanvasID = "canvas-1";
  req.RootAlias = "canvas";
  req.RootPath = root_;
  req.Command = "sh";
  req.Args = {escapingScript("fg", "echo done")};
  req.PermissionLevel = 6;
  req.AllowNetwork = true;
  req.LegacyHost = true;
  auto run = svc_->foreground(CancelToken(), req);
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.result.Stdout, "done\n");
  const int escaped = escapedPid("fg");
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(processEnded(escaped));
}

// The containment name becomes the suffix of each test's name, so a report shows which container a
// failure belongs to.
INSTANTIATE_TEST_SUITE_P(Containers, DetachedDescendantTest,
                         ::testing::Values(commandContainment::kCgroup, commandContainment::kLauncher),
                         [](const auto& info) { return std::string(commandContainmentName(info.param)); });

TEST(ProcessContainmentTest, TheKindInUseIsReported) {
  // Which container this machine gives commands (the note on CI names it); as root on a
  // machine with a writable cgroup v2 tree it is the cgroup.
  const auto kind = commandRuntimeContainment();
  ::testing::Test::RecordProperty("containment", std::string(commandContainmentName(kind)));
  std::printf("process containers here: %s\n", std::string(commandContainmentName(kind)).c_str());
  auto container = newCommandRuntimeProcessContainer();
  ASSERT_TRUE(container) << container.error().text();
  if (kind == commandContainment::kCgroup) {
    // A container offers one of two ways in, and the other is switched off: a cgroup descriptor
    // with an empty launcher path, or a launcher path with -1 as descriptor.
    EXPECT_GE((*container)->cgroupFd(), 0);
    EXPECT_EQ((*container)->launcher(), "");
  } else {
    EXPECT_EQ((*container)->cgroupFd(), -1);
    EXPECT_EQ((*container)->launcher(), commandLauncherPath());
  }
  // Closing twice has to succeed, so an owner may call Close without knowing whether it was done
  // before.
  EXPECT_TRUE((*container)->Close());
  EXPECT_TRUE((*container)->Close());
}

}  // namespace
}  // namespace quarnel::commands
