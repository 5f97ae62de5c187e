// The speech runtime on disk: the lock file's form, the integrity test, the worker refresh
// with its restore, and the installer command runner with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_install_command.h"
#include "management_fixture.h"
#include "tts_fixture.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::FakeTTSRuntime;
using testing::logHas;
using testing::ManagerFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Checks how an installed runtime is recorded, judged and updated, and how install commands are
// run and stopped. The disk tests build a small valid runtime in a temporary folder, change one
// thing and ask for the verdict again; since GoodLock() hashes the files as they are at that
// moment, whether a file is changed before or after that call decides if lock and disk agree. The
// command tests gather output through a log callback and compare it line by line. The cancel test
// polls ttsRuntimeProcessGone, which counts a zombie as gone because a killed process keeps its
// pid until it is reaped.
bool ttsRuntimeProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // the mark to use. In "12 (a) b) Z 1" it is at index 8 and the state letter at 10. An unreadable
  // file gives false, and the caller asks again.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(TTSRuntime, LockFileKeysInOrderAndDecoding) {
  canvasTTSRuntimeLock lock;
  lock.SchemaVersion = 1;
  lock.RuntimeVersion = "v";
  // Compared as text, so the order of the keys counts. Fields left unset are written as empty
  // strings, not dropped.
  const std::string text = canvasTTSRuntimeLockToJSON(lock).dump();
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"runtimeVersion":"v","repository":"","repositoryCommit":"","modelId":"",)"
            R"("modelRevision":"","dependencyLockSha256":"","workerSha256":"","modelConfigSha256":"","installedAt":""})");
  // Decoding is lenient about keys, strict about types: an unknown key is ignored and a missing
  // one accepted, but a number where a digest belongs, or a root that is not an object, is
  // refused.
  auto back = canvasTTSRuntimeLockFromJSON(json::parse(R"({"runtimeVersion":"x","extra":1})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RuntimeVersion, "x");
  EXPECT_FALSE(canvasTTSRuntimeLockFromJSON(json::parse(R"({"workerSha256":5})")));
  EXPECT_FALSE(canvasTTSRuntimeLockFromJSON(json::array()));
}

TEST(TTSRuntime, IntegrityTest) {
  struct Case {
    const char* name;
    // Gets the runtime and the lock, so a case can spoil either the files on disk or what is
    // recorded about them.
    std::function<void(FakeTTSRuntime&, canvasTTSRuntimeLock&)> change;
    bool ready;
  };
  const Case cases[] = {
      {"intact", [](FakeTTSRuntime&, canvasTTSRuntimeLock&) {}, true},
      {"upper-case digests",
       [](FakeTTSRuntime&, canvasTTSRuntimeLock& l) {
         // Digests match whatever their letter case, and spaces around them are ignored. The
         // pinned revision gets no such leeway, as the "wrong revision" case shows.
         l.WorkerSha256 = ToUpper(l.WorkerSha256);
         l.DependencyLockSha256 = ToUpper(l.DependencyLockSha256);
         l.ModelConfigSha256 = "  " + ToUpper(l.ModelConfigSha256) + " ";
       },
       true},
      {"empty digest", [](FakeTTSRuntime&, canvasTTSRuntimeLock& l) { l.ModelConfigSha256 = "  "; }, false},
      {"wrong commit", [](FakeTTSRuntime&, canvasTTSRuntimeLock& l) { l.RepositoryCommit = std::string(40, 'a'); }, false},
      {"wrong revision", [](FakeTTSRuntime&, canvasTTSRuntimeLock& l) { l.ModelRevision = ToUpper(kTTSModelRevision); },
       false},
      {"wrong version", [](FakeTTSRuntime&, canvasTTSRuntimeLock& l) { l.RuntimeVersion = "cosyvoice3-2512-r0"; }, false},
      {"changed worker",
       [](FakeTTSRuntime& r, canvasTTSRuntimeLock&) { WriteFileOrDie(ttsWorkerPath(r.connectorsDir), "print(1)\n"); },
       false},
      {"missing requirements",
       [](FakeTTSRuntime& r, canvasTTSRuntimeLock&) { ::unlink(ttsRequirementsLockPath(r.connectorsDir).c_str()); },
       false},
      {"model config is a folder",
       [](FakeTTSRuntime& r, canvasTTSRuntimeLock&) {
         // The path still exists but is now a folder, so a check for mere existence would wrongly
         // pass.
         const std::string yaml = ttsModelDir(r.connectorsDir) + "/cosyvoice3.yaml";
         ::unlink(yaml.c_str());
         ::mkdir(yaml.c_str(), 0700);
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTTSRuntime r(dir.Sub("connectors"));
    // The order carries the test: digests are taken from the intact files, then the case changes
    // something, then the lock is written. Taking them after the change would record the altered
    // worker as correct.
    auto lock = r.GoodLock();
    c.change(r, lock);
    r.WriteLock(lock);
    EXPECT_EQ(ttsRuntimeIntegrityReady(r.connectorsDir), c.ready) << c.name;
    // Asked with "TTS" here and "tts" below, so the connector id must work in both spellings.
    EXPECT_EQ(nativeRuntimeReady(r.connectorsDir, "TTS"), c.ready) << c.name;
  }
  // No lock file, an undecodable one, and a Python without an execute bit.
  TempDir dir;
  FakeTTSRuntime r(dir.Sub("connectors"));
  WriteFileOrDie(ttsRuntimeLockPath(r.connectorsDir), "{");
  EXPECT_FALSE(ttsRuntimeIntegrityReady(r.connectorsDir));
  ::unlink(ttsRuntimeLockPath(r.connectorsDir).c_str());
  EXPECT_FALSE(ttsRuntimeIntegrityReady(r.connectorsDir));
  // Puts a valid lock back, so that the Python file is the only thing wrong in the last check.
  r.WriteLock(r.GoodLock());
  ::unlink(ttsPythonPath(r.connectorsDir).c_str());
  // The path was a link to the machine's python3, so it is unlinked first; a write could otherwise
  // follow the link to that program.
  WriteFileOrDie(ttsPythonPath(r.connectorsDir), "");
  ::chmod(ttsPythonPath(r.connectorsDir).c_str(), 0600);
  // The two checks part here: integrity covers the lock and the files it lists, while readiness
  // also needs a Python that can be executed.
  EXPECT_TRUE(ttsRuntimeIntegrityReady(r.connectorsDir));
  EXPECT_FALSE(nativeRuntimeReady(r.connectorsDir, "tts"));
}

TEST(TTSRuntime, WorkerRefresh) {
  ManagerFixture f;
  auto& m = f.Make();
  // The lock is made from this old script, so the runtime starts out consistent and the refresh is
  // prompted by the worker being outdated, not by damage.
  FakeTTSRuntime r(f.root, "print('old worker')\n");
  const std::string model = ReadFileOrEmpty(ttsModelDir(f.root) + "/cosyvoice3.yaml");
  ASSERT_TRUE(nativeRuntimeReady(f.root, "tts"));

  // An outdated worker: only the script and its digest change, with one log line.
  ASSERT_TRUE(refreshTTSWorker(m));
  EXPECT_EQ(ReadFileOrEmpty(ttsWorkerPath(f.root)), std::string(embeddedTTSWorkerScript()));
  struct stat st {};
  ASSERT_EQ(::stat(ttsWorkerPath(f.root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lock = readCanvasTTSRuntimeLock(ttsRuntimeLockPath(f.root));
  ASSERT_TRUE(lock);
  auto want = r.GoodLock();
  // Set from the built-in script so that the expected digest does not depend on the file under
  // test. GoodLock() uses a fixed install time, so equality also shows that the refresh left that
  // field alone.
  want.WorkerSha256 = embeddedTTSWorkerScriptSha256();
  EXPECT_EQ(*lock, want);
  EXPECT_EQ(ReadFileOrEmpty(ttsModelDir(f.root) + "/cosyvoice3.yaml"), model);
  EXPECT_TRUE(nativeRuntimeReady(f.root, "tts"));
  auto count = [&] {
    int n = 0;
    // Kept in a local because find() returns a pointer into it, which the loop goes on using.
    const auto snapshot = m.Snapshot();
    for (const auto& line : snapshot.find("tts")->Logs) {
      n += line.find("已更新 TTS 运行桥接，保留现有模型与 Python 环境") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(count(), 1);
  // Current already: nothing written, nothing logged.
  ASSERT_TRUE(refreshTTSWorker(m));
  EXPECT_EQ(count(), 1);

  // A check that fails after the write puts both files back byte for byte.
  WriteFileOrDie(ttsWorkerPath(f.root), "print('old worker')\n");
  // Written after the old worker is back in place, since GoodLock() hashes the script on disk.
  r.WriteLock(r.GoodLock());
  const std::string oldLock = ReadFileOrEmpty(ttsRuntimeLockPath(f.root));
  // The check passed in always says no, which forces the restore path after the new script has
  // been written.
  auto failed = refreshTTSWorkerFiles(f.root, "print('new worker')\n", [] { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "TTS worker 更新后的完整性校验失败");
  EXPECT_EQ(ReadFileOrEmpty(ttsWorkerPath(f.root)), "print('old worker')\n");
  EXPECT_EQ(ReadFileOrEmpty(ttsRuntimeLockPath(f.root)), oldLock);

  // An unreadable lock is reported before anything is written.
  WriteFileOrDie(ttsRuntimeLockPath(f.root), "not json");
  EXPECT_FALSE(refreshTTSWorker(m));
  // The old script is still there from the step before, so a write ahead of reading the lock would
  // show up here.
  EXPECT_EQ(ReadFileOrEmpty(ttsWorkerPath(f.root)), "print('old worker')\n");
}

TEST(InstallCommand, StreamsTrimmedLinesAndReportsTheExit) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  // Locked because the callback may be run from another thread than the test's.
  auto log = [&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  };
  const std::string python = quarnel::testing::FindOnPath("python3");
  const std::string script = dir.Sub("out.py");
  WriteFileOrDie(script,
                 "import sys, os\n"
                 "print('  padded line  ')\nprint('')\nprint('   ')\nprint('second')\n"
                 "sys.stdout.write('x' * (3 << 20) + '\\n')\nprint('after the long line')\n"
                 "sys.stdout.flush()\n"
                 "sys.stderr.write('  on stderr \\n')\n"
                 "print(os.getcwd()); print(os.environ.get('EXTRA_FLAG', '-'))\n"
                 "print('QUARNEL_SECRET' in os.environ)\n"
                 "sys.exit(int(sys.argv[1]))\n");
  // Set in the parent only. The script prints whether it can see the variable, and the "False"
  // expected below shows that it is not handed down.
  quarnel::testing::ScopedEnv secret("QUARNEL_SECRET", "x");
  auto ok = runCanvasConnectorInstallCommand(CancelToken(), log, dir.path(), python, {{"EXTRA_FLAG", "on"}},
                                             {script, "0"});
  ASSERT_TRUE(ok) << ok.error().text();
  std::vector<std::string> out;
  std::vector<std::string> err;
  // The two streams have no fixed order between them, so stderr's line is sorted out first and
  // only the order within stdout is compared.
  for (const auto& l : lines) (l == "on stderr" ? err : out).push_back(l);
  // The first entry is the command itself, shown with the program's bare name and not its full
  // path. Blank lines are gone, and so is the line of 3 << 20 = 3145728 characters, yet the line
  // after it arrives: an overlong line must not stop the reading.
  EXPECT_EQ(out, (std::vector<std::string>{"> python3 " + script + " 0", "padded line", "second", "after the long line",
                                           dir.path(), "on", "False"}));
  EXPECT_EQ(err, std::vector<std::string>{"on stderr"});

  lines.clear();
  auto bad = runCanvasConnectorInstallCommand(CancelToken(), log, dir.path(), python, {}, {script, "3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "exit status 3");
  // Refused because of the variable's name. The code matters here, since the script without its
  // argument would fail as well.
  auto env = runCanvasConnectorInstallCommand(CancelToken(), log, dir.path(), python, {{"QUARNEL_X", "1"}}, {script});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().code(), "ENV_KEY_NOT_ALLOWED");
  auto missing = runCanvasConnectorInstallCommand(CancelToken(), log, dir.path(), dir.Sub("nothing"), {}, {});
  EXPECT_FALSE(missing);
}

TEST(InstallCommand, CancellingKillsTheGroup) {
  TempDir dir;
  const std::string pids = dir.Sub("pids");
  const std::string sh = dir.Sub("slow.sh");
  // Both pids are written before "started" is printed, so the file is complete by the time the
  // test cancels. The final wait keeps the shell alive as the parent of the sleep.
  WriteFileOrDie(sh, "#!/bin/sh\nsleep 600 &\necho $$ $! > \"$1\"\necho started\nwait\n");
  ::chmod(sh.c_str(), 0755);
  std::stop_source stop;
  std::atomic<bool> started{false};
  // Cancels once the script has reported in, or after 30 seconds at the latest, so a script that
  // never starts cannot hang the test.
  std::jthread canceller([&] {
    mcp::testing::WaitUntil([&] { return started.load(); }, 30s);
    stop.request_stop();
  });
  auto st = runCanvasConnectorInstallCommand(
      CancelToken(stop.get_token()),
      [&](std::string line) {
        if (line.find("started") != std::string::npos) started = true;
      },
      dir.path(), sh, {}, {pids});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kContextCanceled);
  int leader = 0, sleeper = 0;
  std::istringstream(ReadFileOrEmpty(pids)) >> leader >> sleeper;
  // A pid of 0 would make kill() address the test's own process group and succeed, so a missing
  // pid has to stop the test here.
  ASSERT_GT(sleeper, 0);
  // The sleep is a background child that would run on for 600 seconds if only the shell were
  // killed. Its end shows that the signal reached the whole group.
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return ttsRuntimeProcessGone(leader) && ttsRuntimeProcessGone(sleeper); }, 20s));
}

}  // namespace
}  // namespace quarnel::connectors
