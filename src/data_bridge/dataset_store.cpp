/*
 * Opens a dataset's file with SQLite or DuckDB and puts one handle over both, so callers run
 * statements, per-row writes and stored queries without knowing the engine. openDatasetFile picks
 * the engine. A SQLite handle owns its connection outright, while a DuckDB handle holds a
 * connection plus a lease on the one instance its file has in the process. DatasetInstances counts
 * those leases, pools the connections of finished reads and lets a background thread close
 * instances that have stood idle long enough. One mutex and one condition variable serve the
 * instance map, the pool and the per-file write locks.
 */
#include "data_bridge/dataset_store.h"

#include <sqlite3.h>

#include <atomic>

#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/duckdb_db.h"
#include "data_bridge/source_columns.h"

namespace quarnel::data_bridge {

namespace {

// Trimmed and upper-cased before the comparison, so " timestamp " matches too; kColumnTimestamp
// itself has to be upper case for this to hold.
bool isTimestampType(std::string_view type) { return ToUpper(TrimSpace(type)) == kColumnTimestamp; }

// ---- SQLite files ----

class SqliteRowStatement : public DatasetStatement {
 public:
  explicit SqliteRowStatement(std::unique_ptr<SqliteRows> rows) : rows_(std::move(rows)) {}
  Status Run(const ValueList& values) override {
    // The statement is prepared once and only gets new values per row, then is stepped until no
    // row is left. Stopping earlier could leave it unfinished; rows it returns are dropped.
    if (auto st = rows_->Rebind(values); !st) return st;
    for (;;) {
      auto more = rows_->Next();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
    }
  }

