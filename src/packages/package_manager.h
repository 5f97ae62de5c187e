// The installed-app package manager: where unpacked apps and their install records live.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::packages {

// One declared command of an app ("commands" of app.json, keyed by command id).
struct CommandSpec {
  std::string executable;                 // what to start; required
  std::vector<std::string> baseArgs;      // the first arguments; no NUL character
  std::string workingDir;                 // relative to the app's folder; "" or "." is the folder
  std::vector<std::string> allowedFlags;  // flag names the app's front end may pass
  std::string inputMode;                  // "sequence", "none" or empty
};

// One platform runtime the app needs ("runtime.requirements").
struct RuntimeRequirement {
  std::string id;
  bool optional = false;
};

// One dependency of the app's own environment ("environment.dependencies"), as declared.
struct EnvironmentDependencySpec {
  std::string id;
  std::string label;
  std::string color;
  std::string name;
  std::string desc;
  bool isSystem = false;
  std::string cmd;
  std::string checkScript;
  std::vector<std::string> packages;
};

struct EnvironmentSpec {
  std::vector<EnvironmentDependencySpec> dependencies;
};

// An installed app's parsed app.json: the members the host's services read.
struct Manifest {
  std::string name;
  // Package-relative path of the app's page; a remote-web app without one reads as "app.json".
  std::string entry;
  std::map<std::string, std::string> nameI18n;  // locale ("en-US") to localised name
  std::map<std::string, CommandSpec> commands;  // command id to its declaration
  std::vector<RuntimeRequirement> runtimeRequirements;
  std::optional<EnvironmentSpec> environment;
};

// Parses and validates the text of an app.json: every command needs an executable and its
// baseArgs may hold no NUL character; an `entry` may not contain ".." nor begin with "/".
Result<Manifest> ParseManifest(std::string_view text);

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
