/*
 * Maps the code of a failed operation to an HTTP status by scanning one constant table.
 * bindingStatus picks one error out of the failure's chain and passes its code to
 * bindingStatusOfCode, which compares it with the rows from top to bottom; a code without a row
 * falls through to 500. The table is built at compile time and neither function keeps state
 * between calls. A new code for a failure the caller brought about needs a row here, else it is
 * answered as a fault.
 */
#include "app/shell/binding_status.h"

#include <array>
#include <utility>

namespace quarnel::app {

namespace {

// One row of the table. It is an aggregate without constructors, so the brace pairs below fill it
// in order at compile time and the structured binding in bindingStatusOfCode can take it apart.
struct CodeStatus {
  // A view, not a copy: it points at a string literal or at one of the header's constants, which
  // last as long as the program.
  std::string_view code;
  // The rows use 400, 403, 404, 409 and 413; 500 has no rows, as it is the answer when the scan
  // finds nothing.
  int status;
};

// Codes of failures the caller brought about, by the status they are answered with. A code
// not listed here is a fault (500).
constexpr auto kCodeStatuses = std::to_array<CodeStatus>({
    // 400: input the operation refuses as it stands.
    {kInvalidArgumentCode, 400},
    {"BINARY_READ_REQUIRED", 400},
    {"CANVAS_PROJECT_REQUIRED", 400},
    {"COMPUTE_INVALID_BASE_URL", 400},
    {"COMPUTE_INVALID_REQUEST", 400},
    {"COMPUTE_TEMPLATE_INVALID", 400},
    {"COMPUTE_WORKFLOW_INVALID", 400},
    {"CONNECTOR_INVALID_REQUEST", 400},
    {"DATA_INVALID_REQUEST", 400},
    {"DATA_SOURCE_INVALID", 400},
    {"DUCKDB_NOT_ONE_STATEMENT", 400},
    {"EMPTY_BATCH", 400},
    {"EXTERNAL_FILE_PARAMETER_REQUIRED", 400},
    {"HASH_PRECONDITION_REQUIRED", 400},
    {"INVALID_ACTION", 400},
    {"INVALID_BATCH", 400},
    {"INVALID_BATCH_MAPPING", 400},
    {"INVALID_CHUNK", 400},
    {"INVALID_CHUNK_INDEX", 400},
    {"INVALID_CHUNK_SIZE", 400},
    {"INVALID_DIRECTION", 400},
    {"INVALID_EXTERNAL_FILE", 400},
    {"INVALID_FILE", 400},
    {"INVALID_FILE_NAME", 400},
    {"INVALID_FILE_REF", 400},
    {"INVALID_OFFSET", 400},
    {"INVALID_PAYLOAD", 400},
    {"INVALID_PROJECT_PATH", 400},
    {"INVALID_REQUEST", 400},
    {"INVALID_RUNTIME_PROCESS_OPERATION", 400},
    {"INVALID_SHA256", 400},
    {"INVALID_TARGET_PATH", 400},
    {"INVALID_TEXT_RANGE", 400},
    {"INVALID_UPLOAD", 400},
    {"INVALID_UPLOAD_SIZE", 400},
    {"INVALID_URL", 400},
    {"MIME_TYPE_MISMATCH", 400},
    {"PATH_IS_DIRECTORY", 400},
    {"SKILL_NOT_SELECTED", 400},
    {"SKILL_PATH_INVALID", 400},
    {"SQLITE_NOT_ONE_STATEMENT", 400},
    {"SSH_INVALID_CONFIG", 400},
    {"STORED_QUERY_NOT_ONE_STATEMENT", 400},
    {"STORED_QUERY_NOT_READ_ONLY", 400},
    {"TEXT_ENCODING_UNSUPPORTED", 400},
    // 403: refused by a permission, a policy or a feature switched off.
    {"ABSOLUTE_PATH_REQUIRES_FULL_ACCESS", 403},
    {"AI_BRIDGE_DISABLED", 403},
    {"AI_FEATURE_DISABLED", 403},
    {"AI_PERMISSION_DENIED", 403},
    {"AI_PERMISSION_NOT_DECLARED", 403},
    {"AI_PERMISSION_REQUIRED", 403},
    {"BROWSER_ACTION_DENIED", 403},
    {"BROWSER_DOMAIN_DENIED", 403},
    {"BROWSER_PERMISSION_DENIED", 403},
    {"BROWSER_POLICY_DENIED", 403},
    {"BROWSER_SUBMISSION_BLOCKED", 403},
    {"BROWSER_TARGET_DENIED", 403},
    {"CANVAS_IMPORT_NOT_ALLOWED", 403},
    {"CHANNEL_DISABLED", 403},
    {"COMMAND_NOT_ALLOWED", 403},
    {"COMPUTE_TEMPLATE_DISABLED", 403},
    {"CONNECTOR_ACCESS_LEVEL_INSUFFICIENT", 403},
    {"CONNECTOR_DISABLED", 403},
    {"DATA_BRIDGE_DISABLED", 403},
    {"DATA_PERMISSION_DENIED", 403},
    {"DATA_PERMISSION_NOT_DECLARED", 403},
    {"DATA_PERMISSION_REQUIRED", 403},
    {"DELETE_NOT_ALLOWED", 403},
    {"DOMAIN_DENIED", 403},
    {"ENV_KEY_NOT_ALLOWED", 403},
    {"EXTENSION_NOT_ALLOWED", 403},
    {"EXTERNAL_ROOT_AUTHORIZATION_REQUIRED", 403},
    {"FILE_TYPE_NOT_ALLOWED", 403},
    {"FULL_ACCESS_REQUIRED", 403},
    {"NETWORK_NOT_ALLOWED", 403},
    {"NOTIFICATION_DISABLED", 403},
    {"NOTIFICATION_PERMISSION_NOT_DECLARED", 403},
    {"NOTIFICATION_PERMISSION_REQUIRED", 403},
    {"PATH_OUTSIDE_ROOT", 403},
    {"PATH_TRAVERSAL_BLOCKED", 403},
    {"PERMISSION_DENIED", 403},
    {"READ_NOT_ALLOWED", 403},
    {"READ_ONLY", 403},
    {"RECOVERY_FORBIDDEN", 403},
    {"ROOT_ALIAS_NOT_ALLOWED", 403},
    {"SCHEDULE_PERMISSION_DENIED", 403},
    {"SKILL_ACCESS_DENIED", 403},
    {"SSH_APPLICATION_NOT_ALLOWED", 403},
    {"SSH_HOST_KEY_MISMATCH", 403},
    {"SSH_HOST_TRUST_REQUIRED", 403},
    {"SSH_PATH_NOT_ALLOWED", 403},
    {"SYMLINK_OUTSIDE_PROJECT", 403},
    {"TRANSFER_FORBIDDEN", 403},
    {"URL_NOT_ALLOWED", 403},
    {"WRITE_NOT_ALLOWED", 403},
    {"WRITE_PERMISSION_DENIED", 403},
    // 404: what the call names is not there (or no longer).
    {"APP_NOT_FOUND", 404},
    {"BATCH_NOT_FOUND", 404},
    {"CANVAS_NOT_FOUND", 404},
    {"CHANNEL_NOT_FOUND", 404},
    {"CONNECTOR_NOT_FOUND", 404},
    {"CONNECTOR_TOOL_NOT_FOUND", 404},
    {"DATA_RESOURCE_NOT_FOUND", 404},
    {"FEATURE_DELETED", 404},
    {"FEATURE_NOT_FOUND", 404},
    {"FILE_REMOVED", 404},
    {"JOB_NOT_FOUND", 404},
    {"MESSAGE_DELETED", 404},
    {"PATH_NOT_FOUND", 404},
    {"PROCESS_NOT_FOUND", 404},
    {"SECRET_NOT_FOUND", 404},
    {"SKILL_NOT_FOUND", 404},
    {"STAGED_FILE_NOT_FOUND", 404},
    {"TRANSFER_NOT_FOUND", 404},
    {"TTS_REFERENCE_NOT_FOUND", 404},
    {"UPLOAD_NOT_FOUND", 404},
    {"VOICE_NOT_FOUND", 404},
    // 409: the state does not allow it now (changed meanwhile, already there, busy, in use),
    // or the user cancelled it.
    {kCancelledCode, 409},
    {"AI_CANCELED", 409},
    {"BROWSER_BUSY", 409},
    {"BROWSER_NAVIGATION_CHANGED", 409},
    {"CANVAS_DIRECTORY_CHANGED", 409},
    {"CHUNK_CONFLICT", 409},
    {"COMMAND_CANCELLED", 409},
    {"COMPUTE_INSTANCE_IN_USE", 409},
    {"CONNECTOR_ALIAS_CONFLICT", 409},
    {"CONNECTOR_ALIAS_IMMUTABLE", 409},
    {"CONNECTOR_CONTEXT_STALE", 409},
    {"CONNECTOR_TOOL_MANIFEST_STALE", 409},
    {"CONNECTOR_UNINSTALL_BUSY", 409},
    {"EXPORT_BUSY", 409},
    {"FILE_ALREADY_EXISTS", 409},
    {"FILE_CHANGED", 409},
    {"FORM_CHANGED", 409},
    {"HASH_PRECONDITION_FAILED", 409},
    {"JOB_CANCELED", 409},
    {"MCP_PORT_IN_USE", 409},
    {"MESSAGE_ID_USED", 409},
    {"NAVIGATION_CHANGED", 409},
    {"OFFSET_CONFLICT", 409},
    {"PORT_IN_USE", 409},
    {"PROJECT_ALREADY_EXISTS", 409},
    {"REQUEST_CONFLICT", 409},
    {"SESSION_CHANGED", 409},
    {"SOURCE_CHANGED", 409},
    {"STALE_CANVAS_ID", 409},
    // 413: more than the operation takes.
    {"AI_PAYLOAD_TOO_LARGE", 413},
    {"BATCH_BYTE_LIMIT_EXCEEDED", 413},
    {"BATCH_FILE_LIMIT_EXCEEDED", 413},
    {"FILE_TOO_LARGE", 413},
    {"FILE_TOO_LARGE_USE_PATH", 413},
});

}  // namespace

// Compares whole codes, with case, so a longer code needs a row of its own:
// FILE_TOO_LARGE_USE_PATH does not match the row of FILE_TOO_LARGE and has its own 413. An empty
// code equals no row and gives 500.
int bindingStatusOfCode(std::string_view code) {
  for (const auto& [c, status] : kCodeStatuses) {
    // The first match ends the scan, so a code entered twice would get the status of its upper row
    // and the lower one would have no effect.
    if (c == code) return status;
  }
  return 500;
}

// An error without a code that wraps one coded FILE_CHANGED is answered 409, since the search
// passes over the uncoded wrapper.
int bindingStatus(const Error& err) {
  // The search stops at the first non-empty code even when the table lacks it: an outer code
  // without a row around an inner PATH_NOT_FOUND gives 500, not 404. Putting a new code on a
  // wrapper can therefore change the status.
  const Error* coded = err.Find([](const Error& e) { return !e.code().empty(); });
  // Null means that no error in the chain carries a code, so there is nothing to look up.
  return coded == nullptr ? 500 : bindingStatusOfCode(coded->code());
}

}  // namespace quarnel::app
