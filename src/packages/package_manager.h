// The installed-app package manager: where unpacked apps and their install records live.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quarnel::packages {

class PackageManager {
 public:
  // Keeps <base>/apps and <base>/installed; touches no file.
  explicit PackageManager(const std::string& baseDir);

  // The apps directory: one folder per installed app, named by its app id.
  const std::string& appsDir() const { return appsDir_; }
  // The directory of the install records.
  const std::string& installedDir() const { return installedDir_; }

 private:
  // Constant after construction.
  const std::string appsDir_;
  const std::string installedDir_;
};

// Makes the package manager for the engine's base directory. Cannot fail.
std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir);

// Trims the text and answers whether it is an app id: 2 to 64 characters of lower-case
// letters, digits, "-", "_" and ".", the first a letter or digit.
bool IsValidAppID(std::string_view id);

}  // namespace quarnel::packages
