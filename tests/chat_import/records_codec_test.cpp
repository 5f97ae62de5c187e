// The chat canvas's records through the field-table codec, held against the hand-written
// codec they were read and written with before (kept below, frozen, as the reference the
// table codec must match byte for byte and message for message).
#include "chat_import/chat_records.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testlib/json_variants.h"
namespace quarnel::chat_import {
namespace {
namespace reference {

// Declared ahead of arrayToJSON because the template's call has to find these overloads by
// ordinary lookup, which sees only what is declared before the template. It also lets the
// overloads call one another in any order.
ordered_json oldToJSON(const WeChatMessage& x);
ordered_json oldToJSON(const WeChatChat& x);
ordered_json oldToJSON(const WeChatIdentity& x);
ordered_json oldToJSON(const WeChatArchiveSource& x);
ordered_json oldToJSON(const WeChatMetadata& x);
ordered_json oldToJSON(const WeChatAnalysisPreview& x);
ordered_json oldToJSON(const WeChatCanvasData& x);
ordered_json oldToJSON(const WeChatIdentityHistoryItem& x);
ordered_json oldToJSON(const weChatIdentityHistory& x);

template <class T>
ordered_json arrayToJSON(const std::vector<T>& items) {
  // Starts as an array, so an empty list is written as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& x : items) out.push_back(oldToJSON(x));
  return out;
}


// ordered_json keeps keys in the order of assignment, so the sequence of these lines is part of
// the expected bytes. The first six keys are written even when empty; the others appear only when
// they hold something, so a timestamp of 0 leaves no key.
ordered_json oldToJSON(const WeChatMessage& m) {
  ordered_json o = ordered_json::object();
  o["id"] = m.id;
  o["index"] = m.index;
  o["sender"] = m.sender;
  o["timeRaw"] = m.timeRaw;
  o["type"] = m.type;
  o["text"] = m.text;
  if (!m.assetPath.empty()) o["assetPath"] = m.assetPath;
  if (!m.sourceId.empty()) o["sourceId"] = m.sourceId;
  if (m.timestamp != 0) o["timestamp"] = m.timestamp;
  // json objects hold their keys sorted, so the conversion writes them sorted
  // at every level.
  if (m.details.is_object() && !m.details.empty()) o["details"] = ordered_json(m.details);
  return o;
}

// Only the conversation name and type are optional. Empty participants and messages are still
// written as [].
ordered_json oldToJSON(const WeChatChat& c) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = c.schemaVersion;
  if (!c.conversationName.empty()) o["conversationName"] = c.conversationName;
  if (!c.conversationType.empty()) o["conversationType"] = c.conversationType;
  o["sourceTextPath"] = c.sourceTextPath;
  o["participants"] = c.participants;
  o["messages"] = arrayToJSON(c.messages);
  return o;
}

// The status is written even when it is empty, unlike the two keys after it.
ordered_json oldToJSON(const WeChatIdentity& i) {
  ordered_json o = ordered_json::object();
  o["status"] = i.status;
  if (!i.displayName.empty()) o["displayName"] = i.displayName;
  if (!i.historyId.empty()) o["historyId"] = i.historyId;
  return o;
}

ordered_json oldToJSON(const WeChatArchiveSource& a) {
  ordered_json o = ordered_json::object();
  o["originalFileName"] = a.originalFileName;
  o["sourceSha256"] = a.sourceSha256;
  o["importedAt"] = a.importedAt;
  return o;
}

// The identity is always an object, even for a default record, while archives and the three counts
// at the end disappear when empty or 0.
ordered_json oldToJSON(const WeChatMetadata& m) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = m.schemaVersion;
  o["source"] = m.source;
  o["originalFileName"] = m.originalFileName;
  o["sourceSha256"] = m.sourceSha256;
  o["importedAt"] = m.importedAt;
  o["parserVersion"] = m.parserVersion;
  o["chatTextPath"] = m.chatTextPath;
  o["messageCount"] = m.messageCount;
  o["identity"] = oldToJSON(m.identity);
  if (!m.archives.empty()) o["archives"] = arrayToJSON(m.archives);
  if (m.missingAttachments != 0) o["missingAttachments"] = m.missingAttachments;
  if (m.omittedMessages != 0) o["omittedMessages"] = m.omittedMessages;
  if (m.omittedAttachments != 0) o["omittedAttachments"] = m.omittedAttachments;
  return o;
}

// A false "available" is still written, so an empty preview gives an object with that single key.
ordered_json oldToJSON(const WeChatAnalysisPreview& a) {
  ordered_json o = ordered_json::object();
  o["available"] = a.available;
  if (!a.html.empty()) o["html"] = a.html;
  if (!a.updatedAt.empty()) o["updatedAt"] = a.updatedAt;
  if (a.size != 0) o["size"] = a.size;
  return o;
}

// All three sections are present even when the records in them are empty; each follows its own
// rules about omitted keys.
ordered_json oldToJSON(const WeChatCanvasData& d) {
  ordered_json o = ordered_json::object();
  o["metadata"] = oldToJSON(d.metadata);
  o["chat"] = oldToJSON(d.chat);
  o["analysis"] = oldToJSON(d.analysis);
  return o;
}

ordered_json oldToJSON(const WeChatIdentityHistoryItem& item) {
  ordered_json o = ordered_json::object();
  o["id"] = item.id;
  o["displayName"] = item.displayName;
  o["lastUsedAt"] = item.lastUsedAt;
  return o;
}

// The version and the items array are both written for an empty history, as [] in the case of the
// items.
ordered_json oldToJSON(const weChatIdentityHistory& history) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = history.schemaVersion;
  o["items"] = arrayToJSON(history.items);
  return o;
}


