/*
 * Deletes one entry of an open folder together with whatever lies below it, charging a shared
 * budget before each unlink attempt. RemoveTreeAt handles a missing entry or a non-folder itself;
 * for a folder it holds the one it saw by descriptor, has EmptyEntryAt clear it under the name
 * ".", and then takes the name out of the parent. EmptyEntryAt recurses into its children with the
 * same budget. No position is kept when the budget stops a run, so a later call simply starts over
 * on what remains.
 */
#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/paths.h"

namespace quarnel {

namespace {

constexpr size_t kRemoveBatch = 64;

// Closes a listing and its descriptor when it goes.
struct dirCloser {
  void operator()(DIR* d) const {
    if (d != nullptr) ::closedir(d);
  }
};
using uniqueDir = std::unique_ptr<DIR, dirCloser>;

}  // namespace

TreeRemoval EmptyEntryAt(int parentFD, const std::string& name, const std::string& shown, RemovalBudget& budget) {
  if (budget.exhausted()) return {false, Ok()};
  struct stat st {};
  if (::fstatat(parentFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that vanished meanwhile counts as gone, here and at every unlink, so a concurrent
    // removal is not an error.
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("lstat", shown, errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    budget.spend();
    if (::unlinkat(parentFD, name.c_str(), 0) != 0 && errno != ENOENT) {
      return {false, Fail(Error::System("remove", shown, errno))};
    }
    return {true, Ok()};
  }
  // Opened from its parent without following a link ("." opens the parent itself anew).
  const int fd = OpenDirBeneath(parentFD, name);
  if (fd < 0) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("open", shown, errno))};
  }
  uniqueDir dir(::fdopendir(fd));
  if (!dir) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return {false, Fail(Error::System("open", shown, err))};
  }
  // Names are collected before anything is deleted, so memory stays bounded and readdir is not
  // interleaved with removals inside a batch. A folder of 150 entries gives batches of 64, 64 and
  // 22, then an empty one that ends the loop.
  for (;;) {
    std::vector<std::string> batch;
    while (batch.size() < kRemoveBatch) {
      // readdir returns null both at the end and on failure; only a cleared errno tells them
      // apart.
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return {false, Fail(Error::System("readdir", shown, errno))};
        break;
      }
      const std::string_view child(ent->d_name);
      if (child != "." && child != "..") batch.emplace_back(child);
    }
    if (batch.empty()) break;
    for (const auto& child : batch) {
      auto r = EmptyEntryAt(::dirfd(dir.get()), child, shown + "/" + child, budget);
      // Stops at the first child that fails or is left over, since the folder could not be removed
      // while it remains.
      if (!r.status || !r.gone) return r;
    }
    if (batch.size() == kRemoveBatch && budget.exhausted()) return {false, Ok()};
  }
  dir.reset();
  if (name == ".") return {true, Ok()};
  // The children may have used up the budget: if it allows three removals, a folder of three files
  // ends up empty but still present.
  if (budget.exhausted()) return {false, Ok()};
  budget.spend();
  if (::unlinkat(parentFD, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return {false, Fail(Error::System("remove", shown, errno))};
  }
  return {true, Ok()};
}

TreeRemoval RemoveTreeAt(int parentFD, const std::string& name, const std::string& shown, RemovalBudget& budget) {
  if (budget.exhausted()) return {false, Ok()};
  struct stat before {};
  if (::fstatat(parentFD, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("lstat", shown, errno))};
  }
  if (!S_ISDIR(before.st_mode)) {
    budget.spend();
    if (::unlinkat(parentFD, name.c_str(), 0) != 0 && errno != ENOENT) {
      return {false, Fail(Error::System("remove", shown, errno))};
    }
    return {true, Ok()};
  }
  UniqueFD fd(OpenDirBeneath(parentFD, name));
  if (!fd.ok()) return {false, Fail(Error::System("open", shown, errno))};
  struct stat opened {};
  // Device and inode together identify a file, so a different folder put under the name between
  // the two calls is refused before anything in it is touched.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return {false, Fail(Error::System("open", shown, EINVAL))};
  }
  auto emptied = EmptyEntryAt(fd.get(), ".", shown, budget);
  fd.reset();
  if (!emptied.status || !emptied.gone) return {false, emptied.status};
  if (budget.exhausted()) return {false, Ok()};
  budget.spend();
  if (::unlinkat(parentFD, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return {false, Fail(Error::System("remove", shown, errno))};
  }
  return {true, Ok()};
}

Status RemoveTreeAt(int parentFD, const std::string& name, const std::string& shown) {
  UnlimitedRemovalBudget unlimited;
  auto removal = RemoveTreeAt(parentFD, name, shown, unlimited);
  if (!removal.status) return removal.status;
  // Keeps Ok equivalent to gone: an unfinished removal without an error of its own becomes EAGAIN.
  if (!removal.gone) return Fail(Error::System("remove", shown, EAGAIN));
  return Ok();
}

Status RemoveTreePath(const std::string& path) {
  const std::string dir = path::Dir(path);
  UniqueFD parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return errno == ENOENT ? Ok() : Fail(Error::System("open", dir, errno));
  return RemoveTreeAt(parent.get(), path::Base(path), path);
}

}  // namespace quarnel
