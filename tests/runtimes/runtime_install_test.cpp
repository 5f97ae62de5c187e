/*
 * Runs the streaming command runner against real /bin/sh children, then drives whole runtime
 * installs and app dependency installs in which pip is a stub. The install tests share a fixture
 * that builds a managed Python below a temporary folder; a test first tells the stub how to behave
 * through its control settings, then runs the install, then compares the returned result with the
 * emitted events, the log file and the stub's record of its calls. Runner timings and install
 * limits outlive the call that sets them, so they are put back to defaults for later tests.
 */
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "runtimes/runtime_install.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/spawn.h"
#include "runtimes/app_environment.h"
#include "runtimes/runtime_env_fixture.h"
#include "runtimes/runtime_fakes.h"
#include "runtimes/runtime_runner.h"
#include "runtimes/runtime_status.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOrEmpty;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteExecutable;
using Names = std::vector<std::string>;

// Waits (generously) until the condition holds.
template <class F>
bool Eventually(F f) {
  // Up to 3000 polls with 10 ms between them, so a condition that never holds costs about 30
  // seconds before the caller sees false.
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Reads the state letter from /proc, counting a zombie as gone: a killed orphan keeps its entry
// until its new parent reaps it. The search for ')' runs from the end because the command name
// between the parentheses may itself contain one. In "42 (sh) Z 1" it is at index 6, so the state
// is at index 8.
bool ProcessGone(int pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---- The streaming runner on real shell children ----

TEST(RuntimeRunner, StreamsLinesAndReportsTheStderrTail) {
  struct Case {
    std::string name, script, error;
    Names lines;  // "stream: line"
  };
  // Text without a final newline still arrives as a line ("tail"), and a blank stderr line reaches
  // the callback but is left out of the error text, as "l1\nl2" shows.
  const Case cases[] = {
      {"success", "echo out; echo err >&2; printf 'tail'", "", {"stdout: out", "stderr: err", "stdout: tail"}},
      {"two stderr lines", "echo l1 >&2; echo ' ' >&2; echo l2 >&2; exit 3", "exit status 3: l1\nl2",
       {"stderr: l1", "stderr:  ", "stderr: l2"}},
      {"no stderr", "echo only-out; exit 4", "exit status 4", {"stdout: only-out"}},
  };
  for (const auto& c : cases) {
    Names got;
    auto st = runStreamingCommandWithEnv(CancelToken(), [&](const std::string& s, const std::string& l) {
      got.push_back(s + ": " + l);
    }, {}, "/bin/sh", {"-c", c.script});
    // Lines of one stream keep their order; the two streams may interleave.
    Names out, err, wantOut, wantErr;
    for (const auto& l : got) (HasPrefix(l, "stdout") ? out : err).push_back(l);
    for (const auto& l : c.lines) (HasPrefix(l, "stdout") ? wantOut : wantErr).push_back(l);
    EXPECT_EQ(out, wantOut) << c.name;
    EXPECT_EQ(err, wantErr) << c.name;
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.name;
  }

  // Twelve stderr lines are kept, at most 2048 bytes of them.
  auto st = runStreamingCommandWithEnv(CancelToken(), {}, {}, "/bin/sh",
                                       {"-c", "for i in $(seq 1 20); do echo e$i >&2; done; exit 1"});
  ASSERT_FALSE(st);
  // 20 lines minus the first 8 leaves the 12 from e9 to e20.
  EXPECT_EQ(st.error().text(), "exit status 1: e9\ne10\ne11\ne12\ne13\ne14\ne15\ne16\ne17\ne18\ne19\ne20");
  st = runStreamingCommandWithEnv(CancelToken(), {}, {}, "/bin/sh",
                                  {"-c", "for i in 1 2 3; do head -c 1000 /dev/zero | tr '\\0' a >&2; echo >&2; done; "
                                         "exit 1"});
  ASSERT_FALSE(st);
  // Three lines of 1000 bytes joined by two newlines make 3002 bytes, so the 2048 limit cuts them;
  // the exit status text in front is not counted in it.
  EXPECT_EQ(st.error().text().size(), std::string("exit status 1: ").size() + 2048);

  // A given environment replaces the program's.
  Names env;
  ASSERT_TRUE(runStreamingCommandWithEnv(CancelToken(), [&](const std::string&, const std::string& l) {
    env.push_back(l);
  }, {"ONLY=1"}, "/usr/bin/env", {}));
  EXPECT_EQ(env, (Names{"ONLY=1"}));
}

TEST(RuntimeRunner, AnEndedTokenStopsTheWholeGroup) {
  SetRunnerTimings({std::chrono::milliseconds(200), std::chrono::milliseconds(2000)});
  TempDir dir;
  // The leader ignores the terminate signal; its child would outlive a plain kill of it.
  const std::string pids = dir.Sub("pids");
  std::stop_source stop;
  // The run blocks this thread, so the stop has to come from another. It waits for the pid file,
  // since a stop before both processes exist would prove nothing about the group; if the file
  // never appears, the wait still ends and the run is cancelled.
  std::thread canceller([&] {
    Eventually([&] { return !ReadFileOrEmpty(pids).empty(); });
    stop.request_stop();
  });
  // The ignored TERM is inherited by the background sleep, so neither process ends on that signal.
  // The shell writes its own pid and the child's on one line for the checks that follow.
  auto st = runStreamingCommandWithEnv(CancelToken(stop.get_token()), {}, {}, "/bin/sh",
                                       {"-c", "trap '' TERM; sleep 1000 & echo $$ $! > " + pids + "; wait; wait"});
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  std::istringstream in(ReadFileOrEmpty(pids));
  int leader = 0, child = 0;
  in >> leader >> child;
  // If no pids were read both stay 0, and ProcessGone(0) would be true because /proc/0 does not
  // exist, so the checks below would pass without testing anything.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Eventually([&] { return !proc::GroupAlive(leader) || ProcessGone(child); }));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  SetRunnerTimings({});

  // A deadline gives the deadline text, whatever the child's own end.
  auto late = runStreamingCommandWithEnv(CancelToken().WithTimeout(std::chrono::milliseconds(300)), {}, {},
                                         "/bin/sh", {"-c", "sleep 1000"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context deadline exceeded");
}

// ---- Installs with pip replaced by a stand-in ----

class RuntimeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing::ManagedPythonFixture>(base_.Sub("runtimes"));
    REQUIRE_COMPONENT(env_->error);
    env_->SystemSitePackages(false);
    env_->InstallStubPip(base_.Sub("pip-control.json"));
    env_->Control({{"record", base_.Sub("pip-calls")}});
  }
  // Runs after a failed ASSERT too, so a shortened pip limit cannot reach the next test.
  void TearDown() override { SetRuntimeInstallLimits({}); }

  // Returns the stub's calls, one string per line of its record file. Each line is a JSON array of
  // arguments, joined here with single spaces; no file gives an empty list.
  Names PipCalls() {
    Names calls;
    std::istringstream in(ReadFileOrEmpty(base_.Sub("pip-calls")));
    for (std::string line; std::getline(in, line);) {
      json args = json::parse(line);
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      calls.push_back(joined);
    }
    return calls;
  }
  // Gives lines.size() when the line is absent, so "< size()" tests presence and "== size()"
  // absence.
  static size_t IndexOf(const Names& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  TempDir base_;
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::unique_ptr<testing::ManagedPythonFixture> env_;
  testing::RecordingSink sink_;
};

TEST_F(RuntimeInstallTest, AnalysisRepairsTheBaseFirstAndEndsReady) {
  auto result = RuntimeInstall(base_.path(), &sink_, "advanced-analysis-runtime");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, "installed") << result->error;
  EXPECT_EQ(result->runtime.status, "installed");
  const Names& logs = result->logs;
  const std::string pipPrefix = "> " + env_->interpreter + " -m pip --isolated install --disable-pip-version-check --no-input ";
  const size_t repair = IndexOf(logs, "[Info] 先修复基础运行环境...");
  const size_t basePip = IndexOf(logs, pipPrefix + "Pillow typer rich");
  const size_t ownPip = IndexOf(logs, pipPrefix + "pandas numpy openpyxl");
  ASSERT_LT(repair, logs.size());
  EXPECT_LT(repair, basePip);
  EXPECT_LT(basePip, ownPip);
  // An absent line has index logs.size(), so this bound and the two comparisons before it together
  // prove that all three lines are there, in order.
  ASSERT_LT(ownPip, logs.size());
  EXPECT_EQ(logs.back(), "[Done] Runtime ready.");
  // The stand-in got exactly the install arguments: no "--user" in a virtual environment.
  EXPECT_EQ(PipCalls(), (Names{"--isolated install --disable-pip-version-check --no-input Pillow typer rich",
                               "--isolated install --disable-pip-version-check --no-input pandas numpy openpyxl"}));

  // Every line reached the event stream and the runtime's log.
  auto events = sink_.payloads(kEventRuntimeLog);
  ASSERT_EQ(events.size(), logs.size());
  EXPECT_EQ(events.back(), (json{{"runtimeId", "advanced-analysis-runtime"}, {"stream", "system"},
                                 {"line", "[Done] Runtime ready."}}));
  const std::string file = ReadFileOrEmpty(base_.Sub("runtimes/logs/advanced-analysis-runtime/runtime.log"));
  EXPECT_NE(file.find("[system] [Info] 先修复基础运行环境..."), std::string::npos);
  EXPECT_TRUE(HasSuffix(file, "[system] [Done] Runtime ready.\n"));
  // The re-detection at the end recorded all five.
  for (const auto& spec : platformRuntimeSpecs()) {
    EXPECT_TRUE(fs::exists(runtimeStatusPath(base_.path(), spec.ID))) << spec.ID;
  }

  // Installing the base runtime now never repairs it first.
  auto again = RuntimeInstall(base_.path(), &sink_, "base-runtime");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "builtin");
  EXPECT_EQ(IndexOf(again->logs, "[Info] 先修复基础运行环境..."), again->logs.size());
}

// A failed install is still a value, with status "failed" and the reason in error, while an
// unknown runtime id makes the call itself fail. No case installs anything, so each one starts
// with the same packages absent.
TEST_F(RuntimeInstallTest, FailuresBecomeResults) {
  struct Case {
    std::string name;
    json control;
    std::string errorPrefix;
  };
  // In the first case pip itself succeeds and the check after it finds the packages absent; in the
  // other two pip's exit status and stderr become the error.
  const Case cases[] = {
      {"pip installs nothing", {{"install", false}}, "缺少组件：Pillow、typer、rich"},
      {"pip fails with two stderr lines", {{"stderr", {"l1", "l2"}}, {"exit", 3}, {"install", false}},
       "exit status 3: l1\nl2"},
      {"pip fails silently", {{"exit", 2}, {"install", false}}, "exit status 2"},
  };
  for (const auto& c : cases) {
    env_->Control(c.control);
    auto result = RuntimeInstall(base_.path(), &sink_, " base-runtime ");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->runtimeId, " base-runtime ");
    EXPECT_EQ(result->status, "failed") << c.name;
    EXPECT_TRUE(HasPrefix(result->error, c.errorPrefix)) << c.name << ": " << result->error;
    EXPECT_EQ(result->logs.back(), "[Failed] " + result->error) << c.name;
    EXPECT_EQ(result->runtime.status, "repair_required") << c.name;
  }
  // The id as passed names no log folder.
  EXPECT_FALSE(fs::exists(base_.Sub("runtimes/logs")));

  EXPECT_EQ(RuntimeInstall(base_.path(), &sink_, "x").error().text(), "未知运行环境: x");
}

