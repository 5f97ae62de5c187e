// Connector errors: a machine-readable code, the user message, the instance concerned and
// whether trying again can help. The codes are the contract with the interface, the AI
// clients and the command-line tool.
//
// A connector error travels as a base Error: its code is the error's code, its text the
// error's message, its recoverable flag the retryable flag, and the full record rides in the
// error's cause chain (in front of the record's own cause), so that asCanvasConnectorError
// finds it again also when it is wrapped by other failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

// Codes of the connector vocabulary.
namespace code {
inline constexpr const char* kNotFound = "CONNECTOR_NOT_FOUND";
inline constexpr const char* kNotAvailable = "CONNECTOR_NOT_AVAILABLE";
inline constexpr const char* kInvalidRequest = "CONNECTOR_INVALID_REQUEST";
inline constexpr const char* kDisabled = "CONNECTOR_DISABLED";
inline constexpr const char* kConnectFailed = "CONNECTOR_CONNECT_FAILED";
inline constexpr const char* kManifestRefreshFailed = "CONNECTOR_MANIFEST_REFRESH_FAILED";
inline constexpr const char* kDisconnectFailed = "CONNECTOR_DISCONNECT_FAILED";
inline constexpr const char* kNotConnected = "CONNECTOR_NOT_CONNECTED";
inline constexpr const char* kToolNotFound = "CONNECTOR_TOOL_NOT_FOUND";
inline constexpr const char* kToolManifestStale = "CONNECTOR_TOOL_MANIFEST_STALE";
inline constexpr const char* kContextRequired = "CONNECTOR_CONTEXT_REQUIRED";
inline constexpr const char* kContextStale = "CONNECTOR_CONTEXT_STALE";
inline constexpr const char* kApprovalRequired = "CONNECTOR_APPROVAL_REQUIRED";
inline constexpr const char* kFullAccessRequired = "FULL_ACCESS_REQUIRED";
inline constexpr const char* kCanvasProjectRequired = "CANVAS_PROJECT_REQUIRED";
inline constexpr const char* kInvalidProjectPath = "INVALID_PROJECT_PATH";
inline constexpr const char* kAliasImmutable = "CONNECTOR_ALIAS_IMMUTABLE";
inline constexpr const char* kAliasConflict = "CONNECTOR_ALIAS_CONFLICT";
inline constexpr const char* kInstallFailed = "CONNECTOR_INSTALL_FAILED";
inline constexpr const char* kUninstallBusy = "CONNECTOR_UNINSTALL_BUSY";
inline constexpr const char* kUninstallFailed = "CONNECTOR_UNINSTALL_FAILED";
inline constexpr const char* kCloseFailed = "CONNECTOR_CLOSE_FAILED";
inline constexpr const char* kUninstallUnsafePath = "CONNECTOR_UNINSTALL_UNSAFE_PATH";
inline constexpr const char* kUninstallUnsupported = "CONNECTOR_UNINSTALL_UNSUPPORTED";
inline constexpr const char* kAccessLevelInsufficient = "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT";
inline constexpr const char* kAgentMethodNotAllowed = "CONNECTOR_AGENT_METHOD_NOT_ALLOWED";
inline constexpr const char* kAgentInvalidJSON = "CONNECTOR_AGENT_INVALID_JSON";
inline constexpr const char* kAgentBadVersion = "CONNECTOR_AGENT_BAD_VERSION";
inline constexpr const char* kAgentInvalidRequest = "CONNECTOR_AGENT_INVALID_REQUEST";
inline constexpr const char* kAgentInvalidWorkspace = "CONNECTOR_AGENT_INVALID_WORKSPACE";
inline constexpr const char* kAgentForbidden = "CONNECTOR_AGENT_FORBIDDEN";
inline constexpr const char* kAgentOriginRejected = "CONNECTOR_AGENT_ORIGIN_REJECTED";
inline constexpr const char* kAgentUnauthorized = "CONNECTOR_AGENT_UNAUTHORIZED";
inline constexpr const char* kTimeout = "CONNECTOR_TIMEOUT";
inline constexpr const char* kCallFailed = "CONNECTOR_CALL_FAILED";
inline constexpr const char* kInstanceUnsupported = "CONNECTOR_INSTANCE_UNSUPPORTED";
inline constexpr const char* kRuntimeNotReady = "CONNECTOR_RUNTIME_NOT_READY";
inline constexpr const char* kRuntimeUpdateFailed = "CONNECTOR_RUNTIME_UPDATE_FAILED";
inline constexpr const char* kJobFailed = "CONNECTOR_JOB_FAILED";
inline constexpr const char* kJobCanceled = "JOB_CANCELED";
inline constexpr const char* kJobInterrupted = "JOB_INTERRUPTED";
inline constexpr const char* kJobNotFound = "JOB_NOT_FOUND";
inline constexpr const char* kQueueFull = "CONNECTOR_QUEUE_FULL";
inline constexpr const char* kManagerClosed = "CONNECTOR_MANAGER_CLOSED";
inline constexpr const char* kSSHTCPUnreachable = "SSH_TCP_UNREACHABLE";
inline constexpr const char* kSSHAuthFailed = "SSH_AUTH_FAILED";
inline constexpr const char* kSSHSFTPUnavailable = "SSH_SFTP_UNAVAILABLE";
inline constexpr const char* kSSHInvalidConfig = "SSH_INVALID_CONFIG";
inline constexpr const char* kSSHCredentialMissing = "SSH_CREDENTIAL_MISSING";
inline constexpr const char* kSSHCommandFailed = "SSH_COMMAND_FAILED";
inline constexpr const char* kSSHHostTrustRequired = "SSH_HOST_TRUST_REQUIRED";
inline constexpr const char* kSSHHostKeyMismatch = "SSH_HOST_KEY_MISMATCH";
inline constexpr const char* kSSHPathNotAllowed = "SSH_PATH_NOT_ALLOWED";
inline constexpr const char* kSSHApplicationNotAllowed = "SSH_APPLICATION_NOT_ALLOWED";
}  // namespace code

