// Where each project's files live: its state file R/project_state/<id>.json and its directory,
// found through the directory overrides, the project's state file and the default project
// roots, with the folders of the managed layout under it (canvas/service/directories.cpp).
// CanvasService builds it; it reaches the Canvas only through CanvasService's public methods
// (the storage folders, constant after construction).
//
// Locks: the directory override lock (overridesMu_) guards the override table; no other lock
// is taken while it is held (a caller may hold the Canvas lock, CanvasCore::stateMutex()).
// Nothing else here takes a lock, so every method may be called with or without the Canvas
// lock. The lock order is the one at the top of canvas/service/core.h.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasProjectDirectories {
 public:
  explicit CanvasProjectDirectories(CanvasService& canvas);
  CanvasProjectDirectories(const CanvasProjectDirectories&) = delete;
  CanvasProjectDirectories& operator=(const CanvasProjectDirectories&) = delete;

  // ---- Project directories (an invalid id fails) ----

  // R/project_state/<trimmed id>.json.
  Result<std::string> projectStatePath(std::string_view id) const;
  // The project directory: its override, else the `managedRootPath` of its state file, else
  // its default directory.
  Result<std::string> projectDir(std::string_view id) const;
  // L/id when the legacy root differs from the projects root and that folder exists, else P/id.
  Result<std::string> defaultProjectDir(std::string_view id) const;
  Result<std::string> projectWorkspaceDir(std::string_view id) const;   // D/workspace
  Result<std::string> projectSystemDir(std::string_view id) const;      // D/.quarnel
  Result<std::string> projectFilesDir(std::string_view id) const;       // D/files
  Result<std::string> projectSkillsDir(std::string_view id) const;      // D/skills
  Result<std::string> projectOutputsDir(std::string_view id) const;     // D/outputs
  Result<std::string> projectCanvasDataDir(std::string_view id) const;  // D/canvas
  Result<std::string> projectVersionsDir(std::string_view id) const;    // D/versions
  Result<std::string> projectGeneratedDir(std::string_view id) const;   // D/generated
  // The project directory of a record its state file holds, without reading the file: its
  // override, else the record's `managedRootPath`, else its default directory. A state file
  // can hold a file's whole text; the tools that hold the record take this.
  Result<std::string> projectDirOfRecord(const CanvasProject& project) const;
  Result<std::string> projectWorkspaceDirOfRecord(const CanvasProject& project) const;  // D/workspace
  // The workspace folder of a cached project without reading its state file: its root path,
  // else its directory override, else its recorded managed root, else its default directory.
  // Requires the Canvas lock (CanvasCore::stateMutex()) while the record is the cache's.
  std::string cachedProjectRootLocked(const CanvasProject& project) const;

  // ---- Directory overrides ----

  // Records the trimmed `managedRootPath` as the project's directory when it is not blank;
  // a blank one leaves an existing override alone.
  void restoreProjectDirectoryOverride(const CanvasProject& project);
  void setProjectDirectoryOverride(std::string_view id, std::string dir);
  void dropProjectDirectoryOverride(std::string_view id);

 private:
  friend struct ProjectFlowsTestPeer;  // the decision, asset, starter, migration and export tests' own way in

  // Constant after construction.
  CanvasService& canvas_;

  // Guarded by the directory override lock: project id to project directory, readable
  // without the Canvas lock.
  mutable std::shared_mutex overridesMu_;
  std::map<std::string, std::string> projectDirectoryOverrides_;  // guarded by overridesMu_
};

}  // namespace quarnel::canvas
