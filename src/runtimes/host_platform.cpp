/*
 * Joins the host's system and architecture names with a slash.
 */
#include "runtimes/host_platform.h"

namespace quarnel::runtimes {

std::string HostPlatformKey() { return HostOS() + "/" + HostArch(); }

}  // namespace quarnel::runtimes
