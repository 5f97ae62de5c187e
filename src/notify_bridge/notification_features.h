// Features: the named kinds of notification an app registers so that the user can govern
// them. The app edits its side (name, trigger, entry, schedule, level, proposed channels,
// its own switch); the user edits the bridge side (switch, channels, quiet hours, retry,
// rate). A feature the user deleted leaves a "deleted_by_bridge" tombstone that blocks its
// registration until the app asks to reactivate it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "notify_bridge/notification_records.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kFeatureSourceQNApp = "qnapp";
inline constexpr const char* kTombstoneDeletedByBridge = "deleted_by_bridge";
inline constexpr const char* kTombstoneDeletedByApp = "deleted_by_app";
inline constexpr int64_t kDefaultFeatureRateLimitPerHour = 50;

// Effective statuses, in the order they are tested.
inline constexpr const char* kFeatureDisabledGlobally = "disabled_globally";
inline constexpr const char* kFeatureDisabledByApp = "disabled_by_app";
inline constexpr const char* kFeatureDisabledByBridge = "disabled_by_bridge";
inline constexpr const char* kFeaturePermissionRevoked = "permission_revoked";
inline constexpr const char* kFeatureActive = "active";
inline constexpr const char* kFeatureNotFoundMessage = "通知功能不存在";

// The app's registration of one feature.
struct NotificationFeatureRegistration {
  std::string FeatureID;
  std::string Name;
  std::string TriggerType;
  std::string Entry;
  std::optional<NotificationFeatureSchedule> Schedule;
  std::string Level;
  std::vector<std::string> DefaultChannels;
  std::optional<bool> SourceEnabled;
  bool Reactivate = false;
};
Result<NotificationFeatureRegistration> featureRegistrationFromJSON(const json& j);

// The app-side change; absent fields (and blank texts) keep the stored value.
struct NotificationFeatureSourcePatch {
  std::string Name;
  std::string Entry;
  std::optional<NotificationFeatureSchedule> Schedule;
  std::string Level;
  std::optional<std::vector<std::string>> DefaultChannels;
  std::optional<bool> SourceEnabled;
};
Result<NotificationFeatureSourcePatch> featureSourcePatchFromJSON(const json& j);

// The user-side change; absent fields keep the stored value.
struct NotificationFeatureBridgePatch {
  std::optional<bool> BridgeEnabled;
  std::optional<std::vector<std::string>> BridgeChannels;
  std::optional<bool> QuietHoursEnabled;
  std::optional<bool> RetryEnabled;
  std::optional<int64_t> RateLimitPerHour;
};
Result<NotificationFeatureBridgePatch> featureBridgePatchFromJSON(const json& j);

// A feature as the interface and the app see it: a deep copy of the record with its
// effective status.
struct NotificationFeatureView : notificationFeatureRecord {
  std::string EffectiveStatus;
};
// The record's keys with effectiveStatus between sourceEnabled and lastResult.
ordered_json toJSON(const NotificationFeatureView& v);

// None stays none; type and dailyTime trimmed, a negative everyMinutes 0.
std::optional<NotificationFeatureSchedule> normalizeNotificationSchedule(
    const std::optional<NotificationFeatureSchedule>& schedule);
// The registration checked and cleaned (INVALID_PAYLOAD failures).
Result<NotificationFeatureRegistration> normalizeNotificationFeatureRegistration(NotificationFeatureRegistration r);
// Stored records repaired one by one; `now` fills missing times.
std::vector<notificationFeatureRecord> normalizeNotificationFeatures(std::vector<notificationFeatureRecord> records,
                                                                     const std::string& now);
// Blank ids dropped, the first of one id kept, missing deletion times filled, order kept.
std::vector<notificationFeatureTombstone> normalizeNotificationTombstones(
    std::vector<notificationFeatureTombstone> tombstones, const std::string& now);

}  // namespace quarnel::notify_bridge
