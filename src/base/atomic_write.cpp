#include "base/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace quarnel
