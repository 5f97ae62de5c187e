/*
 * Flushes folders or whole file systems to disk, and sweeps out temporary files that interrupted
 * writes left in a folder. The removers form a chain: a list of names becomes a test on target
 * names, that becomes a test on raw entry names, and RemoveTemporaryFiles alone opens the folder
 * and unlinks. No state is kept between calls.
 */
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
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(Error::System("sync", dir, err));
  return Ok();
}

Status SyncFileSystemOf(int fd, const std::string& shown) {
  if (::syncfs(fd) != 0) return Fail(Error::System("sync", shown, errno));
  return Ok();
}

namespace {

// The target's name of "<name>.<digits>.tmp", or nothing for any other name.
std::optional<std::string_view> leftoverTarget(std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!entry.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = entry.substr(0, entry.size() - kSuffix.size());
  // The last dot splits off the digits: "a.json.123.tmp" gives "a.json", while ".5.tmp" (no name)
  // and "a..tmp" (no digits) are refused.
  const size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return std::nullopt;
  const std::string_view digits = stem.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return stem.substr(0, dot);
}

}  // namespace

Result<int> RemoveAtomicWriteLeftovers(const std::string& dir, std::initializer_list<std::string_view> names) {
  // Capturing the list copies no elements; that is enough because the predicate is used only
  // before this call returns.
  return RemoveAtomicWriteLeftoversWhere(dir, [names](std::string_view name) {
    return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
  });
}

Result<int> RemoveAtomicWriteLeftoversWhere(const std::string& dir,
                                            const std::function<bool(std::string_view name)>& isOwnName,
                                            std::chrono::seconds olderThan) {
  return RemoveTemporaryFiles(
      dir,
      [&isOwnName](std::string_view entry) {
        const auto target = leftoverTarget(entry);
        return target && isOwnName(*target);
      },
      olderThan);
}

Result<int> RemoveTemporaryFiles(const std::string& dir, const std::function<bool(std::string_view entry)>& isLeftover,
                                 std::chrono::seconds olderThan) {
  // Files changed after this moment stay: with 60 s at 12:00:00, one changed at 11:59:30 is kept.
  const auto newest = std::chrono::system_clock::now() - olderThan;
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) {
    if (errno == ENOENT) return 0;
    return Fail(Error::System("open", dir, errno));
  }
  // On success the listing owns dirFd, which stays usable below until closedir closes it; on
  // failure it must be closed here.
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(dirFd);
    return Fail(Error::System("open", dir, err));
  }
  int removed = 0;
  std::optional<Error> failure;
  while (dirent* e = ::readdir(listing)) {
    if (!isLeftover(e->d_name)) continue;
    struct stat st {};
    // An entry that has vanished or cannot be examined is passed over, not reported.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (olderThan.count() > 0) {
      const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed > newest) continue;
    }
    // ENOENT means the file is already gone, so it is neither counted nor an error. The first
    // other failure is kept and the loop still tries the remaining entries.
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
