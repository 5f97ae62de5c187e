#include "base/process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.timeout = std::chrono::seconds(30);
  return o;
}

// True once the process is gone (or a zombie nobody has reaped yet).
bool GoneSoon(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunProcessTest, OutputStatusEnvironmentAndFolder) {
  TempDir dir;
  struct Row {
    ProcessOptions options;
    std::string output, errorOutput, status;
  };
  auto combined = Sh("echo out; echo err >&2; exit 3");
  auto separate = combined;
  separate.error_output = ErrorOutputMode::kSeparate;
  auto discard = combined;
  discard.error_output = ErrorOutputMode::kDiscard;
  auto env = Sh("echo \"$FOO|$HOME\"; pwd");
  env.env = std::vector<std::string>{"FOO=bar"};
  env.dir = dir.path();
  auto input = Sh("cat");
  input.input = "hello\nworld";
  auto signaled = Sh("kill -TERM $$");
  const Row rows[] = {
      {combined, "out\nerr\n", "", "exit status 3"},
      {separate, "out\n", "err\n", "exit status 3"},
      {discard, "out\n", "", "exit status 3"},
      {env, "bar|\n" + dir.path() + "\n", "", ""},
      {input, "hello\nworld", "", ""},
      {signaled, "", "", "signal: terminated"},
  };
  for (const auto& r : rows) {
    auto got = RunProcess(r.options);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->output, r.output) << r.options.args[1];
    EXPECT_EQ(got->error_output, r.errorOutput) << r.options.args[1];
    auto st = got->status();
    EXPECT_EQ(st ? "" : st.error().text(), r.status) << r.options.args[1];
  }

  auto missing = RunProcess(ProcessOptions{.program = dir.Sub("nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("fork/exec " + dir.Sub("nope") + ": ", 0), 0u)
      << missing.error().text();
  // A program that exists, run in a folder that does not: the folder is named.
  auto noFolder = RunProcess(ProcessOptions{.program = "/bin/true", .dir = dir.Sub("no-home")});
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().text(), "chdir " + dir.Sub("no-home") + ": no such file or directory");
}

TEST(RunProcessTest, OutputLimitKeepsTheBeginning) {
  auto o = Sh("head -c 200000 /dev/zero | tr '\\0' 'x'; echo tail");
  o.output_limit = 1000;
  auto got = RunProcess(o);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->status());
  EXPECT_EQ(got->output, std::string(1000, 'x'));
  EXPECT_TRUE(got->output_truncated);
}

TEST(RunProcessTest, OutputLimitCanKeepTheEnd) {
  // Combined output whose last line is the one that matters, arriving over many reads.
  // The pieces are written by the shell's own printf, so that a busy machine does not spend the
  // time limit starting hundreds of helper processes.
  auto o = Sh("s=$(printf '%01000d' 0 | tr 0 x); i=0; while [ $i -lt 300 ]; do printf '%s' \"$s\"; i=$((i+1)); done; "
              "echo; echo 'the last line' >&2; exit 3");
  o.output_limit = 100;
  o.keep_output_tail = true;
  auto got = RunProcess(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->exit_code, 3);
  EXPECT_EQ(got->output.size(), 100u);
  EXPECT_TRUE(got->output.ends_with("x\nthe last line\n")) << got->output;
  EXPECT_TRUE(got->output_truncated);

  // Output within the limit is kept whole and not marked.
  o = Sh("echo short");
  o.output_limit = 100;
  o.keep_output_tail = true;
  got = RunProcess(o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->output, "short\n");
  EXPECT_FALSE(got->output_truncated);
}

TEST(RunProcessTest, NewSessionMakesTheChildASessionLeader) {
  auto o = Sh("ps -o sid= -p $$; echo $$");
  o.new_session = true;
  auto got = RunProcess(o);
  ASSERT_TRUE(got);
  std::istringstream in(got->output);
  int sid = 0, pid = 0;
  in >> sid >> pid;
  EXPECT_EQ(sid, pid) << got->output;
  EXPECT_EQ(pid, got->pid);
}

TEST(RunProcessTest, TimeoutAndCancellationStopTheWholeGroup) {
  // A background grandchild in the same group is stopped with the leader.
  auto timed = Sh("sleep 30 & echo $!; wait");
  timed.timeout = std::chrono::milliseconds(300);
  auto got = RunProcess(timed);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->status().error().text(), "context deadline exceeded");
  int grandchild = std::atoi(got->output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneSoon(grandchild));

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto canceled = RunProcess(Sh("sleep 30"), stop.get_token());
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(canceled->canceled);
  EXPECT_EQ(canceled->status().error().text(), "context canceled");

  // A token whose deadline passes ends the run as timed out; a done token starts nothing.
  auto bounded = RunProcess(Sh("sleep 30"), CancelToken::WithTimeout({}, std::chrono::milliseconds(200)));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->status().error().text(), "context deadline exceeded");
  std::stop_source done;
  done.request_stop();
  auto refused = RunProcess(Sh("echo hi"), CancelToken(done.get_token()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "context canceled");

  // With a grace period the terminate signal comes first and a trap may answer it.
  auto graceful = Sh("trap 'echo bye; exit 7' TERM; while :; do sleep 0.05; done");
  graceful.timeout = std::chrono::milliseconds(300);
  graceful.kill_grace = std::chrono::seconds(5);
  auto g = RunProcess(graceful);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->timed_out);
  EXPECT_NE(g->output.find("bye"), std::string::npos);
}

TEST(RunProcessTest, LeftoversOfAFinishedRunDoNotKeepItOpen) {
  // The leader ends at once; its background child holds the output pipe for 30 s.
  auto got = RunProcess(Sh("sleep 30 & echo done"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->status());
  EXPECT_EQ(got->output, "done\n");
  EXPECT_FALSE(got->timed_out);
}

TEST(LookPathTest, Table) {
  TempDir a, b;
  WriteFileOrDie(a.Sub("tool"), "not executable");
  WriteFileOrDie(b.Sub("tool"), "#!/bin/sh\n");
  ::chmod(b.Sub("tool").c_str(), 0755);
  std::filesystem::create_directories(a.Sub("dir-tool"));
  const std::string list = a.path() + "::" + b.path();
  EXPECT_EQ(LookPath("tool", list).value_or(""), b.Sub("tool"));
  EXPECT_EQ(LookPath(b.Sub("tool"), "").value_or(""), b.Sub("tool"));
  auto none = LookPath("dir-tool", list);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "exec: \"dir-tool\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("", list));

  // Empty and relative elements never answer, even when the working folder holds the tool.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(b.path().c_str()), 0);
  auto relative = LookPath("tool", ":.:" + std::string("relative"));
  EXPECT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(relative);
}

TEST(ProcessIdentityTest, ExecutableOfAProcess) {
  auto self = ProcessExecutable(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe").string());
  auto ids = ListProcessIDs();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), ::getpid()), ids->end());
}

}  // namespace
}  // namespace quarnel
