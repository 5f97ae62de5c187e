// Plain file operations shared across services.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel {

// How a copy makes its destination: created or truncated (links at the name followed), or
// only created new: an existing name, a link included (even a dangling one), fails with
// EEXIST and nothing at it is touched.
enum class CopyCreate { kTruncate, kExclusive };

// A plain streamed copy: the source is opened for reading (links followed), the
// destination's parent folders are made (0755) and the destination is created (see
// CopyCreate) with mode 0644. No times or permissions are kept. Errors come back unchanged.
Status copyFile(const std::string& src, const std::string& dst, CopyCreate create = CopyCreate::kTruncate);

// The same from a source already open for reading (from its current offset); srcPath only
// names it in errors. The descriptor stays open. A destination that does not exist yet is
// created with `mode` (before the umask).
Status copyFromFD(int srcFd, const std::string& srcPath, const std::string& dst, unsigned mode = 0644,
                  CopyCreate create = CopyCreate::kTruncate);

// The bytes of srcFd (from its current offset) written to dstFd (at its offset); the paths
// only name the files in errors. Both descriptors stay open.
Status copyBetweenFDs(int srcFd, const std::string& srcPath, int dstFd, const std::string& dstPath);

// The names in a folder, sorted bytewise, without "." and "..". Opening or reading the folder
// fails with the system error (a read error part-way is an error, not a shorter list).
Result<std::vector<std::string>> readDirNames(const std::string& dir);
// The same for a folder already open (the descriptor stays open; read it from the start);
// `shown` names it in errors.
Result<std::vector<std::string>> readDirNamesAt(int dirFD, const std::string& shown);

// Up to `length` bytes of the open file at `offset` (positioned reads, the file offset left
// alone); fewer when the file ends sooner or a read fails. Nothing for a length of 0 or less.
std::string readFileRange(int fd, int64_t offset, int64_t length);

// Opens `rel` below the folder open as `rootFD`, never outside it: links inside the folder are
// followed as long as they stay inside, and a link or ".." that leads out, an absolute path
// or an absolute link included, fails with EXDEV (openat2 with RESOLVE_BENEATH). Where the
// kernel lacks that lookup, the path is walked one name at a time without following any
// link. An empty `rel` opens the folder itself. O_CLOEXEC is always added; `mode` is used
// with O_CREAT. Returns the descriptor, or -1 with errno set.
inline constexpr int kOpenBeneathRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;
int openBeneath(int rootFD, std::string_view rel, int flags = kOpenBeneathRead, mode_t mode = 0);

// An owned file descriptor, closed when it goes.
class UniqueFD {
 public:
  explicit UniqueFD(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFD() { reset(); }
  UniqueFD(UniqueFD&& other) noexcept : fd_(other.release()) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_;
};

}  // namespace quarnel
