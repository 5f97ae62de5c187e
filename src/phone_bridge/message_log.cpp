// The message log: loading and writing messages.json, pages and cursors, appends, and the
// desktop interface's operations on the log. Every write of the file happens before memory
// changes, so a failed write leaves the log as it was.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

// Shared by decodeArchive's checks on the file as a whole; duplicate ids and bad deletion records
// have texts of their own.
constexpr const char* kFormatInvalid = "消息记录格式不正确";

// handleMessages recognises the codes of these two errors and answers 409; other append failures
// become 500 there.
Error idUsedError() { return Error(std::string(kMessageIDUsedCode), kMessageIDUsedText); }
Error deletedError() { return Error(std::string(kMessageDeletedCode), kMessageDeletedText); }

std::string messagesPath(const std::string& root) { return path::Join({root, "messages.json"}); }

// What a well-formed messages.json holds.
struct archive {
  std::string deviceID;
  std::string epoch;
  // Highest number handed out so far. Messages and deletions draw from this one counter, so a
  // stored sequence may not exceed it.
  uint64_t sequence = 0;
  std::vector<PhoneBridgeMessage> messages;
  // Message id to the id of the file that holds its exported text.
  std::map<std::string, std::string> exports;
  // Message id to its deletion record; an id found here may not also be among the messages.
  std::map<std::string, phoneBridgeMessageDeletion> deletions;
};

