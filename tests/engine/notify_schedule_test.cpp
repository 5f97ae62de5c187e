// Scheduled notification features over the real job runner and staged-file store: a fixture
// app whose command is a bash script recording its arguments and input, a python3 webhook
// stub, the fake clock for the schedulers and the 15-minute warning, and the sqlite3 tool on
// the ledger.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/sealed_secret.h"
#include "base/staged_pins.h"
#include "base/secret_store.h"
#include "base/strings.h"
#include "engine/file_store.h"
#include "engine/resource_test_support.h"
#include "engine/runner.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/support/webhook_stub.h"
#include "packages/package_manager.h"
#include "runtimes/runtime_root.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

using namespace std::chrono_literals;
using notify_bridge::NotificationBridgeService;
using notify_bridge::NotificationFeatureRegistration;
using notify_bridge::NotificationFeatureSchedule;
using notify_bridge::NotificationSendOutcome;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Records each start, its arguments (one a line) and its input outside the job folders;
// waits while <rec>/hold exists until <rec>/release does; then leaves <rec>/doc.json as
// report.json in its output folder, or (with <rec>/link) a link to <rec>/outside.json, or
// (with <rec>/runner-result.json) only the runner's result.json.
constexpr const char* kCheckScript = R"(rec='@REC@'
echo start >> "$rec/starts"
: > "$rec/args"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/args"; done
out=""; in=""
while [ $# -gt 0 ]; do case "$1" in -o) out="$2"; shift;; -i) in="$2"; shift;; esac; shift; done
[ -n "$in" ] && cp "$in" "$rec/input.json"
if [ -f "$rec/hold" ]; then
  echo $$ > "$rec/pid.tmp"; mv "$rec/pid.tmp" "$rec/pid"
  while [ ! -f "$rec/release" ]; do sleep 0.05; done
fi
if [ -f "$rec/link" ]; then ln -s "$rec/outside.json" "$out/report.json"
elif [ -f "$rec/runner-result.json" ]; then cp "$rec/runner-result.json" "$out/result.json"
elif [ -f "$rec/doc.json" ]; then cp "$rec/doc.json" "$out/report.json"; fi
echo end >> "$rec/ends"
)";

// Gives "" for an error that carries no bridge record, so a comparison with a real code fails
// cleanly.
std::string codeOf(const Error& e) {
  notify_bridge::NotificationBridgeError record;
  return notify_bridge::findNotificationBridgeError(e, &record) ? record.Code : "";
}
// Falls back to the plain error message when there is no bridge record.
std::string messageOf(const Error& e) {
  notify_bridge::NotificationBridgeError record;
  return notify_bridge::findNotificationBridgeError(e, &record) ? record.Message : e.message();
}

// Polls in real time, separately from the fake clock, which moves only when a test advances it.
// The last call after the deadline still counts a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Blank lines are left out, so the newline at the end of a file adds nothing and an empty text
// counts as 0.
size_t lineCount(const std::string& text) {
  size_t n = 0;
  for (const auto& l : Split(text, "\n")) n += TrimSpace(l).empty() ? 0 : 1;
  return n;
}

