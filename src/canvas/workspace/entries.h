// The paged listing of one folder of a web project, as the interface's file tree and the
// agents' file-tree tool read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

inline constexpr int kCanvasEntriesDefaultLimit = 200;
inline constexpr int kCanvasEntriesMaxLimit = 1000;
inline constexpr size_t kCanvasEntriesReadBatch = 256;

// JSON keys in this order; `path` left out when empty; `items` null when the page is empty.
struct CanvasProjectEntriesPage {
  std::string canvasId;
  std::string path;
  std::vector<CanvasWorkspaceEntry> items;
  int offset = 0;
  int limit = 0;
  int total = 0;
  bool hasMore = false;
};
void to_json(ordered_json& j, const CanvasProjectEntriesPage& v);
void to_json(json& j, const CanvasProjectEntriesPage& v);

// The MIME type shown for a listed file: the type of its name (parameters cut); a text file
// whose type is unknown or generic binary is "text/plain"; otherwise
// "application/octet-stream" when unknown.
std::string blankProjectEntryMIMEType(std::string_view relativePath);

}  // namespace quarnel::canvas
