// Where the build put the network guard and the launcher programs, for runs from the build
// tree (tests, benchmarks). Kept in a file of its own because the paths differ between build
// folders.
#include "commands/sandbox.h"

namespace quarnel::commands {

std::string commandNetguardBuildPath() {
#ifdef QUARNEL_NETGUARD_BUILD_PATH
  return QUARNEL_NETGUARD_BUILD_PATH;
#else
  return "";
#endif
}

std::string commandLauncherBuildPath() {
#ifdef QUARNEL_LAUNCHER_BUILD_PATH
  return QUARNEL_LAUNCHER_BUILD_PATH;
#else
  return "";
#endif
}

}  // namespace quarnel::commands
