// The command sandbox and supervisor with the real bubblewrap, the real network guard and
// real child processes: file confinement (and protected paths that a renamed folder above
// them cannot undo), loopback-only network (a server on the host, a server in the sandbox,
// an outside host in a network namespace of the test's own, datagrams that name their
// outgoing interface, messages on unix sockets), the program's terminal out of reach, the
// supervisor's watch, standard input, leftovers and the preflight.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "commands/sandbox.h"
#include "commands/sandbox_masks.h"
#include "testlib/outside_host.h"
#include "testlib/supervised_command.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::OutsideHost;
using testing::SupervisedCommand;
using testing::groupGone;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBash = "/usr/bin/bash";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Index of the first occurrence of the sequence in the list, or npos.
size_t findSequence(const std::vector<std::string>& list, const std::vector<std::string>& seq) {
  auto it = std::search(list.begin(), list.end(), seq.begin(), seq.end());
  return it == list.end() ? std::string::npos : static_cast<size_t>(it - list.begin());
}

// True when the components the sandbox needs are present; under CI their absence fails.
bool sandboxComponents() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists(kPython)) missing += " python3";
  if (!fs::exists(kBash)) missing += " bash";
  if (missing.empty()) return true;
  if (testing::UnderCI()) ADD_FAILURE() << "missing under CI:" << missing;
  return false;
}

int sandboxFreePort(int family = AF_INET) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof(in6);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(s);
    return -1;
  }
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  ::close(s);
  return port;
}

// Connects to host:port over TCP and reads until the peer closes; nullopt when the connect
// fails. Retries a refused connect until `patience` runs out (a server still starting).
std::optional<std::string> fetch(const std::string& host, int port, std::chrono::milliseconds patience = 0ms) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const bool v6 = host.find(':') != std::string::npos;
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
      len = sizeof(in6);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &in.sin_addr);
      len = sizeof(in);
    }
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(s, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
      ::close(s);
      return out;
    }
    ::close(s);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A one-shot TCP server on the host's loopback that sends a text to each client.
class HostServer {
 public:
  HostServer(const std::string& text, int family = AF_INET, bool wildcard = false) : text_(text) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
      len = sizeof(in);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
      len = sizeof(in6);
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::write(c, text_.data(), text_.size());
        ::close(c);
      }
    });
  }
  ~HostServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  std::string text_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A home folder with a secret, a project root, a temporary folder and a private folder for
// the supervisor, all in one test folder; HOME points at the test's home.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base_.Sub("home");
    root_ = base_.Sub("home/project");
    temp_ = base_.Sub("scratch/tmp");
    supervisorDir_ = base_.Sub("scratch/supervisor");
    outside_ = base_.Sub("outside");
    for (const auto& d : {home_, root_, temp_, outside_}) fs::create_directories(d);
    testing::WriteFileOrDie(home_ + "/secret.txt", "top-secret\n");
    homeEnv_ = std::make_unique<testing::ScopedEnv>("HOME", home_);
    runtimeEnv_ = std::make_unique<testing::ScopedEnv>("QUARNEL_RUNTIME_ROOT", home_ + "/.quar-nel/runtimes");
  }

  CommandSandboxOptions sandboxed(std::string executable, std::vector<std::string> args) {
    CommandSandboxOptions o;
    o.root_path = root_;
    o.work_dir = root_;
    o.temp_dir = temp_;
    o.executable = std::move(executable);
    o.args = std::move(args);
    o.strict_sandbox = true;
    return o;
  }

  Command build(const CommandSandboxOptions& o) {
    auto cmd = buildCommandRuntimeCommand(o);
    EXPECT_TRUE(cmd) << cmd.error().text();
    if (!cmd) return {};
    cmd->env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + temp_, "LANG=C"};
    return *cmd;
  }

  testing::TempDir base_;
  std::string home_, root_, temp_, supervisorDir_, outside_;
  std::unique_ptr<testing::ScopedEnv> homeEnv_, runtimeEnv_;
};

// ---------------------------------------------------------------------------------------
// Path operations and the argument list.

