/*
 * Builds the base folder's path from the home folder, creating nothing.
 */
#include "base/base_dir.h"

#include "base/paths.h"

namespace quarnel {

Result<std::string> DefaultBaseDir() {
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return path::Join({*home, ".quar-nel"});
}

}  // namespace quarnel
