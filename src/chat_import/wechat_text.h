// The WeChat chat-record text: finding the record among the extracted files,
// decoding it (UTF-8, or UTF-16 with a byte-order mark), splitting it into
// messages at the sender and time lines WeChat writes, classifying each message
// and linking it to its attachment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "chat_import/asset_matcher.h"
#include "chat_import/byte_reader.h"
#include "chat_import/chat_records.h"
#include "chat_import/export_errors.h"

namespace quarnel::chat_import {

inline constexpr const char* kNoChatText = "这不是可识别的微信聊天记录包：未找到聊天记录 TXT";
inline constexpr const char* kNoChatHeader = "这不是可识别的微信聊天记录包：TXT 中没有有效的微信消息头";
inline constexpr const char* kChatTextEncoding = "聊天记录 TXT 编码无法识别";
inline constexpr uint64_t kMaxChatTextFileBytes = 5368709120ULL;

// The chat of an extracted folder and the relative path of the text file used;
// a folder that holds a conversation export manifest is parsed as that export
// instead.
Result<std::pair<WeChatChat, std::string>> detectAndParseWeChatChatContext(const CancelToken& ctx,
                                                                           const std::string& folder,
                                                                           const ChatParseLimits& limits = {});

// Parses one text file; `assets` are the attachment paths relative to the
// extracted folder.
Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const std::vector<std::string>& assets,
                                         const ChatParseLimits& limits = {});
Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const WeChatAssetMatcher& assets,
                                         const ChatParseLimits& limits = {});

// A line that, trimmed, begins with "·" followed by a non-blank sender
// (returned trimmed).
bool parseWeChatSenderLine(std::string_view line, std::string& sender);

// A trimmed line of the form "2024年2月29日 09:05" naming a real local date and
// time (one the local zone does not skip).
bool isValidWeChatMessageTime(std::string_view line);

// The five numbers of a WeChat time line (the date not checked); false when it
// does not match.
bool matchWeChatTimePattern(std::string_view trimmed, int& year, int& month, int& day, int& hour, int& minute);

// The type of a message and its asset path (see the rules in the .cpp).
std::pair<std::string, std::string> classifyWeChatMessage(std::string_view text, const WeChatAssetMatcher& assets);

// The line splitter of the scan: lines end at "\n", "\r\n" or a lone "\r"; the
// input is decoded from UTF-16 when it begins with a UTF-16 byte-order mark; a
// UTF-8 mark is skipped. A line longer than the line bound fails with
// "EXPORT_LIMIT_EXCEEDED".
class WeChatLineReader {
 public:
  WeChatLineReader(ByteReader& input, uint64_t maxLineBytes);
  // The next line; false at the end of the input.
  Result<bool> Next(std::string& line);

 private:
  Result<size_t> Fill();

  ByteReader& input_;
  const uint64_t maxLine_;
  enum class Encoding { kUnknown, kUTF8, kUTF16LE, kUTF16BE } encoding_ = Encoding::kUnknown;
  std::string raw_;      // bytes read but not yet decoded
  std::string decoded_;  // UTF-8 not yet split
  size_t pos_ = 0;       // split position in decoded_
  bool eof_ = false;
  bool skipLF_ = false;  // the last line ended at "\r": a "\n" next belongs to it
  char16_t highSurrogate_ = 0;
};

}  // namespace quarnel::chat_import
