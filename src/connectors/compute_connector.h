// The compute-server (ComfyUI) connector's pieces the connector framework relies on: the check
// of a server's base URL (compute/comfyui_network.h), the stable tools of the logical
// instance and the summaries agents are shown (compute/compute_tools.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/url.h"
#include "connectors/compute/comfyui_network.h"

namespace quarnel::connectors {

// The twelve stable tools of the logical compute connector, each {name, description,
// inputSchema}, in their published order; a new list on every call.
std::vector<json> canvasComputeStableTools();
// The stable tool a name means: trimmed, a leading "cx_compute__" dropped, the rest equal to
// a stable tool's name exactly; the bare action name and its record.
std::optional<std::pair<std::string, json>> canvasComputeStableTool(std::string_view toolName);

struct CanvasConnectorSnapshot;

// The connected compute servers as agents see them: items of connector "compute" other than
// the logical "compute" whose state is "connected", in snapshot order, each {serverId, name,
// description, templateCount (enabled bindings of its compute configuration)}.
json computeAgentServers(const CanvasConnectorSnapshot& snapshot);
// The compute block agents are shown for a list of servers.
json computeAgentSummary(const json& servers);

}  // namespace quarnel::connectors
