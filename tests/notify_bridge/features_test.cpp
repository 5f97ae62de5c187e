// Features: registration and its checks, the two sides' updates, deletion with tombstones,
// the removal of an app, effective statuses, listings and the stored form across restarts.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/support/app_bridge_fixture.h"

namespace quarnel::notify_bridge {
namespace {

using namespace std::chrono_literals;

// Empty for an error without a bridge record; the tables below use "" to ask for a plain error.
std::string codeOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Code : "";
}
// Gives the record's message without the code in front, or the plain message if there is no
// record, so that one table can hold both kinds of error.
std::string messageOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Message : e.message();
}

// Leaves the trigger type empty, which registration stores as "runtime".
NotificationFeatureRegistration runtimeFeature(const std::string& id) {
  NotificationFeatureRegistration r;
  r.FeatureID = id;
  return r;
}

// The spaces and the negative minutes are deliberate: whoever registers this feature also passes
// through the clean-up, which leaves "daily", 0 and "08:30".
NotificationFeatureRegistration scheduleFeature(const std::string& id) {
  NotificationFeatureRegistration r;
  r.FeatureID = id;
  r.TriggerType = "schedule";
  r.Entry = " job:digest:run ";
  r.Schedule = NotificationFeatureSchedule{" daily ", -5, " 08:30 "};
  return r;
}

// Fixture apps with "allow" for the capabilities they need.
struct FeatureFixture : AppBridgeFixture {
  // wild may send and schedule, sender and family may only send. Taking the wake clears one that
  // may already be pending, so that a wake seen later comes from the test's own calls.
  FeatureFixture() {
    writePermissions(R"({"apps":{"sender":{"send":"allow"},"wild":{"send":"allow","schedule":"allow"},
        "family":{"send":"allow"}}})");
    (void)service->takeSchedulerWake();
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On failure it
  // returns an empty view, so the test goes on without reading a missing value.
  NotificationFeatureView mustRegister(const std::string& app, const NotificationFeatureRegistration& r) {
    auto v = service->RegisterAppFeature(app, r);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : NotificationFeatureView{};
  }
  // Ids in their stored order, which the tests on place and removal rely on.
  std::vector<std::string> featureIDs() const {
    std::vector<std::string> ids;
    for (const auto& f : service->settingsPersisted().Features) ids.push_back(f.ID);
    return ids;
  }
};

