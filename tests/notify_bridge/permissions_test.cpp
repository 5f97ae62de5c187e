// Apps' notification capabilities: declarations, the check and its refusals, decisions in
// permissions.json and the permission listing.
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/support/app_bridge_fixture.h"
#include "packages/manifest/permissions.h"

namespace quarnel::notify_bridge {
namespace {

// Checks how the capabilities an app declares combine with the user's stored decisions. Tests
// write the permissions file through the fixture or SetAppPermission, then read the outcome from
// CheckPermission, which describes it, from ensureAppCapabilityGranted, which turns a refusal into
// an error, or from ListAppPermissions, which gives a row per app. Of the fixture's apps, "sender"
// declares send, "scheduler" schedule, "wild" and "family" both, and "quiet" neither. An empty
// code from this helper means that the error carries no bridge record.
std::string permissionsCodeOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Code : "";
}
// Falls back to the error's own text, so an error without a bridge record still gives something to
// compare.
std::string permissionsMessageOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Message : e.message();
}

TEST(NotificationCapabilities, NormalisedAndDeclared) {
  struct Case {
    std::string text;
    std::string capability;
  };
  // Only the two schedule spellings, trimmed and in lower case, give schedule. Everything else
  // becomes send, the empty string and unknown words included, so a misspelt capability is handled
  // as send and not refused.
  for (const Case& c : std::vector<Case>{{"notification.schedule", "schedule"},
                                         {" schedule ", "schedule"},
                                         {"Schedule", "send"},
                                         {"", "send"},
                                         {"anything", "send"},
                                         {"notification.send", "send"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(packages::normalizeNotificationCapability(c.text), c.capability);
  }
  // Triggers follow the same rule: trimmed, case-sensitive, and send for anything but schedule.
  EXPECT_EQ(notificationCapabilityForTrigger(" schedule "), "schedule");
  EXPECT_EQ(notificationCapabilityForTrigger("Schedule"), "send");
  EXPECT_EQ(notificationCapabilityForTrigger("runtime"), "send");

  using V = std::vector<std::string>;
  // The result has a fixed order, send before schedule, whatever the order of the declarations.
  EXPECT_EQ(declaredNotificationCapabilitiesFromPermissions({"notification.schedule", " notification.send "}),
            (V{"send", "schedule"}));
  // The wildcard and the bare prefix each stand for both capabilities, while permissions from
  // other areas add nothing.
  EXPECT_EQ(declaredNotificationCapabilitiesFromPermissions({"notification.*"}), (V{"send", "schedule"}));
  EXPECT_EQ(declaredNotificationCapabilitiesFromPermissions({"notification"}), (V{"send", "schedule"}));
  EXPECT_EQ(declaredNotificationCapabilitiesFromPermissions({"data.read"}), V{});
}

TEST(NotificationPermissionCheck, AnswersFromManifestAndStoredDecision) {
  AppBridgeFixture f;
  // Stored decisions are trimmed but case-sensitive: " allow " grants, whereas "Allow" counts as
  // no decision and leads to a prompt.
  f.writePermissions(R"({"apps":{"sender":{"send":" allow "},"wild":{"send":"Allow","schedule":"deny"},
      "family":{"send":"deny"},"scheduler":{"schedule":"allow"}}})");
  struct Case {
    std::string app, capability;
    bool allowed, prompt;
    std::string reason, code, name;
  };
  // There are four outcomes. An undeclared capability is refused without a prompt; a declared one
  // is allowed, denied, or, with no decision, left to a prompt with an empty error code. The code
  // for a denial depends on the capability: "wild" gets SCHEDULE_PERMISSION_DENIED for schedule,
  // while "family" with an empty capability is checked as send and gets PERMISSION_DENIED.
  const std::vector<Case> cases = {
      {" sender ", "notification.send", true, false, "", "", "Sender"},
      {"sender", "notification.schedule", false, false, "当前 QNAPP 未声明 notification.schedule 权限。",
       "NOTIFICATION_PERMISSION_NOT_DECLARED", "Sender"},
      {"quiet", "send", false, false, "当前 QNAPP 未声明 notification.send 权限。",
       "NOTIFICATION_PERMISSION_NOT_DECLARED", "Quiet"},
      {"wild", "send", false, true, "需要用户授权", "", "wild card"},
      {"wild", "schedule", false, false, "用户已关闭该通知能力", "SCHEDULE_PERMISSION_DENIED", "wild card"},
      {"family", "", false, false, "用户已关闭该通知能力", "PERMISSION_DENIED", "Family"},
      {"family", "schedule", false, true, "需要用户授权", "", "Family"},
      {"scheduler", "notification.schedule", true, false, "", "", "Scheduler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + "/" + c.capability);
    auto check = f.service->CheckPermission(c.app, c.capability);
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(check->Allowed, c.allowed);
    EXPECT_EQ(check->NeedsPrompt, c.prompt);
    EXPECT_EQ(check->Reason, c.reason);
    EXPECT_EQ(check->ErrorCode, c.code);
    // The answer carries the trimmed id and the normalised capability, not the text the caller
    // passed in.
    EXPECT_EQ(check->AppID, TrimSpace(c.app));
    EXPECT_EQ(check->AppName, c.name);
    const std::string capability = packages::normalizeNotificationCapability(c.capability);
    EXPECT_EQ(check->Capability, capability);
    EXPECT_EQ(check->CapabilityLabel, capability == "schedule" ? "注册自动通知任务" : "发送通知");
  }

  // A blank id makes the call itself fail, whereas an unknown app below gives a successful check
  // that says no. Callers have to handle both.
  auto blank = f.service->CheckPermission("  ", "send");
  ASSERT_FALSE(blank);
  EXPECT_EQ(permissionsCodeOf(blank.error()), "APP_NOT_FOUND");
  EXPECT_EQ(permissionsMessageOf(blank.error()), "appId 不能为空");

  auto missing = f.service->CheckPermission("ghost", "send");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Allowed);
  EXPECT_FALSE(missing->NeedsPrompt);
  EXPECT_EQ(missing->ErrorCode, "APP_NOT_FOUND");
  EXPECT_EQ(missing->AppName, "ghost");
  EXPECT_FALSE(missing->Reason.empty());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(toJSON(*missing).dump(),
            ordered_json({{"allowed", false}, {"needsPrompt", false}, {"appId", "ghost"}, {"appName", "ghost"},
                          {"capability", "send"}, {"capabilityLabel", "发送通知"}, {"reason", missing->Reason},
                          {"errorCode", "APP_NOT_FOUND"}})
                .dump());

  // A file that does not parse leaves every app undecided.
  f.writePermissions("{not json");
  auto undecided = f.service->CheckPermission("sender", "send");
  ASSERT_TRUE(undecided);
  EXPECT_TRUE(undecided->NeedsPrompt);
  // An undecided capability reads as an empty string here, the same value that clears a decision
  // in SetAppPermission.
  EXPECT_EQ(f.service->permissionForApp("sender", "send"), "");
}