// Builds one app, "checker", and the services around it. Jobs are real bash processes, while the
// bridge's waits run on clock_. A test registers its features, calls AttachRuntime itself and
// steers the script through files in rec_: hold, release, doc.json, runner-result.json and link.
class ScheduledFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeRoot_.emplace(runtimes::kRuntimeRootEnv, base_.Sub("runtimes"));
    std::string script = kCheckScript;
    // Puts the recording folder in place of the five characters "@REC@". The script holds it in
    // single quotes, so spaces in the path do no harm.
    script.replace(script.find("@REC@"), 5, rec_.path());
    // Both commands run the same script, but only "check" allows --action, the flag the bridge
    // passes to a job. JobContract uses "noflags" to see the start refused.
    const json commands = {
        {"check", {{"executable", "/bin/bash"}, {"baseArgs", {"check.sh"}}, {"allowedFlags", {"--action"}}}},
        {"noflags", {{"executable", "/bin/bash"}, {"baseArgs", {"check.sh"}}}},
    };
    const json manifest = {{"schemaVersion", 1}, {"appId", "checker"}, {"name", "Checker"},
                           {"version", "1.0.0"}, {"entry", "index.html"},
                           {"permissions", {"notification.send", "notification.schedule"}},
                           {"commands", commands}};
    WriteFileOrDie(base_.Sub("apps/checker/app.json"), manifest.dump());
    WriteFileOrDie(base_.Sub("apps/checker/index.html"), "<!doctype html>");
    WriteFileOrDie(base_.Sub("apps/checker/check.sh"), script);
    packages_ = packages::NewPackageManager(base_.path());
    files_ = std::make_unique<FileStore>(base_.path());
    runner_ = NewRunner(base_.path(), packages_.get(), files_.get(), &sink_);
    auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(secrets_.path()));
    notify_bridge::NotificationBridgeServiceOptions options;
    // The clock has to go in through the options at creation; everything the bridge waits for then
    // depends on Advance.
    options.clock = &clock_;
    auto made = notify_bridge::NewNotificationBridgeService(base_.path(), sealing, packages_.get(), &sink_, options);
    // A failure here leaves SetUp early with bridge_ still null. The test body is then skipped but
    // TearDown runs, which is why it checks its pointers.
    ASSERT_TRUE(made) << made.error().text();
    bridge_ = std::move(*made);
    // The manifest merely asks for the two permissions; scheduling and sending are granted here.
    // ReconcilerFollowsChanges takes the first one back.
    ASSERT_TRUE(bridge_->SetAppPermission("checker", "schedule", "allow"));
    ASSERT_TRUE(bridge_->SetAppPermission("checker", "send", "allow"));
  }
  void TearDown() override {
    // Comes first so that a script still waiting on hold, for instance after a failed assertion,
    // can leave its loop. The bridge is closed before the runner and the file store whose pointers
    // it was given.
    WriteFileOrDie(rec_.Sub("release"), "");
    if (bridge_) (void)bridge_->Close();
    if (runner_) (void)runner_->Close();
    if (files_) (void)files_->Close();
  }

  // The stored record is addressed as "checker:" plus the id, so "f" becomes "checker:f". The
  // middle schedule value counts minutes for "interval", and the last is the time of day for
  // "daily". A failed ASSERT in here ends this helper but not the calling test.
  void registerFeature(const std::string& id, const std::string& entry,
                       std::optional<NotificationFeatureSchedule> schedule = NotificationFeatureSchedule{"daily", 0,
                                                                                                          "09:00"},
                       const std::string& trigger = "schedule") {
    NotificationFeatureRegistration r;
    r.FeatureID = id;
    r.Name = "Check " + id;
    r.TriggerType = trigger;
    r.Entry = entry;
    r.Schedule = std::move(schedule);
    auto v = bridge_->RegisterAppFeature("checker", r);
    ASSERT_TRUE(v) << v.error().text();
  }
  // The script copies this document at its end, so it may also be set while a job is being held.
  void result(const json& doc) { WriteFileOrDie(rec_.Sub("doc.json"), doc.dump()); }
  std::string lastResult(const std::string& recordID) const {
    for (const auto& f : bridge_->settingsPersisted().Features) {
      if (f.ID == recordID) return f.LastResult;
    }
    return "<none>";
  }
  // The script appends a line as its first act and another as its last. A job killed while held
  // therefore shows up in starts() but not in ends().
  size_t starts() const { return lineCount(ReadFileOrEmpty(rec_.Sub("starts"))); }
  size_t ends() const { return lineCount(ReadFileOrEmpty(rec_.Sub("ends"))); }
  // Asks the ledger through the sqlite3 tool and not through the store under test. The count comes
  // back as text, hence the comparisons with "0" and "1".
  std::string stagedInputs() const {
    return testsupport::LedgerSQL(base_.path(),
                                  "SELECT count(*) FROM staged_resources WHERE purpose='notification-schedule'");
  }
  // Starts the job in a script that waits for the release file; returns its process id.
  pid_t waitForHeldJob() {
    // The script writes its process id under another name and renames it, so the file is complete
    // as soon as it exists. The file stays after the run: a test that holds a second job must
    // remove it first, or it reads the old id.
    EXPECT_TRUE(eventually([&] { return ::access(rec_.Sub("pid").c_str(), F_OK) == 0; }));
    return static_cast<pid_t>(std::stol(TrimSpace(ReadFileOrEmpty(rec_.Sub("pid")))));
  }

  TempDir base_;
  // Kept apart from base_, so the recordings do not depend on what happens to the job folders.
  TempDir rec_;
  TempDir secrets_;
  std::optional<ScopedEnv> runtimeRoot_;
  // A fixed start, 2027-01-15T08:00:00Z, so the schedulers' waits do not hang on when the tests
  // run.
  FakeClock clock_{SystemTime(std::chrono::seconds(1'800'000'000))};
  testing::RecordingSink sink_;
  std::unique_ptr<packages::PackageManager> packages_;
  std::unique_ptr<FileStore> files_;
  std::unique_ptr<Runner> runner_;
  // Declared last and so destroyed first, because it holds plain pointers to the runner, the file
  // store, the package manager, the sink and the clock above it.
  std::unique_ptr<NotificationBridgeService> bridge_;
};

TEST_F(ScheduledFeatures, RunNowRunsTheJobAndSendsItsNotifications) {
  ASSERT_EQ(testsupport::MissingSqliteTool(), "");
  notify_bridge::WebhookStub feishu;
  notify_bridge::NotificationChannelInput channel;
  channel.Type = "feishu";
  channel.Enabled = true;
  channel.Webhook = feishu.URL("/hook");
  ASSERT_TRUE(bridge_->SaveChannel(channel));
  // The entry splits into the command "check" and the action "scan:full": only the second colon
  // ends the command, and later ones belong to the action. The clock stands still in this test, so
  // the 60-minute interval never starts a job by itself.
  registerFeature("f", "job:check:scan:full", NotificationFeatureSchedule{"interval", 60, ""});
  notify_bridge::NotificationFeatureBridgePatch patch;
  // The bridge names the saved channel itself; this is the id of the first "feishu" one.
  patch.BridgeChannels = std::vector<std::string>{"ch_feishu_1"};
  ASSERT_TRUE(bridge_->UpdateFeatureBridgeConfig("checker:f", patch));
  bridge_->AttachRuntime(runner_.get(), files_.get());
  result({{"ok", true},
          {"notifications", {{{"title", "A"}, {"content", "1"}}, {{"title", "B"}, {"content", "2"}}}},
          {"stats", {{"newAlerts", 2}}}});

  NotificationSendOutcome out = bridge_->RunFeatureNow("checker:f");
  ASSERT_TRUE(out.ok()) << out.Err.error().text();
  EXPECT_EQ(out.Result.DeliveredChannels, (std::vector<std::string>{"ch_feishu_1"}));
  EXPECT_EQ(starts(), 1u);
  const auto args = Split(TrimSpace(ReadFileOrEmpty(rec_.Sub("args"))), "\n");
  // Eight arguments: -i and the input, -o and the output folder, --action and its value,
  // --result-json and its path. An argument added to the job's command line shifts the indexes
  // below.
  ASSERT_EQ(args.size(), 8u) << ReadFileOrEmpty(rec_.Sub("args"));
  EXPECT_EQ(args[0], "-i");
  EXPECT_TRUE(HasSuffix(args[1], "/input/001_scheduled-feature.json")) << args[1];
  EXPECT_EQ(args[2], "-o");
  EXPECT_EQ(args[4], "--action");
  EXPECT_EQ(args[5], "scan:full");
  EXPECT_EQ(args[6], "--result-json");
  // The runner's own result.json lies in the same output folder as the script's report.json, so
  // the bridge has to tell them apart when it looks for the result document.
  EXPECT_EQ(args[7], args[3] + "/result.json");
  // Compared as exact text, so key order and spacing count too.
  EXPECT_EQ(ReadFileOrEmpty(rec_.Sub("input.json")),
            R"({"featureId":"f","recordId":"checker:f","source":"notification-bridge"})");
  // Two notifications to one channel make two requests and two log lines.
  EXPECT_EQ(feishu.requests().size(), 2u);
  EXPECT_EQ(lineCount(ReadFileOrEmpty(base_.Sub("notification_bridge/logs.jsonl"))), 2u);
  EXPECT_EQ(lastResult("checker:f"), "最近一次后台检查已推送 2 条新提醒");
  // The staged input belongs to a single run and is gone from the ledger once RunFeatureNow
  // returns.
  EXPECT_EQ(stagedInputs(), "0");
  EXPECT_TRUE(sink_.payloads("notification-bridge:state").size() > 0);
}

TEST_F(ScheduledFeatures, IntervalRunsOnTheClockAndCloseEndsARun) {
  registerFeature("tick", "job:check:scan", NotificationFeatureSchedule{"interval", 1, ""});
  result({{"ok", true}});
  bridge_->AttachRuntime(runner_.get(), files_.get());
  // The scheduler must be asleep before the clock moves. Otherwise it would start its minute from
  // the advanced time and miss the wake-up.
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 1; }));
  EXPECT_EQ(bridge_->schedulerIDs(), (std::vector<std::string>{"checker:tick"}));

  clock_.Advance(60s);
  // Waits for three things: the script's last line, the end of the execution, and the scheduler's
  // next sleep. Without the last one the second Advance could come too early.
  ASSERT_TRUE(eventually([&] { return ends() == 1 && bridge_->executionIDs().empty() && clock_.Sleepers() == 1; }));
  EXPECT_EQ(lastResult("checker:tick"), "最近一次后台检查完成，无新提醒");

  WriteFileOrDie(rec_.Sub("hold"), "");
  clock_.Advance(60s);
  const pid_t pid = waitForHeldJob();
  EXPECT_EQ(starts(), 2u);
  // The job is still held and no release file exists, so Close can return only by cancelling the
  // run.
  ASSERT_TRUE(bridge_->Close());
  EXPECT_TRUE(bridge_->executionIDs().empty());
  EXPECT_EQ(::kill(pid, 0), -1);  // the job's process (and its group) is gone
  // Still the first run's line: the second job was stopped before its end.
  EXPECT_EQ(ends(), 1u);
  EXPECT_EQ(lastResult("checker:tick"), "最近一次后台检查失败");
  // A cancelled run clears its staged input away as well.
  EXPECT_EQ(stagedInputs(), "0");
}

