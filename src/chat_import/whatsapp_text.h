// The WhatsApp chat export: choosing the chat text among the extracted files,
// reading its iOS ("[date, time] sender: text") and Android ("date, time -
// sender: text") lines, inferring whether its dates are day or month first,
// classifying each message (system notes, deletions, polls, attachments,
// omitted media, links) and naming the conversation after the export's file.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "chat_import/byte_reader.h"
#include "chat_import/chat_records.h"
#include "chat_import/export_errors.h"
#include "chat_import/wechat_text.h"

namespace quarnel::chat_import {

inline constexpr const char* kNoWhatsAppChat =
    "这不是可识别的 WhatsApp 聊天记录包：未找到含有效消息的 _chat.txt 或聊天 TXT";
inline constexpr const char* kWhatsAppTextEncoding = "WhatsApp 聊天 TXT 需要 UTF-8 编码";

// Whether ambiguous dates are day first or month first; chosen once per text.
enum class WhatsAppDateOrder { kDMY, kMDY };
const char* whatsAppDateOrderName(WhatsAppDateOrder order);  // "dmy" / "mdy"

// What a header line holds. `marked`: the body began with the left-to-right
// mark U+200E, which is how the export flags its own notes.
struct WhatsAppHeader {
  std::string date;
  std::string time;
  std::string sender;  // cleaned and trimmed; empty when the line has no colon
  std::string body;    // cleaned
  bool marked = false;
};

// The header of one line, or nothing when the line starts no message.
std::optional<WhatsAppHeader> parseWhatsAppHeader(std::string_view line);

// A message time read in the local zone.
struct WhatsAppTime {
  std::time_t unix = 0;
  std::string text;  // "2024-02-13 15:05:00" of the local time
};

// The local time of a header's date and time texts, or nothing when they name
// no real time (hour 24, 0 with AM, 31 April, a year before 1970, ...).
std::optional<WhatsAppTime> whatsAppMessageTime(std::string_view date, std::string_view time,
                                                WhatsAppDateOrder order);

// Maps "path:" + relative path and "base:" + file name to the asset path
// ("extracted/" + relative path); a file name held by two files maps to "".
using WhatsAppAssetIndex = std::unordered_map<std::string, std::string>;
WhatsAppAssetIndex indexWhatsAppAssets(const std::vector<std::string>& relativePaths);

// Sets type, text, asset path and details of a message whose sender, time,
// text (the body as read) and details "originalTime" are set.
void classifyWhatsAppMessage(WeChatMessage& message, const WhatsAppAssetIndex& assets, bool marked);

// "image", "video", "voice", "sticker" or "file" for an attachment name or an
// omitted-media note.
std::string whatsAppMediaType(std::string_view nameOrNote);

// {"question", "options": [{"text", "votes"?}]} when the text is a poll.
std::optional<json> parseWhatsAppPoll(std::string_view text);

// No-break spaces become blanks; direction marks, embeddings, isolates, the
// word joiner and the byte-order mark are dropped.
std::string cleanWhatsAppText(std::string_view text);
// The same, appended to `out`.
void appendCleanWhatsAppText(std::string& out, std::string_view text);

// The conversation in a file name "WhatsApp Chat - Family (2).zip" ("Family"),
// "" for any other name.
std::string whatsAppConversationName(std::string_view fileName);

// Reads the whole text and answers the order its unambiguous dates show:
// "dmy" unless a month-first date or an AM/PM time on an ambiguous date says
// otherwise. Lines are read as the parse reads them (same splitter and bound).
Result<WhatsAppDateOrder> inferWhatsAppDateOrder(ByteReader& reader, const ChatParseLimits& limits = {},
                                                 size_t window = kWeChatTextWindowBytes);
Result<WhatsAppDateOrder> inferWhatsAppDateOrder(const CancelToken& ctx, const std::string& textPath,
                                                 const ChatParseLimits& limits = {});

// What a scan found besides its messages.
struct WhatsAppTextScan {
  size_t messages = 0;
  bool group = false;  // a system message speaks of a group
};

// Reads one text `window` bytes at a time and hands each message to `sink` once it is complete
// and classified, in the order of the text (index and id by that order): the text it holds at
// once is the window, the current line and the current message, whatever the size of the file.
Result<WhatsAppTextScan> scanWhatsAppTextReader(ByteReader& reader, const WhatsAppAssetIndex& assets,
                                               WhatsAppDateOrder order, const ChatParseLimits& limits,
                                               const WeChatMessageSink& sink, size_t window = kWeChatTextWindowBytes);

// The chat of one text (its scan, then sorted and numbered as a merge into nothing); `files`
// are the relative paths of every file of the extracted archive. schemaVersion 2, no
// conversation name, no source path.
Result<WeChatChat> parseWhatsAppTextReader(ByteReader& reader, const std::vector<std::string>& files,
                                           WhatsAppDateOrder order, const ChatParseLimits& limits = {},
                                           size_t window = kWeChatTextWindowBytes);

// The files of an extracted WhatsApp export, relative to its folder: every file but the
// resource-fork leftovers, and the texts that may hold the chat ("_chat.txt" in any letter
// case first, then every other ".txt" within the size bound in path order).
struct WhatsAppTextCandidates {
  std::vector<std::string> files;
  std::vector<std::string> texts;
};
Result<WhatsAppTextCandidates> findWhatsAppTextCandidates(const CancelToken& ctx, const std::string& folder);

// The chat of an extracted WhatsApp export and the relative path of its text.
// "_chat.txt" is tried first, then every other ".txt" in path order; the first
// text with a message wins. An error of any text (encoding, limits, reading,
// cancellation) ends the search.
Result<std::pair<WeChatChat, std::string>> detectAndParseWhatsAppChat(const CancelToken& ctx,
                                                                      const std::string& folder,
                                                                      const ChatParseLimits& limits = {});

}  // namespace quarnel::chat_import