struct canvasConnectorError {
  std::string Code;
  std::string Message;
  std::string ConnectorID;
  bool Recoverable = false;
  std::optional<Error> Cause;
  json Details;  // an object, or null for none

  // The trimmed message when not blank, else the cause's text, else the trimmed code.
  std::string text() const;
  Error toError() const;
};

// A connector error with code and message trimmed and the instance id trimmed and
// lower-cased; no details.
Error newCanvasConnectorError(std::string_view code, std::string_view message,
                              std::string_view instanceID, bool recoverable,
                              std::optional<Error> cause = std::nullopt);

// The refusal of an SSH tool the instance's access level does not allow, with the details
// tool, required and current.
Error newCanvasConnectorAccessLevelError(std::string_view instanceID, std::string_view toolName,
                                         std::string_view currentAccessLevel);

// The first connector error in the failure, its causes and the errors joined into it.
std::optional<canvasConnectorError> asCanvasConnectorError(const Error& err);

// The SSH host key is not trusted yet: carries the presented key's fingerprint.
Error canvasSSHHostKeyTrustError(std::string_view fingerprint);
// The SSH host key differs from the trusted one.
Error canvasSSHHostKeyMismatchError(std::string_view expected, std::string_view actual);
struct canvasSSHHostKeyMismatch {
  std::string Expected;
  std::string Actual;
};
// The fingerprint of a trust error in the failure's chain.
std::optional<std::string> asCanvasSSHHostKeyTrustError(const Error& err);
std::optional<canvasSSHHostKeyMismatch> asCanvasSSHHostKeyMismatchError(const Error& err);

struct canvasConnectorClassification {
  std::string code;
  std::string message;
  bool recoverable = false;
};
// Turns any failure into (code, message, recoverable); nullptr or an empty error is none.
canvasConnectorClassification classifyCanvasConnectorError(const Error* err,
                                                            std::string_view fallbackCode);
inline canvasConnectorClassification classifyCanvasConnectorError(const Error& err,
                                                                   std::string_view fallbackCode) {
  return classifyCanvasConnectorError(&err, fallbackCode);
}

// The body of a failed connector tool result: code, message, connectorId, recoverable, the
// connector error's own details and, for the codes that the settings can fix,
// suggestedAction.
json canvasConnectorErrorDetails(const Error& err, std::string_view instanceID,
                                 std::string_view fallbackCode);

}  // namespace quarnel::connectors
