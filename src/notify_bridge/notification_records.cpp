#include "notify_bridge/notification_records.h"

#include <array>
#include <set>

#include <fmt/core.h>

#include "base/json_fields.h"
#include "base/strings.h"
#include "notify_bridge/notification_channels.h"
#include "notify_bridge/notification_features.h"
#include "notify_bridge/object_reader.h"

namespace quarnel::notify_bridge {

namespace {

constexpr std::array<std::string_view, 5> kLevels = {"info", "success", "warning", "error", "urgent"};

// A channel has three forms (stored, sent to the interface, received from it) that differ
// only in how they carry the webhook and secret: the fields before those and the delivery
// rules after them read and write alike (the stored and shown forms also write their times).
template <class Channel>
void readChannelHead(ObjectReader& r, Channel& c) {
  r.text("id", c.ID);
  r.text("type", c.Type);
  r.text("name", c.Name);
  r.boolean("enabled", c.Enabled);
  r.boolean("isDefault", c.IsDefault);
}

template <class Channel>
void readChannelRules(ObjectReader& r, Channel& c) {
  r.text("keyword", c.Keyword);
  r.text("minLevel", c.MinLevel);
  r.texts("allowedAppIds", c.AllowedAppIDs);
  r.text("note", c.Note);
}

template <class Channel>
void putChannelHead(ordered_json& o, const Channel& c) {
  o["id"] = c.ID;
  o["type"] = c.Type;
  o["name"] = c.Name;
  o["enabled"] = c.Enabled;
  if (c.IsDefault) o["isDefault"] = true;
}

template <class Channel>
void putChannelRules(ordered_json& o, const Channel& c) {
  PutIfSet(o, "keyword", c.Keyword);
  PutIfSet(o, "minLevel", c.MinLevel);
  PutIfSet(o, "allowedAppIds", c.AllowedAppIDs);
  PutIfSet(o, "note", c.Note);
  PutIfSet(o, "createdAt", c.CreatedAt);
  PutIfSet(o, "updatedAt", c.UpdatedAt);
}

Result<notificationChannelPersisted> channelFromJSON(const json& j, const std::string& where) {
  notificationChannelPersisted c;
  ObjectReader r(j, where);
  readChannelHead(r, c);
  r.text("webhookEncrypted", c.WebhookEncrypted);
  r.text("secretEncrypted", c.SecretEncrypted);
  readChannelRules(r, c);
  r.text("createdAt", c.CreatedAt);
  r.text("updatedAt", c.UpdatedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return c;
}

Result<notificationFeatureRecord> featureFromJSON(const json& j, const std::string& where) {
  notificationFeatureRecord f;
  ObjectReader r(j, where);
  r.text("id", f.ID);
  r.text("featureId", f.FeatureID);
  r.text("name", f.Name);
  r.text("sourceType", f.SourceType);
  r.text("sourceAppId", f.SourceAppID);
  r.text("sourceAppName", f.SourceAppName);
  r.text("triggerType", f.TriggerType);
  r.text("entry", f.Entry);
  if (const json* s = r.member("schedule")) {
    NotificationFeatureSchedule schedule;
    ObjectReader sr(*s, where + ".schedule");
    sr.text("type", schedule.Type);
    sr.integer("everyMinutes", schedule.EveryMinutes);
    sr.text("dailyTime", schedule.DailyTime);
    r.adopt(sr.status());
    f.Schedule = schedule;
  }
  r.text("level", f.Level);
  r.texts("defaultChannels", f.DefaultChannels);
  r.boolean("bridgeEnabled", f.BridgeEnabled);
  r.texts("bridgeChannels", f.BridgeChannels);
  r.boolean("quietHoursEnabled", f.QuietHoursEnabled);
  r.boolean("retryEnabled", f.RetryEnabled);
  r.integer("rateLimitPerHour", f.RateLimitPerHour);
  r.boolean("sourceEnabled", f.SourceEnabled);
  r.text("lastResult", f.LastResult);
  r.text("lastSentAt", f.LastSentAt);
  r.text("createdAt", f.CreatedAt);
  r.text("updatedAt", f.UpdatedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return f;
}

Result<notificationFeatureTombstone> tombstoneFromJSON(const json& j, const std::string& where) {
  notificationFeatureTombstone t;
  ObjectReader r(j, where);
  r.text("id", t.ID);
  r.text("sourceAppId", t.SourceAppID);
  r.text("featureId", t.FeatureID);
  r.text("reason", t.Reason);
  r.text("deletedAt", t.DeletedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return t;
}

// Sets o[key] to the JSON of each record, left out while there are none.
template <class R>
void putRecords(ordered_json& o, const char* key, const std::vector<R>& records) {
  if (records.empty()) return;
  ordered_json list = ordered_json::array();
  for (const auto& r : records) list.push_back(toJSON(r));
  o[key] = std::move(list);
}

// Reads a list member whose elements each read with `one`.
template <class T, class F>
void readList(ObjectReader& r, const char* key, std::vector<T>& out, F one) {
  const json* v = r.member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return r.fail(key, "a list");
  std::vector<T> values;
  for (size_t i = 0; i < v->size(); ++i) {
    auto item = one((*v)[i], fmt::format("{}[{}]", key, i));
    if (!item) return r.adopt(Fail(item.error()));
    values.push_back(std::move(*item));
  }
  out = std::move(values);
}

}  // namespace

std::string normalizeNotificationLevel(std::string_view level) {
  std::string v = TrimSpace(ToLower(level));
  for (auto known : kLevels) {
    if (v == known) return v;
  }
  return "info";
}

int notificationLevelRank(std::string_view level) {
  const std::string v = normalizeNotificationLevel(level);
  for (size_t i = 0; i < kLevels.size(); ++i) {
    if (v == kLevels[i]) return static_cast<int>(i) + 1;
  }
  return 1;
}

std::vector<std::string> notificationUniqueTrimmedStrings(const std::vector<std::string>& values) {
  return uniqueTrimmedStringsLocal(values);
}

std::vector<std::string> removeStringValue(const std::vector<std::string>& values, std::string_view value) {
  const std::string wanted = TrimSpace(value);
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (TrimSpace(v) != wanted) out.push_back(v);
  }
  return out;
}

// ---- JSON of the settings file ----

ordered_json toJSON(const notificationChannelPersisted& c) {
  ordered_json o = ordered_json::object();
  putChannelHead(o, c);
  PutIfSet(o, "webhookEncrypted", c.WebhookEncrypted);
  PutIfSet(o, "secretEncrypted", c.SecretEncrypted);
  putChannelRules(o, c);
  return o;
}

ordered_json toJSON(const NotificationFeatureSchedule& s) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "type", s.Type);
  if (s.EveryMinutes != 0) o["everyMinutes"] = s.EveryMinutes;
  PutIfSet(o, "dailyTime", s.DailyTime);
  return o;
}

ordered_json toJSON(const notificationFeatureRecord& f) {
  ordered_json o = ordered_json::object();
  o["id"] = f.ID;
  o["featureId"] = f.FeatureID;
  o["name"] = f.Name;
  o["sourceType"] = f.SourceType;
  PutIfSet(o, "sourceAppId", f.SourceAppID);
  PutIfSet(o, "sourceAppName", f.SourceAppName);
  o["triggerType"] = f.TriggerType;
  PutIfSet(o, "entry", f.Entry);
  if (f.Schedule) o["schedule"] = toJSON(*f.Schedule);
  PutIfSet(o, "level", f.Level);
  PutIfSet(o, "defaultChannels", f.DefaultChannels);
  o["bridgeEnabled"] = f.BridgeEnabled;
  PutIfSet(o, "bridgeChannels", f.BridgeChannels);
  o["quietHoursEnabled"] = f.QuietHoursEnabled;
  o["retryEnabled"] = f.RetryEnabled;
  if (f.RateLimitPerHour != 0) o["rateLimitPerHour"] = f.RateLimitPerHour;
  o["sourceEnabled"] = f.SourceEnabled;
  PutIfSet(o, "lastResult", f.LastResult);
  PutIfSet(o, "lastSentAt", f.LastSentAt);
  PutIfSet(o, "createdAt", f.CreatedAt);
  PutIfSet(o, "updatedAt", f.UpdatedAt);
  return o;
}

ordered_json toJSON(const notificationFeatureTombstone& t) {
  ordered_json o = ordered_json::object();
  o["id"] = t.ID;
  PutIfSet(o, "sourceAppId", t.SourceAppID);
  o["featureId"] = t.FeatureID;
  o["reason"] = t.Reason;
  o["deletedAt"] = t.DeletedAt;
  return o;
}

ordered_json toJSON(const notificationBridgeSettingsPersisted& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.Enabled;
  PutIfSet(o, "defaultChannelId", s.DefaultChannelID);
  putRecords(o, "channels", s.Channels);
  putRecords(o, "features", s.Features);
  putRecords(o, "tombstones", s.Tombstones);
  PutIfSet(o, "updatedAt", s.UpdatedAt);
  return o;
}

Result<notificationBridgeSettingsPersisted> settingsPersistedFromJSON(const json& j) {
  notificationBridgeSettingsPersisted s;
  ObjectReader r(j, "");
  r.boolean("enabled", s.Enabled);
  r.text("defaultChannelId", s.DefaultChannelID);
  readList(r, "channels", s.Channels, channelFromJSON);
  readList(r, "features", s.Features, featureFromJSON);
  readList(r, "tombstones", s.Tombstones, tombstoneFromJSON);
  r.text("updatedAt", s.UpdatedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return s;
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
  c.AllowedAppIDs = {"*"};
  c.CreatedAt = now;
  c.UpdatedAt = now;
  return c;
}

notificationBridgeSettingsPersisted defaultNotificationBridgeSettings(const std::string& now) {
  notificationBridgeSettingsPersisted s;
  s.Enabled = true;
  s.DefaultChannelID = kLocalChannelID;
  s.Channels = {defaultLocalChannel(now)};
  s.UpdatedAt = now;
  return s;
}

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

notificationBridgeSettingsPersisted normalizeSettingsPersisted(notificationBridgeSettingsPersisted s,
                                                               const std::string& now) {
  // 1, 2.
  if (s.UpdatedAt.empty()) s.UpdatedAt = now;
  if (s.Channels.empty()) return defaultNotificationBridgeSettings(now);

  // 3. Each channel in stored order.
  std::vector<notificationChannelPersisted> channels;
  bool haveLocal = false;
  for (auto c : s.Channels) {
    if (c.ID.empty()) c.ID = nextChannelIDFromList(c.Type, channels);
    if (c.Type.empty()) c.Type = kLocalChannelType;
    if (c.Name.empty()) c.Name = defaultNotificationChannelName(c.Type);
    c.MinLevel = normalizeNotificationLevel(c.MinLevel);
    c.AllowedAppIDs = notificationUniqueTrimmedStrings(c.AllowedAppIDs);
    if (c.AllowedAppIDs.empty()) c.AllowedAppIDs = {"*"};
    if (c.CreatedAt.empty()) c.CreatedAt = now;
    if (c.UpdatedAt.empty()) c.UpdatedAt = c.CreatedAt;
    if (c.Type == kLocalChannelType || c.ID == kLocalChannelID) {
      c.ID = kLocalChannelID;
      c.Type = kLocalChannelType;
      c.Name = kLocalChannelName;
      c.Enabled = true;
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
    c.IsDefault = c.ID == s.DefaultChannelID || (c.ID == kLocalChannelID && s.DefaultChannelID.empty());
    if (c.IsDefault) {
      s.DefaultChannelID = c.ID;
      found = true;
    }
  }
  if (!found) {
    s.DefaultChannelID = kLocalChannelID;
    for (auto& c : s.Channels) c.IsDefault = c.ID == kLocalChannelID;
  }
  return s;
}

// ---- the interface's records ----

Result<NotificationChannelInput> channelInputFromJSON(const json& j) {
  NotificationChannelInput in;
  ObjectReader r(j, "");
  readChannelHead(r, in);
  r.text("webhook", in.Webhook);
  r.text("secret", in.Secret);
  readChannelRules(r, in);
  if (auto st = r.status(); !st) return Fail(st.error());
  return in;
}

ordered_json toJSON(const NotificationChannelView& v) {
  ordered_json o = ordered_json::object();
  putChannelHead(o, v);
  PutIfSet(o, "webhookMasked", v.WebhookMasked);
  if (v.SecretConfigured) o["secretConfigured"] = true;
  putChannelRules(o, v);
  return o;
}

ordered_json toJSON(const NotificationBridgeSettings& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.Enabled;
  PutIfSet(o, "defaultChannelId", s.DefaultChannelID);
  putRecords(o, "channels", s.Channels);
  PutIfSet(o, "updatedAt", s.UpdatedAt);
  return o;
}

Result<NotificationBridgeSettings> settingsInputFromJSON(const json& j) {
  NotificationBridgeSettings s;
  ObjectReader r(j, "");
  r.boolean("enabled", s.Enabled);
  r.text("defaultChannelId", s.DefaultChannelID);
  r.text("updatedAt", s.UpdatedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return s;
}

ordered_json toJSON(const NotificationSendRequest& q) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "featureId", q.FeatureID);
  o["title"] = q.Title;
  o["content"] = q.Content;
  PutIfSet(o, "level", q.Level);
  PutIfSet(o, "channels", q.Channels);
  PutIfSet(o, "category", q.Category);
  PutIfSet(o, "actionType", q.ActionType);
  PutIfSet(o, "actionLabel", q.ActionLabel);
  if (q.ActionPayload.is_object() && !q.ActionPayload.empty()) o["actionPayload"] = ordered_json(q.ActionPayload);
  return o;
}

Result<NotificationSendRequest> sendRequestFromJSON(const json& j) {
  NotificationSendRequest q;
  ObjectReader r(j, "");
  r.text("featureId", q.FeatureID);
  r.text("title", q.Title);
  r.text("content", q.Content);
  r.text("level", q.Level);
  r.texts("channels", q.Channels);
  r.text("category", q.Category);
  r.text("actionType", q.ActionType);
  r.text("actionLabel", q.ActionLabel);
  r.object("actionPayload", q.ActionPayload);
  if (auto st = r.status(); !st) return Fail(st.error());
  return q;
}

namespace {

// The log entry's keys in the order they are written; the id, time and status are written
// even when empty, the rest only when set.
struct logEntryKey {
  const char* key;
  std::string NotificationLogEntry::*field;
  bool always;
};
constexpr logEntryKey kLogEntryKeys[] = {
    {"logId", &NotificationLogEntry::LogID, true},
    {"time", &NotificationLogEntry::Time, true},
    {"sourceType", &NotificationLogEntry::SourceType, false},
    {"sourceAppId", &NotificationLogEntry::SourceAppID, false},
    {"sourceAppName", &NotificationLogEntry::SourceAppName, false},
    {"featureId", &NotificationLogEntry::FeatureID, false},
    {"featureName", &NotificationLogEntry::FeatureName, false},
    {"channelId", &NotificationLogEntry::ChannelID, false},
    {"channelName", &NotificationLogEntry::ChannelName, false},
    {"channelType", &NotificationLogEntry::ChannelType, false},
    {"level", &NotificationLogEntry::Level, false},
    {"status", &NotificationLogEntry::Status, true},
    {"title", &NotificationLogEntry::Title, false},
    {"errorCode", &NotificationLogEntry::ErrorCode, false},
    {"errorMessage", &NotificationLogEntry::ErrorMessage, false},
};

}  // namespace

ordered_json toJSON(const NotificationLogEntry& e) {
  ordered_json o = ordered_json::object();
  for (const auto& k : kLogEntryKeys) {
    if (k.always) {
      o[k.key] = e.*k.field;
    } else {
      PutIfSet(o, k.key, e.*k.field);
    }
  }
  return o;
}

Result<NotificationLogEntry> logEntryFromJSON(const json& j) {
  NotificationLogEntry e;
  ObjectReader r(j, "");
  for (const auto& k : kLogEntryKeys) r.text(k.key, e.*k.field);
  if (auto st = r.status(); !st) return Fail(st.error());
  return e;
}

}  // namespace quarnel::notify_bridge
