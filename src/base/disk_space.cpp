/*
 * Turns the block counts of statvfs into bytes: they count units of f_frsize, and are widened to
 * 64 bits before the multiplication.
 */
#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace quarnel {

Result<DiskSpace> readDiskSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(Error::System("statfs", path, errno));
  DiskSpace out;
  out.available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  out.total = static_cast<uint64_t>(vfs.f_blocks) * static_cast<uint64_t>(vfs.f_frsize);
  return out;
}

}  // namespace quarnel
