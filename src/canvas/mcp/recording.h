// What a Canvas tool hands to the tool-call recording besides its name: the tool's output,
// from which the recording learns the canvas a call worked on and the size of its answer.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// A tool's JSON answer with its compact JSON made already (null: not made), both referred
// to: the recording takes the size of the text rather than encoding the value again.
struct CanvasMCPEncodedOutput {
  const json* value = nullptr;  // null: the value null
  const std::string* encoded = nullptr;
};

// No output; a JSON value; a proposal record; or a reference to one (a null reference to a
// proposal is an empty proposal, to a JSON value the value null). A reference must outlive the
// recording of the call: a tool's answer is referred to, not copied.
using CanvasMCPToolOutput =
    std::variant<std::monostate, json, CanvasPatchProposal, CanvasImageEditProposal, CanvasImageResultProposal,
                 const CanvasPatchProposal*, const CanvasImageEditProposal*, const CanvasImageResultProposal*,
                 const json*, CanvasMCPEncodedOutput>;

// The canvas a tool output is about: a proposal's canvasId; for a JSON object its canvasId,
// else targetCanvasId, else, for an object describing a project (non-null kind, projectType
// or rootPath), its id; each in its text form, trimmed. Anything else gives "".
std::string canvasIDFromMCPPayload(const CanvasMCPToolOutput& output);

// The length of the output's compact JSON encoding; nullopt without an output or when it
// cannot be encoded.
std::optional<int64_t> canvasMCPOutputBytes(const CanvasMCPToolOutput& output);

}  // namespace quarnel::canvas
