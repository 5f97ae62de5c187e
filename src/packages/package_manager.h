// The installed-app package manager: where unpacked apps and their install records live.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "base/error.h"
#include "packages/installed_app.h"
#include "packages/manifest/record.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/validate.h"

namespace quarnel::packages {

class PackageManager {
 public:
  // Keeps <base>/apps and <base>/installed; touches no file.
  explicit PackageManager(const std::string& baseDir);

  // The apps directory: one folder per installed app, named by its app id.
  const std::string& appsDir() const { return appsDir_; }
  // The directory of the install records.
  const std::string& installedDir() const { return installedDir_; }

  // Reads, parses and validates app.json in the app's folder (safeJoin of the apps directory
  // and the app id: "路径越界" when it would leave it). Join, read, parse and validation
  // errors are returned unchanged.
  Result<Manifest> LoadManifest(const std::string& appId) const;

  // The installed app of that id: its manifest read afresh, its folder and install facts.
  Result<InstalledApp> Load(const std::string& appId) const;
  // Every installed app that loads; apps that do not load are skipped.
  Result<std::vector<InstalledApp>> List() const;

 private:
  // Constant after construction.
  const std::string appsDir_;
  const std::string installedDir_;
};

// Makes the package manager for the engine's base directory. Cannot fail.
std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir);

}  // namespace quarnel::packages
