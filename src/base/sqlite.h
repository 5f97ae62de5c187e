// A small owner of one SQLite connection and its prepared statements. Errors come back as
// values: the message is SQLite's own text, the code "SQLITE_<NAME>" of the primary result
// code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), busy and locked marked retryable. A Database
// may be used from one thread at a time (any thread, not several at once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarnel::sqlite {

struct OpenOptions {
  // Write-ahead journal, so that readers in other connections do not block the writer.
  bool wal = true;
  // How long a statement waits for another connection's lock before failing with
  // SQLITE_BUSY; 0 fails at once.
  int busy_timeout_ms = 5000;
  bool read_only = false;
  // Create the file when it is missing (ignored for read-only opens).
  bool create = true;
  bool foreign_keys = false;
  // PRAGMA synchronous: "" keeps SQLite's default; otherwise one of "OFF", "NORMAL",
  // "FULL" or "EXTRA" (any other value fails the open).
  std::string synchronous;
  // The file is the user's alone: created 0600, or narrowed to 0600 when it exists, with
  // the journal, WAL and shared-memory files beside it (SQLite gives the ones it makes the
  // database file's mode). Ignored for read-only opens.
  bool private_file = false;
};

// Bytes to bind as a BLOB (rather than as TEXT).
struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQL ("?1" or the n-th "?").
  Status Bind(int index, int64_t value);
  // Any other integer type (int, unsigned, bool, ...) is bound as a 64-bit integer.
  template <class T>
    requires std::is_integral_v<T>
  Status Bind(int index, T value) {
    return Bind(index, static_cast<int64_t>(value));
  }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, Blob blob);
  Status Bind(int index, std::nullptr_t);
  // The index of a named parameter (":name", "@name", "$name"), 0 when there is none.
  int ParameterIndex(const std::string& name) const;

  // Runs to the next row: true with a row to read, false when done.
  Result<bool> Step();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void Reset();
  void ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool ColumnIsNull(int col) const;
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  // TEXT (or any value converted to text); "" for NULL.
  std::string ColumnText(int col) const;
  // The value's bytes; "" for NULL.
  std::string ColumnBlob(int col) const;
  // The storage class of the column's value in the current row.
  enum class Kind { kInteger, kFloat, kText, kBlob, kNull };
  Kind ColumnKind(int col) const;

  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status Check(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (by default creating) the database file; ":memory:" gives a private in-memory one.
  static Result<Database> Open(const std::string& path, const OpenOptions& options = {});

  // Runs one or more statements separated by ";" that return no rows of interest.
  Status Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  // Prepare for a text that must be exactly one statement: anything but white space or
  // comments after it fails with kNotOneStatement (Prepare ignores such a tail).
  Result<Statement> PrepareSingle(std::string_view sql);

  int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // Closes the connection (also done by the destructor); statements still alive keep it
  // open until they are destroyed.
  void Close();
  bool valid() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
// The code of PrepareSingle's refusal of a text holding more than one statement.
inline constexpr const char* kNotOneStatement = "SQLITE_NOT_ONE_STATEMENT";
// The raw form of PrepareSingle on a connection handle: the statement (finalised by the
// caller) or the failure; an empty text fails too.
Result<sqlite3_stmt*> PrepareSingleStatement(sqlite3* db, std::string_view sql);

class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };

  static Result<Transaction> Begin(Database& db, Mode mode = Mode::kDeferred);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status Commit();
  // Rolls back now (done by the destructor when neither was called).
  Status Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once finished
};

}  // namespace quarnel::sqlite
