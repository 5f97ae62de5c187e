/*
 * Turns the bridge's records into JSON and back through constant field tables, and repairs stored
 * settings. A table pairs members with their keys; the toJSON functions hand it to the shared
 * writer, the reading functions to readRecord, which gives type errors one wording. A table that
 * nests, such as settings holding channels and features, points at the inner tables, so one call
 * covers the whole tree. Reading does not repair values: normalizeSettingsPersisted does that, and
 * it must finish the channels before it can settle which one is the default. No mutable state is
 * kept between calls.
 */
#include "notify_bridge/notification_records.h"

#include <array>
#include <set>

#include <fmt/core.h>

#include "base/json_fields.h"
#include "base/strings.h"
#include "notify_bridge/notification_channels.h"
#include "notify_bridge/notification_features.h"

namespace quarnel::notify_bridge {

namespace {

// Position decides rank: notificationLevelRank returns index + 1, so "warning" at index 2 ranks 3.
// Inserting or moving a level shifts the rank of those behind it, and "info" has to stay known
// here because it is the fallback for unknown text.
constexpr std::array<std::string_view, 5> kLevels = {"info", "success", "warning", "error", "urgent"};

constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;

// The reader's message: "json: <key path> must be <what>".
Error mismatch(const JSONReadPlace& p, const json&) {
  std::string at(p.path);
  // Without a field the mismatch concerns the record itself, so an object was expected. Field
  // kinds the switch does not list keep this wording too.
  const char* expected = "an object";
  if (p.field != nullptr) {
    at = JSONChildPath(p.path, p.field->key);
    switch (p.field->kind) {
      case JSONKind::kText: expected = "a string"; break;
      case JSONKind::kBool: expected = "a boolean"; break;
      case JSONKind::kInt64: expected = "an integer"; break;
      case JSONKind::kTexts: expected = "a list of strings"; break;
      case JSONKind::kRecords: expected = "a list"; break;
      default: break;
    }
  }
  // An empty path with no field still gives a readable message: "json: value must be an object".
  return Error(fmt::format("json: {} must be {}", at.empty() ? "value" : at, expected));
}

constexpr JSONReadRules kRules{&mismatch};

// Starts from the record's member defaults and lets ReadJSONRecord fill it. On a mismatch the
// partly filled record is dropped and the error alone is returned, so callers never see half a
// record.
template <class R>
Result<R> readRecord(const JSONTable<R>& table, const json& j) {
  R record;
  if (auto st = ReadJSONRecord(table, j, record, kRules); !st) return Fail(st.error());
  return record;
}

// A channel has three forms (stored, sent to the interface, received from it) that differ
// only in how they carry the webhook and secret: the fields before those and the delivery
// rules after them read and write alike (the stored and shown forms also write their times).
template <class C>
constexpr JSONField kChannelHead[5] = {
    JSONFieldOf<&C::ID>("id"),
    JSONFieldOf<&C::Type>("type"),
    JSONFieldOf<&C::Name>("name"),
    JSONFieldOf<&C::Enabled>("enabled"),
    JSONFieldOf<&C::IsDefault>("isDefault", kIfEmpty),
};
template <class C>
constexpr JSONField kChannelRules[4] = {
    JSONFieldOf<&C::Keyword>("keyword", kIfEmpty),
    JSONFieldOf<&C::MinLevel>("minLevel", kIfEmpty),
    JSONFieldOf<&C::AllowedAppIDs>("allowedAppIds", kIfEmpty),
    JSONFieldOf<&C::Note>("note", kIfEmpty),
};
// Kept apart from kChannelRules because NotificationChannelInput has no time members;
// instantiating this for the input form would not compile.
template <class C>
constexpr JSONField kChannelTimes[2] = {
    JSONFieldOf<&C::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&C::UpdatedAt>("updatedAt", kIfEmpty),
};

using Stored = notificationChannelPersisted;
constexpr JSONField kStoredSecrets[] = {
    JSONFieldOf<&Stored::WebhookEncrypted>("webhookEncrypted", kIfEmpty),
    JSONFieldOf<&Stored::SecretEncrypted>("secretEncrypted", kIfEmpty),
};
// The order of the joined parts is the key order of a stored channel: head, sealed values, rules,
// times. Moving a part changes the written file's layout.
constexpr auto kStoredFields =
    JSONFieldsJoined(kChannelHead<Stored>, kStoredSecrets, kChannelRules<Stored>, kChannelTimes<Stored>);
constexpr auto kStoredChannel = JSONTableOf<Stored>("channel", kStoredFields);

using Input = NotificationChannelInput;
// Both values are plain text. The table built on them is used by channelInputFromJSON and has no
// toJSON beside it, so these keys are read here but not written back.
constexpr JSONField kInputSecrets[] = {
    JSONFieldOf<&Input::Webhook>("webhook"),
    JSONFieldOf<&Input::Secret>("secret"),
};
constexpr auto kInputFields = JSONFieldsJoined(kChannelHead<Input>, kInputSecrets, kChannelRules<Input>);
constexpr auto kInputChannel = JSONTableOf<Input>("channel input", kInputFields);

using View = NotificationChannelView;
// The view has no member for a plain or encrypted value: the webhook goes out as WebhookMasked,
// and the secret as a mere boolean telling whether one is configured.
constexpr JSONField kViewSecrets[] = {
    JSONFieldOf<&View::WebhookMasked>("webhookMasked", kIfEmpty),
    JSONFieldOf<&View::SecretConfigured>("secretConfigured", kIfEmpty),
};
constexpr auto kViewFields =
    JSONFieldsJoined(kChannelHead<View>, kViewSecrets, kChannelRules<View>, kChannelTimes<View>);
constexpr auto kViewChannel = JSONTableOf<View>("channel view", kViewFields);

using Schedule = NotificationFeatureSchedule;
constexpr JSONField kScheduleFields[] = {
    JSONFieldOf<&Schedule::Type>("type", kIfEmpty),
    JSONFieldOf<&Schedule::EveryMinutes>("everyMinutes", kIfEmpty),
    JSONFieldOf<&Schedule::DailyTime>("dailyTime", kIfEmpty),
};
// Must stand before kFeatureFields, which takes its address for the nested "schedule" key.
constexpr auto kSchedule = JSONTableOf<Schedule>("schedule", kScheduleFields);

using Feature = notificationFeatureRecord;
// Keys without kIfEmpty are written whatever they hold, so a feature with BridgeEnabled false
// still shows "bridgeEnabled": false in the file instead of losing the key.
constexpr JSONField kFeatureFields[] = {
    JSONFieldOf<&Feature::ID>("id"),
    JSONFieldOf<&Feature::FeatureID>("featureId"),
    JSONFieldOf<&Feature::Name>("name"),
    JSONFieldOf<&Feature::SourceType>("sourceType"),
    JSONFieldOf<&Feature::SourceAppID>("sourceAppId", kIfEmpty),
    JSONFieldOf<&Feature::SourceAppName>("sourceAppName", kIfEmpty),
    JSONFieldOf<&Feature::TriggerType>("triggerType"),
    JSONFieldOf<&Feature::Entry>("entry", kIfEmpty),
    JSONFieldOf<&Feature::Schedule>("schedule", kIfEmpty, &kSchedule),
    JSONFieldOf<&Feature::Level>("level", kIfEmpty),
    JSONFieldOf<&Feature::DefaultChannels>("defaultChannels", kIfEmpty),
    JSONFieldOf<&Feature::BridgeEnabled>("bridgeEnabled"),
    JSONFieldOf<&Feature::BridgeChannels>("bridgeChannels", kIfEmpty),
    JSONFieldOf<&Feature::QuietHoursEnabled>("quietHoursEnabled"),
    JSONFieldOf<&Feature::RetryEnabled>("retryEnabled"),
    JSONFieldOf<&Feature::RateLimitPerHour>("rateLimitPerHour", kIfEmpty),
    JSONFieldOf<&Feature::SourceEnabled>("sourceEnabled"),
    JSONFieldOf<&Feature::LastResult>("lastResult", kIfEmpty),
    JSONFieldOf<&Feature::LastSentAt>("lastSentAt", kIfEmpty),
    JSONFieldOf<&Feature::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&Feature::UpdatedAt>("updatedAt", kIfEmpty),
};
constexpr auto kFeature = JSONTableOf<Feature>("feature", kFeatureFields);

using Tombstone = notificationFeatureTombstone;
// Only the app id may be left out; the other four keys are written even when blank.
constexpr JSONField kTombstoneFields[] = {
    JSONFieldOf<&Tombstone::ID>("id"),
    JSONFieldOf<&Tombstone::SourceAppID>("sourceAppId", kIfEmpty),
    JSONFieldOf<&Tombstone::FeatureID>("featureId"),
    JSONFieldOf<&Tombstone::Reason>("reason"),
    JSONFieldOf<&Tombstone::DeletedAt>("deletedAt"),
};
constexpr auto kTombstone = JSONTableOf<Tombstone>("tombstone", kTombstoneFields);

using StoredSettings = notificationBridgeSettingsPersisted;
// The three lists name the table of their elements, which is how a single read or write of the
// settings reaches every channel, feature and tombstone. A wrong type inside one element therefore
// fails the whole read.
constexpr JSONField kStoredSettingsFields[] = {
    JSONFieldOf<&StoredSettings::Enabled>("enabled"),
    JSONFieldOf<&StoredSettings::DefaultChannelID>("defaultChannelId", kIfEmpty),
    JSONFieldOf<&StoredSettings::Channels>("channels", kIfEmpty, &kStoredChannel),
    JSONFieldOf<&StoredSettings::Features>("features", kIfEmpty, &kFeature),
    JSONFieldOf<&StoredSettings::Tombstones>("tombstones", kIfEmpty, &kTombstone),
    JSONFieldOf<&StoredSettings::UpdatedAt>("updatedAt", kIfEmpty),
};
constexpr auto kStoredSettings = JSONTableOf<StoredSettings>("settings", kStoredSettingsFields);

// The interface's settings are written with their channels and read without them.
using Settings = NotificationBridgeSettings;
// The settings are cut into three pieces so that the view can put the channels between the default
// id and the time, while the input joins the outer two.
constexpr JSONField kSettingsSwitch[] = {
    JSONFieldOf<&Settings::Enabled>("enabled"),
    JSONFieldOf<&Settings::DefaultChannelID>("defaultChannelId", kIfEmpty),
};
constexpr JSONField kSettingsChannels[] = {JSONFieldOf<&Settings::Channels>("channels", kIfEmpty, &kViewChannel)};
constexpr JSONField kSettingsTime[] = {JSONFieldOf<&Settings::UpdatedAt>("updatedAt", kIfEmpty)};
constexpr auto kSettingsViewFields = JSONFieldsJoined(kSettingsSwitch, kSettingsChannels, kSettingsTime);
constexpr auto kSettingsView = JSONTableOf<Settings>("settings view", kSettingsViewFields);
// With no "channels" entry here, channels in the input count as an unknown key and are skipped,
// leaving Channels empty. An "updatedAt" in the input is still read into the record.
constexpr auto kSettingsInputFields = JSONFieldsJoined(kSettingsSwitch, kSettingsTime);
constexpr auto kSettingsInput = JSONTableOf<Settings>("settings input", kSettingsInputFields);

using Send = NotificationSendRequest;
// Title and content are written even when blank; the other keys appear when they hold something.
constexpr JSONField kSendFields[] = {
    JSONFieldOf<&Send::FeatureID>("featureId", kIfEmpty),
    JSONFieldOf<&Send::Title>("title"),
    JSONFieldOf<&Send::Content>("content"),
    JSONFieldOf<&Send::Level>("level", kIfEmpty),
    JSONFieldOf<&Send::Channels>("channels", kIfEmpty),
    JSONFieldOf<&Send::Category>("category", kIfEmpty),
    JSONFieldOf<&Send::ActionType>("actionType", kIfEmpty),
    JSONFieldOf<&Send::ActionLabel>("actionLabel", kIfEmpty),
    JSONFieldOf<&Send::ActionPayload>("actionPayload", kIfEmpty),
};
constexpr auto kSend = JSONTableOf<Send>("send request", kSendFields);

// The log entry's id, time and status are written even when empty, the rest only when set.
using Log = NotificationLogEntry;
constexpr JSONField kLogFields[] = {
    JSONFieldOf<&Log::LogID>("logId"),
    JSONFieldOf<&Log::Time>("time"),
    JSONFieldOf<&Log::SourceType>("sourceType", kIfEmpty),
    JSONFieldOf<&Log::SourceAppID>("sourceAppId", kIfEmpty),
    JSONFieldOf<&Log::SourceAppName>("sourceAppName", kIfEmpty),
    JSONFieldOf<&Log::FeatureID>("featureId", kIfEmpty),
    JSONFieldOf<&Log::FeatureName>("featureName", kIfEmpty),
    JSONFieldOf<&Log::ChannelID>("channelId", kIfEmpty),
    JSONFieldOf<&Log::ChannelName>("channelName", kIfEmpty),
    JSONFieldOf<&Log::ChannelType>("channelType", kIfEmpty),
    JSONFieldOf<&Log::Level>("level", kIfEmpty),
    JSONFieldOf<&Log::Status>("status"),
    JSONFieldOf<&Log::Title>("title", kIfEmpty),
    JSONFieldOf<&Log::ErrorCode>("errorCode", kIfEmpty),
    JSONFieldOf<&Log::ErrorMessage>("errorMessage", kIfEmpty),
};
constexpr auto kLog = JSONTableOf<Log>("log entry", kLogFields);

}  // namespace

// Never fails, so a damaged level cannot stop settings from loading: " WARNING " gives "warning",
// while "critical" or a blank gives "info".
std::string normalizeNotificationLevel(std::string_view level) {
  std::string v = TrimSpace(ToLower(level));
  for (auto known : kLevels) {
    if (v == known) return v;
  }
  return "info";
}

// Normalises first, so raw text may be passed: " Error " becomes "error", found at index 3, and
// ranks 4. Unknown text ranks 1, like "info".
int notificationLevelRank(std::string_view level) {
  const std::string v = normalizeNotificationLevel(level);
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (v == kLevels[i]) return static_cast<int>(i) + 1;
  }
  // Not reached while normalizeNotificationLevel returns members of kLevels; it keeps the function
  // total.
  return 1;
}

