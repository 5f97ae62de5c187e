#include "base/files_link.h"

#include <unistd.h>

#include <cerrno>

namespace quarnel {

Result<LinkNewOutcome> LinkNew(const std::string& existing, const std::string& target) {
  for (;;) {
    if (::link(existing.c_str(), target.c_str()) == 0) return LinkNewOutcome::kLinked;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EEXIST) return LinkNewOutcome::kTargetExists;
    return Fail(Error::System("link", existing + " " + target, err));
  }
}

}  // namespace quarnel