 private:
  std::unique_ptr<SqliteRows> rows_;
};

class SqliteDatasetDB : public DatasetDB {
 public:
  SqliteDatasetDB(sqlite::Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  std::string storageType() const override { return std::string(kStorageSQLite); }
  const std::string& path() const override { return path_; }
  Status Exec(std::string_view sql, const ValueList& params) override { return execSQL(db_, sql, params); }
  Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const ValueList& params) override {
    auto rows = SqliteRows::Query(db_, sql, params);
    if (!rows) return Fail(rows.error());
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  // The column types are ignored here: values are bound as they come, with no special road for
  // timestamps as on DuckDB.
  Result<std::unique_ptr<DatasetStatement>> PrepareRows(std::string_view sql, const std::vector<std::string>&) override {
    auto rows = SqliteRows::Query(db_, sql);
    if (!rows) return Fail(rows.error());
    return std::unique_ptr<DatasetStatement>(new SqliteRowStatement(std::move(*rows)));
  }
  Result<std::unique_ptr<RowSource>> QueryStored(std::string_view sql, const ValueList& params) override {
    auto rows = SqliteRows::QuerySingle(db_, sql, params);
    if (!rows) {
      // The engine's own code becomes the shared kStoredQueryNotOne, so a caller tests one code
      // whichever engine holds the file. Other errors pass through as they are.
      if (rows.error().code() == sqlite::kNotOneStatement) return Fail(Error(kStoredQueryNotOne, rows.error().message()));
      return Fail(rows.error());
    }
    // Checked before the rows are handed out, so a caller never gets to step a statement that
    // writes.
    if (!(*rows)->readOnly()) return Fail(Error(kStoredQueryNotRead, "statement writes"));
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  void Interrupt() override {
    if (db_.handle() != nullptr) sqlite3_interrupt(db_.handle());
  }

 private:
  sqlite::Database db_;
  std::string path_;
};

// ---- DuckDB files ----

class DuckDBRowStatement : public DatasetStatement {
 public:
  DuckDBRowStatement(std::unique_ptr<DuckDBPreparedStatement> stmt, std::vector<bool> timestamps)
      : stmt_(std::move(stmt)), timestamps_(std::move(timestamps)) {}
  Status Run(const ValueList& values) override {
    // Parameters count from 1 and values from 0, so values[0] goes to parameter 1. A value is
    // bound as a timestamp only if its column is flagged, it holds a string and that string parses
    // as an instant; a null, a number or unparsable text takes the plain Bind. The first failing
    // bind ends the row before anything runs.
    for (size_t i = 0; i < values.size(); ++i) {
      SystemTime instant;
      const std::string* text = values[i].get<std::string>();
      Status st = (i < timestamps_.size() && timestamps_[i] && text != nullptr && parseInstant(*text, &instant))
                      ? stmt_->BindTimestamp(i + 1, instant)
                      : stmt_->Bind(i + 1, values[i]);
      if (!st) return st;
    }
    return stmt_->Run();
  }

 private:
  std::unique_ptr<DuckDBPreparedStatement> stmt_;
  std::vector<bool> timestamps_;
};

// Feeds rows to an appender instead of running an insert per row. Rows may still sit in the
// appender after Run, so Finish has to be called and its status checked before the commit: an
// error can surface only there.
class DuckDBAppendStatement : public DatasetStatement {
 public:
  DuckDBAppendStatement(std::unique_ptr<DuckDBAppender> app, std::vector<bool> timestamps)
      : app_(std::move(app)), timestamps_(std::move(timestamps)) {}
  Status Run(const ValueList& values) override { return app_->AppendRow(values, timestamps_); }
  Status Finish() override { return app_->Close(); }

 private:
  std::unique_ptr<DuckDBAppender> app_;
  std::vector<bool> timestamps_;
};

// One flag per column, in order: {"VARCHAR", "timestamp"} gives {false, true}, so only the second
// value of a row is tried as an instant.
std::vector<bool> timestampColumns(const std::vector<std::string>& types) {
  std::vector<bool> out;
  for (const auto& t : types) out.push_back(isTimestampType(t));
  return out;
}

class DuckDBDatasetDB : public DatasetDB {
 public:
  // `reads`: the connection goes back to the instance for the next read when it is done.
  DuckDBDatasetDB(std::shared_ptr<DatasetInstances::Lease> lease, std::unique_ptr<DuckDBConnection> conn,
                  std::string path, bool reads)
      : lease_(std::move(lease)), conn_(std::move(conn)), path_(std::move(path)), reads_(reads) {}
  // Only a read's connection goes back to the pool, and only if it was never interrupted. If the
  // pool declines it, it closes right there. The lease is still held at this point, so the
  // instance cannot close under the call.
  ~DuckDBDatasetDB() override {
    if (reads_ && !interrupted_.load()) lease_->KeepConnection(std::move(conn_));
  }
  std::string storageType() const override { return std::string(kStorageDuckDB); }
  const std::string& path() const override { return path_; }
  Status Exec(std::string_view sql, const ValueList& params) override {
    // Without parameters the text goes straight to the connection; with them it is prepared for
    // this one call, bound from parameter 1 up and run.
    if (params.empty()) return conn_->Exec(sql);
    auto stmt = conn_->Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto st = (*stmt)->Bind(i + 1, params[i]); !st) return st;
    }
    return (*stmt)->Run();
  }
  Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const ValueList& params) override {
    auto rows = conn_->Query(sql, params);
    if (!rows) return Fail(rows.error());
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  Result<std::unique_ptr<DatasetStatement>> PrepareRows(std::string_view sql,
                                                        const std::vector<std::string>& columnTypes) override {
    auto stmt = conn_->Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    return std::unique_ptr<DatasetStatement>(new DuckDBRowStatement(std::move(*stmt), timestampColumns(columnTypes)));
  }
  Result<std::unique_ptr<DatasetStatement>> AppendRows(std::string_view table,
                                                       const std::vector<std::string>& columnTypes) override {
    auto app = conn_->Appender(table);
    if (!app) return Fail(app.error());
    return std::unique_ptr<DatasetStatement>(new DuckDBAppendStatement(std::move(*app), timestampColumns(columnTypes)));
  }
  // The statement type is DuckDB's own, read from the parsed statement before it runs: only
  // a SELECT (a WITH query included) passes. No transaction of its own is wrapped around the
  // run: a rollback would take back nothing a SELECT can do (sequence steps and checkpoints
  // stay as they are after one), so the query runs in DuckDB's own autocommit transaction.
  Result<std::unique_ptr<RowSource>> QueryStored(std::string_view sql, const ValueList& params) override {
    auto stmt = conn_->PrepareSingleKept(sql);
    if (!stmt) {
      // Same translation as in the SQLite handle, so both engines refuse with the same code.
      if (stmt.error().code() == kDuckDBNotOneStatement) return Fail(Error(kStoredQueryNotOne, stmt.error().message()));
      return Fail(stmt.error());
    }
    // The type is tested before any value is bound or anything runs, so a refused statement has
    // had no effect.
    if (!(*stmt)->IsSelect()) return Fail(Error(kStoredQueryNotRead, "not a SELECT"));
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto st = (*stmt)->Bind(i + 1, params[i]); !st) return Fail(st.error());
    }
    auto rows = (*stmt)->ExecuteStreaming();
    if (!rows) return Fail(rows.error());
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  void Interrupt() override {
    // Set before the interrupt itself, so that once the connection can have been interrupted the
    // destructor no longer offers it to the next read.
    interrupted_ = true;
    conn_->Interrupt();
  }

