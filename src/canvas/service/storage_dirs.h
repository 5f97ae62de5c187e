// The storage folders of the Canvas: where it keeps its data for a base directory, and the
// rule that decides it.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::canvas {

// Where the Canvas keeps its data for a base directory B:
// - root: the Canvas root R (state, project states, skills, uploads, connectors);
// - projects: the folder P where new projects go;
// - legacyProjects: the folder L where projects of the old layout may still lie.
struct canvasStorageDirs {
  std::string root;
  std::string projects;
  std::string legacyProjects;
};

// True when the folder is the engine's default base directory (false when that cannot be
// determined).
bool isDefaultEngineBaseDir(const std::string& baseDir);

// With a base other than the default: R = B/canvas and P = L = R/projects. With the default
// base: P = <documents data>/canvas/projects, L = B/canvas/projects, and R = B/canvas when
// the file B/canvas/state.json exists (the old layout), else <documents data>/canvas.
Result<canvasStorageDirs> resolveCanvasStorageDirs(const std::string& baseDir);

}  // namespace quarnel::canvas
