// The file tools an AI client changes or inspects single files and folders with: write a text
// or binary file, read a binary file, make a folder, delete, copy, move and change permission
// bits. Each is one pass of the Canvas's file-operation sequence (CanvasService's preparation,
// root lock, re-check, path resolution and commit) around its own disk step, which acts on
// folder handles opened from the root, never on the path string again. CanvasService builds it
// and its MCP tool registration calls it; it reaches the Canvas only through CanvasService's
// public methods.
//
// Locks: none of its own and no state. The preparation, the re-check and the commit take the
// Canvas lock (CanvasCore::stateMutex()) themselves; the disk step runs under the root lock
// (a per-project lock, never taken while holding the Canvas lock). The lock order is the one at
// the top of canvas/service/core.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasFileTools {
 public:
  explicit CanvasFileTools(CanvasService& canvas);
  CanvasFileTools(const CanvasFileTools&) = delete;
  CanvasFileTools& operator=(const CanvasFileTools&) = delete;

  // One pass of the file-operation sequence each: preparation at level 3 (level 0 for the
  // read), the root lock, the re-check, path resolution, the chat-canvas guard, the disk step
  // and the commit. An absent flag (nullopt) takes the tool's default. Each answers its result
  // map or the error; nothing is logged here. The written text is taken over (moved into the
  // workspace's shared texts), not copied.
  Result<json> writeCanvasFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                                   std::string content, std::optional<bool> overwrite,
                                   std::optional<bool> createParentDirs);
  Result<json> writeCanvasBinaryFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                                         std::string_view base64, std::optional<bool> overwrite,
                                         std::optional<bool> createParentDirs, std::optional<int64_t> mode);
  Result<json> readCanvasBinaryFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                                        bool includeBase64, int64_t maxBytes);
  Result<json> mkdirCanvasTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                               std::optional<bool> recursive);
  Result<json> deleteCanvasFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                                    std::optional<bool> recursive);
  Result<json> copyCanvasFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view from,
                                  std::string_view to, std::optional<bool> overwrite,
                                  std::optional<bool> createParentDirs);
  Result<json> moveCanvasFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view from,
                                  std::string_view to, std::optional<bool> overwrite,
                                  std::optional<bool> createParentDirs);
  Result<json> chmodCanvasFileTool(std::string_view canvasID, std::string_view rootAlias, std::string_view path,
                                   int64_t mode);

 private:
  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas
