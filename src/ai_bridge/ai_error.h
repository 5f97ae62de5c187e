// AIBridgeError: the failures the AI bridge reports with a code ("AI_..."). They travel as
// quarnel::Error values whose code begins with "AI_"; the record's text is the code, ": "
// and the message (the code alone for a blank message).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

struct AIBridgeError {
  std::string code;
  std::string message;
};

// An Error that carries the record.
Error aiError(std::string_view code, std::string_view message);
// The record the error is or wraps; nullptr when none.
const Error* findAIBridgeError(const Error& err);
// "CODE: message", or the code alone for a blank message.
std::string aiBridgeErrorText(const AIBridgeError& e);
// The record's message, else the error's text; empty for no error.
std::string aiErrorMessage(const Error& err);
// The record's code, else "AI_PROVIDER_ERROR".
std::string aiErrorCode(const Error& err);
// The record of an error as the interface receives it ({code, message}).
AIBridgeError toAIBridgeError(const Error& err);
ordered_json toJSON(const AIBridgeError& e);

// Puts the feature's label and an operation word in front of a failure; empty error in,
// empty error out.
Error aiBridgeFeatureOperationError(std::string_view feature, std::string_view operation, const Error& err);

}  // namespace quarnel::ai_bridge
