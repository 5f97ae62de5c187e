/*
 * Runs real commands through the execution service's foreground call and checks what comes back: a
 * status, plus a result record that is filled in even when the status is an error. The fixture
 * opens one service per test on a temporary base folder and makes a project folder under it as the
 * command root. A test builds a request, changes the fields under test and calls foreground, which
 * blocks until the run is over. To act on a command while it runs, a test makes the call in
 * std::async and watches for a file the command writes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "commands/execution_service.h"
#include "commands/process_container.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;

class ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = newCommandRuntimeExecutionService(base_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use svc_ without
    // checking it for null.
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    root_ = base_.Sub("project");
    std::filesystem::create_directories(root_);
  }

  // A Full Access request: run plain, with the user's environment.
  commandRuntimeRequest plain(std::string command, std::vector<std::string> args) {
    commandRuntimeRequest req;
    req.CanvasID = "canvas-1";
    req.RootAlias = "canvas";
    req.RootPath = root_;
    req.Command = std::move(command);
    req.Args = std::move(args);
    req.PermissionLevel = 6;
    req.AllowNetwork = true;
    return req;
  }

  // A Workspace Write request: always in the sandbox, loopback only.
  commandRuntimeRequest confined(std::string command, std::vector<std::string> args) {
    // Level and network have to change together: RefusalsBeforeLaunch shows that level 5 with
    // AllowNetwork still true is refused with NETWORK_NOT_ALLOWED.
    commandRuntimeRequest req = plain(std::move(command), std::move(args));
    req.PermissionLevel = 5;
    req.AllowNetwork = false;
    req.StrictSandbox = true;
    return req;
  }

  // The service names the folder after the command id it gave the run, below one folder per
  // canvas, so the path is known only once the result is there.
  std::string scratchOf(const commandRuntimeResult& r, const std::string& canvas = "canvas-1") {
    return svc_->tmpDir() + "/" + canvas + "/" + r.CommandID;
  }

  // Waits for a condition: finished scratch folders are removed by the service's sweeper
  // shortly after the run, a started command writes its first file.
  static bool eventually(const std::function<bool()>& cond) {
    // Generous: a loaded machine may take seconds to start or sweep a command.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checks once more after the deadline, because the condition may have come true during the
    // last sleep.
    return cond();
  }
  static bool goneSoon(const std::string& p) {
    return eventually([&] { return !std::filesystem::exists(p); });
  }

  // The failure added under CI is not fatal, so the caller still goes on to skip, but gtest
  // reports a test with a recorded failure as failed. A CI machine without the sandbox therefore
  // cannot pass by skipping.
  static bool sandboxAvailable() {
    if (std::filesystem::exists("/usr/bin/bwrap")) return true;
    if (testing::UnderCI()) ADD_FAILURE() << "bubblewrap is required under CI";
    return false;
  }

  testing::TempDir base_;
  std::string root_;
  std::unique_ptr<commandRuntimeExecutionService> svc_;
};

TEST_F(ForegroundTest, EchoSucceedsAndItsScratchFolderGoes) {
  auto run = svc_->foreground(CancelToken(), plain("echo", {"hi"}));
  ASSERT_TRUE(run.status) << run.status.error().text();
  const auto& r = run.result;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "hi\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.StdoutBytes, 3);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Signal, "");
  EXPECT_EQ(r.CommandFilesystemScope, "host");
  EXPECT_EQ(r.Cwd, ".");
  EXPECT_TRUE(HasPrefix(r.CommandID, "cmd-"));
  EXPECT_EQ(r.CommandID.size(), 36u);
  EXPECT_TRUE(goneSoon(scratchOf(r)));
  EXPECT_TRUE(goneSoon(svc_->tmpDir() + "/canvas-1"));
  EXPECT_EQ(svc_->foregroundCount(), 0u);
}

TEST_F(ForegroundTest, NonzeroExitAndStandardInput) {
  // The shell starts and ends normally, yet a nonzero exit still counts as a failed status.
  // Output, exit code and error are all read from the result.
  auto run = svc_->foreground(CancelToken(), plain("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_FALSE(run.status);
  const auto& r = run.result;
  EXPECT_EQ(r.Status, "exit");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(*r.Error, (commandRuntimeError{"COMMAND_EXIT_NONZERO", "exit status 3", false}));

  auto req = plain("cat", {});
  // The explicit length carries the text past its embedded NUL; built from the bare literal, the
  // string would end there after 17 bytes. Comparing the whole of Stdout with it shows that input
  // and output are handled by length.
  req.Stdin = std::string("line one\nline two\0 and a NUL", 27);
  auto cat = svc_->foreground(CancelToken(), req);
  ASSERT_TRUE(cat.status);
  EXPECT_EQ(cat.result.Stdout, req.Stdin);
}

TEST_F(ForegroundTest, LargeOutputIsCutButCounted) {
  // Each line from yes is 10 bytes, so head passes on 30000 of them. The shell's exit status is
  // that of the final echo, so yes being cut off by the closed pipe does not fail the run.
  auto run = svc_->foreground(CancelToken(), plain("sh", {"-c", "yes abcdefghi | head -c 300000; echo done >&2"}));
  ASSERT_TRUE(run.status) << run.status.error().text();
  const auto& r = run.result;
  EXPECT_EQ(r.StdoutBytes, 300000);
  EXPECT_TRUE(r.StdoutTruncated);
  // The kept part is 204800 bytes (200 × 1024) and the marker adds 15, so 204815 bytes come back,
  // while StdoutBytes still reports the 300000 that were written.
  ASSERT_EQ(r.Stdout.size(), 204800u + std::string("\n...[truncated]").size());
  EXPECT_TRUE(HasSuffix(r.Stdout, "\n...[truncated]"));
  EXPECT_EQ(r.Stdout.substr(0, 20), "abcdefghi\nabcdefghi\n");
  EXPECT_EQ(r.Stderr, "done\n");
  EXPECT_FALSE(r.StderrTruncated);
}

TEST_F(ForegroundTest, TimeLimitKillsACommandThatIgnoresTheTerminateSignal) {
  // An ignored signal stays ignored across exec, so the sleep disregards SIGTERM as the shell does
  // and only the later SIGKILL can end them.
  auto req = plain("sh", {"-c", "trap '' TERM; echo started; sleep 30; echo never"});
  req.Timeout = 1s;
  auto run = svc_->foreground(CancelToken(), req);
  ASSERT_FALSE(run.status);
  const auto& r = run.result;
  EXPECT_EQ(r.Status, "timeout") << EncodeJSON(commandRuntimeResultJSON(r));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_EQ(r.Signal, "SIGKILL");
  EXPECT_FALSE(r.ExitCode);
  EXPECT_EQ(r.Stdout, "started\n");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(*r.Error, (commandRuntimeError{"COMMAND_TIMEOUT", "命令执行超时，进程树已清理", true}));
  // The 1 s limit and the wait between SIGTERM and SIGKILL together have to reach about 3 s; 100
  // ms is allowed for timing. A shorter run would mean that the command was not given its grace
  // period.
  EXPECT_GE(r.DurationMs, 3000 - 100);
  EXPECT_TRUE(goneSoon(scratchOf(r)));
}

TEST_F(ForegroundTest, CallerCancellationAndDeadline) {
  // The shell writes its own id and then becomes the sleep through exec, so pid.txt names the
  // process that is still running when the cancellation comes.
  testing::WriteFileOrDie(root_ + "/pid.sh", "echo $$ > pid.txt\nexec sleep 30\n");
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return svc_->foreground(CancelToken(stop.get_token()), plain("sh", {"pid.sh"}));
  });
  for (int i = 0; i < 200 && testing::ReadFileOrEmpty(root_ + "/pid.txt").empty(); ++i) std::this_thread::sleep_for(10ms);
  int pid = std::stoi(testing::ReadFileOrEmpty(root_ + "/pid.txt"));
  stop.request_stop();
  auto run = pending.get();
  const auto& r = run.result;
  EXPECT_EQ(r.Status, "cancelled") << EncodeJSON(commandRuntimeResultJSON(r));
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Signal, "SIGTERM");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(*r.Error, (commandRuntimeError{"COMMAND_CANCELLED", "命令已取消，进程树已清理", true}));
  // Signal 0 delivers nothing and only looks the process up. ESRCH means it is gone and reaped as
  // well, since an unreaped zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A deadline carried by the caller's token counts as a time-out, not as a cancellation, although
  // req.Timeout is left unset.
  auto late = svc_->foreground(CancelToken::WithTimeout({}, 300ms), plain("sleep", {"30"}));
  EXPECT_EQ(late.result.Status, "timeout") << EncodeJSON(commandRuntimeResultJSON(late.result));
  EXPECT_TRUE(late.result.TimedOut);
  EXPECT_EQ(late.result.Error->Code, "COMMAND_TIMEOUT");
}

TEST_F(ForegroundTest, DetachingIsRefusedBeforeLaunch) {
  // Three spellings are caught from the command line alone: nohup as the program, an & inside the
  // script text and an & as an argument of its own.
  std::vector<commandRuntimeRequest> reqs = {
      plain("nohup", {"sleep", "1"}),
      plain("sh", {"-c", "sleep 1 &"}),
      plain("sh", {"-c", "sleep 1", "&", "x"}),
  };
  for (const auto& req : reqs) {
    auto run = svc_->foreground(CancelToken(), req);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.result.Status, "error");
    EXPECT_EQ(*run.result.Error, (commandRuntimeError{"BACKGROUND_PROCESS_REQUIRES_MANAGED_API",
                                                       "后台常驻命令必须使用 start_runtime_process", false}));
    EXPECT_EQ(run.result.DurationMs, 0);
    EXPECT_FALSE(run.result.ExitCode);
  }
  EXPECT_FALSE(std::filesystem::exists(svc_->tmpDir() + "/canvas-1"));
}

TEST_F(ForegroundTest, LeftoverBackgroundChildIsKilledAndTheRunFails) {
  // The & sits in a script file because a command line holding it would be refused before launch.
  // All three streams of the sleep are redirected, so it does not keep the run's output open once
  // the shell has ended.
  testing::WriteFileOrDie(root_ + "/bg.sh", "sleep 30 >/dev/null 2>&1 </dev/null &\necho $! > child.txt\necho parent\n");
  auto run = svc_->foreground(CancelToken(), plain("sh", {"bg.sh"}));
  ASSERT_FALSE(run.status);
  const auto& r = run.result;
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Signal, "SIGTERM");
  EXPECT_EQ(r.Stdout, "parent\n");
  // The shell's own last command succeeded, but the result carries no exit code: the leftover
  // decides the outcome.
  EXPECT_FALSE(r.ExitCode);
  EXPECT_EQ(*r.Error, (commandRuntimeError{"BACKGROUND_PROCESS_REQUIRES_MANAGED_API",
                                            "命令退出后仍有后台进程，必须使用 start_runtime_process", false}));
  int child = std::stoi(testing::ReadFileOrEmpty(root_ + "/child.txt"));
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ForegroundTest, LeftoverHoldingTheOutputRunsIntoTheTimeLimit) {
  // Unlike bg.sh, the sleep inherits the command's output here, so the output stays open after the
  // shell has ended.
  testing::WriteFileOrDie(root_ + "/hold.sh", "sleep 30 &\necho $! > child.txt\n");
  auto req = plain("sh", {"hold.sh"});
  req.Timeout = 1s;
  auto run = svc_->foreground(CancelToken(), req);
  if (commandRuntimeContainment() == commandContainment::kLauncher) {
    // The descendant launcher ends what the command left the moment it ends, so the output
    // closes and the leftover is reported rather than waited for.
    EXPECT_EQ(run.result.Status, "error");
    EXPECT_EQ(run.result.Error->Code, "BACKGROUND_PROCESS_REQUIRES_MANAGED_API");
  } else {
    EXPECT_EQ(run.result.Status, "timeout");
    EXPECT_EQ(run.result.Error->Code, "COMMAND_TIMEOUT");
  }
  int child = std::stoi(testing::ReadFileOrEmpty(root_ + "/child.txt"));
  EXPECT_EQ(::kill(child, 0), -1) << EncodeJSON(commandRuntimeResultJSON(run.result));
}

TEST_F(ForegroundTest, RefusalsBeforeLaunch) {
  struct Case {
    commandRuntimeRequest req;
    std::string code;
    std::string message;
  };
  auto emptyCommand = plain("  ", {});
  auto dotRoot = plain("echo", {});
  dotRoot.RootPath = " . ";
  auto network = confined("echo", {});
  network.AllowNetwork = true;
  auto legacy = confined("echo", {});
  legacy.LegacyHost = true;
  auto escape = confined("echo", {});
  escape.Cwd = "../x";
  auto env = plain("echo", {});
  // The refusal quotes the key and not the value, so secret-value must not turn up in the message
  // compared below.
  env.Env = {{"QUARNEL_X", "secret-value"}};
  auto missing = plain("no-such-command-xyz", {});
  std::vector<Case> cases = {
      {emptyCommand, "COMMAND_NOT_FOUND", "command 不能为空"},
      {dotRoot, "PATH_NOT_FOUND", "命令根目录不可用"},
      {network, "NETWORK_NOT_ALLOWED", "当前权限不允许联网"},
      {legacy, "COMMAND_NOT_ALLOWED", "只有 Full Access 可使用旧版 Windows 主机命令范围"},
      {escape, "PATH_TRAVERSAL_BLOCKED", "cwd 路径越界"},
      {env, "ENV_KEY_NOT_ALLOWED", "环境变量不可覆盖 Quarnel 内部控制键: QUARNEL_X"},
      {missing, "COMMAND_NOT_FOUND", "未在当前执行环境 PATH 中找到命令: no-such-command-xyz"},
  };
  for (const auto& c : cases) {
    auto run = svc_->foreground(CancelToken(), c.req);
    ASSERT_FALSE(run.status) << c.code;
    EXPECT_EQ(run.result.Status, "error");
    ASSERT_TRUE(run.result.Error);
    EXPECT_EQ(run.result.Error->Code, c.code);
    EXPECT_EQ(run.result.Error->Message, c.message);
    EXPECT_EQ(run.result.DurationMs, 0);
    json m = commandRuntimeResultMap(run.result);
    EXPECT_EQ(m["schemaVersion"], 2);
    EXPECT_TRUE(m["exitCode"].is_null());
  }
  // A root that is not a directory reaches the result through the mapping.
  testing::WriteFileOrDie(root_ + "/file", "x");
  auto fileRoot = plain("echo", {});
  fileRoot.RootPath = root_ + "/file";
  auto run = svc_->foreground(CancelToken(), fileRoot);
  EXPECT_EQ(run.status.error().text(), "命令根目录不是目录");
  EXPECT_EQ(*run.result.Error, (commandRuntimeError{"COMMAND_EXIT_NONZERO", "命令根目录不是目录", false}));
  // Nothing was left behind in the scratch area.
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(svc_->tmpDir()); }));
}

TEST_F(ForegroundTest, FullAccessCommandsTakeTheHomeLeaseInTurn) {
  // Each run appends "start" and "end" around a short pause; run in turn the lines alternate.
  auto req = plain("sh", {"-c", "echo start >> log.txt; sleep 0.2; echo end >> log.txt"});
  auto a = std::async(std::launch::async, [&] { return svc_->foreground(CancelToken(), req); });
  auto b = std::async(std::launch::async, [&] { return svc_->foreground(CancelToken(), req); });
  EXPECT_TRUE(a.get().status);
  EXPECT_TRUE(b.get().status);
  EXPECT_EQ(testing::ReadFileOrEmpty(root_ + "/log.txt"), "start\nend\nstart\nend\n");
}

TEST_F(ForegroundTest, CloseStopsARunningCommand) {
  std::promise<void> started;
  testing::WriteFileOrDie(root_ + "/wait.sh", "echo up > up.txt\nsleep 30\n");
  auto pending = std::async(std::launch::async, [&] { return svc_->foreground(CancelToken(), plain("sh", {"wait.sh"})); });
  // The command may write its file before the service has recorded it as running.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ + "/up.txt") && svc_->foregroundCount() == 1; }));
  EXPECT_TRUE(svc_->Close());
  auto run = pending.get();
  // Neither the caller's token nor a time limit ended this run, so the result shows a nonzero exit
  // and not cancelled or timeout.
  EXPECT_EQ(run.result.Status, "exit") << EncodeJSON(commandRuntimeResultJSON(run.result));
  EXPECT_EQ(run.result.Error->Code, "COMMAND_EXIT_NONZERO");
  EXPECT_EQ(svc_->foregroundCount(), 0u);
}

TEST_F(ForegroundTest, ConfinedCommandGetsTheTaskEnvironment) {
  if (!sandboxAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
  testing::ScopedEnv secret("QUARNEL_TEST_SECRET", "s3cret");
  std::filesystem::create_directories(root_ + "/src");
  // Prints four lines: home, path, working folder and the number of environment lines that hold
  // QUARNEL_. grep -c exits with 1 when it counts 0, which is the expected count, and || true
  // keeps that from failing the run.
  auto req = confined("sh", {"-lc", "echo $HOME; echo $PATH; pwd; env | grep -c QUARNEL_ || true"});
  req.Cwd = "./src";
  auto run = svc_->foreground(CancelToken(), req);
  ASSERT_TRUE(run.status) << run.status.error().text() << "\n" << run.result.Stderr;
  const auto& r = run.result;
  EXPECT_EQ(r.CommandFilesystemScope, "canvas");
  EXPECT_EQ(r.Cwd, "src");
  auto lines = Split(r.Stdout, "\n");
  ASSERT_GE(lines.size(), 4u) << r.Stdout;
  EXPECT_TRUE(HasPrefix(lines[0], scratchOf(r))) << lines[0];
  EXPECT_TRUE(HasSuffix(lines[0], "/home"));
  EXPECT_TRUE(HasPrefix(lines[1], root_ + "/node_modules/.bin:")) << lines[1];
  EXPECT_EQ(lines[2], root_ + "/src");
  EXPECT_EQ(lines[3], "0");
  // The output names the scratch folder, so it is kept.
  EXPECT_TRUE(std::filesystem::exists(scratchOf(r)));

  auto quiet = svc_->foreground(CancelToken(), confined("echo", {"hi"}));
  ASSERT_TRUE(quiet.status) << EncodeJSON(commandRuntimeResultJSON(quiet.result));
  EXPECT_EQ(quiet.result.Stdout, "hi\n");
  EXPECT_TRUE(goneSoon(scratchOf(quiet.result)));
  // Checked after the quiet run's folder has been swept, so the first folder has outlasted a later
  // sweep.
  EXPECT_TRUE(std::filesystem::exists(scratchOf(r)));
}

}  // namespace
}  // namespace quarnel::commands

namespace quarnel::commands {
namespace {

TEST_F(ForegroundTest, ConfinedLeftoverIsStopped) {
  if (!sandboxAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
  testing::WriteFileOrDie(root_ + "/bg.sh", "sleep 30 >/dev/null 2>&1 </dev/null &\necho parent\n");
  auto req = confined("sh", {"bg.sh"});
  // The limit is far below the sleep's 30 s, so a run that waited for the leftover would end as
  // timeout and fail the status check.
  req.Timeout = 5s;
  auto run = svc_->foreground(CancelToken(), req);
  EXPECT_EQ(run.result.Status, "error") << run.result.Stdout << run.result.Stderr;
  ASSERT_TRUE(run.result.Error);
  EXPECT_EQ(run.result.Error->Code, "BACKGROUND_PROCESS_REQUIRES_MANAGED_API");
  EXPECT_EQ(run.result.Signal, "SIGTERM");
  EXPECT_EQ(run.result.Stdout, "parent\n");
}

// The command climbs two levels from its HOME to the run's scratch folder, where the supervisor
// script has a folder of its own. The redirection has to fail: then echo wrote is not reached,
// stdout is empty, the shell's complaint is on stderr and the exit is nonzero.
TEST_F(ForegroundTest, ConfinedCommandCannotRewriteItsSupervisorEvenWhenTheRootHoldsIt) {
  if (!sandboxAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
  // The root is the base directory itself, so the scratch area lies inside the writable root.
  auto req = confined("sh", {"-c", "echo changed > \"$HOME/../../supervisor/command-supervisor.sh\" && echo wrote"});
  req.RootPath = base_.path();
  auto run = svc_->foreground(CancelToken(), req);
  EXPECT_EQ(run.result.Status, "exit") << run.result.Stdout << run.result.Stderr;
  EXPECT_EQ(run.result.Stdout, "");
  EXPECT_NE(run.result.Stderr, "");
}

TEST_F(ForegroundTest, ConfinedTimeLimit) {
  if (!sandboxAvailable()) GTEST_SKIP() << "bubblewrap is not installed";
  // The limit also covers the sandbox's start, which takes a second or more on a loaded
  // machine: every run must end as a time-out, and the limit grows until one run gets far
  // enough to print, which shows that what was printed before the kill is kept.
  auto req = confined("sh", {"-c", "trap '' TERM; echo started; sleep 30"});
  std::string printed;
  for (auto limit : {1s, 3s, 9s, 27s}) {
    req.Timeout = limit;
    auto slow = svc_->foreground(CancelToken(), req);
    EXPECT_EQ(slow.result.Status, "timeout") << EncodeJSON(commandRuntimeResultJSON(slow.result));
    EXPECT_FALSE(slow.result.ExitCode);
    // SIGTERM may end a run whose shell has not yet set its trap; once the trap is set, SIGKILL is
    // needed.
    EXPECT_TRUE(slow.result.Signal == "SIGTERM" || slow.result.Signal == "SIGKILL") << slow.result.Signal;
    printed = slow.result.Stdout;
    if (!printed.empty()) break;
  }
  EXPECT_EQ(printed, "started\n");
}

}  // namespace
}  // namespace quarnel::commands
