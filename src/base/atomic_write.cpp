#include "base/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quarnel {

Status SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", dir, errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(Error::System("sync", dir, err));
  return Ok();
}

namespace {

// True for "<name>.<digits>.tmp" of one of `names`.
bool isLeftoverOf(std::string_view entry, std::initializer_list<std::string_view> names) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!entry.ends_with(kSuffix)) return false;
  for (std::string_view name : names) {
    if (name.empty() || entry.size() <= name.size() + 1 + kSuffix.size()) continue;
    if (!entry.starts_with(name) || entry[name.size()] != '.') continue;
    const std::string_view digits = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

}  // namespace

Result<int> RemoveAtomicWriteLeftovers(const std::string& dir, std::initializer_list<std::string_view> names) {
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) {
    if (errno == ENOENT) return 0;
    return Fail(Error::System("open", dir, errno));
  }
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(dirFd);
    return Fail(Error::System("open", dir, err));
  }
  int removed = 0;
  std::optional<Error> failure;
  while (dirent* e = ::readdir(listing)) {
    if (!isLeftoverOf(e->d_name, names)) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, e->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && !failure) {
      failure = Error::System("remove", dir + "/" + e->d_name, errno);
    }
  }
  ::closedir(listing);
  if (failure) return Fail(std::move(*failure));
  return removed;
}

}  // namespace quarnel
