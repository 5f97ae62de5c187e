// What agents are shown of connectors and how a refused connector call answers them: the
// instance summaries of the work context with the permission in force, the cloud services
// agents may address, the patterns of the `a_connector` catalogue, and the tool result a
// refused call gets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_snapshot.h"
#include "mcp/tool.h"

namespace quarnel::connectors {

// The Canvas permission word of a stored level: "read-only" (1), "full-access" (6), else
// "workspace-write".
std::string canvasConnectorCanvasPermission(int level);
// The connector permission word: the access level, or "connector_default" when blank.
std::string canvasConnectorPermission(const CanvasConnector& item);

// One instance as the work context shows it, with the three permission words. The logical
// "compute" item carries the compute agent summary over the servers of `snapshot` (none when
// null) and the number of stable compute tools; "cloudmodels" its fixed summary.
json safeConnectorSummaryWithPermission(std::string_view canvasPermission, std::string_view connectorPermission,
                                        std::string_view effectivePermission, const CanvasConnector& item,
                                        const CanvasConnectorSnapshot* snapshot = nullptr);

// The fixed summary of the logical cloud-model connector (without its services).
json cloudModelsAgentSummary();

// The cloud services agents may address: connected "cloudmodels" service instances with at
// least one stored example, sorted by serviceId.
json cloudServiceAgentRoutes(const CanvasConnectorSnapshot& snapshot);

// The catalogue's pattern rule: at most 128 bytes, beginning "cx_" exactly, no "*" but one
// optional final one.
bool canvasConnectorToolPatternValid(std::string_view pattern);
// A pattern ending in "*" matches names beginning with the rest; any other only itself. Both
// case-sensitive.
bool canvasConnectorToolNameMatch(std::string_view pattern, std::string_view name);

// A refused connector call as a tool result marked as an error: structured content
// {"ok": false, "error": details} and the same JSON as its one text item.
mcp::ToolResult canvasConnectorRawMCPFailure(const Error& err, std::string_view instanceID,
                                             std::string_view fallbackCode);

}  // namespace quarnel::connectors
