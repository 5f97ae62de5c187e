#include "packages/package_manager.h"

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::packages {

PackageManager::PackageManager(const std::string& baseDir)
    : appsDir_(path::Join({baseDir, "apps"})), installedDir_(path::Join({baseDir, "installed"})) {}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir) {
  return std::make_unique<PackageManager>(baseDir);
}

namespace {

bool isAppIDLead(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAppIDChar(char c) { return isAppIDLead(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

bool IsValidAppID(std::string_view id) {
  // The same rule as ^[a-z0-9][a-z0-9-_.]{1,63}$ on the trimmed text; every accepted
  // character is one byte, so the length bound counts bytes.
  std::string s = TrimSpace(id);
  if (s.size() < 2 || s.size() > 64) return false;
  if (!isAppIDLead(s.front())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!isAppIDChar(s[i])) return false;
  }
  return true;
}

}  // namespace quarnel::packages
