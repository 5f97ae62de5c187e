/*
 * Turns the chat records into JSON and back, and reads and writes their files. Each record has one
 * table of keys and fields, which nests the tables of the records it contains; writing and reading
 * go through the same table, so the two directions cannot drift apart. A read starts from a
 * prepared record, and keys found in the JSON overwrite its fields, so the prepared values are
 * what a missing key leaves. The rest covers reuse of message objects, the list of recently used
 * identities, and the names and words that differ between the platforms.
 */
#include "chat_import/chat_records.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::chat_import {

// Writes the same id as the format "msg_{:06d}" for an index of 0 or more, but into the string
// passed in, so its storage can be reused from message to message.
void setWeChatMessageId(std::string& id, int64_t index) {
  char digits[24];
  size_t n = 0;
  // Digits come out lowest first, and the loop runs on past zero until there are six: 42 gives
  // "msg_000042", while 1234567 keeps all seven digits. The largest 64-bit value has 20 digits, so
  // the buffer is long enough.
  for (auto v = static_cast<uint64_t>(index); v != 0 || n < 6; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  id.assign("msg_");
  while (n > 0) id += digits[--n];
}

// Lets one message object serve for many in turn. A field added to WeChatMessage must be cleared
// here too, or its value would carry over into the next message.
void resetWeChatMessage(WeChatMessage& m) {
  m.id.clear();
  m.index = 0;
  m.sender.clear();
  m.timeRaw.clear();
  m.type.clear();
  m.text.clear();
  m.assetPath.clear();
  m.sourceId.clear();
  m.timestamp = 0;
  // Assigned only when it is not already an empty object, which spares building a new one for each
  // message without details.
  if (!m.details.is_object() || !m.details.empty()) m.details = json::object();
}


WeChatMetadata placeholderWeChatMetadata() {
  WeChatMetadata m;
  m.schemaVersion = 1;
  m.source = "pending";
  m.parserVersion = 1;
  return m;
}

// Sets the two versions only; the source, archive and counts are left to the caller.
WeChatMetadata firstImportWeChatMetadata() {
  WeChatMetadata m;
  m.schemaVersion = 2;
  m.parserVersion = 1;
  return m;
}

namespace {

constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;

// An absent or null key leaves the field alone; a key of another type fails naming the key,
// as a typed JSON decoder does.
Error typeError(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal into field {} of type {}", key, want));
}

// With no field at hand, the value itself should have been an object. A metadata "identity" of 5
// is thus reported as field identity of type object. The offending value is not quoted.
Error mismatch(const JSONReadPlace& p, const json&) {
  // A nested record that is not an object is named by the key that holds it.
  if (p.field == nullptr) return typeError(p.parent != nullptr ? p.parent->key : p.record->name, "object");
  switch (p.field->kind) {
    case JSONKind::kInt64: return typeError(p.field->key, "int64");
    // Depth tells the list from its elements: "participants" given as "x" is reported as wanting
    // []string, given as ["a", 5] as wanting string.
    case JSONKind::kTexts: return typeError(p.field->key, p.depth == 0 ? "[]string" : "string");
    case JSONKind::kObject: return typeError(p.field->key, "object");
    case JSONKind::kRecords: return typeError(p.field->key, "array");
    default: return typeError(p.field->key, "string");
  }
}

// Null list elements and integers beyond int64 fail.
constexpr JSONReadRules kRules{&mismatch, false, true};

using Message = WeChatMessage;
// The keys are the stored format. Renaming one makes files already written read as if the key were
// absent, which raises no error and silently leaves the field at its starting value.
constexpr JSONField kMessageFields[] = {
    JSONFieldOf<&Message::id>("id"),
    JSONFieldOf<&Message::index>("index"),
    JSONFieldOf<&Message::sender>("sender"),
    JSONFieldOf<&Message::timeRaw>("timeRaw"),
    JSONFieldOf<&Message::type>("type"),
    JSONFieldOf<&Message::text>("text"),
    JSONFieldOf<&Message::assetPath>("assetPath", kIfEmpty),
    JSONFieldOf<&Message::sourceId>("sourceId", kIfEmpty),
    JSONFieldOf<&Message::timestamp>("timestamp", kIfEmpty),
    // json objects hold their keys sorted, so the conversion writes them sorted at every level.
    JSONFieldOf<&Message::details>("details", kIfEmpty),
};
constexpr auto kMessage = JSONTableOf<Message>("messages", kMessageFields);

using Chat = WeChatChat;
constexpr JSONField kChatFields[] = {
    JSONFieldOf<&Chat::schemaVersion>("schemaVersion"),
    JSONFieldOf<&Chat::conversationName>("conversationName", kIfEmpty),
    JSONFieldOf<&Chat::conversationType>("conversationType", kIfEmpty),
    JSONFieldOf<&Chat::sourceTextPath>("sourceTextPath"),
    JSONFieldOf<&Chat::participants>("participants"),
    JSONFieldOf<&Chat::messages>("messages", JSONOmit::kNever, &kMessage),
};
constexpr auto kChat = JSONTableOf<Chat>("chat", kChatFields);

using Identity = WeChatIdentity;
constexpr JSONField kIdentityFields[] = {
    JSONFieldOf<&Identity::status>("status"),
    JSONFieldOf<&Identity::displayName>("displayName", kIfEmpty),
    JSONFieldOf<&Identity::historyId>("historyId", kIfEmpty),
};
// Must stand before the metadata's table, which takes its address; the same goes for the other
// nested tables.
constexpr auto kIdentity = JSONTableOf<Identity>("identity", kIdentityFields);

using Archive = WeChatArchiveSource;
constexpr JSONField kArchiveFields[] = {
    JSONFieldOf<&Archive::originalFileName>("originalFileName"),
    JSONFieldOf<&Archive::sourceSha256>("sourceSha256"),
    JSONFieldOf<&Archive::importedAt>("importedAt"),
};
constexpr auto kArchive = JSONTableOf<Archive>("archives", kArchiveFields);

using Metadata = WeChatMetadata;
constexpr JSONField kMetadataFields[] = {
    JSONFieldOf<&Metadata::schemaVersion>("schemaVersion"),
    JSONFieldOf<&Metadata::source>("source"),
    JSONFieldOf<&Metadata::originalFileName>("originalFileName"),
    JSONFieldOf<&Metadata::sourceSha256>("sourceSha256"),
    JSONFieldOf<&Metadata::importedAt>("importedAt"),
    JSONFieldOf<&Metadata::parserVersion>("parserVersion"),
    JSONFieldOf<&Metadata::chatTextPath>("chatTextPath"),
    JSONFieldOf<&Metadata::messageCount>("messageCount"),
    JSONFieldOf<&Metadata::identity>("identity", JSONOmit::kNever, &kIdentity),
    JSONFieldOf<&Metadata::archives>("archives", kIfEmpty, &kArchive),
    JSONFieldOf<&Metadata::missingAttachments>("missingAttachments", kIfEmpty),
    JSONFieldOf<&Metadata::omittedMessages>("omittedMessages", kIfEmpty),
    JSONFieldOf<&Metadata::omittedAttachments>("omittedAttachments", kIfEmpty),
};
constexpr auto kMetadata = JSONTableOf<Metadata>("metadata", kMetadataFields);

using Analysis = WeChatAnalysisPreview;
constexpr JSONField kAnalysisFields[] = {
    JSONFieldOf<&Analysis::available>("available"),
    JSONFieldOf<&Analysis::html>("html", kIfEmpty),
    JSONFieldOf<&Analysis::updatedAt>("updatedAt", kIfEmpty),
    JSONFieldOf<&Analysis::size>("size", kIfEmpty),
};
constexpr auto kAnalysis = JSONTableOf<Analysis>("analysis", kAnalysisFields);

using CanvasData = WeChatCanvasData;
constexpr JSONField kCanvasDataFields[] = {
    JSONFieldOf<&CanvasData::metadata>("metadata", JSONOmit::kNever, &kMetadata),
    JSONFieldOf<&CanvasData::chat>("chat", JSONOmit::kNever, &kChat),
    JSONFieldOf<&CanvasData::analysis>("analysis", JSONOmit::kNever, &kAnalysis),
};
constexpr auto kCanvasData = JSONTableOf<CanvasData>("canvas data", kCanvasDataFields);

using HistoryItem = WeChatIdentityHistoryItem;
constexpr JSONField kHistoryItemFields[] = {
    JSONFieldOf<&HistoryItem::id>("id"),
    JSONFieldOf<&HistoryItem::displayName>("displayName"),
    JSONFieldOf<&HistoryItem::lastUsedAt>("lastUsedAt"),
};
constexpr auto kHistoryItem = JSONTableOf<HistoryItem>("items", kHistoryItemFields);

using History = weChatIdentityHistory;
constexpr JSONField kHistoryFields[] = {
    JSONFieldOf<&History::schemaVersion>("schemaVersion"),
    JSONFieldOf<&History::items>("items", JSONOmit::kNever, &kHistoryItem),
};
constexpr auto kHistory = JSONTableOf<History>("identity history", kHistoryFields);

// Reads a record into `record` (already set to what a missing key leaves); `notObject` is the
// failure for a value that is not an object.
template <class R>
Result<R> readRecord(const JSONTable<R>& table, const json& v, R record, Error notObject) {
  // Checked here so that each caller can word the failure for its own record. The record is the
  // function's own copy, so a read that fails halfway hands nothing partial back.
  if (!v.is_object()) return Fail(std::move(notObject));
  if (auto st = ReadJSONRecord(table, v, record, kRules); !st) return Fail(st.error());
  return record;
}

}  // namespace

ordered_json toJSON(const WeChatMessage& m) { return WriteJSONRecord(kMessage, m); }
ordered_json toJSON(const WeChatChat& c) { return WriteJSONRecord(kChat, c); }
ordered_json toJSON(const WeChatIdentity& i) { return WriteJSONRecord(kIdentity, i); }
ordered_json toJSON(const WeChatArchiveSource& a) { return WriteJSONRecord(kArchive, a); }
ordered_json toJSON(const WeChatMetadata& m) { return WriteJSONRecord(kMetadata, m); }
ordered_json toJSON(const WeChatAnalysisPreview& a) { return WriteJSONRecord(kAnalysis, a); }
ordered_json toJSON(const WeChatCanvasData& d) { return WriteJSONRecord(kCanvasData, d); }
ordered_json toJSON(const WeChatIdentityHistoryItem& item) { return WriteJSONRecord(kHistoryItem, item); }
ordered_json toJSON(const weChatIdentityHistory& history) { return WriteJSONRecord(kHistory, history); }

Result<WeChatMessage> weChatMessageFromJSON(const json& v) {
  // The same wording a bad element gets inside a chat's "messages", so a message read alone fails
  // alike.
  return readRecord(kMessage, v, WeChatMessage{}, typeError("messages", "object"));
}

Result<WeChatChat> weChatChatFromJSON(const json& v) {
  return readRecord(kChat, v, WeChatChat{}, Error("json: cannot unmarshal chat: not an object"));
}

Result<WeChatMetadata> weChatMetadataFromJSON(const json& v) {
  // The identity's status reads as "" when the file does not give it.
  WeChatMetadata m;
  m.identity.status.clear();
  return readRecord(kMetadata, v, std::move(m), Error("json: cannot unmarshal metadata: not an object"));
}

Result<weChatIdentityHistory> weChatIdentityHistoryFromJSON(const json& v) {
  return readRecord(kHistory, v, weChatIdentityHistory{},
                    Error("json: cannot unmarshal identity history: not an object"));
}

// Puts the trimmed name at the front of the history and answers its id. With items [A id1, B id2,
// A id3], adding A answers id3 and leaves [A id3, B id2]. `lastUsedAt` is read after items have
// been moved, so it must not point into the history.
Result<std::string> upsertWeChatIdentityHistory(weChatIdentityHistory& history, std::string_view displayName,
                                                std::string_view lastUsedAt) {
  const std::string name = TrimSpace(displayName);
  std::string id;
  for (const auto& item : history.items) {
    if (item.displayName == name) id = item.id;  // the last of that name
  }
  // Also reached when the matching item has an empty id. The id is made before the items are
  // touched, so a failure leaves the history as it was.
  if (id.empty()) {
    auto made = randomID("identity");
    if (!made) return Fail(made.error());
    id = std::move(*made);
  }
  std::vector<WeChatIdentityHistoryItem> kept;
  kept.reserve(history.items.size() + 1);
  for (auto& item : history.items) {
    // Drops all items of that name, so duplicates collapse into the one inserted below.
    if (item.displayName != name) kept.push_back(std::move(item));
  }
  kept.insert(kept.begin(), WeChatIdentityHistoryItem{id, name, std::string(lastUsedAt)});
  // The newest stands first, so cutting the end removes the names unused for longest.
  if (kept.size() > kMaxWeChatIdentityHistoryItems) kept.resize(kMaxWeChatIdentityHistoryItems);
  history.schemaVersion = 1;
  history.items = std::move(kept);
  return id;
}

Status writeWeChatBytesAtomic(const std::string& path, std::string_view bytes) {
  return WriteFileAtomic(path, bytes, 0644);
}

Status writeWeChatChatFile(const std::string& path, const WeChatChat& chat) {
  return writeJSONFileAtomic(path, toJSON(chat));
}

Result<WeChatChat> readWeChatChatFile(const std::string& path) {
  auto v = ReadJSONFile(path);
  if (!v) return Fail(v.error());
  return weChatChatFromJSON(*v);
}

Status writeWeChatMetadataFile(const std::string& path, const WeChatMetadata& metadata) {
  return writeJSONFileAtomic(path, toJSON(metadata));
}

Result<WeChatMetadata> readWeChatMetadataFile(const std::string& path) {
  auto v = ReadJSONFile(path);
  if (!v) return Fail(v.error());
  return weChatMetadataFromJSON(*v);
}

// ---- platforms ----

namespace {

// Filled by position: a field added to ChatPlatformWords needs its value at the same place in both
// tables.
constexpr ChatPlatformWords kWeChatWords{
    "wechat", "wechat.json", "微信", "WeChat", "wechat_share", "wechat_identities.json", "微信"};
constexpr ChatPlatformWords kWhatsAppWords{
    "whatsapp", "whatsapp.json", "WhatsApp", "WhatsApp", "whatsapp_export", "whatsapp_identities.json", "WhatsApp"};

}  // namespace

const ChatPlatformWords& chatPlatformWords(ChatPlatform platform) {
  return platform == ChatPlatform::kWhatsApp ? kWhatsAppWords : kWeChatWords;
}

ChatPlatform chatPlatformOf(std::string_view projectType) {
  // An unknown type counts as WeChat here; chatPlatformWordsExact answers null for it instead.
  return projectType == kWhatsAppWords.projectType ? ChatPlatform::kWhatsApp : ChatPlatform::kWeChat;
}

const ChatPlatformWords* chatPlatformWordsExact(std::string_view projectType) {
  if (projectType == kWeChatWords.projectType) return &kWeChatWords;
  if (projectType == kWhatsAppWords.projectType) return &kWhatsAppWords;
  return nullptr;
}

// ---- helpers ----

bool isWeChatExtractedAsset(std::string_view p) {
  if (HasPrefix(p, "extracted/")) return true;
  auto parts = Split(p, "/");
  // At least four parts means something must follow the folder: "sources/a/extracted/b.jpg"
  // passes, "sources/a/extracted" does not.
  return parts.size() >= 4 && parts[0] == "sources" && !parts[1].empty() && parts[2] == "extracted";
}

namespace {

std::string localMinuteText(std::time_t t) {
  struct tm tm {};
  // Local time, so the same moment gives different names in different time zones. Unlike
  // localtime, this form fills the caller's own struct and shares no buffer between threads.
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::string weChatDefaultProjectName(std::time_t created, std::string_view locale) {
  // Only exactly "en-US" gives the English name; other locales, "en-GB" included, get the Chinese
  // one.
  return (locale == "en-US" ? "WeChat chat · " : "微信聊天 · ") + localMinuteText(created);
}

std::string chatCanvasDefaultName(ChatPlatform platform, std::time_t created, std::string_view locale) {
  if (platform == ChatPlatform::kWeChat) return weChatDefaultProjectName(created, locale);
  return (locale == "en-US" ? "WhatsApp chat · " : "WhatsApp聊天 · ") + localMinuteText(created);
}

std::string weChatOriginalFileName(std::string_view archivePath, std::string_view originalName) {
  std::string name = path::Base(TrimSpace(originalName));
  // Neither "." nor "/" names a file, so the archive's own path supplies the name then.
  if (name == "." || name == "/") name = path::Base(TrimSpace(archivePath));
  return name;
}

// One pass from left to right, with case-sensitive matches: "WeChat: wechat.json" becomes
// "WhatsApp: whatsapp.json". Replacements go straight to the output and are not searched again.
std::string chatCanvasPromptTemplate(ChatPlatform platform, std::string_view text) {
  if (platform != ChatPlatform::kWhatsApp) return std::string(text);
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"WeChat", "WhatsApp"}, {"微信", "WhatsApp"}, {"wechat.json", "whatsapp.json"}};
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kPairs) {
      // substr stops at the end of the text, so a short tail simply fails to match.
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // Copies a single byte; a longer UTF-8 character passes through whole over several rounds.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace quarnel::chat_import
