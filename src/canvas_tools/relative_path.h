// Paths inside a Canvas project root: the one normalisation of a relative path that every
// file operation applies, and the resolution of such a path to an absolute path that stays
// inside the root, symbolic links included.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::canvas_tools {

// Trimmed; a leading "./" dropped and the rest cleaned. Fails with Canvas MCP errors (not
// retryable, failed path the trimmed input): PATH_NOT_FOUND "路径不能为空" for an empty path
// or one that cleans to "."; PATH_TRAVERSAL_BLOCKED "path 必须是项目内相对路径" for a path
// that begins with "/" or "\"; PATH_TRAVERSAL_BLOCKED "路径越界" for ".." or a path that
// begins with "../". Backslashes elsewhere are ordinary characters.
Result<std::string> normalizeCanvasRelativePath(std::string_view path);

struct canvasResolvedPath {
  std::string relativePath;  // normalised, relative to the root
  std::string absolutePath;  // the root joined with the relative path
  std::string root;          // the root it was resolved in (trimmed), for the handles opened beneath it
};

// Resolves a path against a root that is not blank.
// - Under the file-system root "/" (the host root) an absolute path is cleaned and used as it
//   is and a relative one is normalised and joined; the root itself (any absolute path that
//   cleans to "/") fails with PATH_NOT_FOUND "路径不能为空", as "." does under every other
//   root; a result that cannot be expressed below
//   "/" fails with PATH_TRAVERSAL_BLOCKED "无法解析宿主绝对路径". No link check is made there.
// - Under any other root the path is normalised (an absolute path is refused), joined with
//   safeJoin ("路径越界" when it leaves the root) and must still lie inside the root with
//   its links resolved (SYMLINK_OUTSIDE_PROJECT otherwise, also for a dangling link).
// Nothing on disk is changed.
Result<canvasResolvedPath> resolveCanvasPathInRoot(std::string_view root, std::string_view path);

}  // namespace quarnel::canvas_tools
