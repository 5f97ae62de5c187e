#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::proc {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Child MustSpawn(SpawnOptions o) {
  auto c = Spawn(o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return std::move(*c);
}

TEST(SpawnTest, PipesArgumentsEnvironmentAndWorkingFolder) {
  SpawnOptions o;
  o.path = "sh";  // looked up on the given PATH
  o.argv = {"sh", "-c", "read line; echo \"$line|$GREETING|$(pwd)\"; echo oops >&2; exit 3"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GREETING=hello"};
  o.cwd = "/";
  o.stdin_mode = Stdio::kPipe;
  Child c = MustSpawn(o);
  ASSERT_EQ(::write(c.stdin_fd(), "from-parent\n", 12), 12);
  c.CloseStdin();
  EXPECT_EQ(ReadAll(c.stdout_fd()), "from-parent|hello|/\n");
  EXPECT_EQ(ReadAll(c.stderr_fd()), "oops\n");
  auto st = c.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->String(), "exit status 3");
}

TEST(SpawnTest, ExtraDescriptorsBecomeThreeOnwardAndNothingElseLeaks) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // deliberately without close-on-exec
  int leaky = ::open("/dev/null", O_RDONLY);  // also inheritable
  ASSERT_GE(leaky, 0);
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "read x <&3; echo \"$x\"; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
  o.extra_fds = {p[0]};
  Child c = MustSpawn(o);
  ASSERT_EQ(::write(p[1], "via-three\n", 10), 10);
  ::close(p[1]);
  std::string out = ReadAll(c.stdout_fd());
  ASSERT_TRUE(c.Wait().has_value());
  ::close(p[0]);
  ::close(leaky);
  // 0, 1, 2, 3 and the descriptor ls itself opens to list the folder.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "via-three\n");
  std::string fds = out.substr(out.find('\n') + 1);
  EXPECT_EQ(fds, "0 1 2 3 4 ") << fds;
}

TEST(SpawnTest, ChildLeadsItsOwnProcessGroupAndSignalsReachTheTree) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "sleep 30 & echo $$ $(ps -o pgid= -p $$); wait"};
  Child c = MustSpawn(o);
  char buf[128] = {};
  ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(buf, "%d %d", &pid, &pgid), 2);
  EXPECT_EQ(pid, c.pid());
  EXPECT_EQ(pgid, c.pid());
  EXPECT_TRUE(GroupAlive(c.pid()));
  ASSERT_TRUE(SignalGroup(c.pid(), SIGKILL).has_value());
  auto st = c.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  // The backgrounded sleep was in the group too; a gone group is success to signal.
  EXPECT_TRUE(SignalGroup(c.pid(), SIGKILL).has_value());
}

TEST(SpawnTest, ChildInANewSessionLeadsItAndItsGroupAndSignalsReachTheTree) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "sleep 30 & echo $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $!); wait"};
  o.new_session = true;
  Child c = MustSpawn(o);
  char buf[128] = {};
  ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  int pid = 0, pgid = 0, sleeperSid = 0;
  ASSERT_EQ(std::sscanf(buf, "%d %d %d", &pid, &pgid, &sleeperSid), 3) << buf;
  EXPECT_EQ(pid, c.pid());
  EXPECT_EQ(pgid, c.pid());
  EXPECT_EQ(sleeperSid, c.pid()) << "the descendants share the new session";
  EXPECT_NE(::getsid(0), c.pid());
  ASSERT_TRUE(SignalGroup(c.pid(), SIGKILL).has_value());
  auto st = c.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
}

// A start that fails names what was missing: the program, or the working folder (a program
// that exists must not be reported missing because its folder is).
TEST(SpawnTest, StartFailuresNameTheProgramOrTheWorkingFolder) {
  quarnel::testing::TempDir dir;
  quarnel::testing::WriteFileOrDie(dir.Sub("plain.txt"), "not a program");
  ASSERT_EQ(::chmod(dir.Sub("plain.txt").c_str(), 0644), 0);
  struct Case {
    std::string name, path, cwd, want;
    bool notExist;
  };
  const std::vector<Case> cases = {
      {"missing program", "/nonexistent/program", "",
       "fork/exec /nonexistent/program: no such file or directory", true},
      {"program that cannot run", dir.Sub("plain.txt"), "",
       "fork/exec " + dir.Sub("plain.txt") + ": permission denied", false},
      {"missing working folder", "/bin/true", dir.Sub("gone/home"),
       "chdir " + dir.Sub("gone/home") + ": no such file or directory", true},
      {"working folder that is a file", "/bin/true", dir.Sub("plain.txt"),
       "chdir " + dir.Sub("plain.txt") + ": not a directory", false},
      {"both missing: the folder is entered first", "/nonexistent/program", dir.Sub("gone"),
       "chdir " + dir.Sub("gone") + ": no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.path = c.path;
    o.cwd = c.cwd;
    auto got = Spawn(o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().IsNotExist(), c.notExist);
  }
  // The same program starts once its folder exists.
  SpawnOptions ok;
  ok.path = "/bin/pwd";
  ok.cwd = dir.path();
  ok.stdout_mode = Stdio::kPipe;
  Child c = MustSpawn(ok);
  EXPECT_EQ(ReadAll(c.stdout_fd()), dir.path() + "\n");
  auto st = c.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);

  SpawnOptions bare;
  bare.path = "no-such-program-quarnel";
  bare.env = std::vector<std::string>{"PATH=/usr/bin"};
  auto b = Spawn(bare);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("executable file not found in $PATH"), std::string::npos);
}

