/*
 * Builds the JSON that agents receive about connectors, and the answer to a connector call that
 * was refused. An instance summary is first filled with the general fields of an item; the logical
 * connectors then overwrite or drop some of them, so that override has to stay last. Service
 * routes are a filtered and sorted view of the same snapshot. The pattern functions work as a
 * pair: the matcher does not check the shape of a pattern itself, so the validity rule has to be
 * applied separately. Nothing here keeps state between calls.
 */
#include "connectors/connector_gate.h"

#include <algorithm>

#include "base/strings.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {

namespace {

// An empty list becomes JSON null instead of [], so a reader of allowed_paths has to accept both
// null and an array.
json gateStringList(const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  return values;
}

// Starting from an object makes an empty map come out as {} and not as null.
json pathDescriptions(const std::map<std::string, std::string>& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out;
}

}  // namespace

std::string canvasConnectorCanvasPermission(int level) {
  switch (level) {
    case 1:
      return "read-only";
    case 6:
      return "full-access";
    default:
      return "workspace-write";
  }
}

std::string canvasConnectorPermission(const CanvasConnector& item) {
  std::string level = TrimSpace(item.AccessLevel);
  return level.empty() ? "connector_default" : level;
}

json cloudModelsAgentSummary() {
  return {{"workspace", "current-canvas"},
          {"canonicalToolPrefix", "cx_cloudmodels__"},
          {"fallbackTool", "a_cloudmodels"},
          {"discoveryTool", "a_connector"},
          {"genericCallTool", "a_connector"},
          {"actions",
           json::array({"service_list", "service_describe", "request", "save_output", "job_get", "job_wait",
                        "job_cancel"})}};
}

json safeConnectorSummaryWithPermission(std::string_view canvasPermission, std::string_view connectorPermission,
                                        std::string_view effectivePermission, const CanvasConnector& item,
                                        const CanvasConnectorSnapshot* snapshot) {
  json out;
  out["id"] = item.ID;
  out["instanceId"] = item.InstanceID;
  out["connectorId"] = item.ConnectorID;
  out["alias"] = item.Alias;
  // The name falls back from DisplayName to ConnectionName to Name; displayName below stays as
  // stored, even when empty.
  out["name"] = firstNonEmptyString({item.DisplayName, item.ConnectionName, item.Name});
  out["displayName"] = item.DisplayName;
  out["type"] = item.ConnectorType;
  out["description"] = firstNonEmptyString({item.MachineDescription, item.Description});
  out["available"] = item.Available;
  out["enabled"] = item.Enabled;
  out["state"] = item.State;
  out["blocker"] = item.Blocker;
  out["statusDetail"] = item.StatusDetail;
  out["driver"] = item.Driver;
  out["runtimeVersion"] = item.RuntimeVersion;
  out["runtimeHealthy"] = item.RuntimeHealthy;
  out["runtimeDevice"] = item.RuntimeDevice;
  out["host"] = item.Host;
  out["port"] = item.Port;
  out["username"] = item.Username;
  out["authMode"] = item.AuthMode;
  out["credentialConfigured"] = item.CredentialConfigured;
  // Agents learn only whether a fingerprint is stored, not its value; one made of blanks counts as
  // none.
  out["trustedHost"] = !TrimSpace(item.TrustedFingerprint).empty();
  out["accessLevel"] = item.AccessLevel;
  // Full server access shows "/" whatever paths are stored. At other levels the stored list is
  // shown, or null when it is empty.
  out["allowed_paths"] = item.AccessLevel == "full_server_access" ? json::array({"/"}) : gateStringList(item.AllowedPaths);
  out["allowed_apps"] = item.AllowedApps;
  out["allowed_services"] = item.AllowedServices;
  out["allowed_path_descriptions"] = pathDescriptions(item.AllowedPathDescriptions);
  out["canvasPermission"] = canvasPermission;
  out["connectorPermission"] = connectorPermission;
  out["effectivePermission"] = effectivePermission;
  out["toolCount"] = item.ToolsCount;
  out["manifestVersion"] = item.ManifestVersion;
  out["manifestUpdatedAt"] = item.ManifestUpdatedAt;
  out["lastErrorCode"] = item.LastErrorCode;
  out["lastError"] = item.LastError;
  out["connectedAt"] = item.ConnectedAt;
  out["updatedAt"] = item.RuntimeUpdatedAt;
  out["activeJobs"] = item.ActiveJobs;
  out["aiContext"] = item.AIContext;
  out["contextRevision"] = item.ContextRevision;
  out["contextReceipt"] = item.ContextReceipt;
  out["contextUpdatedAt"] = item.ContextUpdatedAt;
  json summary = {{"host", item.Host},           {"port", item.Port},
                  {"username", item.Username},   {"serverUrl", item.ServerURL},
                  {"connectionName", item.ConnectionName}, {"authMode", item.AuthMode}};
  if (item.TTSSettings) summary["ttsSettings"] = json::parse(canvasTTSSettingsToJSON(*item.TTSSettings).dump());
  out["summary"] = std::move(summary);

  // The whole summary object is replaced here, because it too holds host, port and username;
  // erasing just the top-level keys below would leave them visible in it.
  if (item.ConnectorID == "compute") {
    out["summary"] = computeAgentSummary(snapshot != nullptr ? computeAgentServers(*snapshot) : json::array());
    out["toolCount"] = canvasComputeStableTools().size();
    out["id"] = "compute";
    out["instanceId"] = "compute";
    out["name"] = item.Name;
    for (const char* key : {"alias", "displayName", "host", "port", "username", "authMode", "connectionName", "driver",
                            "runtimeDevice"}) {
      out.erase(key);
    }
  } else if (item.ConnectorID == "cloudmodels") {
    // The test is on ConnectorID, so single service instances also get this fixed summary, while
    // their top-level host and port fields stay.
    out["summary"] = cloudModelsAgentSummary();
  }
  return out;
}

