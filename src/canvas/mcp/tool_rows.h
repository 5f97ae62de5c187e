// A Canvas tool as one row: its name, description, input record, output schema, handler
// pattern, output function, call kind and text rendering. The patterns are the shapes every
// Canvas tool handler takes:
// - locked: the Canvas lock held for writing around the output function and the record of the
//   call; the text rendering of the output as the result's content;
// - locked, named client: the same, with the source client resolved first from the call's own
//   `sourceClient` argument and handed to the output function with that raw argument;
// - unlocked read: the output function runs without the Canvas lock (it takes what it needs,
//   for reading wherever it can), then the call is recorded under the lock held for reading;
// - unlocked full result: the same for an output function answering a whole tool result
//   (image content), returned as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "mcp/tool.h"

namespace quarnel::canvas {

enum class canvasToolPattern { kLocked, kLockedNamedClient, kUnlockedRead, kUnlockedFullResult };

// What a full-result output function answers: the result (none: the output's JSON), the output
// map and the failure (empty on success).
struct canvasFullToolOutput {
  std::optional<mcp::ToolResult> result;
  json output;
  Error error;
};

struct canvasToolRow {
  std::string name;
  std::string description;
  std::string inputRecord;  // a record of canvas_tools::canvasToolInputRecord
  json outputSchema;        // null: none
  canvasToolPattern pattern = canvasToolPattern::kLocked;
  // The output function of the pattern: `output` for locked and unlocked reads, `named` and
  // `full` for theirs.
  std::function<Result<json>(mcp::ToolCallContext& ctx, const json& args)> output;
  std::function<Result<json>(mcp::ToolCallContext& ctx, const json& args, const std::string& sourceClient,
                             const std::string& rawSourceClient)>
      named;
  std::function<canvasFullToolOutput(mcp::ToolCallContext& ctx, const json& args)> full;
  std::string callKind = "read";  // "read", "write" or "proposal"
  bool canvasCandidate = true;    // the call's canvasId names the canvas of the record
  // The text content; empty: none (the result then holds the output's JSON).
  std::function<std::string(const json& output)> render;
  // For a rendering that holds the output's "content" text whole (a file read): the pieces
  // around that text (canvas_tools::canvasReadFileToolTextAround), so that the answer takes
  // the text's escaped form from the output's encoding. None: the rendering is encoded apart.
  std::function<std::optional<std::pair<std::string, std::string>>(const json& output)> renderAround;
};

}  // namespace quarnel::canvas