 private:
  // The connection goes before the lease that keeps its instance open.
  std::shared_ptr<DatasetInstances::Lease> lease_;
  std::unique_ptr<DuckDBConnection> conn_;
  std::string path_;
  const bool reads_;
  std::atomic<bool> interrupted_{false};  // Interrupt may come from another thread
};

}  // namespace

// An unknown or empty type is no error but means DuckDB: " SQLite " gives "sqlite", while "" and
// "sqlite3" both give "duckdb".
std::string normalizeStorageType(std::string_view storageType) {
  return ToLower(TrimSpace(storageType)) == kStorageSQLite ? std::string(kStorageSQLite) : std::string(kStorageDuckDB);
}

std::string datasetFileName(std::string_view storageType) {
  return normalizeStorageType(storageType) == kStorageSQLite ? "analytics.sqlite" : "analytics.duckdb";
}

Result<std::unique_ptr<DatasetStatement>> DatasetDB::AppendRows(std::string_view, const std::vector<std::string>&) {
  // A successful result holding a null pointer, not an error. Callers have to test for both, and
  // on null fall back to PrepareRows.
  return std::unique_ptr<DatasetStatement>();
}

// ---- instances ----

DatasetInstances::DatasetInstances(std::chrono::milliseconds idle)
    : idle_(idle), janitor_([this](std::stop_token stop) { janitor(stop); }) {}

DatasetInstances::~DatasetInstances() {
  // Close runs first so that no new lease is granted while the thread is stopped. The join must
  // come before the members go, since the thread uses the mutex and the map. Leases and write
  // locks point back here without owning, so they have to be gone by now.
  Close();
  janitor_.request_stop();
  if (janitor_.joinable()) janitor_.join();
}

std::string DatasetInstances::keyOf(const std::string& path) {
  // Different spellings of a path must meet on one key, or a second instance would open on the
  // same file. If no absolute path can be had, the cleaned one serves.
  auto abs = path::Abs(path);
  return abs ? *abs : path::Clean(path);
}