// Calls the normalising functions directly, without a service, so permissions and stored features
// play no part.
TEST(NotificationFeatureRegistration, NormalisedBeforeStoring) {
  struct Case {
    const char* name;
    NotificationFeatureRegistration in;
    std::string code, message;
  };
  NotificationFeatureRegistration blankID;
  blankID.FeatureID = "  ";
  // Only the case differs from a valid trigger type. Trigger types are not lowered, and an unknown
  // one is an error, whereas an unknown level quietly becomes "info".
  NotificationFeatureRegistration upper = runtimeFeature("f");
  upper.TriggerType = "Schedule";
  // The spaces are trimmed before the comparison, so this counts as a schedule feature and fails
  // for its missing schedule, not for its trigger type.
  NotificationFeatureRegistration noSchedule = runtimeFeature("f");
  noSchedule.TriggerType = " schedule ";
  const std::vector<Case> cases = {
      {"blank feature id", blankID, "INVALID_PAYLOAD", "featureId 不能为空"},
      {"trigger types compare exactly", upper, "INVALID_PAYLOAD", "不支持的触发方式"},
      {"schedule without schedule", noSchedule, "INVALID_PAYLOAD", "定时通知功能缺少 schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalizeNotificationFeatureRegistration(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    EXPECT_EQ(messageOf(r.error()), c.message);
  }

  // A valid but untidy registration. The missing name is taken from the trimmed id, -5 minutes
  // become 0, and {" a ", "", "a", "b"} shrinks to {"a", "b"}.
  NotificationFeatureRegistration in = scheduleFeature(" digest ");
  in.Level = "LOUD";
  in.DefaultChannels = {" a ", "", "a", "b"};
  auto r = normalizeNotificationFeatureRegistration(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FeatureID, "digest");
  EXPECT_EQ(r->Name, "digest");
  EXPECT_EQ(r->Level, "info");
  EXPECT_EQ(r->Entry, "job:digest:run");
  EXPECT_EQ(r->DefaultChannels, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r->Schedule);
  EXPECT_EQ(r->Schedule->Type, "daily");
  EXPECT_EQ(r->Schedule->EveryMinutes, 0);
  EXPECT_EQ(r->Schedule->DailyTime, "08:30");
  // No schedule stays no schedule; normalising does not invent an empty one.
  EXPECT_FALSE(normalizeNotificationSchedule(std::nullopt));

  auto parsed = featureRegistrationFromJSON(json::parse(
      R"({"featureId":"f","triggerType":"schedule","schedule":{"type":"interval","everyMinutes":15},"reactivate":true})"));
  ASSERT_TRUE(parsed);
  // A key missing from the JSON leaves the field unset, which is not the same as false:
  // registration treats an unset SourceEnabled as on.
  EXPECT_FALSE(parsed->SourceEnabled);
  EXPECT_TRUE(parsed->Reactivate);
  EXPECT_EQ(parsed->Schedule->EveryMinutes, 15);
  // A value of the wrong type is refused, not converted to text.
  EXPECT_FALSE(featureRegistrationFromJSON(json::parse(R"({"featureId":3})")));
  auto patch = featureBridgePatchFromJSON(json::parse(R"({"bridgeChannels":[],"rateLimitPerHour":0})"));
  ASSERT_TRUE(patch);
  // A patch must tell an empty list, which clears the channels, from a missing key, which leaves
  // them alone. The rate of 0 also passes the parser unchanged; the update is what raises it.
  EXPECT_TRUE(patch->BridgeChannels && patch->BridgeChannels->empty());
  EXPECT_FALSE(patch->BridgeEnabled);
  EXPECT_EQ(patch->RateLimitPerHour, 0);
}

// Most inputs are wrong in more than one way or need a permission first, so the error returned
// shows which check ran first: app id, then declaration and the user's decision, then the
// registration itself.
TEST(NotificationFeatures, RegistrationChecksRunInOrder) {
  FeatureFixture f;
  NotificationFeatureRegistration upper = runtimeFeature("f");
  upper.TriggerType = "Schedule";
  NotificationFeatureRegistration noSchedule = runtimeFeature("f");
  noSchedule.TriggerType = "schedule";
  struct Case {
    std::string app;
    NotificationFeatureRegistration in;
    std::string code, message;
  };
  // A message of "*" leaves the text unchecked. The same faulty input gives three answers for the
  // schedule cases: sender has not declared the capability, scheduler has but the user has not
  // allowed it, and wild passes both and only then hears about the missing schedule.
  const std::vector<Case> cases = {
      {" ", runtimeFeature("f"), "", "appId 不能为空"},
      {"quiet", runtimeFeature("f"), "NOTIFICATION_PERMISSION_NOT_DECLARED", "当前 QNAPP 未声明 notification.send 权限。"},
      {"scheduler", runtimeFeature("f"), "NOTIFICATION_PERMISSION_NOT_DECLARED", "*"},
      {"ghost", runtimeFeature("f"), "APP_NOT_FOUND", "*"},
      // "Schedule" is checked as send (allowed), then refused by the normalisation.
      {"sender", upper, "INVALID_PAYLOAD", "不支持的触发方式"},
      // A missing schedule is reported only after the capability checks.
      {"sender", noSchedule, "SCHEDULE_PERMISSION_DENIED", "当前 QNAPP 未声明 notification.schedule 权限。"},
      {"scheduler", noSchedule, "NOTIFICATION_PERMISSION_REQUIRED", "需要用户授权"},
      {"wild", noSchedule, "INVALID_PAYLOAD", "定时通知功能缺少 schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + "/" + c.in.TriggerType);
    auto v = f.service->RegisterAppFeature(c.app, c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(codeOf(v.error()), c.code);
    if (c.message != "*") {
      EXPECT_EQ(messageOf(v.error()), c.message);
    }
  }
  // A refused registration must leave no trace: no feature, no wake for the scheduler and no state
  // event.
  EXPECT_TRUE(f.featureIDs().empty());
  EXPECT_FALSE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 0u);
}

TEST(NotificationFeatures, RegisteringAgainKeepsTheBridgeSideAndThePlace) {
  FeatureFixture f;
  NotificationFeatureRegistration first = runtimeFeature("alerts");
  first.Name = "  ";
  first.Level = "nope";
  first.DefaultChannels = {"no-such-channel"};
  // The padded app id is trimmed before it becomes the first half of the feature id. The blank
  // name and the unknown level fall back to the feature id and "info".
  auto v = f.mustRegister(" sender ", first);
  EXPECT_EQ(v.ID, "sender:alerts");
  EXPECT_EQ(v.Name, "alerts");
  EXPECT_EQ(v.SourceType, "qnapp");
  EXPECT_EQ(v.SourceAppName, "Sender");
  EXPECT_EQ(v.TriggerType, "runtime");
  EXPECT_EQ(v.Level, "info");
  EXPECT_EQ(v.DefaultChannels, (std::vector<std::string>{"no-such-channel"}));  // kept at registration
  EXPECT_TRUE(v.SourceEnabled);
  EXPECT_TRUE(v.BridgeEnabled);
  EXPECT_TRUE(v.RetryEnabled);
  EXPECT_FALSE(v.QuietHoursEnabled);
  EXPECT_EQ(v.RateLimitPerHour, 50);
  EXPECT_EQ(v.EffectiveStatus, "active");
  // The scheduler is woken for a runtime feature too, not just for one with a schedule.
  EXPECT_TRUE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 1u);
  // Stored behind the first feature, so that a second registration which removed and appended
  // alerts would show up as a changed order.
  f.mustRegister("family", runtimeFeature("other"));

  // The user's side and the outcome of sending are set.
  NotificationFeatureBridgePatch bridge;
  // Every value differs from its default, so a registration that reset the user's side could not
  // go unnoticed. Of the channels only "local" remains: the unknown id is dropped and the repeat
  // is merged after trimming.
  bridge.BridgeEnabled = false;
  bridge.QuietHoursEnabled = true;
  bridge.RetryEnabled = false;
  bridge.RateLimitPerHour = 7;
  bridge.BridgeChannels = std::vector<std::string>{" local ", "gone", "local"};
  ASSERT_TRUE(f.service->UpdateFeatureBridgeConfig("sender:alerts", bridge));
  // Switches the app's side off so that the next registration has something to switch back on.
  ASSERT_TRUE(f.service->UpdateAppFeature("sender", "alerts", {.SourceEnabled = false}));
  // The hour separates the two times: CreatedAt must stay at 08:00 and UpdatedAt must move to
  // 09:00.
  f.clock.Advance(1h);

  // Gives no default channels. The app's side is replaced as a whole and not merged, so the
  // channel named the first time must be gone afterwards.
  NotificationFeatureRegistration second = runtimeFeature("alerts");
  second.Name = "Alerts";
  second.TriggerType = "appEvent";
  second.Level = "urgent";
  second.Entry = "page#alerts";
  auto again = f.mustRegister("sender", second);
  EXPECT_EQ(f.featureIDs(), (std::vector<std::string>{"sender:alerts", "family:other"}));
  EXPECT_EQ(again.Name, "Alerts");
  EXPECT_EQ(again.TriggerType, "appEvent");
  EXPECT_EQ(again.Level, "urgent");
  EXPECT_EQ(again.Entry, "page#alerts");
  EXPECT_TRUE(again.DefaultChannels.empty());
  EXPECT_TRUE(again.SourceEnabled);  // absent switches the app's side back on
  EXPECT_FALSE(again.BridgeEnabled);
  EXPECT_TRUE(again.QuietHoursEnabled);
  EXPECT_FALSE(again.RetryEnabled);
  EXPECT_EQ(again.RateLimitPerHour, 7);
  EXPECT_EQ(again.BridgeChannels, (std::vector<std::string>{"local"}));
  EXPECT_EQ(again.CreatedAt, "2026-12-17T08:00:00Z");
  EXPECT_EQ(again.UpdatedAt, "2026-12-17T09:00:00Z");
  // The app's side is on again and the permission is granted, so what remains is the user's
  // switch, which the app cannot turn back on by registering.
  EXPECT_EQ(again.EffectiveStatus, "disabled_by_bridge");
}

TEST(NotificationFeatures, UpdatesOfBothSides) {
  FeatureFixture f;
  f.mustRegister("wild", scheduleFeature("digest"));
  // Unlike a registration, a patch changes only the fields that are set. A blank name counts as
  // set and resets the name to the feature id.
  NotificationFeatureSourcePatch patch;
  patch.Name = "  ";
  patch.Entry = " job:digest:weekly ";
  patch.Level = " WARNING ";
  patch.DefaultChannels = std::vector<std::string>{"local", "no-such-channel"};
  patch.Schedule = NotificationFeatureSchedule{"interval", 30, ""};
  auto v = f.service->UpdateAppFeature(" wild ", " digest ", patch);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Name, "digest");
  EXPECT_EQ(v->Entry, "job:digest:weekly");
  EXPECT_EQ(v->Level, "warning");
  EXPECT_EQ(v->DefaultChannels, (std::vector<std::string>{"local"}));  // unknown ids dropped on update
  EXPECT_EQ(v->Schedule->Type, "interval");
  // The patch replaces the schedule but does not touch the trigger type.
  EXPECT_EQ(v->TriggerType, "schedule");

  // Zero means neither "unlimited" nor "off": anything below 1 is raised to 1.
  for (int64_t rate : {0, -5}) {
    NotificationFeatureBridgePatch bridge;
    bridge.RateLimitPerHour = rate;
    auto b = f.service->UpdateFeatureBridgeConfig(" wild:digest ", bridge);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->RateLimitPerHour, 1) << rate;
  }

  struct Case {
    const char* name;
    Error error;
    std::string code, message;
  };
  // Takes a result of any type and keeps only its error, so that one table can hold calls with
  // different return types. A call that wrongly succeeds gives an empty Error, which fails the
  // comparison of messages.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  // The calls run while the table is built; the loop only compares. The empty patches show that
  // the ids are checked even when there is nothing to change.
  const std::vector<Case> cases = {
      {"app side without ids", err(f.service->UpdateAppFeature("wild", " ", {})), "", "appId 和 featureId 不能为空"},
      {"app side unknown", err(f.service->UpdateAppFeature("wild", "nope", {})), "FEATURE_NOT_FOUND", "通知功能不存在"},
      {"bridge side blank", err(f.service->UpdateFeatureBridgeConfig(" ", {})), "", "featureId 不能为空"},
      {"bridge side unknown", err(f.service->UpdateFeatureBridgeConfig("wild:nope", {})), "FEATURE_NOT_FOUND",
       "通知功能不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.error), c.code);
    EXPECT_EQ(messageOf(c.error), c.message);
  }
}

TEST(NotificationFeatures, TombstonesOfTheUserAndOfTheApp) {
  FeatureFixture f;
  f.mustRegister("sender", runtimeFeature("a"));
  f.mustRegister("sender", runtimeFeature("b"));
  // Moves the user's side away from its defaults, so that the reactivation further down can show
  // whether the old values come back.
  NotificationFeatureBridgePatch bridge;
  bridge.BridgeEnabled = false;
  bridge.RateLimitPerHour = 3;
  ASSERT_TRUE(f.service->UpdateFeatureBridgeConfig("sender:a", bridge));
  // Clears what the set-up left behind, so the wake and the event counted next belong to the
  // deletion.
  f.takeStateEvents();
  (void)f.service->takeSchedulerWake();

  ASSERT_TRUE(f.service->DeleteFeature(" sender:a "));
  EXPECT_TRUE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 1u);
  // For the user's side a deleted feature simply does not exist. The app's side is told
  // FEATURE_DELETED instead, as the calls below show.
  auto twice = f.service->DeleteFeature("sender:a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(codeOf(twice.error()), "FEATURE_NOT_FOUND");
  ASSERT_EQ(f.service->settingsPersisted().Tombstones.size(), 1u);
  const auto tomb = f.service->settingsPersisted().Tombstones[0];
  EXPECT_EQ(tomb.ID, "sender:a");
  EXPECT_EQ(tomb.SourceAppID, "sender");
  EXPECT_EQ(tomb.FeatureID, "a");
  EXPECT_EQ(tomb.Reason, "deleted_by_bridge");

  // The user's tombstone blocks an ordinary registration; otherwise an app could undo the deletion
  // just by registering again at its next start.
  auto blocked = f.service->RegisterAppFeature("sender", runtimeFeature("a"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(codeOf(blocked.error()), "FEATURE_DELETED");
  EXPECT_EQ(messageOf(blocked.error()), "该通知功能已在通知桥中删除，需要应用端显式重新开启后才能恢复");
  // Update and lookup give the tombstone's reason as their message, where registration gives a
  // sentence for the reader.
  auto update = f.service->UpdateAppFeature("sender", "a", {});
  ASSERT_FALSE(update);
  EXPECT_EQ(codeOf(update.error()), "FEATURE_DELETED");
  EXPECT_EQ(messageOf(update.error()), "deleted_by_bridge");
  auto looked = f.service->lookupFeature("sender", "a");
  ASSERT_FALSE(looked);
  EXPECT_EQ(messageOf(looked.error()), "deleted_by_bridge");

  // Reactivate lifts the tombstone and starts afresh: the switch is on and the rate is 50, not the
  // 3 set before the deletion. The user's earlier settings do not survive.
  NotificationFeatureRegistration reactivate = runtimeFeature("a");
  reactivate.Reactivate = true;
  auto back = f.mustRegister("sender", reactivate);
  EXPECT_TRUE(back.BridgeEnabled);
  EXPECT_TRUE(back.BridgeChannels.empty());
  EXPECT_TRUE(back.RetryEnabled);
  EXPECT_EQ(back.RateLimitPerHour, 50);
  EXPECT_TRUE(f.service->settingsPersisted().Tombstones.empty());

  // The app's own removal leaves a tombstone that does not block.
  ASSERT_TRUE(f.service->RemoveAppFeature("sender", "b"));
  ASSERT_EQ(f.service->settingsPersisted().Tombstones.size(), 1u);
  EXPECT_EQ(f.service->settingsPersisted().Tombstones[0].Reason, "deleted_by_app");
  // A lookup reports the feature as deleted whoever removed it; the reason matters only when
  // registering.
  EXPECT_EQ(codeOf(f.service->lookupFeature("sender", "b").error()), "FEATURE_DELETED");
  // Needs no Reactivate, because the app withdrew the feature itself. The registration also clears
  // the tombstone, so the feature is not both present and deleted.
  f.mustRegister("sender", runtimeFeature("b"));
  EXPECT_TRUE(f.service->settingsPersisted().Tombstones.empty());

  // Removing what does not exist changes nothing and says nothing.
  f.takeStateEvents();
  (void)f.service->takeSchedulerWake();
  // Compares the whole text of the file, besides checking that neither an event nor a wake was
  // raised.
  const std::string before = testing::ReadFileOrEmpty(f.settingsFile());
  ASSERT_TRUE(f.service->RemoveAppFeature("sender", "nope"));
  EXPECT_EQ(testing::ReadFileOrEmpty(f.settingsFile()), before);
  EXPECT_EQ(f.takeStateEvents(), 0u);
  EXPECT_FALSE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.service->RemoveAppFeature(" ", "b").error().message(), "appId 和 featureId 不能为空");
  EXPECT_EQ(codeOf(f.service->lookupFeature("sender", "nope").error()), "FEATURE_NOT_FOUND");
}

TEST(NotificationFeatures, RemovingAnAppsData) {
  FeatureFixture f;
  // The features of family lie on both sides of sender's, so the removal has to take them out
  // without disturbing the order of the rest.
  f.mustRegister("family", runtimeFeature("one"));
  f.mustRegister("sender", runtimeFeature("a"));
  f.mustRegister("family", runtimeFeature("two"));
  f.mustRegister("wild", runtimeFeature("w"));
  // Leaves a tombstone of the user before the app goes. Were it rewritten as "deleted_by_app", the
  // app could come back after a new installation and register the feature without Reactivate.
  ASSERT_TRUE(f.service->DeleteFeature("family:two"));
  f.takeStateEvents();
  (void)f.service->takeSchedulerWake();

  ASSERT_TRUE(f.service->RemoveAppData(" family "));
  EXPECT_EQ(f.featureIDs(), (std::vector<std::string>{"sender:a", "wild:w"}));
  const auto tombs = f.service->settingsPersisted().Tombstones;
  ASSERT_EQ(tombs.size(), 2u);
  EXPECT_EQ(tombs[0].ID, "family:two");  // the user's deletion stays as it was
  EXPECT_EQ(tombs[0].Reason, "deleted_by_bridge");
  EXPECT_EQ(tombs[1].ID, "family:one");
  EXPECT_EQ(tombs[1].SourceAppID, "family");
  EXPECT_EQ(tombs[1].Reason, "deleted_by_app");
  // The user's decisions go with the features, so an app installed later under the same id does
  // not inherit them.
  EXPECT_FALSE(f.storedPermissions()["apps"].contains("family"));
  EXPECT_EQ(f.takeStateEvents(), 1u);
  // Unlike the deletion of a single feature, this removal does not wake the scheduler.
  EXPECT_FALSE(f.service->takeSchedulerWake());

  // An app without features: its decisions go, no event.
  ASSERT_TRUE(f.service->SetAppPermission("ghost", "send", "allow"));
  f.takeStateEvents();
  ASSERT_TRUE(f.service->RemoveAppData("ghost"));
  // ghost is not installed, yet a decision could be stored for it and is removed all the same. The
  // other app's decisions stay.
  EXPECT_FALSE(f.storedPermissions()["apps"].contains("ghost"));
  EXPECT_TRUE(f.storedPermissions()["apps"].contains("sender"));
  EXPECT_EQ(f.takeStateEvents(), 0u);
  // A blank id succeeds here, although RemoveAppFeature and ListOwnFeatures refuse one.
  EXPECT_TRUE(f.service->RemoveAppData("  "));
}

TEST(NotificationFeatures, EffectiveStatusInOrder) {
  FeatureFixture f;
  f.mustRegister("wild", runtimeFeature("w"));
  f.mustRegister("wild", scheduleFeature("s"));
  // A copy, which the loop changes and passes in directly. The stored feature keeps its own
  // switches for the listings at the end.
  auto record = *f.service->lookupFeature("wild", "w");
  struct Case {
    const char* name;
    bool enabled, sourceEnabled, bridgeEnabled;
    const char* sourceType;
    const char* decision;
    const char* status;
  };
  // Each row that is off for several reasons shows which one is reported: the global switch before
  // the app's, the app's before the user's, and the permission last. No decision counts like a
  // denial, and a feature that does not come from an app needs no permission.
  const std::vector<Case> cases = {
      {"bridge off even when revoked", false, true, true, "qnapp", "deny", "disabled_globally"},
      {"both switches off", true, false, false, "qnapp", "allow", "disabled_by_app"},
      {"user's switch off", true, true, false, "qnapp", "allow", "disabled_by_bridge"},
      {"denied", true, true, true, "qnapp", "deny", "permission_revoked"},
      {"undecided", true, true, true, "qnapp", "", "permission_revoked"},
      {"allowed with spaces", true, true, true, "qnapp", " allow ", "active"},
      {"not an app's feature", true, true, true, "system", "", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationBridgeSettings settings;
    settings.Enabled = c.enabled;
    // These settings carry no features, yet the listings below still find both, so saving them
    // leaves the stored features alone. The last row leaves the bridge enabled, which those
    // listings need.
    ASSERT_TRUE(f.service->SaveSettings(settings));
    // Written straight to the file, not through the service, so the new decision counts only if
    // the service reads the file again.
    f.writePermissions(std::string(R"({"apps":{"wild":{"send":")") + c.decision + R"("}}})");
    record.SourceEnabled = c.sourceEnabled;
    record.BridgeEnabled = c.bridgeEnabled;
    record.SourceType = c.sourceType;
    EXPECT_EQ(f.service->featureEffectiveStatus(record), c.status);
  }
  // The schedule feature follows the schedule decision, read afresh at each listing.
  f.writePermissions(R"({"apps":{"wild":{"send":"allow"}}})");
  // Lists anew on every call, so no earlier status can be reused. "missing" makes a lost feature
  // fail with a readable text.
  auto status = [&](const std::string& id) {
    for (const auto& v : f.service->ListFeatures()) {
      if (v.ID == id) return v.EffectiveStatus;
    }
    return std::string("missing");
  };
  // The two decisions are given in turn, first send alone and then schedule alone, so each feature
  // must flip while the other goes the opposite way.
  EXPECT_EQ(status("wild:s"), "permission_revoked");
  EXPECT_EQ(status("wild:w"), "active");
  f.writePermissions(R"({"apps":{"wild":{"schedule":"allow"}}})");
  EXPECT_EQ(status("wild:s"), "active");
  EXPECT_EQ(status("wild:w"), "permission_revoked");
}

TEST(NotificationFeatures, ListingsNewestFirstAsDeepCopies) {
  FeatureFixture f;
  f.mustRegister("sender", runtimeFeature("a"));
  f.clock.Advance(1min);
  f.mustRegister("family", runtimeFeature("b"));
  f.mustRegister("sender", runtimeFeature("c"));  // same time as b, stored after it
  f.clock.Advance(1min);
  // The update moves a to 08:02, ahead of b and c at 08:01, although it was created first. The
  // listing therefore goes by the time of the last change; b and c tie and keep their stored
  // order.
  ASSERT_TRUE(f.service->UpdateAppFeature("sender", "a", {.Level = "error"}));

  auto ids = [](const std::vector<NotificationFeatureView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.ID);
    return out;
  };
  EXPECT_EQ(ids(f.service->ListFeatures()), (std::vector<std::string>{"sender:a", "family:b", "sender:c"}));
  auto own = f.service->ListOwnFeatures(" sender ");
  ASSERT_TRUE(own);
  EXPECT_EQ(ids(*own), (std::vector<std::string>{"sender:a", "sender:c"}));
  EXPECT_EQ(f.service->ListOwnFeatures(" ").error().message(), "appId 不能为空");

  // Changes the returned views, a plain field and a list, and lists again to show that the
  // service's own records are untouched.
  auto views = f.service->ListFeatures();
  views[0].DefaultChannels.push_back("changed");
  views[0].Name = "changed";
  EXPECT_EQ(f.service->ListFeatures()[0].Name, "a");
  EXPECT_TRUE(f.service->ListFeatures()[0].DefaultChannels.empty());

  // The view's keys: the record's, effectiveStatus after sourceEnabled, empties left out.
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were written, so the comparison checks order as
  // well as presence. Entry, schedule and both channel lists are empty for this feature and so are
  // missing.
  const ordered_json view = toJSON(f.service->ListFeatures()[0]);
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "featureId", "name", "sourceType", "sourceAppId", "sourceAppName",
                                            "triggerType", "level", "bridgeEnabled", "quietHoursEnabled",
                                            "retryEnabled", "rateLimitPerHour", "sourceEnabled", "effectiveStatus",
                                            "createdAt", "updatedAt"}));
}

