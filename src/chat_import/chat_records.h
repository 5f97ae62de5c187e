// The records of a chat canvas (the normalised chat, its messages, the import
// metadata and what the interface shows), their JSON forms, and the words that
// differ between the two chat platforms. The records carry "WeChat" in their
// names but serve WeChat and WhatsApp alike.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::chat_import {

// One message of a chat.
struct WeChatMessage {
  std::string id;                 // "msg_%06d" of the 1-based position
  int64_t index = 0;              // the 1-based position
  std::string sender;             // display name as exported; may be empty in WhatsApp chats
  std::string timeRaw;            // the time as written in the export, trimmed
  std::string type;               // "text", "image", ... (per platform)
  std::string text;               // the message body
  std::string assetPath;          // attachment relative to the canvas folder; omitted when empty
  std::string sourceId;           // identity in the exporting system; omitted when empty
  int64_t timestamp = 0;          // Unix seconds; omitted when 0
  json details = json::object();  // further facts; omitted when empty; keys written sorted
};

// "msg_" and the 1-based position, at least six digits (as "msg_%06d").
void setWeChatMessageId(std::string& id, int64_t index);

// Empties a message for the next one of a scan, keeping what its strings hold allocated (a sink
// may have taken them, or only looked).
void resetWeChatMessage(WeChatMessage& m);

// The normalised chat, stored as chat.json.
struct WeChatChat {
  int64_t schemaVersion = 0;
  std::string conversationName;  // omitted when empty
  std::string conversationType;  // "direct" or "group"; omitted when empty
  std::string sourceTextPath;
  std::vector<std::string> participants;  // always written
  std::vector<WeChatMessage> messages;    // always written
};

struct WeChatIdentity {
  std::string status = "unset";  // "selected", "no_self" or "unset"
  std::string displayName;       // omitted when empty
  std::string historyId;         // omitted when empty
};

// One archive merged into a canvas.
struct WeChatArchiveSource {
  std::string originalFileName;
  std::string sourceSha256;
  std::string importedAt;
};

// The import metadata, stored as wechat.json or whatsapp.json.
struct WeChatMetadata {
  int64_t schemaVersion = 0;
  std::string source;
  std::string originalFileName;
  std::string sourceSha256;
  std::string importedAt;
  int64_t parserVersion = 0;
  std::string chatTextPath;
  int64_t messageCount = 0;
  WeChatIdentity identity;
  std::vector<WeChatArchiveSource> archives;  // omitted when empty
  int64_t missingAttachments = 0;             // omitted when 0
  int64_t omittedMessages = 0;                // omitted when 0
  int64_t omittedAttachments = 0;             // omitted when 0
};

struct WeChatAnalysisPreview {
  bool available = false;
  std::string html;       // omitted when empty
  std::string updatedAt;  // omitted when empty
  int64_t size = 0;       // omitted when 0
};

// One remembered identity of the user.
struct WeChatIdentityHistoryItem {
  std::string id;           // "identity-" and 32 lower-case hexadecimal digits
  std::string displayName;  // trimmed; unique within a history
  std::string lastUsedAt;   // RFC 3339, seconds, local zone
};

// An identity history file ("wechat_identities.json", "whatsapp_identities.json"): the
// names the user chose, most recently selected first, at most 50.
struct weChatIdentityHistory {
  int64_t schemaVersion = 1;
  std::vector<WeChatIdentityHistoryItem> items;  // written as [] when empty
};
inline constexpr size_t kMaxWeChatIdentityHistoryItems = 50;

// Everything the interface shows of a chat canvas.
struct WeChatCanvasData {
  WeChatMetadata metadata;
  WeChatChat chat;
  WeChatAnalysisPreview analysis;
};

// The placeholder metadata of an empty canvas, and the start of a first
// import's metadata.
WeChatMetadata placeholderWeChatMetadata();
WeChatMetadata firstImportWeChatMetadata();

