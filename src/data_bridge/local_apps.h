// The apps with a local database of their own: the registry <base>/data_bridge/local_apps.json
// and the provisioning the package import asks for after a new app folder is in place.
//
// The database file is made (never truncated) and the schema file is checked to read as
// JSON; the schema's collections and tables are not applied yet.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "packages/manifest/record.h"
#include "packages/package_manager.h"

namespace quarnel::data_bridge {

// One entry of local_apps.json. The copy settings and status are kept as they are read.
struct LocalAppEntry {
  std::string appId;
  std::string localDbPath;
  json sync = json::object();
  json syncStatus = json::object();
  std::string updatedAt;
};

struct LocalAppsRegistry {
  std::vector<LocalAppEntry> apps;
  std::string updatedAt;
};

// Reads the registry; a missing file is an empty registry, any other failure is returned.
Result<LocalAppsRegistry> loadDataBridgeLocalAppsPersisted(const std::string& baseDir);
// Writes the whole registry atomically with its updatedAt set to now.
Status saveDataBridgeLocalAppsPersisted(const std::string& baseDir, LocalAppsRegistry registry);

// The first entry whose trimmed appId equals the trimmed id, and its index; -1 and an empty
// entry when there is none.
struct FoundLocalApp {
  LocalAppEntry entry;
  int index = -1;
};
FoundLocalApp findPersistedLocalApp(const std::vector<LocalAppEntry>& entries, const std::string& appId);

// The database path: the stored path when not blank ("~" expanded, cleaned), else
// <home>/Documents/QuarnelData/<appId>/<dbFile or appId.sqlite> by the safe join.
Result<std::string> resolveDataBridgeLocalDBPath(const std::string& storedPath, const packages::Manifest& manifest);

// Makes sure the app's database file exists and its schema file reads as JSON; gives the
// path.
Result<std::string> ensureDataBridgeAppLocalDB(const std::string& baseDir, const std::string& appDir,
                                               const std::string& storedPath, const packages::Manifest& manifest);

// Registers the path for the app unless it already has an entry with a path.
Status ensureDataBridgeLocalAppPersisted(const std::string& baseDir, const std::string& dbPath,
                                         const packages::Manifest& manifest);

// What the package import runs for an app that declares a local database: the four steps
// above in order, the first failure returned.
Status prepareInstalledAppLocalDatabase(const std::string& baseDir, const std::string& appDir,
                                        const packages::Manifest& manifest);

}  // namespace quarnel::data_bridge