std::vector<std::string> notificationUniqueTrimmedStrings(const std::vector<std::string>& values) {
  return uniqueTrimmedStringsLocal(values);
}

std::vector<std::string> removeStringValue(const std::vector<std::string>& values, std::string_view value) {
  const std::string wanted = TrimSpace(value);
  std::vector<std::string> out;
  for (const auto& v : values) {
    // Compares trimmed forms but keeps the original text: removing "a" from {" a ", "b ", "a"}
    // leaves {"b "}. A blank value removes the blank elements.
    if (TrimSpace(v) != wanted) out.push_back(v);
  }
  return out;
}

// ---- JSON of the settings file ----

ordered_json toJSON(const notificationChannelPersisted& c) { return WriteJSONRecord(kStoredChannel, c); }

ordered_json toJSON(const NotificationFeatureSchedule& s) { return WriteJSONRecord(kSchedule, s); }

ordered_json toJSON(const notificationFeatureRecord& f) { return WriteJSONRecord(kFeature, f); }

ordered_json toJSON(const notificationFeatureTombstone& t) { return WriteJSONRecord(kTombstone, t); }

ordered_json toJSON(const notificationBridgeSettingsPersisted& s) { return WriteJSONRecord(kStoredSettings, s); }

// The record comes back as stored, with blank ids or unknown levels still in it;
// normalizeSettingsPersisted is the step that repairs them.
Result<notificationBridgeSettingsPersisted> settingsPersistedFromJSON(const json& j) {
  return readRecord(kStoredSettings, j);
}

