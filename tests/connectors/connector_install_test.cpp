// Installing and uninstalling: install commands as real child processes (failure, long
// output, a time-out that kills the command's group), a registered native installer, and the
// removal of a managed runtime with busy jobs, links inside it and the voice library beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "base/strings.h"
#include "client_test_support.h"
#include "management_fixture.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::CountingClient;
using testing::logHas;
using testing::ManagerFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::WriteFileOrDie;

// The command run by the install is installCommand; "command" is a separate entry for the stdio
// transport. With the rollout at 100 percent, the enabled flag is what the tests vary to close an
// entry.
json addon(const std::string& id, const json& command, bool enabled = true) {
  return {{"id", id}, {"name", "Addon " + id}, {"enabled", enabled}, {"transport", "stdio"}, {"command", "/bin/true"},
          {"installStrategy", "command"}, {"installCommand", command}, {"rolloutPercentage", 100}};
}

// The scripts are started by path, so each one needs both the interpreter line and the execute bit
// set after writing.
std::string script(const ManagerFixture& f, const std::string& name, const std::string& body) {
  const std::string file = f.dir.Sub(name);
  WriteFileOrDie(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
  return file;
}

// Takes the snapshot by value, so clearing the time leaves the caller's copy alone. With the time
// gone, two snapshots taken at different moments compare equal when nothing else changed.
json snapshotWithoutTime(CanvasConnectorSnapshot s) {
  s.UpdatedAt.clear();
  return json::parse(canvasConnectorSnapshotToJSON(s).dump());
}

// A process is gone when it no longer exists or is only a zombie.
bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the process can be signalled. A zombie still
  // answers, so the state has to be read as well.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or brackets, so the search runs from the end.
  // In "42 (sleep) Z 1" the last bracket is at index 9 and the state letter at 11.
  auto close = stat.rfind(')');
  // If the process vanishes between the two checks, the text is empty and the answer is false. The
  // caller polls, and the next round's kill then settles it.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Runs the refusals first, then commands that fail, flood their output or cannot be started, and
// the one that succeeds last. That order matters because the marker file must still be absent when
// the refusals are checked.
TEST(ConnectorInstall, RefusalsAndInstallCommands) {
  ManagerFixture f;
  const std::string marker = f.dir.Sub("ran");
  const std::string failing = script(f, "fail.sh", "echo '  boom on stdout  '\necho err >&2\nexit 1\n");
  const std::string noisy = script(f, "noisy.sh", "head -c 10000 /dev/zero | tr '\\0' x\nexit 3\n");
  // Writes its environment to the path in its first argument, so the marker proves that the
  // command ran and also shows what it was given.
  const std::string good = script(f, "good.sh", "echo \"$UV_PYTHON_PREFERENCE $PATH\" > \"$1\"\n");
  f.Registry(json::array({addon("bad", {failing}), addon("noisy", {noisy}), addon("good", {good, marker}),
                          addon("off", {good, marker}, false), addon("manual", {good}),
                          addon("missing", {f.dir.Sub("nowhere/tool")})}));
  auto& m = f.Make();

  const auto before = snapshotWithoutTime(m.Snapshot());
  auto unknown = m.Install(CancelToken(), "nothing");
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().message(), "未找到 Connector");
  // An unknown id returns a snapshot equal to the earlier one apart from its time, so the refusal
  // leaves no failed state or log entry behind.
  EXPECT_EQ(snapshotWithoutTime(unknown.snapshot), before);

  auto off = m.Install(CancelToken(), "off");
  ASSERT_FALSE(off.status);
  EXPECT_EQ(codeOf(off.status.error()), "CONNECTOR_DISABLED");
  EXPECT_EQ(off.status.error().message(), "该 Connector 尚未对当前版本或 rollout 开放");
  EXPECT_TRUE(off.status.error().retryable());
  auto none = m.Install(CancelToken(), "github");
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "该 Connector 没有可用的自动安装流程");
  // The "off" entry shares its command and marker with "good". No marker at this point means the
  // disabled install was refused before its process started.
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto bad = m.Install(CancelToken(), "BAD");
  ASSERT_FALSE(bad.status);
  // The error names the entry and the exit status, while the command's output goes to LastError
  // and the log. The id was passed as "BAD" and still found its entry.
  EXPECT_EQ(bad.status.error().message(), "安装 Addon bad 失败: exit status 1");
  const auto* item = bad.snapshot.find("bad");
  auto rt = m.runtime("bad");
  EXPECT_EQ(rt->State, "failed");
  EXPECT_EQ(rt->Blocker, "install_failed");
  EXPECT_EQ(rt->Detail, "Add-on 安装失败");
  // Both output streams are joined and trimmed at the outer ends alone: the two spaces before
  // "boom" and the final newline go, while the spaces after "stdout" stay because "err" follows
  // them.
  EXPECT_EQ(rt->LastError, "boom on stdout  \nerr");
  EXPECT_TRUE(logHas(*item, "Add-on 安装失败: boom on stdout"));
  // The default of false also accepts a saved record that leaves the key out.
  EXPECT_EQ(f.SavedState()["instances"]["bad"].value("installCompleted", false), false);

  auto loud = m.Install(CancelToken(), "noisy");
  ASSERT_FALSE(loud.status);
  // The script prints 10000 letters; the first 4096 are kept and the ellipsis marks the cut. The
  // mark comes on top of the limit, so the stored text is slightly longer than 4096 bytes.
  EXPECT_EQ(m.runtime("noisy")->LastError, std::string(4096, 'x') + "…");

  auto missing = m.Install(CancelToken(), "missing");
  ASSERT_FALSE(missing.status);
  // A program that cannot be started counts as a missing dependency and leaves the entry blocked,
  // whereas one that ran and failed leaves it failed. What follows the prefix is not compared.
  EXPECT_TRUE(HasPrefix(missing.status.error().message(), "安装运行依赖 " + f.dir.Sub("nowhere/tool") + " 失败: "));
  EXPECT_EQ(m.runtime("missing")->State, "blocked");
  EXPECT_EQ(m.runtime("missing")->Blocker, "dependency_missing");

  auto ok = m.Install(CancelToken(), "good");
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  // A finished install does not connect: the entry is ready but disconnected.
  EXPECT_EQ(m.runtime("good")->State, "disconnected");
  EXPECT_TRUE(ok.snapshot.find("good")->InstallCompleted);
  EXPECT_TRUE(logHas(*ok.snapshot.find("good"), "Addon good 安装流程已完成"));
  const std::string env = ReadFileOrEmpty(marker);
  // PATH starts with the fixture's folder, and the colon after it shows that further entries
  // follow.
  EXPECT_TRUE(HasPrefix(env, "only-managed " + f.dir.path() + ":")) << env;
}