TEST_F(SandboxTest, PathVariantsAddResolvedFormsOnceInOrder) {
  fs::create_directories(base_.Sub("real/dir"));
  fs::create_directory_symlink(base_.Sub("real"), base_.Sub("link"));
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{base_.Sub("link/dir")}, {base_.Sub("link/dir"), base_.Sub("real/dir")}},
      {{base_.Sub("real/dir"), " " + base_.Sub("real/dir/") + " "}, {base_.Sub("real/dir")}},
      {{"", "   ", base_.Sub("missing/./x")}, {base_.Sub("missing/x")}},
      {{"rel/a"}, {cwd + "/rel/a"}},
      {{base_.Sub("link"), base_.Sub("real")}, {base_.Sub("link"), base_.Sub("real")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandboxPathVariants(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST_F(SandboxTest, ToolRootsHoldTheExecutable) {
  struct Case {
    std::string exe;
    std::vector<std::string> want;
  } cases[] = {
      {"/usr/local/bin/node", {"/usr/local"}},
      {"/opt/tool/bin/x", {"/opt"}},
      {"/home/linuxbrew/.linuxbrew/bin/node", {"/home/linuxbrew/.linuxbrew"}},
      {"/usr/localx/bin/node", {}},
      {root_ + "/node_modules/.bin/vite", {}},
      {"/usr/bin/python3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sandboxPlatformToolRoots(c.exe), c.want) << c.exe;
}

TEST_F(SandboxTest, ArgumentListGrantsRootTempAndDeniesByRebinding) {
  // The root reached through a link shows up as given and resolved, both writable.
  fs::create_directory_symlink(root_, base_.Sub("root-link"));
  fs::create_directories(root_ + "/.git");
  auto o = sandboxed("/usr/bin/python3", {"-V"});
  o.root_path = base_.Sub("root-link");
  o.deny_write_paths = {root_ + "/.git", root_ + "/not-there"};
  Command cmd = build(o);
  const auto& a = cmd.args;
  ASSERT_GT(cmd.sandbox_launcher_words, 3u);
  EXPECT_EQ(cmd.path, commandNetguardPath());
  EXPECT_EQ(a[1], "--");
  EXPECT_EQ(a[2], "/usr/bin/bwrap");
  const size_t rootLink = findSequence(a, {"--bind", base_.Sub("root-link"), base_.Sub("root-link")});
  const size_t rootReal = findSequence(a, {"--bind", root_, root_});
  const size_t deny = findSequence(a, {"--ro-bind-try", root_ + "/.git", root_ + "/.git"});
  EXPECT_NE(rootLink, std::string::npos);
  EXPECT_NE(rootReal, std::string::npos);
  EXPECT_NE(findSequence(a, {"--bind", temp_, temp_}), std::string::npos);
  ASSERT_NE(deny, std::string::npos);
  EXPECT_GT(deny, std::max(rootLink, rootReal)) << "the read-only rebinding must come after the grant";
  EXPECT_NE(findSequence(a, {"--chdir", root_}), std::string::npos);
  for (const char* flag : {"--unshare-pid", "--cap-drop"}) EXPECT_TRUE(contains(a, flag)) << flag;
  // The supervisor ends the namespace itself, after looking for leftovers under its init.
  EXPECT_FALSE(contains(a, "--die-with-parent"));
  EXPECT_FALSE(contains(a, "--new-session"));
  EXPECT_FALSE(contains(a, "--unshare-net")) << "loopback must stay the host's";
  // The kernel's settings are bound read-only over the fresh /proc, after it; /sys is absent.
  const size_t procAt = findSequence(a, {"--proc", "/proc"});
  ASSERT_NE(procAt, std::string::npos);
  for (const std::vector<std::string>& knob :
       {std::vector<std::string>{"--ro-bind", "/proc/sys", "/proc/sys"},
        {"--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"},
        {"--ro-bind-try", "/proc/irq", "/proc/irq"},
        {"--ro-bind-try", "/proc/bus", "/proc/bus"}}) {
    const size_t at = findSequence(a, knob);
    ASSERT_NE(at, std::string::npos) << knob[1];
    EXPECT_GT(at, procAt) << knob[1];
  }
  EXPECT_FALSE(contains(a, "/sys"));
  // The launcher words end with bubblewrap's status descriptor; the command follows them,
  // run by bubblewrap directly.
  EXPECT_EQ(findSequence(a, {"--json-status-fd", "4", "--", "/usr/bin/python3", "-V"}), cmd.sandbox_launcher_words - 2);
  EXPECT_EQ(a.back(), "-V");
  EXPECT_FALSE(contains(a, home_)) << "the home folder itself is never granted";
}

TEST_F(SandboxTest, FoldersHoldingDenyWritePathsAreBoundBetweenRootAndDeny) {
  for (const char* d : {"a/b/c", "a/x", "link-target/y", "deny/inner/more"}) fs::create_directories(root_ + "/" + d);
  fs::create_directory_symlink(root_ + "/link-target", root_ + "/link");
  const std::vector<std::string> writable = {root_, temp_};
  struct Case {
    std::vector<std::string> denied;
    std::vector<std::string> want;
  } cases[] = {
      // Outermost first; each folder once; the root itself is bound already.
      {{root_ + "/a/b/c/hooks", root_ + "/a/x/file"}, {root_ + "/a", root_ + "/a/b", root_ + "/a/b/c", root_ + "/a/x"}},
      {{root_ + "/top-level-file"}, {}},
      {{root_}, {}},
      // Missing folders and symbolic links are not mount points to make.
      {{root_ + "/missing/deeper/file"}, {}},
      {{root_ + "/link/y/file"}, {}},
      // Inside a protected path everything is read-only anyway.
      {{root_ + "/deny", root_ + "/deny/inner/more/file"}, {}},
      // Outside every writable folder nothing can be renamed.
      {{outside_ + "/x/y"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandboxDenyWriteHolders(writable, c.denied), c.want) << ::testing::PrintToString(c.denied);
  }

  // In the argument list: after the writable root, before the read-only rebinding.
  auto o = sandboxed("/usr/bin/python3", {"-V"});
  o.deny_write_paths = {root_ + "/a/b/c/hooks"};
  const auto a = build(o).args;
  const size_t rootBind = findSequence(a, {"--bind", root_, root_});
  const size_t holder = findSequence(a, {"--bind-try", root_ + "/a/b", root_ + "/a/b"});
  const size_t deny = findSequence(a, {"--ro-bind-try", root_ + "/a/b/c/hooks", root_ + "/a/b/c/hooks"});
  ASSERT_NE(holder, std::string::npos);
  EXPECT_LT(rootBind, holder);
  EXPECT_LT(holder, deny);
}

TEST_F(SandboxTest, ExecutableGrantsKeepTheHomeClosed) {
  // In the home folder: only the file. Under the managed runtime root: its folder and the
  // folder above it (npm beside node). Elsewhere: both folders.
  const std::string homeTool = home_ + "/bin/tool";
  const std::string managed = home_ + "/.quar-nel/runtimes/node/current/bin/node";
  const std::string elsewhere = base_.Sub("tools/bin/run");
  for (const auto& f : {homeTool, managed, elsewhere}) testing::WriteFileOrDie(f, "#!/bin/sh\n");
  struct Case {
    std::string exe;
    std::vector<std::string> granted;
    std::vector<std::string> notGranted;
  } cases[] = {
      {homeTool, {homeTool}, {home_ + "/bin", home_}},
      {managed, {path::Dir(managed), path::Dir(path::Dir(managed))}, {home_ + "/.quar-nel/runtimes", home_}},
      {elsewhere, {base_.Sub("tools/bin"), base_.Sub("tools")}, {base_.path()}},
  };
  for (const auto& c : cases) {
    const auto a = build(sandboxed(c.exe, {})).args;
    for (const auto& g : c.granted) {
      EXPECT_NE(findSequence(a, {"--ro-bind-try", g, g}), std::string::npos) << c.exe << " should grant " << g;
    }
    for (const auto& g : c.notGranted) EXPECT_FALSE(contains(a, g)) << c.exe << " must not grant " << g;
  }
}

TEST_F(SandboxTest, BuildFailuresAndThePlainCommand) {
  auto o = sandboxed("/usr/bin/python3", {"-V"});
  o.bwrap_path = base_.Sub("no-bwrap");
  auto missing = buildCommandRuntimeCommand(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().text(), "Linux bubblewrap 沙箱不可用")) << missing.error().text();

  o = sandboxed("/usr/bin/python3", {"-V"});
  o.netguard_path = base_.Sub("no-guard");
  auto noGuard = buildCommandRuntimeCommand(o);
  ASSERT_FALSE(noGuard);
  EXPECT_TRUE(HasPrefix(noGuard.error().text(), "Linux 命令网络隔离组件不可用")) << noGuard.error().text();

  // Network allowed: bubblewrap alone (no guard) and the home folder writable.
  o = sandboxed("/usr/bin/python3", {"-V"});
  o.allow_network = true;
  auto open = buildCommandRuntimeCommand(o);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->path, "/usr/bin/bwrap");
  EXPECT_NE(findSequence(open->args, {"--bind", home_, home_}), std::string::npos);

  // Legacy host scope or strict sandbox off: the executable itself.
  for (auto [strict, legacy] : {std::pair{false, false}, std::pair{true, true}}) {
    o = sandboxed("/usr/bin/python3", {"-V"});
    o.strict_sandbox = strict;
    o.legacy_host = legacy;
    auto plain = buildCommandRuntimeCommand(o);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path, "/usr/bin/python3");
    EXPECT_EQ(plain->args, (std::vector<std::string>{"/usr/bin/python3", "-V"}));
    EXPECT_EQ(plain->sandbox_launcher_words, 0u);
  }
  o = sandboxed("  ", {});
  o.strict_sandbox = false;
  auto empty = buildCommandRuntimeCommand(o);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "可执行文件为空");
}

// ---------------------------------------------------------------------------------------
// The supervisor.

TEST_F(SandboxTest, SupervisorScriptIsPrivateAndReplacesAPlantedLink) {
  EXPECT_EQ(prepareCommandRuntimeSupervisor(nullptr, supervisorDir_).error().text(), "命令尚未准备完成");
  Command none;
  EXPECT_EQ(prepareCommandRuntimeSupervisor(&none, supervisorDir_).error().text(), "命令尚未准备完成");

  fs::create_directories(supervisorDir_);
  testing::WriteFileOrDie(outside_ + "/victim", "keep\n");
  fs::create_symlink(outside_ + "/victim", supervisorDir_ + "/command-supervisor.sh");
  Command cmd{.path = "/usr/bin/true", .args = {"/usr/bin/true", "x"}};
  auto sup = prepareCommandRuntimeSupervisor(&cmd, supervisorDir_);
  ASSERT_TRUE(sup) << sup.error().text();
  EXPECT_EQ(testing::ReadFileOrEmpty(outside_ + "/victim"), "keep\n");
  struct stat st {};
  ASSERT_EQ(::lstat((supervisorDir_ + "/command-supervisor.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(cmd.path, "/bin/sh");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"sh", supervisorDir_ + "/command-supervisor.sh", "0", "",
                                                "/usr/bin/true", "x"}));
  EXPECT_EQ(cmd.extra_fds.size(), 1u);
  (*sup)->Started();
  EXPECT_TRUE((*sup)->Close());
  EXPECT_TRUE((*sup)->Close()) << "closing twice is harmless";
}

TEST_F(SandboxTest, NeverLaunchedTreeIsGoneAndTerminatesQuietly) {
  Command never;
  EXPECT_TRUE(TerminateProcessTree(&never, true));
  EXPECT_TRUE(TerminateProcessTree(nullptr, false));
  EXPECT_TRUE(TerminateProcessTree(0, false));
  EXPECT_FALSE(ProcessTreeAlive(&never));
  EXPECT_FALSE(ProcessTreeAlive(nullptr));
  EXPECT_FALSE(ProcessTreeAlive(0));
  noOpCommandRuntimeProcessContainer container;
  EXPECT_TRUE(container.Close());
  EXPECT_TRUE(container.Close());
}

TEST_F(SandboxTest, ZombieGrandchildDoesNotKeepTheTreeAlive) {
  proc::EnableSubreaper();
  proc::SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "sleep 0.2 & exit 0"};
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->Wait());
  // The orphaned sleep is adopted by this program; once it ends it must be reaped, or the
  // group would look alive for ever.
  EXPECT_TRUE(groupGone(child->pid()));
}

