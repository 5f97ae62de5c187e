// Projects on disk as the interface works on them: the folder import, the interface's file
// operations inside the current web project (create, rename or move, delete, binary read, path
// resolution, opening with the desktop) and their "write" log entries, the paged entry listing,
// the image canvases' pictures on disk, the Markdown image assets and the ZIP export.
// CanvasService builds it; the interface operations, the MCP readers and write-backs and the
// saves and creation call it; it reaches the Canvas only through CanvasService's public
// methods.
//
// Locks: none of its own. It works under the Canvas lock (CanvasCore::stateMutex()) and the
// per-project lock (canvasProjectLock): a file operation prepares under the Canvas lock, does
// its disk work under the project's lock and commits under the Canvas lock again, taken while
// the project's lock is held, never the other way. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "canvas/workspace/entries.h"
#include "canvas/workspace/interface_files.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

class CanvasService;
// Records of the interface's Markdown image operation (canvas/workspace/markdown_assets.h).
struct CanvasMarkdownAssetSaveRequest;
struct CanvasMarkdownAssetSaveResult;

class CanvasProjectFiles {
 public:
  explicit CanvasProjectFiles(CanvasService& canvas);
  CanvasProjectFiles(const CanvasProjectFiles&) = delete;
  CanvasProjectFiles& operator=(const CanvasProjectFiles&) = delete;

  // ---- Folder import (import.cpp) ----

  // Imports a folder, or the folder around a picked file, as a new web project working on
  // that folder in place; it becomes the current project. The open mode is the dialog's
  // choice and changes nothing. Takes the Canvas lock.
  Result<CanvasProject> ImportWebProject(std::string_view path, std::string_view openMode);

  // ---- The interface's file operations (interface_files.cpp) ----

  // File operations of the interface on the current web project. Each change is committed
  // (updated time, recent list, state files, "canvas:workspace-updated") and logged once.
  // Each takes the Canvas lock and the project's lock itself.
  Result<CanvasProject> CreateProjectFile(std::string_view path);
  Result<CanvasProject> CreateProjectFolder(std::string_view path);
  Result<CanvasProject> RenameProjectPath(std::string_view oldPath, std::string_view newPath);
  Result<CanvasProject> DeleteProjectPath(std::string_view path);
  Result<CanvasBinaryFilePayload> ReadProjectBinaryFile(std::string_view path);
  // The absolute path of an existing path of the current project (its root for "", "." or
  // "./").
  Result<std::string> ResolveCurrentProjectPath(std::string_view path);
  // Resolves the path like ResolveCurrentProjectPath and opens it with the desktop's default
  // application.
  Status OpenProjectPathExternally(std::string_view path);
  // One "write" entry of the user's file operation (userConfirmed). Takes the Canvas lock.
  void appendWorkspaceMutationLog(std::string_view canvasID, std::string_view filePath, std::string_view result,
                                  std::string_view toolName);

  // ---- Entry listing (entries.cpp) ----

  // One page of one folder of a web project (blank id: the current project; blank folder: the
  // root). Takes the Canvas lock for the snapshot only.
  Result<CanvasProjectEntriesPage> ListProjectEntries(std::string_view canvasID, std::string_view folder, int offset,
                                                      int limit);

  // ---- Image canvases on disk (image.cpp) ----

  // Makes a new image canvas from the first non-blank path; it becomes the current project.
  // Takes the Canvas lock after the picture is written.
  Result<CanvasProject> ImportImageFiles(const std::vector<std::string>& paths);
  // Writes the pictures of the new record that changed against the previous one (or lack
  // their file) and fills the versions' paths and types in place. Expects the project's lock.
  Status persistImageWorkspaceAssetsLocked(CanvasProject& next, const CanvasProject* previous);
  // Re-reads an image canvas's pictures from disk; with a change the record is stored and
  // saved. Answers whether it changed and the record. Requires the Canvas lock for writing
  // (released while saving).
  Result<std::pair<bool, CanvasProject>> refreshImageProjectFromDiskLocked(const CanvasProject& project);
  // Re-reads the pictures of an image canvas from its folders; the updated record, or nothing
  // when the disk added nothing. Needs the project's lock, not the Canvas lock.
  Result<std::optional<CanvasProject>> hydrateImageProjectFromDisk(const CanvasProject& copy);

  // ---- Markdown image assets (markdown_assets.cpp) ----

  // Stores a picture pasted into a Markdown document of the current web project under the next
  // numbered name in "files" and answers its link. Takes the Canvas lock and the project's
  // lock itself.
  Result<CanvasMarkdownAssetSaveResult> SaveMarkdownAsset(const CanvasMarkdownAssetSaveRequest& request);

  // ---- Export (canvas/service/export_archive.cpp) ----

  // Writes the ZIP archive of a web project to the target path and logs it. Takes the Canvas
  // lock for the lookup and the log entry and the project's lock for the writing.
  Status ExportProjectArchive(std::string_view canvasID, std::string_view targetPath);

 private:
  // "img-" and the number after the highest numbered file of the project's "files" folder, with
  // the extension. Needs the project's lock, not the Canvas lock.
  Result<std::string> nextCanvasMarkdownAssetNameForProject(std::string_view ext, const CanvasProject& project);
  // Recomputes and stores the preview of the cached project; answers it. Takes the Canvas lock.
  Result<CanvasProject> ensureCanvasProjectPreview(std::string_view canvasID);

  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas
