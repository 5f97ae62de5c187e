// The interface's file operations inside the current web project: the records they answer,
// the system paths of managed projects, and the two updaters that keep a workspace state in
// step with a rename or a removal on disk (also used by the agents' move and delete tools).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// Files larger than this are answered without their content.
inline constexpr int64_t kCanvasBinaryReadInlineLimit = 20971520;

// The answer of ReadProjectBinaryFile; JSON keys in this order, mimeType and base64 left out
// when empty.
struct CanvasBinaryFilePayload {
  std::string path;
  std::string mimeType;
  int64_t size = 0;
  std::string base64;
};
void to_json(ordered_json& j, const CanvasBinaryFilePayload& v);
void to_json(json& j, const CanvasBinaryFilePayload& v);

// False for the system paths of a managed project: ".quarnel", "canvas", "skills" and
// anything below them (trimmed, case-sensitive).
bool canvasBlankProjectUserPathAllowed(std::string_view relativePath);

// Removes a file, or a folder with everything in it, through directory handles that never
// follow a symbolic link: a link inside the folder is removed as a link, never its target.
Status removeProjectPathNoFollow(const std::string& absolute);

// Removes the entry `relativePath` (normalised) below `root` the same way, from its parent
// folder opened beneath the root (a folder on the way that leads out fails with
// SYMLINK_OUTSIDE_PROJECT naming the relative path): the entry is looked at, refused with
// `folderRefusal` when it is a folder and that is not empty, and removed through the same
// handle, so a folder swapped for a link meanwhile is never followed. A missing entry fails
// with the system's "lstat <absolutePath>" error.
Status removeProjectPathBeneath(std::string_view root, const std::string& relativePath, const std::string& absolutePath,
                                std::string_view folderRefusal = {});

// The project with every workspace key, the entry file and the open files mapped from the old
// path (or a path below it) to the new one; keys at or below the new path that did not come
// from the old one are dropped (the move replaced them); the listing cache is dropped. Unchanged when
// either path is blank or both are equal.
CanvasProject renameCanvasWorkspacePath(std::string_view oldPath, std::string_view newPath, CanvasProject project);

// The project without the workspace keys at or below the path; an affected entry file or open
// file falls back to the smallest remaining key (or ""); the listing cache is dropped.
// Unchanged for a blank path.
CanvasProject deleteCanvasWorkspacePath(std::string_view path, CanvasProject project);

}  // namespace quarnel::canvas
