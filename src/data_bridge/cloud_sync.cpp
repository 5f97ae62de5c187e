/*
 * Copies a local SQLite file into a MySQL database. copySQLiteFileToMySQL opens the file, lists
 * its tables and hands them one after another to copySQLiteTableToMySQL, which reads rows from
 * SQLite, turns cells into Value and inserts them into a staging table that then takes the
 * target's name. The CancelToken passed down bounds the work on both sides: MySQL calls receive
 * it, and a watcher interrupts SQLite when it ends. The remaining functions build the SQL text,
 * names and connection parameters for that path, or work out how long a scheduler waits. The
 * caller opens the MySQL connection first, through openCloudConnection, and closes it.
 */
#include "data_bridge/cloud_sync.h"

#include <sqlite3.h>

#include <ctime>
#include <random>

#include <fmt/core.h>

#include "base/cancel_watcher.h"
#include "base/daily_time.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/sources.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;

// One limit for connect and ping together, not 8 s for each.
constexpr auto kConnectionTestLimit = 8s;
// Cleaning up after a failed table (dropping the staging table) gets a limit of its own, so
// it still runs when the copy's own limit has passed.
constexpr auto kCleanupLimit = 5s;
constexpr size_t kMySQLNameChars = 64;

// Case-sensitive, so the text must already be upper-cased when the word is.
bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// Eight digits whatever the number, since the format pads with zeros: 0x1a2b gives "00001a2b". The
// generator is per thread, so callers need no lock.
std::string randomHex8() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{:08x}", static_cast<uint32_t>(gen()));
}

// Texts of a SQLite failure keep SQLite's words; an interruption by the copy's limit reads
// as that limit.
Error sqliteFailure(Error err, const CancelToken& ctx) {
  if (ctx.Done()) return Error(ctx.Err().message()).WithCause(std::move(err));
  return err;
}

// Views are left out by the type filter. A blank name is skipped because quoteMySQLIdentifier
// trims, which would leave an empty identifier on the MySQL side.
Result<std::vector<std::string>> listSQLiteTables(sqlite::Database& db) {
  auto stmt = db.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!stmt) return Fail(stmt.error());
  std::vector<std::string> names;
  while (true) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string name = stmt->ColumnText(0);
    if (!TrimSpace(name).empty()) names.push_back(std::move(name));
  }
  return names;
}

// Result columns 1, 2 and 5 of table_info are the name, the declared type and the place in the
// primary key. That place counts from 1 and is 0 outside the key, so in a key of two columns both
// 1 and 2 set PK.
Result<std::vector<dataBridgeSQLiteColumn>> listSQLiteColumns(sqlite::Database& db, const std::string& table) {
  auto stmt = db.Prepare("PRAGMA table_info(" + quoteIdentifier(table) + ")");
  if (!stmt) return Fail(stmt.error());
  std::vector<dataBridgeSQLiteColumn> columns;
  while (true) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    columns.push_back({stmt->ColumnText(1), stmt->ColumnText(2), stmt->ColumnInt64(5) > 0});
  }
  return columns;
}

