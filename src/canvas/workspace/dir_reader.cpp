#include "canvas/workspace/dir_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quarnel::canvas {

canvasDirReader::~canvasDirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

Status canvasDirReader::Open(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", dir, errno));
  return OpenFD(fd, dir);
}

Status canvasDirReader::OpenFD(int fd, const std::string& dir) {
  if (dir_ != nullptr) {
    ::closedir(dir_);
    dir_ = nullptr;
  }
  path_ = dir;
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::System("open", dir, err));
  }
  return Ok();
}

int canvasDirReader::fd() const { return dir_ == nullptr ? -1 : ::dirfd(dir_); }

Result<std::optional<canvasDirEntry>> canvasDirReader::Next() {
  if (dir_ == nullptr) return std::optional<canvasDirEntry>{};
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir_);
    if (ent == nullptr) {
      if (errno != 0) return Fail(Error::System("readdirent", path_, errno));
      return std::optional<canvasDirEntry>{};
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    canvasDirEntry entry;
    entry.name = std::string(name);
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      entry.isDir = ::fstatat(::dirfd(dir_), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry.isDir = ent->d_type == DT_DIR;
    }
    return std::optional<canvasDirEntry>(std::move(entry));
  }
}

}  // namespace quarnel::canvas
