// The roots a Canvas file operation may act in: the project ("canvas"), the user's home
// folder ("home") and the whole file system ("host"), and the plain rules around them that
// need no Canvas service: the alias a write asks for, the host root, the read-error rule of
// the home and host roots, and the disk steps under a project root through folder handles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/dir_handle.h"
#include "base/error.h"
#include "canvas_model/types.h"

namespace quarnel::canvas_tools {

// What the root preparation hands to the rest of a file operation.
struct canvasFilesystemRoot {
  canvas::CanvasProject Project;  // the target project with rootPath replaced by the root
  std::string RootPath;   // the absolute root folder
  std::string RootAlias;  // "canvas", "home" or "host"
};

// The alias a write asks for: the given alias when it is not blank; else "host" when any of
// the paths is absolute; else blank (the project root).
std::string canvasRequestedRootAlias(std::string_view alias, const std::vector<std::string>& paths);

// The file-system root: "/" on this platform, for every path.
std::string hostFilesystemRootForPath(std::string_view path);
std::string currentHostFilesystemRoot();

// True when the path is not blank and its absolute form is the file-system root.
bool isFilesystemVolumeRoot(std::string_view path);

// Reads under "home" and "host" answer fixed texts: a missing file PATH_NOT_FOUND
// "读取路径不存在", a permission denial READ_NOT_ALLOWED "无权读取该别名路径", a link out of the
// root PATH_TRAVERSAL_BLOCKED, any other failure READ_FAILED (see the table in the source);
// the failed path is the trimmed path. Under "canvas", and for an empty error, the error
// passes unchanged.
Error canvasAliasReadError(std::string_view path, const Error& err, const canvasFilesystemRoot& root);

// The parent folder of a project file, opened from the project root's handle (made, with its
// missing parents, when `create`): every folder on the way must lie inside the root with its
// links resolved, else SYMLINK_OUTSIDE_PROJECT "符号链接指向当前 Canvas 项目之外" naming the
// target. `relativePath` is the normalised path of the file.
struct canvasProjectParent {
  ContainedDir dir;
  std::string name;      // the file's own name inside the folder
  std::string realRoot;  // the project root with its links resolved
};
Result<canvasProjectParent> openCanvasProjectParent(std::string_view root, std::string_view relativePath,
                                                    bool create, std::string_view target);

// The folder `relativePath` itself (normalised; empty or "." is the root), opened from the
// project root's handle by the same walk, made with its missing parents when `create`; a
// folder on the way that leads out fails with SYMLINK_OUTSIDE_PROJECT naming `target`.
struct canvasProjectFolder {
  ContainedDir dir;
  std::string realRoot;  // the project root with its links resolved
};
Result<canvasProjectFolder> openCanvasProjectFolder(std::string_view root, std::string_view relativePath, bool create,
                                                    std::string_view target);

// A failure of a contained walk or open turned into SYMLINK_OUTSIDE_PROJECT naming the
// target; any other failure unchanged.
Error canvasContainmentError(const Error& err, std::string_view target);

}  // namespace quarnel::canvas_tools