TEST(ConnectorInstall, TimeOutKillsTheCommandGroup) {
  ManagerFixture f;
  const std::string pidFile = f.dir.Sub("child.pid");
  // The shell puts a sleep in the background, records its pid and waits for it. Killing just the
  // shell would leave the sleep running, so its death shows that the signal reached the whole
  // group.
  const std::string slow = script(f, "slow.sh", "sleep 600 &\necho $! > \"$1\"\nwait\n");
  f.Registry(json::array({addon("slow", {slow, pidFile})}));
  auto& m = f.Make();
  // Long enough for the shell to start its child under load.
  m.setInstallTimeoutsForTest(3s, 5s);
  auto r = m.Install(CancelToken(), "slow");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "安装 Addon slow 失败: context deadline exceeded");
  const std::string pidText = TrimSpace(ReadFileOrEmpty(pidFile));
  // An empty file means the shell was stopped before it wrote the pid. Stopping here also keeps
  // std::stoi from throwing on empty text.
  ASSERT_FALSE(pidText.empty());
  const pid_t child = std::stoi(pidText);
  // Polled, because a killed process may take a moment to disappear or turn into a zombie. The 30
  // seconds are far below the sleep's 600, so a survivor cannot pass by ending on its own.
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return processGone(child); }, 30s)) << "the sleep outlived the install";
}

