// Conversation export archives: a ZIP that already holds the normalised chat as
// chat.json, its attachments, and a manifest stating the format, the message
// count and whether the history is complete. Accepted only whole: nothing is
// repaired or guessed.
#pragma once

#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "chat_import/byte_reader.h"
#include "chat_import/chat_records.h"
#include "chat_import/export_errors.h"

namespace quarnel::chat_import {

inline constexpr const char* kConversationManifestName = "quarnelwechat-export.json";
inline constexpr const char* kConversationExportFormat = "quarnel.wechat.conversation.v1";
inline constexpr uint64_t kMaxManifestBytes = 1048576;
inline constexpr uint64_t kMaxExportChatBytes = 5368709120ULL;

// The manifest keys the importers read.
struct WeChatConversationManifest {
  std::string format;
  int64_t messageCount = 0;
  bool historyComplete = false;
  std::string conversationName;
  std::string identity;
  int64_t missingAttachments = 0;
  int64_t omittedMessages = 0;
  int64_t omittedAttachments = 0;
};

// Reads the manifest of an extracted export folder; "EXPORT_HISTORY_INCOMPLETE"
// when it is missing, too large or not a JSON object of the right types.
Result<WeChatConversationManifest> readWeChatConversationManifest(const std::string& folder);

// The chat of an extracted conversation export, checked whole, and "chat.json".
Result<std::pair<WeChatChat, std::string>> parseWeChatConversationArchiveContext(const CancelToken& ctx,
                                                                                 const std::string& folder,
                                                                                 const ChatParseLimits& limits = {});

// The strict streaming decoder of an export's chat.json: one object of
// schemaVersion, sourceTextPath, participants and messages (required), each
// once, nothing after it. The 100,001st message is refused at its opening brace
// ("EXPORT_MESSAGE_LIMIT_EXCEEDED"); a string or number token above the line
// bound or more message text than the total bound: "EXPORT_LIMIT_EXCEEDED";
// anything else wrong: "EXPORT_MESSAGE_INVALID". A read error (the
// cancellation's included) comes back unchanged.
Result<WeChatChat> decodeBoundedWeChatChat(ByteReader& reader, const ChatParseLimits& limits = {});

}  // namespace quarnel::chat_import
