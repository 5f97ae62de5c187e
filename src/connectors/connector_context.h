// Context receipts and the values a connector call carries.
//
// An instance whose AI context ("给 AI 的话") is set accepts calls only with the receipt
// handed out with its current text; a call presents it in the MCP request's metadata, through
// the receipts its MCP session has read (the Canvas keeps those), or carried in the call
// context by the agent endpoint. Also here: the project of a call and the resolution of
// project paths for connectors that read or write project files, and the check of a
// workspace root named by a local agent.
#pragma once

#include <string>
#include <string_view>

#include "base/dir_handle.h"
#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_runtime.h"

namespace quarnel::mcp {
struct ToolCallContext;
}

namespace quarnel::connectors {

// The metadata key a receipt travels under and the tool that confirms one.
inline constexpr const char* kConnectorContextReceiptMetaKey = "quarnel.contextReceipt";
inline constexpr const char* kConnectorContextConfirmTool = "confirm_connector_context";

// A copy of the call context carrying the trimmed receipt.
canvasConnectorCallContext withCanvasConnectorContextReceipt(canvasConnectorCallContext ctx,
                                                             std::string_view receipt);
// The carried receipt, trimmed, or "".
std::string canvasConnectorContextReceiptFrom(const canvasConnectorCallContext& ctx);
// A copy of the call context carrying the project of the call.
canvasConnectorCallContext withCanvasConnectorToolCallContext(canvasConnectorCallContext ctx,
                                                              CanvasConnectorToolCallContext project);
// The carried project when its canvas id and root are not blank, else CANVAS_PROJECT_REQUIRED
// "当前没有打开的 Canvas 项目" (recoverable).
Result<CanvasConnectorToolCallContext> canvasConnectorToolCallContextFrom(const canvasConnectorCallContext& ctx);
// The project context's JSON form: canvasId, projectId, projectName (left out when empty).
ordered_json canvasConnectorToolCallContextToJSON(const CanvasConnectorToolCallContext& project);

struct canvasConnectorProjectFile {
  std::string relativePath;  // clean, relative to the project root ("." for the root itself)
  std::string absolutePath;
};
// A project-relative path resolved under the call's project root: the root must be set and
// not the file-system root (CANVAS_PROJECT_REQUIRED "当前 Canvas 没有可写的项目工作区");
// "" and "." mean the root itself only when `allowDot`; the path is normalised as every
// Canvas file operation does (INVALID_PROJECT_PATH "必须使用当前 Canvas 内的相对路径"), joined
// ("项目路径越界") and must stay inside the root with links resolved ("项目路径包含越界符号链接").
// The INVALID_PROJECT_PATH errors are not recoverable and keep the failure as cause.
Result<canvasConnectorProjectFile> canvasConnectorProjectPath(const CanvasConnectorToolCallContext& project,
                                                              bool allowDot, std::string_view relativePath);

// The folder `file` (a path from canvasConnectorProjectPath) opened from the project root's
// handle, made with its missing parents when `create`, every folder on the way inside the
// root once opened (canvas_tools::openCanvasProjectFolder): a folder swapped for a link after
// the path was checked fails with the same INVALID_PROJECT_PATH "项目路径包含越界符号链接".
// Writers act relative to the descriptor from here on.
Result<ContainedDir> openCanvasConnectorProjectFolder(const CanvasConnectorToolCallContext& project,
                                                      const canvasConnectorProjectFile& file, bool create);

// A workspace root a local agent names: absolute, an existing folder, not the file-system
// root once links are resolved; the cleaned resolved folder. Plain errors.
Result<std::string> validateExternalConnectorWorkspaceRoot(std::string_view path);

// The session key of an MCP request: its trimmed session id, or "" without a request or id.
// (Every session of the Canvas MCP server has an id, so no other form is needed.)
std::string canvasMCPConnectorSessionKey(const mcp::ToolCallContext* request);
// The receipt for the instance in the request's "_meta": the first non-blank text of, in
// order, the top-level keys "quarnel.contextReceipt", "quarnelContextReceipt",
// "connectorContextReceipt", "contextReceipt"; then inside each object "quarnel", "quarNel",
// "connectorContext" the keys "contextReceipt", "connectorContextReceipt" and the instance's
// key inside their "contextReceipts" and "connectorContextReceipts" objects; then the
// instance's key inside the top-level "contextReceipts" and "connectorContextReceipts".
// Values that are not texts are passed over. Trimmed; "" when none.
std::string canvasConnectorContextReceiptFromMCPMeta(const mcp::ToolCallContext* request,
                                                     std::string_view instanceID);
// The same over a metadata object.
std::string canvasConnectorContextReceiptFromMeta(const json& meta, std::string_view instanceID);

}  // namespace quarnel::connectors
