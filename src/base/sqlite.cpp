/*
 * Wraps SQLite's C handles in owners that release them on destruction, and turns its result codes
 * into Error values. Database::Open yields a configured connection; Exec runs SQL for its effect,
 * while the prepare calls yield a Statement that is bound, stepped and read column by column, then
 * reset for another run. A Statement keeps the raw connection handle for its error messages,
 * whereas a Transaction keeps a pointer to the Database object itself, which must therefore stay
 * in place until the transaction ends. A Transaction that was not committed rolls back when it is
 * destroyed.
 */
#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/private_files.h"

namespace quarnel::sqlite {

namespace {

std::string CodeName(int rc) {
  // The low byte is the primary code; extended codes add detail above it. SQLITE_BUSY_SNAPSHOT,
  // 517, is 5 + 2 * 256, so it comes out as SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_ERROR";
  }
}

// The connection's last error message for the result code, as an Error.
Error MakeError(sqlite3* db, int rc) {
  // The connection keeps only its latest message, so this must run before another call on the same
  // handle. Without a handle the text comes from the code alone.
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xFF;
  return Error(CodeName(rc), std::move(msg), primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

// Makes a missing database file empty and 0600 (SQLite takes an empty file for a new
// database), and narrows an existing one and its companion files to 0600.
Status preparePrivateFile(const std::string& path, bool create) {
  if (create) {
    // O_EXCL makes the file ours from its first moment, with no wider mode in between. EEXIST is
    // no failure: the loop below narrows the file that was there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Fail(Error::System("open", path, errno));
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (auto st = NarrowToPrivateFile(path + suffix); !st) return st;
  }
  return Ok();
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source is left with null handles, so the statement is finalized once, by its new owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return Fail(MakeError(db_, rc));
}

// Parameters count from 1. SQLite refuses to bind while a run is under way, so call Reset between
// the last Step and the next Bind.
Status Statement::Bind(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::Bind(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes before returning, so the caller's buffer may go
  // away before Step.
  return Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status Statement::Bind(int index, Blob blob) {
  // A null data pointer would bind NULL; an empty blob stays an empty blob.
  static const char kEmpty = 0;
  const char* data = blob.bytes.data() != nullptr ? blob.bytes.data() : &kEmpty;
  return Check(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::Bind(int index, std::nullptr_t) { return Check(sqlite3_bind_null(stmt_, index)); }

// The name includes its prefix, as in ":id". An unknown name gives 0, which Bind then reports as
// SQLITE_RANGE.
int Statement::ParameterIndex(const std::string& name) const {
  return sqlite3_bind_parameter_index(stmt_, name.c_str());
}

// True means a row is ready for the Column calls, and its values last until the next Step or
// Reset; false means the statement has run to its end.
Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(MakeError(db_, rc));
}

// The result is dropped because it repeats the error of the last Step, which was already reported
// there. Bound values survive a reset; ClearBindings sets them to NULL.
void Statement::Reset() { sqlite3_reset(stmt_); }

void Statement::ClearBindings() { sqlite3_clear_bindings(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

bool Statement::ColumnIsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// Ask for the kind before reading the value: ColumnText on an integer, for example, may convert it
// in place, after which SQLite leaves the reported type undefined.
Statement::Kind Statement::ColumnKind(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return Kind::kInteger;
    case SQLITE_FLOAT:
      return Kind::kFloat;
    case SQLITE_TEXT:
      return Kind::kText;
    case SQLITE_BLOB:
      return Kind::kBlob;
    default:
      return Kind::kNull;
  }
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its length. Using the size also keeps embedded NUL bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::ColumnBlob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as
  // empty; ColumnIsNull tells them apart.
  if (p == nullptr) return "";
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- Database ----

Database::~Database() { Close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::Close() {
  // close_v2 defers the real close until the last statement is finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Database> Database::Open(const std::string& path, const OpenOptions& options) {
  // NOMUTEX drops SQLite's lock around the connection, so two threads must not use it, or its
  // statements, at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  // An in-memory or temporary database has no named file to narrow, and a read-only open leaves
  // the modes as they are.
  if (options.private_file && !options.read_only && path != ":memory:" && !path.empty()) {
    if (auto st = preparePrivateFile(path, options.create); !st) return Fail(st.error());
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    // raw is null if SQLite could not even allocate the connection; MakeError allows for that.
    Error cause = MakeError(raw, rc);
    return Fail(Error(cause.code(), "open " + path + ": " + cause.message()));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  // Switching to WAL writes to the database file, which a read-only connection cannot do.
  if (options.wal && !options.read_only) {
    if (auto s = db.Exec("PRAGMA journal_mode=WAL"); !s) return Fail(s.error());
  }
  // SQLite keeps this setting per connection, not in the file, so every open has to ask for it
  // again.
  if (options.foreign_keys) {
    if (auto s = db.Exec("PRAGMA foreign_keys=ON"); !s) return Fail(s.error());
  }
  if (!options.synchronous.empty()) {
    const std::string& mode = options.synchronous;
    if (mode != "OFF" && mode != "NORMAL" && mode != "FULL" && mode != "EXTRA") {
      return Fail(Error("SQLITE_MISUSE", "invalid synchronous mode: " + mode));
    }
    if (auto s = db.Exec("PRAGMA synchronous=" + mode); !s) return Fail(s.error());
  }
  return db;
}

// Rows are discarded. On an error, the statements before it keep their effect unless a transaction
// surrounds them.
Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return Fail(Error("SQLITE_MISUSE", "database is closed"));
  // Statement by statement, so that the text need not be NUL-terminated.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the previous one has run, so "CREATE TABLE t(x);
    // INSERT INTO t VALUES(1)" works: t exists by the second pass.
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return Fail(MakeError(db_, rc));
    if (raw == nullptr) break;  // only white space or comments left
    Statement stmt(raw, db_);
    while (true) {
      auto more = stmt.Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    p = tail;
  }
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(Error("SQLITE_MISUSE", "database is closed"));
  sqlite3_stmt* raw = nullptr;
  // With no tail asked for, text after the first statement goes unnoticed here; PrepareSingle
  // refuses it.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return Fail(MakeError(db_, rc));
  if (raw == nullptr) return Fail(Error("SQLITE_MISUSE", "empty statement"));
  return Statement(raw, db_);
}

// The caller owns the returned handle and must finalize it, as PrepareSingle does by wrapping it
// in a Statement.
Result<sqlite3_stmt*> PrepareSingleStatement(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return Fail(Error("SQLITE_MISUSE", "database is closed"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Fail(MakeError(db, rc));
  if (raw == nullptr) return Fail(Error("SQLITE_MISUSE", "empty statement"));
  // What follows must prepare to nothing: white space and comments only.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
    // A tail that fails to compile counts too, since it is not blank: in "CREATE TABLE t(x);
    // INSERT INTO t VALUES(1)" the second part fails because t does not exist yet. "SELECT 1; --
    // done" passes, as its tail yields no statement.
    const bool more = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (more) {
      sqlite3_finalize(raw);
      return Fail(Error(kNotOneStatement, "more than one statement"));
    }
  }
  return raw;
}

Result<Statement> Database::PrepareSingle(std::string_view sql) {
  auto raw = PrepareSingleStatement(db_, sql);
  if (!raw) return Fail(raw.error());
  return Statement(*raw, db_);
}

int64_t Database::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; other statements, such as a
// SELECT, leave the number standing.
int64_t Database::Changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  // IMMEDIATE and EXCLUSIVE take the write lock now, so a busy database shows up here; plain BEGIN
  // takes no lock until the first read or write. SQLite does not nest transactions, so a second
  // Begin on the connection fails.
  const char* sql = mode == Mode::kImmediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::kExclusive ? "BEGIN EXCLUSIVE"
                                               : "BEGIN";
  if (auto s = db.Exec(sql); !s) return Fail(s.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor has nobody to report to, so the result is dropped. A committed, rolled back or
  // moved-from transaction has a null db_ and does nothing.
  if (db_ != nullptr) (void)Rollback();
}

Status Transaction::Commit() {
  if (db_ == nullptr) return Fail(Error("SQLITE_MISUSE", "transaction already finished"));
  auto s = db_->Exec("COMMIT");
  // A failed COMMIT (for instance SQLITE_BUSY) leaves the transaction open: keep it so that
  // the caller may retry or the destructor rolls it back.
  if (s) db_ = nullptr;
  return s;
}

Status Transaction::Rollback() {
  if (db_ == nullptr) return Fail(Error("SQLITE_MISUSE", "transaction already finished"));
  // Cleared first, so the transaction counts as finished even if ROLLBACK fails, and the
  // destructor does not try again.
  Database* db = std::exchange(db_, nullptr);
  // After some errors SQLite has already rolled back on its own.
  if (sqlite3_get_autocommit(db->handle()) != 0) return Ok();
  return db->Exec("ROLLBACK");
}

}  // namespace quarnel::sqlite
