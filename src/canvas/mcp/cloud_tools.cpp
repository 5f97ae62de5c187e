// The bridge `a_cloudmodels`: one tool whose "action" selects one of the seven cloud model
// tools, for AI clients that see only the Canvas tools. The call goes through the connector
// call gate under the bare action name and answers every failure with the connector failure
// result.
#include <fmt/format.h>

#include <set>
#include <string>

#include "base/log.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "canvas_tools/tool_schema.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

namespace cx = connectors;

constexpr const char* kCloudCallFailed = "CLOUD_CALL_FAILED";
constexpr const char* kCloudBridgeDescription =
    "云端模型通用入口。先 service_list，再 service_describe 读取脱敏的官方 cURL 示例。AI 按示例构造 request；job_wait "
    "仅等待一次 HTTP 请求完成，远端任务需显式调用查询示例。使用 save_output 保存返回的文件或文本到当前 Canvas。action: "
    "service_list, service_describe, request, save_output, job_get, job_wait, job_cancel。不要直接执行 cURL。";

}  // namespace

void CanvasConnectorGate::registerCanvasCloudToolBridge(mcp::Server* server) {
  if (server == nullptr) return;
  const std::string connector(cx::kCloudConnectorID);
  mcp::Tool tool;
  tool.name = cx::kCloudBridgeTool;
  tool.description = kCloudBridgeDescription;
  if (const canvas_tools::canvasToolRecord* record = canvas_tools::canvasToolInputRecord("canvasCloudToolBridgeInput")) {
    tool.input_schema = canvas_tools::canvasToolRecordSchema(*record);
  }
  // The actions are the names of the connector's stable tools.
  std::set<std::string> actions;
  for (const auto& stable : cx::canvasCloudStableTools()) actions.insert(stable.value("name", std::string()));
  tool.handler = [this, connector, actions](mcp::ToolCallContext& ctx, const json& args) -> Result<mcp::ToolResult> {
    const std::string action = args.is_object() && args.contains("action") && args["action"].is_string()
                                   ? args["action"].get<std::string>()
                                   : std::string();
    if (!actions.contains(action)) {
      return cx::canvasConnectorRawMCPFailure(Error("未知的云端服务动作"), connector, cx::code::kToolNotFound);
    }
    json arguments = json::object();
    if (args.is_object()) {
      if (auto it = args.find("arguments"); it != args.end() && !it->is_null()) arguments = *it;
    }
    auto encoded = TryEncodeJSON(arguments, -1);
    if (!encoded) return cx::canvasConnectorRawMCPFailure(encoded.error(), connector, kCloudCallFailed);
    return connectorBridgeCall(ctx, connector, action, *encoded, kCloudCallFailed);
  };
  if (auto st = server->AddTool(std::move(tool)); !st) {
    log::Error(fmt::format("canvas: registering {} failed: {}", cx::kCloudBridgeTool, st.error().text()));
  }
}

}  // namespace quarnel::canvas
