// The ZIP export of a web project: the rules of what goes into the archive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// True for the tool and build folders an export leaves out with their content:
// "node_modules", ".git", "dist" and "coverage" (trimmed, any case).
bool shouldSkipCanvasArchiveDir(std::string_view name);

// Writes the archive of the project to `targetPath`: the files below its root (or, when the
// root holds none, the texts of its workspace), through a temporary file in the target's
// folder renamed over the target on success. An earlier target file stays untouched on any
// failure. Needs the project's lock, not the service lock.
Status exportCanvasProjectArchive(const std::string& targetPath, const CanvasProject& project);

}  // namespace quarnel::canvas
