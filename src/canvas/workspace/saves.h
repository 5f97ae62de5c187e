// The records and plain functions behind the interface's saves and workspace sync, project
// creation and generated image results; the operations themselves are CanvasProjectSaves's
// (project_saves.h) and CanvasProjectCreation's (create.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// One generated picture for an image canvas, from the first present source: a file inside the
// canvas (canvasPath), a file reference (sourceFileRef) or base64 / a data URL (imageBase64).
struct CanvasGeneratedResultRequest {
  std::string targetImageId;  // blank: the canvas's main image
  std::string mimeType;
  std::string imageBase64;
  std::string canvasPath;     // omit
  std::string sourceFileRef;  // omit
  std::string sourceClient;   // omit
  std::string note;           // omit
};
void to_json(ordered_json& j, const CanvasGeneratedResultRequest& v);
void to_json(json& j, const CanvasGeneratedResultRequest& v);
void from_json(const json& j, CanvasGeneratedResultRequest& v);

// Most generated (non-original) versions an image canvas keeps.
inline constexpr int kCanvasGeneratedVersionLimit = 100;

// The versions kept, in their order: every original version and the first `limit` others.
// A limit below 1 keeps everything.
std::vector<CanvasVersionEntry> canvasTrimGeneratedVersions(std::vector<CanvasVersionEntry> versions,
                                                            std::string_view imagePath, int limit);

// "blank" or "markdown" when the trimmed, lower-cased type is exactly that, else "html".
std::string normalizeCanvasWebProjectType(std::string_view projectType);

// The Markdown starter document of the normalised locale.
std::string canvasMarkdownStarter(std::string_view locale);

}  // namespace quarnel::canvas