// JSON forms: keys in the records' declared order, empty optional keys left
// out.
ordered_json toJSON(const WeChatMessage& m);
ordered_json toJSON(const WeChatChat& c);
ordered_json toJSON(const WeChatIdentity& i);
ordered_json toJSON(const WeChatArchiveSource& a);
ordered_json toJSON(const WeChatMetadata& m);
ordered_json toJSON(const WeChatAnalysisPreview& a);
ordered_json toJSON(const WeChatCanvasData& d);
ordered_json toJSON(const WeChatIdentityHistoryItem& item);
ordered_json toJSON(const weChatIdentityHistory& history);

// Decoding from a parsed JSON value; unknown keys are ignored, a key of the
// wrong type fails.
Result<WeChatMessage> weChatMessageFromJSON(const json& v);
Result<WeChatChat> weChatChatFromJSON(const json& v);
Result<WeChatMetadata> weChatMetadataFromJSON(const json& v);
// Items of null become an empty list.
Result<weChatIdentityHistory> weChatIdentityHistoryFromJSON(const json& v);

// Puts the trimmed name first with the time `lastUsedAt`, keeping the id of an item of the
// same name (else a new randomID "identity"), the other items after it in order, at most 50
// in all; schemaVersion becomes 1. Answers the item's id; fails only when no id can be drawn.
Result<std::string> upsertWeChatIdentityHistory(weChatIdentityHistory& history, std::string_view displayName,
                                                std::string_view lastUsedAt);

// Files: written with writeJSONFileAtomic, read with ReadJSONFile.
Status writeWeChatChatFile(const std::string& path, const WeChatChat& chat);
Result<WeChatChat> readWeChatChatFile(const std::string& path);
Status writeWeChatMetadataFile(const std::string& path, const WeChatMetadata& metadata);
Result<WeChatMetadata> readWeChatMetadataFile(const std::string& path);
// merged-chat.txt and the restored bytes of an append: WriteFileAtomic (flushed, renamed)
// with mode 0644.
Status writeWeChatBytesAtomic(const std::string& path, std::string_view bytes);

// ---- platforms ----

enum class ChatPlatform { kWeChat, kWhatsApp };

// The words that differ between the platforms.
struct ChatPlatformWords {
  const char* projectType;      // "wechat" / "whatsapp"
  const char* metadataFile;     // "wechat.json" / "whatsapp.json"
  const char* userWord;         // the %s of import messages: "微信" / "WhatsApp"
  const char* logWord;          // between "CanvasCreate" and "FromArchive": "WeChat" /
                                // "WhatsApp"
  const char* metadataSource;   // "wechat_share" / "whatsapp_export"
  const char* identityHistory;  // "wechat_identities.json" / "whatsapp_identities.json"
  const char* downloadLabel;    // label of the platform's exports: "微信" / "WhatsApp"
};
const ChatPlatformWords& chatPlatformWords(ChatPlatform platform);

// The platform of a project type: WhatsApp exactly for "whatsapp", WeChat for
// every other.
ChatPlatform chatPlatformOf(std::string_view projectType);
// The words of the platform whose project type is exactly `projectType`;
// nullptr for others.
const ChatPlatformWords* chatPlatformWordsExact(std::string_view projectType);

// ---- helpers ----

// True for "extracted/..." and for "sources/<id>/extracted/<more>" (at least
// four parts, the id not empty). The test is on the text alone.
bool isWeChatExtractedAsset(std::string_view path);

// "微信聊天 · 2024-02-01 09:05" and its kin; `locale` is already normalised
// ("en-US" or "zh-CN"); the time is printed in local time.
std::string weChatDefaultProjectName(std::time_t created, std::string_view locale);
std::string chatCanvasDefaultName(ChatPlatform platform, std::time_t created, std::string_view locale);

// The base name of the trimmed originalName, or of the trimmed archive path
// when that base name is "." or "/".
std::string weChatOriginalFileName(std::string_view archivePath, std::string_view originalName);

// For WhatsApp, one left-to-right pass replacing "WeChat" and "微信" by
// "WhatsApp" and "wechat.json" by "whatsapp.json"; WeChat text is returned
// unchanged.
std::string chatCanvasPromptTemplate(ChatPlatform platform, std::string_view text);

}  // namespace quarnel::chat_import