// Field readers: an absent or null key leaves the field alone; a key of another
// type fails naming the key, as a typed JSON decoder does.
Error typeError(std::string_view key, std::string_view want) {
  // The wording is part of what the two codecs are compared on. For example, a text value under
  // index gives "json: cannot unmarshal into field index of type int64".
  return Error(fmt::format("json: cannot unmarshal into field {} of type {}", key, want));
}

Status readString(const json& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(key, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status readInt(const json& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  // Numbers with a fraction part are refused, even 1.0, because the JSON library stores them as
  // floating point.
  if (!it->is_number_integer()) return Fail(typeError(key, "int64"));
  out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  // The library parses non-negative integers as unsigned, so 9223372036854775808, one above
  // INT64_MAX, is caught here. By then out already holds the converted value; the callers return
  // the error and drop the record.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(typeError(key, "int64"));
  }
  return Ok();
}

Status readStrings(const json& v, const char* key, std::vector<std::string>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(key, "[]string"));
  // Items are collected aside, so a bad one leaves out as it was and success replaces the old
  // contents instead of adding to them. A null item counts as a wrong type, though a null for the
  // whole key does not.
  std::vector<std::string> tmp;
  for (const auto& x : *it) {
    if (!x.is_string()) return Fail(typeError(key, "string"));
    tmp.push_back(x.get<std::string>());
  }
  out = std::move(tmp);
  return Ok();
}

// Leaves the calling function at the first failed read, so the order of the reads decides which
// error is reported when several keys are wrong. The error is wrapped again because the callers
// return a Result of their record and not a Status. The do/while form makes the macro behave as
// one statement.
#define CHAT_TRY(expr)                  \
  do {                                  \
    auto st_ = (expr);                  \
    if (!st_) return Fail(st_.error()); \
  } while (0)

Result<WeChatIdentity> identityFromJSON(const json& v) {
  WeChatIdentity i;
  // Drops whatever status a new record starts with, so a missing or null "status" reads as an
  // empty string.
  i.status.clear();
  if (!v.is_object()) return Fail(typeError("identity", "object"));
  CHAT_TRY(readString(v, "status", i.status));
  CHAT_TRY(readString(v, "displayName", i.displayName));
  CHAT_TRY(readString(v, "historyId", i.historyId));
  return i;
}

Result<WeChatArchiveSource> archiveFromJSON(const json& v) {
  if (!v.is_object()) return Fail(typeError("archives", "object"));
  WeChatArchiveSource a;
  CHAT_TRY(readString(v, "originalFileName", a.originalFileName));
  CHAT_TRY(readString(v, "sourceSha256", a.sourceSha256));
  CHAT_TRY(readString(v, "importedAt", a.importedAt));
  return a;
}

// An array of records under `key`, each read by `read` and appended to `out`; absent or
// null leaves `out` alone.
template <class T, class Read>
Status readRecords(const json& v, const char* key, Read read, std::vector<T>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(key, "array"));
  // The first bad item fails the whole list. A null item is not skipped: it reaches the item
  // reader, and each reader used here refuses anything but an object. Items read before the
  // failure are already in out, which the callers then discard with the record.
  for (const auto& x : *it) {
    auto r = read(x);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return Ok();
}


