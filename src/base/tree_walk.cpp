/*
 * Walks a directory tree depth first, handing each entry to a callback before descending into it,
 * and reopens a visited file for reading. Lookups below the root go through the parent's open
 * descriptor, not the full path. An entry only borrows that descriptor, so OpenWalkedFile must be
 * called while the callback runs.
 */
#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quarnel {

namespace {

Status walkDir(int dirFD, const std::string& rel, const std::string& dirPath,
               const std::function<Result<TreeWalkStep>(const TreeWalkEntry&)>& fn) {
  auto names = readDirNamesAt(dirFD, dirPath);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    TreeWalkEntry e;
    e.rel = rel.empty() ? name : rel + "/" + name;
    e.path = dirPath + "/" + name;
    e.parentFD = dirFD;
    e.name = name;
    if (::fstatat(dirFD, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Error::System("lstat", e.path, errno));
    }
    auto step = fn(e);
    if (!step) return Fail(step.error());
    if (!e.IsDir() || *step == TreeWalkStep::kSkipDir) continue;
    // If the name became a symbolic link after the lstat, this open fails and ends the walk. One
    // descriptor stays open per level of depth.
    UniqueFD sub(::openat(dirFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sub.ok()) return Fail(Error::System("open", e.path, errno));
    if (auto st = walkDir(sub.get(), e.rel, e.path, fn); !st) return st;
  }
  return Ok();
}

}  // namespace

Status WalkTreeNoFollow(const std::string& root, const std::function<Result<TreeWalkStep>(const TreeWalkEntry&)>& fn) {
  UniqueFD fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", root, errno));
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An empty prefix for "/" makes children "/etc" rather than "//etc".
  return walkDir(fd.get(), "", base == "/" ? "" : base, fn);
}

Result<UniqueFD> OpenWalkedFile(const TreeWalkEntry& entry) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is now a FIFO.
  UniqueFD fd(::openat(entry.parentFD, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP) return Fail(Error(kNotWalkedFileCode, "not a regular file: " + entry.path));
    return Fail(Error::System("open", entry.path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", entry.path, errno));
  // Device and inode must match the walk's lstat, which rejects a file put under the same name
  // since.
  if (!S_ISREG(st.st_mode) || st.st_dev != entry.st.st_dev || st.st_ino != entry.st.st_ino) {
    return Fail(Error(kNotWalkedFileCode, "not a regular file: " + entry.path));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::System("fcntl", entry.path, errno));
  }
  return fd;
}

}  // namespace quarnel