// Stops at the first bad part and fails the whole file rather than dropping entries, so
// loadMessages gets either a complete archive or an error. Absent and null mean the same for the
// counter and the three collections.
Result<archive> decodeArchive(const json& j) {
  if (!j.is_object()) return Fail(kFormatInvalid);
  archive a;
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return Fail(kFormatInvalid);
  // Gives nullopt both for a missing key and for a value that is not a string, so one check below
  // covers the two cases.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto device = text("deviceId");
  auto epoch = text("epoch");
  if (!device || !epoch || !isPhoneBridgeMessageToken(*device) || !isPhoneBridgeMessageToken(*epoch)) {
    return Fail(kFormatInvalid);
  }
  a.deviceID = *device;
  a.epoch = *epoch;
  // Without a counter the value stays 0, and then no message or deletion can pass its range check;
  // such a file is valid only when it holds neither.
  if (auto it = j.find("sequence"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return Fail(kFormatInvalid);
    a.sequence = it->get<uint64_t>();
  }
  std::set<std::string> ids;
  if (auto it = j.find("messages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(kFormatInvalid);
    // Sequences must climb strictly from 1 and stay within the counter. With a counter of 7, the
    // run 2, 5, 7 passes, while 2, 2 and 5, 8 fail. Gaps are normal because deletions use up
    // numbers too. messagePageLocked depends on this order when it takes entries from the front as
    // oldest or from the back as newest.
    uint64_t last = 0;
    for (const auto& item : *it) {
      auto m = PhoneBridgeMessage::fromJSON(item);
      if (!m) return Fail(kFormatInvalid);
      if (!validatePhoneBridgeMessage(m->id, m->text) || !isPhoneBridgeMessageToken(m->senderId) ||
          m->sequence <= last || m->sequence > a.sequence) {
        return Fail(kFormatInvalid);
      }
      if (!ids.insert(m->id).second) return Fail("消息记录存在重复 ID");
      last = m->sequence;
      a.messages.push_back(std::move(*m));
    }
  }
  if (auto it = j.find("exports"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(kFormatInvalid);
    for (const auto& [id, fileID] : it->items()) {
      if (!fileID.is_string()) return Fail(kFormatInvalid);
      a.exports[id] = fileID.get<std::string>();
    }
  }
  if (auto it = j.find("deletions"); it != j.end() && !it->is_null()) {
    constexpr const char* kBadDeletion = "消息删除记录格式不正确";
    if (!it->is_object()) return Fail(kBadDeletion);
    for (const auto& [id, d] : it->items()) {
      if (!isPhoneBridgeMessageToken(id) || !d.is_object()) return Fail(kBadDeletion);
      phoneBridgeMessageDeletion del;
      auto seq = d.find("sequence");
      if (seq == d.end() || !seq->is_number_unsigned()) return Fail(kBadDeletion);
      del.sequence = seq->get<uint64_t>();
      // DeleteMessage takes the next counter value for each record, so 0 or a number beyond the
      // counter cannot belong to this log.
      if (del.sequence == 0 || del.sequence > a.sequence) return Fail(kBadDeletion);
      if (auto sid = d.find("sessionId"); sid != d.end() && !sid->is_null()) {
        if (!sid->is_string()) return Fail(kBadDeletion);
        del.sessionId = sid->get<std::string>();
        // An empty session id is accepted and means that the deleted message was stored outside a
        // session.
        if (!del.sessionId.empty() && !isPhoneBridgeMessageToken(del.sessionId)) return Fail(kBadDeletion);
      }
      // An id in both places would be shown as a message and reported as deleted at once. This
      // check needs ids complete, so messages are decoded before deletions.
      if (ids.count(id)) return Fail("已删除消息仍存在于记录中");
      a.deletions.emplace(id, std::move(del));
    }
  }
  return a;
}

// Whether the message belongs to the scope ("" is every message).
bool inScope(const PhoneBridgeMessage& m, const std::string& scopeID) {
  return scopeID.empty() || m.sessionId == scopeID;
}

}  // namespace

// Resets the state in memory, then fills it from the file or starts a new log. On failure
// messageStoreError_ stays set and appends, pages, exports, deletes and clears return it, so an
// unreadable file is not overwritten by an empty log.
void PhoneBridgeService::loadMessages() {
  std::unique_lock lock(mu_);
  messages_.clear();
  messageByID_.clear();
  messageExports_.clear();
  messageDeletions_.clear();
  messageStreams_.clear();
  messageSequence_ = 0;
  messageStoreError_.reset();
  // Fresh identifiers are set before the file is read because a first save needs them:
  // saveMessagesLocked writes messageDeviceID_ itself. If a file loads, its own identifiers
  // replace these.
  auto device = randomID("pb_device");
  auto epoch = randomID("pb_history");
  if (!device || !epoch) {
    messageStoreError_ = !device ? device.error() : epoch.error();
    return;
  }
  messageDeviceID_ = *device;
  messageEpoch_ = *epoch;

  const std::string file = messagesPath(rootDir_);
  auto read = ReadJSONFile(file);
  if (!read) {
    // A missing file is a first start, not an error: an empty log is written at once so that the
    // new device id and epoch survive a restart.
    if (read.error().IsNotExist()) {
      if (auto st = saveMessagesLocked({}, 0, messageEpoch_, {}, {}); !st) messageStoreError_ = st.error();
      return;
    }
    messageStoreError_ = Error::Wrap("消息记录读取失败: ", read.error());
    return;
  }
  auto decoded = decodeArchive(*read);
  if (!decoded) {
    messageStoreError_ = decoded.error();
    return;
  }
  messageDeviceID_ = decoded->deviceID;
  messageEpoch_ = decoded->epoch;
  messageSequence_ = decoded->sequence;
  messages_ = std::move(decoded->messages);
  // messageByID_ holds copies, not pointers into messages_, so replacing the vector on an append
  // or delete leaves the index valid. Both must be updated together.
  for (const auto& m : messages_) messageByID_[m.id] = m;
  messageExports_ = std::move(decoded->exports);
  messageDeletions_ = std::move(decoded->deletions);
}

// Writes the state passed in, not the members, except for the device id. Callers build the next
// state, save it here, and change memory after success. mu_ must be held exclusively so that two
// writers cannot save over each other.
Status PhoneBridgeService::saveMessagesLocked(const std::vector<PhoneBridgeMessage>& messages, uint64_t sequence,
                                              const std::string& epoch,
                                              const std::map<std::string, std::string>& exports,
                                              const std::map<std::string, phoneBridgeMessageDeletion>& deletions) {
  ordered_json doc = ordered_json::object();
  doc["version"] = 1;
  doc["deviceId"] = messageDeviceID_;
  doc["epoch"] = epoch;
  doc["sequence"] = sequence;
  // An empty list is written as null, which decodeArchive reads as no messages. Empty exports and
  // deletions are left out altogether.
  if (messages.empty()) {
    doc["messages"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& m : messages) list.push_back(m.toJSON());
    doc["messages"] = std::move(list);
  }
  if (!exports.empty()) {
    ordered_json e = ordered_json::object();
    for (const auto& [id, fileID] : exports) e[id] = fileID;
    doc["exports"] = std::move(e);
  }
  if (!deletions.empty()) {
    ordered_json d = ordered_json::object();
    for (const auto& [id, del] : deletions) {
      ordered_json rec = ordered_json::object();
      rec["sequence"] = del.sequence;
      if (!del.sessionId.empty()) rec["sessionId"] = del.sessionId;
      d[id] = std::move(rec);
    }
    doc["deletions"] = std::move(d);
  }
  return writeJSONFileAtomic(messagesPath(rootDir_), doc);
}

std::string PhoneBridgeService::messageCursorForScopeLocked(uint64_t n, const std::string& scopeID) {
  return phoneBridgeMessageCursor(messageEpoch_, n, scopeID);
}

// The newest position in the log as this scope sees it. The number is the log-wide counter, so it
// can be higher than the last sequence within the session.
std::string PhoneBridgeService::messageCursorLocked(const std::string& sessionID) {
  return messageCursorForScopeLocked(messageSequence_, sessionID);
}

// While peer_ is set the desktop is limited to that session; otherwise the empty scope gives it
// the whole log.
std::string PhoneBridgeService::desktopMessageScopeLocked() {
  return peer_ ? peer_->SessionID : std::string();
}

// A log that failed to load counts as empty here, since an int result has no room for the error.
int PhoneBridgeService::messageCountLocked(const std::string& scopeID) {
  if (messageStoreError_) return 0;
  if (scopeID.empty()) return static_cast<int>(messages_.size());
  return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                        [&](const PhoneBridgeMessage& m) { return m.sessionId == scopeID; }));
}

