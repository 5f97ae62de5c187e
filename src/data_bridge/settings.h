// The data bridge's settings: the record the interface reads and sends, its stored form
// settings.json, the normalisation of every value with its defaults, the validation of the
// MySQL copy settings, and the inspection and creation of local SQLite files (the local
// bridge database, and the apps' local databases too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::data_bridge {

struct DataBridgeCloudSyncConfig {
  bool enabled = false;
  std::string provider;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;  // only sent by the interface; never returned, never stored in clear
  bool passwordConfigured = false;
  std::string sslMode;
  std::string mode;
  int64_t intervalMinutes = 0;
  std::string dailyTime;
  std::string timezone;
};

struct DataBridgeSyncStatus {
  std::string status;
  std::string lastSyncAt;
  std::string message;
};

struct DataBridgeSettings {
  bool enabled = false;
  std::string localDbPath;
  std::string localDbStatus;
  std::string localDbMessage;
  DataBridgeCloudSyncConfig sync;
  DataBridgeSyncStatus syncStatus;
  std::string updatedAt;
};

// The view and request form (camelCase keys in the record's order; empty values left out
// as the interface expects). fromJSON fails on a value of the wrong type.
ordered_json toJSON(const DataBridgeCloudSyncConfig& c);
ordered_json toJSON(const DataBridgeSyncStatus& s);
ordered_json toJSON(const DataBridgeSettings& s);
Result<DataBridgeSettings> dataBridgeSettingsFromJSON(const json& j);

// The stored form in settings.json: the settings without the shown-only values, with the
// MySQL password sealed in sync.passwordEncrypted.
struct dataBridgeSettingsPersisted {
  DataBridgeSettings settings;  // password, passwordConfigured and the local status unused
  std::string passwordEncrypted;
};
ordered_json toJSON(const dataBridgeSettingsPersisted& p);

// The stored form of MySQL copy settings, the "sync" object of settings.json and of every
// entry of local_apps.json: keys in the record's order, each but enabled left out when
// empty or 0, the password sealed in passwordEncrypted (password and passwordConfigured
// are never stored).
ordered_json syncPersistedJSON(const DataBridgeCloudSyncConfig& c, const std::string& passwordEncrypted);
// Reads that form; a value of the wrong type fails, naming the key after `where` ("sync.").
Status syncPersistedFromJSON(const json& obj, const std::string& where, DataBridgeCloudSyncConfig& c,
                             std::string& passwordEncrypted);
// Reads a copy status object the same way.
Status syncStatusFromJSON(const json& obj, const std::string& where, DataBridgeSyncStatus& s);
Result<dataBridgeSettingsPersisted> dataBridgeSettingsPersistedFromJSON(const json& j);

// The defaults; `rootDir` is unused, the default path lies in the user's Documents folder.
DataBridgeSettings defaultDataBridgeSettings();
// <home>/Documents/QuarnelData/bridge.sqlite.
std::string defaultDataBridgeLocalDBPath();
// bridge.sqlite in the data bridge's own folder, or the default path for a blank folder.
std::string fallbackDataBridgeLocalDBPath(const std::string& rootDir);

std::string normalizeDataBridgeProvider(std::string_view provider);
std::string normalizeDataBridgeSSLMode(std::string_view mode);
std::string normalizeDataBridgeSyncMode(std::string_view mode);
std::string normalizeDataBridgeDailyTime(std::string_view value);
// A blank zone is "Local", the machine's own zone (resolved when a schedule is computed).
std::string normalizeDataBridgeTimezone(std::string_view zone);

// The normalised settings and the password to keep: a typed password (trimmed) replaces
// the stored one, a blank one keeps it. The status and time are copied as they stand.
struct NormalizedSettings {
  DataBridgeSettings settings;
  std::string password;
};
Result<NormalizedSettings> normalizeDataBridgeSettings(const std::string& storedPassword,
                                                       const DataBridgeSettings& given);

struct SyncStatusParts {
  std::string status;
  std::string lastSyncAt;
  std::string message;
};
SyncStatusParts normalizeDataBridgeSyncStatus(std::string_view status, std::string_view lastSyncAt,
                                              std::string_view message, bool bridgeOn, bool copyOn);

// The first missing value of the MySQL copy settings, as the user reads it.
Status validateDataBridgeCloudSync(std::string_view password, const DataBridgeCloudSyncConfig& config);

// What is at a local SQLite path: "ready", "missing" or "error", with a message. Changes
// nothing.
struct LocalDBInspection {
  std::string status;
  std::string message;
};
LocalDBInspection inspectDataBridgeLocalDB(std::string_view path);

// How ensureDataBridgeLocalDB treats the file's user version: the local bridge database is
// the user's file and keeps a version another tool wrote there; an app's own database is
// set to 1 every time (its schema version follows).
enum class LocalDBVersion { kSetWhenUnset, kAlwaysSet };

// Makes sure a SQLite file exists at the path (never truncating one), creating its folders
// (0700) and the file (0600; an existing one is narrowed to 0600), and sets its user version to 1 as `version` says.
Status ensureDataBridgeLocalDB(std::string_view path, LocalDBVersion version = LocalDBVersion::kSetWhenUnset);

}  // namespace quarnel::data_bridge
