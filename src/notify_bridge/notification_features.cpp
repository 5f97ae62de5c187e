/*
 * Reads, normalises and stores the notification features that apps register and the user
 * configures. JSON becomes a registration or a patch; the service methods check it, change
 * settings_ under mu_ and, for a single feature, end in one commit step that saves, wakes the
 * scheduler and announces the change. The app and the user own separate fields of a record, so an
 * update from one side leaves the other side's choices alone. A removed feature leaves a
 * tombstone, which later calls use to tell deleted from unknown and to refuse an unwanted return.
 */
#include "notify_bridge/notification_features.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/notification_permissions.h"
#include "notify_bridge/object_reader.h"

namespace quarnel::notify_bridge {

namespace {

constexpr std::array<std::string_view, 4> kTriggerTypes = {"runtime", "schedule", "appEvent", "systemEvent"};

// Tells an absent schedule from a given one: without the key the result is nullopt, which a patch
// reads as no change.
std::optional<NotificationFeatureSchedule> scheduleFromJSON(ObjectReader& r, const char* key) {
  const json* v = r.member(key);
  if (v == nullptr) return std::nullopt;
  NotificationFeatureSchedule schedule;
  ObjectReader sr(*v, key);
  sr.text("type", schedule.Type);
  sr.integer("everyMinutes", schedule.EveryMinutes);
  sr.text("dailyTime", schedule.DailyTime);
  // Errors inside the nested object would be lost with sr, so they pass to the outer reader, whose
  // status the caller checks at the end.
  r.adopt(sr.status());
  return schedule;
}

// Keeps left out apart from false. For {} sourceEnabled is nullopt, which RegisterAppFeature takes
// as true and UpdateAppFeature as no change; {"sourceEnabled": false} switches the source off in
// both.
std::optional<bool> optionalBool(ObjectReader& r, const char* key) {
  if (r.member(key) == nullptr) return std::nullopt;
  bool v = false;
  r.boolean(key, v);
  return v;
}

// A given empty array yields an empty list, which clears the stored one; a missing key yields
// nullopt and leaves it as it is.
std::optional<std::vector<std::string>> optionalTexts(ObjectReader& r, const char* key) {
  if (r.member(key) == nullptr) return std::nullopt;
  std::vector<std::string> v;
  r.texts(key, v);
  return v;
}

// Compares timestamps as text, which matches time order as long as they share one format and
// offset. Equal ones keep their stored order, because the callers use stable_sort.
bool newerFirst(const NotificationFeatureView& a, const NotificationFeatureView& b) {
  return a.UpdatedAt > b.UpdatedAt;
}

}  // namespace

// ---- inputs and views ----

Result<NotificationFeatureRegistration> featureRegistrationFromJSON(const json& j) {
  NotificationFeatureRegistration in;
  ObjectReader r(j, "");
  r.text("featureId", in.FeatureID);
  r.text("name", in.Name);
  r.text("triggerType", in.TriggerType);
  r.text("entry", in.Entry);
  in.Schedule = scheduleFromJSON(r, "schedule");
  r.text("level", in.Level);
  r.texts("defaultChannels", in.DefaultChannels);
  in.SourceEnabled = optionalBool(r, "sourceEnabled");
  r.boolean("reactivate", in.Reactivate);
  if (auto st = r.status(); !st) return Fail(st.error());
  return in;
}

// Name, entry and level are plain texts here: blank and left out look the same, and
// UpdateAppFeature takes both as no change.
Result<NotificationFeatureSourcePatch> featureSourcePatchFromJSON(const json& j) {
  NotificationFeatureSourcePatch in;
  ObjectReader r(j, "");
  r.text("name", in.Name);
  r.text("entry", in.Entry);
  in.Schedule = scheduleFromJSON(r, "schedule");
  r.text("level", in.Level);
  in.DefaultChannels = optionalTexts(r, "defaultChannels");
  in.SourceEnabled = optionalBool(r, "sourceEnabled");
  if (auto st = r.status(); !st) return Fail(st.error());
  return in;
}

Result<NotificationFeatureBridgePatch> featureBridgePatchFromJSON(const json& j) {
  NotificationFeatureBridgePatch in;
  ObjectReader r(j, "");
  in.BridgeEnabled = optionalBool(r, "bridgeEnabled");
  in.BridgeChannels = optionalTexts(r, "bridgeChannels");
  in.QuietHoursEnabled = optionalBool(r, "quietHoursEnabled");
  in.RetryEnabled = optionalBool(r, "retryEnabled");
  // Presence is tested first so that a given 0 is kept as a value; UpdateFeatureBridgeConfig later
  // raises it to 1.
  if (r.member("rateLimitPerHour") != nullptr) {
    int64_t rate = 0;
    r.integer("rateLimitPerHour", rate);
    in.RateLimitPerHour = rate;
  }
  if (auto st = r.status(); !st) return Fail(st.error());
  return in;
}

ordered_json toJSON(const NotificationFeatureView& v) {
  // The cast selects the record's overload; without it this function would call itself without
  // end.
  const ordered_json record = toJSON(static_cast<const notificationFeatureRecord&>(v));
  ordered_json o = ordered_json::object();
  for (const auto& [key, value] : record.items()) {
    o[key] = value;
    if (key == "sourceEnabled") o["effectiveStatus"] = v.EffectiveStatus;
  }
  return o;
}

// ---- normalisation ----

std::optional<NotificationFeatureSchedule> normalizeNotificationSchedule(
    const std::optional<NotificationFeatureSchedule>& schedule) {
  if (!schedule) return std::nullopt;
  NotificationFeatureSchedule out;
  out.Type = TrimSpace(schedule->Type);
  out.EveryMinutes = std::max<int64_t>(schedule->EveryMinutes, 0);
  out.DailyTime = TrimSpace(schedule->DailyTime);
  return out;
}

// Checks an app's registration and fills its gaps, taking it by value so the caller's copy stays
// as sent. The feature id is cleaned first, because a blank name falls back to it and the record
// id is built from it.
Result<NotificationFeatureRegistration> normalizeNotificationFeatureRegistration(NotificationFeatureRegistration r) {
  r.FeatureID = TrimSpace(r.FeatureID);
  if (r.FeatureID.empty()) return Fail(notificationBridgeError(kInvalidPayload, "featureId 不能为空"));
  r.TriggerType = TrimSpace(r.TriggerType);
  if (r.TriggerType.empty()) r.TriggerType = "runtime";
  if (std::find(kTriggerTypes.begin(), kTriggerTypes.end(), r.TriggerType) == kTriggerTypes.end()) {
    return Fail(notificationBridgeError(kInvalidPayload, "不支持的触发方式"));
  }
  r.Name = TrimSpace(r.Name);
  if (r.Name.empty()) r.Name = r.FeatureID;
  r.Level = normalizeNotificationLevel(r.Level);
  r.DefaultChannels = notificationUniqueTrimmedStrings(r.DefaultChannels);
  r.Entry = TrimSpace(r.Entry);
  if (r.TriggerType == "schedule" && !r.Schedule) {
    return Fail(notificationBridgeError(kInvalidPayload, "定时通知功能缺少 schedule"));
  }
  r.Schedule = normalizeNotificationSchedule(r.Schedule);
  return r;
}

// Repairs stored records rather than rejecting them: gaps get defaults and no record is dropped.
// The time is passed in, so every gap filled in one run gets the same one.
std::vector<notificationFeatureRecord> normalizeNotificationFeatures(std::vector<notificationFeatureRecord> records,
                                                                     const std::string& now) {
  for (auto& f : records) {
    f.TriggerType = TrimSpace(f.TriggerType);
    if (f.TriggerType.empty()) f.TriggerType = "runtime";
    f.Level = normalizeNotificationLevel(f.Level);
    f.DefaultChannels = notificationUniqueTrimmedStrings(f.DefaultChannels);
    f.BridgeChannels = notificationUniqueTrimmedStrings(f.BridgeChannels);
    f.Schedule = normalizeNotificationSchedule(f.Schedule);
    if (f.CreatedAt.empty()) f.CreatedAt = now;
    // Runs after CreatedAt is filled, so a record without both times gets now for both.
    if (f.UpdatedAt.empty()) f.UpdatedAt = f.CreatedAt;
    if (f.RateLimitPerHour <= 0) f.RateLimitPerHour = kDefaultFeatureRateLimitPerHour;
  }
  return records;
}

std::vector<notificationFeatureTombstone> normalizeNotificationTombstones(
    std::vector<notificationFeatureTombstone> tombstones, const std::string& now) {
  std::vector<notificationFeatureTombstone> out;
  for (auto& t : tombstones) {
    if (TrimSpace(t.ID).empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& kept) { return kept.ID == t.ID; })) continue;
    if (t.DeletedAt.empty()) t.DeletedAt = now;
    out.push_back(std::move(t));
  }
  return out;
}