// Unknown keys are ignored, and missing ones leave the field at its default, so an empty object is
// a valid message.
Result<WeChatMessage> weChatMessageFromJSON(const json& v) {
  if (!v.is_object()) return Fail(typeError("messages", "object"));
  WeChatMessage m;
  CHAT_TRY(readString(v, "id", m.id));
  CHAT_TRY(readInt(v, "index", m.index));
  CHAT_TRY(readString(v, "sender", m.sender));
  CHAT_TRY(readString(v, "timeRaw", m.timeRaw));
  CHAT_TRY(readString(v, "type", m.type));
  CHAT_TRY(readString(v, "text", m.text));
  CHAT_TRY(readString(v, "assetPath", m.assetPath));
  CHAT_TRY(readString(v, "sourceId", m.sourceId));
  CHAT_TRY(readInt(v, "timestamp", m.timestamp));
  // The object is taken over whole, without looking at its keys. A missing or null key keeps the
  // default, and any other type fails.
  if (auto it = v.find("details"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("details", "object"));
    m.details = *it;
  }
  return m;
}

Result<WeChatChat> weChatChatFromJSON(const json& v) {
  // At the top level there is no key to name, so the message differs from the one typeError
  // builds.
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal chat: not an object"));
  WeChatChat c;
  CHAT_TRY(readInt(v, "schemaVersion", c.schemaVersion));
  CHAT_TRY(readString(v, "conversationName", c.conversationName));
  CHAT_TRY(readString(v, "conversationType", c.conversationType));
  CHAT_TRY(readString(v, "sourceTextPath", c.sourceTextPath));
  CHAT_TRY(readStrings(v, "participants", c.participants));
  CHAT_TRY(readRecords(v, "messages", weChatMessageFromJSON, c.messages));
  return c;
}

Result<WeChatMetadata> weChatMetadataFromJSON(const json& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal metadata: not an object"));
  WeChatMetadata m;
  // The identity reader below runs only when the key is present, so the default status has to be
  // cleared here as well. Files without an identity then read the same as files whose identity has
  // no status.
  m.identity.status.clear();
  CHAT_TRY(readInt(v, "schemaVersion", m.schemaVersion));
  CHAT_TRY(readString(v, "source", m.source));
  CHAT_TRY(readString(v, "originalFileName", m.originalFileName));
  CHAT_TRY(readString(v, "sourceSha256", m.sourceSha256));
  CHAT_TRY(readString(v, "importedAt", m.importedAt));
  CHAT_TRY(readInt(v, "parserVersion", m.parserVersion));
  CHAT_TRY(readString(v, "chatTextPath", m.chatTextPath));
  CHAT_TRY(readInt(v, "messageCount", m.messageCount));
  if (auto it = v.find("identity"); it != v.end() && !it->is_null()) {
    auto i = identityFromJSON(*it);
    if (!i) return Fail(i.error());
    // Replaces the identity as a whole, so nothing from the default record is left in it.
    m.identity = std::move(*i);
  }
  CHAT_TRY(readRecords(v, "archives", archiveFromJSON, m.archives));
  CHAT_TRY(readInt(v, "missingAttachments", m.missingAttachments));
  CHAT_TRY(readInt(v, "omittedMessages", m.omittedMessages));
  CHAT_TRY(readInt(v, "omittedAttachments", m.omittedAttachments));
  return m;
}


Result<WeChatIdentityHistoryItem> identityHistoryItemFromJSON(const json& v) {
  if (!v.is_object()) return Fail(typeError("items", "object"));
  WeChatIdentityHistoryItem item;
  CHAT_TRY(readString(v, "id", item.id));
  CHAT_TRY(readString(v, "displayName", item.displayName));
  CHAT_TRY(readString(v, "lastUsedAt", item.lastUsedAt));
  return item;
}


// An item that is not an object is reported under the key "items", while a history that is not an
// object gets the separate wording used here.
Result<weChatIdentityHistory> weChatIdentityHistoryFromJSON(const json& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal identity history: not an object"));
  weChatIdentityHistory h;
  CHAT_TRY(readInt(v, "schemaVersion", h.schemaVersion));
  CHAT_TRY(readRecords(v, "items", identityHistoryItemFromJSON, h.items));
  return h;
}

#undef CHAT_TRY

}  // namespace reference

// ---- Writing: every record with every field set and with every field empty ----

WeChatMessage fullMessage() {
  WeChatMessage m{"msg_000001", 1, "Ann <a>", "2024-02-01 09:05", "image", "hi & bye\n", "extracted/a.png",
                  "wx1", 1706749500, json::parse(R"({"z":1,"a":{"y":[1,2],"b":null}})")};
  return m;
}

// The counts 1, 2 and 3 differ so that two swapped fields would show. The second archive is blank,
// which checks that its empty strings are still written.
WeChatMetadata fullMetadata() {
  WeChatMetadata m{2, "wechat_share", "a.zip", "abc", "t", 1, "chat.txt", 10,
                   WeChatIdentity{"selected", "Ann", "identity-1"}, {{"a.zip", "abc", "t"}, {"", "", ""}}, 1, 2, 3};
  return m;
}

