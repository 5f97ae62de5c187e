/*
 * Chooses the runtime folder's path and opens it as a checked descriptor, which the caller then
 * owns and must close.
 */
#include "app/shell/runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "base/files.h"
#include "base/paths.h"

namespace quarnel::app {

std::string runtimeFolder(const std::string& fallback_base) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return path::Join({xdg, "quarnel"});
  return path::Join({fallback_base, "run"});
}

Result<int> openRuntimeFolder(const std::string& dir) {
  if (dir.empty()) return Fail("runtime folder is not set");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::System("lstat", dir, errno));
    if (Status s = MkdirAll(path::Dir(dir), 0755); !s) return Fail(s.error());
    // EEXIST means another process made the folder since the lstat; the checks below judge it all
    // the same.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::System("mkdir", dir, errno));
    }
  }
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", dir, errno));
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is kept first.
    int err = errno;
    ::close(fd);
    return Fail(Error::System("stat", dir, err));
  }
  // Checked on the open descriptor, so a rename cannot swap the folder in between. Mode 0750
  // fails, since 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(fmt::format(
        "runtime folder {} must be a folder owned by this user with mode 0700 "
        "(owner uid {}, mode {:04o})",
        dir, st.st_uid, st.st_mode & 07777));
  }
  return fd;
}

}  // namespace quarnel::app
