/*
 * Names the host's system and architecture and lists fixed Python locations in the order they are
 * to be tried.
 */
#include "base/host_platform.h"

#include <sys/utsname.h>

#include "base/paths.h"
#include "base/strings.h"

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

std::vector<std::string> fixedPythonPlaces() {
  std::vector<std::string> places = {"/usr/local/bin/python3"};
  // Without a usable home folder its entry is left out; the two system places keep their order.
  if (auto home = UserHomeDir(); home && !TrimSpace(*home).empty()) {
    places.push_back(path::Join({*home, ".local/bin/python3"}));
  }
  places.push_back("/usr/bin/python3");
  return places;
}

}  // namespace quarnel
