#include "base/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quarnel {

namespace {

// Walks the folder open as `fd` (taken over and closed), adding what it holds. Each level
// is opened relative to its parent with O_NOFOLLOW, so a link swapped in for a folder while
// the walk runs is never entered.
int64_t walkOpenDir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  int64_t total = 0;
  std::vector<std::string> subdirs;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(name);
    } else {
      total += static_cast<int64_t>(st.st_size);
    }
  }
  for (const std::string& name : subdirs) {
    const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) total += walkOpenDir(sub);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int64_t dirSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return walkOpenDir(fd);
}

}  // namespace quarnel
