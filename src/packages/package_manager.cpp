#include "packages/package_manager.h"

#include "base/files.h"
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

// Only the manifest's facts for now: icon, install time and install source are not read yet.
Result<InstalledApp> PackageManager::Load(const std::string& appId) const {
  auto dir = safeJoin(appsDir_, {appId});
  if (!dir) return Fail(dir.error());
  auto m = LoadManifest(appId);
  if (!m) return Fail(m.error());
  InstalledApp app;
  app.appId = m->appId;
  app.name = m->name;
  app.nameI18n = m->nameI18n;
  app.version = m->version;
  app.description = m->description;
  app.descriptionI18n = m->descriptionI18n;
  app.entry = m->entry;
  app.icon = m->icon;
  app.capabilities = m->capabilities;
  app.permissions = m->permissions;
  app.path = *dir;
  return app;
}

Result<std::vector<InstalledApp>> PackageManager::List() const {
  std::vector<InstalledApp> out;
  auto names = readDirNames(appsDir_);
  if (!names) return out;  // no apps folder yet: nothing installed
  for (const auto& id : *names) {
    auto app = Load(id);
    if (app) out.push_back(std::move(*app));
  }
  return out;
}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir) {
  return std::make_unique<PackageManager>(baseDir);
}

}  // namespace quarnel::packages
