// The notification bridge's records through the field-table codec, held against the
// hand-written codec they were read and written with before (kept below, frozen, as the
// reference the table codec must match byte for byte and message for message).
#include "notify_bridge/notification_records.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "notify_bridge/object_reader.h"
#include "testlib/json_variants.h"

namespace quarnel::notify_bridge {
namespace {
namespace reference {

// The declarations must stand before putRecords: that template calls oldToJSON by plain name, and
// lookup by argument would not search this nested namespace, because the record types are declared
// outside it.
ordered_json oldToJSON(const notificationChannelPersisted& c);
ordered_json oldToJSON(const NotificationFeatureSchedule& s);
ordered_json oldToJSON(const notificationFeatureRecord& f);
ordered_json oldToJSON(const notificationFeatureTombstone& t);
ordered_json oldToJSON(const NotificationChannelView& v);

// Shared by channelFromJSON and channelInputFromJSON, whose record types have these five field
// names in common. It returns nothing: a failed read is left in r, and the caller asks r.status()
// once after its last read.
template <class Channel>
void readChannelHead(ObjectReader& r, Channel& c) {
  r.text("id", c.ID);
  r.text("type", c.Type);
  r.text("name", c.Name);
  r.boolean("enabled", c.Enabled);
  r.boolean("isDefault", c.IsDefault);
}

// Stops before createdAt and updatedAt, although putChannelRules writes them. channelFromJSON
// reads the two itself, and channelInputFromJSON leaves them alone, so times sent in a channel
// input do not reach the record.
template <class Channel>
void readChannelRules(ObjectReader& r, Channel& c) {
  r.text("keyword", c.Keyword);
  r.text("minLevel", c.MinLevel);
  r.texts("allowedAppIds", c.AllowedAppIDs);
  r.text("note", c.Note);
}

// ordered_json keeps keys in the order they are first set, so the order of these assignments is
// the order of the written bytes. Moving a line changes the output even though the values stay the
// same.
template <class Channel>
void putChannelHead(ordered_json& o, const Channel& c) {
  o["id"] = c.ID;
  o["type"] = c.Type;
  o["name"] = c.Name;
  o["enabled"] = c.Enabled;
  // A channel that is not the default has no isDefault key at all, whereas enabled is written as
  // false.
  if (c.IsDefault) o["isDefault"] = true;
}

// Called last by both channel writers, which puts the two times at the end of the object, after
// the keys that only one of the record types has.
template <class Channel>
void putChannelRules(ordered_json& o, const Channel& c) {
  PutIfSet(o, "keyword", c.Keyword);
  PutIfSet(o, "minLevel", c.MinLevel);
  PutIfSet(o, "allowedAppIds", c.AllowedAppIDs);
  PutIfSet(o, "note", c.Note);
  PutIfSet(o, "createdAt", c.CreatedAt);
  PutIfSet(o, "updatedAt", c.UpdatedAt);
}

// `where` is the path of this object in the whole document, such as "channels[0]" when readList
// calls for the first element. It goes to the reader, as the place of the object being read.
Result<notificationChannelPersisted> channelFromJSON(const json& j, const std::string& where) {
  notificationChannelPersisted c;
  ObjectReader r(j, where);
  readChannelHead(r, c);
  r.text("webhookEncrypted", c.WebhookEncrypted);
  r.text("secretEncrypted", c.SecretEncrypted);
  readChannelRules(r, c);
  r.text("createdAt", c.CreatedAt);
  r.text("updatedAt", c.UpdatedAt);
  // The reads above go on without a check in between. This one check decides the outcome, and on
  // failure the partly filled record is dropped.
  if (auto st = r.status(); !st) return Fail(st.error());
  return c;
}

// Reads a feature with two readers: r for the record itself and a second one for the nested
// schedule, whose outcome has to be handed back to r before the final check.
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
    // The nested path extends the outer one: for the first feature in the list it is
    // "features[0].schedule".
    ObjectReader sr(*s, where + ".schedule");
    sr.text("type", schedule.Type);
    sr.integer("everyMinutes", schedule.EveryMinutes);
    sr.text("dailyTime", schedule.DailyTime);
    // Only r.status() is checked at the end, so without this line a wrong type inside the
    // schedule, say a text for everyMinutes, would go unreported.
    r.adopt(sr.status());
    // Set even when the nested read failed; the status check at the end then discards the whole
    // feature. Without a schedule member this line is not reached and f.Schedule stays as it was.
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
  // R picks the overload, so one template serves channels, features, tombstones and channel views.
  // The elements keep the order of the vector.
  for (const auto& r : records) list.push_back(oldToJSON(r));
  o[key] = std::move(list);
}

// Reads a list member whose elements each read with `one`.
template <class T, class F>
void readList(ObjectReader& r, const char* key, std::vector<T>& out, F one) {
  const json* v = r.member(key);
  // A list that is not there is no error, and `out` keeps what it held.
  if (v == nullptr) return;
  if (!v->is_array()) return r.fail(key, "a list");
  // Elements gather in a local vector and move to `out` after the loop, so a failure at the third
  // element does not leave `out` holding the first two.
  std::vector<T> values;
  for (size_t i = 0; i < v->size(); ++i) {
    // The element's path is built from the key alone, giving "features[0]" for i = 0. That is the
    // full path because the lists read here sit at the top of the document.
    auto item = one((*v)[i], fmt::format("{}[{}]", key, i));
    // The first bad element ends the loop. Its error already carries the element's own path and is
    // handed to r, where the caller's status check finds it.
    if (!item) return r.adopt(Fail(item.error()));
    values.push_back(std::move(*item));
  }
  out = std::move(values);
}


// ---- JSON of the settings file ----

ordered_json oldToJSON(const notificationChannelPersisted& c) {
  // The sealed webhook and secret go between the head and the rules, which fixes their place after
  // isDefault and before keyword.
  ordered_json o = ordered_json::object();
  putChannelHead(o, c);
  PutIfSet(o, "webhookEncrypted", c.WebhookEncrypted);
  PutIfSet(o, "secretEncrypted", c.SecretEncrypted);
  putChannelRules(o, c);
  return o;
}

// No key is required here: a schedule with empty texts and 0 minutes writes as {}.
ordered_json oldToJSON(const NotificationFeatureSchedule& s) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "type", s.Type);
  if (s.EveryMinutes != 0) o["everyMinutes"] = s.EveryMinutes;
  PutIfSet(o, "dailyTime", s.DailyTime);
  return o;
}

