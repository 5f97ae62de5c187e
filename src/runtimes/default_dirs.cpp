/*
 * Resolves default data locations: the base directory is forwarded to the base library, the
 * documents folder is built under the home.
 */
#include "runtimes/default_dirs.h"

#include "base/base_dir.h"
#include "base/paths.h"

namespace quarnel::runtimes {

Result<std::string> DefaultBaseDir() { return ::quarnel::DefaultBaseDir(); }

Result<std::string> DefaultQuarnelDataDir() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return path::Join({*home, "Documents", "QuarnelData"});
}

}  // namespace quarnel::runtimes
