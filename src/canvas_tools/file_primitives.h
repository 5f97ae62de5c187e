// File primitives of the Canvas file and command tools: writing bytes, copying a file or a
// folder tree, the archive-name stripping rule and the filter of commands that look
// dangerous. The callers have already resolved every path inside a root; the writes here
// still go through folder handles opened from that root, so a folder swapped for a link
// after the caller's checks cannot send a write out of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_handle.h"
#include "base/error.h"

namespace quarnel::canvas_tools {

// Writes `bytes` to `path`, which lies inside `root`. With `createParents` the missing folders
// are made (0755). A new file gets `perm` (nine permission bits); an existing one is truncated
// and keeps its bits. A link at `path` is replaced by the file, never written through. The
// content (and the folder entry of a new file) is synced to the disk before it returns.
Status writeCanvasBytes(std::string_view root, std::string_view path, std::string_view bytes, bool createParents,
                        mode_t perm);

// The outcome of a copy: the bytes copied, also those copied before a failure.
struct canvasCopyResult {
  int64_t bytes = 0;
  Error error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Copies a file or a folder tree from `source` to `destination`, both inside `root`. The
// source itself is followed when it is a link; links below it are recreated as links with
// the same target text. Without `overwrite` an existing destination (also any existing entry
// below it) fails with "目标路径已存在". A destination that is the source or lies inside it
// (links resolved) is refused. Folder entries are copied in name order; the first failure
// stops the copy.
canvasCopyResult copyCanvasPath(std::string_view root, std::string_view source, std::string_view destination,
                                bool createParents, bool overwrite);

// The name an archive entry is extracted under once `strip` leading components are removed;
// empty means the entry is skipped. A leading "/" is dropped; ".." is kept for the callers'
// checks.
std::string canvasStripArchiveName(std::string_view name, int strip);

// Nothing when the command may run; otherwise the reason it is refused (sudo, a pipe into a
// shell, a protected path or a destructive fragment).
Status canvasCommandLooksDangerous(std::string_view command, const std::vector<std::string>& args);

// Opens `name` of the folder `dirfd` for writing: created with `perm` when missing, truncated
// (bits kept) when it is a regular file; a link there is removed first and never followed.
// Anything but a regular file (a folder, a FIFO, a device) fails. `displayPath` names the file
// in errors.
Result<UniqueFD> openCanvasWriteTargetAt(int dirfd, const std::string& name, mode_t perm,
                                         const std::string& displayPath);

// Makes the folder `relativePath` (normalised) inside `root`: its parent opened from the
// root's handle (SYMLINK_OUTSIDE_PROJECT naming `target` when a folder on the way leads out),
// made with its missing parents when `parents`. An existing folder passes when `parents` is
// set; otherwise anything existing, like a missing parent, fails with the system's error.
Status makeCanvasProjectFolder(std::string_view root, std::string_view relativePath, bool parents,
                               std::string_view target);

// Replaces `name` of the open folder `dirfd` with a file holding `data` (mode `perm`): written
// under "<name>.part" in the same folder (whatever has that name is removed first, never
// written through) and renamed over `name`, so a reader sees the old or the new content and a
// link at `name` is replaced, not followed. The content is synced before the rename and the
// folder after it, so a replacement reported done survives a power loss. The ".part" file is
// removed on failure.
// `displayPath` names the file in errors.
Status replaceCanvasFileAt(int dirfd, const std::string& name, std::string_view data, mode_t perm,
                           const std::string& displayPath);

}  // namespace quarnel::canvas_tools
