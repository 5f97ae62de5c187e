// The message log's records and pure rules: the message, the page a reader gets, the
// requests of the desktop interface, the change notice of a live stream and the stream
// itself, message tokens, validation and cursors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::phone_bridge {

// Longest text of one message, in bytes.
inline constexpr size_t kPhoneBridgeMessageMaxBytes = 65536;
// Page sizes: the default and the largest.
inline constexpr int kPhoneBridgeMessagePageDefault = 50;
inline constexpr int kPhoneBridgeMessagePageMax = 100;
// Notices a stream holds before it drops new ones.
inline constexpr size_t kPhoneBridgeMessageStreamQueue = 32;

// Codes that tell two append refusals apart from every other failure (the send route
// answers them 409).
inline constexpr std::string_view kMessageIDUsedCode = "MESSAGE_ID_USED";
inline constexpr std::string_view kMessageDeletedCode = "MESSAGE_DELETED";
inline constexpr const char* kMessageIDUsedText = "消息请求 ID 已被使用";
inline constexpr const char* kMessageDeletedText = "消息记录已删除";
inline constexpr const char* kMessageCursorInvalidText = "消息游标无效";
inline constexpr const char* kMessageNotFoundText = "未找到对应消息";

struct PhoneBridgeMessage {
  std::string id;
  std::string text;
  std::string senderId;
  std::string senderName;
  std::string senderDeviceType;
  std::string sessionId;
  uint64_t sequence = 0;
  std::string createdAt;

  // Every key, always, in this order.
  ordered_json toJSON() const;
  // Reads the keys present; a key of the wrong type fails naming it.
  static Result<PhoneBridgeMessage> fromJSON(const json& j);
};

struct phoneBridgeMessageDeletion {
  uint64_t sequence = 0;
  std::string sessionId;  // "" for a message written with no link up
};

struct PhoneBridgeMessagePage {
  std::vector<PhoneBridgeMessage> messages;
  std::vector<std::string> deletedIds;
  int total = 0;
  std::string deviceId;
  std::string cursor;
  bool hasMore = false;
  bool reset = false;

  ordered_json toJSON() const;
};

struct PhoneBridgeGetMessagesRequest {
  uint64_t before = 0;
  std::string afterCursor;
  int limit = 0;

  // Keys optional (null is absent); a key of the wrong type fails naming it.
  static Result<PhoneBridgeGetMessagesRequest> fromJSON(const json& j);
};

struct PhoneBridgeSendMessageRequest {
  std::string sessionId;
  std::string requestId;
  std::string text;

  ordered_json toJSON() const;
  // Keys optional (null is absent); a key of the wrong type fails naming it.
  static Result<PhoneBridgeSendMessageRequest> fromJSON(const json& j);
};

// One notice to a live stream; the cursor is filled in when it is sent.
struct phoneBridgeMessageEvent {
  std::string kind;  // "message", "changed" or "reset"
  std::string cursor;
  std::optional<PhoneBridgeMessage> message;

  ordered_json toJSON() const;
};

// One open stream of a phone or terminal. The service queues notices (never waiting) and
// raises done; the stream's writer takes them.
class phoneBridgeMessageStream {
 public:
  explicit phoneBridgeMessageStream(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  const std::string& sessionID() const { return sessionID_; }
  // Queues a notice; false (the notice dropped) when the queue is full.
  bool queue(phoneBridgeMessageEvent event);
  // Ends the stream: the writer wakes and stops.
  void raiseDone();
  // Wakes the writer because the reader stopped.
  void raiseReaderDone();
  bool done() const;

  enum class Wake { kNotice, kDone, kReaderDone, kTimeout };
  // Waits until a notice is queued, a signal is raised or the deadline passes; a notice is
  // moved to `out`. Signals win over notices.
  Wake wait(std::chrono::steady_clock::time_point deadline, phoneBridgeMessageEvent& out);
  size_t queued() const;

 private:
  const std::string sessionID_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<phoneBridgeMessageEvent> changed_;  // guarded by mu_
  bool done_ = false;                            // guarded by mu_
  bool readerDone_ = false;                      // guarded by mu_
};

// 1 to 100 bytes, each an ASCII letter, digit, "-" or "_".
bool isPhoneBridgeMessageToken(std::string_view s);

// The id and text rules of every message, first failure wins: "消息请求 ID 无效", "文本内容不能为空",
// "文本编码无效", "文本过长，单条消息上限为 64 KiB".
Status validatePhoneBridgeMessage(std::string_view id, std::string_view text);

// A cursor's prefix and number; "消息游标无效" unless it is exactly one message token, ":" and an
// unsigned 64-bit decimal number.
Result<std::pair<std::string, uint64_t>> parsePhoneBridgeMessageCursor(std::string_view cursor);

// An unsigned 64-bit decimal number of ASCII digits only; nullopt otherwise.
std::optional<uint64_t> parsePhoneBridgeDecimal(std::string_view s);

// Whether the file at path holds exactly the text (its size and its bytes).
bool phoneBridgeMessageExportMatches(const std::string& path, const std::string& text);

// The cursor of a scope: the epoch, "_" and the scope id when there is one, ":" and n.
std::string phoneBridgeMessageCursor(std::string_view epoch, uint64_t n, std::string_view scopeID);

}  // namespace quarnel::phone_bridge
