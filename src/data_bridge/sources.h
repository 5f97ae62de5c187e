// Data sources: the records of the places datasets are synced from (workbooks, CSV files,
// MySQL tables, SQLite tables), their normalisation and ids, the MySQL connection
// parameters of a source, and the connection test. The service's operations on the table
// `sources` are members of DataBridgeService (data_bridge_service.h, sources.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "data_bridge/mysql_client.h"

namespace quarnel::data_bridge {

// The settings of a source. In JSON every key is left out when empty, zero or false.
struct DataBridgeSourceConfig {
  std::string Path;       // excel, csv, sqlite
  std::string Worksheet;  // excel (default: the first sheet)
  std::string Table;      // mysql, sqlite; may be qualified with dots
  std::string Host;       // mysql
  int64_t Port = 0;       // mysql; 3306 when below 1
  std::string Database;   // mysql
  std::string Username;   // mysql
  std::string Password;   // mysql: input only, never stored in the settings, never returned
  bool PasswordConfigured = false;  // output: a sealed password is stored (a test: one was available)
  std::string SSLMode;    // mysql: "disabled", "preferred" or "required", stored as given (trimmed)
  std::string Params;     // mysql: connection parameters that replace the default ones
};

struct DataBridgeSource {
  std::string SourceID;
  std::string Name;
  std::string SourceType;  // "excel", "csv", "mysql" or "sqlite"
  std::string Note;
  DataBridgeSourceConfig Config;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LastTestedAt;
  std::string LastStatus;  // "ready" or "failed"
  std::string LastError;
};

// A stored source with its sealed password text (trimmed; "" when none), which goes no
// further than the service.
struct StoredDataBridgeSource {
  DataBridgeSource source;
  std::string sealed;
};

// A source as a test or a sync works with it: the record (password emptied) and the
// password in clear.
struct ResolvedDataBridgeSource {
  DataBridgeSource source;
  std::string password;
};

// The outcome of TestSource: the record, also on failure, and the test's failure.
struct DataBridgeSourceTest {
  DataBridgeSource source;
  Status result;
};

ordered_json toJSON(const DataBridgeSourceConfig& c);
ordered_json toJSON(const DataBridgeSource& s);
// The settings from their JSON object; keys of another type and unknown keys are ignored.
DataBridgeSourceConfig sourceConfigFromJSON(const json& j);
// A source as the interface sends it; a non-object or a key of the wrong type fails.
Result<DataBridgeSource> sourceFromJSON(const json& j);

// Trimmed; every run of characters other than letters, digits, "_", "." and "-" becomes one
// "_"; ".", "_" and "-" trimmed from both ends; blank gives "", and a text with nothing left
// a random id with the prefix (its failure returned).
Result<std::string> normalizeDataBridgeID(std::string_view text, std::string_view prefix);
// The source checked and cleaned for its type ("数据源名称不能为空", "不支持的数据源类型: %s",
// "MySQL host 不能为空", "MySQL database 不能为空", "路径不能为空").
Result<DataBridgeSource> normalizeDataBridgeSource(DataBridgeSource s);
// Each given non-blank text setting replaces the stored one, a port above 0 the stored port;
// passwordConfigured when either has it.
DataBridgeSourceConfig mergeSourceConfig(const DataBridgeSourceConfig& stored, const DataBridgeSourceConfig& given);

// A table name quoted as MySQL quotes identifiers: split at ".", blank parts dropped, each
// part trimmed, backticks doubled and the part wrapped in backticks, joined by ".".
std::string quoteMySQLQualifiedIdentifier(std::string_view name);

// The connection parameters of a MySQL source: user, password, host, port, database, and the
// trimmed `Params` when not blank (replacing the defaults entirely), else charset
// utf8mb4,utf8, parseTime and UTC times. TLS: "disabled", "required", else preferred.
Result<MySQLConnectParams> dataBridgeMySQLDSN(std::string_view password, const DataBridgeSourceConfig& config);

// Opens the source and checks it as its type says; whatever it opened is closed before it
// returns. MySQL runs under a limit of 5 s within ctx.
Status testSourceConnection(std::string_view password, const DataBridgeSource& source, const CancelToken& ctx);

inline constexpr auto kMySQLTestTimeout = std::chrono::seconds(5);

// The parts of a file source the user may choose from: an Excel workbook's sheets in its
// order, or a SQLite file's tables and views by name (the file opened read-only). Other types
// have none to list and fail.
Result<std::vector<std::string>> sourceFileParts(std::string_view sourceType, const std::string& path);

}  // namespace quarnel::data_bridge