TEST_F(RuntimeInstallTest, LogsKeepTwoHundredLinesAndAStepPastItsLimitStopsItsGroup) {
  env_->Control({{"lines", 250}, {"install", true}});
  auto result = RuntimeInstall(base_.path(), nullptr, "base-runtime");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "builtin") << result->error;
  // The 250 pip lines exceed what a result keeps, so the oldest are dropped there, while the log
  // file holds the first and last of them.
  ASSERT_EQ(result->logs.size(), 200u);
  EXPECT_EQ(result->logs.back(), "[Done] Runtime ready.");
  const std::string file = ReadFileOrEmpty(base_.Sub("runtimes/logs/base-runtime/runtime.log"));
  EXPECT_NE(file.find("[stdout] line 1\n"), std::string::npos);
  EXPECT_NE(file.find("[stdout] line 250\n"), std::string::npos);

  // Hide the stand-in's installs again and let it hang past a shortened limit.
  fs::remove_all(env_->site + "/Pillow-1.0.0.dist-info");
  RuntimeInstallLimits limits;
  // Long enough for the stub to start and write its pids before the limit ends it; the other
  // limits keep their defaults.
  limits.pipRun = std::chrono::seconds(5);
  SetRuntimeInstallLimits(limits);
  SetRunnerTimings({std::chrono::milliseconds(200), std::chrono::milliseconds(2000)});
  env_->Control({{"hang", true}, {"pidfile", base_.Sub("pip-pids")}});
  result = RuntimeInstall(base_.path(), nullptr, "base-runtime");
  SetRunnerTimings({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "failed");
  EXPECT_EQ(result->error, "context deadline exceeded");
  std::istringstream in(ReadFileOrEmpty(base_.Sub("pip-pids")));
  int leader = 0, child = 0;
  in >> leader >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(leader) && ProcessGone(child); }));
}

