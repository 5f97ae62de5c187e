/*
 * Converts messages, pages, requests and notices to and from JSON, and defines the rules for ids,
 * texts and cursors that the log and the routes share. Decoders check types and leave absent
 * fields at their defaults; whether the values make sense is checked separately by the validators.
 * Cursors are built and parsed here as a pair that must stay in step. The stream class is a
 * bounded queue with two end flags under one mutex, filled by the service and drained by a single
 * WebSocket handler.
 */
#include "phone_bridge/messages.h"

#include <charconv>

#include "base/strings.h"

namespace quarnel::phone_bridge {

namespace {

// A missing or null key succeeds and leaves out as it was; a value of another type is an error.
Status readString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("{} must be a string", key));
  out = it->get<std::string>();
  return Ok();
}

Status readUnsigned(const json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  // A non-negative number can be held as a signed integer when the JSON was built in code, so both
  // forms are accepted. Negative numbers and fractions fail.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
    return Fail(fmt::format("{} must be an unsigned integer", key));
  }
  out = it->get<uint64_t>();
  return Ok();
}

}  // namespace

ordered_json PhoneBridgeMessage::toJSON() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["text"] = text;
  j["senderId"] = senderId;
  j["senderName"] = senderName;
  j["senderDeviceType"] = senderDeviceType;
  j["sessionId"] = sessionId;
  j["sequence"] = sequence;
  j["createdAt"] = createdAt;
  return j;
}

Result<PhoneBridgeMessage> PhoneBridgeMessage::fromJSON(const json& j) {
  if (!j.is_object()) return Fail("message must be an object");
  // Absent fields pass here. decodeArchive rejects an empty id, text or sender afterwards.
  PhoneBridgeMessage m;
  for (auto [key, field] : {std::pair{"id", &m.id}, {"text", &m.text}, {"senderId", &m.senderId},
                            {"senderName", &m.senderName}, {"senderDeviceType", &m.senderDeviceType},
                            {"sessionId", &m.sessionId}, {"createdAt", &m.createdAt}}) {
    if (auto st = readString(j, key, *field); !st) return Fail(st.error());
  }
  if (auto st = readUnsigned(j, "sequence", m.sequence); !st) return Fail(st.error());
  return m;
}

ordered_json PhoneBridgeMessagePage::toJSON() const {
  ordered_json j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& m : messages) list.push_back(m.toJSON());
  j["messages"] = std::move(list);
  // Left out when no deletions are reported, whereas messages is always an array, even an empty
  // one.
  if (!deletedIds.empty()) j["deletedIds"] = deletedIds;
  j["total"] = total;
  j["deviceId"] = deviceId;
  j["cursor"] = cursor;
  j["hasMore"] = hasMore;
  j["reset"] = reset;
  return j;
}

Result<PhoneBridgeGetMessagesRequest> PhoneBridgeGetMessagesRequest::fromJSON(const json& j) {
  PhoneBridgeGetMessagesRequest r;
  // A null request means all defaults: the newest page at the default size.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("request must be an object");
  if (auto st = readUnsigned(j, "before", r.before); !st) return Fail(st.error());
  if (auto st = readString(j, "afterCursor", r.afterCursor); !st) return Fail(st.error());
  if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("limit must be an integer");
    const int64_t v = it->get<int64_t>();
    // Brought into range before narrowing to int. A limit of -3 becomes 0, which messagePageLocked
    // reads as the default.
    r.limit = v > kPhoneBridgeMessagePageMax ? kPhoneBridgeMessagePageMax : (v < 0 ? 0 : static_cast<int>(v));
  }
  return r;
}

ordered_json PhoneBridgeSendMessageRequest::toJSON() const {
  ordered_json j = ordered_json::object();
  j["sessionId"] = sessionId;
  j["requestId"] = requestId;
  j["text"] = text;
  return j;
}

Result<PhoneBridgeSendMessageRequest> PhoneBridgeSendMessageRequest::fromJSON(const json& j) {
  if (!j.is_object()) return Fail("request must be an object");
  PhoneBridgeSendMessageRequest r;
  for (auto [key, field] : {std::pair{"sessionId", &r.sessionId}, {"requestId", &r.requestId}, {"text", &r.text}}) {
    if (auto st = readString(j, key, *field); !st) return Fail(st.error());
  }
  return r;
}

