// The backup of a web project's file before it is replaced: the old content kept in the
// project's versions folder as "backup-<32 hex digits>-<file name>", mode 0644, durable
// before the file is replaced. A file replaced by a rename (a new file put in its place, the
// old one never written again) keeps its own content as the backup under a second name, so a
// large file costs no copy; a file written in place is copied.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace quarnel::canvas {

// The regular file `path` (relative) of the project folder `root`, opened from its folder's
// handle beneath the root and still inside it once opened; an empty descriptor when it is
// missing.
Result<UniqueFD> openProjectFile(const std::string& root, const std::string& path);

// True when a file replaced by writing over it can be replaced by a rename instead with the
// same outcome: a regular file with one name, no set-id or sticky bit, owned by this process's
// user and group, so the new file ends up alike in every way (the caller gives it the old
// permission bits).
bool canvasReplaceByRename(const struct stat& st);

// A new backup's path in `versionsDir` for the file `path`.
Result<std::string> canvasBackupPath(const std::string& versionsDir, std::string_view path);

// Keeps the project file `path` under `root` in `versionsDir` (made when missing) before it is
// replaced. A missing, unreadable or empty file has nothing to keep. With `replacedByRename`
// (the caller replaces the file by a rename afterwards) a file with one name, mode 0644, on
// the versions folder's file system becomes the backup itself under its second name, its
// content synced first; otherwise it is copied from its descriptor in bounded pieces. A
// failure leaves no backup.
Status backupProjectFile(const std::string& versionsDir, const std::string& root, std::string_view path,
                         bool replacedByRename);

}  // namespace quarnel::canvas
