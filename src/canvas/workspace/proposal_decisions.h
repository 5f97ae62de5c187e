// The interface's records of annotation changes on image canvases.
#pragma once

#include <string>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// One annotation to add to the main image or to replace there (by its `id`). `imageId` is
// carried but not consulted: the main image's list is the one changed.
struct CanvasAnnotationUpsertRequest {
  std::string imageId;  // omit
  CanvasImageAnnotation item;
};
void to_json(ordered_json& j, const CanvasAnnotationUpsertRequest& v);
void to_json(json& j, const CanvasAnnotationUpsertRequest& v);
void from_json(const json& j, CanvasAnnotationUpsertRequest& v);

// A decision of the interface on one proposal.
struct CanvasProposalDecision {
  std::string proposalId;
  std::string decision;
};
void to_json(json& j, const CanvasProposalDecision& v);
void from_json(const json& j, CanvasProposalDecision& v);

}  // namespace quarnel::canvas