TEST(NotificationFeatures, AFailedSaveKeepsTheChangeInMemoryAndSaysNothing) {
  FeatureFixture f;
  f.mustRegister("sender", runtimeFeature("a"));
  f.takeStateEvents();
  (void)f.service->takeSchedulerWake();
  // A folder where settings.json was makes every save fail, even for root.
  std::filesystem::remove(f.settingsFile());
  // The folder takes the place of the file, so the set-up cannot be defeated by access rights the
  // way a read-only file could.
  std::filesystem::create_directory(f.settingsFile());
  NotificationFeatureBridgePatch off;
  off.BridgeEnabled = false;
  // Both calls report the failure, but the second still finds the feature and removes it from
  // memory. A caller that sees an error must not assume that nothing changed.
  EXPECT_FALSE(f.service->UpdateFeatureBridgeConfig("sender:a", off));
  EXPECT_FALSE(f.service->DeleteFeature("sender:a"));
  EXPECT_FALSE(f.service->takeSchedulerWake());
  EXPECT_EQ(f.takeStateEvents(), 0u);
  EXPECT_TRUE(f.service->settingsPersisted().Features.empty());
  ASSERT_EQ(f.service->settingsPersisted().Tombstones.size(), 1u);
  // The next successful save writes it.
  std::filesystem::remove(f.settingsFile());
  // Registers a feature of another app. The save writes the whole settings, so the tombstone left
  // in memory reaches the file with it.
  f.mustRegister("family", runtimeFeature("b"));
  EXPECT_EQ(f.storedSettings()["tombstones"][0]["id"], "sender:a");
}