// Works in two directions. Without a usable cursor it returns the newest messages, or the newest
// ones below before; with a cursor it returns what came after it, oldest first, plus deletions.
// Messages are in ascending order either way. The caller holds mu_, which keeps the candidate
// pointers valid.
Result<PhoneBridgeMessagePage> PhoneBridgeService::messagePageLocked(uint64_t before, const std::string& afterCursor,
                                                                     int limit, const std::string& scopeID) {
  PhoneBridgeMessagePage page;
  page.deviceId = messageDeviceID_;
  page.cursor = messageCursorLocked(scopeID);
  if (messageStoreError_) return Fail(*messageStoreError_);
  // Zero or a negative limit asks for the default size; larger requests are cut to the maximum.
  if (limit < 1) limit = kPhoneBridgeMessagePageDefault;
  if (limit > kPhoneBridgeMessagePageMax) limit = kPhoneBridgeMessagePageMax;

  bool followUp = false;
  uint64_t after = 0;
  if (!afterCursor.empty()) {
    auto parsed = parsePhoneBridgeMessageCursor(afterCursor);
    if (!parsed) return Fail(parsed.error());
    // The part before the colon carries epoch and scope, so a cursor from before a clear, or from
    // another session, does not match. A number above the counter cannot come from this log
    // either. Both cases set reset and return the newest page, telling the client to drop what it
    // has; a malformed cursor is an error instead.
    const std::string currentPrefix = page.cursor.substr(0, page.cursor.find(':'));
    if (parsed->first != currentPrefix || parsed->second > messageSequence_) {
      page.reset = true;
    } else {
      followUp = true;
      after = parsed->second;
    }
  }

  std::vector<const PhoneBridgeMessage*> candidates;
  for (const auto& m : messages_) {
    if (!inScope(m, scopeID)) continue;
    // Counts the whole scope before the position filter, so total does not depend on the page
    // asked for.
    ++page.total;
    bool candidate;
    if (followUp) {
      candidate = m.sequence > after;
    } else if (page.reset || before == 0) {
      candidate = true;
    } else {
      candidate = m.sequence < before;
    }
    if (candidate) candidates.push_back(&m);
  }
  const size_t want = static_cast<size_t>(limit);
  page.hasMore = candidates.size() > want;
  if (followUp) {
    const size_t n = std::min(want, candidates.size());
    for (size_t i = 0; i < n; ++i) page.messages.push_back(*candidates[i]);
    // When the page is cut short, the cursor stops at its last message. With messages 2, 3 and 5,
    // a deletion at 4, after = 1 and limit 2, the page holds 2 and 3 and the cursor ends in 3. The
    // deletion at 4 and message 5 follow on the next call; a cursor at 5 would skip both.
    uint64_t upper = messageSequence_;
    if (page.hasMore) {
      upper = page.messages.back().sequence;
      page.cursor = messageCursorForScopeLocked(upper, scopeID);
    }
    for (const auto& [id, del] : messageDeletions_) {
      if (del.sequence <= after || del.sequence > upper) continue;
      if (!scopeID.empty() && del.sessionId != scopeID) continue;
      page.deletedIds.push_back(id);  // the map keeps them sorted as byte strings
    }
  } else {
    // Skips the oldest candidates so that the page ends next to before. For messages 1, 2, 3 and 5
    // with before = 5 and limit 2, the candidates are 1, 2, 3, from is 1, and the page is 2 and 3
    // with hasMore set.
    const size_t from = candidates.size() > want ? candidates.size() - want : 0;
    for (size_t i = from; i < candidates.size(); ++i) page.messages.push_back(*candidates[i]);
  }
  return page;
}

