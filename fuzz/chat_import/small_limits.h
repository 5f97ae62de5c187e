// Bounds small enough for a fuzzer to reach every limit of the chat parsers.
#pragma once

#include "chat_import/export_errors.h"

namespace quarnel::fuzz {

inline chat_import::ChatParseLimits SmallChatLimits() {
  chat_import::ChatParseLimits limits;
  limits.maxLineBytes = 4096;
  limits.maxTextBytes = 8192;
  limits.maxTotalBytes = 65536;
  limits.maxMessages = 200;
  limits.maxDetailsDepth = 16;
  return limits;
}

}  // namespace quarnel::fuzz
