// Directory handles: folders opened one element at a time from a root's handle, so that work
// on a file inside a tree happens relative to a folder that was checked, and a folder swapped
// for a symbolic link after the check cannot send the work elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace quarnel {

// Opens one folder name inside dirfd without following a link at any step and without
// leaving dirfd: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
// else openat with O_NOFOLLOW (the name has no "/", so it cannot lead elsewhere). -1 with
// errno on failure.
int OpenDirBeneath(int dirfd, const std::string& name);

// The path the kernel holds for an open descriptor (read back through /proc/self/fd).
Result<std::string> DescriptorPath(int fd);

// The error code of a folder or file whose real path leaves the root of a contained walk.
inline constexpr const char* kPathOutsideRootCode = "PATH_OUTSIDE_ROOT";

// A folder inside a root, opened from the root's handle one element at a time. Links on the
// way are followed (a link to elsewhere in the tree is allowed), but after every step the
// real path of the opened folder must lie inside `realRoot` (the root with its links
// resolved); otherwise the walk fails with an error of code kPathOutsideRootCode naming the
// element. With `create`, missing folders are made (mode) inside their parent's handle.
// `relDir` is a clean relative path; empty or "." opens the root itself.
struct ContainedDir {
  UniqueFD fd;
  std::string realPath;  // the folder's path as the kernel reports it
};
Result<ContainedDir> OpenContainedDir(const std::string& realRoot, std::string_view relDir, bool create,
                                      mode_t mode = 0755);
// The same walk from a root folder that is already open (its real path `realRoot`), so that
// work that checked the root once keeps acting on that very folder.
Result<ContainedDir> OpenContainedDirAt(int rootFD, const std::string& realRoot, std::string_view relDir, bool create,
                                        mode_t mode = 0755);

// Opens the folder `relDir` (clean, relative; "" or "." is the root itself) below the folder
// open at `rootFD` through openBeneath: a link that stays beneath the root is followed, a link
// or ".." leading out fails with EXDEV (ELOOP where the kernel lacks openat2), and since every
// lookup starts from the descriptor, a rename or swap of the root's own name meanwhile
// changes nothing. With `create`, missing folders are made (`mode`) inside their parent
// opened the same way. Errors are "open <display>" or "mkdir <display>" with errno kept.
Result<UniqueFD> OpenFolderBeneath(int rootFD, std::string_view relDir, bool create, mode_t mode,
                                   std::string_view display);

// True when `path` is `root` or lies below it (both clean and absolute).
bool PathInsideRoot(std::string_view root, std::string_view path);

// Opens the file `name` of an opened folder for reading with O_NONBLOCK (so a FIFO cannot
// block), following a final link; the file must be a regular file: a folder fails with
// EISDIR, anything else with "not a regular file". When `realRoot` is not empty, the opened
// file's real path must lie inside it (kPathOutsideRootCode otherwise). The descriptor is
// switched back to blocking reads.
Result<UniqueFD> OpenRegularFileAt(int dirfd, const std::string& name, const std::string& displayPath,
                                   const std::string& realRoot = {});

// The same for a path, its folder opened by path.
Result<UniqueFD> OpenRegularFile(const std::string& path, const std::string& realRoot = {});

// Opens `rel` below the folder open at `rootFD` for reading through openBeneath: the kernel
// resolves the whole path from the descriptor, following links that stay beneath it, while a
// link or ".." leading out, an absolute link or a magic link fails with EXDEV (ELOOP for any
// link where the kernel lacks openat2). Opened without blocking (a FIFO cannot block); the
// file must be a regular file, refused as OpenRegularFileAt refuses (EISDIR, "not a regular
// file"). Errors name `displayPath`.
Result<UniqueFD> OpenRegularFileBeneath(int rootFD, std::string_view rel, const std::string& displayPath);

// Opens `relPath` below `root` (whose own links are followed) for reading without following
// a link at any element below it: each folder with OpenDirBeneath, the last element with
// O_NOFOLLOW | O_NONBLOCK. A link on the way fails with ELOOP. The type of the opened file is
// not checked (the caller fstat-s it).
Result<UniqueFD> OpenBeneathNoLinks(const std::string& root, std::string_view relPath);

// Writes all bytes to an open descriptor; the system error names displayPath.
Status WriteAllFD(int fd, std::string_view data, const std::string& displayPath);

}  // namespace quarnel