TEST_F(RuntimeInstallTest, AppEnvironmentsCheckAndInstall) {
  // The built-in table of an app without a manifest.
  auto tolvarine = legacyEnvDependencySpecs("tolvarine");
  ASSERT_TRUE(tolvarine);
  ASSERT_EQ(tolvarine->size(), 4u);
  EnvCheckResult checked = EnvCheck("tolvarine", *tolvarine);
  EXPECT_FALSE(checked.allInstalled);
  EXPECT_EQ(checked.dependencies[0].status, "installed");
  EXPECT_TRUE(HasPrefix(checked.dependencies[0].version, "v3.")) << checked.dependencies[0].version;
  EXPECT_EQ(checked.dependencies[1].status, "missing");

  envDependencySpec scripted{"tool", "T", "", "Tool", "", false, "", "print('1.2')", {"toolpkg"}};
  envDependencySpec python{"python", "Py", "", "Python 3", "", true, "", "raise SystemExit(1)", {}};
  envDependencySpec bare{"bare", "B", "", "Bare", "", false, "", "", {"barepkg"}};
  EXPECT_EQ(checkEnvDependency(scripted).version, "1.2");
  EXPECT_EQ(checkEnvDependency(python).status, "installed");  // the script is not used
  EXPECT_EQ(checkEnvDependency(bare).status, "missing");

  auto refused = EnvInstall(&sink_, "app", "python", {python, scripted});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Python 3 需要由用户安装系统运行时");
  EXPECT_EQ(EnvInstall(&sink_, "app", "nope", {python}).error().text(), "未知依赖项: nope");
  // Checked before any install runs, as the sink collects events for the whole test: both refusals
  // came before a first log line.
  EXPECT_TRUE(sink_.payloads(kEventEnvLog).empty());

  // Without a check script the dependency never passes its check.
  auto failed = EnvInstall(&sink_, "app", "bare", {bare});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "安装命令完成，但依赖检测仍未通过");
  EXPECT_EQ(json(*failed)["dependency"]["status"], "missing");

  // 300 lines of output: the last 200 are kept, every one was emitted.
  env_->Control({{"lines", 300}});
  auto done = EnvInstall(&sink_, "app", "tool", {scripted});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "installed") << done->error;
  ASSERT_EQ(done->logs.size(), 200u);
  EXPECT_EQ(done->logs.back(), "[Done] Component ready.");
  size_t emitted = 0;
  for (const auto& e : sink_.payloads(kEventEnvLog)) {
    // The sink also holds the events of the "bare" install, hence the test of the id; the "line "
    // prefix leaves out the system messages.
    if (e["dependencyId"] == "tool" && HasPrefix(e["line"].get<std::string>(), "line ")) ++emitted;
  }
  EXPECT_EQ(emitted, 300u);
  EXPECT_EQ(done->dependency.version, "1.2");
}

}  // namespace
}  // namespace quarnel::runtimes
