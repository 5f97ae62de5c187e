// The pure rules of scheduled features: job entries, delays (daylight saving in
// Europe/Berlin), value readers, summaries and the reading of a job's result document.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "notify_bridge/notification_schedule.h"
#include "testlib/test_support.h"

namespace quarnel::notify_bridge {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// On unreadable text the test is marked as failed, and the epoch is returned so that the caller
// still gets a value.
SystemTime utc(const std::string& text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : SystemTime{};
}

// The first two colons split the entry and the rest belongs to the action: "job:check:scan:full"
// gives "check" and "scan:full". Outer spaces are trimmed from the parts, the prefix must be in
// lower case, and a blank name or action makes the entry no job.
TEST(NotificationScheduleRules, JobEntries) {
  struct Case {
    std::string entry;
    bool job;
    std::string name;
    std::string action;
  } cases[] = {
      {"job:check:scan:full", true, "check", "scan:full"},
      {"  job: mail : scan ", true, "mail", "scan"},
      {"JOB:check:scan", false, "", ""},
      {"job::scan", false, "", ""},
      {"job:check", false, "", ""},
      {"job:check: ", false, "", ""},
      {"task:check:scan", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto e = parseNotificationJobEntry(c.entry);
    // ASSERT stops the test on a mismatch, so after the `continue` below e is known to hold a
    // value.
    ASSERT_EQ(e.has_value(), c.job);
    if (!e) continue;
    EXPECT_EQ(e->Job, c.name);
    EXPECT_EQ(e->Action, c.action);
  }
}

TEST(NotificationScheduleRules, Delays) {
  // Daily times are local times, so the zone is fixed to keep the results independent of the
  // machine.
  ScopedEnv zone("TZ", "UTC");
  const SystemTime at0830 = utc("2026-12-17T08:30:00Z");
  auto daily = [](std::string time) {
    return std::optional<NotificationFeatureSchedule>(NotificationFeatureSchedule{"daily", 0, std::move(time)});
  };
  // The spaces and the capital letter show that the schedule's type is matched after trimming and
  // without regard to case.
  auto interval = [](int64_t minutes) {
    return std::optional<NotificationFeatureSchedule>(NotificationFeatureSchedule{" Interval ", minutes, ""});
  };
  // A delay of 0ns means that there is no next run. From 08:30, "24:00" is 15 h 30 min away, and
  // "8:75" counts as 8 h + 75 min = 09:15, hence 45 min. A time equal to now counts as past, so
  // 09:00 at 09:00:00 waits 24 h.
  struct Case {
    std::string name;
    std::optional<NotificationFeatureSchedule> schedule;
    SystemTime now;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"daily, no time: 09:00 today", daily(""), at0830, 30min},
      {"daily at exactly 09:00:00: tomorrow", daily("09:00"), utc("2026-12-17T09:00:00Z"), 24h},
      {"daily after 09:00: tomorrow", daily("09:00"), utc("2026-12-17T10:00:00Z"), 23h},
      {"7:5 is 07:05", daily("7:5"), utc("2026-12-17T07:00:00Z"), 5min},
      {"24:00 is the midnight ending today", daily("24:00"), at0830, 15h + 30min},
      {"minutes carry over", daily("8:75"), at0830, 45min},
      {"seconds are no daily time", daily("09:00:00"), at0830, 0ns},
      {"no spaces inside", daily("09: 00"), at0830, 0ns},
      {"words are no time", daily("nine"), at0830, 0ns},
      {"interval 0 is one minute", interval(0), at0830, 1min},
      {"interval 90", interval(90), at0830, 90min},
      {"weekly gives none", std::optional<NotificationFeatureSchedule>(NotificationFeatureSchedule{"weekly", 5, ""}),
       at0830, 0ns},
      {"no schedule gives none", std::nullopt, at0830, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextNotificationScheduledDelay(c.schedule, c.now), c.want);
  }
}

TEST(NotificationScheduleRules, DailyTimesKeepTheirHourAcrossDaylightSaving) {
  // The expected delays hold only in a zone with these clock changes; in UTC both days would have
  // 24 hours.
  ScopedEnv zone("TZ", "Europe/Berlin");
  const NotificationFeatureSchedule nine{"daily", 0, "09:00"};
  // 2025-10-25 09:00 CEST; the clocks go back that night, so 09:00 CET is 25 hours later.
  EXPECT_EQ(nextNotificationScheduledDelay(nine, utc("2025-10-25T07:00:00Z")), 25h);
  // 02:30 does not exist on 2025-03-30: the run is at 03:00 CEST, the end of the gap.
  const NotificationFeatureSchedule gap{"daily", 0, "02:30"};
  // The start is exactly the daily time, so that day's run counts as past and the next day is
  // taken. From 01:30Z to 01:00Z on the 30th the delay is 23 h 30 min.
  const SystemTime before = utc("2025-03-29T01:30:00Z");  // 02:30 CET on the 29th
  EXPECT_EQ(before + nextNotificationScheduledDelay(gap, before), utc("2025-03-30T01:00:00Z"));
}

TEST(NotificationScheduleRules, ValuesAsTextAndNumbers) {
  const json doc = json::parse(R"({"s":" x ","i":5,"f":2.5,"big":1e21,"neg":-3.75,"n":null,"b":true,
                                   "o":{},"ts":" 42 ","bad":"4x","whole":7.0})");
  // Text keeps its spaces, but a number read from text ignores them: " 42 " gives 42, while "4x"
  // gives 0. Fractions are cut toward zero (2.5 to 2, -3.75 to -3), and 1e21 is capped at
  // INT64_MAX although its text has all the digits. Null, booleans, objects and missing keys give
  // an empty text and 0.
  struct Case {
    std::string key;
    std::string text;
    int64_t number;
  } cases[] = {
      {"s", " x ", 0},           {"i", "5", 5},       {"f", "2.5", 2},   {"big", "1000000000000000000000", INT64_MAX},
      {"neg", "-3.75", -3},      {"n", "", 0},        {"b", "", 0},      {"o", "", 0},
      {"ts", " 42 ", 42},        {"bad", "4x", 0},    {"whole", "7", 7}, {"missing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(notificationAsString(doc, c.key), c.text);
    EXPECT_EQ(notificationAsInt(doc, c.key), c.number);
  }
}

TEST(NotificationScheduleRules, RequestsAndTexts) {
  // Of the four elements two remain: the one with empty content and the plain text are skipped
  // without an error. Numbers in title and content become text, a level is trimmed and lowered,
  // and a missing level becomes "info".
  const json doc = json::parse(R"({"notifications":[{"title":5,"content":2.5,"level":" URGENT "},
      {"title":"a","content":""},"not an object",{"title":" t ","content":" c ","category":" k "}]})");
  auto requests = notificationRequestsFromResult(doc);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Title, "5");
  EXPECT_EQ(requests[0].Content, "2.5");
  EXPECT_EQ(requests[0].Level, "urgent");
  EXPECT_EQ(requests[1].Title, "t");
  EXPECT_EQ(requests[1].Level, "info");
  EXPECT_EQ(requests[1].Category, "k");

  // newAlerts, as a number or as text, selects the first message, but the figure shown is `count`:
  // 3 new alerts with a count of 0 report 0. Failed mailboxes come before the pause, and paused
  // has to be a real boolean, since the text "true" is ignored.
  struct Case {
    std::string doc;
    int64_t count;
    std::string summary;
  } summaries[] = {
      {R"({"stats":{"newAlerts":3}})", 0, "最近一次后台检查已推送 0 条新提醒"},
      {R"({"stats":{"newAlerts":"2"}})", 2, "最近一次后台检查已推送 2 条新提醒"},
      {R"({"paused":true,"stats":{"failedMailboxes":"2"}})", 0, "最近一次后台检查完成，但有 2 个邮箱异常"},
      {R"({"paused":true})", 0, "应用已暂停自动检查"},
      {R"({"paused":"true"})", 0, "最近一次后台检查完成，无新提醒"},
      {R"({})", 0, "最近一次后台检查完成，无新提醒"},
  };
  for (const auto& c : summaries) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(notificationExecutionSummary(json::parse(c.doc), c.count), c.summary);
  }
  // The message wins over the code, and a numeric code is turned into text. With neither of them
  // the generic failure text is used.
  EXPECT_EQ(notificationExecutionFailure(json::parse(R"({"ok":false,"errorCode":42})")), "42");
  EXPECT_EQ(notificationExecutionFailure(json::parse(R"({"ok":false,"errorMessage":"boom","errorCode":42})")), "boom");
  EXPECT_EQ(notificationExecutionFailure(json::parse(R"({"ok":"true"})")), "后台任务执行失败");

  notificationFeatureRecord feature;
  feature.ID = "app:f";
  feature.FeatureID = "f";
  feature.Entry = "job:check:scan";
  EXPECT_EQ(scheduledFeatureInput(feature), R"({"featureId":"f","recordId":"app:f","source":"notification-bridge"})");
  // The signature must stay the same when just the name changes and differ once a schedule is set.
  const std::string before = notificationScheduleSignature(feature);
  feature.Name = "renamed";
  EXPECT_EQ(notificationScheduleSignature(feature), before);
  feature.Schedule = NotificationFeatureSchedule{"daily", 0, "08:00"};
  EXPECT_NE(notificationScheduleSignature(feature), before);
}

TEST(NotificationScheduleRules, ResultDocumentStaysInsideTheOutputFolder) {
  TempDir dir;
  const std::string out = dir.Sub("job/output");
  testing::WriteFileOrDie(out + "/report.json", R"({"ok":true})");
  testing::WriteFileOrDie(out + "/broken.json", "{not json");
  testing::WriteFileOrDie(dir.Sub("outside.json"), R"({"ok":true,"secret":1})");
  // This link lies in the output folder but leads out of it, so it must be refused. The next one
  // points to a file inside the folder and is accepted, so links as such are not forbidden.
  ASSERT_EQ(::symlink(dir.Sub("outside.json").c_str(), (out + "/link.json").c_str()), 0);
  ASSERT_EQ(::symlink((out + "/report.json").c_str(), (out + "/inner.json").c_str()), 0);
  // A plain open for reading on a FIFO waits for a writer, so a reader that does not rule out such
  // files would hang here instead of failing.
  ASSERT_EQ(::mkfifo((out + "/fifo.json").c_str(), 0600), 0);

  // Every file gets the same "json" value, log.txt included. That one is still passed over, so the
  // choice rests on the file's name or path and not on this value.
  auto job = [&](std::vector<std::string> names) {
    job_model::JobInfo j;
    j.outputDir = out;
    for (const auto& n : names) j.files.push_back(job_model::ResultFile{n, n, out + "/" + n, "json", "", 0});
    return j;
  };
  auto ok = notificationJobResultPayload(job({"log.txt", "report.json"}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_TRUE(notificationJobResultPayload(job({"inner.json"})));

  // A link that leads outside, a FIFO and a missing file share one message, so the text does not
  // tell them apart. Content that does not parse and a list without a JSON file have messages of
  // their own.
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"link.json", "后台任务结果文件无效"},
      {"fifo.json", "后台任务结果文件无效"},
      {"missing.json", "后台任务结果文件无效"},
      {"broken.json", "后台任务结果不是有效的 JSON"},
      {"log.txt", "后台任务没有输出 JSON 结果"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = notificationJobResultPayload(job({c.name}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // The result's own list wins over the record's files when it lists any.
  auto listed = job({"broken.json"});
  // The record's files hold just broken.json, which failed above, so success here can only come
  // from the result's list.
  listed.result = job_model::JobResult{};
  listed.result->files.push_back(job_model::ResultFile{"report.json", "report.json", out + "/report.json", "json", "", 0});
  EXPECT_TRUE(notificationJobResultPayload(listed));
}

}  // namespace
}  // namespace quarnel::notify_bridge