// One table: staging table made and filled in one transaction, then swapped in.
Result<int64_t> copySQLiteTableToMySQL(sqlite::Database& db, MySQLConnection& mysql, const CancelToken& ctx,
                                       const std::string& table) {
  auto columns = listSQLiteColumns(db, table);
  if (!columns) return Fail(sqliteFailure(columns.error(), ctx));
  // Nothing has been sent to MySQL yet, so a table without reported columns leaves the server
  // untouched and adds 0 rows.
  if (columns->empty()) return int64_t{0};

  const std::string target = quoteMySQLIdentifier(table);
  // Both sibling names share one random tag, so that leftovers of another run are unlikely to
  // carry the same names.
  const std::string tag = randomHex8();
  const std::string staging = quoteMySQLIdentifier(mysqlSiblingTableName(table, "__copy_" + tag));
  const std::string old = quoteMySQLIdentifier(mysqlSiblingTableName(table, "__old_" + tag));

  // Created before the transaction starts, because MySQL commits implicitly on CREATE TABLE. The
  // name goes in unquoted here, since mysqlCreateTableSQL quotes it itself.
  if (auto st = mysql.Exec(mysqlCreateTableSQL(mysqlSiblingTableName(table, "__copy_" + tag), *columns), ctx); !st) {
    return Fail(st.error());
  }
  bool inTransaction = false;
  std::unique_ptr<MySQLStatement> insert;
  // The way out once the staging table exists. Its token hangs on an empty stop token, so neither
  // the copy's limit nor a stop request cuts the cleanup short. Results of the cleanup are dropped
  // so that the caller gets the first error.
  auto failed = [&](Error err) -> Result<int64_t> {
    if (insert) insert->Close();  // the connection runs nothing else while it is open
    const CancelToken cleanup = CancelToken::WithTimeout(std::stop_token{}, kCleanupLimit);
    // Must come before the DROP, which in MySQL would implicitly commit the open transaction.
    if (inTransaction) (void)mysql.Exec("ROLLBACK", cleanup);
    (void)mysql.Exec("DROP TABLE IF EXISTS " + staging, cleanup);
    return Fail(std::move(err));
  };

  if (auto st = mysql.Exec("START TRANSACTION", ctx); !st) return failed(st.error());
  inTransaction = true;

  // The three lists run parallel to the columns: index i names the column, its placeholder and
  // whether its text may need the DATETIME rewrite.
  std::vector<std::string> names;
  std::vector<std::string> marks;
  std::vector<bool> datetime;
  for (const auto& c : *columns) {
    names.push_back(quoteMySQLIdentifier(c.Name));
    marks.push_back("?");
    datetime.push_back(mapSQLiteTypeToMySQL(c.Type) == "DATETIME");
  }
  auto prepared = mysql.Prepare(
      "INSERT INTO " + staging + " (" + JoinStrings(names, ", ") + ") VALUES (" + JoinStrings(marks, ", ") + ")", ctx);
  if (!prepared) return failed(prepared.error());
  insert = std::move(*prepared);
  auto select = db.Prepare("SELECT * FROM " + quoteIdentifier(table));
  if (!select) return failed(sqliteFailure(select.error(), ctx));
  const int n = select->ColumnCount();
  // Cells are bound by position, so the SELECT has to yield as many columns as the INSERT has
  // placeholders.
  if (n != static_cast<int>(columns->size())) {
    return failed(Error(fmt::format("表 {} 的列数与结构不一致", table)));
  }
  int64_t rows = 0;
  // Reused for each row, so every cell must be assigned again, nulls included, or it would keep
  // the previous row's value.
  ValueList values(static_cast<size_t>(n));
  while (true) {
    auto more = select->Step();
    if (!more) return failed(sqliteFailure(more.error(), ctx));
    if (!*more) break;
    for (int i = 0; i < n; ++i) {
      // The kind is asked per cell, not per column: SQLite lets a column hold values of other
      // types than the declared one.
      switch (select->ColumnKind(i)) {
        case sqlite::Statement::Kind::kInteger:
          values[i] = Value(select->ColumnInt64(i));
          break;
        case sqlite::Statement::Kind::kFloat:
          values[i] = Value(select->ColumnDouble(i));
          break;
        case sqlite::Statement::Kind::kBlob:
          values[i] = Value(Bytes{select->ColumnBlob(i)});
          break;
        case sqlite::Statement::Kind::kText: {
          std::string text = select->ColumnText(i);
          // A DATETIME column takes no zone, so "2024-05-01T08:00:00+08:00" goes in as "2024-05-01
          // 00:00:00". Text that mysqlDateTimeText does not convert is sent as it stands.
          if (datetime[static_cast<size_t>(i)]) {
            if (auto utc = mysqlDateTimeText(text)) text = std::move(*utc);
          }
          values[i] = Value(std::move(text));
          break;
        }
        case sqlite::Statement::Kind::kNull:
          values[i] = Value();
          break;
      }
    }
    if (auto st = insert->Execute(values); !st) return failed(st.error());
    ++rows;
  }
  // Closed ahead of COMMIT because the connection runs nothing else while the statement is open.
  // The pointer stays set, so a later failure calls Close a second time.
  insert->Close();
  if (auto st = mysql.Exec("COMMIT", ctx); !st) return failed(st.error());
  // From here on a failure has nothing to roll back and just drops the staging table.
  inTransaction = false;
  // A missing target is made empty first, so the swap is always one RENAME of both names.
  if (auto st = mysql.Exec("CREATE TABLE IF NOT EXISTS " + target + " LIKE " + staging, ctx); !st) {
    return failed(st.error());
  }
  // MySQL carries out both renames as one step, so other clients find either the old table or the
  // full new one under the target name.
  if (auto st = mysql.Exec("RENAME TABLE " + target + " TO " + old + ", " + staging + " TO " + target, ctx); !st) {
    return failed(st.error());
  }
  // The new rows are in place by now. If the copy's limit has just passed, the old table is
  // dropped under a limit of its own instead of being left behind.
  const CancelToken cleanup = CancelToken::WithTimeout(std::stop_token{}, kCleanupLimit);
  if (auto st = mysql.Exec("DROP TABLE IF EXISTS " + old, ctx.Done() ? cleanup : ctx); !st) {
    return Fail(st.error());
  }
  return rows;
}

}  // namespace

