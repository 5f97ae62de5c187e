// The WeChat chat-record text: finding the record among the extracted files,
// decoding it (UTF-8, or UTF-16 with a byte-order mark), splitting it into
// messages at the sender and time lines WeChat writes, classifying each message
// and linking it to its attachment.
#pragma once

#include <functional>
#include <memory>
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
// The bytes a scan reads at a time: with the longest line and the longest message, all the
// text it holds at once.
inline constexpr size_t kWeChatTextWindowBytes = 64 * 1024;

// The chat of an extracted folder and the relative path of the text file used;
// a folder that holds a conversation export manifest is parsed as that export
// instead.
Result<std::pair<WeChatChat, std::string>> detectAndParseWeChatChatContext(const CancelToken& ctx,
                                                                           const std::string& folder,
                                                                           const ChatParseLimits& limits = {});

// The texts of an extracted folder that may hold the chat record (".txt" files within the size
// bound, "聊天记录.txt" in any letter case first, then in path order) and every other file
// as an attachment, both relative to the folder.
struct WeChatTextCandidates {
  std::vector<std::string> texts;
  std::vector<std::string> assets;
};
Result<WeChatTextCandidates> findWeChatTextCandidates(const std::string& folder);

// Whether the folder holds a conversation export's manifest (anything but a folder of that
// name): it is then read as that export, not as a text record.
bool holdsWeChatConversationExport(const std::string& folder);

// Whether an error of one candidate text ends the detection (cancellation, the limits) rather
// than passing the text over.
bool endsWeChatTextDetection(const CancelToken& ctx, const Error& e);

// Parses one text file; `assets` are the attachment paths relative to the
// extracted folder.
Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const std::vector<std::string>& assets,
                                         const ChatParseLimits& limits = {});
Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const WeChatAssetMatcher& assets,
                                         const ChatParseLimits& limits = {},
                                         size_t window = kWeChatTextWindowBytes);

// What a scan found besides its messages.
struct WeChatTextScan {
  std::vector<std::string> participants;  // in the order of their first message
  size_t messages = 0;
};
// Takes each message of a scan once it is complete; a failure ends the scan with it.
using WeChatMessageSink = std::function<Status(WeChatMessage&&)>;

// The scan of parseWeChatTextReader handing each message to `sink` as it completes instead of
// keeping it: the text it holds at once is the window, the current line and the current
// message, whatever the size of the file. `window` is the read size.
Result<WeChatTextScan> scanWeChatTextReader(ByteReader& reader, const WeChatAssetMatcher& assets,
                                           const ChatParseLimits& limits, const WeChatMessageSink& sink,
                                           size_t window = kWeChatTextWindowBytes);

// Drops the leading and trailing blank lines ("\n" only) of a message's text in place; a text
// of nothing else becomes empty. The WeChat and WhatsApp scans finish each message with it.
void trimChatBlankLines(std::string& text);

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
// "EXPORT_LIMIT_EXCEEDED". The input is read `window` bytes at a time into one
// buffer; a line within the buffer is handed out in place, one that runs past its
// end is gathered in a string of the reader's, so a line longer than the window
// costs only its own length.
class WeChatLineReader {
 public:
  WeChatLineReader(ByteReader& input, uint64_t maxLineBytes, size_t window = kWeChatTextWindowBytes);
  // The next line; false at the end of the input.
  Result<bool> Next(std::string& line);
  // The same as a view, valid until the next call: into the window when the line lies within
  // it (no copy), else into the reader's own gathering string.
  Result<bool> Next(std::string_view& line);
  // Whether the last line is known to be well-formed UTF-8: each window's lines are checked
  // in one pass from its first line start to its last line end, so that a line lying within
  // needs no check of its own.
  bool LastLineValidUTF8() const { return lastChecked_; }

 private:
  Status Fill();
  void DecodeUTF16(std::string_view bytes);
  size_t FindCR(size_t from) const;

  ByteReader& input_;
  const uint64_t maxLine_;
  const size_t window_;
  enum class Encoding { kUnknown, kUTF8, kUTF16LE, kUTF16BE } encoding_ = Encoding::kUnknown;
  std::unique_ptr<char[]> read_;  // the read buffer, window_ bytes
  std::string held_;              // the start of the input until its encoding is known; decoded UTF-16
  const char* data_ = nullptr;    // the text of the window: read_ or held_
  size_t len_ = 0;
  size_t pos_ = 0;  // split position in the window
  size_t cr_ = 0;   // the next "\r" at or after pos_, len_ when none
  bool eof_ = false;
  bool skipLF_ = false;  // the last line ended at "\r": a "\n" next belongs to it
  std::string gathered_;  // a line that runs across windows
  size_t checkedFrom_ = 0;  // the window's bytes known to be well-formed UTF-8
  size_t checkedTo_ = 0;
  bool lastChecked_ = false;
  char16_t highSurrogate_ = 0;
  bool oddByte_ = false;  // UTF-16: one byte of a unit read but not its pair
  char odd_ = 0;
};

}  // namespace quarnel::chat_import
