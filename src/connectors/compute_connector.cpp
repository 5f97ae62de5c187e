/*
 * Resolves stable tool names and builds the JSON that describes compute servers to agents. The
 * server list is derived from a connector snapshot and then handed to the summary, which embeds it
 * unchanged next to fixed guidance text.
 */
#include "connectors/compute_connector.h"

#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_snapshot.h"

namespace quarnel::connectors {

std::vector<json> canvasComputeStableTools() { return {}; }

std::optional<std::pair<std::string, json>> canvasComputeStableTool(std::string_view toolName) {
  std::string name = TrimSpace(toolName);
  // The prefix is dropped once, after trimming, so " cx_compute__x " and "x" look up the same
  // name. The returned pair holds copies, since the list searched lives only as long as the loop.
  if (HasPrefix(name, "cx_compute__")) name = name.substr(std::string_view("cx_compute__").size());
  for (const auto& tool : canvasComputeStableTools()) {
    if (tool.is_object() && tool.value("name", std::string()) == name) return std::make_pair(name, tool);
  }
  return std::nullopt;
}

json computeAgentServers(const CanvasConnectorSnapshot& snapshot) {
  json out = json::array();
  for (const auto& item : snapshot.Items) {
    if (item.ConnectorID != "compute" || item.ID == "compute" || item.State != "connected") continue;
    int64_t templates = 0;
    if (item.ComputeConfig.is_object()) {
      if (auto b = item.ComputeConfig.find("bindings"); b != item.ComputeConfig.end() && b->is_object()) {
        for (const auto& [id, binding] : b->items()) {
          // A binding without "enabled" counts as off. A configuration that is not an object, or
          // has no "bindings" object, leaves the count at 0 and the server still listed.
          if (binding.is_object() && binding.value("enabled", false)) ++templates;
        }
      }
    }
    out.push_back({{"serverId", item.ID},
                   {"name", firstNonEmptyString({item.DisplayName, item.Name})},
                   {"description", firstNonEmptyString({item.MachineDescription, item.Description})},
                   {"templateCount", templates}});
  }
  return out;
}

json computeAgentSummary(const json& servers) {
  json actions = json::array();
  for (const auto& tool : canvasComputeStableTools()) {
    // Action names keep the order of the tool list and carry no prefix; "canonicalToolPrefix"
    // tells the agent what to put in front.
    if (tool.is_object()) actions.push_back(tool.value("name", std::string()));
  }
  return {{"capabilities", json::array({"workflow.run"})},
          {"workspace", "current-canvas"},
          {"toolContract", "stable-mcp"},
          {"canonicalToolPrefix", "cx_compute__"},
          {"fallbackTool", "a_compute"},
          {"actions", std::move(actions)},
          {"servers", servers.is_array() ? servers : json::array()},
          {"workflow",
           "Read template_read, query node_info/models as needed, upload Canvas files, adjust the full API JSON, then "
           "workflow_run with explicit serverId and templateId. Saved templates are not modified by execution."}};
}

}  // namespace quarnel::connectors
