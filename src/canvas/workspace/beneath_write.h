// Writes inside a project root through a handle on the root. Every folder on the way is
// opened with openBeneath, so a link that stays inside the root is followed while a link or a
// ".." that leads out fails with SYMLINK_OUTSIDE_PROJECT; folders, temporary files and renames
// are made relative to the opened folder, so a folder swapped for a link after the check
// cannot carry the write elsewhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace quarnel::canvas {

// Opens the folder `relDir` (clean, relative; "" or "." is the root) below the open root.
// With `create`, missing folders are made (0755) inside their checked parent. `display`
// names the path in errors.
Result<UniqueFD> openCanvasFolderBeneath(int rootFD, std::string_view relDir, bool create, std::string_view display);

// Replaces the file `rel` (clean, relative) below `root` with `bytes` through
// canvas_tools::replaceCanvasFileAt in its folder, so a link standing there is replaced and
// never followed. Missing folders are made (0755); the new file gets exactly `perm`.
Status replaceCanvasFileBeneath(const std::string& root, std::string_view rel, std::string_view bytes,
                                mode_t perm = 0644);

// Creates the file `rel` below `root` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with
// `bytes`; missing folders are made (0755). False, with nothing written, when an entry of that
// name exists already; a partly written file is removed on failure.
Result<bool> createCanvasFileExclusiveBeneath(const std::string& root, std::string_view rel, std::string_view bytes,
                                              mode_t perm = 0644);

}  // namespace quarnel::canvas
