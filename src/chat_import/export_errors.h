// The machine-readable refusals of the chat importers: the word is both the
// error's code and its whole text, and reaches the interface unchanged.
#pragma once

#include "base/error.h"

namespace quarnel::chat_import {

inline constexpr const char* kExportLimitExceeded = "EXPORT_LIMIT_EXCEEDED";
inline constexpr const char* kExportDiskFull = "EXPORT_DISK_FULL";
inline constexpr const char* kExportMessageLimitExceeded = "EXPORT_MESSAGE_LIMIT_EXCEEDED";
inline constexpr const char* kExportMessageInvalid = "EXPORT_MESSAGE_INVALID";
inline constexpr const char* kExportHistoryIncomplete = "EXPORT_HISTORY_INCOMPLETE";

inline Error exportError(const char* word) { return Error(word, word); }

// The most messages one chat may hold.
inline constexpr size_t kMaxChatMessages = 100000;

// Memory bounds of the parsers: one line or string, and all message text of one
// parse. Tests lower them.
struct ChatParseLimits {
  uint64_t maxLineBytes = 16ULL << 20;    // one line of a text record / one JSON string
  uint64_t maxTextBytes = 16ULL << 20;    // one message's text
  uint64_t maxTotalBytes = 512ULL << 20;  // all message text of one parse
  size_t maxMessages = kMaxChatMessages;
  int maxDetailsDepth = 64;
};

}  // namespace quarnel::chat_import