// ---- the service: helpers under mu_ ----

int NotificationBridgeService::findFeatureLocked(std::string_view recordID) const {
  // The index holds only while mu_ is held and Features keeps its size and order, so use it before
  // any erase or insert.
  for (size_t i = 0; i < settings_.Features.size(); ++i) {
    if (settings_.Features[i].ID == recordID) return static_cast<int>(i);
  }
  return -1;
}

// The pointer reaches into settings_.Tombstones: it is valid only under mu_ and until that vector
// changes, so read what you need before any edit.
const notificationFeatureTombstone* NotificationBridgeService::findTombstoneLocked(std::string_view recordID) const {
  for (const auto& t : settings_.Tombstones) {
    if (t.ID == recordID) return &t;
  }
  return nullptr;
}

void NotificationBridgeService::putTombstoneLocked(notificationFeatureTombstone tombstone) {
  for (auto& t : settings_.Tombstones) {
    if (t.ID == tombstone.ID) {
      t = std::move(tombstone);
      return;
    }
  }
  settings_.Tombstones.push_back(std::move(tombstone));
}

// The common end of the single-feature changes. A failed save returns before the scheduler is
// woken or listeners are told, so neither hears of a change that was not saved.
Status NotificationBridgeService::commitFeatureChangeLocked(bool wake) {
  settings_.UpdatedAt = nowRFC3339();
  if (auto st = saveLocked(); !st) return st;
  if (wake) wakeScheduler();
  emitState();
  return Ok();
}

