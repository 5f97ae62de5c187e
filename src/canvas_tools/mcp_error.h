// The error record of the Canvas MCP tools. Its text is a compact JSON object so that an AI
// client reading a failed tool call gets a machine-readable code, a message and a retry hint.
//
// As an `Error` the record carries its code as the error code, its retryable flag, and its
// JSON text as the message; `asCanvasMCPError` finds the record again, also when it is wrapped
// inside another failure or joined with others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::canvas_tools {

struct canvasMCPError {
  bool OK = false;
  std::string ErrorCode;
  std::string Message;
  bool Retryable = false;
  std::string RequestID;   // left out of the text when empty
  std::string FailedPath;  // left out of the text when empty

  // Compact JSON in field order with "<", ">", "&", U+2028 and U+2029 escaped; when encoding
  // fails, "<code>: <message>" trimmed.
  std::string text() const;
  // The record as a failure.
  Error toError() const;
};

// Trims code, message and failed path and returns the record as a failure.
Error newCanvasMCPError(std::string_view code, std::string_view message, bool retryable,
                        std::string_view failedPath = {});

// The first Canvas MCP error record in the failure: the failure itself, its chain of causes
// and the errors it was joined from, depth first. None for an empty failure.
std::optional<canvasMCPError> asCanvasMCPError(const Error& err);

// The record's code when the failure holds one, else a code derived from its text; empty for
// an empty failure.
std::string canvasMCPErrorCode(const Error& err);
// The record's message when the failure holds one, else the failure's text trimmed; empty for
// an empty failure.
std::string canvasMCPErrorMessage(const Error& err);
// An empty failure stays empty; a failure holding a record is returned unchanged; anything
// else becomes a new record with the derived code, the full text as message, retryable for
// CANVAS_NOT_ACTIVE and TOOL_EXECUTION_FAILED, and the failed path.
Error canvasMCPErrorFrom(const Error& err, std::string_view failedPath = {});

}  // namespace quarnel::canvas_tools