Result<std::shared_ptr<DatasetInstances::Lease>> DatasetInstances::Acquire(const std::string& path, bool create) {
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  if (closed_) return Fail("数据集文件已关闭");
  auto it = entries_.find(key);
  // `create` matters only on this branch; a file that already has an instance shares it whatever
  // the flag says.
  if (it == entries_.end()) {
    // Opened under the lock: a second instance of the file never starts beside the first.
    auto db = DuckDBDatabase::Open(path, {.create = create});
    if (!db) return Fail(db.error());
    it = entries_.emplace(key, Entry{std::shared_ptr<DuckDBDatabase>(std::move(*db))}).first;
  }
  // Counted only after the open succeeded; the lease's destructor takes it back through release.
  ++it->second.users;
  return std::make_shared<Lease>(this, key, it->second.db);
}

DatasetInstances::Lease::~Lease() {
  // The lease's own reference goes first, so that the map's is the last one when release closes
  // the instance under the lock.
  db_.reset();
  owner_->release(key_);
}

Result<std::unique_ptr<DuckDBConnection>> DatasetInstances::Lease::ReadConnection() {
  // takeIdle gives null when the pool is empty, and only then is a new connection made. Each call
  // locks on its own, but the lease keeps the entry in the map in between.
  if (auto kept = owner_->takeIdle(key_)) return kept;
  return db_->Connect();
}

void DatasetInstances::Lease::KeepConnection(std::unique_ptr<DuckDBConnection> conn) {
  owner_->keepIdle(key_, std::move(conn));
}

std::unique_ptr<DuckDBConnection> DatasetInstances::takeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.idle.empty()) return nullptr;
  // Taken from the back, so the connection returned last is reused first. It leaves the pool
  // entirely, and two reads never share one.
  auto conn = std::move(it->second.idle.back());
  it->second.idle.pop_back();
  return conn;
}

void DatasetInstances::keepIdle(const std::string& key, std::unique_ptr<DuckDBConnection> conn) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An instance on its way out, a file being written or a full pool: the connection closes.
  if (it == entries_.end() || it->second.evict || closed_ || writing_.contains(key) ||
      it->second.idle.size() >= kIdleConnections) {
    return;
  }
  it->second.idle.push_back(std::move(conn));
}

// Gives back one user. With two leases the first release takes the count from 2 to 1 and returns;
// the second reaches 0 and either closes the instance or starts its idle time.
void DatasetInstances::release(const std::string& key) {
  std::shared_ptr<DuckDBDatabase> closing;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (--it->second.users > 0) return;
  if (it->second.evict || closed_) {
    // Moved out first, so that the erase closes the kept connections while the instance they
    // belong to is still alive.
    closing = std::move(it->second.db);
    entries_.erase(it);
    closing.reset();  // closed under the lock, before the file can be opened again
    return;
  }
  it->second.idleSince = std::chrono::steady_clock::now();
  // All waiters are woken because the janitor shares the condition variable with waiting writers;
  // a single wake-up could reach a writer and leave the janitor asleep.
  cv_.notify_all();
}

void DatasetInstances::Evict(const std::string& path) {
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // An instance in use cannot be closed under its users. It is marked, its spare connections close
  // now, and release does the rest when the count reaches 0.
  if (it->second.users > 0) {
    it->second.evict = true;
    it->second.idle.clear();
    return;
  }
  entries_.erase(it);
}

bool DatasetInstances::IsOpen(const std::string& path) {
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  // An instance without users still counts as open until the janitor, Evict or Close removes it.
  return entries_.contains(key);
}

// Closes the instances whose idle time is over, then sleeps until the next is due. The lock is
// held except while waiting, so no lease can be taken on an instance as it closes.
void DatasetInstances::janitor(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.users == 0) {
        const auto due = it->second.idleSince + idle_;
        if (due <= now) {
          it = entries_.erase(it);  // closes the instance, under the lock
          continue;
        }
        if (!next || due < *next) next = due;
      }
      ++it;
    }
    if (next) {
      // The predicate is always false, so only the time or a stop ends this wait. Missing a
      // notification does no harm, as the idle time is the same for all: with 5 s, a file idle
      // since 0 is due at 5, and one released at 2 is due at 7, after this wake-up anyway.
      cv_.wait_until(lock, stop, *next, [] { return false; });
    } else {
      // Nothing is idle, so there is no time to wait for; release wakes this once some count drops
      // to 0.
      cv_.wait(lock, stop, [this] {
        for (const auto& [key, e] : entries_) {
          if (e.users == 0) return true;
        }
        return false;
      });
    }
  }
}