ordered_json phoneBridgeMessageEvent::toJSON() const {
  ordered_json j = ordered_json::object();
  j["kind"] = kind;
  j["cursor"] = cursor;
  // Notices that just say something changed have no message key at all, rather than a null.
  if (message) j["message"] = message->toJSON();
  return j;
}

// Never waits for room: a full queue refuses the notice and returns false. Callers hold the
// service's lock, so waiting here would let one slow phone stall the log.
bool phoneBridgeMessageStream::queue(phoneBridgeMessageEvent event) {
  {
    std::lock_guard lock(mu_);
    if (changed_.size() >= kPhoneBridgeMessageStreamQueue) return false;
    changed_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

// The flag is set under the mutex so that a waiter cannot miss it between testing its condition
// and going to sleep. It is never lowered again.
void phoneBridgeMessageStream::raiseDone() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void phoneBridgeMessageStream::raiseReaderDone() {
  {
    std::lock_guard lock(mu_);
    readerDone_ = true;
  }
  cv_.notify_all();
}

bool phoneBridgeMessageStream::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

size_t phoneBridgeMessageStream::queued() const {
  std::lock_guard lock(mu_);
  return changed_.size();
}

// Blocks until an end flag, a notice or the deadline. The condition is tested first, so events
// raised before the call count and stray wakeups do not. out is written just for kNotice.
phoneBridgeMessageStream::Wake phoneBridgeMessageStream::wait(std::chrono::steady_clock::time_point deadline,
                                                              phoneBridgeMessageEvent& out) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return done_ || readerDone_ || !changed_.empty(); });
  // End flags win over waiting notices, so what is still queued at the end is not delivered.
  if (done_) return Wake::kDone;
  if (readerDone_) return Wake::kReaderDone;
  if (changed_.empty()) return Wake::kTimeout;
  out = std::move(changed_.front());
  changed_.pop_front();
  return Wake::kNotice;
}

// Letters, digits, "_" and "-" of ASCII, 1 to 100 bytes. With no colon in the set, a cursor splits
// cleanly; with no slash or dot, ExportMessage can put an id into a file name.
bool isPhoneBridgeMessageToken(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status validatePhoneBridgeMessage(std::string_view id, std::string_view text) {
  if (!isPhoneBridgeMessageToken(id)) return Fail("消息请求 ID 无效");
  // Trimming is just for this test; the text is stored with its spaces.
  if (TrimSpace(text).empty()) return Fail("文本内容不能为空");
  if (!ValidUTF8(text)) return Fail("文本编码无效");
  // The limit counts bytes, not characters, so Chinese text at three bytes a character reaches it
  // sooner.
  if (text.size() > kPhoneBridgeMessageMaxBytes) return Fail("文本过长，单条消息上限为 64 KiB");
  return Ok();
}

std::optional<uint64_t> parsePhoneBridgeDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // from_chars would stop quietly at the "x" of "12x"; this loop rejects such input, signs and
    // spaces beforehand.
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches overflow: 18446744073709551615 is accepted, and one more gives nullopt. Leading zeros
  // are allowed, so "007" is 7.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits "E_S:7" into "E_S" and 7. No colon, a second one as in "E:1:2", or an empty number as in
// "E:" is an error. Whether the prefix is current is for messagePageLocked to decide.
Result<std::pair<std::string, uint64_t>> parsePhoneBridgeMessageCursor(std::string_view cursor) {
  const size_t colon = cursor.find(':');
  if (colon == std::string_view::npos || cursor.find(':', colon + 1) != std::string_view::npos) {
    return Fail(kMessageCursorInvalidText);
  }
  const std::string_view prefix = cursor.substr(0, colon);
  if (!isPhoneBridgeMessageToken(prefix)) return Fail(kMessageCursorInvalidText);
  auto n = parsePhoneBridgeDecimal(cursor.substr(colon + 1));
  if (!n) return Fail(kMessageCursorInvalidText);
  return std::pair{std::string(prefix), *n};
}

// Epoch E with scope S at 7 gives "E_S:7", and the empty scope gives "E:7". The joined prefix must
// itself pass the token check, length included, to be parsed again.
std::string phoneBridgeMessageCursor(std::string_view epoch, uint64_t n, std::string_view scopeID) {
  std::string out(epoch);
  if (!scopeID.empty()) {
    out += "_";
    out += scopeID;
  }
  out += ":";
  out += std::to_string(n);
  return out;
}

}  // namespace quarnel::phone_bridge
