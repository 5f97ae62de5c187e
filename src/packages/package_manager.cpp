#include "packages/package_manager.h"

#include "base/json.h"
#include "base/paths.h"

namespace quarnel::packages {

PackageManager::PackageManager(const std::string& baseDir)
    : appsDir_(path::Join({baseDir, "apps"})), installedDir_(path::Join({baseDir, "installed"})) {}

Result<Manifest> PackageManager::LoadManifest(const std::string& appId) const {
  auto dir = safeJoin(appsDir_, {appId});
  if (!dir) return Fail(dir.error());
  auto text = ReadFile(path::Join({*dir, "app.json"}));
  if (!text) return Fail(text.error());
  return ParseManifest(*text);
}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir) {
  return std::make_unique<PackageManager>(baseDir);
}

}  // namespace quarnel::packages
