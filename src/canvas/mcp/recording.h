// What a Canvas tool hands to the tool-call recording besides its name: the tool's output,
// from which the recording learns the canvas a call worked on and the size of its answer.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// No output; a JSON value; a proposal record; or a reference to one (a null reference is an
// empty proposal).
using CanvasMCPToolOutput =
    std::variant<std::monostate, json, CanvasPatchProposal, CanvasImageEditProposal, CanvasImageResultProposal,
                 const CanvasPatchProposal*, const CanvasImageEditProposal*, const CanvasImageResultProposal*>;

// The canvas a tool output is about: a proposal's canvasId; for a JSON object its canvasId,
// else targetCanvasId, else, for an object describing a project (non-null kind, projectType
// or rootPath), its id; each in its text form, trimmed. Anything else gives "".
std::string canvasIDFromMCPPayload(const CanvasMCPToolOutput& output);

// The length of the output's compact JSON encoding; nullopt without an output or when it
// cannot be encoded.
std::optional<int64_t> canvasMCPOutputBytes(const CanvasMCPToolOutput& output);

}  // namespace quarnel::canvas
