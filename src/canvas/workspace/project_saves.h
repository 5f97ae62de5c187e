// The interface's way of keeping a project in step with what the user sees: rename, workspace
// push, refresh from disk, reading and saving one text file, the imports of generated image
// results, and the small file routines that creation, approvals, the directory migration and
// the agents' tools share. CanvasService builds it; the interface operations, the MCP tools,
// the previews, the proposals, the migration and the creation call it; it reaches the Canvas
// only through CanvasService's public methods. The records it works with are in
// canvas/workspace/saves.h.
//
// Locks: none of its own. It works under the Canvas lock (CanvasCore::stateMutex()) and the
// per-project lock (canvasProjectLock): disk work runs under the project's lock alone; the
// Canvas lock is taken only to look the project up and to commit, while the project's lock
// is held, never the other way. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "canvas/workspace/saves.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasProjectSaves {
 public:
  explicit CanvasProjectSaves(CanvasService& canvas);
  CanvasProjectSaves(const CanvasProjectSaves&) = delete;
  CanvasProjectSaves& operator=(const CanvasProjectSaves&) = delete;

  // ---- Saves and workspace sync (saves.cpp) ----

  // Renames the project, saves it and logs it. Takes the Canvas lock.
  Result<CanvasProject> RenameProject(std::string_view canvasID, std::string_view name);
  // Replaces the current project's workspace with the interface's (image files written first).
  // Takes the Canvas lock and the project's lock itself.
  Result<CanvasProject> SyncWorkspace(CanvasWorkspaceState workspace);
  // Re-reads the project's entry file (or image folders) into the cache; nothing is persisted.
  Result<CanvasProject> RefreshProjectFromDisk(std::string_view canvasID);
  // One text file of the current web project, also kept in the cached workspace.
  Result<std::string> ReadFile(std::string_view path);
  // Saves one text file (backup of the previous content, version entry, commit, log).
  Result<CanvasProject> SaveFile(std::string_view path, std::string_view text);
  Result<CanvasProject> SaveProjectFile(std::string_view canvasID, std::string_view path, std::string_view text);

  // The shared file routines; each expects the project's lock, not the Canvas lock.
  Result<std::string> readProjectFileLocked(std::string_view path, const CanvasProject& project);
  Status writeFileToProjectLocked(std::string_view path, std::string_view text, const CanvasProject& project);
  Status writeWorkspaceFilesLocked(const CanvasProject& project);
  // Re-reads a web project's entry file: whether it changed, and the updated record.
  Result<std::pair<bool, CanvasProject>> syncWebProjectEntryFromDisk(CanvasProject project);

  // ---- Generated image results (generated.cpp) ----

  // Imports a generated picture into the current image canvas (version, log, save, event).
  // Takes the Canvas lock.
  Result<CanvasProject> ImportGeneratedResult(const CanvasGeneratedResultRequest& request);
  // Changes only the returned copy. Requires the Canvas lock for writing.
  Result<std::pair<CanvasProject, CanvasVersionEntry>> importGeneratedResultLocked(
      CanvasProject project, const CanvasGeneratedResultRequest& request);

 private:
  // The save of one text file of a prepared web project: the chat-canvas rule, the project's
  // lock, backup, write, version entry, commit and log.
  Result<CanvasProject> saveCanvasFile(std::string_view path, std::string_view text, const CanvasProject& prepared);
  // Keeps the previous content of a file in the project's versions folder. Expects the
  // project's lock.
  Status backupWebFileLocked(std::string_view path, const CanvasProject& project);
  // The text and whether the file was found; the record's html map follows the disk. Expects
  // the project's lock.
  Result<std::pair<std::string, bool>> readCanvasTextFileIntoProjectLocked(CanvasProject& project, std::string_view path);

  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas
