#include "connectors/compute_connector.h"

#include "base/strings.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {

namespace {
constexpr const char* kComputeInvalidBaseURL = "COMPUTE_INVALID_BASE_URL";
}  // namespace

Result<net::URL> validCanvasComputeBaseURL(std::string_view text) {
  const std::string raw = TrimSpace(text);
  auto parsed = net::ParseURL(raw);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    std::optional<Error> cause;
    if (!parsed) cause = parsed.error();
    return Fail(newCanvasConnectorError(kComputeInvalidBaseURL, "Base URL 必须是有效的 http 或 https 地址",
                                        "compute", true, cause));
  }
  if (parsed->hasUser || parsed->forceQuery || !parsed->rawQuery.empty() ||
      raw.find('#') != std::string::npos) {
    return Fail(newCanvasConnectorError(kComputeInvalidBaseURL, "Base URL 不能包含账号、查询参数或片段",
                                        "compute", true));
  }
  return *parsed;
}

std::vector<json> canvasComputeStableTools() { return {}; }

std::optional<std::pair<std::string, json>> canvasComputeStableTool(std::string_view toolName) {
  std::string name = TrimSpace(toolName);
  if (HasPrefix(name, "cx_compute__")) name = name.substr(std::string_view("cx_compute__").size());
  for (const auto& tool : canvasComputeStableTools()) {
    if (tool.is_object() && tool.value("name", std::string()) == name) return std::make_pair(name, tool);
  }
  return std::nullopt;
}

}  // namespace quarnel::connectors