// May be called more than once, and the destructor calls it again. Unused instances close here,
// the others in release when their last lease goes.
void DatasetInstances::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.users == 0) {
      it = entries_.erase(it);
    } else {
      it->second.evict = true;
      it->second.idle.clear();
      ++it;
    }
  }
  cv_.notify_all();
}

Result<std::unique_ptr<DatasetInstances::WriteLock>> DatasetInstances::LockForWrite(const std::string& path,
                                                                                   const CancelToken& ctx) {
  const std::string key = keyOf(path);
  std::unique_lock lock(mu_);
  auto free = [&] { return !writing_.contains(key); };
  bool got = free();
  if (!got) {
    // Only tasks that really have to wait are counted, and the entry is erased at 0 so the map
    // does not grow with every file ever written.
    ++waitingWriters_[key];
    if (ctx.deadline()) {
      got = cv_.wait_until(lock, ctx.stop_token(), *ctx.deadline(), free);
    } else {
      got = cv_.wait(lock, ctx.stop_token(), free);
    }
    if (--waitingWriters_[key] == 0) waitingWriters_.erase(key);
  }
  // A deadline or stop leaves `got` false. A lock that came free just as the token ended is
  // refused too; nothing was inserted yet, so there is nothing to undo.
  if (!got || ctx.Done()) return Fail(ctx.Done() ? ctx.Err() : Error(kContextCanceled));
  writing_.insert(key);
  // The dataset changes: the connections kept for reads close.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.idle.clear();
  return std::make_unique<WriteLock>(this, key);
}

int DatasetInstances::WritersWaiting(const std::string& path) {
  std::lock_guard lock(mu_);
  // The holder is not counted: one task writing and two queued behind it give 2.
  auto it = waitingWriters_.find(keyOf(path));
  return it == waitingWriters_.end() ? 0 : it->second;
}

DatasetInstances::WriteLock::~WriteLock() {
  std::lock_guard lock(owner_->mu_);
  owner_->writing_.erase(key_);
  // Every waiter is woken since they may wait for different files; each checks its own key again.
  owner_->cv_.notify_all();
}

// ---- opening ----

Result<std::unique_ptr<DatasetDB>> openDatasetFile(DatasetInstances& instances, std::string_view storageType,
                                                   const std::string& path, bool create, bool readOnly) {
  if (TrimSpace(path).empty()) return Fail(kDatasetPathMissing);
  if (create) {
    if (auto st = MkdirAll(path::Dir(path), 0700); !st) return Fail(st.error());
  }
  if (normalizeStorageType(storageType) == kStorageSQLite) {
    auto db = sqlite::Database::Open(
        path, {.wal = false,
               .busy_timeout_ms = 5000,
               .read_only = readOnly && !create,
               .create = create,
               .private_file = create});
    if (!db) return Fail(db.error());
    if (readOnly) sqlite3_limit(db->handle(), SQLITE_LIMIT_ATTACHED, 0);
    return std::unique_ptr<DatasetDB>(new SqliteDatasetDB(std::move(*db), path));
  }
  auto lease = instances.Acquire(path, create);
  if (!lease) return Fail(lease.error());
  // Only reads draw on the pool; a writer gets a fresh connection, which closes with its handle.
  // If connecting fails, the local lease gives its user back on return.
  auto conn = readOnly ? (*lease)->ReadConnection() : (*lease)->db().Connect();
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<DatasetDB>(new DuckDBDatasetDB(std::move(*lease), std::move(*conn), path, readOnly));
}

}  // namespace quarnel::data_bridge