TEST(NotificationPermissionCheck, EnsureGrantedRefusesByTheTable) {
  AppBridgeFixture f;
  f.writePermissions(R"({"apps":{"sender":{"send":"allow"},"wild":{"send":"deny","schedule":"deny"}}})");
  struct Case {
    std::string app, capability, code, message;
  };
  // An empty code marks the granted row, and "*" a message that is not compared. For schedule, an
  // unknown app, a missing declaration and a denial all end in SCHEDULE_PERMISSION_DENIED, while
  // send keeps a separate code for each. A blank id and a missing decision give the same code for
  // both capabilities.
  const std::vector<Case> cases = {
      {"sender", "send", "", ""},
      {"", "send", "APP_NOT_FOUND", "appId 不能为空"},
      {"", "schedule", "APP_NOT_FOUND", "appId 不能为空"},
      {"ghost", "send", "APP_NOT_FOUND", "*"},
      {"ghost", "schedule", "SCHEDULE_PERMISSION_DENIED", "*"},
      {"quiet", "send", "NOTIFICATION_PERMISSION_NOT_DECLARED", "当前 QNAPP 未声明 notification.send 权限。"},
      {"sender", "schedule", "SCHEDULE_PERMISSION_DENIED", "当前 QNAPP 未声明 notification.schedule 权限。"},
      {"wild", "send", "PERMISSION_DENIED", "用户已关闭该通知能力"},
      {"wild", "schedule", "SCHEDULE_PERMISSION_DENIED", "用户已关闭该通知能力"},
      {"family", "send", "NOTIFICATION_PERMISSION_REQUIRED", "需要用户授权"},
      {"family", "schedule", "NOTIFICATION_PERMISSION_REQUIRED", "需要用户授权"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + "/" + c.capability);
    auto st = f.service->ensureAppCapabilityGranted(c.app, c.capability);
    if (c.code.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(permissionsCodeOf(st.error()), c.code);
    if (c.message != "*") {
      EXPECT_EQ(permissionsMessageOf(st.error()), c.message);
    }
  }
  // Undeclared schedule: the check reports the declaration, the requirement refuses the schedule.
  auto check = f.service->CheckPermission("sender", "schedule");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->ErrorCode, "NOTIFICATION_PERMISSION_NOT_DECLARED");
}

