/*
 * Opens folders and files below a root and checks where they really are. Three ways of treating
 * links live side by side: the contained walk follows them and compares the real path after each
 * step, the openBeneath functions leave the limit to the kernel, and OpenBeneathNoLinks refuses
 * them below the root. Checks are made on open descriptors rather than on names, and each next
 * step starts from a descriptor, so a rename in between cannot redirect the work. UniqueFD carries
 * ownership, so early returns close what was opened; root descriptors passed in stay the caller's.
 */
#include "base/dir_handle.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/open_beneath.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {


int OpenDirBeneath(int dirfd, const std::string& name) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = SysOpenat2(dirfd, name.c_str(), how);
  if (fd >= 0) return fd;
  // ENOSYS means a kernel without openat2, and a system-call filter may answer EPERM; both go to
  // the plain openat. Other errors are real answers about the name, and their errno is left for
  // the caller.
  if (errno != ENOSYS && errno != EPERM) return -1;
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return Fail(Error::System("readlink", link, errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Compares by relative path, not by text prefix: for the root /a/b, the path /a/bc gives "../bc"
// and is refused, while /a/b/..x gives "..x" and is accepted.
bool PathInsideRoot(std::string_view root, std::string_view p) {
  auto rel = path::Rel(root, p);
  return rel && *rel != ".." && !HasPrefix(*rel, "../") && !HasPrefix(*rel, "/");
}

namespace {

Error outsideRoot(const std::string& displayPath) {
  return Error(kPathOutsideRootCode, "path leaves its root: " + displayPath);
}

}  // namespace

Result<ContainedDir> OpenContainedDir(const std::string& realRoot, std::string_view relDir, bool create,
                                      mode_t mode) {
  UniqueFD root(::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", realRoot, errno));
  return OpenContainedDirAt(root.get(), realRoot, relDir, create, mode);
}

Result<ContainedDir> OpenContainedDirAt(int rootFD, const std::string& realRoot, std::string_view relDir, bool create,
                                        mode_t mode) {
  // Opens a descriptor of its own for the root, so the walk can replace and close it without
  // touching rootFD. The check that follows also fails when the folder no longer lies at realRoot,
  // for example after a rename.
  UniqueFD dir(OpenDirBeneath(rootFD, "."));
  if (!dir.ok()) return Fail(Error::System("open", realRoot, errno));
  auto real = DescriptorPath(dir.get());
  if (!real) return Fail(real.error());
  if (!PathInsideRoot(realRoot, *real)) return Fail(outsideRoot(realRoot));
  const std::string rel = path::Clean(relDir);
  std::string current = realRoot;
  if (!rel.empty() && rel != ".") {
    for (const std::string& part : Split(rel, "/")) {
      if (part.empty() || part == ".") continue;
      current = path::Join({current, part});
      // A cleaned relative path keeps ".." only at its front, where it leads out of the root.
      if (part == "..") return Fail(outsideRoot(current));
      // This open follows links, so the result may lie outside the root until its real path has
      // been checked below. Nothing may be made or opened through it before then; mkdirat works
      // only in the folder already checked.
      int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is no failure: another process may have made the folder first, or the name is a
        // dangling link. The second open tells the two apart.
        if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
          return Fail(Error::System("mkdir", current, errno));
        }
        fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      if (fd < 0) {
        // Kept because fstatat may change errno, and the error below must report the open.
        const int err = errno;
        // A dangling link on the way: say where it leads rather than "not found".
        struct stat lst {};
        if (err == ENOENT && ::fstatat(dir.get(), part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
          return Fail(outsideRoot(current));
        }
        return Fail(Error::System("open", current, err));
      }
      UniqueFD next(fd);
      auto nextReal = DescriptorPath(next.get());
      if (!nextReal) return Fail(nextReal.error());
      if (!PathInsideRoot(realRoot, *nextReal)) return Fail(outsideRoot(current));
      dir = std::move(next);
      real = std::move(nextReal);
    }
  }
  return ContainedDir{std::move(dir), std::move(*real)};
}

Result<UniqueFD> OpenFolderBeneath(int rootFD, std::string_view relDir, bool create, mode_t mode,
                                   std::string_view display) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY;
  const std::string rel = path::Clean(relDir);
  if (rel == "." || rel.empty()) {
    UniqueFD fd(openBeneath(rootFD, "", kDirFlags));
    if (!fd.ok()) return Fail(Error::System("open", display, errno));
    return fd;
  }
  if (path::IsAbs(rel) || rel == ".." || HasPrefix(rel, "../")) return Fail(Error::System("open", display, EXDEV));
  // Tries the whole path at once, so folders that exist take a single lookup. Only a missing
  // element, and only with create, leads to the walk below.
  UniqueFD fd(openBeneath(rootFD, rel, kDirFlags));
  if (fd.ok()) return fd;
  if (errno != ENOENT || !create) return Fail(Error::System("open", display, errno));

  // Make the missing folders one at a time, each inside its parent opened beneath the root.
  UniqueFD parent(openBeneath(rootFD, "", kDirFlags));
  if (!parent.ok()) return Fail(Error::System("open", display, errno));
  std::string prefix;
  for (const std::string& part : Split(rel, "/")) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    // Each prefix is resolved from the root again, for "a/b/c" first "a", then "a/b", then
    // "a/b/c". Resolved from the parent instead, a link such as "../x" would count as leading out
    // although it stays beneath the root.
    UniqueFD next(openBeneath(rootFD, prefix, kDirFlags));
    if (!next.ok() && errno == ENOENT) {
      if (::mkdirat(parent.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(Error::System("mkdir", display, errno));
      }
      next.reset(openBeneath(rootFD, prefix, kDirFlags));
    }
    if (!next.ok()) return Fail(Error::System("open", display, errno));
    parent = std::move(next);
  }
  return parent;
}

namespace {

// A file opened for reading without blocking, kept when it is a regular file (inside
// `realRoot` when that is given) and switched back to blocking reads.
Result<UniqueFD> regularFileOpened(UniqueFD fd, const std::string& displayPath, const std::string& realRoot) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", displayPath, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::System("read", displayPath, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + displayPath + ": not a regular file"));
  if (!realRoot.empty()) {
    auto real = DescriptorPath(fd.get());
    if (!real) return Fail(real.error());
    if (!PathInsideRoot(realRoot, *real)) return Fail(outsideRoot(displayPath));
  }
  // O_NONBLOCK was needed only to keep the open from waiting on a FIFO; the mask clears that flag
  // and keeps the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<UniqueFD> OpenRegularFileAt(int dirfd, const std::string& name, const std::string& displayPath,
                                   const std::string& realRoot) {
  UniqueFD fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return Fail(Error::System("open", displayPath, errno));
  return regularFileOpened(std::move(fd), displayPath, realRoot);
}

Result<UniqueFD> OpenRegularFileBeneath(int rootFD, std::string_view rel, const std::string& displayPath) {
  UniqueFD fd(openBeneath(rootFD, rel, kOpenBeneathRead));
  if (!fd.ok()) return Fail(Error::System("open", displayPath, errno));
  return regularFileOpened(std::move(fd), displayPath, {});
}

Result<UniqueFD> OpenRegularFile(const std::string& p, const std::string& realRoot) {
  return OpenRegularFileAt(AT_FDCWD, p, p, realRoot);
}

Result<UniqueFD> OpenBeneathNoLinks(const std::string& root, std::string_view relPath) {
  UniqueFD dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", root, errno));
  const std::string rel = path::Clean(relPath);
  // The last element must name something below the root, so the root itself is refused with
  // EINVAL. "a/../../b" cleans to "../b" and is refused too.
  if (rel.empty() || rel == "." || rel == ".." || HasPrefix(rel, "../") || HasPrefix(rel, "/")) {
    return Fail(Error::System("open", path::Join({root, rel}), EINVAL));
  }
  const std::vector<std::string> parts = Split(rel, "/");
  std::string current = root;
  // Stops before the last element: for "a/b/c.txt" it opens a and b as folders, and c.txt is
  // opened from b's descriptor after the loop.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    current = path::Join({current, parts[i]});
    UniqueFD next(OpenDirBeneath(dir.get(), parts[i]));
    if (!next.ok()) {
      const int openErr = errno;
      struct stat st {};
      // With O_DIRECTORY and O_NOFOLLOW a link can come back as ENOTDIR, so the name itself is
      // looked at and a link is reported as ELOOP.
      const bool link = ::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return Fail(Error::System("open", current, link || openErr == EXDEV ? ELOOP : openErr));
    }
    dir = std::move(next);
  }
  const std::string full = path::Join({root, rel});
  // The returned descriptor keeps O_NONBLOCK, unlike those from OpenRegularFileAt.
  UniqueFD fd(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return Fail(Error::System("open", full, errno));
  return fd;
}

Status WriteAllFD(int fd, std::string_view data, const std::string& displayPath) {
  // Pieces of at most 1 MiB: one write of tens of MB into the page cache was seen to take
  // several times as long as the same bytes in 1 MiB writes.
  constexpr size_t kPiece = size_t{1} << 20;
  // A write may take fewer bytes than offered, so only the count it returns is dropped; 2.5 MiB
  // needs at least three writes. Empty data makes no call, and a failure leaves the earlier pieces
  // written.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", displayPath, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace quarnel