// ---- defaults and normalisation ----

notificationChannelPersisted defaultLocalChannel(const std::string& now) {
  notificationChannelPersisted c;
  c.ID = kLocalChannelID;
  c.Type = kLocalChannelType;
  c.Name = kLocalChannelName;
  c.Enabled = true;
  c.IsDefault = true;
  c.MinLevel = "info";
  // The same entry normalizeSettingsPersisted gives a channel whose list is empty, so normalising
  // this channel leaves the list unchanged.
  c.AllowedAppIDs = {"*"};
  c.CreatedAt = now;
  c.UpdatedAt = now;
  return c;
}

notificationBridgeSettingsPersisted defaultNotificationBridgeSettings(const std::string& now) {
  notificationBridgeSettingsPersisted s;
  s.Enabled = true;
  // Has to name the channel whose IsDefault is set below; the two say the same thing and
  // normalisation keeps them in step.
  s.DefaultChannelID = kLocalChannelID;
  s.Channels = {defaultLocalChannel(now)};
  s.UpdatedAt = now;
  return s;
}

// Counts up from 1 until a number is free, which a finite list guarantees. For type "a-b" with
// "ch_a_b_1" and "ch_a_b_3" taken the result is "ch_a_b_2", so gaps are filled and the number says
// nothing about age. The caller must add the channel to the list before asking again, or it gets
// the same id twice.
std::string nextChannelIDFromList(std::string_view channelType,
                                  const std::vector<notificationChannelPersisted>& channels) {
  std::string type(channelType);
  for (char& ch : type) {
    if (ch == '-') ch = '_';
  }
  std::set<std::string> taken;
  for (const auto& c : channels) taken.insert(c.ID);
  for (int64_t n = 1;; ++n) {
    std::string candidate = fmt::format("ch_{}_{}", type, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// Works on its own copy of the settings and returns it. Channels are rebuilt first, then features
// and tombstones, and the default is settled last, since that step relies on filled ids and on a
// local channel being present.
notificationBridgeSettingsPersisted normalizeSettingsPersisted(notificationBridgeSettingsPersisted s,
                                                               const std::string& now) {
  // 1, 2.
  if (s.UpdatedAt.empty()) s.UpdatedAt = now;
  // An empty channel list yields the complete defaults, not just a local channel: the switch,
  // features and tombstones that came with it are not carried over.
  if (s.Channels.empty()) return defaultNotificationBridgeSettings(now);

  // 3. Each channel in stored order.
  std::vector<notificationChannelPersisted> channels;
  bool haveLocal = false;
  for (auto c : s.Channels) {
    if (c.ID.empty()) c.ID = nextChannelIDFromList(c.Type, channels);
    // A blank type becomes the local type, so such a channel also enters the local branch below
    // and loses whatever id it had.
    if (c.Type.empty()) c.Type = kLocalChannelType;
    if (c.Name.empty()) c.Name = defaultNotificationChannelName(c.Type);
    c.MinLevel = normalizeNotificationLevel(c.MinLevel);
    c.AllowedAppIDs = notificationUniqueTrimmedStrings(c.AllowedAppIDs);
    if (c.AllowedAppIDs.empty()) c.AllowedAppIDs = {"*"};
    if (c.CreatedAt.empty()) c.CreatedAt = now;
    // Falls back on CreatedAt, so it has to follow the line that fills that one.
    if (c.UpdatedAt.empty()) c.UpdatedAt = c.CreatedAt;
    // Either match is enough: a channel of local type under another id is renamed, and one with
    // the local id but another type is converted. Its name, switch and allowed apps are then
    // forced, so the local channel cannot stay disabled; MinLevel and Note keep their values.
    if (c.Type == kLocalChannelType || c.ID == kLocalChannelID) {
      c.ID = kLocalChannelID;
      c.Type = kLocalChannelType;
      c.Name = kLocalChannelName;
      c.Enabled = true;
      // Provisional: the default pass further down sets the flag again from DefaultChannelID.
      c.IsDefault = true;
      c.AllowedAppIDs = {"*"};
      haveLocal = true;
    }
    channels.push_back(std::move(c));
  }
  // 4.
  if (!haveLocal) channels.insert(channels.begin(), defaultLocalChannel(now));
  s.Channels = std::move(channels);

  // 5.
  s.Features = normalizeNotificationFeatures(std::move(s.Features), now);
  s.Tombstones = normalizeNotificationTombstones(std::move(s.Tombstones), now);

  // 6, 7. The default flag follows defaultChannelId.
  bool found = false;
  for (auto& c : s.Channels) {
    // Ids are filled by now, so an empty DefaultChannelID can match nothing but the local channel,
    // through the second test. Flags stored in the file have no say: a channel marked default
    // whose id differs from DefaultChannelID loses the mark.
    c.IsDefault = c.ID == s.DefaultChannelID || (c.ID == kLocalChannelID && s.DefaultChannelID.empty());
    if (c.IsDefault) {
      s.DefaultChannelID = c.ID;
      found = true;
    }
  }
  // Reached when DefaultChannelID names a channel that is no longer in the list. The default then
  // goes back to the local channel, which step 4 made sure exists.
  if (!found) {
    s.DefaultChannelID = kLocalChannelID;
    for (auto& c : s.Channels) c.IsDefault = c.ID == kLocalChannelID;
  }
  return s;
}

// ---- the interface's records ----

Result<NotificationChannelInput> channelInputFromJSON(const json& j) { return readRecord(kInputChannel, j); }

ordered_json toJSON(const NotificationChannelView& v) { return WriteJSONRecord(kViewChannel, v); }

// Writes with channels, while settingsInputFromJSON uses the table without them, so passing this
// output back in does not restore the list.
ordered_json toJSON(const NotificationBridgeSettings& s) { return WriteJSONRecord(kSettingsView, s); }

Result<NotificationBridgeSettings> settingsInputFromJSON(const json& j) { return readRecord(kSettingsInput, j); }

ordered_json toJSON(const NotificationSendRequest& q) { return WriteJSONRecord(kSend, q); }

Result<NotificationSendRequest> sendRequestFromJSON(const json& j) { return readRecord(kSend, j); }

ordered_json toJSON(const NotificationLogEntry& e) { return WriteJSONRecord(kLog, e); }

Result<NotificationLogEntry> logEntryFromJSON(const json& j) { return readRecord(kLog, j); }

}  // namespace quarnel::notify_bridge
