#include "chat_import/chat_records.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::chat_import {

void setWeChatMessageId(std::string& id, int64_t index) {
  char digits[24];
  size_t n = 0;
  for (auto v = static_cast<uint64_t>(index); v != 0 || n < 6; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  id.assign("msg_");
  while (n > 0) id += digits[--n];
}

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
  if (!m.details.is_object() || !m.details.empty()) m.details = json::object();
}


WeChatMetadata placeholderWeChatMetadata() {
  WeChatMetadata m;
  m.schemaVersion = 1;
  m.source = "pending";
  m.parserVersion = 1;
  return m;
}

WeChatMetadata firstImportWeChatMetadata() {
  WeChatMetadata m;
  m.schemaVersion = 2;
  m.parserVersion = 1;
  return m;
}

namespace {

template <class T>
ordered_json arrayToJSON(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& x : items) out.push_back(toJSON(x));
  return out;
}

}  // namespace

ordered_json toJSON(const WeChatMessage& m) {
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

ordered_json toJSON(const WeChatChat& c) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = c.schemaVersion;
  if (!c.conversationName.empty()) o["conversationName"] = c.conversationName;
  if (!c.conversationType.empty()) o["conversationType"] = c.conversationType;
  o["sourceTextPath"] = c.sourceTextPath;
  o["participants"] = c.participants;
  o["messages"] = arrayToJSON(c.messages);
  return o;
}

ordered_json toJSON(const WeChatIdentity& i) {
  ordered_json o = ordered_json::object();
  o["status"] = i.status;
  if (!i.displayName.empty()) o["displayName"] = i.displayName;
  if (!i.historyId.empty()) o["historyId"] = i.historyId;
  return o;
}

ordered_json toJSON(const WeChatArchiveSource& a) {
  ordered_json o = ordered_json::object();
  o["originalFileName"] = a.originalFileName;
  o["sourceSha256"] = a.sourceSha256;
  o["importedAt"] = a.importedAt;
  return o;
}

ordered_json toJSON(const WeChatMetadata& m) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = m.schemaVersion;
  o["source"] = m.source;
  o["originalFileName"] = m.originalFileName;
  o["sourceSha256"] = m.sourceSha256;
  o["importedAt"] = m.importedAt;
  o["parserVersion"] = m.parserVersion;
  o["chatTextPath"] = m.chatTextPath;
  o["messageCount"] = m.messageCount;
  o["identity"] = toJSON(m.identity);
  if (!m.archives.empty()) o["archives"] = arrayToJSON(m.archives);
  if (m.missingAttachments != 0) o["missingAttachments"] = m.missingAttachments;
  if (m.omittedMessages != 0) o["omittedMessages"] = m.omittedMessages;
  if (m.omittedAttachments != 0) o["omittedAttachments"] = m.omittedAttachments;
  return o;
}

ordered_json toJSON(const WeChatAnalysisPreview& a) {
  ordered_json o = ordered_json::object();
  o["available"] = a.available;
  if (!a.html.empty()) o["html"] = a.html;
  if (!a.updatedAt.empty()) o["updatedAt"] = a.updatedAt;
  if (a.size != 0) o["size"] = a.size;
  return o;
}

ordered_json toJSON(const WeChatCanvasData& d) {
  ordered_json o = ordered_json::object();
  o["metadata"] = toJSON(d.metadata);
  o["chat"] = toJSON(d.chat);
  o["analysis"] = toJSON(d.analysis);
  return o;
}

ordered_json toJSON(const WeChatIdentityHistoryItem& item) {
  ordered_json o = ordered_json::object();
  o["id"] = item.id;
  o["displayName"] = item.displayName;
  o["lastUsedAt"] = item.lastUsedAt;
  return o;
}

ordered_json toJSON(const weChatIdentityHistory& history) {
  ordered_json o = ordered_json::object();
  o["schemaVersion"] = history.schemaVersion;
  o["items"] = arrayToJSON(history.items);
  return o;
}

namespace {

// Field readers: an absent or null key leaves the field alone; a key of another
// type fails naming the key, as a typed JSON decoder does.
Error typeError(std::string_view key, std::string_view want) {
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
  if (!it->is_number_integer()) return Fail(typeError(key, "int64"));
  out = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(typeError(key, "int64"));
  }
  return Ok();
}

Status readStrings(const json& v, const char* key, std::vector<std::string>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(key, "[]string"));
  std::vector<std::string> tmp;
  for (const auto& x : *it) {
    if (!x.is_string()) return Fail(typeError(key, "string"));
    tmp.push_back(x.get<std::string>());
  }
  out = std::move(tmp);
  return Ok();
}

