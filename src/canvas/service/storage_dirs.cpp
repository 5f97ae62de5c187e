/*
 * Decides where Canvas data lives by comparing the base directory with the engine's default:
 * another base keeps everything beneath itself, while the default one sends new projects to the
 * data folder.
 */
#include "canvas/service/storage_dirs.h"

#include "base/paths.h"
#include "runtimes/default_dirs.h"

namespace quarnel::canvas {

bool isDefaultEngineBaseDir(const std::string& baseDir) {
  auto def = runtimes::DefaultBaseDir();
  // An unknown default counts as no match, so the given base is used.
  if (!def) return false;
  return sameCleanPath(baseDir, *def);
}

Result<canvasStorageDirs> resolveCanvasStorageDirs(const std::string& baseDir) {
  std::string baseCanvas = path::Join({baseDir, "canvas"});
  if (!isDefaultEngineBaseDir(baseDir)) {
    std::string projects = path::Join({baseCanvas, "projects"});
    return canvasStorageDirs{baseCanvas, projects, projects};
  }
  auto data = runtimes::DefaultQuarnelDataDir();
  if (!data) return Fail(data.error());
  std::string dataCanvas = path::Join({*data, "canvas"});
  canvasStorageDirs dirs;
  dirs.projects = path::Join({dataCanvas, "projects"});
  dirs.legacyProjects = path::Join({baseCanvas, "projects"});
  // Only the root depends on this file; new projects go to the data folder either way.
  dirs.root = fileExists(path::Join({baseCanvas, "state.json"})) ? baseCanvas : dataCanvas;
  return dirs;
}

}  // namespace quarnel::canvas
