// How many of a project's proposals still wait for the user's decision: the patch proposals,
// the image edit proposals and the image result proposals each count those whose status,
// trimmed, is "pending" in any case.
#pragma once

#include <cstdint>
#include <vector>

#include "canvas_model/types.h"

namespace quarnel::canvas_tools {

int64_t canvasPendingPatchCount(const std::vector<canvas::CanvasPatchProposal>& proposals);
int64_t canvasPendingImageEditCount(const std::vector<canvas::CanvasImageEditProposal>& proposals);
int64_t canvasPendingResultCount(const std::vector<canvas::CanvasImageResultProposal>& proposals);

}  // namespace quarnel::canvas_tools
