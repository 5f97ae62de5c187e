/*
 * Brings a later export into a stored chat: incoming messages are matched to stored ones by key
 * and occurrence, and those left over are appended. The joined list is then sorted by time, and
 * numbers, ids and participants are made afresh from that order. WhatsApp adds a step for its
 * name, type and participants. The sort's comparisons also serve a checker fed one message at a
 * time, so a change to them changes both. Text rendering goes through one function per message.
 */
#include "chat_import/chat_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "chat_import/wechat_text.h"

namespace quarnel::chat_import {
namespace {

const std::string& rawTextOf(const WeChatMessage& m) {
  if (m.details.is_object()) {
    auto it = m.details.find("rawText");
    if (it != m.details.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return m.text;
}

// The two orders of the merge's sort. A chat that mixes timestamped and untimed messages sorts
// by the pair (sortable time, timestamp or 0): the plain rule is then no strict weak order,
// which a sort may not be given.
bool pairBefore(const std::string& sa, int64_t ta, const std::string& sb, int64_t tb) {
  if (sa != sb) return sa < sb;
  return std::max<int64_t>(ta, 0) < std::max<int64_t>(tb, 0);
}

// Any other chat: by timestamps when both have one, by sortable time otherwise.
bool plainBefore(const std::string& sa, int64_t ta, const std::string& sb, int64_t tb) {
  // In a mixed chat this rule can run in a circle. Take A (timestamp 1, time "3"), B (timestamp 2,
  // time "1") and C (untimed, time "2"): A goes before B by timestamp, then B before C and C
  // before A by time.
  if (ta > 0 && tb > 0) return ta < tb;
  return sa < sb;
}

}  // namespace

std::string weChatSortableTime(std::string_view timeRaw) {
  const std::string t = TrimSpace(timeRaw);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (matchWeChatTimePattern(t, year, month, day, hour, minute)) {
    // Zero padding makes byte order agree with time order: 2024, 1, 5, 9, 7 gives "202401050907",
    // which sorts before "202401051000".
    return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", year, month, day, hour, minute);
  }
  return std::string(timeRaw);
}

// Using the sortable time lets time lines that differ only in outer spaces match once their
// numbers are read. The NULs keep the parts apart: sender "ab" with time "c" differs from "a" with
// "bc".
std::string weChatMessageKey(const WeChatMessage& m) {
  // A sourceId decides alone, so a message whose text or time line changed between exports still
  // matches.
  if (!m.sourceId.empty()) return "source:" + m.sourceId;
  std::string key = m.sender;
  key += '\0';
  key += weChatSortableTime(m.timeRaw);
  key += '\0';
  key += rawTextOf(m);
  return key;
}

std::vector<size_t> chatMergeOrder(const std::vector<std::string>& sortable, const std::vector<int64_t>& timestamps) {
  bool anyTimed = false, anyUntimed = false;
  for (int64_t t : timestamps) (t > 0 ? anyTimed : anyUntimed) = true;
  std::vector<size_t> order(sortable.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto* before = anyTimed && anyUntimed ? pairBefore : plainBefore;
  // Stability settles ties: stored messages come first in the joined list, so they stay ahead of
  // new ones that compare equal, and messages of one export keep their sequence.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return before(sortable[a], timestamps[a], sortable[b], timestamps[b]);
  });
  return order;
}

WeChatChat mergeWeChatChats(const WeChatChat& existing, WeChatChat incoming) {
  std::vector<WeChatMessage> messages = existing.messages;
  std::unordered_map<std::string, std::vector<size_t>> positions;  // key -> existing positions
  for (size_t i = 0; i < messages.size(); ++i) positions[weChatMessageKey(messages[i])].push_back(i);
  std::unordered_map<std::string, size_t> seen;  // key -> incoming occurrences so far
  messages.reserve(messages.size() + incoming.messages.size());
  for (auto& m : incoming.messages) {
    // Nothing stored yet: every message is new, and no key needs to be kept.
    if (positions.empty()) {
      messages.push_back(std::move(m));
      continue;
    }
    const std::string key = weChatMessageKey(m);
    // Counting occurrences keeps genuine repeats. If a key is stored twice and comes in three
    // times, counts 1 and 2 match the stored pair and count 3 is appended.
    const size_t n = ++seen[key];
    auto it = positions.find(key);
    if (it == positions.end() || it->second.size() < n) {
      messages.push_back(std::move(m));
      continue;
    }
    WeChatMessage& stored = messages[it->second[n - 1]];
    // A matched message gives only an attachment path the stored one lacks, and its type along
    // with it. A stored path is not replaced.
    if (!m.assetPath.empty() && stored.assetPath.empty()) {
      stored.assetPath = m.assetPath;
      stored.type = m.type;
    }
  }

  std::vector<std::string> sortable(messages.size());
  std::vector<int64_t> timestamps(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    sortable[i] = weChatSortableTime(messages[i].timeRaw);
    timestamps[i] = messages[i].timestamp;
  }
  const std::vector<size_t> order = chatMergeOrder(sortable, timestamps);

  WeChatChat out;
  out.schemaVersion = 2;
  out.messages.reserve(messages.size());
  std::unordered_set<std::string> senders;
  for (size_t i = 0; i < order.size(); ++i) {
    // `order` holds each position once, so no message is moved from twice.
    WeChatMessage m = std::move(messages[order[i]]);
    m.index = static_cast<int64_t>(i) + 1;
    m.id = fmt::format("msg_{:06d}", m.index);
    if (senders.insert(m.sender).second) out.participants.push_back(m.sender);
    out.messages.push_back(std::move(m));
  }
  return out;
}

WeChatChat mergeChatCanvasChats(ChatPlatform platform, const WeChatChat& existing, WeChatChat incoming) {
  // Name and type are copied first because the merge takes `incoming` by move.
  const std::string incomingName = incoming.conversationName;
  const std::string incomingType = incoming.conversationType;
  WeChatChat out = mergeWeChatChats(existing, std::move(incoming));
  if (platform != ChatPlatform::kWhatsApp) return out;
  out.conversationName = !existing.conversationName.empty() ? existing.conversationName : incomingName;
  out.conversationType = existing.conversationType;
  // A group stays a group: stored "direct" with incoming "group" becomes "group", but stored
  // "group" with incoming "direct" is kept.
  if (incomingType == "group" || existing.conversationType.empty()) out.conversationType = incomingType;
  out.participants.clear();
  std::unordered_set<std::string> senders;
  for (const auto& m : out.messages) {
    if (m.type == "system" || m.sender.empty()) continue;
    if (senders.insert(m.sender).second) out.participants.push_back(m.sender);
  }
  return out;
}

void ChatOrderCheck::Add(const WeChatMessage& m) {
  std::string sortable = weChatSortableTime(m.timeRaw);
  (m.timestamp > 0 ? anyTimed_ : anyUntimed_) = true;
  // Both orders are strict weak orders where they are used, so a run is sorted when no message
  // goes before the one ahead of it.
  if (started_) {
    // Equal neighbours count as in order, since a stable sort does not swap them.
    if (pairBefore(sortable, m.timestamp, lastSortable_, lastTimestamp_)) pairInOrder_ = false;
    if (plainBefore(sortable, m.timestamp, lastSortable_, lastTimestamp_)) plainInOrder_ = false;
  }
  started_ = true;
  lastSortable_ = std::move(sortable);
  lastTimestamp_ = m.timestamp;
}

void appendChatCanvasMergedText(std::string& out, ChatPlatform platform, const WeChatMessage& m) {
  if (platform != ChatPlatform::kWhatsApp) {
    out += "\xC2\xB7";
    out += m.sender;
    out += '\n';
    out += m.timeRaw;
    out += '\n';
    out += m.text;
    out += "\n\n";
    return;
  }
  out += '[';
  out += m.timeRaw;
  out += "] ";
  if (!m.sender.empty()) {
    out += m.sender;
    out += ": ";
  }
  out += rawTextOf(m);
  out += '\n';
}

std::string formatWeChatMergedText(const WeChatChat& chat) { return formatChatCanvasMergedText(ChatPlatform::kWeChat, chat); }

std::string formatChatCanvasMergedText(ChatPlatform platform, const WeChatChat& chat) {
  std::string out;
  for (const auto& m : chat.messages) appendChatCanvasMergedText(out, platform, m);
  return out;
}

}  // namespace quarnel::chat_import
