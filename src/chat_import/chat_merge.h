// Merging a later export of a conversation into the stored chat without
// duplicating what is already there, and the plain-text rendering of a stored
// chat (merged-chat.txt).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat_import/chat_records.h"

namespace quarnel::chat_import {

// "source:" and the sourceId when there is one; else sender, NUL, sortable
// time, NUL, and the raw text (details "rawText" when a string, else the text).
std::string weChatMessageKey(const WeChatMessage& m);

// "%04d%02d%02d%02d%02d" of a WeChat time line's numbers; any other text
// unchanged.
std::string weChatSortableTime(std::string_view timeRaw);

// Existing messages first, each incoming message added unless it is a further
// occurrence of an existing key (then it may only lend its attachment); sorted,
// renumbered, participants listed; schemaVersion 2, no conversation name, type
// or source text path.
// `incoming` is taken by value: a caller that hands it over (std::move) saves a copy of every
// message.
WeChatChat mergeWeChatChats(const WeChatChat& existing, WeChatChat incoming);

// mergeWeChatChats, then for WhatsApp the conversation name and type and the
// participants without system messages.
WeChatChat mergeChatCanvasChats(ChatPlatform platform, const WeChatChat& existing, WeChatChat incoming);

// The order mergeWeChatChats puts messages in, given each one's sortable time and timestamp: a
// stable sort by timestamps when both have one and by sortable time otherwise, or, in a chat
// that mixes timestamped and untimed messages, by the pair (sortable time, timestamp or 0).
// Answers the positions in their new order.
std::vector<size_t> chatMergeOrder(const std::vector<std::string>& sortable, const std::vector<int64_t>& timestamps);

// Whether messages taken one at a time stand in the order mergeWeChatChats sorts a chat into,
// so that its stable sort leaves each where it is. The sort's rule depends on the whole chat
// (whether it mixes timestamped and untimed messages), so both rules are followed and the
// answer picked at the end.
class ChatOrderCheck {
 public:
  void Add(const WeChatMessage& m);
  bool InOrder() const { return anyTimed_ && anyUntimed_ ? pairInOrder_ : plainInOrder_; }

 private:
  bool started_ = false;
  std::string lastSortable_;  // the previous message's sortable time
  int64_t lastTimestamp_ = 0;
  bool anyTimed_ = false;
  bool anyUntimed_ = false;
  bool pairInOrder_ = true;   // by (sortable time, timestamp or 0)
  bool plainInOrder_ = true;  // by timestamps when both have one, else sortable time
};

// The text rendering, one block per message.
std::string formatWeChatMergedText(const WeChatChat& chat);
std::string formatChatCanvasMergedText(ChatPlatform platform, const WeChatChat& chat);
// The block of one message in that rendering, appended to `out`.
void appendChatCanvasMergedText(std::string& out, ChatPlatform platform, const WeChatMessage& m);

}  // namespace quarnel::chat_import
