// The error record of the command runtime and the mapping of any failure onto it. Every
// operation of the command execution service reports its refusals as such a record; the
// Canvas tools turn the service's failures into tool output with the same mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::commands {

// Permission levels as the command runtime sees them.
inline constexpr int kPermissionReadOnly = 1;
inline constexpr int kPermissionWorkspaceWrite = 5;
inline constexpr int kPermissionFullAccess = 6;

// 1 stays 1, 6 stays 6, every other value counts as 5.
int normalizeCommandPermissionLevel(int level);

struct commandRuntimeError {
  std::string Code;
  std::string Message;
  bool Retryable = false;

  // "<code>: <message>".
  std::string text() const { return Code + ": " + Message; }
  // The record as a failure: its code, its text as message, its retryable flag.
  Error toError() const;
  bool operator==(const commandRuntimeError&) const = default;
};

// The record as a failure, with code and message trimmed.
Error commandRuntimeFailure(std::string_view code, std::string_view message, bool retryable);
inline std::unexpected<Error> FailRuntime(std::string_view code, std::string_view message,
                                          bool retryable) {
  return std::unexpected<Error>(commandRuntimeFailure(code, message, retryable));
}

// The first command runtime record held by the failure (itself, its causes, the errors it was
// joined from); none for an empty failure or one holding no record.
std::optional<commandRuntimeError> asCommandRuntimeError(const Error& err);

// The mapping of any failure onto a record: none for an empty failure; the held command
// runtime record; a held Canvas MCP error's code, message and flag; "COMMAND_TIMEOUT" for a
// passed deadline and "COMMAND_CANCELLED" for a cancellation (retryable); otherwise
// "COMMAND_NOT_FOUND" when the text says "not found" in any letter case, else
// "COMMAND_EXIT_NONZERO" (not retryable), with the failure's full text as message.
std::optional<commandRuntimeError> commandRuntimeErrorFrom(const Error& err);

}  // namespace quarnel::commands