TEST(NotificationAppPermissions, DecisionsAreStoredRemovedAndAnnounced) {
  AppBridgeFixture f;
  (void)f.service->takeSchedulerWake();
  // Together with the wake taken just above, this drains what the set-up may have left, so the
  // checks below count only the effects of SetAppPermission.
  f.takeStateEvents();

  // Decisions are matched in lower case only, so "ALLOW" is refused and not converted.
  for (const auto& [decision, message] :
       std::vector<std::pair<std::string, std::string>>{{"ALLOW", "通知授权决策必须是 allow、deny 或空"},
                                                        {"maybe", "通知授权决策必须是 allow、deny 或空"}}) {
    auto st = f.service->SetAppPermission("sender", "send", decision);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
    // A bad decision is a plain error without a bridge code, so callers have only its message to
    // go by.
    EXPECT_EQ(permissionsCodeOf(st.error()), "");
  }
  auto blank = f.service->SetAppPermission(" ", "send", "allow");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "appId 不能为空");
  // Refused calls leave no trace: no file is created, the scheduler is not woken and no state
  // event goes out.
  EXPECT_FALSE(std::filesystem::exists(f.permissionsFile()));
  EXPECT_FALSE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 0u);

  // Any text other than the two schedule spellings is send; an uninstalled app is stored too.
  ASSERT_TRUE(f.service->SetAppPermission(" sender ", "whatever", " allow "));
  // Taking the wake also resets it, which is why the second call returns false.
  EXPECT_TRUE(f.service->takeSchedulerWake());
  EXPECT_FALSE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 1u);
  ASSERT_TRUE(f.service->SetAppPermission("sender", "notification.schedule", "deny"));
  ASSERT_TRUE(f.service->SetAppPermission("ghost", "send", "deny"));
  // " sender ", "whatever" and " allow " have been stored as sender, send and allow. The later
  // schedule decision sits beside the send decision and does not replace it.
  EXPECT_EQ(f.storedPermissions(),
            json::parse(R"({"apps":{"ghost":{"send":"deny"},"sender":{"schedule":"deny","send":"allow"}}})"));
  EXPECT_EQ(f.permissionsMode(), 0600u);
  // These 12 characters are the brace, the newline, two spaces, the quoted key, the colon and a
  // space, so the file is written indented.
  EXPECT_EQ(testing::ReadFileOrEmpty(f.permissionsFile()).substr(0, 12), "{\n  \"apps\": ");

  // Clearing the last decision removes the app's key.
  ASSERT_TRUE(f.service->SetAppPermission("sender", "schedule", ""));
  ASSERT_TRUE(f.service->SetAppPermission("ghost", "send", ""));
  // Clearing a decision that was never made succeeds and adds no empty key for the app.
  ASSERT_TRUE(f.service->SetAppPermission("nobody", "send", ""));
  EXPECT_EQ(f.storedPermissions(), json::parse(R"({"apps":{"sender":{"send":"allow"}}})"));

  // An unreadable file is returned and stays.
  f.writePermissions("[1,");
  // CheckPermission treats a damaged file as undecided, but writing and listing must fail. Writing
  // over it would lose whatever decisions it still holds.
  EXPECT_FALSE(f.service->SetAppPermission("sender", "send", "deny"));
  EXPECT_FALSE(f.service->ListAppPermissions());
  EXPECT_FALSE(f.service->Snapshot());
  EXPECT_EQ(testing::ReadFileOrEmpty(f.permissionsFile()), "[1,");
}