TEST(ConnectorInstall, NativeInstallerAndUninstall) {
  ManagerFixture f;
  f.Registry(json::array({addon("good", {"/bin/true"})}));
  auto& m = f.Make();
  const std::string runtimeDir = f.root + "/runtime/tts/cosyvoice3-2512-r1";
  // The installer captures this flag by reference, so one registration serves both the failing and
  // the succeeding run.
  bool fail = true;
  // Registered under the installer's name, not the connector id: installing "tts" leads to
  // "cosyvoice3".
  m.setInstallerForTest("cosyvoice3", [&](const CancelToken&, const std::function<void(std::string)>& progress) -> Status {
    progress("  downloading weights  ");
    if (fail) return Fail("unsupported GPU");
    WriteFileOrDie(runtimeDir + "/model.bin", std::string(1000, 'm'));
    progress("done");
    return Ok();
  });
  ASSERT_TRUE(m.catalogByID("tts")->Enabled) << m.catalogByID("tts")->CompatibilityReason;

  auto failed = m.Install(CancelToken(), "tts");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(codeOf(failed.status.error()), "CONNECTOR_INSTALL_FAILED");
  // The reason stays out of the message and is found in LastError and the log, where the progress
  // lines are kept too, trimmed.
  EXPECT_EQ(failed.status.error().message(), "安装 TTS 失败");
  const auto* item = failed.snapshot.find("tts");
  EXPECT_EQ(m.runtime("tts")->State, "failed");
  EXPECT_EQ(m.runtime("tts")->LastError, "unsupported GPU");
  EXPECT_TRUE(logHas(*item, "托管运行环境安装失败: unsupported GPU"));
  EXPECT_TRUE(logHas(*item, "downloading weights"));

  fail = false;
  auto installed = m.Install(CancelToken(), "tts");
  ASSERT_TRUE(installed.status) << installed.status.error().text();
  item = installed.snapshot.find("tts");
  EXPECT_EQ(m.runtime("tts")->State, "disconnected");
  EXPECT_EQ(m.runtime("tts")->Detail, "托管运行环境安装完成");
  EXPECT_TRUE(item->InstallCompleted);
  // Exactly the 1000 bytes of model.bin written by the fake installer, so the size is measured
  // from the runtime folder.
  EXPECT_EQ(item->DiskUsageBytes, 1000);

  // Uninstall refusals.
  auto unsupported = m.Uninstall("good");
  ASSERT_FALSE(unsupported.status);
  // "good" is a known entry, but it is installed by a command and has no managed runtime to
  // remove. An unknown id gets a different code.
  EXPECT_EQ(codeOf(unsupported.status.error()), "CONNECTOR_UNINSTALL_UNSUPPORTED");
  auto unknown = m.Uninstall("nothing");
  EXPECT_EQ(codeOf(unknown.status.error()), "CONNECTOR_NOT_FOUND");

  // A job that ignores cancellation keeps the runtime in place.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The job leaves its token unnamed and waits for the flag alone, so cancelling it has no effect
  // until the test sets release.
  auto job = m.jobs().Start("tts", "running", [&](const CancelToken&, const canvasConnectorJobHandle&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return canvasConnectorJobResult{};
  }, "canvas-1");
  // Running, not merely queued (a queued job would simply be cancelled).
  ASSERT_TRUE(mcp::testing::WaitUntil([&] {
    auto j = m.jobs().Get("tts", "canvas-1", job.ID);
    return j && j->State == "running";
  }, 60s));
  // The second limit bounds how long an uninstall waits for running jobs; 200 ms makes the busy
  // refusal come quickly.
  m.setInstallTimeoutsForTest(300s, 200ms);
  std::atomic<int> closes{0};
  ASSERT_TRUE(m.attachRuntimeClientForTest("tts", std::make_shared<CountingClient>(&closes)));
  auto busy = m.Uninstall("tts");
  ASSERT_FALSE(busy.status);
  EXPECT_EQ(codeOf(busy.status.error()), "CONNECTOR_UNINSTALL_BUSY");
  EXPECT_EQ(m.runtime("tts")->State, "failed");
  EXPECT_EQ(m.runtime("tts")->Blocker, "uninstall_failed");
  EXPECT_EQ(closes, 1) << "the session is closed before the wait";
  EXPECT_TRUE(std::filesystem::exists(runtimeDir + "/model.bin"));
  // A refused uninstall is not rolled back: the files stay, but the instance is already disabled
  // and its session closed.
  EXPECT_FALSE(m.instances().at("tts").Enabled);
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the job cannot check the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  // The uninstall below would be refused as busy again if the job had not ended first.
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken::WithTimeout(std::stop_token(), 60s), "tts"));

  // Links inside the runtime are removed as links; the voice library stays.
  const std::string outside = f.dir.Sub("outside.txt");
  WriteFileOrDie(outside, "keep me");
  ASSERT_EQ(::symlink(outside.c_str(), (runtimeDir + "/link").c_str()), 0);
  // This link points at the folder that holds outside.txt. A removal that followed it would delete
  // that file, which the check after the uninstall would notice.
  ASSERT_EQ(::symlink(f.dir.path().c_str(), (runtimeDir + "/dirlink").c_str()), 0);
  WriteFileOrDie(f.root + "/voices/v1/voice.json", "{}");
  // Works although the refused attempt left the instance disabled and the runtime failed, so an
  // uninstall can simply be repeated.
  auto gone = m.Uninstall("TTS");
  ASSERT_TRUE(gone.status) << gone.status.error().text();
  item = gone.snapshot.find("tts");
  EXPECT_EQ(m.runtime("tts")->State, "blocked");
  EXPECT_EQ(m.runtime("tts")->Blocker, "dependency_missing");
  EXPECT_EQ(m.runtime("tts")->Detail, "托管运行环境已卸载；本机声库和项目文件已保留");
  EXPECT_FALSE(item->InstallCompleted);
  EXPECT_EQ(item->DiskUsageBytes, 0);
  EXPECT_FALSE(m.instances().at("tts").Enabled);
  EXPECT_FALSE(std::filesystem::exists(runtimeDir));
  EXPECT_EQ(ReadFileOrEmpty(outside), "keep me");
  EXPECT_TRUE(std::filesystem::exists(f.root + "/voices/v1/voice.json"));
  EXPECT_TRUE(logHas(*item, "TTS 托管运行环境已卸载"));
}

}  // namespace
}  // namespace quarnel::connectors
