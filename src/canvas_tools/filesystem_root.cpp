/*
 * Decides which root a Canvas path belongs to, rewrites read errors for the roots other than the
 * project, and opens project folders through handles. The two openers share one course: make the
 * root absolute, resolve its links, clean the relative path, let OpenContainedDir walk it, and
 * pass a failed walk through canvasContainmentError. The result carries the open handle, so later
 * steps can work relative to it instead of resolving the path again.
 */
#include "canvas_tools/filesystem_root.h"

#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/readpath.h"

namespace quarnel::canvas_tools {

std::string canvasRequestedRootAlias(std::string_view alias, const std::vector<std::string>& paths) {
  // Only the test is trimmed; an alias such as " home " comes back with its blanks.
  if (!TrimSpace(alias).empty()) return std::string(alias);
  for (const auto& p : paths) {
    // One absolute path is enough: {"a.txt", "/etc/hosts"} gives "host".
    if (readpath::IsAbsolute(p)) return "host";
  }
  return "";
}

std::string hostFilesystemRootForPath(std::string_view) { return "/"; }
std::string currentHostFilesystemRoot() { return "/"; }

bool isFilesystemVolumeRoot(std::string_view p) {
  if (TrimSpace(p).empty()) return false;
  auto abs = path::Abs(p);
  if (!abs) return false;
  return sameCleanPath(*abs, currentHostFilesystemRoot());
}

Error canvasAliasReadError(std::string_view rawPath, const Error& err, const canvasFilesystemRoot& root) {
  if (err.empty() || readpath::NormalizeAlias(root.RootAlias) == "canvas") return err;
  // The later tests override the earlier ones: a permission errno wins over not-found, and both
  // win over the code the error came with.
  std::string code = canvasMCPErrorCode(err);
  if (err.IsNotExist()) code = "PATH_NOT_FOUND";
  if (err.HasErrno(EACCES) || err.HasErrno(EPERM)) code = "READ_NOT_ALLOWED";
  if (code == "SYMLINK_OUTSIDE_PROJECT") code = "PATH_TRAVERSAL_BLOCKED";
  std::string message;
  if (code == "PATH_NOT_FOUND") {
    message = "读取路径不存在";
  } else if (code == "READ_NOT_ALLOWED" || code == "WRITE_NOT_ALLOWED") {
    // A write denial met on this path is folded into the read code, so the caller sees one code
    // for a refusal.
    code = "READ_NOT_ALLOWED";
    message = "无权读取该别名路径";
  } else if (code == "PATH_IS_DIRECTORY" || code == "BINARY_READ_REQUIRED") {
    message = "目标路径是目录";
  } else if (code == "RESPONSE_TOO_LARGE") {
    message = "读取结果超过大小限制";
  } else if (code == "PATH_TRAVERSAL_BLOCKED") {
    message = "路径越界或符号链接指向授权根目录之外";
  } else {
    code = "READ_FAILED";
    message = "无法读取该别名路径";
  }
  return newCanvasMCPError(code, message, false, TrimSpace(rawPath));
}

Error canvasContainmentError(const Error& err, std::string_view target) {
  if (err.Find([](const Error& e) { return e.code() == kPathOutsideRootCode; }) != nullptr) {
    return newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false, target);
  }
  return err;
}

Result<canvasProjectParent> openCanvasProjectParent(std::string_view root, std::string_view relativePath,
                                                    bool create, std::string_view target) {
  auto absRoot = path::Abs(TrimSpace(root));
  if (!absRoot) return Fail(absRoot.error());
  // A root whose links cannot be resolved, for example because it does not exist yet, is used in
  // its absolute form.
  const std::string realRoot = path::EvalSymlinks(*absRoot).value_or(*absRoot);
  const std::string rel = path::Clean(relativePath);
  // Only the parent is opened: "a/b/c.txt" opens "a/b" and leaves "c.txt" as the name, whose
  // existence is not checked here.
  auto dir = OpenContainedDir(realRoot, path::Dir(rel), create, 0755);
  if (!dir) return Fail(canvasContainmentError(dir.error(), target));
  return canvasProjectParent{std::move(*dir), path::Base(rel), realRoot};
}

Result<canvasProjectFolder> openCanvasProjectFolder(std::string_view root, std::string_view relativePath, bool create,
                                                    std::string_view target) {
  auto absRoot = path::Abs(TrimSpace(root));
  if (!absRoot) return Fail(absRoot.error());
  const std::string realRoot = path::EvalSymlinks(*absRoot).value_or(*absRoot);
  // Here the last element is walked too, so with `create` the path "a/b" makes both folders when
  // they are missing.
  auto dir = OpenContainedDir(realRoot, path::Clean(relativePath), create, 0755);
  if (!dir) return Fail(canvasContainmentError(dir.error(), target));
  return canvasProjectFolder{std::move(*dir), realRoot};
}

}  // namespace quarnel::canvas_tools