TEST(SpawnTest, WaitForReportsStillRunningThenTheEnd) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "read x; exit 0"};
  o.stdin_mode = Stdio::kPipe;
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  Child c = MustSpawn(o);
  auto first = c.WaitFor(std::chrono::milliseconds(20));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  c.CloseStdin();
  auto second = c.WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->Success());
}

TEST(SpawnTest, SubreaperReapsOrphansSoTheGroupReadsAsGone) {
  EnableSubreaper();
  SpawnOptions o;
  o.path = "/bin/sh";
  // The grandchild outlives its parent, is adopted by us and then exits.
  o.argv = {"sh", "-c", "(sleep 0.2) & exit 0"};
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  Child c = MustSpawn(o);
  ASSERT_TRUE(c.Wait().has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (GroupAlive(c.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(GroupAlive(c.pid())) << "an adopted zombie kept the group alive";
}

// An owner reaping its own child while the reaper reads our children list can make that
// read skip an adopted zombie (the kernel's list moves under it), and no further SIGCHLD
// comes for that zombie. Each round sets that up: the owned shell has ended but is not yet
// reaped when its orphan is killed, and the owner reaps the shell at once. The orphan must
// be gone well before the reaper's periodic look (5 s).
// waitid's id type for a pid descriptor (the kernel's P_PIDFD; this C library's idtype_t
// does not name it yet).
constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);

TEST(SpawnTest, OrphanIsReapedWhileItsOwnersReapTheirChildren) {
  EnableSubreaper();
  for (int round = 0; round < 400; ++round) {
    SpawnOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"};
    o.stderr_mode = Stdio::kNull;
    Child c = MustSpawn(o);
    const pid_t orphan = std::stoi(ReadAll(c.stdout_fd()));
    // The orphan is held by a descriptor while it sleeps: its number alone could name
    // another process once it is reaped (on a busy machine pids come round again fast).
    const int orphanFd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
    ASSERT_GE(orphanFd, 0) << std::strerror(errno);
    // The shell has closed its output; wait until it is a zombie, then kill its orphan and
    // reap the shell right away.
    const std::string stat = "/proc/" + std::to_string(c.pid()) + "/stat";
    for (int i = 0; i < 5000; ++i) {
      std::string line = testing::ReadFileOrEmpty(stat);
      auto paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, orphanFd, SIGKILL, nullptr, 0), 0) << std::strerror(errno);
    // The reaper wakes a little after the kill: the reap falls at a different moment of its
    // scan from round to round.
    const auto reapAt = std::chrono::steady_clock::now() + std::chrono::microseconds(20 * (round % 50));
    while (std::chrono::steady_clock::now() < reapAt) {
    }
    ASSERT_TRUE(c.Wait().has_value());
    // Adopted by us, the orphan is our child until it is reaped: waiting on its descriptor
    // without taking its status answers ECHILD exactly once it is gone.
    auto reaped = [&] {
      siginfo_t info{};
      return ::waitid(kPidfdId, static_cast<id_t>(orphanFd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
             errno == ECHILD;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!reaped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool gone = reaped();
    ::close(orphanFd);
    ASSERT_TRUE(gone) << "round " << round << ": the killed orphan " << orphan << " was left a zombie";
  }
}

// The reaper is a detached thread: a program that returns from main while a child's end
// has it scanning still exits cleanly (what the reaper reads outlives the exit's
// destructors; under ThreadSanitizer a race there fails the probe's exit status).
TEST(SpawnTest, ProgramExitsCleanlyWhileTheReaperScans) {
  SpawnOptions o;
  o.path = QUARNEL_SUBREAPER_EXIT_PROBE;
  o.argv = {"subreaper_exit_probe"};
  o.stdout_mode = Stdio::kNull;
  Child c = MustSpawn(o);
  const std::string errors = ReadAll(c.stderr_fd());
  auto st = c.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String() << "\n" << errors;
}

}  // namespace
}  // namespace quarnel::proc
