// Connector tool lists: sanitising and normalising the tools a server or driver lists, their
// hash, the public names agents call ("cx_" + connector part + "__" + tool part), and the
// paged listing of an MCP session. A tool is an MCP Tool object in its wire form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::mcp {
class ClientSession;
}

namespace quarnel::connectors {

using CanvasConnectorToolList = std::vector<json>;

// The most tools/list requests one listing sends.
inline constexpr int kMaxToolListPages = 100;
// The longest public tool name.
inline constexpr size_t kMaxPublicToolNameChars = 96;

// None for a missing tool or a blank name; else a copy with the name trimmed, a non-object
// input schema replaced by {"type":"object","additionalProperties":true} and an output
// schema of another type than "object" removed.
std::optional<json> sanitizeCanvasConnectorTool(const json& tool);
// Sanitises, drops repeats of a name (the first stays) and sorts by name (stable).
CanvasConnectorToolList normalizeCanvasConnectorTools(const CanvasConnectorToolList& tools);
// A deep copy, normalised.
CanvasConnectorToolList cloneCanvasConnectorTools(const CanvasConnectorToolList& tools);
// SHA-256 of the canonical JSON (keys sorted, compact) of the normalised list: 64 hex digits.
std::string canvasConnectorToolManifestHash(const CanvasConnectorToolList& tools);

// The public name of a tool of an instance.
std::string canvasConnectorPublicToolNameForInstance(std::string_view instanceID,
                                                     std::string_view alias,
                                                     std::string_view toolName);
// Public name -> upstream name for every tool of the list (a later tool wins a clash).
std::map<std::string, std::string> canvasConnectorPublicToolMapForInstance(
    std::string_view instanceID, std::string_view alias, const CanvasConnectorToolList& tools);

// Every page of the session's tools/list (at most 100 requests), sanitised and sorted by
// name; any failed page fails the listing. No session: "MCP session 不可用".
Result<CanvasConnectorToolList> listAllCanvasConnectorTools(const CancelToken& cancel,
                                                            mcp::ClientSession* session);

}  // namespace quarnel::connectors
