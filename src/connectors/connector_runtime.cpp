/*
 * Carries connector calls to the MCP session a runtime holds and rewrites the status fields of a
 * live record. Of the call context only the cancel token goes on to the session.
 */
#include "connectors/connector_runtime.h"

#include "base/strings.h"
#include "base/time.h"
#include "mcp/client.h"

namespace quarnel::connectors {

Result<json> canvasMCPConnectorRuntime::CallTool(const canvasConnectorCallContext& ctx,
                                                 std::string_view name, std::string_view arguments) {
  if (!session_) return Fail("MCP session 不可用");
  std::string args = arguments.empty() ? std::string("{}") : std::string(arguments);
  return session_->CallTool(ctx.cancel, name, args);
}

Status canvasMCPConnectorRuntime::Close() {
  if (!session_) return Ok();
  return session_->Close();
}

Result<CanvasConnectorToolList> canvasMCPConnectorRuntime::ListTools(const canvasConnectorCallContext& ctx) {
  return listAllCanvasConnectorTools(ctx.cancel, session_.get());
}

// Replaces all five texts at once, so an empty lastError or blocker wipes the one from an earlier
// state. Client, Tools, Operation and the pending fingerprint keep their values and have to be
// changed separately.
void setCanvasConnectorRuntimeState(canvasConnectorRuntime* runtime, std::string_view state,
                                    std::string_view blocker, std::string_view detail,
                                    std::string_view lastError, std::string_view lastErrorCode) {
  if (runtime == nullptr) return;
  runtime->State = TrimSpace(state);
  runtime->Blocker = TrimSpace(blocker);
  runtime->Detail = TrimSpace(detail);
  runtime->LastError = TrimSpace(lastError);
  runtime->LastErrorCode = TrimSpace(lastErrorCode);
  runtime->UpdatedAt = FormatRFC3339NanoUTC(SystemClock().Now());
}

}  // namespace quarnel::connectors