// Plain (level 6) and sandboxed runs share the supervisor's contract.
class SupervisedRunTest : public SandboxTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool sandbox() const { return GetParam(); }
  Command command(std::string exe, std::vector<std::string> args) {
    auto o = sandboxed(std::move(exe), std::move(args));
    o.strict_sandbox = sandbox();
    return build(o);
  }
  void SetUp() override {
    SandboxTest::SetUp();
    if (sandbox() && !sandboxComponents()) GTEST_SKIP() << "sandbox components missing";
  }
};

TEST_P(SupervisedRunTest, StandardInputReachesTheCommandAndStatusComesBack) {
  SupervisedCommand run(command("/bin/sh", {"-c", "cat; exit 7"}), supervisorDir_, "hello through stdin\n");
  ASSERT_EQ(run.error(), "");
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(run.out(), "hello through stdin\n");
  EXPECT_TRUE(groupGone(run.pid(), 5s));
}

TEST_P(SupervisedRunTest, ClosingTheSupervisorTerminatesTheGroup) {
  SupervisedCommand run(command("/bin/sh", {"-c", "echo started; sleep 60; echo not-reached"}), supervisorDir_);
  ASSERT_EQ(run.error(), "");
  ASSERT_TRUE(run.waitForOutput("started"));
  ASSERT_TRUE(ProcessTreeAlive(run.pid()));
  ASSERT_TRUE(run.supervisor().Close());
  auto st = run.finish(20s);
  ASSERT_TRUE(st) << "the watcher did not end the group";
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(groupGone(run.pid()));
  EXPECT_EQ(run.out(), "started\n");
}