// The first closed gate names the status: with the bridge off and the app's switch off too, the
// result is kFeatureDisabledGlobally. The permission is looked up last, and only for records whose
// source is kFeatureSourceQNApp.
std::string NotificationBridgeService::featureEffectiveStatusLocked(const notificationFeatureRecord& record) const {
  if (!settings_.Enabled) return kFeatureDisabledGlobally;
  if (!record.SourceEnabled) return kFeatureDisabledByApp;
  if (!record.BridgeEnabled) return kFeatureDisabledByBridge;
  if (record.SourceType == kFeatureSourceQNApp &&
      permissionForApp(record.SourceAppID, notificationCapabilityForTrigger(record.TriggerType)) != kDecisionAllow) {
    return kFeaturePermissionRevoked;
  }
  return kFeatureActive;
}

// Takes mu_ itself, so code that already holds the lock must call the Locked form; locking a
// shared mutex twice on one thread is undefined.
std::string NotificationBridgeService::featureEffectiveStatus(const notificationFeatureRecord& record) const {
  std::shared_lock lock(mu_);
  return featureEffectiveStatusLocked(record);
}

NotificationFeatureView NotificationBridgeService::featureViewLocked(const notificationFeatureRecord& record) const {
  NotificationFeatureView view;
  // Assigns only the record part of the view; the status is derived anew for each view because it
  // depends on the global switch and permissions, which change without touching the record.
  static_cast<notificationFeatureRecord&>(view) = record;
  view.EffectiveStatus = featureEffectiveStatusLocked(record);
  return view;
}

