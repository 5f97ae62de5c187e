/*
 * Keeps the managed runtime root in the process environment instead of a variable of its own, so
 * setter, getter and child processes share one value.
 */
#include "runtimes/runtime_root.h"

#include <cstdlib>

#include "base/paths.h"
#include "base/strings.h"
#include "runtimes/default_dirs.h"

namespace quarnel::runtimes {

void SetManagedRuntimeRoot(std::string_view folder) {
  std::string trimmed = TrimSpace(folder);
  if (trimmed.empty()) return;
  // The final 1 replaces a value inherited from the parent process.
  setenv(kRuntimeRootEnv, path::Clean(trimmed).c_str(), 1);
}

std::string ManagedRuntimeRoot() {
  if (const char* v = std::getenv(kRuntimeRootEnv)) {
    std::string trimmed = TrimSpace(v);
    if (!trimmed.empty()) return path::Clean(trimmed);
  }
  auto base = DefaultBaseDir();
  if (!base) return "";
  return path::Join({*base, "runtimes"});
}

}  // namespace quarnel::runtimes
