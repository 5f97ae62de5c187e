// The file, import, command and process tools as the Canvas MCP server offers them: their
// definitions (names, descriptions, input records, annotations and `_meta`), the two shapes of
// their handlers' answers, and the failure map of the command and process tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/tool.h"

namespace quarnel::canvas {

// One tool of the group, in registration order.
struct canvasFilesystemToolDefinition {
  std::string name;
  std::string description;
  std::string inputRecord;  // the input record's name (canvas_tools::canvasToolInputRecord)
  std::string callType;     // "write", "read", "command" or "process" in the tool-call log
  json annotations;         // null: none
  json meta;                // "_meta"; null: none
};

// The 24 tools, in registration order.
const std::vector<canvasFilesystemToolDefinition>& canvasFilesystemToolDefinitions();
// The definition with this name; nullptr when unknown.
const canvasFilesystemToolDefinition* findCanvasFilesystemTool(std::string_view name);
// The MCP tool of a definition: its input schema derived from its record, the free-form
// object as output schema, its annotations and `_meta`; no handler.
mcp::Tool canvasFilesystemMCPTool(const canvasFilesystemToolDefinition& definition);

// The answer of a file, ingress, import or archive tool once its call is recorded: the result
// map as structured content (and its JSON as the one text item), or the operation's error,
// which the MCP layer turns into an error result holding the error's text.
Result<mcp::ToolResult> canvasFileToolAnswer(Result<json> output);

// The answer of a command or process tool that failed: an error result whose one text item
// comes from canvasCommandErrorToolResult, with the map (when there is one) as structured
// content. Never an error of its own, so the client sees the map.
mcp::ToolResult canvasCommandToolFailure(const std::optional<json>& map, const Error& error);

// The result map of a command or process call that failed before it produced one: a command
// result record with ok false, status "error", a fresh "cmd-" id, the trimmed canvas id, the
// normalised root alias ("canvas" for blank, "." or "canvas"), the working directory trimmed
// ("." for blank, "." or "./"), and the error as a command error record.
json canvasCommandFailureOutput(std::string_view canvasID, std::string_view rootAlias, std::string_view cwd,
                                const Error& error);

// The error result of a failed command or process call: the text is the non-blank
// `error.message` of a map whose `error` is a JSON object with that string, else the Canvas
// MCP error message of the error. Marked as an error; one text item.
mcp::ToolResult canvasCommandErrorToolResult(const json& map, const Error& error);

}  // namespace quarnel::canvas
