/*
 * Creates a uniquely named folder under TMPDIR, or /tmp when that is unset or empty, and deletes
 * it with its contents on Remove.
 */
#include "packages/archive/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "base/paths.h"

namespace quarnel::packages {

Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* env = ::getenv("TMPDIR");
  const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string pattern = path::Join({base, std::string(prefix) + "XXXXXX"});
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::System("mkdtemp", pattern, errno));
  TempDir dir;
  dir.path_ = std::move(pattern);
  return dir;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // Clearing the path makes a second Remove do nothing.
  path_.clear();
}

}  // namespace quarnel::packages