// ---- the app's side ----

Result<NotificationFeatureView> NotificationBridgeService::RegisterAppFeature(
    std::string_view appIDText, const NotificationFeatureRegistration& registration) {
  // 1-4 run before the lock.
  const std::string appID = TrimSpace(appIDText);
  if (appID.empty()) return Fail("appId 不能为空");
  // The permission comes before the package and the payload, so a missing grant is reported ahead
  // of a bad registration.
  if (auto st = ensureAppCapabilityGranted(appID, notificationCapabilityForTrigger(registration.TriggerType)); !st) {
    return Fail(st.error());
  }
  if (packages_ == nullptr) return Fail("应用管理不可用");
  auto app = packages_->Load(appID);
  if (!app) return Fail(app.error());
  auto in = normalizeNotificationFeatureRegistration(registration);
  if (!in) return Fail(in.error());

  std::unique_lock lock(mu_);
  const std::string id = notificationFeatureRecordID(appID, in->FeatureID);
  // Only a deletion by the user blocks the return, and reactivate lifts it. After the app's own
  // removal a plain registration is enough.
  if (const auto* t = findTombstoneLocked(id); t != nullptr && t->Reason == kTombstoneDeletedByBridge && !in->Reactivate) {
    return Fail(notificationBridgeError(kFeatureDeleted,
                                        "该通知功能已在通知桥中删除，需要应用端显式重新开启后才能恢复"));
  }
  const std::string now = nowRFC3339();
  notificationFeatureRecord record;
  record.ID = id;
  record.FeatureID = in->FeatureID;
  record.Name = in->Name;
  record.SourceType = kFeatureSourceQNApp;
  record.SourceAppID = app->appId;
  record.SourceAppName = app->name;
  record.TriggerType = in->TriggerType;
  record.Entry = in->Entry;
  record.Schedule = in->Schedule;
  record.Level = in->Level;
  record.DefaultChannels = in->DefaultChannels;
  record.SourceEnabled = in->SourceEnabled.value_or(true);
  record.BridgeEnabled = true;
  record.QuietHoursEnabled = false;
  record.RetryEnabled = true;
  record.RateLimitPerHour = kDefaultFeatureRateLimitPerHour;
  record.CreatedAt = now;
  record.UpdatedAt = now;
  // Registering again replaces the app's fields but keeps the user's choices, the creation time
  // and the last result. sourceEnabled is not carried over: left out, it is true again.
  if (int at = findFeatureLocked(id); at >= 0) {
    const auto& old = settings_.Features[static_cast<size_t>(at)];
    record.BridgeEnabled = old.BridgeEnabled;
    record.BridgeChannels = old.BridgeChannels;
    record.QuietHoursEnabled = old.QuietHoursEnabled;
    record.RetryEnabled = old.RetryEnabled;
    record.RateLimitPerHour = old.RateLimitPerHour;
    record.CreatedAt = old.CreatedAt;
    record.LastResult = old.LastResult;
    record.LastSentAt = old.LastSentAt;
    settings_.Features[static_cast<size_t>(at)] = record;
  } else {
    settings_.Features.push_back(record);
  }
  // The feature exists again, so its tombstone goes; otherwise an id could be both live and
  // deleted.
  std::erase_if(settings_.Tombstones, [&](const notificationFeatureTombstone& t) { return t.ID == id; });
  normalizeLocked();
  if (auto st = commitFeatureChangeLocked(true); !st) return Fail(st.error());
  return featureViewLocked(record);
}

