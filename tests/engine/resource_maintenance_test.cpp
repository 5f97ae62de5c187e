/*
 * Covers the upkeep of staged files: the sweep that deletes stale scheduled inputs, the warnings
 * about folder size, growth and disk space, and the background task that runs them, at the end
 * through a whole engine. Warnings are read back as toast payloads caught by a LocaleSink. Time
 * comes from a FakeClock and disk figures from an injected Volume, so an hour passes in one call.
 * A sweep takes its time as an argument while the warning throttle reads the clock, so a test that
 * depends on both must move both. File ages are set on the real files, counted from the same
 * starting time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/file_store.h"
#include "notify_bridge/resource_notifier.h"
#include "notify_bridge/toast_payload.h"
#include "resource_test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using notify_bridge::resourceNotifier;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr int64_t kGiB = 1LL << 30;
const std::string kToast = notify_bridge::kNotificationToastEvent;

// lstat does not follow links, so a link counts as present even when its target is missing. Any
// lstat error reads as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Contents come in the order the warnings were sent, which lets tests index into them; a payload
// without content gives an empty string.
std::vector<std::string> Contents(const LocaleSink& sink) {
  std::vector<std::string> out;
  for (const auto& p : sink.payloads(kToast)) out.push_back(p.value("content", ""));
  return out;
}

// Makes `count` empty files in the folder.
void FillFolder(const std::string& dirPath, int count, const std::string& prefix = "f") {
  fs::create_directories(dirPath);
  for (int i = 0; i < count; ++i) {
    const std::string p = dirPath + "/" + prefix + std::to_string(i);
    // Without O_EXCL an existing name is just opened again, so a second fill of the same folder
    // needs another prefix to add entries.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// ---- The legacy sweep ----

class LegacySweepTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_COMPONENT(MissingSqliteTool()); }
  // Runs one sweep at `now` and answers whether the input's folder is gone.
  bool SweepRemoves(FileStore& store, const StagedFile& input) {
    // A new notifier for each sweep means no throttle or growth history carries over from an
    // earlier call. The answer looks at the folder, so a sweep that deleted the file but left its
    // folder counts as not removed.
    resourceNotifier notifier(&sink, base, &clock);
    store.sweepLegacyScheduledInputs(CancelToken(), now, notifier);
    return !Exists(path::Dir(input.path));
  }
  // Gives an empty string once the row is gone.
  std::string Row(const std::string& id) {
    return LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + id + "'");
  }

  TempDir dir;
  std::string base = dir.Sub("base");
  // Taken once for each test and declared before clock, which starts from it. Ages and sweep times
  // share this value, so a slow run cannot push a file over the age limit.
  SystemTime now = std::chrono::system_clock::now();
  FakeClock clock{now};
  LocaleSink sink;
};

TEST_F(LegacySweepTest, RemovesAnUntouchedHourOldScheduledInputWithItsFolderAndRow) {
  FileStore store(base);
  std::string content = ScheduledInput("app1", "daily-report");
  // Spaces after the opening brace change the size but not the JSON members. The content must not
  // already exceed 120 bytes, or the unsigned difference would wrap around.
  content.insert(1, std::string(120 - content.size(), ' '));  // 120 bytes, still one object
  const StagedFile input = StageScheduled(store, "app1", content);
  ASSERT_EQ(input.size, 120);
  // 7200 seconds, twice the one-hour limit.
  AgeBy(input.path, now, 2 * 3600);
  ASSERT_EQ(Row(input.id), kPurposeNotificationSchedule);

  EXPECT_TRUE(SweepRemoves(store, input));
  EXPECT_FALSE(Exists(path::Dir(input.path)));
  EXPECT_EQ(Row(input.id), "");
  // The in-memory entry has to go with the row, or the store could still hand out a deleted file.
  EXPECT_FALSE(store.cached(input.id));
  EXPECT_TRUE(Exists(path::Join({base, "staging", "app1"})));
}

TEST_F(LegacySweepTest, KeepsEveryInputThatIsNotExactlyAStaleUntouchedOne) {
  struct Case {
    const char* name;
    std::string content;
    const char* purpose;
    int64_t ageSeconds;
    std::function<void(FileStore&, const StagedFile&)> extra;
  };
  const std::string good = ScheduledInput("app1", "daily");
  // Each case departs from the removable input in one respect. 3599 seconds is one short of the
  // hour, and the 600 trailing spaces leave valid JSON that is simply too large. The record id
  // joins app and feature, as in app1:daily, so one made for app2 does not fit a file staged for
  // app1.
  std::vector<Case> cases = {
      {"a fourth member",
       R"({"featureId":"daily","recordId":"app1:daily","source":"notification-bridge","x":"y"})",
       kPurposeNotificationSchedule, 7200, nullptr},
      {"a numeric member", R"({"featureId":"daily","recordId":"app1:daily","source":1})",
       kPurposeNotificationSchedule, 7200, nullptr},
      {"another app's record id", ScheduledInput("app2", "daily"), kPurposeNotificationSchedule, 7200, nullptr},
      {"a blank feature id", ScheduledInput("app1", "  "), kPurposeNotificationSchedule, 7200, nullptr},
      {"younger than an hour", good, kPurposeNotificationSchedule, 3599, nullptr},
      {"over 512 bytes", good + std::string(600, ' '), kPurposeNotificationSchedule, 7200, nullptr},
      {"purpose task-artifact", good, kPurposeTaskArtifact, 7200, nullptr},
      {"purpose user-staged", good, kPurposeUserStaged, 7200, nullptr},
      {"a second file",
       good,
       kPurposeNotificationSchedule,
       7200,
       [](FileStore&, const StagedFile& f) { WriteFileOrDie(path::Join({path::Dir(f.path), "other.txt"}), "x"); }},
      {"a job reference into the folder",
       good,
       kPurposeNotificationSchedule,
       7200,
       [](FileStore& s, const StagedFile& f) {
         // A reference to the folder itself protects it without marking the file.
         ASSERT_TRUE(s.recordJobReferences(JobWithFiles("job-1", {path::Dir(f.path)})));
       }},
      {"a link in place of the file",
       good,
       kPurposeNotificationSchedule,
       7200,
       [](FileStore&, const StagedFile& f) {
         fs::remove(f.path);
         fs::create_symlink("/etc/hostname", f.path);
       }},
      {"a FIFO in place of the file",
       good,
       kPurposeNotificationSchedule,
       7200,
       [](FileStore&, const StagedFile& f) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a sweep that
         // opened the path before checking its type could hang here.
         fs::remove(f.path);
         ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    // SweepRemoves and Row read the fixture's base, so it has to point at this case's store.
    base = caseDir.Sub("base");
    FileStore store(base);
    const StagedFile input = StageScheduled(store, "app1", c.content, c.purpose);
    AgeBy(input.path, now, c.ageSeconds);
    if (c.extra) c.extra(store, input);
    // An ASSERT inside the extra step returns only from its lambda, so the failure is picked up
    // here. HasFailure covers the whole test: a failed expectation in one case also ends the table
    // at the next.
    if (HasFailure()) return;
    // The extra step may have put a new entry with a fresh time at the path. Without ageing it
    // again, the case could pass merely because the file is young.
    AgeBy(input.path, now, c.ageSeconds);
    EXPECT_FALSE(SweepRemoves(store, input));
    // The row must keep its purpose too: the sweep may neither drop nor relabel it.
    EXPECT_EQ(Row(input.id), c.purpose);
  }
}

TEST_F(LegacySweepTest, AReaderPinKeepsTheInput) {
  FileStore store(base);
  const StagedFile input = StageScheduled(store, "app1", ScheduledInput("app1", "daily"));
  AgeBy(input.path, now, 7200);
  {
    auto pin = AcquireStagedPath(input.path);
    ASSERT_TRUE(pin);
    EXPECT_FALSE(SweepRemoves(store, input));
  }
  // The same input goes once the pin's scope has ended, so nothing but the pin was holding it.
  EXPECT_TRUE(SweepRemoves(store, input));
}

TEST_F(LegacySweepTest, AnUnverifiableJobRecordKeepsEveryInputAndWarnsHourly) {
  FileStore store(base);
  const StagedFile input = StageScheduled(store, "app1", ScheduledInput("app1", "daily"));
  AgeBy(input.path, now, 7200);
  fs::create_directories(path::Join({base, "jobs", "job-x"}));  // a crash left no job.json

  // One notifier serves all the sweeps here, unlike in SweepRemoves, so its throttle turns the two
  // failed passes into one warning.
  resourceNotifier notifier(&sink, base, &clock);
  store.sweepLegacyScheduledInputs(CancelToken(), now, notifier);
  store.sweepLegacyScheduledInputs(CancelToken(), now, notifier);
  // The unreadable job might refer to any staged folder, so even an input that is stale in every
  // other way stays.
  EXPECT_TRUE(Exists(input.path));
  ASSERT_EQ(sink.payloads(kToast).size(), 1u);
  const std::string content = sink.payloads(kToast)[0]["content"];
  EXPECT_TRUE(HasPrefix(content, "任务产物引用暂时无法确认，旧暂存输入已保留：")) << content;
  EXPECT_NE(content.find("job-x"), std::string::npos) << content;

  // Once repaired the next sweep removes the input.
  WriteJobRecord(base, JobWithFiles("job-x", {}));
  store.sweepLegacyScheduledInputs(CancelToken(), now, notifier);
  EXPECT_FALSE(Exists(input.path));
}

TEST_F(LegacySweepTest, AFileReplacedAfterItWasIdentifiedIsNotDeleted) {
  FileStore store(base);
  const StagedFile input = StageScheduled(store, "app1", ScheduledInput("app1", "daily"));
  auto expected = inspectResourcePath(input.path);
  ASSERT_TRUE(expected);
  // "daily" and "other" have the same number of letters, so the size is unlikely to give the swap
  // away. The rename also leaves a single file in the folder, which makes the refusal about the
  // file and not about an extra entry.
  WriteFileOrDie(input.path + ".new", ScheduledInput("app1", "other"));
  fs::rename(input.path + ".new", input.path);
  auto removed = removeOwnedStagedFileIfUnchanged(input.path, base, *expected);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "暂存文件在识别后发生变化");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(input.path), ScheduledInput("app1", "other"));
}

// ---- Size and growth warnings ----

class ResourceWarningTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string base = dir.Sub("base");
  SystemTime start = std::chrono::system_clock::now();
  FakeClock clock{start};
};

TEST_F(ResourceWarningTest, StagingSizeAndGrowthWarnPerAppWithItsDisplayName) {
  LocaleSink sink("en-US");
  WriteFileOrDie(path::Join({base, "apps", "app1", "app.json"}),
                 R"({"id":"app1","name":"Photo Tool","nameI18n":{"en-US":"Photo Kit","zh-CN":"照片"}})");
  FileStore store(base);
  // Staged with the user-staged purpose, so the sweep counts it but does not delete it.
  const StagedFile first = StageScheduled(store, "app1", "{}", kPurposeUserStaged);
  // The folder itself and its file count 2; 9,998 more make 10,000.
  FillFolder(path::Dir(first.path), 9998);
  resourceNotifier notifier(&sink, base, &clock);
  store.sweepLegacyScheduledInputs(CancelToken(), start, notifier);
  ASSERT_EQ(Contents(sink).size(), 1u);
  EXPECT_EQ(Contents(sink)[0],
            "Photo Kit (app1): staging contains 10000 files/directories, 0.0 MiB. Verified completed temporary "
            "data is reclaimed in the background; unknown data is preserved.");

  // 1,200 more entries ten minutes later: a growth warning (the size warning is throttled).
  FillFolder(path::Dir(first.path), 1200, "g");
  // The clock drives the throttle and the sweep's argument dates the sample, so both move by 600
  // seconds. That is within the hour, which keeps the size warning silent and leaves the growth
  // from 10,000 to 11,200 as the only new message.
  clock.Advance(std::chrono::seconds(600));
  store.sweepLegacyScheduledInputs(CancelToken(), start + std::chrono::seconds(600), notifier);
  ASSERT_EQ(Contents(sink).size(), 2u);
  EXPECT_EQ(Contents(sink)[1],
            "Photo Kit (app1): staging grew by 1200 entries and 0.0 MiB in 10 minutes (now 11200 entries, 0.0 MiB).");

  // 700 s apart is beyond the growth window.
  LocaleSink quiet("zh-CN");
  resourceNotifier other(&quiet, base, &clock);
  other.observe("app1", "staging", start, 100, 0);
  // 1,200 more entries, as many as warned above, but 700 seconds after the previous sample.
  other.observe("app1", "staging", start + std::chrono::seconds(700), 1300, 0);
  EXPECT_TRUE(quiet.payloads(kToast).empty());
  // Measured from the sample at 700 seconds: 1300 - 700 = 600 seconds and 2500 - 1300 = 1200
  // entries. The silent sample therefore still became the new baseline.
  other.observe("app1", "staging", start + std::chrono::seconds(1300), 2500, 0);
  ASSERT_EQ(quiet.payloads(kToast).size(), 1u);
  EXPECT_EQ(quiet.payloads(kToast)[0]["content"],
            "照片 (app1): staging在10分钟内增加1200个条目、0.0MiB（当前2500个条目、0.0MiB）。");
}

TEST_F(ResourceWarningTest, AppNamesFollowTheExactLocaleElseTheNameElseTheIdentifier) {
  WriteFileOrDie(path::Join({base, "apps", "app1", "app.json"}), R"({"name":"Tool","nameI18n":{"en-US":"Tool EN"}})");
  WriteFileOrDie(path::Join({base, "apps", "app2", "app.json"}), R"({"name":""})");
  WriteFileOrDie(path::Join({base, "apps", "app3", "app.json"}), R"({"name":5})");
  struct Case {
    std::string locale, app, want;
  };
  // en-GB does not borrow the en-US name but falls back to the plain one. An empty name, a name
  // that is not a string, a missing app.json and ".." all leave the bare identifier, without
  // parentheses.
  for (const auto& c : std::vector<Case>{{"en-US", "app1", "Tool EN (app1)"},
                                         {"en-GB", "app1", "Tool (app1)"},
                                         {"", "app1", "Tool (app1)"},
                                         {"en-US", "app2", "app2"},
                                         {"en-US", "app3", "app3"},
                                         {"en-US", "missing", "missing"},
                                         {"en-US", "..", ".."}}) {
    LocaleSink sink(c.locale);
    resourceNotifier notifier(&sink, base, &clock);
    EXPECT_EQ(notifier.appName(c.app), c.want) << c.locale << " " << c.app;
  }
}

TEST_F(ResourceWarningTest, ACancelledSweepObservesNothing) {
  LocaleSink sink;
  FileStore store(base);
  const StagedFile first = StageScheduled(store, "app1", "{}", kPurposeUserStaged);
  // With the folder and the staged file this makes 10,002 entries, more than the 10,000 that warn
  // in an uncancelled sweep, so the silence comes from the cancelled token.
  FillFolder(path::Dir(first.path), 10'000);
  resourceNotifier notifier(&sink, base, &clock);
  std::stop_source stop;
  stop.request_stop();
  store.sweepLegacyScheduledInputs(CancelToken(stop.get_token()), start, notifier);
  notifier.inspectCommandScratch(CancelToken(stop.get_token()), base);
  EXPECT_TRUE(sink.payloads(kToast).empty());
}

TEST_F(ResourceWarningTest, ScratchLinksCountAsOneEntryAndAreNotFollowed) {
  LocaleSink sink("en-US");
  const std::string scratch = path::Join({base, "runtimes", "command", "tmp"});
  // A 3 GiB sparse file outside the scratch area, reached only through a link.
  const std::string big = dir.Sub("outside/big.bin");
  WriteFileOrDie(big, "");
  // truncate only sets the length: the file reports 3 GiB but takes up almost no disk space.
  ASSERT_EQ(::truncate(big.c_str(), 3 * kGiB), 0);
  FillFolder(path::Join({scratch, "cmd-1", "a", "b"}), 9997);  // + "a" and "b" = 9,999
  // The link is entry number 10,000, so the warning below appears only if it is counted, and shows
  // 0.0 MiB only if its target is not measured.
  fs::create_symlink(big, path::Join({scratch, "cmd-1", "link"}));
  fs::create_symlink(dir.Sub("outside"), path::Join({scratch, "linked-folder"}));  // not walked at all

  resourceNotifier notifier(&sink, base, &clock);
  notifier.inspectCommandScratch(CancelToken(), base);
  // A single warning also proves that linked-folder was skipped, since the 3 GiB behind it would
  // have raised one of its own.
  ASSERT_EQ(Contents(sink).size(), 1u);
  EXPECT_EQ(Contents(sink)[0],
            "cmd-1: command/tmp contains 10000 files/directories, 0.0 MiB. Verified completed temporary data is "
            "reclaimed in the background; unknown data is preserved.");

  // The same size as a regular file inside the area is measured.
  WriteFileOrDie(path::Join({scratch, "cmd-2", "big.bin"}), "");
  // One entry is far below the count that warns, so here the size does it alone: 3 x 1024 = 3072
  // MiB. cmd-1 is still throttled and adds nothing.
  ASSERT_EQ(::truncate(path::Join({scratch, "cmd-2", "big.bin"}).c_str(), 3 * kGiB), 0);
  notifier.inspectCommandScratch(CancelToken(), base);
  ASSERT_EQ(Contents(sink).size(), 2u);
  EXPECT_EQ(Contents(sink)[1],
            "cmd-2: command/tmp contains 1 files/directories, 3072.0 MiB. Verified completed temporary data is "
            "reclaimed in the background; unknown data is preserved.");
}

TEST_F(ResourceWarningTest, TheThrottleIsPerAppAndKeyForAnHour) {
  LocaleSink sink("en-US");
  // An empty base folder offers no app.json, so app1 appears under its identifier.
  resourceNotifier notifier(&sink, "", &clock);
  notifier.warn("", "disk-free", "zh", "one");
  notifier.warn("", "disk-free", "zh", "dropped");
  notifier.warn("app1", "disk-free", "zh", "other app");
  notifier.warn("", "cleanup-index", "zh", "other key");
  clock.Advance(std::chrono::seconds(3599));
  notifier.warn("", "disk-free", "zh", "still dropped");
  // 3599 + 1 = 3600 seconds after the first warning, so a full hour is enough. The call dropped
  // one second earlier did not restart the hour.
  clock.Advance(std::chrono::seconds(1));
  notifier.warn("", "disk-free", "zh", "again");
  EXPECT_EQ(Contents(sink), (std::vector<std::string>{"one", "app1: other app", "other key", "again"}));
  const json first = sink.payloads(kToast)[0];
  // The time stamp comes from the fake clock, which is why the whole payload can be compared
  // exactly.
  EXPECT_EQ(first, json::parse(R"({"title":"Quarnel resource warning","content":"one","level":"warning",
      "sourceType":"system","sourceAppName":"Quarnel","createdAt":")" + FormatRFC3339(start) + "\"}"));
  EXPECT_EQ(first.size(), 6u);
}

// ---- The maintenance task ----

// Injected volume figures that count the passes (each pass reads them once, at its end).
class Volume {
 public:
  // The lambda keeps a pointer to this Volume and runs on the maintenance task, so the Volume must
  // outlive the store or engine given these options. The tests declare it first for that reason.
  MaintenanceOptions Options(Clock* clock) {
    MaintenanceOptions o;
    o.clock = clock;
    o.diskSpace = [this](const std::string&) -> Result<DiskSpace> {
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
      return space_;
    };
    return o;
  }
  void Set(uint64_t available, uint64_t total) {
    std::lock_guard lock(mu_);
    space_ = DiskSpace{available, total};
  }
  int passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }
  // Waits until pass n has ended and the task sleeps again.
  bool AwaitPass(int n, FakeClock& clock) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return passes_ >= n; })) return false;
    // The lock is dropped before polling, because the task takes the same mutex to read the
    // figures and passes() locks it again below.
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The figures are read before the pass has sent its disk warning, so the count alone does not
    // show that the pass is over. Waiting for the task to sleep also keeps a later Advance from
    // coming too early to wake it.
    while (clock.Sleepers() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fails if more passes ran than the test asked for.
    return passes() == n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  DiskSpace space_;
};

TEST_F(ResourceWarningTest, DiskWarningsFollowTheFiguresTheThrottleAndTheLocale) {
  struct Case {
    const char* locale;
    uint64_t available, total;
    std::string title, content;  // empty content: no warning
  };
  // Either limit is enough: 6 GiB of 200 is over 5 GiB but only 3.0%, while 6 of 100 is 6% and
  // stays silent. 4 GiB is 4,294,967,296 bytes, 0.4% of 10^12. A total of zero shows as 0.0%
  // instead of being divided by. en-GB gets the Chinese text, so the English one needs an exact
  // en-US.
  const std::vector<Case> cases = {
      {"zh-CN", 4 * kGiB, 1'000'000'000'000ULL, "Quarnel资源提醒", "磁盘剩余4.00GiB（0.4%），低于5GiB或5%。"},
      {"en-US", 6 * kGiB, 100 * kGiB, "", ""},
      {"en-US", 6 * kGiB, 200 * kGiB, "Quarnel resource warning",
       "Disk has 6.00 GiB free (3.0%), below 5 GiB or 5%."},
      {"en-GB", 6 * kGiB, 200 * kGiB, "Quarnel资源提醒", "磁盘剩余6.00GiB（3.0%），低于5GiB或5%。"},
      {"en-US", 3 * kGiB, 0, "Quarnel resource warning", "Disk has 3.00 GiB free (0.0%), below 5 GiB or 5%."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.available) + "/" + std::to_string(c.total));
    TempDir caseDir;
    FakeClock caseClock(start);
    Volume volume;
    volume.Set(c.available, c.total);
    LocaleSink sink(c.locale);
    // Declared after the clock, the volume and the sink, so it is destroyed before them. This
    // matters in the silent case, where continue skips the Close call below.
    FileStore store(caseDir.Sub("base"));
    store.setMaintenanceOptions(volume.Options(&caseClock));
    store.StartMaintenance(&sink);
    ASSERT_TRUE(volume.AwaitPass(1, caseClock));
    if (c.content.empty()) {
      EXPECT_TRUE(sink.payloads(kToast).empty());
      continue;
    }
    ASSERT_EQ(sink.payloads(kToast).size(), 1u);
    EXPECT_EQ(sink.payloads(kToast)[0]["title"], c.title);
    EXPECT_EQ(sink.payloads(kToast)[0]["content"], c.content);
    // Passes within the hour stay silent; the first one after it warns again.
    for (int pass = 2; pass <= 6; ++pass) {
      caseClock.Advance(std::chrono::seconds(600));
      // Each step waits for its own pass, so no two advances merge into one wake-up.
      ASSERT_TRUE(volume.AwaitPass(pass, caseClock));
    }
    EXPECT_EQ(sink.payloads(kToast).size(), 1u);
    // Pass 1 warned at 0 seconds and passes 2 to 6 ran at 600 to 3000. This step reaches 3600,
    // where the throttle opens again.
    caseClock.Advance(std::chrono::seconds(600));
    ASSERT_TRUE(volume.AwaitPass(7, caseClock));
    EXPECT_EQ(sink.payloads(kToast).size(), 2u);
    ASSERT_TRUE(store.Close());
  }
}

TEST_F(ResourceWarningTest, MaintenanceStartsOnceAndNeverOnAClosedStore) {
  Volume volume;
  volume.Set(100 * kGiB, 200 * kGiB);
  LocaleSink sink;
  {
    FileStore store(base);
    store.setMaintenanceOptions(volume.Options(&clock));
    store.StartMaintenance(&sink);
    store.StartMaintenance(&sink);
    ASSERT_TRUE(volume.AwaitPass(1, clock));
    // A second task would show up here as a second sleeper.
    EXPECT_EQ(clock.Sleepers(), 1);
    ASSERT_TRUE(store.Close());
    EXPECT_EQ(clock.Sleepers(), 0) << "Close waits for the task";
    // With the task gone nobody wakes, so the pass count stays at 1.
    clock.Advance(std::chrono::seconds(600));
    EXPECT_EQ(volume.passes(), 1);
  }
  FileStore closed(dir.Sub("other"));
  closed.setMaintenanceOptions(volume.Options(&clock));
  ASSERT_TRUE(closed.Close());
  // Starting after Close must do nothing: no sleeper appears and the shared volume sees no further
  // pass.
  closed.StartMaintenance(&sink);
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(volume.passes(), 1);
}

TEST_F(ResourceWarningTest, CloseDuringAPassOverALargeStagingFolderReturnsWithoutItsWarning) {
  Volume volume;
  // 1 GiB of 200 is low enough for a disk warning, so a pass that gets to its end may send one.
  volume.Set(1 * kGiB, 200 * kGiB);
  LocaleSink sink;
  FileStore store(base);
  const StagedFile first = StageScheduled(store, "app1", "{}", kPurposeUserStaged);
  FillFolder(path::Dir(first.path), 30'000);
  store.setMaintenanceOptions(volume.Options(&clock));
  store.StartMaintenance(&sink);
  // Close comes right after the start, so how far the pass gets varies from run to run; the checks
  // below have to hold for each outcome.
  ASSERT_TRUE(store.Close());
  // Close cut the pass short or it had ended: a staging warning, if any, counts the whole
  // folder (its file-... folder, the staged file and 30,000 more), never a part of it.
  const auto contents = Contents(sink);
  // At most one staging warning and one disk warning can come from a single pass.
  EXPECT_LE(contents.size(), 2u);
  for (const auto& c : contents) {
    const bool disk = HasPrefix(c, "磁盘剩余");
    const bool whole = HasPrefix(c, "app1: staging占用：30002个文件/目录");
    EXPECT_TRUE(disk || whole) << c;
  }
  EXPECT_EQ(clock.Sleepers(), 0);
}

// ---- Through the engine ----

TEST(ResourceMaintenanceEngine, FirstPassRemovesStaleInputsKeepsReferencedOnesAndWarnsAboutTheDisk) {
  REQUIRE_COMPONENT(MissingSqliteTool());
  TempDir dir;
  // The engine's first start makes the local bridge database in the home folder.
  quarnel::testing::ScopedEnv home("HOME", dir.Sub("home"));
  const std::string base = dir.Sub("base");
  const SystemTime now = std::chrono::system_clock::now();
  StagedFile stale, referenced;
  {
    FileStore prepare(base);
    // Both inputs are staged by a store that is closed before the engine starts, so the engine
    // knows them only from the ledger and the disk.
    stale = StageScheduled(prepare, "app1", ScheduledInput("app1", "daily"));
    referenced = StageScheduled(prepare, "app1", ScheduledInput("app1", "weekly"));
    ASSERT_TRUE(prepare.Close());
  }
  AgeBy(stale.path, now, 7200);
  AgeBy(referenced.path, now, 7200);
  // A job stored before this start whose result lies in the second input's folder.
  WriteJobRecord(base, JobWithFiles("job-1", {path::Join({path::Dir(referenced.path), "report.png"})}));

  FakeClock clock(now);
  // The clock, volume and sink are declared before the engine so that they outlive its maintenance
  // task.
  Volume volume;
  volume.Set(3 * kGiB, 100 * kGiB);
  LocaleSink sink("en-US");
  EngineHooks hooks;
  hooks.file_maintenance = volume.Options(&clock);
  auto made = New(base, &sink, hooks);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<Engine> engine = std::move(*made);
  // Once this returns, the pass has swept, warned and gone to sleep, so the checks below do not
  // race with it.
  ASSERT_TRUE(volume.AwaitPass(1, clock));

  EXPECT_FALSE(Exists(path::Dir(stale.path)));
  EXPECT_EQ(LedgerSQL(base, "SELECT COUNT(*) FROM staged_resources WHERE id='" + stale.id + "'"), "0");
  EXPECT_TRUE(Exists(referenced.path));
  // The reference also moved the row from a scheduled input to a task artifact, a purpose the
  // sweep leaves alone.
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + referenced.id + "'"),
            kPurposeTaskArtifact);
  // Just the disk warning: 3 of 100 GiB is below both limits, and removing the stale input raises
  // no toast.
  ASSERT_EQ(sink.payloads(kToast).size(), 1u);
  EXPECT_EQ(sink.payloads(kToast)[0]["content"], "Disk has 3.00 GiB free (3.0%), below 5 GiB or 5%.");
  EXPECT_TRUE(engine->Close());
}

}  // namespace
}  // namespace quarnel::engine