// The identity keys, triggerType and the four switches are written even when empty or false; the
// remaining keys depend on their values. As in the other writers, the order of the statements is
// the order of the keys.
ordered_json oldToJSON(const notificationFeatureRecord& f) {
  ordered_json o = ordered_json::object();
  o["id"] = f.ID;
  o["featureId"] = f.FeatureID;
  o["name"] = f.Name;
  o["sourceType"] = f.SourceType;
  PutIfSet(o, "sourceAppId", f.SourceAppID);
  PutIfSet(o, "sourceAppName", f.SourceAppName);
  o["triggerType"] = f.TriggerType;
  PutIfSet(o, "entry", f.Entry);
  // Presence follows the optional, not its content: a schedule that is set but empty still writes
  // "schedule":{}, which stays distinct from a feature without one.
  if (f.Schedule) o["schedule"] = oldToJSON(*f.Schedule);
  PutIfSet(o, "level", f.Level);
  PutIfSet(o, "defaultChannels", f.DefaultChannels);
  o["bridgeEnabled"] = f.BridgeEnabled;
  PutIfSet(o, "bridgeChannels", f.BridgeChannels);
  o["quietHoursEnabled"] = f.QuietHoursEnabled;
  o["retryEnabled"] = f.RetryEnabled;
  // Zero alone leaves the key out. A negative limit is written, as with the -4 in fullFeature.
  if (f.RateLimitPerHour != 0) o["rateLimitPerHour"] = f.RateLimitPerHour;
  o["sourceEnabled"] = f.SourceEnabled;
  PutIfSet(o, "lastResult", f.LastResult);
  PutIfSet(o, "lastSentAt", f.LastSentAt);
  PutIfSet(o, "createdAt", f.CreatedAt);
  PutIfSet(o, "updatedAt", f.UpdatedAt);
  return o;
}