std::string mapSQLiteTypeToMySQL(std::string_view declared) {
  const std::string t = ToUpper(TrimSpace(declared));
  // The order of the tests decides when a type holds several words. "UNSIGNED BIG INT" gives
  // BIGINT and "TIMESTAMP" gives DATETIME, while an empty type, as of a column declared without
  // one, falls through to LONGTEXT.
  if (contains(t, "INT")) return "BIGINT";
  if (contains(t, "REAL") || contains(t, "FLOA") || contains(t, "DOUB") || contains(t, "DECIMAL") ||
      contains(t, "NUMERIC")) {
    return "DOUBLE";
  }
  if (contains(t, "BOOL")) return "TINYINT(1)";
  if (contains(t, "BLOB") || contains(t, "BINARY")) return "LONGBLOB";
  if (contains(t, "DATE") || contains(t, "TIME")) return "DATETIME";
  return "LONGTEXT";
}

std::string quoteMySQLIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : TrimSpace(name)) {
    // A single backquote would end the identifier early; doubled, it stands for itself.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// For table t with id INTEGER as key and name TEXT, the parts are `id` BIGINT NOT NULL, `name`
// LONGTEXT NULL and PRIMARY KEY (`id`).
std::string mysqlCreateTableSQL(std::string_view table, const std::vector<dataBridgeSQLiteColumn>& columns) {
  std::vector<std::string> defs;
  std::vector<std::string> keys;
  for (const auto& c : columns) {
    std::string type = mapSQLiteTypeToMySQL(c.Type);
    if (c.PK) {
      if (type == "LONGTEXT") type = "VARCHAR(255)";
      if (type == "LONGBLOB") type = "VARBINARY(255)";
      keys.push_back(quoteMySQLIdentifier(c.Name));
    }
    defs.push_back(quoteMySQLIdentifier(c.Name) + " " + type + (c.PK ? " NOT NULL" : " NULL"));
  }
  // Left out when there is no key, since an empty key list is not valid SQL.
  if (!keys.empty()) defs.push_back("PRIMARY KEY (" + JoinStrings(keys, ", ") + ")");
  return "CREATE TABLE " + quoteMySQLIdentifier(table) + " (" + JoinStrings(defs, ", ") +
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

std::string mysqlSiblingTableName(std::string_view table, std::string_view suffix) {
  const std::string name = TrimSpace(table);
  // The suffix "__copy_" plus 8 digits takes 15, leaving 49 characters of the name. The suffix is
  // measured in bytes, so it should be ASCII. One of 64 or more leaves no room, and the test keeps
  // the unsigned subtraction from wrapping.
  const size_t room = kMySQLNameChars > suffix.size() ? kMySQLNameChars - suffix.size() : 0;
  // Characters, not bytes: cut before the first byte of the (room+1)-th UTF-8 character.
  size_t chars = 0;
  size_t cut = name.size();
  for (size_t i = 0; i < name.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on a
    // character's first byte.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == room) {
      cut = i;
      break;
    }
    ++chars;
  }
  return name.substr(0, cut) + std::string(suffix);
}

std::optional<std::string> mysqlDateTimeText(std::string_view text) {
  const std::string t = TrimSpace(text);
  // The shortest form, "2024-05-01T08:00:00Z", has 20 characters with the T at index 10. The size
  // test also keeps the indexing within the text.
  if (t.size() < 20 || (t[10] != 'T' && t[10] != 't')) return std::nullopt;
  const char last = t.back();
  // A numeric offset such as +08:00 is 6 characters long, so its sign sits 6 from the end and the
  // whole text has at least 25.
  const bool zoned = last == 'Z' || last == 'z' || (t.size() >= 25 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-'));
  if (!zoned) return std::nullopt;
  auto parsed = ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction positive before 1970: 0.25 s before the
  // epoch becomes second -1 plus 750000 microseconds.
  const auto secs = floor<seconds>(*parsed);
  const auto micros = duration_cast<microseconds>(*parsed - secs).count();
  const std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  return out;
}

// Fills a source configuration so that the copy goes through the same parameter building as the
// MySQL sources. The password is passed on untrimmed.
Result<MySQLConnectParams> cloudSyncMySQLParams(std::string_view password, const DataBridgeCloudSyncConfig& config) {
  DataBridgeSourceConfig source;
  source.Host = TrimSpace(config.host);
  source.Port = config.port;
  source.Database = TrimSpace(config.database);
  source.Username = TrimSpace(config.username);
  source.SSLMode = config.sslMode;
  return dataBridgeMySQLDSN(password, source);
}

Result<std::unique_ptr<MySQLConnection>> openCloudConnection(std::string_view password,
                                                             const DataBridgeCloudSyncConfig& config,
                                                             std::stop_token stop) {
  auto params = cloudSyncMySQLParams(password, config);
  if (!params) return Fail(Error::Wrap("云端数据库打开失败：", params.error()));
  const CancelToken ctx = CancelToken::WithTimeout(std::move(stop), kConnectionTestLimit);
  auto conn = MySQLConnection::Connect(*params, ctx);
  if (!conn) return Fail(Error::Wrap("云端数据库连接失败：", conn.error()));
  if (auto st = (*conn)->Ping(ctx); !st) return Fail(Error::Wrap("云端数据库连接失败：", st.error()));
  return std::move(*conn);
}

Result<CloudCopyCount> copySQLiteFileToMySQL(const std::string& localPath, MySQLConnection& mysql,
                                            const CancelToken& ctx, const CloudCopyTableHook& hook) {
  auto expanded = ExpandHomePath(localPath);
  if (!expanded) return Fail(Error::Wrap("本地数据库路径无效：", expanded.error()));
  sqlite::OpenOptions options;
  options.read_only = true;
  options.wal = false;
  options.create = false;
  auto db = sqlite::Database::Open(*expanded, options);
  if (!db) return Fail(Error::Wrap("本地 SQLite 文件打开失败：", db.error()));
  // A blocked read of the local file ends with the copy's limit or the service's close.
  sqlite3* handle = db->handle();
  // Declared after db and therefore destroyed before it, so the watcher is gone before the handle
  // it interrupts is closed.
  CancelWatcher interrupt(ctx, [handle] { sqlite3_interrupt(handle); });

  auto tables = listSQLiteTables(*db);
  if (!tables) return Fail(Error::Wrap("读取本地 SQLite 表结构失败：", sqliteFailure(tables.error(), ctx)));
  // A file without tables counts as a failure, so a run on it is not reported as a success of 0
  // tables.
  if (tables->empty()) return Fail("本地 SQLite 文件中还没有可同步的数据表");
  CloudCopyCount count;
  count.tables = static_cast<int64_t>(tables->size());
  // The first failing table ends the loop; tables already swapped in keep their new rows.
  for (const std::string& table : *tables) {
    if (hook) hook(table, ctx);
    auto rows = copySQLiteTableToMySQL(*db, mysql, ctx, table);
    if (!rows) return Fail(rows.error());
    count.rows += *rows;
  }
  return count;
}

Duration nextDataBridgeScheduledDelay(SystemTime now, const DataBridgeCloudSyncConfig& config) {
  const std::string mode = normalizeDataBridgeSyncMode(config.mode);
  if (mode == "interval") {
    // For example 3 becomes 30, 15 stays 15 and 2000 becomes 1440.
    int64_t minutes = config.intervalMinutes;
    if (minutes < 5) minutes = 30;
    if (minutes > 1440) minutes = 1440;
    return std::chrono::minutes(minutes);
  }
  if (mode == "daily") {
    // The fixed positions below rely on the normalized form HH:MM: "08:05" gives hour 8 and minute
    // 5. At 07:00 in the zone the wait would be 65 minutes.
    const std::string hhmm = normalizeDataBridgeDailyTime(config.dailyTime);
    const int hour = std::stoi(hhmm.substr(0, 2));
    const int minute = std::stoi(hhmm.substr(3, 2));
    auto next = NextDailyWallTime(now, hour, minute, ResolvedZoneName(config.timezone));
    // Without a next wall time the wait falls back to a full day.
    return next ? *next - now : Duration(std::chrono::hours(24));
  }
  return Duration::zero();
}

}  // namespace quarnel::data_bridge
