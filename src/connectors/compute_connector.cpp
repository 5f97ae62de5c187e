#include "connectors/compute_connector.h"

#include "base/strings.h"

namespace quarnel::connectors {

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
