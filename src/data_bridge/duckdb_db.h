// The data bridge's layer over DuckDB's C API: owners of a database instance, a
// connection, a prepared statement, a result and an appender. Errors carry DuckDB's own
// text. duckdb.h stays inside duckdb_db.cpp.
//
// Every instance is opened locked down: no access to other files or the network
// (enable_external_access false), no extension installed or loaded on its own, no community
// extensions, and the configuration locked so that SQL cannot change any of that.
//
// Values read: VARCHAR, UUID and ENUM as text; integers as 64-bit integers (HUGEINT and
// UHUGEINT beyond 64 bits as their decimal text); FLOAT, DOUBLE and DECIMAL as doubles;
// BOOLEAN; DATE, every TIMESTAMP precision and TIMESTAMPTZ as times in UTC; TIME, TIMETZ and
// INTERVAL as DuckDB's own text; BLOB as bytes; LIST and ARRAY as lists, STRUCT and MAP as
// records, recursively; NULL as null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

class DuckDBConnection;

inline constexpr const char* kDuckDBNotOneStatement = "DUCKDB_NOT_ONE_STATEMENT";

class DuckDBDatabase {
 public:
  struct Options {
    // A missing file is made; otherwise a missing file fails with the engine's error.
    bool create = true;
    bool readOnly = false;
  };
  static Result<std::unique_ptr<DuckDBDatabase>> Open(const std::string& path, const Options& options);
  ~DuckDBDatabase();
  DuckDBDatabase(const DuckDBDatabase&) = delete;
  DuckDBDatabase& operator=(const DuckDBDatabase&) = delete;

  const std::string& path() const { return path_; }
  Result<std::unique_ptr<DuckDBConnection>> Connect();

 private:
  DuckDBDatabase(void* db, std::string path) : db_(db), path_(std::move(path)) {}
  void* db_;  // duckdb_database
  std::string path_;
};

class DuckDBResult;
class DuckDBPreparedStatement;
class DuckDBAppender;

// One connection; used by one thread at a time, except Interrupt, which any thread may call.
// The database must outlive it.
class DuckDBConnection {
 public:
  ~DuckDBConnection();
  DuckDBConnection(const DuckDBConnection&) = delete;
  DuckDBConnection& operator=(const DuckDBConnection&) = delete;

  // Runs one statement (or several separated by ";") and drops what it returns.
  Status Exec(std::string_view sql);
  Result<std::unique_ptr<DuckDBPreparedStatement>> Prepare(std::string_view sql);
  // Prepares a text that must extract as exactly one statement; otherwise fails with the
  // code kDuckDBNotOneStatement (DuckDB's own error when the text does not parse).
  Result<std::unique_ptr<DuckDBPreparedStatement>> PrepareSingle(std::string_view sql);
  // PrepareSingle's statement for a text this connection prepared before, kept with the
  // connection (its bindings cleared) and re-planned by DuckDB itself when the tables it
  // reads change; else prepared now and kept. Valid until the connection goes.
  Result<DuckDBPreparedStatement*> PrepareSingleKept(std::string_view sql);
  // Prepares, binds `params` in order and runs; the rows come in chunks.
  Result<std::unique_ptr<DuckDBResult>> Query(std::string_view sql, const ValueList& params = {});
  // An appender on a table of the main schema (a table made in the open transaction
  // included); its rows join the connection's transaction.
  Result<std::unique_ptr<DuckDBAppender>> Appender(std::string_view table);
  // Ends the running statement with DuckDB's interruption error.
  void Interrupt();

 private:
  friend class DuckDBDatabase;
  explicit DuckDBConnection(void* conn) : conn_(conn) {}
  // At most this many statements are kept; a new one past them drops the others.
  static constexpr size_t kKeptStatements = 16;
  void* conn_;  // duckdb_connection
  std::map<std::string, std::unique_ptr<DuckDBPreparedStatement>, std::less<>> kept_;
};

class DuckDBPreparedStatement {
 public:
  ~DuckDBPreparedStatement();
  DuckDBPreparedStatement(const DuckDBPreparedStatement&) = delete;
  DuckDBPreparedStatement& operator=(const DuckDBPreparedStatement&) = delete;

  // Binds the 1-based parameter: null, booleans, whole numbers, doubles and text as they
  // are; bytes as a BLOB; a time as a TIMESTAMP in UTC; a number kept as text, lists and
  // records as their text.
  Status Bind(size_t index, const Value& value);
  Status BindTimestamp(size_t index, SystemTime instant);
  // Drops every binding, so that a parameter left unbound fails instead of keeping a value.
  void ClearBindings();
  // Runs with the current bindings and drops the rows.
  Status Run();
  Result<std::unique_ptr<DuckDBResult>> Execute();
  // Runs and hands the rows over chunk by chunk as the query makes them: dropping the
  // result early ends the query.
  Result<std::unique_ptr<DuckDBResult>> ExecuteStreaming();
  // Whether the statement is a SELECT (a WITH query included).
  bool IsSelect() const;

 private:
  friend class DuckDBConnection;
  explicit DuckDBPreparedStatement(void* stmt) : stmt_(stmt) {}
  Result<std::unique_ptr<DuckDBResult>> run(bool streaming);
  void* stmt_;  // duckdb_prepared_statement
};

// A query's rows as a RowSource. The column types are DuckDB's type names ("BIGINT",
// "DECIMAL(10,2)", "VARCHAR[]").
class DuckDBResult : public RowSource {
 public:
  ~DuckDBResult() override;
  Result<std::vector<std::string>> Columns() override;
  Result<std::vector<std::string>> ColumnTypes() override;
  Result<bool> Next() override;
  Result<ValueList> Scan() override;

 private:
  friend class DuckDBConnection;
  friend class DuckDBPreparedStatement;
  DuckDBResult();
  struct State;
  std::unique_ptr<State> s_;
};

class DuckDBAppender {
 public:
  ~DuckDBAppender();
  DuckDBAppender(const DuckDBAppender&) = delete;
  DuckDBAppender& operator=(const DuckDBAppender&) = delete;

  // One row, one value per column, converted as Bind converts; `timestampColumns` marks the
  // columns whose text values are RFC 3339 instants to append as UTC timestamps.
  Status AppendRow(const ValueList& values, const std::vector<bool>& timestampColumns);
  // Writes the rows held in the appender's buffer into the table.
  Status Close();

 private:
  friend class DuckDBConnection;
  explicit DuckDBAppender(void* app) : app_(app) {}
  Error lastError(std::string_view fallback) const;
  void* app_;  // duckdb_appender
};

// The instant an RFC 3339 text names (any offset, any fraction); false when it names none.
bool parseInstant(std::string_view text, SystemTime* out);

}  // namespace quarnel::data_bridge