// Adds a message at most once per id. The bool tells whether it is new, so callers announce it
// just once. Needs mu_ held exclusively.
Result<std::pair<PhoneBridgeMessage, bool>> PhoneBridgeService::appendMessageLocked(PhoneBridgeMessage message) {
  if (messageStoreError_) return Fail(*messageStoreError_);
  if (auto st = validatePhoneBridgeMessage(message.id, message.text); !st) return Fail(st.error());
  if (!isPhoneBridgeMessageToken(message.senderId)) return Fail("消息发送者标识无效");
  // Deletion records outlive their messages, so a late retry of a deleted message is refused
  // rather than bringing it back.
  if (messageDeletions_.count(message.id)) return Fail(deletedError());
  if (auto it = messageByID_.find(message.id); it != messageByID_.end()) {
    const PhoneBridgeMessage& stored = it->second;
    // A retry with the same sender, text and session gets the stored message back with its first
    // sequence and time. Sender name and createdAt are not compared, as they can differ between
    // tries. Other content under the same id is a conflict.
    if (stored.senderId == message.senderId && stored.text == message.text && stored.sessionId == message.sessionId) {
      return std::pair{stored, false};
    }
    return Fail(idUsedError());
  }
  message.sequence = messageSequence_ + 1;
  // The new list is a full copy, so a failed save leaves messages_ and the counter untouched and
  // the number can be used again.
  std::vector<PhoneBridgeMessage> next = messages_;
  next.push_back(message);
  if (auto st = saveMessagesLocked(next, message.sequence, messageEpoch_, messageExports_, messageDeletions_); !st) {
    return Fail(st.error());
  }
  messages_ = std::move(next);
  messageSequence_ = message.sequence;
  messageByID_[message.id] = message;
  return std::pair{message, true};
}

Result<PhoneBridgeMessagePage> PhoneBridgeService::GetMessages(uint64_t before, const std::string& afterCursor,
                                                               int limit) {
  std::shared_lock lock(mu_);
  return messagePageLocked(before, afterCursor, limit, desktopMessageScopeLocked());
}

