// The compute connector on the Canvas MCP server: its twelve stable tools under
// "cx_compute__" and the bridge `a_compute` for clients that cached an early tool list. Both
// go through the connector call gate without holding the Canvas lock, and answer every
// failure with the connector failure result.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "canvas_tools/tool_schema.h"
#include "connectors/compute/compute_tools.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "connectors/connector_tools.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

namespace cx = connectors;

// Goes to the failure builder together with the gate's error, for the stable tools and the bridge
// alike.
constexpr const char* kComputeCallFailed = "COMPUTE_CALL_FAILED";
constexpr const char* kComputeBridgeDescription =
    "Early-manifest AI compute bridge. Set action to a stable compute action (server_list, template_list, "
    "template_read, node_info, models, upload_file, workflow_run, job_get, job_list, job_wait, job_wait_batch, or "
    "job_cancel) and put that action's normal parameters in arguments. Use when canonical cx_compute__* tools are not "
    "visible; Pass the explicit serverId and templateId; Quarnel supplies the current Canvas workspace.";

// A missing key, a non-string value and a definition that is not an object all read as "", so
// callers test for blank text alone. A numeric title, for example, counts as no title.
std::string textField(const json& tool, const char* key) {
  if (!tool.is_object()) return "";
  auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Collects one tool for each stable definition and hands them over in a single AddTools call. A
// refusal is logged and not returned, so the caller does not learn of it. The handlers keep
// `this`, so the gate must outlive the server's use of them.
void CanvasConnectorGate::registerCanvasComputeTools(mcp::Server* server) {
  if (server == nullptr) return;
  std::vector<mcp::Tool> tools;
  for (const auto& definition : cx::canvasComputeStableTools()) {
    const std::string action = textField(definition, "name");
    mcp::Tool tool;
    // Clients see the public name built for the "default" instance; the gate call below takes the
    // bare action instead, which is why both are kept.
    tool.name = cx::canvasConnectorPublicToolNameForInstance(cx::kComputeConnectorID, "default", action);
    const std::string title = textField(definition, "title");
    // A title of spaces alone falls back to the action name. A title with text is used as it
    // stands, untrimmed.
    tool.title = TrimSpace(title).empty() ? action : title;
    tool.description = "[AI Compute Connector] " + TrimSpace(textField(definition, "description"));
    if (auto it = definition.find("inputSchema"); it != definition.end()) tool.input_schema = *it;
    // The dispatcher decodes and checks the arguments itself.
    tool.skip_input_validation = true;
    tool.skip_output_validation = true;
    // `action` is captured by value because the loop's string is gone when the handler runs. The
    // handler ignores its second parameter and encodes ctx.arguments again for the gate.
    tool.handler = [this, action](mcp::ToolCallContext& ctx, const json&) -> Result<mcp::ToolResult> {
      return connectorBridgeCall(ctx, cx::kComputeConnectorID, action, EncodeJSON(ctx.arguments, -1),
                                 kComputeCallFailed);
    };
    tools.push_back(std::move(tool));
  }
  if (auto st = server->AddTools(std::move(tools)); !st) {
    log::Error(fmt::format("canvas: registering the compute tools failed: {}", st.error().text()));
  }
}

// Publishes one tool that takes the action from its arguments. Unlike the stable tools, it leaves
// both validation flags at their defaults.
void CanvasConnectorGate::registerCanvasComputeToolBridge(mcp::Server* server) {
  if (server == nullptr) return;
  mcp::Tool tool;
  tool.name = cx::kComputeBridgeTool;
  tool.description = kComputeBridgeDescription;
  if (const canvas_tools::canvasToolRecord* record = canvas_tools::canvasToolInputRecord("canvasComputeToolBridgeInput")) {
    tool.input_schema = canvas_tools::canvasToolRecordSchema(*record);
  }
  tool.handler = [this](mcp::ToolCallContext& ctx, const json& args) -> Result<mcp::ToolResult> {
    // A missing or non-string action becomes "" and goes through the same lookup as a misspelt
    // one, so the lookup alone decides what is refused.
    const std::string action = args.is_object() && args.contains("action") && args["action"].is_string()
                                   ? args["action"].get<std::string>()
                                   : std::string();
    // The lookup comes before the arguments are read, so an unknown action is answered without
    // encoding anything.
    auto stable = cx::canvasComputeStableTool(action);
    if (!stable) {
      Error err = cx::newCanvasConnectorError(cx::code::kToolNotFound,
                                              "未知的 AI 算力动作；请使用 get_work_context 返回的 compute actions",
                                              cx::kComputeConnectorID, true);
      return cx::canvasConnectorRawMCPFailure(err, cx::kComputeConnectorID, cx::code::kToolNotFound);
    }
    // Absent or null arguments are sent as an empty object: {"action":"models"} reaches the gate
    // with "{}". Another value, even an array, is passed on unchanged for the gate to judge.
    json arguments = json::object();
    if (args.is_object()) {
      if (auto it = args.find("arguments"); it != args.end() && !it->is_null()) arguments = *it;
    }
    auto encoded = TryEncodeJSON(arguments, -1);
    if (!encoded) {
      // The encoding error is handed over as the last argument, so the connector error is built
      // with its cause.
      Error err = cx::newCanvasConnectorError("COMPUTE_INVALID_REQUEST", "AI 算力参数无法编码", cx::kComputeConnectorID,
                                              false, encoded.error());
      return cx::canvasConnectorRawMCPFailure(err, cx::kComputeConnectorID, "COMPUTE_INVALID_REQUEST");
    }
    // The name from the stable list goes to the gate, not the client's text.
    return connectorBridgeCall(ctx, cx::kComputeConnectorID, stable->first, *encoded, kComputeCallFailed);
  };
  if (auto st = server->AddTool(std::move(tool)); !st) {
    log::Error(fmt::format("canvas: registering a_compute failed: {}", st.error().text()));
  }
}

}  // namespace quarnel::canvas
