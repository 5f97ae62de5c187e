/*
 * Carries command runtime records through the general Error type and gets them back. A record
 * becomes an Error whose message repeats its code as a prefix, and recordOf later recognises it by
 * that shape alone. Both lookups search the failure with findRecord first; commandRuntimeErrorFrom
 * then goes on to broader classifications.
 */
#include "commands/runtime_error.h"

#include "base/cancel.h"
#include "base/strings.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::commands {

namespace {

std::optional<commandRuntimeError> recordOf(const Error& e) {
  const std::string& code = e.code();
  if (code.empty()) return std::nullopt;
  const std::string& msg = e.message();
  // With code "E1", the message "E1: disk full" yields "disk full" and "E1: " yields an empty
  // message, while "E1 disk full" is no record.
  if (msg.size() < code.size() + 2 || msg.compare(0, code.size(), code) != 0 ||
      msg.compare(code.size(), 2, ": ") != 0) {
    return std::nullopt;
  }
  return commandRuntimeError{code, msg.substr(code.size() + 2), e.retryable()};
}

std::optional<commandRuntimeError> findRecord(const Error& e) {
  const Error* found = e.Find([](const Error& x) { return recordOf(x).has_value(); });
  return found ? recordOf(*found) : std::nullopt;
}

}  // namespace

int normalizeCommandPermissionLevel(int level) {
  if (level == kPermissionReadOnly || level == kPermissionFullAccess) return level;
  return kPermissionWorkspaceWrite;
}

Error commandRuntimeError::toError() const { return Error(Code, text(), Retryable); }

Error commandRuntimeFailure(std::string_view code, std::string_view message, bool retryable) {
  return commandRuntimeError{TrimSpace(code), TrimSpace(message), retryable}.toError();
}

std::optional<commandRuntimeError> asCommandRuntimeError(const Error& err) {
  if (err.empty()) return std::nullopt;
  return findRecord(err);
}

std::optional<commandRuntimeError> commandRuntimeErrorFrom(const Error& err) {
  if (err.empty()) return std::nullopt;
  // A held record comes first, so its specific code survives even when the failure also counts as
  // a timeout or cancellation.
  if (auto rec = findRecord(err)) return rec;
  if (auto mcp = canvas_tools::asCanvasMCPError(err)) {
    return commandRuntimeError{TrimSpace(mcp->ErrorCode), TrimSpace(mcp->Message), mcp->Retryable};
  }
  if (isDeadlineExceeded(err)) return commandRuntimeError{"COMMAND_TIMEOUT", err.text(), true};
  if (isCancelled(err)) return commandRuntimeError{"COMMAND_CANCELLED", err.text(), true};
  // Text matching comes after the typed checks, so a timeout whose text mentions "not found" stays
  // COMMAND_TIMEOUT.
  if (ToLower(err.text()).find("not found") != std::string::npos) {
    return commandRuntimeError{"COMMAND_NOT_FOUND", err.text(), false};
  }
  return commandRuntimeError{"COMMAND_EXIT_NONZERO", err.text(), false};
}

}  // namespace quarnel::commands
