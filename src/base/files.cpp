/*
 * Copies files, lists folders, reads ranges and opens paths below a folder, all on raw
 * descriptors. copyFile opens the source, copyFromFD makes the destination and copyBetweenFDs
 * moves the bytes, each level closing only what it opened. Both confined opens share one routine
 * that asks openat2 first and walks the path itself when that call is refused. errno carries the
 * reason for a failure, so it is saved before a close that could overwrite it.
 */
#include "base/files.h"
#include "base/open_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {

Status copyBetweenFDs(int srcFd, const std::string& srcPath, int dstFd, const std::string& dstPath) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(srcFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", srcPath, errno));
    if (n == 0) return Ok();
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take less than it was offered: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536.
    while (left > 0) {
      ssize_t w = ::write(dstFd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::System("write", dstPath, errno));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

Status copyFromFD(int srcFd, const std::string& srcPath, const std::string& dst, unsigned mode, CopyCreate create) {
  if (auto s = MkdirAll(path::Dir(dst), 0755); !s) return s;
  const int how = create == CopyCreate::kExclusive ? (O_CREAT | O_EXCL | O_NOFOLLOW) : (O_CREAT | O_TRUNC);
  int out = ::open(dst.c_str(), O_WRONLY | how | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) return Fail(Error::System("open", dst, errno));
  Status copy = copyBetweenFDs(srcFd, srcPath, out, dst);
  // Some file systems report a failed write only at close, so its result counts. An earlier copy
  // error takes precedence, and a partly written destination stays in place.
  const int closeErr = ::close(out) == 0 ? 0 : errno;
  if (!copy) return copy;
  if (closeErr != 0) return Fail(Error::System("close", dst, closeErr));
  return Ok();
}

Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", dir, errno));
  return readDirNamesAt(fd.get(), dir);
}

Result<std::vector<std::string>> readDirNamesAt(int dirFD, const std::string& shown) {
  // fdopendir takes the descriptor it is given, so it gets a duplicate.
  const int dup = ::fcntl(dirFD, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::System("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail(Error::System("open", shown, err));
  }
  std::vector<std::string> names;
  int readErr = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  if (readErr != 0) return Fail(Error::System("readdirent", shown, readErr));
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFileRange(int fd, int64_t offset, int64_t length) {
  std::string out;
  if (length <= 0) return out;
  // The whole length is allocated before anything is read, so a large value costs that memory even
  // when the file is short.
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

void UniqueFD::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it, or the object would keep a dead
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int SysOpenat2(int dirfd, const char* path, const open_how& how) {
  // Bounded: a lookup that keeps racing renames is answered as the kernel answered it.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN and EINTR are retried up to attempt 1000; any other error ends the loop at once, with
    // errno left for the caller.
    if ((errno != EAGAIN && errno != EINTR) || attempt == 1000) return -1;
  }
}

namespace {

int openBeneathResolve(int rootFD, std::string_view rel, int flags, mode_t mode, uint64_t resolve) {
  const std::string name = rel.empty() ? std::string(".") : std::string(rel);
  flags |= O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  const int fd = SysOpenat2(rootFD, name.c_str(), how);
  // ENOSYS means a kernel without openat2, and sandbox filters may answer EPERM. A genuine EPERM
  // also leads to the walk, which then gives its own result.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  // No confined lookup here: one name at a time, following no link at all. Without the
  // kernel's check a ".." or an absolute path could lead out, so both are refused.
  if (HasPrefix(name, "/")) {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  for (auto& part : Split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(std::move(part));
  }
  // A path such as "./" names the root folder itself, which already exists, so the creating and
  // truncating flags are taken off.
  if (parts.empty()) return ::openat(rootFD, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC));
  // The loop closes `cur` at every step; starting from a duplicate keeps the caller's rootFD open.
  int cur = ::dup(rootFD);
  if (cur < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // For "a/b/c", "a" and "b" are opened only as places to continue from, and "c" gets the
    // caller's flags. O_DIRECTORY matters on the way: O_PATH with O_NOFOLLOW alone would open a
    // link itself instead of failing.
    const int stepFlags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(cur, parts[i].c_str(), stepFlags, mode);
    const int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
  }
  return cur;
}

}  // namespace

int openBeneath(int rootFD, std::string_view rel, int flags, mode_t mode) {
  // Magic links, as found under /proc, jump straight to an object without a path lookup, so they
  // are refused while ordinary links may be followed.
  return openBeneathResolve(rootFD, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

int openBeneathNoLinks(int rootFD, std::string_view rel, int flags, mode_t mode) {
  // Refuses even links that stay inside the folder, which matches what the step-by-step walk does.
  return openBeneathResolve(rootFD, rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

Status copyFile(const std::string& src, const std::string& dst, CopyCreate create) {
  // Opened before the destination is touched, so a missing source creates no folders and truncates
  // nothing.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::System("open", src, errno));
  Status s = copyFromFD(in, src, dst, 0644, create);
  ::close(in);
  return s;
}

}  // namespace quarnel