TEST(NotificationAppPermissions, DecisionsMadeAtOnceAllReachTheFile) {
  AppBridgeFixture f;
  std::vector<std::thread> threads;
  // Each call has to read the file, add one decision and write it back. Without serialising that,
  // two threads could start from the same content and one app would vanish. Even numbers store
  // send and odd ones schedule, each under its own app id.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&f, i] {
      EXPECT_TRUE(f.service->SetAppPermission("app" + std::to_string(i), i % 2 ? "schedule" : "send", "allow"));
    });
  }
  // The threads must finish before the file is read, or the count could miss decisions still being
  // written.
  for (auto& t : threads) t.join();
  const json stored = f.storedPermissions();
  EXPECT_EQ(stored["apps"].size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(stored["apps"]["app" + std::to_string(i)][i % 2 ? "schedule" : "send"], "allow") << i;
  }
}

TEST(NotificationAppPermissions, ListingRowsNamesAndRecentCalls) {
  AppBridgeFixture f;
  // The names are picked to show the sorting: rows go by name without regard to case. Sorting by
  // bytes would put "Family" before "b", and sorting by id would not put "wild card" near the end.
  f.install("bravo", "b", {"notification.send"});
  f.install("alpha", "A", {"notification.send"});
  f.writePermissions(R"({"apps":{"quiet":{"send":"deny"},"zz-gone":{"schedule":"allow"}}})");
  // The newest 300 log entries give the recent calls: "family" only appears before them.
  NotificationLogEntry old;
  // This entry is the oldest of 301, so it falls just outside the 300 that are searched.
  old.SourceAppID = "family";
  old.Time = "2026-12-17T07:00:00Z";
  ASSERT_TRUE(f.service->appendLog(old));
  for (int i = 0; i < 300; ++i) {
    NotificationLogEntry e;
    // Half of the entries have a blank source, which must not produce a row of its own.
    e.SourceAppID = i % 2 ? "sender" : " ";
    // The times rise by one second per entry. The last one, i = 299, is from "sender" and gives
    // 299 / 60 = 4 and 299 % 60 = 59, hence the 08:04:59 expected below.
    e.Time = fmt::format("2026-12-17T08:{:02d}:{:02d}Z", i / 60, i % 60);
    ASSERT_TRUE(f.service->appendLog(e));
  }
  auto rows = f.service->ListAppPermissions();
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.AppName);
  // "quiet" declares nothing but has a decision; an app only in the file is named by its id.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "Family", "Quiet", "Scheduler", "Sender", "wild card",
                                             "zz-gone"}));
  // A missing id is recorded as a failure and yields an empty row, so the remaining checks still
  // run.
  auto row = [&](const std::string& id) {
    for (const auto& r : *rows) {
      if (r.AppID == id) return r;
    }
    ADD_FAILURE() << id;
    return NotificationAppPermissionView{};
  };
  EXPECT_EQ(row("sender").RecentCallAt, "2026-12-17T08:04:59Z");
  EXPECT_EQ(row("family").RecentCallAt, "");
  EXPECT_EQ(row("family").DeclaredCapabilities, (std::vector<std::string>{"send", "schedule"}));
  // Declared capabilities and the recent call are left out when empty, but permissions is written
  // even as {}, as the "scheduler" row shows.
  EXPECT_EQ(toJSON(row("quiet")).dump(), R"({"appId":"quiet","appName":"Quiet","permissions":{"send":"deny"}})");
  EXPECT_EQ(toJSON(row("zz-gone")).dump(), R"({"appId":"zz-gone","appName":"zz-gone","permissions":{"schedule":"allow"}})");
  EXPECT_EQ(toJSON(row("scheduler")).dump(),
            R"({"appId":"scheduler","appName":"Scheduler","declaredCapabilities":["schedule"],"permissions":{}})");
}

}  // namespace
}  // namespace quarnel::notify_bridge