#define CHAT_TRY(expr)                  \
  do {                                  \
    auto st_ = (expr);                  \
    if (!st_) return Fail(st_.error()); \
  } while (0)

Result<WeChatIdentity> identityFromJSON(const json& v) {
  WeChatIdentity i;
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
  for (const auto& x : *it) {
    auto r = read(x);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return Ok();
}

}  // namespace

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
  if (auto it = v.find("details"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("details", "object"));
    m.details = *it;
  }
  return m;
}

Result<WeChatChat> weChatChatFromJSON(const json& v) {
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
    m.identity = std::move(*i);
  }
  CHAT_TRY(readRecords(v, "archives", archiveFromJSON, m.archives));
  CHAT_TRY(readInt(v, "missingAttachments", m.missingAttachments));
  CHAT_TRY(readInt(v, "omittedMessages", m.omittedMessages));
  CHAT_TRY(readInt(v, "omittedAttachments", m.omittedAttachments));
  return m;
}

namespace {

Result<WeChatIdentityHistoryItem> identityHistoryItemFromJSON(const json& v) {
  if (!v.is_object()) return Fail(typeError("items", "object"));
  WeChatIdentityHistoryItem item;
  CHAT_TRY(readString(v, "id", item.id));
  CHAT_TRY(readString(v, "displayName", item.displayName));
  CHAT_TRY(readString(v, "lastUsedAt", item.lastUsedAt));
  return item;
}

}  // namespace

Result<weChatIdentityHistory> weChatIdentityHistoryFromJSON(const json& v) {
  if (!v.is_object()) return Fail(Error("json: cannot unmarshal identity history: not an object"));
  weChatIdentityHistory h;
  CHAT_TRY(readInt(v, "schemaVersion", h.schemaVersion));
  CHAT_TRY(readRecords(v, "items", identityHistoryItemFromJSON, h.items));
  return h;
}

Result<std::string> upsertWeChatIdentityHistory(weChatIdentityHistory& history, std::string_view displayName,
                                                std::string_view lastUsedAt) {
  const std::string name = TrimSpace(displayName);
  std::string id;
  for (const auto& item : history.items) {
    if (item.displayName == name) id = item.id;  // the last of that name
  }
  if (id.empty()) {
    auto made = randomID("identity");
    if (!made) return Fail(made.error());
    id = std::move(*made);
  }
  std::vector<WeChatIdentityHistoryItem> kept;
  kept.reserve(history.items.size() + 1);
  for (auto& item : history.items) {
    if (item.displayName != name) kept.push_back(std::move(item));
  }
  kept.insert(kept.begin(), WeChatIdentityHistoryItem{id, name, std::string(lastUsedAt)});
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

constexpr ChatPlatformWords kWeChatWords{
    "wechat", "wechat.json", "微信", "WeChat", "wechat_share", "wechat_identities.json", "微信"};
constexpr ChatPlatformWords kWhatsAppWords{
    "whatsapp", "whatsapp.json", "WhatsApp", "WhatsApp", "whatsapp_export", "whatsapp_identities.json", "WhatsApp"};

}  // namespace

const ChatPlatformWords& chatPlatformWords(ChatPlatform platform) {
  return platform == ChatPlatform::kWhatsApp ? kWhatsAppWords : kWeChatWords;
}

ChatPlatform chatPlatformOf(std::string_view projectType) {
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
  return parts.size() >= 4 && parts[0] == "sources" && !parts[1].empty() && parts[2] == "extracted";
}

namespace {

std::string localMinuteText(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::string weChatDefaultProjectName(std::time_t created, std::string_view locale) {
  return (locale == "en-US" ? "WeChat chat · " : "微信聊天 · ") + localMinuteText(created);
}

std::string chatCanvasDefaultName(ChatPlatform platform, std::time_t created, std::string_view locale) {
  if (platform == ChatPlatform::kWeChat) return weChatDefaultProjectName(created, locale);
  return (locale == "en-US" ? "WhatsApp chat · " : "WhatsApp聊天 · ") + localMinuteText(created);
}

std::string weChatOriginalFileName(std::string_view archivePath, std::string_view originalName) {
  std::string name = path::Base(TrimSpace(originalName));
  if (name == "." || name == "/") name = path::Base(TrimSpace(archivePath));
  return name;
}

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
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace quarnel::chat_import
