#include "canvas/workspace/web_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/dir_handle.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas {

Result<UniqueFD> openProjectFile(const std::string& root, const std::string& path) {
  auto file = safeJoin(root, {path});
  if (!file) return Fail(file.error());
  auto rel = path::Rel(root, *file);
  if (!rel) return Fail(rel.error());
  auto parent = canvas_tools::openCanvasProjectParent(root, *rel, false, path);
  if (!parent) {
    if (parent.error().IsNotExist()) return UniqueFD();
    return Fail(parent.error());
  }
  auto opened = OpenRegularFileAt(parent->dir.fd.get(), parent->name, *file, parent->realRoot);
  if (!opened) {
    if (opened.error().IsNotExist()) return UniqueFD();
    return Fail(canvas_tools::canvasContainmentError(opened.error(), path));
  }
  return std::move(*opened);
}

Result<std::string> canvasBackupPath(const std::string& versionsDir, std::string_view path) {
  auto backupID = randomID("backup");
  if (!backupID) return Fail(backupID.error());
  return path::Join({versionsDir, *backupID + "-" + path::Base(path)});
}

bool canvasReplaceByRename(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07000) == 0 && st.st_uid == ::geteuid() &&
         st.st_gid == ::getegid();
}

namespace {

// Gives the open file `file` the second name `target`, once its content is on the disk, so
// that it is the backup itself. False, with nothing made, when it cannot be the backup as a
// copy would be (another name, other bits, another file system) or the link is refused; the
// caller copies then. Fails when the content cannot be synced.
Result<bool> linkAsBackup(int file, const struct stat& st, const std::string& versionsDir, const std::string& target) {
  if (!canvasReplaceByRename(st) || (st.st_mode & 07777) != 0644) return false;
  struct stat folder {};
  if (::stat(versionsDir.c_str(), &folder) != 0 || folder.st_dev != st.st_dev) return false;
  if (int err = AtomicWriteFaultFor(AtomicWriteStep::kSync, target); err != 0) {
    return Fail(Error::System("sync", target, err));
  }
  if (::fsync(file) != 0) return Fail(Error::System("sync", target, errno));
  // The descriptor's own file, never whatever its name leads to by now.
  const std::string self = fmt::format("/proc/self/fd/{}", file);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (int err = AtomicWriteFaultFor(AtomicWriteStep::kSyncFolder, target); err != 0) {
    return Fail(Error::System("sync", versionsDir, err));
  }
  if (auto synced = SyncFolder(versionsDir); !synced) return Fail(synced.error());
  return true;
}

}  // namespace

Status backupProjectFile(const std::string& versionsDir, const std::string& root, std::string_view path,
                         bool replacedByRename) {
  if (auto made = MkdirAll(versionsDir, 0755); !made) return Fail(made.error());
  auto opened = openProjectFile(root, std::string(path));
  if (!opened || !opened->ok()) return Ok();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || st.st_size == 0) return Ok();
  auto target = canvasBackupPath(versionsDir, path);
  if (!target) return Fail(target.error());
  if (replacedByRename) {
    auto linked = linkAsBackup(opened->get(), st, versionsDir, *target);
    if (!linked) return Fail(linked.error());
    if (*linked) return Ok();
  }
  // Copied from the descriptor in bounded pieces: a large file is never read whole.
  bool sourceFailed = false;
  if (auto copied = WriteFileAtomicCopy(*target, opened->get(), 0644, &sourceFailed); !copied && !sourceFailed) {
    return copied;
  }
  return Ok();
}

}  // namespace quarnel::canvas