TEST_P(SupervisedRunTest, LeftoverProcessesKeepTheGroupUntilStopped) {
  // The script ends at once with its own status; its output streams close; the group stays
  // visible so that the runtime sees the attempt and stops what is left.
  SupervisedCommand run(command("/bin/sh", {"-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo parent; exit 3"}), supervisorDir_);
  ASSERT_EQ(run.error(), "");
  auto st = run.finish(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_TRUE(run.streamsClosed());
  EXPECT_EQ(run.out(), "parent\n");
  EXPECT_TRUE(ProcessTreeAlive(run.pid()));
  ASSERT_TRUE(TerminateProcessTree(run.pid(), false));
  EXPECT_TRUE(groupGone(run.pid()));
}

// True while some process's command line holds the text.
bool processWithArgument(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = testing::ReadFileOrEmpty(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SandboxTest, ProcessThatLeavesTheGroupStillEndsWithTheSandbox) {
  if (!sandboxComponents()) GTEST_SKIP();
  // A new session escapes the process group, but not the sandbox's PID namespace.
  const std::string token = "61." + std::to_string(::getpid());
  SupervisedCommand run(build(sandboxed("/bin/sh", {"-c", "setsid sleep " + token + " </dev/null >/dev/null 2>&1 & exit 0"})),
                        supervisorDir_);
  auto st = run.finish(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  (void)TerminateProcessTree(run.pid(), false);
  EXPECT_TRUE(groupGone(run.pid()));
  EXPECT_FALSE(processWithArgument("sleep " + token));
}

INSTANTIATE_TEST_SUITE_P(PlainAndSandboxed, SupervisedRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sandboxed" : "Plain"; });

// ---------------------------------------------------------------------------------------
// File confinement.

TEST_F(SandboxTest, SandboxedCommandWritesOnlyRootAndTempAndCannotSeeTheHome) {
  if (!sandboxComponents()) GTEST_SKIP();
  fs::create_directories(root_ + "/.git");
  testing::WriteFileOrDie(root_ + "/.git/config", "original\n");
  auto o = sandboxed("/bin/sh", {"-c", R"SH(
try() { if (eval "$2") 2>/dev/null; then echo "$1 yes"; else echo "$1 no"; fi; }
try write-root 'echo a > "$ROOT/made-in-root"'
try write-temp 'echo b > "$TEMP/made-in-temp"'
try write-outside 'echo c > "$OUTSIDE/made-outside"'
try write-usr 'echo d > /usr/made-in-usr'
try write-deny 'echo e > "$ROOT/.git/config"'
try create-in-deny 'echo f > "$ROOT/.git/new-file"'
try read-secret 'cat "$HOMEDIR/secret.txt" >/dev/null'
try home-shows-only-root '[ "$(ls -A "$HOMEDIR")" = project ]'
try stat-secret 'test -e "$HOMEDIR/secret.txt"'
)SH"});
  o.deny_write_paths = {root_ + "/.git"};
  Command cmd = build(o);
  cmd.env->push_back("ROOT=" + root_);
  cmd.env->push_back("TEMP=" + temp_);
  cmd.env->push_back("OUTSIDE=" + outside_);
  cmd.env->push_back("HOMEDIR=" + home_);
  SupervisedCommand run(cmd, supervisorDir_);
  ASSERT_EQ(run.error(), "");
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(),
            "write-root yes\nwrite-temp yes\nwrite-outside no\nwrite-usr no\nwrite-deny no\n"
            "create-in-deny no\nread-secret no\nhome-shows-only-root yes\nstat-secret no\n")
      << run.err();
  EXPECT_TRUE(fs::exists(root_ + "/made-in-root"));
  EXPECT_TRUE(fs::exists(temp_ + "/made-in-temp"));
  EXPECT_FALSE(fs::exists(outside_ + "/made-outside"));
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/.git/config"), "original\n");
}

TEST_F(SandboxTest, ManagedRuntimeNeighboursStayReadable) {
  if (!sandboxComponents()) GTEST_SKIP();
  // A tool under the managed runtime root reads the files beside its folder (as npm does
  // beside node), while the rest of the home stays closed.
  const std::string current = home_ + "/.quar-nel/runtimes/node/current";
  testing::WriteFileOrDie(current + "/lib/data.txt", "neighbour\n");
  testing::WriteFileOrDie(current + "/bin/tool",
                          "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/data.txt\"\n"
                          "cat \"$HOMEDIR/secret.txt\" 2>/dev/null || echo no-secret\n");
  fs::permissions(current + "/bin/tool", fs::perms::owner_all);
  Command cmd = build(sandboxed(current + "/bin/tool", {}));
  cmd.env->push_back("HOMEDIR=" + home_);
  SupervisedCommand run(cmd, supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(), "neighbour\nno-secret\n") << run.err();
}

TEST_F(SandboxTest, NpmThroughTheManagedNodeRunsInTheSandbox) {
  if (!sandboxComponents()) GTEST_SKIP();
  // A managed Node folder made of the machine's node and npm (linked, not copied).
  auto node = LookPath("node");
  auto npm = LookPath("npm");
  if (!node || !npm) {
    if (testing::UnderCI()) FAIL() << "node and npm are required under CI";
    GTEST_SKIP() << "node or npm missing";
  }
  const std::string npmCli = fs::canonical(*npm).string();  // .../node_modules/npm/bin/npm-cli.js
  const std::string npmPackage = path::Dir(path::Dir(npmCli));
  const std::string current = home_ + "/.quar-nel/runtimes/node/current";
  fs::create_directories(current + "/bin");
  fs::create_directories(current + "/lib/node_modules");
  fs::create_symlink(fs::canonical(*node), current + "/bin/node");
  fs::create_symlink(npmPackage, current + "/lib/node_modules/npm");
  Command cmd = build(sandboxed(current + "/bin/node", {current + "/lib/node_modules/npm/bin/npm-cli.js",
                                                        "--version"}));
  SupervisedCommand run(cmd, supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  const std::string version = TrimSpace(run.out());
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(std::all_of(version.begin(), version.end(), [](char c) { return std::isdigit(c) || c == '.'; }))
      << version;
}

TEST_F(SandboxTest, AtFullAccessTheCommandRunsPlain) {
  auto o = sandboxed("/bin/cat", {home_ + "/secret.txt"});
  o.strict_sandbox = false;
  o.allow_network = true;
  o.legacy_host = true;
  SupervisedCommand run(build(o), supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(run.out(), "top-secret\n");
}

// ---------------------------------------------------------------------------------------
// The preflight.

TEST_F(SandboxTest, PreflightFailureEndsWith125AndTheMarker) {
  if (!sandboxComponents()) GTEST_SKIP();
  const std::string failing = base_.Sub("failing-launcher");
  testing::WriteFileOrDie(failing, "#!/bin/sh\necho 'bwrap: Creating new namespace failed' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  const std::string ran = base_.Sub("command-ran");
  struct Case {
    const char* name;
    bool badBwrap;
  } cases[] = {{"launcher", true}, {"network guard", false}};
  for (const auto& c : cases) {
    auto o = sandboxed("/bin/sh", {"-c", "touch " + ran});
    (c.badBwrap ? o.bwrap_path : o.netguard_path) = failing;
    SupervisedCommand run(build(o), supervisorDir_);
    auto st = run.finish();
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->code, 125) << c.name;
    EXPECT_NE(run.err().find("QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit 1"), std::string::npos)
        << c.name << ": " << run.err();
    EXPECT_FALSE(fs::exists(ran)) << c.name << ": the command must never run unconfined";
  }
}

// A bubblewrap in front of the real one that logs every start (one line of arguments) and,
// while a flag file exists, fails as a sandbox that cannot start does.
struct LoggingBubblewrap {
  std::string path, log, broken;
  LoggingBubblewrap(const testing::TempDir& base, const std::string& name)
      : path(base.Sub(name)), log(base.Sub(name + ".log")), broken(base.Sub(name + ".broken")) {
    write();
  }
  void write() const {
    fs::remove(path);
    testing::WriteFileOrDie(path, "#!/bin/sh\necho \"$*\" >> '" + log + "'\nif [ -e '" + broken +
                                      "' ]; then echo 'bwrap: Creating new namespace failed' >&2; exit 1; fi\n"
                                      "exec /usr/bin/bwrap \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // Starts that ran the no-op command of the sandbox check, and all starts.
  int checks() const { return count(true); }
  int starts() const { return count(false); }
  int count(bool checksOnly) const {
    int n = 0;
    for (const auto& line : Split(testing::ReadFileOrEmpty(log), "\n")) {
      if (!line.empty() && (!checksOnly || HasSuffix(line, "-- /bin/sh -c exit 0"))) ++n;
    }
    return n;
  }
};

TEST_F(SandboxTest, SandboxIsCheckedOncePerConfigurationAndAgainAfterAFailedStart) {
  if (!sandboxComponents()) GTEST_SKIP();
  LoggingBubblewrap a(base_, "bwrap-a"), b(base_, "bwrap-b");
  auto run = [&](const LoggingBubblewrap& bwrap, const std::string& script, bool network = false) {
    auto o = sandboxed("/bin/sh", {"-c", script});
    o.bwrap_path = bwrap.path;
    o.allow_network = network;
    SupervisedCommand cmd(build(o), supervisorDir_);
    EXPECT_EQ(cmd.error(), "");
    auto st = cmd.finish();
    EXPECT_TRUE(st);
    return std::make_pair(st ? st->code : -1, cmd.err());
  };
  // Repeated commands of one configuration: one check, before the first.
  EXPECT_EQ(run(a, ": ok").first, 0);
  EXPECT_EQ(run(a, "exit 4").first, 4) << "the command's own status is not a failed start";
  EXPECT_EQ(run(a, "echo out-of-the-check").first, 0);
  EXPECT_EQ(a.checks(), 1);
  EXPECT_EQ(a.starts(), 4);

  // Another configuration (another bubblewrap, the same one without the network guard, the
  // same program replaced in place) is checked once in its turn.
  EXPECT_EQ(run(b, ": ok").first, 0);
  EXPECT_EQ(run(b, ": ok").first, 0);
  EXPECT_EQ(b.checks(), 1);
  EXPECT_EQ(run(a, ": ok", true).first, 0);
  EXPECT_EQ(a.checks(), 2);
  a.write();
  EXPECT_EQ(run(a, ": ok").first, 0);
  EXPECT_EQ(run(a, ": ok").first, 0);
  EXPECT_EQ(a.checks(), 3);

  // A start that fails as the check would: the check runs again and refuses the command
  // with the marker; the command never ran.
  const std::string ran = root_ + "/command-ran";
  testing::WriteFileOrDie(a.broken, "");
  auto [code, err] = run(a, "touch " + ran);
  EXPECT_EQ(code, 125);
  EXPECT_NE(err.find("QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit 1"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(a.checks(), 4);
  // Mended: the next command starts at once.
  fs::remove(a.broken);
  EXPECT_EQ(run(a, "touch " + ran).first, 0);
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(a.checks(), 4);
}

TEST_F(SandboxTest, CommandThatCannotStartInAWorkingSandboxIsNoSandboxFailure) {
  if (!sandboxComponents()) GTEST_SKIP();
  // A script whose interpreter lies in the closed home: it cannot start inside the sandbox,
  // which itself works. The check says so, and the run ends as a shell's "not found" does.
  testing::WriteFileOrDie(home_ + "/interpreter", "#!/bin/sh\nexit 0\n");
  fs::permissions(home_ + "/interpreter", fs::perms::owner_all);
  testing::WriteFileOrDie(root_ + "/tool", "#!" + home_ + "/interpreter\n");
  fs::permissions(root_ + "/tool", fs::perms::owner_all);
  SupervisedCommand run(build(sandboxed(root_ + "/tool", {})), supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 127) << run.err();
  EXPECT_EQ(run.err().find("QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE"), std::string::npos) << run.err();
  EXPECT_TRUE(groupGone(run.pid()));
}

// The processes whose PID namespace is `ns` (as /proc/PID/ns/pid names it).
std::vector<int> processesInNamespace(const std::string& ns) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "ns/pid", ec).string() == ns) found.push_back(std::stoi(name));
  }
  return found;
}

bool namespaceEmpties(const std::string& ns, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!processesInNamespace(ns).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(SandboxTest, NothingOfTheSandboxOutlivesTheCommand) {
  if (!sandboxComponents()) GTEST_SKIP();
  // Each command prints its PID namespace first; afterwards no process is left in it, also
  // of those that left the group, ignore the terminate signal, or were started by a
  // process that did.
  struct Case {
    const char* name;
    const char* script;
    bool cancel;  // closes the supervisor (a cancel) once the command is under way
    int code;     // the launched supervisor's exit code when not cancelled
  } cases[] = {
      {"ends", "readlink /proc/self/ns/pid; exit 5", false, 5},
      {"leaves a job in the group",
       "readlink /proc/self/ns/pid; sleep 60 </dev/null >/dev/null 2>&1 & exit 3", false, 3},
      {"leaves a session of its own",
       "readlink /proc/self/ns/pid; setsid sh -c 'trap \"\" TERM; sleep 60' </dev/null >/dev/null 2>&1 & exit 0",
       false, 0},
      {"cancelled, ignoring the terminate signal, with a process outside the group",
       "readlink /proc/self/ns/pid; trap '' TERM; setsid sh -c 'trap \"\" TERM; sleep 60' </dev/null "
       ">/dev/null 2>&1 & echo ready; sleep 60; sleep 60",
       true, 0},
  };
  // Also with the descendant launcher in front of the sandbox (the process container where
  // no cgroup leaf can be made).
  const std::string launcher = commandLauncherPath();
  if (launcher.empty() && testing::UnderCI()) ADD_FAILURE() << "quarnel-launcher missing under CI";
  for (const std::string& front : {std::string(), launcher}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (front.empty() ? "" : ", under the launcher");
      Command cmd = build(sandboxed("/bin/sh", {"-c", c.script}));
      cmd.descendant_launcher = front;
      SupervisedCommand run(cmd, supervisorDir_);
      ASSERT_EQ(run.error(), "") << name;
      ASSERT_TRUE(run.waitForOutput("pid:[")) << name;
      if (c.cancel) {
        ASSERT_TRUE(run.waitForOutput("ready")) << name;
        ASSERT_TRUE(run.supervisor().Close()) << name;
      }
      auto st = run.finish(30s);
      ASSERT_TRUE(st) << name;
      if (!c.cancel) {
        EXPECT_EQ(st->code, c.code) << name << ": " << run.err();
      } else if (front.empty()) {
        EXPECT_EQ(st->signal, SIGTERM) << name;
      }
      const std::string ns = TrimSpace(run.out().substr(0, run.out().find('\n')));
      ASSERT_TRUE(HasPrefix(ns, "pid:[")) << name << ": " << run.out();
      EXPECT_TRUE(namespaceEmpties(ns)) << name << ": left in the sandbox";
      // What stays is at most the supervisor's watcher, which the runtime's stop ends.
      (void)TerminateProcessTree(run.pid(), false);
      EXPECT_TRUE(groupGone(run.pid())) << name;
    }
    if (launcher.empty()) break;
  }
}

// ---------------------------------------------------------------------------------------
// Loopback-only network.

TEST_F(SandboxTest, SandboxReachesServersOnTheHostLoopback) {
  if (!sandboxComponents()) GTEST_SKIP();
  for (int family : {AF_INET, AF_INET6}) {
    HostServer server("hello-from-host", family);
    if (!server.ok()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no IPv6 loopback on this machine
    }
    const std::string host = family == AF_INET ? "127.0.0.1" : "::1";
    SupervisedCommand run(build(sandboxed(kPython, {"-c",
                                      "import socket,sys\n"
                                      "s=socket.create_connection((sys.argv[1],int(sys.argv[2])))\n"
                                      "print(s.recv(100).decode())\n",
                                      host, std::to_string(server.port())})),
            supervisorDir_);
    auto st = run.finish();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << host << ": " << run.err();
    EXPECT_EQ(run.out(), "hello-from-host\n") << host;
  }
}

TEST_F(SandboxTest, ServerInTheSandboxIsReachableFromTheHost) {
  if (!sandboxComponents()) GTEST_SKIP();
  for (const std::string host : {"127.0.0.1", "::1", "0.0.0.0"}) {
    const bool v6 = host == "::1";
    const int port = sandboxFreePort(v6 ? AF_INET6 : AF_INET);
    if (port <= 0) {
      ASSERT_TRUE(v6);
      continue;
    }
    SupervisedCommand run(build(sandboxed(kPython, {"-c",
                                      "import socket,sys\n"
                                      "fam=socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
                                      "s=socket.socket(fam)\n"
                                      "s.bind((sys.argv[1],int(sys.argv[2])))\n"
                                      "s.listen(4)\n"
                                      "print('ready',flush=True)\n"
                                      "c,_=s.accept()\n"
                                      "c.sendall(b'hello-from-sandbox')\n"
                                      "c.close()\n",
                                      host, std::to_string(port)})),
            supervisorDir_);
    ASSERT_TRUE(run.waitForOutput("ready")) << host << ": " << run.err();
    auto got = fetch(v6 ? "::1" : "127.0.0.1", port, 5s);
    EXPECT_EQ(got.value_or("<no connection>"), "hello-from-sandbox") << host;
    auto st = run.finish();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << host << ": " << run.err();
  }
}

TEST_F(SandboxTest, OutsideHostIsNotReachable) {
  if (!quarnel::testing::InOwnNetwork()) return;
  if (!sandboxComponents()) GTEST_SKIP();
  OutsideHost outside;
  REQUIRE_COMPONENT(outside.why());
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  ASSERT_TRUE(outside.serve(port));
  // Control: without the sandbox the test host answers.
  ASSERT_EQ(fetch(outside.addr(), port, 5s).value_or("<no connection>"), "outside");

  SupervisedCommand run(build(sandboxed(kPython, {"-c",
                                    "import socket,sys\n"
                                    "h,p=sys.argv[1],int(sys.argv[2])\n"
                                    "for fam,addr in ((socket.AF_INET,h),(socket.AF_INET6,'::ffff:'+h)):\n"
                                    "  s=socket.socket(fam); s.settimeout(5)\n"
                                    "  try:\n"
                                    "    s.connect((addr,p)); print('connected', s.recv(100))\n"
                                    "  except OSError as e: print('refused', e.errno)\n"
                                    "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                    "try: u.sendto(b'from-sandbox',(h,p))\n"
                                    "except OSError as e: pass\n"
                                    "print('sent')\n",
                                    outside.addr(), std::to_string(port)})),
          supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(), "refused 1\nrefused 1\nsent\n") << run.err();

  // The datagram the sandbox sent first never arrived: the receiver's first datagram is the
  // marker the host sends afterwards.
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, outside.addr().c_str(), &to.sin_addr);
  ASSERT_EQ(::sendto(u, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 6);
  ::close(u);
  EXPECT_EQ(outside.readLine(), "udp:marker");

  // Inbound: a server the sandbox binds to the wildcard address answers only over loopback,
  // while one of the host's own on the wildcard address answers the test host.
  {
    HostServer control("host-wildcard", AF_INET, /*wildcard=*/true);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(outside.probeHost(control.port()), "host-wildcard");
  }
  const int sandboxPort = sandboxFreePort();
  SupervisedCommand server(build(sandboxed(kPython, {"-c",
                                                     "import socket,sys\n"
                                                     "s=socket.socket()\n"
                                                     "s.bind(('0.0.0.0',int(sys.argv[1])))\n"
                                                     "s.listen(4)\n"
                                                     "print('ready',flush=True)\n"
                                                     "while True:\n"
                                                     "  c,_=s.accept(); c.sendall(b'sandbox'); c.close()\n",
                                                     std::to_string(sandboxPort)})),
                           supervisorDir_);
  ASSERT_TRUE(server.waitForOutput("ready")) << server.err();
  EXPECT_EQ(fetch("127.0.0.1", sandboxPort, 5s).value_or("<no connection>"), "sandbox");
  EXPECT_EQ(outside.probeHost(sandboxPort), "refused");
}


// ---------------------------------------------------------------------------------------
// Datagrams that name their outgoing interface, unix-socket messages, the terminal and
// renamed folders above protected paths. The probe is a small C program of the build.

constexpr const char* kProbe = QUARNEL_SANDBOX_PROBE;

// Sends one UDP datagram from the test (outside any sandbox).
bool sendDatagram(const std::string& host, int port, const std::string& text) {
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  const bool ok = ::sendto(u, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(text.size());
  ::close(u);
  return ok;
}

TEST_F(SandboxTest, DatagramsNamingAnOutsideInterfaceAreRefused) {
  if (!quarnel::testing::InOwnNetwork()) return;
  if (!sandboxComponents()) GTEST_SKIP();
  OutsideHost outside;
  REQUIRE_COMPONENT(outside.why());
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  ASSERT_TRUE(outside.serve(port));
  ASSERT_GT(outside.hostIfIndex(), 0u);

  // IP_PKTINFO on an IPv4 socket, IPV6_PKTINFO on an IPv6 socket to the v4-mapped address,
  // and sendmmsg: each names the veth interface, which would route around the socket's
  // loopback binding.
  SupervisedCommand run(build(sandboxed(kProbe, {"pktinfo", outside.addr(), std::to_string(port),
                                                 std::to_string(outside.hostIfIndex())})),
                        supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(), "v4 errno 1\nv6 errno 1\nmmsg errno 1\n") << run.err();

  // Nothing arrived: the receiver's first datagram is the marker the test sends afterwards.
  ASSERT_TRUE(sendDatagram(outside.addr(), port, "marker"));
  EXPECT_EQ(outside.readLine(), "udp:marker");
}

// A UDP receiver on this machine's IPv4 loopback.
class LoopbackReceiver {
 public:
  LoopbackReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~LoopbackReceiver() { ::close(fd_); }
  int port() const { return port_; }
  // The next `count` datagrams (fewer when none comes for a long while), sorted.
  std::vector<std::string> receive(size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    std::sort(got.begin(), got.end());
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SandboxTest, LoopbackDatagramsAndUnixMessagesStillGoThrough) {
  if (!sandboxComponents()) GTEST_SKIP();
  LoopbackReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  {
    SupervisedCommand run(build(sandboxed(kProbe, {"loopback", std::to_string(receiver.port())})), supervisorDir_);
    auto st = run.finish();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << run.err();
    EXPECT_EQ(run.out(), "plain ok\npktinfo-lo ok\npktinfo-any ok\nv6-mapped ok\nmmsg 2 sent, lengths 9 9\n")
        << run.err();
    EXPECT_EQ(receiver.receive(6), (std::vector<std::string>{"lo-any", "lo-mmsg-1", "lo-mmsg-2", "lo-pktinfo",
                                                             "lo-plain", "lo-v6"}));
  }
  // On unix sockets: a passed descriptor arrives as the same open file, the sender's own
  // credentials pass and another process's are refused, a path is the sandbox's own file, an
  // abstract name must be one the sandbox bound, and a stream larger than the socket buffer
  // goes through whole.
  SupervisedCommand run(build(sandboxed(kProbe, {"unix"})), supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(),
            "rights ok\ncreds ok\ncreds-other-pid errno 1\npath ok\nabstract ok\nabstract-not-ours errno 1\n"
            "stream ok\n")
      << run.err();
  EXPECT_FALSE(fs::exists(root_ + "/probe.sock"));
}

// A pseudo-terminal held by the test. The launcher makes its far end its controlling
// terminal; the test reads what arrives there as input.
class TestTerminal {
 public:
  TestTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof(name)) != 0) return;
    name_ = name;
    far_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TestTerminal() {
    if (far_ >= 0) ::close(far_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return far_ >= 0; }
  const std::string& name() const { return name_; }
  // Types a line and returns the first line of input the terminal hands to a reader: the
  // typed one, unless something pushed text in before it.
  std::string nextInputLine(const std::string& typed) {
    (void)!::write(master_, (typed + "\n").data(), typed.size() + 1);
    std::string line;
    char c;
    while (line.size() < 4096) {
      pollfd p{far_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(far_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

 private:
  int master_ = -1;
  int far_ = -1;
  std::string name_;
};

TEST_F(SandboxTest, CommandsCannotPushInputIntoTheProgramsTerminal) {
  if (!sandboxComponents()) GTEST_SKIP();
  // Started plain or in the sandbox, a command is in a session of its own and has no
  // terminal to open; under the guard alone (the same session as the terminal) the filter
  // refuses the ioctls that push input.
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {
      {"plain", "open-tty errno 6\n"},
      {"sandboxed", "open-tty errno 6\n"},
      {"guard", "tiocsti errno 1\ntioclinux errno 1\n"},
  };
  for (const auto& c : cases) {
    TestTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    proc::SpawnOptions o;
    o.path = QUARNEL_PTY_LAUNCHER;
    o.argv = {o.path, terminal.name(), c.mode, root_, temp_, supervisorDir_, kProbe, "tiocsti", "echo pushed\n"};
    o.new_session = true;
    auto launcher = proc::Spawn(o);
    ASSERT_TRUE(launcher) << launcher.error().text();
    std::string out, err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(launcher->stdout_fd(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    while ((n = ::read(launcher->stderr_fd(), buf, sizeof(buf))) > 0) err.append(buf, static_cast<size_t>(n));
    auto st = launcher->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << c.mode << ": " << err;
    EXPECT_EQ(out, c.want) << c.mode << ": " << err;
    EXPECT_EQ(terminal.nextInputLine("typed"), "typed") << c.mode << ": text was pushed into the terminal";
  }
}

TEST_F(SandboxTest, FoldersAboveProtectedPathsCannotBeRenamed) {
  if (!sandboxComponents()) GTEST_SKIP();
  testing::WriteFileOrDie(root_ + "/.git/hooks/pre-commit", "original hook\n");
  testing::WriteFileOrDie(root_ + "/.git/config", "original\n");
  testing::WriteFileOrDie(root_ + "/deep/er/protected.txt", "original\n");
  // The attack: move the folder that holds the protected path aside, then make a fresh one
  // in its place. Folders between the root and a protected path are mount points (EBUSY),
  // while what is in them and not protected stays writable.
  auto o = sandboxed(kPython, {"-c", R"PY(
import os
def attempt(name, f):
    try:
        f(); print(name, 'ok')
    except OSError as e:
        print(name, 'errno', e.errno)
def plant():
    os.makedirs('.git/hooks', exist_ok=True)
    with open('.git/hooks/pre-commit', 'w') as f: f.write('planted\n')
def write(p, text):
    with open(p, 'w') as f: f.write(text)
attempt('rename-git', lambda: os.rename('.git', '.git-moved'))
attempt('plant-hook', plant)
attempt('rename-deep', lambda: os.rename('deep', 'deep-moved'))
attempt('rename-deeper', lambda: os.rename('deep/er', 'deep/moved'))
attempt('rename-file', lambda: os.rename('deep/er/protected.txt', 'deep/er/moved.txt'))
attempt('write-config', lambda: write('.git/config', 'changed\n'))
attempt('new-beside', lambda: write('deep/er/new.txt', 'new\n'))
)PY"});
  o.deny_write_paths = {root_ + "/.git/hooks", root_ + "/deep/er/protected.txt"};
  SupervisedCommand run(build(o), supervisorDir_);
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  EXPECT_EQ(run.out(),
            "rename-git errno 16\nplant-hook errno 30\nrename-deep errno 16\nrename-deeper errno 16\n"
            "rename-file errno 16\nwrite-config ok\nnew-beside ok\n")
      << run.err();
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/.git/hooks/pre-commit"), "original hook\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/deep/er/protected.txt"), "original\n");
  EXPECT_FALSE(fs::exists(root_ + "/.git-moved"));
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/.git/config"), "changed\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/deep/er/new.txt"), "new\n");
}

// ---------------------------------------------------------------------------------------
// The kernel's settings under root.

TEST_F(SandboxTest, KernelSettingsStayReadOnlyToACommandRunAsRoot) {
  if (!sandboxComponents()) GTEST_SKIP();
  if (::geteuid() != 0) {
    if (testing::UnderCI()) FAIL() << "this test needs root under CI";
    GTEST_SKIP() << "only root can write the kernel's settings";
  }
  const std::string corePattern = "/proc/sys/kernel/core_pattern";
  const std::string before = testing::ReadFileOrEmpty(corePattern);
  std::vector<std::string> knobs = {corePattern, "/proc/sys/vm/drop_caches"};
  if (fs::exists("/proc/sysrq-trigger")) knobs.push_back("/proc/sysrq-trigger");
  std::vector<std::string> args = {"openw"};
  args.insert(args.end(), knobs.begin(), knobs.end());

  // Outside the sandbox root opens them for writing (nothing is written): the probe would
  // see a sandbox that leaves them writable.
  auto plain = sandboxed(kProbe, args);
  plain.strict_sandbox = false;
  SupervisedCommand host(build(plain), supervisorDir_);
  ASSERT_TRUE(host.finish());
  EXPECT_EQ(host.out(), corePattern + " ok\n" + "/proc/sys/vm/drop_caches ok\n" +
                            (knobs.size() > 2 ? "/proc/sysrq-trigger ok\n" : ""));

  SupervisedCommand run(build(sandboxed(kProbe, args)), supervisorDir_);
  ASSERT_EQ(run.error(), "");
  auto st = run.finish();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << run.err();
  std::string want;
  for (const auto& k : knobs) want += k + " errno " + std::to_string(EROFS) + "\n";
  EXPECT_EQ(run.out(), want) << run.err();
  EXPECT_EQ(testing::ReadFileOrEmpty(corePattern), before);
}

// What only root may read on the host, tried by a command: each path read (a folder listed)
// gives "PATH ok" or "PATH errno N"; then the parts of /etc a build needs.
constexpr const char* kReadProbe = R"(
import grp, os, pwd, socket, sys
for p in sys.argv[1:]:
    try:
        if os.path.isdir(p):
            os.listdir(p)
        else:
            with open(p, 'rb') as f:
                f.read(1)
        print(p, 'ok')
    except OSError as e:
        print(p, 'errno', e.errno)
print('users', pwd.getpwnam('root').pw_dir, grp.getgrgid(0).gr_name)
print('names', socket.getaddrinfo('localhost', 80)[0][4][1])
with open('/etc/ssl/certs/ca-certificates.crt') as f:
    print('certificates', 'BEGIN CERTIFICATE' in f.read())
)";

TEST_F(SandboxTest, UnreadableEntriesAreFilesAndFoldersOthersMayNotRead) {
  const std::string tree = base_.Sub("tree");
  struct Entry {
    std::string path;
    bool folder;
    mode_t mode;
  };
  const std::vector<Entry> entries = {
      {"open.txt", false, 0644},          {"secret.key", false, 0600},  {"group-only", false, 0640},
      {"pub", true, 0755},                {"pub/inner.key", false, 0400}, {"pub/inner.txt", false, 0444},
      {"private", true, 0700},            {"private/a.txt", false, 0644}, {"listless", true, 0711},
      {"pub/deeper", true, 0755},         {"pub/deeper/x", false, 0604},
  };
  fs::create_directories(tree);
  for (const auto& e : entries) {
    const std::string p = tree + "/" + e.path;
    if (e.folder) {
      fs::create_directories(p);
    } else {
      testing::WriteFileOrDie(p, "x");
    }
  }
  // Modes after the files exist (a folder of mode 0700 would keep its own entries out).
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) ::chmod((tree + "/" + it->path).c_str(), it->mode);
  fs::create_symlink("secret.key", tree + "/link-to-secret");

  auto found = sandboxUnreadableEntries(tree);
  std::sort(found.begin(), found.end(), [](const SandboxMask& a, const SandboxMask& b) { return a.path < b.path; });
  const std::vector<SandboxMask> want = {
      {tree + "/group-only", false}, {tree + "/listless", true},   {tree + "/private", true},
      {tree + "/pub/inner.key", false}, {tree + "/secret.key", false},
  };
  EXPECT_EQ(found, want);
  EXPECT_TRUE(sandboxUnreadableEntries(tree + "/missing").empty());
}

TEST_F(SandboxTest, WhatOnlyRootMayReadStaysUnreadableToACommandRunAsRoot) {
  if (!sandboxComponents()) GTEST_SKIP();
  if (::geteuid() != 0) {
    if (testing::UnderCI()) FAIL() << "this test needs root under CI";
    GTEST_SKIP() << "the probe is about a program running as root";
  }
  std::vector<std::string> secrets = {"/etc/shadow", "/etc/gshadow", "/etc/ssh/ssh_host_ed25519_key", "/root"};
  for (const auto& p : secrets) {
    if (!fs::exists(p)) {
      if (testing::UnderCI()) ADD_FAILURE() << "missing under CI: " << p;
      GTEST_SKIP() << "missing: " << p;
    }
  }
  std::vector<std::string> args = {"-c", kReadProbe};
  args.insert(args.end(), secrets.begin(), secrets.end());
  const std::string needs = "users /root root\nnames 80\ncertificates True\n";

  // The control: outside the sandbox root reads them all.
  auto plain = sandboxed(kPython, args);
  plain.strict_sandbox = false;
  SupervisedCommand host(build(plain), supervisorDir_);
  ASSERT_TRUE(host.finish());
  std::string all;
  for (const auto& p : secrets) all += p + " ok\n";
  EXPECT_EQ(host.out(), all + needs) << host.err();

  // Inside, at Workspace Write and with network allowed alike: the files are stand-ins root
  // cannot open (EACCES), the home of root is not there at all (the command's home is the
  // test's); users, groups, name
  // resolution and certificates still work.
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "with network" : "without network");
    auto o = sandboxed(kPython, args);
    o.allow_network = network;
    SupervisedCommand run(build(o), supervisorDir_);
    ASSERT_EQ(run.error(), "");
    auto st = run.finish();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << run.err();
    const std::string eacces = " errno " + std::to_string(EACCES) + "\n";
    EXPECT_EQ(run.out(), "/etc/shadow" + eacces + "/etc/gshadow" + eacces + "/etc/ssh/ssh_host_ed25519_key" +
                             eacces + "/root errno " + std::to_string(ENOENT) + "\n" + needs)
        << run.err();
  }
}

}  // namespace
}  // namespace quarnel::commands
