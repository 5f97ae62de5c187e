/*
 * Lists a folder by calling getdents64 directly and decoding the packed records from a buffer held
 * in the reader. Open obtains a descriptor and passes it to OpenFD, which takes ownership, checks
 * it and starts with empty buffer positions. Next then hands out one record per call and refills
 * the buffer once it is used up. Without a successful open, Next reports the end of the listing
 * rather than an error.
 */
#include "canvas/workspace/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarnel::canvas {

canvasDirReader::~canvasDirReader() { close(); }

void canvasDirReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  at_ = end_ = 0;
}

Status canvasDirReader::Open(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", dir, errno));
  return OpenFD(fd, dir);
}

Status canvasDirReader::OpenFD(int fd, const std::string& dir) {
  close();
  path_ = dir;
  // As fdopendir does: a descriptor that is not a folder is refused here, not at the first read.
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  // The descriptor belongs to the reader from the call on, so a refused one is closed here and the
  // caller must not close it again. The error was saved in `err` before this close can change
  // errno.
  if (err != 0) {
    ::close(fd);
    return Fail(Error::System("open", dir, err));
  }
  fd_ = fd;
  return Ok();
}

int canvasDirReader::fd() const { return fd_; }

Result<std::optional<canvasDirEntry>> canvasDirReader::Next() {
  if (fd_ < 0) return std::optional<canvasDirEntry>{};
  for (;;) {
    if (at_ >= end_) {
      const long n = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
      if (n < 0) return Fail(Error::System("readdirent", path_, errno));
      if (n == 0) return std::optional<canvasDirEntry>{};
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, then the name (NUL-terminated).
    const char* record = buffer_.data() + at_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, record + offsetof(struct dirent64, d_reclen), sizeof reclen);
    const unsigned char type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
    const char* rawName = record + offsetof(struct dirent64, d_name);
    // Step by the record's own length before the "." and ".." test; after it, the `continue` would
    // read the same record forever.
    at_ += reclen;
    const std::string_view name(rawName);
    if (name == "." || name == "..") continue;
    canvasDirEntry entry;
    entry.name = std::string(name);
    // Some file systems report no type. An entry that then cannot be examined counts as not a
    // folder.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::fstatat(fd_, rawName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry.isDir = type == DT_DIR;
    }
    return std::optional<canvasDirEntry>(std::move(entry));
  }
}

}  // namespace quarnel::canvas