TEST(NotificationFeatures, StoredFeaturesAndTombstonesAreRepairedOnLoad) {
  // The plain fixture is enough, as the repair happens on loading and needs no installed apps or
  // permissions.
  BridgeFixture f;
  // Each entry lacks or spoils something. The tombstone with the blank id is dropped, and of the
  // two for x:g the first wins although the second has a date.
  f.writeSettings(R"({"enabled":true,"channels":[{"id":"local","type":"local"}],
      "features":[{"id":"x:f","featureId":"f","sourceType":"qnapp","sourceAppId":"x","triggerType":" ",
                   "level":"LOUD","defaultChannels":[" a","a",""],"bridgeChannels":["b","b "],
                   "schedule":{"type":" daily ","everyMinutes":-3},"createdAt":"2026-01-01T00:00:00Z"}],
      "tombstones":[{"id":" ","featureId":"z","reason":"deleted_by_app"},
                    {"id":"x:g","featureId":"g","reason":"deleted_by_bridge"},
                    {"id":"x:g","featureId":"g","reason":"deleted_by_app","deletedAt":"2026-01-02T00:00:00Z"}]})");
  f.open();
  const auto s = f.service->settingsPersisted();
  ASSERT_EQ(s.Features.size(), 1u);
  const auto& r = s.Features[0];
  EXPECT_EQ(r.TriggerType, "runtime");
  EXPECT_EQ(r.Level, "info");
  EXPECT_EQ(r.DefaultChannels, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.BridgeChannels, (std::vector<std::string>{"b"}));
  EXPECT_EQ(r.Schedule->Type, "daily");
  EXPECT_EQ(r.Schedule->EveryMinutes, 0);
  // The stored feature had no updatedAt, so its creation time is used and not the time of loading.
  EXPECT_EQ(r.UpdatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.RateLimitPerHour, 50);
  ASSERT_EQ(s.Tombstones.size(), 1u);
  EXPECT_EQ(s.Tombstones[0].Reason, "deleted_by_bridge");
  // The tombstone that was kept had no date and gets the time of the fixture's clock; it does not
  // borrow the date of the dropped repeat.
  EXPECT_EQ(s.Tombstones[0].DeletedAt, "2026-12-17T08:00:00Z");
}