// Stores the text in the local log, or hands it to the peer when this desktop is the connecting
// side. requestID becomes the message id, which lets the caller repeat a failed send without a
// duplicate.
Result<PhoneBridgeMessage> PhoneBridgeService::SendMessage(const std::string& sessionID, const std::string& requestID,
                                                           const std::string& text) {
  if (auto st = validatePhoneBridgeMessage(requestID, text); !st) return Fail(st.error());
  Result<std::pair<PhoneBridgeMessage, bool>> appended;
  {
    std::unique_lock lock(mu_);
    const PhoneBridgeSession pub = sessionSnapshotLocked();
    const bool linkUp = pub.status == "connected" || pub.status == "transferring";
    // With a live link the session must match exactly, so text meant for an earlier phone does not
    // reach the current one. Without a link an empty id is fine too, and the message is stored
    // with no session.
    const bool sessionOK = linkUp ? sessionID == pub.sessionId : (sessionID.empty() || sessionID == pub.sessionId);
    if (!sessionOK) return Fail("会话已变更，请重新发送");
    if (linkUp && !pub.textMessagesSupported) {
      return Fail("对端暂不支持文本消息，请更新对端或重新扫码打开手机页面");
    }
    if (linkUp && peer_) {
      // Copies the peer state and releases mu_ first, so the exchange with the peer does not block
      // other users of the log.
      const phoneBridgePeerState peer = *peer_;
      lock.unlock();
      return sendMessageToPeer(sessionID, requestID, text, peer);
    }
    PhoneBridgeMessage m;
    m.id = requestID;
    m.text = text;
    m.senderId = messageDeviceID_;
    m.senderName = phoneBridgeLocalDeviceName();
    m.senderDeviceType = "desktop";
    m.sessionId = linkUp ? pub.sessionId : "";
    m.createdAt = FormatRFC3339Nano(clock_.Now());
    appended = appendMessageLocked(std::move(m));
  }
  if (!appended) return Fail(appended.error());
  // Runs after the lock's block because emitMessageChange takes mu_ itself and would deadlock
  // under it. A repeated send is not announced again.
  if (appended->second) emitMessageChange("message", appended->first);
  return appended->first;
}

// Tells whether an exported file still holds exactly this text; the user may have edited or
// removed it.
bool phoneBridgeMessageExportMatches(const std::string& path, const std::string& text) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != text.size()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Asks for one byte more than the text has: for 5 bytes it reads up to 6, so a file that grew
  // after the size check compares unequal instead of matching on its first 5 bytes.
  std::string got(std::min<size_t>(text.size() + 1, kPhoneBridgeMessageMaxBytes + 1), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  got.resize(static_cast<size_t>(in.gcount()));
  return got == text;
}

// Reuses an export where possible, in this order: the recorded file, then a listed file with the
// same name and bytes, then a new file. A recorded match is returned even while the bridge is
// disabled.
Result<PhoneBridgeFile> PhoneBridgeService::ExportMessage(const std::string& messageID) {
  std::unique_lock lock(mu_);
  if (messageStoreError_) return Fail(*messageStoreError_);
  auto it = messageByID_.find(messageID);
  const std::string scope = desktopMessageScopeLocked();
  // A message outside the current session is reported as not found, the same as an unknown id.
  if (it == messageByID_.end() || (!scope.empty() && it->second.sessionId != scope)) return Fail(kMessageNotFoundText);
  const PhoneBridgeMessage m = it->second;
  if (auto e = messageExports_.find(m.id); e != messageExports_.end()) {
    if (auto f = files_.find(e->second); f != files_.end() && phoneBridgeMessageExportMatches(f->second.realPath, m.text)) {
      return f->second;
    }
  }
  if (!config_.enabled) return Fail("Phone Bridge 尚未启用");
  const std::string name = "message-" + m.id + ".txt";
  for (const auto& [id, f] : files_) {
    if (f.name == name && phoneBridgeMessageExportMatches(f.realPath, m.text)) {
      messageExports_[m.id] = id;
      return f;
    }
  }
  size_t offset = 0;
  // Feeds the text in slices and moves offset along: a 10-byte text read with n = 4 gives 4, 4, 2
  // and then 0.
  PhoneBridgeReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, m.text.size() - offset);
    std::copy_n(m.text.data() + offset, k, buf);
    offset += k;
    return k;
  };
  auto made = addFileFromReaderLocked(name, "text/plain; charset=utf-8", static_cast<int64_t>(m.text.size()), read,
                                      false, m.senderName, "local", "");
  if (!made) return Fail(made.error());
  messageExports_[m.id] = made->id;
  if (auto st = saveMessagesLocked(messages_, messageSequence_, messageEpoch_, messageExports_, messageDeletions_);
      !st) {
    return Fail(st.error());
  }
  return made;
}

