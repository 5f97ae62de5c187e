// Plain file operations shared across services.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quarnel {

// A plain streamed copy: the source is opened for reading (links followed), the
// destination's parent folders are made (0755) and the destination is created or truncated
// with mode 0644. No times or permissions are kept. Errors come back unchanged.
Status copyFile(const std::string& src, const std::string& dst);

// The same from a source already open for reading (from its current offset); srcPath only
// names it in errors. The descriptor stays open. A destination that does not exist yet is
// created with `mode` (before the umask).
Status copyFromFD(int srcFd, const std::string& srcPath, const std::string& dst, unsigned mode = 0644);

// Up to `length` bytes of the open file at `offset` (positioned reads, the file offset left
// alone); fewer when the file ends sooner or a read fails. Nothing for a length of 0 or less.
std::string readFileRange(int fd, int64_t offset, int64_t length);

}  // namespace quarnel
