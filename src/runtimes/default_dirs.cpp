#include "runtimes/default_dirs.h"

#include "base/paths.h"

namespace quarnel::runtimes {

Result<std::string> DefaultBaseDir() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return path::Join({*home, ".quar-nel"});
}

Result<std::string> DefaultQuarnelDataDir() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return path::Join({*home, "Documents", "QuarnelData"});
}

}  // namespace quarnel::runtimes