Status PhoneBridgeService::DeleteMessage(const std::string& messageID) {
  {
    std::unique_lock lock(mu_);
    if (messageStoreError_) return Fail(*messageStoreError_);
    auto it = messageByID_.find(messageID);
    if (it == messageByID_.end()) {
      // Deleting twice succeeds, so a repeated request is harmless; an id the log never had is an
      // error.
      if (messageDeletions_.count(messageID)) return Ok();
      return Fail(kMessageNotFoundText);
    }
    const std::string scope = desktopMessageScopeLocked();
    if (!scope.empty() && it->second.sessionId != scope) return Fail(kMessageNotFoundText);
    // A deletion takes a number of its own so that followers notice it. If the counter is 7, the
    // record gets 8, and a client whose cursor ends in 7 receives the id in deletedIds.
    const uint64_t sequence = messageSequence_ + 1;
    std::vector<PhoneBridgeMessage> next;
    next.reserve(messages_.size());
    for (const auto& m : messages_) {
      if (m.id != messageID) next.push_back(m);
    }
    auto exports = messageExports_;
    exports.erase(messageID);
    auto deletions = messageDeletions_;
    // The session id moves into the record because the message is gone afterwards and
    // messagePageLocked still has to filter deletions by scope.
    deletions[messageID] = phoneBridgeMessageDeletion{sequence, it->second.sessionId};
    if (auto st = saveMessagesLocked(next, sequence, messageEpoch_, exports, deletions); !st) return st;
    messages_ = std::move(next);
    messageSequence_ = sequence;
    messageExports_ = std::move(exports);
    messageDeletions_ = std::move(deletions);
    messageByID_.erase(it);
  }
  emitMessageChange("changed", std::nullopt);
  return Ok();
}

// Empties the log under a new epoch, which makes cursors handed out earlier fail the prefix check
// and brings their clients a reset page.
Status PhoneBridgeService::ClearMessages() {
  {
    std::unique_lock lock(mu_);
    if (peer_) return Fail("连接端仅支持本次会话，请在主机管理历史记录");
    if (messageStoreError_) return Fail(*messageStoreError_);
    auto epoch = randomID("pb_history");
    if (!epoch) return Fail(epoch.error());
    // The counter is kept because the surviving deletion records refer to it: restarting at 0
    // would make decodeArchive reject the file. Those records stay so that deleted ids remain
    // refused.
    if (auto st = saveMessagesLocked({}, messageSequence_, *epoch, {}, messageDeletions_); !st) return st;
    messages_.clear();
    messageByID_.clear();
    messageExports_.clear();
    messageEpoch_ = *epoch;
  }
  emitMessageChange("reset", std::nullopt);
  return Ok();
}

// Queues a notice for the phone streams, then informs the desktop. Call it without mu_, and after
// the change is in memory, since the snapshot is taken here.
void PhoneBridgeService::emitMessageChange(const std::string& kind, const std::optional<PhoneBridgeMessage>& message) {
  PhoneBridgeSnapshot snap;
  std::string deviceID;
  {
    std::shared_lock lock(mu_);
    snap = snapshotLockedWithoutPreviews();
    deviceID = messageDeviceID_;
    for (const auto& stream : messageStreams_) {
      // A notice with a message goes just to streams of its session; one without a message, as
      // after a delete or clear, goes to all of them.
      if (message && stream->sessionID() != message->sessionId) continue;
      (void)stream->queue(phoneBridgeMessageEvent{kind, "", message});
    }
  }
  // Checked after the streams are served, so phones get their notices even when no desktop sink is
  // attached.
  if (sink_ == nullptr) return;
  json payload = json::object();
  payload["kind"] = kind;
  payload["message"] = message ? json::parse(EncodeJSON(message->toJSON(), -1)) : json(nullptr);
  payload["revision"] = snap.messageRevision;
  // True for a message that another device sent, so the interface can tell incoming text from its
  // own.
  payload["received"] = message.has_value() && message->senderId != deviceID;
  emit("phone-bridge:messages", payload);
  emitState(snap);
}

size_t PhoneBridgeService::messageStreamCount() {
  std::shared_lock lock(mu_);
  return messageStreams_.size();
}

void PhoneBridgeService::endMessageStreamsLocked() {
  // Wakes each handler, which then ends by itself. Handlers share ownership of their stream, so
  // clearing the list does not destroy one in use.
  for (auto& stream : messageStreams_) stream->raiseDone();
  messageStreams_.clear();
}

}  // namespace quarnel::phone_bridge
