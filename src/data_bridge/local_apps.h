// The apps with a local database of their own: the declaration as the data bridge reads it,
// where the file lies, the registry <base>/data_bridge/local_apps.json, the app's schema
// file with its checks and the SQL made from it, and the provisioning done at install, at
// first use and when the user saves an app's settings.
//
// Every load-change-save cycle of one registry runs under one process-wide lock of its path
// (withLocalAppsRegistry), so no cycle replaces an entry that another has just written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/settings.h"
#include "packages/manifest/record.h"
#include "packages/package_manager.h"

namespace quarnel::data_bridge {

// One entry of local_apps.json (dataBridgeLocalAppPersisted): the app, the database path in
// use and its MySQL copy settings (password sealed) and last copy status.
struct LocalAppEntry {
  std::string appId;
  std::string localDbPath;
  DataBridgeCloudSyncConfig sync;  // password and passwordConfigured are never stored
  std::string passwordEncrypted;   // sync.passwordEncrypted
  DataBridgeSyncStatus syncStatus;
  std::string updatedAt;
};

struct LocalAppsRegistry {
  std::vector<LocalAppEntry> apps;
  std::string updatedAt;
};

ordered_json toJSON(const LocalAppEntry& e);
ordered_json toJSON(const LocalAppsRegistry& r);

// <base>/data_bridge/local_apps.json.
std::string localAppsRegistryPath(const std::string& baseDir);

// Reads the registry; a missing file is an empty registry, any other read or parse failure
// (a value of the wrong type included) is returned.
Result<LocalAppsRegistry> loadDataBridgeLocalAppsPersisted(const std::string& baseDir);
// Writes the whole registry atomically with its updatedAt set to now (UTC on `clock`).
Status saveDataBridgeLocalAppsPersisted(const std::string& baseDir, LocalAppsRegistry registry,
                                        Clock& clock = SystemClock());

// The first entry whose trimmed appId equals the trimmed id, and its index; -1 and an empty
// entry when there is none.
struct FoundLocalApp {
  LocalAppEntry entry;
  int index = -1;
};
FoundLocalApp findPersistedLocalApp(const std::vector<LocalAppEntry>& entries, const std::string& appId);

// Trims the entry's appId (a blank one changes nothing); appends the entry of a new app,
// replaces an existing one whole, except that a blank localDbPath keeps the old path.
void upsertPersistedLocalApp(LocalAppsRegistry& registry, LocalAppEntry entry);

// One load-change-save cycle under the registry's lock: `change` gets the loaded registry
// and answers whether to save it; its failure is returned and nothing is written.
Status withLocalAppsRegistry(const std::string& baseDir, Clock& clock,
                             const std::function<Result<bool>(LocalAppsRegistry&)>& change);

// What the interface shows and sends back for one app's local database (keys in this order;
// empty values left out but appId, appName, sync and syncStatus). The password travels only
// in a save request.
struct DataBridgeLocalAppState {
  std::string appId;
  std::string appName;
  std::string appVersion;
  std::string dbFile;
  std::string localDbPath;
  std::string localDbStatus;
  std::string localDbMessage;
  std::string schemaEntry;
  int64_t schemaVersion = 0;
  std::vector<std::string> collections;
  std::vector<std::string> tables;
  DataBridgeCloudSyncConfig sync;
  DataBridgeSyncStatus syncStatus;
  std::string updatedAt;
};

ordered_json toJSON(const DataBridgeLocalAppState& s);
// A state as the interface sends it; a value of the wrong type fails, naming the key.
Result<DataBridgeLocalAppState> localAppStateFromJSON(const json& j);

// The local store's requests as the interface passes them.
struct DataBridgeLocalGetRequest {
  std::string collection;
  std::string id;
};
struct DataBridgeLocalPutRequest {
  std::string collection;
  ValueMap record;
};
struct DataBridgeLocalDeleteRequest {
  std::string collection;
  std::string id;
};
// A wrong type of a known key fails; `record` must be an object (or absent).
Result<DataBridgeLocalGetRequest> localGetRequestFromJSON(const json& j);
Result<DataBridgeLocalPutRequest> localPutRequestFromJSON(const json& j);
Result<DataBridgeLocalDeleteRequest> localDeleteRequestFromJSON(const json& j);

// ---- where the database lies ----

// The declaration when the manifest enables it, else null.
const packages::DataBridgeLocalSpec* localDatabaseSpec(const packages::Manifest& manifest);
// <home>/Documents/QuarnelData.
std::string defaultDataBridgeLocalAppsRootDir();
// The trimmed dbFile, or the app id followed by ".sqlite".
std::string defaultDataBridgeLocalDBFile(const packages::Manifest& manifest);
// The database path: the stored path when not blank ("~" expanded, cleaned, a relative path
// staying relative), else <root>/<appId>/<default file> by the safe join ("路径越界").
Result<std::string> resolveDataBridgeLocalDBPath(const std::string& storedPath, const packages::Manifest& manifest);

// ---- the schema file ----

struct DataBridgeLocalColumnSpec {
  std::string name;
  std::string type;  // SQL type, written into the table definition as given (trimmed)
  bool primaryKey = false;
  bool notNull = false;
  bool unique = false;
};

struct DataBridgeLocalIndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct DataBridgeLocalTableSpec {
  std::string name;
  std::vector<DataBridgeLocalColumnSpec> columns;
  std::vector<DataBridgeLocalIndexSpec> indexes;
};

struct DataBridgeLocalSchema {
  std::vector<std::string> collections;
  std::vector<DataBridgeLocalTableSpec> tables;
};

// The schema record from JSON; a value of the wrong type fails, naming it.
Result<DataBridgeLocalSchema> localSchemaFromJSON(const json& j);
// Reads and checks the schema file at the trimmed schemaEntry inside the app directory: an
// empty schema without the declaration or an entry; "路径越界", "读取本地数据库 schema 失败：…",
// "解析本地数据库 schema 失败：…" or the check's failure otherwise.
Result<DataBridgeLocalSchema> loadDataBridgeLocalSchema(const std::string& appDir, const packages::Manifest& manifest);
// The thirteen rules in their order; the first one broken is the failure.
Status validateDataBridgeLocalSchema(const DataBridgeLocalSchema& schema);
// The collections as written and the trimmed non-blank table names.
struct LocalSchemaSummary {
  std::vector<std::string> collections;
  std::vector<std::string> tables;
};
Result<LocalSchemaSummary> dataBridgeLocalSchemaSummary(const std::string& appDir, const packages::Manifest& manifest);

// ---- tables ----

// "collection_" and the trimmed name with every run of characters but ASCII letters, digits
// and "_" made one "_" and outer "_" stripped; "" when nothing is left (the name is invalid).
std::string sanitizeCollectionName(std::string_view name);
// The statement that makes a collection table (the same text at provisioning and on first
// use).
std::string localCollectionTableSQL(std::string_view table);
// The statements of one structured table: the table, then each index.
std::vector<std::string> localStructuredTableSQL(const DataBridgeLocalTableSpec& table);

// Opens an app's database: SQLite's own journal mode (no WAL), busy timeout 5000 ms.
Result<sqlite::Database> openLocalAppDB(const std::string& path);
// Runs a text that must be exactly one statement: a tail fails with "local schema 语句无效: %s"
// (`what` in place of %s), any other failure is SQLite's.
Status execLocalStatement(sqlite::Database& db, std::string_view sql, std::string_view what);

// Makes the schema's tables in one transaction, then sets user_version to schemaVersion
// when above 0; any failure rolls all of them back. "sqlite db 不能为空" without a handle.
Status ensureDataBridgeLocalSchema(sqlite::Database* db, const DataBridgeLocalSchema& schema, int64_t schemaVersion);
// "本地 collection 名称无效: %s" for a name that sanitises to nothing.
Status createDataBridgeLocalCollectionTable(sqlite::Database& db, std::string_view collection);
Status createDataBridgeLocalStructuredTable(sqlite::Database& db, const DataBridgeLocalTableSpec& table);

// ---- provisioning ----

// Makes sure the app's database exists at the resolved path (file made, never truncated,
// user version 1) with every table of its schema file, and gives that path.
Result<std::string> ensureDataBridgeAppLocalDB(const std::string& baseDir, const std::string& appDir,
                                               const std::string& storedPath, const packages::Manifest& manifest);

// Registers the path for the app unless it already has an entry with a path (the file is
// then not rewritten).
Status ensureDataBridgeLocalAppPersisted(const std::string& baseDir, const std::string& dbPath,
                                         const packages::Manifest& manifest, Clock& clock = SystemClock());

// What the package import runs for an app that declares a local database: the registry
// read, the app's entry found, the database made at the entry's path (or the default one),
// the path registered; the first failure returned.
Status prepareInstalledAppLocalDatabase(const std::string& baseDir, const std::string& appDir,
                                        const packages::Manifest& manifest);

}  // namespace quarnel::data_bridge
