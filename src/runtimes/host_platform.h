// The platform this program runs on, in the names the managed runtimes use for their
// distribution tables (the helpers live in base; the table key is the runtimes' own).
#pragma once

#include <string>

#include "base/host_platform.h"

namespace quarnel::runtimes {

using ::quarnel::HostArch;
using ::quarnel::HostOS;

// "<os>/<arch>", the key of a distribution table row.
std::string HostPlatformKey();

}  // namespace quarnel::runtimes
