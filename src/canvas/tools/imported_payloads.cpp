// Imported payloads on the service: loading a file reference against this Canvas root, URL
// downloads with the service's trusted authorities, and the persisting step that writes a
// finalised payload into a project through folder handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/ingress.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas {

namespace {

Error importedPayloadsImportError(std::string_view code, std::string_view message) {
  return canvas_tools::newCanvasFileImportError(code, message);
}

}  // namespace

Result<canvas_tools::canvasImportedPayload> CanvasIngress::canvasLoadImportedFileRef(
    const canvas_tools::canvasImportInput& input) {
  return canvas_tools::canvasLoadImportedFileRef(canvas_.rootDir(), input);
}

// Adds the service's certificate file to the call; the target path and limits come from the input.
Result<canvas_tools::canvasImportedPayload> CanvasIngress::canvasDownloadImportedURL(
    std::stop_token stop, const canvas_tools::canvasImportURLInput& input) {
  return canvas_tools::canvasDownloadImportedURL(std::move(stop), input, importCAFile_);
}

// Resolves the path, checks the size, opens the parent folder, replaces the file through that
// folder's handle and describes the outcome as a map. It takes no lock itself and does not commit,
// so the caller must hold the project's lock and commit afterwards.
Result<json> CanvasIngress::canvasPersistImportedPayloadLocked(std::string_view targetPath, bool overwrite,
                                                               bool createParents,
                                                               const canvas_tools::canvasImportedPayload* payload,
                                                               const CanvasProject& project) {
  if (payload == nullptr) return Fail(importedPayloadsImportError("INTERNAL_ERROR", "导入文件为空"));
  auto resolved = canvas_.resolveCanvasProjectPathLocked(targetPath, project);
  if (!resolved) return Fail(importedPayloadsImportError("INVALID_TARGET_PATH", resolved.error().text()));
  // Both names refer into resolved, which has to stay alive until the map is built.
  const std::string& rel = resolved->relativePath;
  const std::string& target = resolved->absolutePath;
  // Worked out from the resolved relative path, without the caller's MaxBytes, so this check holds
  // whatever limit was used for loading. A payload of exactly the limit passes; one byte more
  // fails.
  const int64_t limit = canvas_tools::canvasEffectiveImportLimit(rel, 0);
  if (payload->Size > limit) {
    return Fail(importedPayloadsImportError("FILE_TOO_LARGE", fmt::format("文件超过大小限制 {} bytes", limit)));
  }
  // Detection goes by the payload's own name and bytes, and by the target path when that name is
  // blank.
  std::string detected = canvas_tools::canvasDetectImportedMIMEType(
      TrimSpace(payload->Name).empty() ? std::string_view(rel) : std::string_view(payload->Name), payload->Data);
  if (detected.empty()) detected = "application/octet-stream";
  // The payload's own type wins over the detected one, which is only a fallback.
  const std::string mimeType = canvas_tools::canvasNormalizeMIMEType(firstNonEmptyString({payload->MIMEType, detected}));

  // Runs between resolving the path and opening the first folder, the gap in which the folder tree
  // may change.
  canvas_.runDiskStepHook("persist-import");

  // The parent folder, opened from the project root's handle: a folder swapped for a link
  // after the checks above cannot send the write out of the project.
  std::string root = TrimSpace(project.rootPath);
  // A project without a root path of its own lives in the workspace folder derived from its id.
  if (root.empty()) {
    auto workspace = canvas_.directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }
  // Tried first without creating anything, so that a missing folder shows up as a not-found error
  // and createParents can decide. For a/b/c.txt with no folder b, the call fails when
  // createParents is false and is repeated with creation when it is true.
  auto parent = canvas_tools::openCanvasProjectParent(root, rel, false, target);
  if (!parent && parent.error().IsNotExist()) {
    if (!createParents) return Fail(importedPayloadsImportError("INVALID_TARGET_PATH", "目标目录不存在，且 createParentDirs=false"));
    parent = canvas_tools::openCanvasProjectParent(root, rel, true, target);
    // Only plain system errors from creating folders become WRITE_PERMISSION_DENIED. An error that
    // is already a Canvas MCP error falls through to the check below and is reported as
    // INVALID_TARGET_PATH.
    if (!parent && canvas_tools::asCanvasMCPError(parent.error()) == std::nullopt) {
      return Fail(importedPayloadsImportError("WRITE_PERMISSION_DENIED", parent.error().text()));
    }
  }
  if (!parent) return Fail(importedPayloadsImportError("INVALID_TARGET_PATH", parent.error().text()));
  // Borrowed from parent, which owns the descriptor and must outlive each use of dirfd.
  const int dirfd = parent->dir.fd.get();
  const std::string& name = parent->name;

  struct stat existing {};
  // Links are not followed, so a link at the target name counts as an existing file even if it
  // points nowhere. The answer is taken before the write because the overwritten and created flags
  // need the earlier state.
  const bool existed = ::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !overwrite) {
    return Fail(importedPayloadsImportError("FILE_ALREADY_EXISTS", "目标文件已存在，请设置 overwrite=true 后重试"));
  }

  // Written under a ".part" name in the same folder, then renamed over the target.
  if (auto st = canvas_tools::replaceCanvasFileAt(dirfd, name, payload->Data, 0644, target); !st) {
    return Fail(importedPayloadsImportError("WRITE_PERMISSION_DENIED", st.error().text()));
  }

  const auto [width, height] = canvas_tools::canvasImageDimensions(payload->Data);
  json result = json::object();
  // A provisional id: the import tools replace it with the one from their commit.
  result["canvasId"] = project.id;
  // The path and the size each appear under two keys with equal values; downloadFileToCanvasTool
  // reads path and size.
  result["canvasPath"] = rel;
  result["path"] = rel;
  result["byteSize"] = payload->Size;
  result["size"] = payload->Size;
  result["mimeType"] = mimeType;
  result["sha256"] = payload->SHA256;
  result["width"] = width;
  result["height"] = height;
  result["verified"] = true;
  result["originalBytesPreserved"] = !payload->SanitizedSVG;
  result["overwritten"] = existed;
  result["created"] = !existed;
  result["sanitizedSvg"] = payload->SanitizedSVG;
  result["sourcePath"] = payload->SourcePath;
  result["sourceUrl"] = payload->SourceURL;
  result["finalUrl"] = payload->FinalURL;
  result["redirectCount"] = payload->RedirectCount;
  return result;
}

}  // namespace quarnel::canvas