// sourceAppId is the one key that may be missing; the other four are written even when they are
// empty texts.
ordered_json oldToJSON(const notificationFeatureTombstone& t) {
  ordered_json o = ordered_json::object();
  o["id"] = t.ID;
  PutIfSet(o, "sourceAppId", t.SourceAppID);
  o["featureId"] = t.FeatureID;
  o["reason"] = t.Reason;
  o["deletedAt"] = t.DeletedAt;
  return o;
}

ordered_json oldToJSON(const notificationBridgeSettingsPersisted& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.Enabled;
  PutIfSet(o, "defaultChannelId", s.DefaultChannelID);
  putRecords(o, "channels", s.Channels);
  putRecords(o, "features", s.Features);
  putRecords(o, "tombstones", s.Tombstones);
  PutIfSet(o, "updatedAt", s.UpdatedAt);
  return o;
}

// The root reader gets an empty path, so the paths handed to the element readers start at the
// list's key. Each list goes through readList with the reader for its own kind of record, and a
// failure in one ends up in r like that of a plain field.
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


// Takes the plain webhook and secret, under keys other than the stored webhookEncrypted and
// secretEncrypted, so sealed values sent in an input are not read.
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

// Of the webhook this writes the masked text, and of the secret just the fact that one is set,
// with the key left out when there is none.
ordered_json oldToJSON(const NotificationChannelView& v) {
  ordered_json o = ordered_json::object();
  putChannelHead(o, v);
  PutIfSet(o, "webhookMasked", v.WebhookMasked);
  if (v.SecretConfigured) o["secretConfigured"] = true;
  putChannelRules(o, v);
  return o;
}

ordered_json oldToJSON(const NotificationBridgeSettings& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.Enabled;
  PutIfSet(o, "defaultChannelId", s.DefaultChannelID);
  putRecords(o, "channels", s.Channels);
  PutIfSet(o, "updatedAt", s.UpdatedAt);
  return o;
}

// Does not look at "channels", so a list sent along neither fills the record nor causes an error.
// The "settings input" case sends "channels":[1], which readList would refuse.
Result<NotificationBridgeSettings> settingsInputFromJSON(const json& j) {
  NotificationBridgeSettings s;
  ObjectReader r(j, "");
  r.boolean("enabled", s.Enabled);
  r.text("defaultChannelId", s.DefaultChannelID);
  r.text("updatedAt", s.UpdatedAt);
  if (auto st = r.status(); !st) return Fail(st.error());
  return s;
}

ordered_json oldToJSON(const NotificationSendRequest& q) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "featureId", q.FeatureID);
  o["title"] = q.Title;
  o["content"] = q.Content;
  PutIfSet(o, "level", q.Level);
  PutIfSet(o, "channels", q.Channels);
  PutIfSet(o, "category", q.Category);
  PutIfSet(o, "actionType", q.ActionType);
  PutIfSet(o, "actionLabel", q.ActionLabel);
  // Left out unless it is an object with at least one key: the array [1] and the empty object {}
  // both write nothing. The payload is a plain json, which sorts its keys, so the page, n, z of
  // fullSend come out as n, page, z, and copying into ordered_json keeps that sorted order.
  if (q.ActionPayload.is_object() && !q.ActionPayload.empty()) o["actionPayload"] = ordered_json(q.ActionPayload);
  return o;
}

// The payload is read with r.object, unlike the other members, which are texts or a list of texts.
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


// The log entry's keys in the order they are written; the id, time and status are written
// even when empty, the rest only when set.
struct logEntryKey {
  const char* key;
  // A pointer to member lets the one table serve both directions: e.*field is the text to write in
  // oldToJSON and the text to fill in logEntryFromJSON.
  std::string NotificationLogEntry::*field;
  bool always;
};
// The rows' order is the byte order of a written entry, so a new key has to go in at its exact
// place. A field without a row here is neither written nor read.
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


ordered_json oldToJSON(const NotificationLogEntry& e) {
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
  // Reading pays no heed to `always`; that flag matters to the writer alone.
  for (const auto& k : kLogEntryKeys) r.text(k.key, e.*k.field);
  if (auto st = r.status(); !st) return Fail(st.error());
  return e;
}

}  // namespace reference

// ---- Writing: every record with every field set and with every field empty ----

notificationChannelPersisted fullChannel() {
  // The values are given by position, so a change in the member order of the struct shifts them.
  // The name and note hold <, > and &, characters that some JSON encoders escape and others write
  // as they are.
  return {"ch_1", "dingtalk", "Ding <1>", true, true, "sealed-w", "sealed-s", "kw", "warning", {"a", "*"},
          "note & more", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"};
}

notificationFeatureRecord fullFeature() {
  // Nothing is left at an empty or zero value, so the writer takes each conditional branch. The
  // limit is negative to show that a value below zero is kept.
  return {"id", "f", "Feature", "app", "app1", "App One", "schedule", "index.html",
          NotificationFeatureSchedule{"interval", 15, "08:00"}, "error", {"local"}, true, {"ding"}, true, true,
          -4, true, "ok", "t1", "t2", "t3"};
}

NotificationChannelView fullView() {
  return {"ch_1", "dingtalk", "Ding", true, true, "https://x/***", true, "kw", "info", {"a"}, "n", "c", "u"};
}

NotificationSendRequest fullSend() {
  // The keys, also those inside "z", are deliberately out of alphabetical order, and the content
  // ends in a line break that has to be escaped.
  NotificationSendRequest q{"f", "Title", "Body\n", "urgent", {"local", "ding"}, "cat", "open-app", "Open",
                            json::parse(R"({"page":"x","n":[1,2],"z":{"b":1,"a":2}})")};
  return q;
}

NotificationLogEntry fullLog() {
  // Fifteen texts by position, in the same order as the rows of kLogEntryKeys.
  return {"ntf-log-0", "t", "app", "a", "A", "f", "F", "local", "Local", "local", "info", "success", "title",
          "E", "msg"};
}

// Each case holds a name, the table codec's output and the frozen codec's output for the same
// record. The empty records matter as much as the full ones: they show which keys are written
// without a value.
std::vector<testing::JSONWriteCase> encodeCases() {
  // Each list holds a full record followed by an empty one, so the rules for leaving out keys are
  // also tested on elements inside a list.
  notificationBridgeSettingsPersisted stored{true, "ch_1", {fullChannel(), {}}, {fullFeature(), {}},
                                             {{"t", "a", "f", "gone", "d"}, {}}, "u"};
  NotificationBridgeSettings view{true, "ch_1", {fullView(), {}}, "u"};
  // Two payloads that are set but must not be written: one is not an object, the other is an
  // object without keys.
  NotificationSendRequest arrayPayload;
  arrayPayload.ActionPayload = json::array({1});
  NotificationSendRequest emptyPayload;
  emptyPayload.ActionPayload = json::object();
  return {
      {"channel", toJSON(fullChannel()), reference::oldToJSON(fullChannel())},
      {"channel empty", toJSON(notificationChannelPersisted{}), reference::oldToJSON(notificationChannelPersisted{})},
      {"schedule", toJSON(*fullFeature().Schedule), reference::oldToJSON(*fullFeature().Schedule)},
      {"schedule empty", toJSON(NotificationFeatureSchedule{}), reference::oldToJSON(NotificationFeatureSchedule{})},
      {"feature", toJSON(fullFeature()), reference::oldToJSON(fullFeature())},
      {"feature empty", toJSON(notificationFeatureRecord{}), reference::oldToJSON(notificationFeatureRecord{})},
      {"settings", toJSON(stored), reference::oldToJSON(stored)},
      {"settings empty", toJSON(notificationBridgeSettingsPersisted{}),
       reference::oldToJSON(notificationBridgeSettingsPersisted{})},
      {"view", toJSON(fullView()), reference::oldToJSON(fullView())},
      {"view empty", toJSON(NotificationChannelView{}), reference::oldToJSON(NotificationChannelView{})},
      {"settings view", toJSON(view), reference::oldToJSON(view)},
      {"settings view empty", toJSON(NotificationBridgeSettings{}), reference::oldToJSON(NotificationBridgeSettings{})},
      {"send", toJSON(fullSend()), reference::oldToJSON(fullSend())},
      {"send empty", toJSON(NotificationSendRequest{}), reference::oldToJSON(NotificationSendRequest{})},
      {"send array payload", toJSON(arrayPayload), reference::oldToJSON(arrayPayload)},
      {"send empty payload", toJSON(emptyPayload), reference::oldToJSON(emptyPayload)},
      {"log", toJSON(fullLog()), reference::oldToJSON(fullLog())},
      {"log empty", toJSON(NotificationLogEntry{}), reference::oldToJSON(NotificationLogEntry{})},
  };
}

TEST(NotificationRecordsCodec, RecordsWriteTheSameBytes) {
  testing::ExpectSameBytes(encodeCases());
}

// ---- Reading: every record, whole, and with each key missing, null or of another type ----

template <class Record>
testing::JSONReading decoder(Result<Record> (*table)(const json&),
                                                       Result<Record> (*frozen)(const json&)) {
  // Captures the two function pointers by value, so the reading stays usable after decoder
  // returns. useFrozen picks the codec whose outcome becomes the returned text, and asking once
  // with each value lets the messages of both be compared.
  return [=](const json& in, bool useFrozen) {
    auto a = useFrozen ? frozen(in) : table(in);
    // A failure gives its full message, so a difference in wording counts as a difference between
    // the codecs.
    if (!a) return "error: " + a.error().text();
    auto b = useFrozen ? table(in) : frozen(in);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this lambda
    // must return a string. The `if` below then guards the dereference.
    EXPECT_TRUE(b.has_value());
    if (b) {
      // The text "ok" says nothing about the values read, so the two records are compared here.
      EXPECT_TRUE(*a == *b);
    }
    return std::string("ok");
  };
}

// The channel, feature, send and log inputs come from the table codec's own writer, so these cases
// build on the writing test above; the other inputs are spelled out by hand.
std::vector<testing::JSONReadCase> decodeCases() {
  const std::string channel = EncodeJSON(toJSON(fullChannel()), -1);
  const std::string feature = EncodeJSON(toJSON(fullFeature()), -1);
  return {
      {"settings",
       R"({"enabled":true,"defaultChannelId":"ch_1","channels":[)" + channel + R"(,{"id":"local","type":"local"}],
           "features":[)" + feature + R"(],"tombstones":[{"id":"t","sourceAppId":"a","featureId":"f",
           "reason":"gone","deletedAt":"d"}],"updatedAt":"u"})",
       decoder<notificationBridgeSettingsPersisted>(settingsPersistedFromJSON,
                                                    reference::settingsPersistedFromJSON)},
      // A stored file as the channel tests write it.
      {"stored file",
       R"({"enabled":true,"defaultChannelId":"ding","channels":[{"id":"local","type":"local"},
           {"id":"ding","type":"dingtalk","name":"Ding","enabled":true,"webhookEncrypted":"x"}]})",
       decoder<notificationBridgeSettingsPersisted>(settingsPersistedFromJSON,
                                                    reference::settingsPersistedFromJSON)},
      {"channel input",
       R"({"id":"c","type":"feishu","name":"n","enabled":true,"isDefault":true,"webhook":"w","secret":"s",
           "keyword":"k","minLevel":"info","allowedAppIds":["a",null],"note":"n"})",
       decoder<NotificationChannelInput>(channelInputFromJSON, reference::channelInputFromJSON)},
      {"settings input", R"({"enabled":true,"defaultChannelId":"d","channels":[1],"updatedAt":"u"})",
       decoder<NotificationBridgeSettings>(settingsInputFromJSON, reference::settingsInputFromJSON)},
      {"send", EncodeJSON(toJSON(fullSend()), -1),
       decoder<NotificationSendRequest>(sendRequestFromJSON, reference::sendRequestFromJSON)},
      {"log", EncodeJSON(toJSON(fullLog()), -1),
       decoder<NotificationLogEntry>(logEntryFromJSON, reference::logEntryFromJSON)},
  };
}

TEST(NotificationRecordsCodec, RecordsReadTheSame) {
  testing::ExpectSameReadings(decodeCases());
}

}  // namespace
}  // namespace quarnel::notify_bridge
