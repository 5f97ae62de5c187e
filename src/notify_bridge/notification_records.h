// The notification bridge's records: levels, the settings file settings.json (switch,
// default channel, channels, features, tombstones), the views the interface gets, send
// requests and log entries, with their JSON forms and the pure rules over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kLocalChannelID = "local";
inline constexpr const char* kLocalChannelType = "local";
inline constexpr const char* kLocalChannelName = "本机通知";

// ---- levels ----

// Lower-cased, then trimmed; info, success, warning, error and urgent are kept, anything
// else (blank included) is "info".
std::string normalizeNotificationLevel(std::string_view level);
// 1 (info) to 5 (urgent) for a level as normalizeNotificationLevel gives it.
int notificationLevelRank(std::string_view level);

// ---- string lists ----

// Each text trimmed, blanks and later repeats dropped, first-seen order.
std::vector<std::string> notificationUniqueTrimmedStrings(const std::vector<std::string>& values);
// The list without every element whose trimmed form equals the trimmed value; kept elements
// are not trimmed.
std::vector<std::string> removeStringValue(const std::vector<std::string>& values, std::string_view value);

// ---- settings.json ----

struct notificationChannelPersisted {
  std::string ID;
  std::string Type;
  std::string Name;
  bool Enabled = false;
  bool IsDefault = false;
  std::string WebhookEncrypted;  // sealed
  std::string SecretEncrypted;   // sealed
  std::string Keyword;
  std::string MinLevel;
  std::vector<std::string> AllowedAppIDs;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const notificationChannelPersisted&) const = default;
};

struct NotificationFeatureSchedule {
  std::string Type;
  int64_t EveryMinutes = 0;
  std::string DailyTime;
  bool operator==(const NotificationFeatureSchedule&) const = default;
};

struct notificationFeatureRecord {
  std::string ID;
  std::string FeatureID;
  std::string Name;
  std::string SourceType;
  std::string SourceAppID;
  std::string SourceAppName;
  std::string TriggerType;
  std::string Entry;
  std::optional<NotificationFeatureSchedule> Schedule;
  std::string Level;
  std::vector<std::string> DefaultChannels;
  bool BridgeEnabled = false;
  std::vector<std::string> BridgeChannels;
  bool QuietHoursEnabled = false;
  bool RetryEnabled = false;
  int64_t RateLimitPerHour = 0;
  bool SourceEnabled = false;
  std::string LastResult;
  std::string LastSentAt;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const notificationFeatureRecord&) const = default;
};

struct notificationFeatureTombstone {
  std::string ID;
  std::string SourceAppID;
  std::string FeatureID;
  std::string Reason;
  std::string DeletedAt;
  bool operator==(const notificationFeatureTombstone&) const = default;
};

struct notificationBridgeSettingsPersisted {
  bool Enabled = false;
  std::string DefaultChannelID;
  std::vector<notificationChannelPersisted> Channels;
  std::vector<notificationFeatureRecord> Features;
  std::vector<notificationFeatureTombstone> Tombstones;
  std::string UpdatedAt;
  bool operator==(const notificationBridgeSettingsPersisted&) const = default;
};

// Written in the file's key order, each key marked "omitted when empty" left out when empty.
ordered_json toJSON(const notificationChannelPersisted& c);
ordered_json toJSON(const NotificationFeatureSchedule& s);
ordered_json toJSON(const notificationFeatureRecord& f);
ordered_json toJSON(const notificationFeatureTombstone& t);
ordered_json toJSON(const notificationBridgeSettingsPersisted& s);
// Reads the record; unknown keys are ignored, missing keys and nulls read as empty, a value
// of the wrong type fails naming its key.
Result<notificationBridgeSettingsPersisted> settingsPersistedFromJSON(const json& j);

// The defaults, every time stamp `now`: switched on, the local channel alone and default.
notificationBridgeSettingsPersisted defaultNotificationBridgeSettings(const std::string& now);
// The local channel of the defaults, created and updated at `now`.
notificationChannelPersisted defaultLocalChannel(const std::string& now);
// The first "ch_<type with - as _>_<n>" (n = 1, 2, ...) that no channel of the list has.
std::string nextChannelIDFromList(std::string_view channelType,
                                  const std::vector<notificationChannelPersisted>& channels);
// The stored settings repaired into their one valid form (ids, types, names, levels, allowed
// apps, times, the local channel, the default flag); `now` fills missing times. Never fails.
notificationBridgeSettingsPersisted normalizeSettingsPersisted(notificationBridgeSettingsPersisted s,
                                                               const std::string& now);

// ---- channels as the interface sees them ----

struct NotificationChannelInput {
  std::string ID;
  std::string Type;
  std::string Name;
  bool Enabled = false;
  bool IsDefault = false;
  std::string Webhook;  // plain; blank keeps the stored one
  std::string Secret;   // plain; blank keeps the stored one
  std::string Keyword;
  std::string MinLevel;
  std::vector<std::string> AllowedAppIDs;
  std::string Note;
  bool operator==(const NotificationChannelInput&) const = default;
};
Result<NotificationChannelInput> channelInputFromJSON(const json& j);

struct NotificationChannelView {
  std::string ID;
  std::string Type;
  std::string Name;
  bool Enabled = false;
  bool IsDefault = false;
  std::string WebhookMasked;
  bool SecretConfigured = false;
  std::string Keyword;
  std::string MinLevel;
  std::vector<std::string> AllowedAppIDs;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const NotificationChannelView&) const = default;
};
ordered_json toJSON(const NotificationChannelView& v);

struct NotificationBridgeSettings {
  bool Enabled = false;
  std::string DefaultChannelID;
  std::vector<NotificationChannelView> Channels;
  std::string UpdatedAt;
  bool operator==(const NotificationBridgeSettings&) const = default;
};
ordered_json toJSON(const NotificationBridgeSettings& s);
// The input of SaveSettings: enabled and defaultChannelId (channels and updatedAt ignored).
Result<NotificationBridgeSettings> settingsInputFromJSON(const json& j);

// ---- sending and the log ----

struct NotificationSendRequest {
  std::string FeatureID;
  std::string Title;
  std::string Content;
  std::string Level;
  std::vector<std::string> Channels;
  std::string Category;
  std::string ActionType;
  std::string ActionLabel;
  json ActionPayload;  // an object, or null
  bool operator==(const NotificationSendRequest&) const = default;
};
ordered_json toJSON(const NotificationSendRequest& r);
Result<NotificationSendRequest> sendRequestFromJSON(const json& j);

struct NotificationLogEntry {
  std::string LogID;
  std::string Time;
  std::string SourceType;
  std::string SourceAppID;
  std::string SourceAppName;
  std::string FeatureID;
  std::string FeatureName;
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelType;
  std::string Level;
  std::string Status;
  std::string Title;
  std::string ErrorCode;
  std::string ErrorMessage;
  bool operator==(const NotificationLogEntry&) const = default;
};
ordered_json toJSON(const NotificationLogEntry& e);
Result<NotificationLogEntry> logEntryFromJSON(const json& j);

}  // namespace quarnel::notify_bridge