TEST_F(ScheduledFeatures, RunNowJoinsARunInProgressAndLongRunsWarnOnce) {
  registerFeature("slow", "job:check:scan", NotificationFeatureSchedule{"daily", 0, "09:00"});
  bridge_->AttachRuntime(runner_.get(), files_.get());
  WriteFileOrDie(rec_.Sub("hold"), "");
  result({{"ok", true}, {"paused", true}});
  // RunFeatureNow blocks until the job ends, so each caller needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return bridge_->RunFeatureNow("checker:slow"); });
  (void)waitForHeldJob();
  auto second = std::async(std::launch::async, [&] { return bridge_->RunFeatureNow("checker:slow"); });
  // Shows that the second call has joined the first run. Releasing the job earlier could let that
  // call arrive late and start another job.
  ASSERT_TRUE(eventually([&] { return bridge_->joinedRuns() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() >= 2; }));  // the scheduler and the run's timer
  // Sixteen minutes pass the 15-minute mark at once, while the job is still held.
  clock_.Advance(16min);
  ASSERT_TRUE(eventually([&] { return sink_.payloads("notification-bridge:toast").size() == 1; }));
  WriteFileOrDie(rec_.Sub("release"), "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok()) << a.Err.error().text();
  ASSERT_TRUE(b.ok()) << b.Err.error().text();
  // Both callers got a successful outcome from a single job.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(lastResult("checker:slow"), "应用已暂停自动检查");
  const auto toasts = sink_.payloads("notification-bridge:toast");
  // Counted again after the run has ended: finishing adds no second warning.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].dump().find("15"), std::string::npos) << toasts[0].dump();
}

TEST_F(ScheduledFeatures, AnInputThatCannotBeRemovedIsReportedAndKept) {
  ASSERT_EQ(testsupport::MissingSqliteTool(), "");
  registerFeature("pinned", "job:check:scan");
  bridge_->AttachRuntime(runner_.get(), files_.get());
  WriteFileOrDie(rec_.Sub("hold"), "");
  result({{"ok", true}});
  auto run = std::async(std::launch::async, [&] { return bridge_->RunFeatureNow("checker:pinned"); });
  (void)waitForHeldJob();
  // Another reader holds the staged input while the run ends.
  const json row = json::parse(testsupport::LedgerSQL(
      base_.path(), "SELECT metadata FROM staged_resources WHERE purpose='notification-schedule'"));
  // The pin lives until the end of the test, so the file stays in use throughout the bridge's
  // clean-up.
  auto pin = AcquireStagedPath(row["path"].get<std::string>());
  ASSERT_TRUE(pin) << pin.error().text();
  WriteFileOrDie(rec_.Sub("release"), "");
  auto out = run.get();
  // A clean-up that fails does not spoil the run: the outcome is still a success, and the trouble
  // is told in a toast.
  ASSERT_TRUE(out.ok()) << out.Err.error().text();
  const auto toasts = sink_.payloads("notification-bridge:toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].dump().find("暂存文件仍在使用"), std::string::npos) << toasts[0].dump();
  EXPECT_EQ(stagedInputs(), "1");
}

// Runs one feature over several outputs. The stored last result and the returned error may differ:
// a missing document stores the general failure text but returns the specific one. Delivered
// notifications decide the pushed count, so newAlerts 3 with blank content reports 0, and failed
// mailboxes take precedence over paused.
TEST_F(ScheduledFeatures, ResultDocumentsBecomeLastResults) {
  registerFeature("r", "job:check:scan");
  bridge_->AttachRuntime(runner_.get(), files_.get());
  // A document that would count as a success, so following the link out of the output folder would
  // be noticed.
  WriteFileOrDie(rec_.Sub("outside.json"), R"({"ok":true,"paused":true})");
  struct Case {
    std::string name;
    std::string file;  // the file of rec_ that shapes the output
    json doc;
    std::string last;
    std::string error;  // "" for success
  } cases[] = {
      {"only result.json", "runner-result.json", {{"ok", true}}, "最近一次后台检查失败", "后台任务没有输出 JSON 结果"},
      {"ok as text", "doc.json", {{"ok", "true"}}, "后台任务执行失败", "后台任务执行失败"},
      {"error code 42", "doc.json", {{"ok", false}, {"errorCode", 42}}, "42", "42"},
      {"blank content", "doc.json",
       {{"ok", true}, {"notifications", {{{"title", "a"}, {"content", ""}}}}, {"stats", {{"newAlerts", 3}}}},
       "最近一次后台检查已推送 0 条新提醒", ""},
      {"paused", "doc.json", {{"ok", true}, {"paused", true}}, "应用已暂停自动检查", ""},
      {"failed mailboxes", "doc.json", {{"ok", true}, {"paused", true}, {"stats", {{"failedMailboxes", "2"}}}},
       "最近一次后台检查完成，但有 2 个邮箱异常", ""},
      {"numbers as texts", "doc.json",
       {{"ok", true}, {"notifications", {{{"title", 5}, {"content", 2.5}}}}, {"stats", {{"newAlerts", 1}}}},
       "最近一次后台检查已推送 1 条新提醒", ""},
      {"link out of the output folder", "link", json(nullptr), "最近一次后台检查失败", "后台任务结果文件无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script looks for link first, then runner-result.json, then doc.json. A file left from an
    // earlier case could win over the one meant here.
    for (const char* f : {"doc.json", "runner-result.json", "link"}) ::unlink(rec_.Sub(f).c_str());
    // The script only tests that link exists, so an empty file is enough for that case.
    WriteFileOrDie(rec_.Sub(c.file), c.doc.is_null() ? "" : c.doc.dump());
    auto out = bridge_->RunFeatureNow("checker:r");
    EXPECT_EQ(out.ok(), c.error.empty()) << (out.ok() ? "" : out.Err.error().text());
    if (!out.ok()) {
      EXPECT_EQ(out.Err.error().text(), c.error);
    }
    EXPECT_EQ(lastResult("checker:r"), c.last);
  }
  const auto toasts = sink_.payloads("notification-bridge:toast");
  ASSERT_FALSE(toasts.empty());  // "numbers as texts" went to the local channel
  // The quotes matter: the number 2.5 has to arrive as text.
  EXPECT_NE(toasts.back().dump().find("\"2.5\""), std::string::npos) << toasts.back().dump();
  EXPECT_EQ(stagedInputs(), "0");
}

// Covers which features Run Now accepts: a job whose command refuses the flag, a feature that is
// not scheduled, and an entry that names no job.
TEST_F(ScheduledFeatures, JobContract) {
  registerFeature("noflags", "job:noflags:scan");
  registerFeature("debug", "check-now");
  registerFeature("rt", "job:check:scan", std::nullopt, "runtime");
  bridge_->AttachRuntime(runner_.get(), files_.get());
  result({{"ok", true}});

  auto refused = bridge_->RunFeatureNow("checker:noflags");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(lastResult("checker:noflags"), "最近一次后台检查失败");
  // The refusal comes before any process is started.
  EXPECT_EQ(starts(), 0u);

  auto runtime = bridge_->RunFeatureNow("checker:rt");
  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(codeOf(runtime.Err.error()), "INVALID_PAYLOAD");
  EXPECT_EQ(messageOf(runtime.Err.error()), "仅 schedule 类型功能支持立即执行");

  // An entry that is no job sends the bridge's check notification over the local channel.
  auto check = bridge_->RunFeatureNow("checker:debug");
  ASSERT_TRUE(check.ok()) << check.Err.error().text();
  EXPECT_EQ(check.Result.DeliveredChannels, (std::vector<std::string>{"local"}));
  const auto toasts = sink_.payloads("notification-bridge:toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].dump().find("通知桥调试执行"), std::string::npos);
  EXPECT_EQ(lastResult("checker:debug"), "最近一次发送成功");
  // The same feature that Run Now just accepted is refused on this path: the check notification
  // stands in for a job only in a Run Now call.
  auto scheduled = bridge_->executeScheduledFeatureContext(CancelToken(), "checker:debug", true);
  ASSERT_FALSE(scheduled.ok());
  EXPECT_EQ(scheduled.Err.error().text(), "通知功能 entry 不是可执行的后台任务");
  EXPECT_EQ(stagedInputs(), "0");
}

TEST_F(ScheduledFeatures, ReconcilerFollowsChanges) {
  registerFeature("a", "job:check:scan", NotificationFeatureSchedule{"daily", 0, "09:00"});
  registerFeature("b", "job:check:scan", NotificationFeatureSchedule{"interval", 30, ""});
  bridge_->AttachRuntime(runner_.get(), files_.get());
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 2; }));
  // Sleepers() alone could not reveal a restart, since the new scheduler would soon be asleep too.
  // The number of sleeps begun does: it must not move on a rename.
  const int64_t sleeps = clock_.SleepsStarted();

  // A new name keeps the scheduler and its wait.
  notify_bridge::NotificationFeatureSourcePatch rename;
  rename.Name = "Renamed";
  // Read before the change is made. Read afterwards, it could already include the pass being
  // waited for, and the wait would run out.
  int64_t passes = bridge_->reconcilePasses();
  ASSERT_TRUE(bridge_->UpdateAppFeature("checker", "a", rename));
  ASSERT_TRUE(eventually([&] { return bridge_->reconcilePasses() > passes; }));
  EXPECT_EQ(clock_.SleepsStarted(), sleeps);
  EXPECT_EQ(clock_.Sleepers(), 2);

  // A new daily time restarts the scheduler and cancels its run in progress.
  WriteFileOrDie(rec_.Sub("hold"), "");
  result({{"ok", true}});
  auto run = std::async(std::launch::async, [&] { return bridge_->RunFeatureNow("checker:a"); });
  const pid_t pid = waitForHeldJob();
  notify_bridge::NotificationFeatureSourcePatch retime;
  retime.Schedule = NotificationFeatureSchedule{"daily", 0, "10:00"};
  passes = bridge_->reconcilePasses();
  ASSERT_TRUE(bridge_->UpdateAppFeature("checker", "a", retime));
  // Nothing writes the release file in this test, so get() returns only because the new time
  // cancelled the run.
  auto cancelled = run.get();
  EXPECT_FALSE(cancelled.ok());
  EXPECT_EQ(lastResult("checker:a"), "最近一次后台检查失败");
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));
  // The pass shows that the change was taken up, and two sleepers show that both features are
  // waiting again before the next step.
  ASSERT_TRUE(eventually([&] { return bridge_->reconcilePasses() > passes && clock_.Sleepers() == 2; }));
  EXPECT_GT(clock_.SleepsStarted(), sleeps);

  // Revoking the schedule permission stops that app's schedulers after the wake.
  passes = bridge_->reconcilePasses();
  ASSERT_TRUE(bridge_->SetAppPermission("checker", "schedule", "deny"));
  ASSERT_TRUE(eventually([&] { return bridge_->reconcilePasses() > passes; }));
  // Checked without polling: when a pass is counted, the schedulers it dropped have already
  // stopped, which the sleeper count confirms.
  EXPECT_TRUE(bridge_->schedulerIDs().empty());
  EXPECT_EQ(clock_.Sleepers(), 0);

  // Switching the bridge off cancels every scheduler and the run in progress.
  passes = bridge_->reconcilePasses();
  ASSERT_TRUE(bridge_->SetAppPermission("checker", "schedule", "allow"));
  ASSERT_TRUE(eventually([&] { return bridge_->reconcilePasses() > passes && clock_.Sleepers() == 2; }));
  ::unlink(rec_.Sub("pid").c_str());
  auto held = std::async(std::launch::async, [&] { return bridge_->RunFeatureNow("checker:b"); });
  // The earlier pid file was removed just before this run. If it were still there, this would
  // return the process of the cancelled job.
  const pid_t heldPid = waitForHeldJob();
  notify_bridge::NotificationBridgeSettings off;
  off.Enabled = false;
  passes = bridge_->reconcilePasses();
  ASSERT_TRUE(bridge_->SaveSettings(off));
  EXPECT_FALSE(held.get().ok());
  EXPECT_TRUE(eventually([&] { return ::kill(heldPid, 0) == -1; }));
  ASSERT_TRUE(eventually([&] { return bridge_->reconcilePasses() > passes; }));
  EXPECT_TRUE(bridge_->schedulerIDs().empty());
  EXPECT_TRUE(bridge_->executionIDs().empty());
  EXPECT_EQ(clock_.Sleepers(), 0);
  // Both held jobs were killed, so neither wrote its last line.
  EXPECT_EQ(ends(), 0u);
}

// Closing works with no runtime, package manager or sink, and a second Close succeeds too.
// Attaching a runtime after that starts no scheduler.
TEST(ScheduledFeaturesLife, CloseWithoutRuntimeReturnsAtOnce) {
  TempDir dir;
  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(dir.Sub("secrets")));
  auto made = notify_bridge::NewNotificationBridgeService(dir.Sub("base"), sealing, nullptr, nullptr);
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->Close());
  EXPECT_TRUE((*made)->Close());
  (*made)->AttachRuntime(nullptr, nullptr);
  EXPECT_TRUE((*made)->schedulerIDs().empty());
}

}  // namespace
}  // namespace quarnel::engine
