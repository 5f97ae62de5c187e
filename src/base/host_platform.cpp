#include "base/host_platform.h"

#include <sys/utsname.h>

namespace quarnel {

std::string HostOS() { return "linux"; }

std::string HostArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

}  // namespace quarnel
