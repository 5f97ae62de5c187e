// What an MCP request body says about the work it asks for: the tool a request names and
// the canvas it names, read before the MCP handler runs so that the Canvas can count the
// call as active on that canvas. Also the request id a client put in the headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/net/http.h"

namespace quarnel::mcp {

// A (tool name, canvas id) pair of trimmed texts, either possibly empty. Only a hint with a
// tool name counts as activity.
struct canvasMCPActivityHint {
  std::string toolName;
  std::string canvasID;
};

// The hint of a request that has a body and whose method is neither GET nor DELETE; an empty
// hint otherwise. The body is only read: the MCP handler receives the same bytes.
canvasMCPActivityHint canvasMCPActivityHintFromRequest(const net::HttpRequest& request);
// Blank or non-JSON bytes give an empty hint; a batch gives the first element that names a
// canvas (with its own tool name), else the first tool name with no canvas; anything else
// the hint of the value itself.
canvasMCPActivityHint canvasMCPActivityHintFromBody(std::string_view body);
// params.name, and params.arguments.canvasId or, when that is blank, targetCanvasId. The
// JSON-RPC method is not looked at. A value that is not an object gives an empty hint.
canvasMCPActivityHint canvasMCPActivityHintFromEnvelope(const json& value);
// The object under the key, also when it is given as a string holding a JSON object.
std::optional<json> canvasMCPActivityMapField(const json& object, std::string_view key);
// The string under the key, trimmed; "" for anything else.
std::string canvasMCPActivityStringField(const json& object, std::string_view key);

// "X-Quarnel-Request-ID", else "X-Request-ID", trimmed; "" when neither is given.
std::string canvasMCPRequestIDFromHeaders(const net::Headers& headers);

}  // namespace quarnel::mcp
