// The MySQL client of the data bridge, on MariaDB Connector/C: connect, ping, queries whose
// rows are streamed from the server (never held whole), and close.
//
// Time limits: the connect (TCP, the server's greeting and the login) is bounded by the
// connect, read and write time-outs of the library, taken from the caller's token; after it,
// each call runs under a watcher that ends a blocked call with mariadb_cancel once the
// call's token ends (cancelled or past its deadline). The watcher never acts during the
// connect and is always gone before the connection closes.
//
// Safety: the client never sends a file of this machine (LOCAL INFILE off), never
// reconnects on its own, and reads no option files. None of the TLS modes verifies the
// server's certificate.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

// TLS of a connection: never, asked for and used when the server offers it, or required
// (the connection fails without it).
enum class MySQLTLSMode { kDisabled, kPreferred, kRequired };

// Everything a connection is opened with: what a connection string would say.
struct MySQLConnectParams {
  std::string user;
  std::string password;
  std::string host;
  int port = 3306;
  std::string database;
  // Character sets tried in order after the login; empty keeps the library's.
  std::vector<std::string> charsets;
  std::string collation;  // empty: the character set's default
  // DATE, DATETIME and TIMESTAMP as times (RFC 3339 text once normalised); otherwise the
  // server's text.
  bool parseTime = false;
  bool localTime = false;  // times read in the local zone rather than UTC
  std::optional<std::chrono::milliseconds> timeout;       // connect
  std::optional<std::chrono::milliseconds> readTimeout;   // each read
  std::optional<std::chrono::milliseconds> writeTimeout;  // each write
  MySQLTLSMode tls = MySQLTLSMode::kPreferred;
};

// The parameters of a connection string, "k=v&k=v", over `params`. Accepted keys: charset
// (a comma list), collation, parseTime, loc (UTC or Local), timeout, readTimeout,
// writeTimeout (durations such as "5s"), tls (true, false, skip-verify, preferred; only when
// no TLS mode is given, `tlsGiven` false) and allowNativePasswords (no effect). Any other
// key fails with "不支持的 MySQL 连接参数: <key>"; a bad value names its key.
Status applyMySQLParams(std::string_view text, bool tlsGiven, MySQLConnectParams& params);

// The message of a server without TLS under the required mode.
inline constexpr const char* kMySQLNoTLS = "MySQL 服务器未启用 TLS";

class MySQLRows;
class MySQLStatement;
class MySQLCallWatcher;

class MySQLConnection {
 public:
  // Connects and logs in; the failure is the library's or the server's text.
  static Result<std::unique_ptr<MySQLConnection>> Connect(const MySQLConnectParams& params, const CancelToken& ctx);
  ~MySQLConnection();
  MySQLConnection(const MySQLConnection&) = delete;
  MySQLConnection& operator=(const MySQLConnection&) = delete;

  Status Ping(const CancelToken& ctx);
  // Runs the query; its rows are read from the server one at a time. The connection runs
  // nothing else until the rows are closed (or gone). The rows' calls are watched with ctx.
  Result<std::unique_ptr<MySQLRows>> Query(std::string_view sql, const CancelToken& ctx);
  // Runs a statement that gives no rows (DDL, transaction control).
  Status Exec(std::string_view sql, const CancelToken& ctx);
  // Prepares a statement on the server; the statement's calls are watched with ctx for as
  // long as it lives, and the connection runs nothing else meanwhile.
  Result<std::unique_ptr<MySQLStatement>> Prepare(std::string_view sql, const CancelToken& ctx);
  // The TLS cipher in use, "" for a plain connection.
  std::string SslCipher() const;
  // Closes once; later calls do nothing.
  void Close();

 private:
  friend class MySQLRows;
  friend class MySQLStatement;
  explicit MySQLConnection(void* mysql, const MySQLConnectParams& params) : mysql_(mysql), params_(params) {}
  Error lastError(const CancelToken& ctx) const;

  void* mysql_;  // MYSQL*, null once closed
  MySQLConnectParams params_;
  bool busy_ = false;  // rows are open
};

// The streamed rows of one query. Values: integers as 64-bit integers (unsigned ones beyond
// that range as text), FLOAT and DOUBLE as doubles, DECIMAL as text, DATE/DATETIME/TIMESTAMP
// as times under parseTime (a zero date as null) else text, BIT, BLOB and binary strings as
// bytes, other columns as text, NULL as null.
class MySQLRows : public RowSource {
 public:
  ~MySQLRows() override;
  Result<std::vector<std::string>> Columns() override;
  // The server's type names without length ("TINYINT", "DATETIME", "VARCHAR").
  Result<std::vector<std::string>> ColumnTypes() override;
  Result<bool> Next() override;
  Result<ValueList> Scan() override;
  // Releases the result: rows left unread are dropped by ending the connection's
  // transfer, never read to the end. Once; later calls do nothing.
  Status Close();

 private:
  friend class MySQLConnection;
  MySQLRows(MySQLConnection* conn, void* result, const CancelToken& ctx);

  MySQLConnection* conn_;
  void* result_;  // MYSQL_RES*
  CancelToken ctx_;
  std::unique_ptr<MySQLCallWatcher> watcher_;
  char** row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  bool done_ = false;
};

// A prepared statement that gives no rows, executed with typed binds: 64-bit integers,
// doubles, text, bytes and null (a boolean as 0 or 1; any other value as its text). It is
// closed (or gone) before its connection closes.
class MySQLStatement {
 public:
  ~MySQLStatement();
  MySQLStatement(const MySQLStatement&) = delete;
  MySQLStatement& operator=(const MySQLStatement&) = delete;
  // Executes once with one value per placeholder.
  Status Execute(const ValueList& values);
  // Releases the statement on the server. Once; later calls do nothing.
  void Close();

 private:
  friend class MySQLConnection;
  MySQLStatement(MySQLConnection* conn, void* stmt, const CancelToken& ctx);

  MySQLConnection* conn_;
  void* stmt_;  // MYSQL_STMT*
  CancelToken ctx_;
  std::unique_ptr<MySQLCallWatcher> watcher_;
};

}  // namespace quarnel::data_bridge
