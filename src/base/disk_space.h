// The free and total space of the volume that holds a path, as ordinary users see it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quarnel {

struct DiskSpace {
  uint64_t available = 0;  // bytes available to unprivileged users: f_bavail * f_frsize
  uint64_t total = 0;      // bytes of the whole volume: f_blocks * f_frsize
};

// statvfs of the path; the system error unchanged.
Result<DiskSpace> readDiskSpace(const std::string& path);

}  // namespace quarnel