json cloudServiceAgentRoutes(const CanvasConnectorSnapshot& snapshot) {
  std::vector<json> routes;
  for (const auto& item : snapshot.Items) {
    // The item whose ID equals the connector's own name is the logical entry, not a service, and
    // is skipped.
    if (item.ConnectorID != "cloudmodels" || item.ID == "cloudmodels" || item.State != "connected") continue;
    if (!item.CloudConfig.is_object()) continue;
    auto examples = item.CloudConfig.find("examples");
    // The array check matters for requestCount: a plain string under "examples" is not empty and
    // would count as one request.
    if (examples == item.CloudConfig.end() || !examples->is_array() || examples->empty()) continue;
    std::string description = TrimSpace(item.MachineDescription);
    if (description.empty()) description = "根据官方调用示例使用此云端服务";
    routes.push_back({{"serviceId", item.ID},
                      {"name", firstNonEmptyString({item.DisplayName, item.Alias, item.Name})},
                      {"description", description},
                      {"tool", "cx_cloudmodels__service_describe"},
                      {"requestCount", examples->size()}});
  }
  // Ids compare byte by byte, so "s10" comes before "s2"; equal ids keep their snapshot order.
  std::stable_sort(routes.begin(), routes.end(), [](const json& a, const json& b) {
    return a["serviceId"].get<std::string>() < b["serviceId"].get<std::string>();
  });
  json out = json::array();
  for (auto& r : routes) out.push_back(std::move(r));
  return out;
}

bool canvasConnectorToolPatternValid(std::string_view pattern) {
  if (pattern.size() > 128 || !HasPrefix(pattern, "cx_")) return false;
  // The first star has to be the last byte, which also rules out a second one: "cx_a*" has its
  // star at 4 of 5 bytes and passes, "cx_**" has its first at 3 and fails.
  const size_t star = pattern.find('*');
  return star == std::string_view::npos || star == pattern.size() - 1;
}

bool canvasConnectorToolNameMatch(std::string_view pattern, std::string_view name) {
  // The emptiness test guards back(), which is undefined on an empty view. A lone "*" would match
  // every name, which the "cx_" rule above excludes.
  if (!pattern.empty() && pattern.back() == '*') return HasPrefix(name, pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

mcp::ToolResult canvasConnectorRawMCPFailure(const Error& err, std::string_view instanceID,
                                             std::string_view fallbackCode) {
  json body = {{"ok", false}, {"error", canvasConnectorErrorDetails(err, instanceID, fallbackCode)}};
  mcp::ToolResult result;
  // The text is encoded before body is moved into the structured content; swapping the two would
  // encode a moved-from value.
  result.content.push_back(mcp::TextContent(EncodeJSON(body, -1)));
  result.structured_content = std::move(body);
  result.is_error = true;
  return result;
}

}  // namespace quarnel::connectors