// An app that may schedule registers a schedule feature and a runtime feature; the user
// switches one off and deletes the other; the app's registration of the deleted one fails
// until it reactivates it; a new service over the same folder shows the same.
TEST(NotificationFeatures, SurviveARestartWithTheirStoredForm) {
  FeatureFixture f;
  f.install("planner", "Planner", {"notification.schedule", "notification.send"});
  // A decision can be set under the full capability name or under the short one. Both are stored
  // under the short name, as the check of permissions.json below shows.
  ASSERT_TRUE(f.service->SetAppPermission("planner", "notification.schedule", "allow"));
  ASSERT_TRUE(f.service->SetAppPermission("planner", "send", "allow"));
  f.mustRegister("planner", scheduleFeature("digest"));
  f.mustRegister("planner", runtimeFeature("alerts"));
  NotificationFeatureBridgePatch off;
  off.BridgeEnabled = false;
  ASSERT_TRUE(f.service->UpdateFeatureBridgeConfig("planner:digest", off));
  ASSERT_TRUE(f.service->DeleteFeature("planner:alerts"));
  EXPECT_EQ(codeOf(f.service->RegisterAppFeature("planner", runtimeFeature("alerts")).error()), "FEATURE_DELETED");

  auto before = f.service->Snapshot();
  ASSERT_TRUE(before) << before.error().text();
  // Opens a new service over the same folder; what the second snapshot shows was read back from
  // the files.
  f.open();
  auto after = f.service->Snapshot();
  ASSERT_TRUE(after) << after.error().text();
  // Comparing the ordered dumps covers each feature's values and the order of its keys in one
  // step, including the times, which loading must not refresh.
  EXPECT_EQ(ordered_json(toJSON(*after)["features"]).dump(), ordered_json(toJSON(*before)["features"]).dump());
  ASSERT_EQ(after->Features.size(), 1u);
  EXPECT_EQ(after->Features[0].EffectiveStatus, "disabled_by_bridge");
  std::vector<std::string> permissionApps;
  for (const auto& p : after->Permissions) permissionApps.push_back(p.AppID);
  // The apps are listed by id, not in the order in which they were installed or decided on.
  EXPECT_EQ(permissionApps,
            (std::vector<std::string>{"family", "planner", "scheduler", "sender", "wild"}));
  ASSERT_EQ(f.service->settingsPersisted().Tombstones.size(), 1u);
  EXPECT_EQ(f.service->settingsPersisted().Tombstones[0].ID, "planner:alerts");

  // The files hold exactly their keys in order; permissions.json is private.
  auto stored = ReadOrderedJSONFile(f.settingsFile());
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "defaultChannelId", "channels", "features", "tombstones",
                                            "updatedAt"}));
  keys.clear();
  for (const auto& [k, v] : (*stored)["features"][0].items()) keys.push_back(k);
  // The same keys as in a view except effectiveStatus, which is worked out on reading and not
  // stored. Entry and schedule appear because this feature has them; the empty channel lists are
  // left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "featureId", "name", "sourceType", "sourceAppId", "sourceAppName",
                                            "triggerType", "entry", "schedule", "level", "bridgeEnabled",
                                            "quietHoursEnabled", "retryEnabled", "rateLimitPerHour", "sourceEnabled",
                                            "createdAt", "updatedAt"}));
  keys.clear();
  for (const auto& [k, v] : (*stored)["tombstones"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sourceAppId", "featureId", "reason", "deletedAt"}));
  EXPECT_EQ(f.storedPermissions()["apps"]["planner"], json::parse(R"({"schedule":"allow","send":"allow"})"));
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(f.permissionsMode(), 0600u);

  // The tombstone still has to be lifted after the restart. The status is "active" because the
  // stored decision for send survived as well.
  NotificationFeatureRegistration reactivate = runtimeFeature("alerts");
  reactivate.Reactivate = true;
  EXPECT_EQ(f.mustRegister("planner", reactivate).EffectiveStatus, "active");
}

}  // namespace
}  // namespace quarnel::notify_bridge
