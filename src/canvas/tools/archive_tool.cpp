// extract_archive_to_canvas: unpacks a ZIP or gzip-compressed tar archive of a project into a
// folder of the same project, under the project's lock, then commits the change. The readers
// own the path-safety rules of the entries.
#include <sys/stat.h>

#include <algorithm>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas_tools/archive_extract.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas {

// Unpacks an archive that lies in a project into a folder of that project and returns the files
// written with their total size. The project's lock is held from before the paths are resolved
// until the function returns, so extraction and commit happen under one hold. Both paths are first
// resolved, then opened as descriptors, and the extractor gets these together with the absolute
// paths. A failed step returns its error at once, so the commit runs only after an extraction that
// reported success.
Result<json> canvasToolOperations::extractArchiveToCanvasTool(CanvasService& service, std::string_view canvasID,
                                                             std::string_view archivePath,
                                                             std::string_view targetDir, int64_t stripComponents,
                                                             std::optional<bool> overwrite) {
  constexpr std::string_view tool = "extract_archive_to_canvas";
  auto project = service.prepareCanvasFilesystemTool(canvasID, 4, tool);
  if (!project) return Fail(project.error());
  canvasProjectLock lock(service, TrimSpace(project->id));
  lock.Lock();
  auto archive = service.resolveCanvasProjectPathLocked(archivePath, *project);
  if (!archive) return Fail(archive.error());
  auto target = service.resolveCanvasProjectPathLocked(targetDir, *project);
  if (!target) return Fail(target.error());
  // A non-empty word marks a project type that refuses extraction, and it also begins the message.
  // The test comes before either path is opened.
  if (const std::string word = canvasChatPlatformWord(project->projectType); !word.empty()) {
    return Fail(canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布不允许解压文件覆盖来源资料", false,
                                                target->relativePath));
  }
  // Compared in lower case, so Site.ZIP and pack.TGZ are accepted. The name alone picks the
  // reader: whatever passes the check without ending in .zip is read as a gzip-compressed tar.
  const std::string lower = ToLower(archive->relativePath);
  const bool zip = HasSuffix(lower, ".zip");
  if (!zip && !HasSuffix(lower, ".tar.gz") && !HasSuffix(lower, ".tgz")) return Fail("当前仅支持 .zip、.tar.gz、.tgz");

  // From here on the archive and the target are descriptors opened beneath the project root:
  // a folder swapped for a link after the checks above is refused, never followed.
  const std::string& root = target->root;
  // The false leaves a missing parent folder missing, since the archive has to exist already.
  auto archiveParent = canvas_tools::openCanvasProjectParent(root, archive->relativePath, false, archive->relativePath);
  if (!archiveParent) return Fail(archiveParent.error());
  auto archiveFile = OpenRegularFileAt(archiveParent->dir.fd.get(), archiveParent->name, archive->absolutePath,
                                       archiveParent->realRoot);
  if (!archiveFile) return Fail(canvas_tools::canvasContainmentError(archiveFile.error(), archive->relativePath));
  auto folder = canvas_tools::openCanvasProjectFolder(root, target->relativePath, true, target->relativePath);
  if (!folder) return Fail(folder.error());

  // Clamped before the narrowing to int: -3 becomes 0 and 5000000 becomes 1048576.
  const int strip = static_cast<int>(std::clamp<int64_t>(stripComponents, 0, 1 << 20));
  // Existing files are replaced unless the caller says no; the batch import has the opposite
  // default.
  const bool replace = overwrite.value_or(true);
  canvas_tools::canvasExtractResult extracted =
      zip ? canvas_tools::extractCanvasZipAt(archiveFile->get(), archive->absolutePath, folder->dir,
                                             target->absolutePath, strip, replace)
          : canvas_tools::extractCanvasTarGzAt(archiveFile->get(), archive->absolutePath, folder->dir,
                                               target->absolutePath, strip, replace);
  if (!extracted.ok()) return Fail(std::move(extracted.error));

  auto committed = service.commitCanvasFilesystemMutation(project->id, tool, nullptr);
  if (!committed) return Fail(committed.error());
  json files = json::array();
  for (const auto& f : extracted.files) files.push_back(f);
  const size_t total = extracted.files.size();
  // The paths go back in their resolved relative form, not as the caller spelled them.
  return json{{"archivePath", archive->relativePath},
              {"targetDir", target->relativePath},
              {"extractedFiles", std::move(files)},
              {"totalFiles", total},
              {"totalBytes", extracted.bytes},
              {"canvasId", project->id}};
}

}  // namespace quarnel::canvas