Result<NotificationFeatureView> NotificationBridgeService::UpdateAppFeature(std::string_view appIDText,
                                                                            std::string_view featureIDText,
                                                                            const NotificationFeatureSourcePatch& patch) {
  const std::string appID = TrimSpace(appIDText);
  const std::string featureID = TrimSpace(featureIDText);
  if (appID.empty() || featureID.empty()) return Fail("appId 和 featureId 不能为空");
  std::unique_lock lock(mu_);
  const std::string id = notificationFeatureRecordID(appID, featureID);
  const int at = findFeatureLocked(id);
  if (at < 0) {
    if (const auto* t = findTombstoneLocked(id)) return Fail(notificationBridgeError(kFeatureDeleted, t->Reason));
    return Fail(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
  }
  notificationFeatureRecord record = settings_.Features[static_cast<size_t>(at)];
  if (std::string v = TrimSpace(patch.Name); !v.empty()) record.Name = v;
  if (std::string v = TrimSpace(patch.Entry); !v.empty()) record.Entry = v;
  // The schedule is replaced as a whole, so members left out of the patch do not keep their stored
  // values.
  if (patch.Schedule) record.Schedule = normalizeNotificationSchedule(patch.Schedule);
  if (!TrimSpace(patch.Level).empty()) record.Level = normalizeNotificationLevel(patch.Level);
  if (patch.DefaultChannels) record.DefaultChannels = filterExistingChannelsLocked(*patch.DefaultChannels);
  if (patch.SourceEnabled) record.SourceEnabled = *patch.SourceEnabled;
  record.UpdatedAt = nowRFC3339();
  settings_.Features[static_cast<size_t>(at)] = record;
  if (auto st = commitFeatureChangeLocked(true); !st) return Fail(st.error());
  return featureViewLocked(record);
}

Status NotificationBridgeService::RemoveAppFeature(std::string_view appIDText, std::string_view featureIDText) {
  const std::string appID = TrimSpace(appIDText);
  const std::string featureID = TrimSpace(featureIDText);
  if (appID.empty() || featureID.empty()) return Fail("appId 和 featureId 不能为空");
  std::unique_lock lock(mu_);
  const std::string id = notificationFeatureRecordID(appID, featureID);
  const int at = findFeatureLocked(id);
  // Removing an unknown feature succeeds without a save or a new tombstone, so the app can repeat
  // the call.
  if (at < 0) return Ok();
  settings_.Features.erase(settings_.Features.begin() + at);
  putTombstoneLocked({id, appID, featureID, kTombstoneDeletedByApp, nowRFC3339()});
  return commitFeatureChangeLocked(true);
}

Result<std::vector<NotificationFeatureView>> NotificationBridgeService::ListOwnFeatures(std::string_view appIDText) const {
  const std::string appID = TrimSpace(appIDText);
  if (appID.empty()) return Fail("appId 不能为空");
  std::shared_lock lock(mu_);
  std::vector<NotificationFeatureView> views;
  for (const auto& f : settings_.Features) {
    if (f.SourceAppID == appID) views.push_back(featureViewLocked(f));
  }
  std::stable_sort(views.begin(), views.end(), newerFirst);
  return views;
}

// ---- the user's side ----

std::vector<NotificationFeatureView> NotificationBridgeService::ListFeatures() const {
  std::shared_lock lock(mu_);
  std::vector<NotificationFeatureView> views;
  for (const auto& f : settings_.Features) views.push_back(featureViewLocked(f));
  std::stable_sort(views.begin(), views.end(), newerFirst);
  return views;
}

// The user's counterpart of UpdateAppFeature: it takes the record id instead of app and feature id
// and, apart from UpdatedAt, changes only fields that a new registration preserves.
Result<NotificationFeatureView> NotificationBridgeService::UpdateFeatureBridgeConfig(
    std::string_view recordIDText, const NotificationFeatureBridgePatch& patch) {
  const std::string id = TrimSpace(recordIDText);
  if (id.empty()) return Fail("featureId 不能为空");
  std::unique_lock lock(mu_);
  const int at = findFeatureLocked(id);
  if (at < 0) return Fail(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
  notificationFeatureRecord record = settings_.Features[static_cast<size_t>(at)];
  if (patch.BridgeEnabled) record.BridgeEnabled = *patch.BridgeEnabled;
  if (patch.QuietHoursEnabled) record.QuietHoursEnabled = *patch.QuietHoursEnabled;
  if (patch.RetryEnabled) record.RetryEnabled = *patch.RetryEnabled;
  if (patch.BridgeChannels) record.BridgeChannels = filterExistingChannelsLocked(*patch.BridgeChannels);
  // 0 and -5 both become 1, and 20 stays 20. Storing 0 would let normalizeNotificationFeatures
  // turn the lowest limit into the default.
  if (patch.RateLimitPerHour) record.RateLimitPerHour = *patch.RateLimitPerHour <= 0 ? 1 : *patch.RateLimitPerHour;
  record.UpdatedAt = nowRFC3339();
  settings_.Features[static_cast<size_t>(at)] = record;
  if (auto st = commitFeatureChangeLocked(true); !st) return Fail(st.error());
  return featureViewLocked(record);
}

Status NotificationBridgeService::DeleteFeature(std::string_view recordIDText) {
  const std::string id = TrimSpace(recordIDText);
  if (id.empty()) return Fail("featureId 不能为空");
  std::unique_lock lock(mu_);
  const int at = findFeatureLocked(id);
  if (at < 0) return Fail(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
  notificationFeatureRecord removed = std::move(settings_.Features[static_cast<size_t>(at)]);
  settings_.Features.erase(settings_.Features.begin() + at);
  putTombstoneLocked({id, removed.SourceAppID, removed.FeatureID, kTombstoneDeletedByBridge, nowRFC3339()});
  return commitFeatureChangeLocked(true);
}

// Clears what the bridge holds of a removed app: its features become tombstones marked as deleted
// by the app, and its permissions go. With that reason a later registration needs no reactivate.
Status NotificationBridgeService::RemoveAppData(std::string_view appIDText) {
  const std::string appID = TrimSpace(appIDText);
  if (appID.empty()) return Ok();
  std::unique_lock lock(mu_);
  std::vector<notificationFeatureRecord> kept;
  bool removedAny = false;
  const std::string now = nowRFC3339();
  for (auto& f : settings_.Features) {
    if (f.SourceAppID != appID) {
      kept.push_back(std::move(f));
      continue;
    }
    removedAny = true;
    // f is still whole here, since only features of other apps were moved, and putTombstoneLocked
    // changes Tombstones, not the list being walked.
    putTombstoneLocked({f.ID, appID, f.FeatureID, kTombstoneDeletedByApp, now});
  }
  settings_.Features = std::move(kept);
  if (removedAny) {
    settings_.UpdatedAt = nowRFC3339();
    if (auto st = saveLocked(); !st) return st;
  }
  {
    // permissionsMu_ is taken while mu_ is held; code that needs both must keep this order or risk
    // a deadlock.
    std::lock_guard permissionsLock(permissionsMu_);
    // The app is gone either way; a decision left behind is harmless and cleared with the
    // next removal of the same id.
    (void)removeAppPermissionsLocked(appID);
  }
  if (removedAny) emitState();
  return Ok();
}

// ---- for sending and the scheduler ----

Result<notificationFeatureRecord> NotificationBridgeService::lookupFeature(std::string_view appID,
                                                                          std::string_view featureID) const {
  // Ids are used as given here, without trimming, so callers must pass them already trimmed. The
  // record is returned as a copy and stays usable after the lock is released.
  std::shared_lock lock(mu_);
  const std::string id = notificationFeatureRecordID(appID, featureID);
  if (int at = findFeatureLocked(id); at >= 0) return settings_.Features[static_cast<size_t>(at)];
  if (const auto* t = findTombstoneLocked(id)) return Fail(notificationBridgeError(kFeatureDeleted, t->Reason));
  return Fail(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
}

}  // namespace quarnel::notify_bridge
