#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace quarnel {

namespace {

// Sets the mode of the open file (folder or regular file) when it differs.
Status narrowOpen(int fd, const std::string& name, unsigned mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", name, errno));
  if ((st.st_mode & 07777) == mode) return Ok();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Fail(Error::System("chmod", name, errno));
  return Ok();
}

}  // namespace

Status EnsurePrivateDir(const std::string& dir) {
  if (auto st = MkdirAll(dir, kPrivateDirMode); !st) return st;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", dir, errno == ELOOP ? ENOTDIR : errno));
  Status st = narrowOpen(fd, dir, kPrivateDirMode);
  ::close(fd);
  return st;
}

Status NarrowToPrivateFile(const std::string& file) {
  // Not blocking on a FIFO planted at the name; only a regular file is narrowed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::System("open", file, errno));
  }
  struct stat st {};
  Status out = Ok();
  if (::fstat(fd, &st) != 0) {
    out = Fail(Error::System("stat", file, errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = Fail(Error::System("open", file, EINVAL));
  } else {
    out = narrowOpen(fd, file, kPrivateFileMode);
  }
  ::close(fd);
  return out;
}

}  // namespace quarnel