// A default message follows the full one, so omitted keys are also tested inside an array.
WeChatChat fullChat() { return {1, "Group", "group", "chat.txt", {"Ann", "Bob"}, {fullMessage(), WeChatMessage{}}}; }

// Each case pairs the output of the table codec with that of the frozen one for the same record.
// The empty cases matter most for optional keys, since a key that one side omits and the other
// writes shows up there. A full identity and full archives are covered through the metadata.
std::vector<testing::JSONWriteCase> encodeCases() {
  const WeChatCanvasData data{fullMetadata(), fullChat(), {true, "<p>", "t", 12}};
  const weChatIdentityHistory history{1, {{"identity-1", "Ann", "t"}, {}}};
  return {
      {"message", toJSON(fullMessage()), reference::oldToJSON(fullMessage())},
      {"message empty", toJSON(WeChatMessage{}), reference::oldToJSON(WeChatMessage{})},
      {"chat", toJSON(fullChat()), reference::oldToJSON(fullChat())},
      {"chat empty", toJSON(WeChatChat{}), reference::oldToJSON(WeChatChat{})},
      {"identity empty", toJSON(WeChatIdentity{}), reference::oldToJSON(WeChatIdentity{})},
      {"archive empty", toJSON(WeChatArchiveSource{}), reference::oldToJSON(WeChatArchiveSource{})},
      {"metadata", toJSON(fullMetadata()), reference::oldToJSON(fullMetadata())},
      {"metadata empty", toJSON(WeChatMetadata{}), reference::oldToJSON(WeChatMetadata{})},
      {"placeholder", toJSON(placeholderWeChatMetadata()), reference::oldToJSON(placeholderWeChatMetadata())},
      {"analysis empty", toJSON(WeChatAnalysisPreview{}), reference::oldToJSON(WeChatAnalysisPreview{})},
      {"canvas data", toJSON(data), reference::oldToJSON(data)},
      {"canvas data empty", toJSON(WeChatCanvasData{}), reference::oldToJSON(WeChatCanvasData{})},
      {"history", toJSON(history), reference::oldToJSON(history)},
      {"history empty", toJSON(weChatIdentityHistory{}), reference::oldToJSON(weChatIdentityHistory{})},
  };
}

TEST(ChatRecordsCodec, RecordsWriteTheSameBytes) {
  testing::ExpectSameBytes(encodeCases());
}

// ---- Reading: every file, whole, and with each key missing, null or of another type ----

// The error, or the record read as the frozen codec writes it.
template <class Record>
testing::JSONReading decoder(Result<Record> (*table)(const json&), Result<Record> (*frozen)(const json&)) {
  // Both readings are rendered by the frozen writer, so a difference can come only from reading,
  // and a fault in the table writer cannot hide one.
  return testing::ReadingOf(table, frozen, [](const Record& r) { return EncodeJSON(reference::oldToJSON(r)); });
}

// Most inputs are written by the table codec, whose output the test above holds to the frozen
// bytes. The history is spelled out by hand, as is the stored metadata, which lacks an identity
// and so reaches the cleared default status.
std::vector<testing::JSONReadCase> decodeCases() {
  return {
      {"chat", EncodeJSON(toJSON(fullChat()), -1), decoder<WeChatChat>(weChatChatFromJSON, reference::weChatChatFromJSON)},
      {"metadata", EncodeJSON(toJSON(fullMetadata()), -1),
       decoder<WeChatMetadata>(weChatMetadataFromJSON, reference::weChatMetadataFromJSON)},
      // A stored metadata file without an identity or archives.
      {"stored metadata",
       R"({"schemaVersion":2,"source":"wechat_share","originalFileName":"x.zip","sourceSha256":"s",
           "importedAt":"2024-02-01T09:05:00+08:00","parserVersion":1,"chatTextPath":"sources/s1/chat.txt",
           "messageCount":3})",
       decoder<WeChatMetadata>(weChatMetadataFromJSON, reference::weChatMetadataFromJSON)},
      {"message", EncodeJSON(toJSON(fullMessage()), -1),
       decoder<WeChatMessage>(weChatMessageFromJSON, reference::weChatMessageFromJSON)},
      {"history", R"({"schemaVersion":1,"items":[{"id":"identity-1","displayName":"Ann","lastUsedAt":"t"}]})",
       decoder<weChatIdentityHistory>(weChatIdentityHistoryFromJSON, reference::weChatIdentityHistoryFromJSON)},
  };
}

// The error text counts as well as the record, so a table reader that refuses the same file for
// another key or with another wording fails here.
TEST(ChatRecordsCodec, FilesReadTheSame) {
  testing::ExpectSameReadings(decodeCases());
}

}  // namespace
}  // namespace quarnel::chat_import
