// The MySQL copy of local SQLite files (the local bridge database and apps' local
// databases): type mapping, MySQL identifiers, the copy of a file table by table through
// staging tables, and the next scheduled time of a copy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "data_bridge/mysql_client.h"
#include "data_bridge/settings.h"

namespace quarnel::data_bridge {

// The MySQL column type of a SQLite declared type: the first of INT, REAL/FLOA/DOUB/DECIMAL/
// NUMERIC, BOOL, BLOB/BINARY, DATE/TIME found in the trimmed upper-cased type decides
// (BIGINT, DOUBLE, TINYINT(1), LONGBLOB, DATETIME), else LONGTEXT.
std::string mapSQLiteTypeToMySQL(std::string_view declared);
// The name trimmed, backquotes doubled, wrapped in backquotes.
std::string quoteMySQLIdentifier(std::string_view name);

// A column of a local table as SQLite reports it.
struct dataBridgeSQLiteColumn {
  std::string Name;
  std::string Type;
  bool PK = false;
};

// The CREATE TABLE of a MySQL table with the columns: each mapped and NULL, key columns NOT
// NULL, then the primary key in column order. A key column of a LONGTEXT or LONGBLOB type is
// declared VARCHAR(255) or VARBINARY(255), since MySQL keys no unbounded column.
std::string mysqlCreateTableSQL(std::string_view table, const std::vector<dataBridgeSQLiteColumn>& columns);

// A name for a table beside `table`: the name cut (by characters) so the whole stays within
// MySQL's 64, then the suffix (such as "__copy_" and 8 hex digits).
std::string mysqlSiblingTableName(std::string_view table, std::string_view suffix);

// RFC 3339 text with a zone as the UTC "YYYY-MM-DD HH:MM:SS[.ffffff]" of a DATETIME column;
// nullopt for any other text.
std::optional<std::string> mysqlDateTimeText(std::string_view text);

// The connection of the copy settings: the sources' default parameter set, the TLS mode of
// the settings, no local files.
Result<MySQLConnectParams> cloudSyncMySQLParams(std::string_view password, const DataBridgeCloudSyncConfig& config);

// Opens and pings the server within 8 s of a fresh limit (stopped early by `stop`):
// "云端数据库打开失败：%w" when the parameters are refused, "云端数据库连接失败：%w" when the
// connect, the login or the ping fails.
Result<std::unique_ptr<MySQLConnection>> openCloudConnection(std::string_view password,
                                                             const DataBridgeCloudSyncConfig& config,
                                                             std::stop_token stop = {});

struct CloudCopyCount {
  int64_t tables = 0;
  int64_t rows = 0;
};
// Called before each table is copied (tests hold a copy between tables here).
using CloudCopyTableHook = std::function<void(std::string_view table, const CancelToken& ctx)>;

// Copies every table of the local SQLite file (opened read-only) into the MySQL database,
// in name order, under `ctx` (each blocked call on either side is ended when it ends). Each
// table is written to a staging table in one transaction and swapped in by one RENAME; a
// failure leaves that table as MySQL held it and ends the copy.
Result<CloudCopyCount> copySQLiteFileToMySQL(const std::string& localPath, MySQLConnection& mysql,
                                            const CancelToken& ctx, const CloudCopyTableHook& hook = {});

// How long a scheduler waits from `now`: "interval" its minutes (below 5: 30; above 1440:
// 1440); "daily" until the next dailyTime in the zone; 0 for "manual".
Duration nextDataBridgeScheduledDelay(SystemTime now, const DataBridgeCloudSyncConfig& config);

}  // namespace quarnel::data_bridge
