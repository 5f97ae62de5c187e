// Dataset files: the DuckDB or SQLite file that holds one dataset's table, the handle the
// data bridge works on it through, and the shared DuckDB instances of those files.
//
// SQLite files get a connection of their own per operation (no WAL: only system.db uses it;
// busy timeout 5000 ms). DuckDB files are held by one instance per file in the process
// (`DatasetInstances`): two instances on one file in one process would not be kept apart by
// file locks. Each operation takes a connection on the file's instance; the instance is
// closed a short idle time after its last user, so other programs can open the file between
// bursts of work. The connections of reads (finds, actions) are kept with the instance for
// the next read (with the prepared statements of the stored queries they ran), and closed
// with it, or at once when a snapshot is written to the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

inline constexpr std::string_view kStorageDuckDB = "duckdb";
inline constexpr std::string_view kStorageSQLite = "sqlite";
inline constexpr const char* kDatasetPathMissing = "dataset 数据库路径缺失";
// Codes of QueryStored's refusals.
inline constexpr const char* kStoredQueryNotOne = "STORED_QUERY_NOT_ONE_STATEMENT";
inline constexpr const char* kStoredQueryNotRead = "STORED_QUERY_NOT_READ_ONLY";

// Trimmed and lower-cased: "sqlite" for exactly that, else "duckdb".
std::string normalizeStorageType(std::string_view storageType);
// The file name of a storage type: "analytics.sqlite" or "analytics.duckdb".
std::string datasetFileName(std::string_view storageType);

class DuckDBDatabase;
class DuckDBConnection;

// A statement prepared on a dataset file, run once per row.
class DatasetStatement {
 public:
  virtual ~DatasetStatement() = default;
  virtual Status Run(const ValueList& values) = 0;
  // Writes what the statement still holds (an appender's buffer); before the commit.
  virtual Status Finish() { return Ok(); }
};

// One open connection on a dataset file. Used by one thread at a time; its calls are ended
// early by the watch the caller sets with `WatchCancel`.
class DatasetDB {
 public:
  virtual ~DatasetDB() = default;
  virtual std::string storageType() const = 0;
  virtual const std::string& path() const = 0;
  virtual Status Exec(std::string_view sql, const ValueList& params = {}) = 0;
  virtual Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const ValueList& params = {}) = 0;
  // A per-row statement. `columnTypes` are the declared types of the values in order: on
  // DuckDB, RFC 3339 text bound to a TIMESTAMP parameter goes in as its instant in UTC
  // (DuckDB's cast of such text drops the offset).
  virtual Result<std::unique_ptr<DatasetStatement>> PrepareRows(std::string_view sql,
                                                                const std::vector<std::string>& columnTypes) = 0;
  // Rows appended to a table in one go where the engine has a faster road than the insert
  // statement (DuckDB's appender, same transaction and conversions); null where it has none.
  virtual Result<std::unique_ptr<DatasetStatement>> AppendRows(std::string_view table,
                                                               const std::vector<std::string>& columnTypes);
  // Runs a stored query text with `params` bound in order, its rows streamed. The text must
  // be exactly one statement (else the code kStoredQueryNotOne) that only reads (else
  // kStoredQueryNotRead): on DuckDB a SELECT by the parsed statement's type, its prepared
  // statement kept with the connection for the next run of the same text; on SQLite a
  // read-only statement. The rows must go before the handle.
  virtual Result<std::unique_ptr<RowSource>> QueryStored(std::string_view sql, const ValueList& params) = 0;
  // Ends the statement running now (any thread may call it).
  virtual void Interrupt() = 0;
};

// The DuckDB instances of the dataset files, one per file, with their users counted, and a
// lock per file that serialises the snapshots written to it (either engine).
class DatasetInstances {
 public:
  explicit DatasetInstances(std::chrono::milliseconds idle);
  ~DatasetInstances();
  DatasetInstances(const DatasetInstances&) = delete;
  DatasetInstances& operator=(const DatasetInstances&) = delete;

  // A lease on the file's instance (opened when there is none); the instance stays open
  // while a lease lives. `create` false: a missing file fails with the engine's error.
  class Lease;
  Result<std::shared_ptr<Lease>> Acquire(const std::string& path, bool create);
  // Closes the file's instance at once when unused, else when its last user leaves.
  void Evict(const std::string& path);
  // Whether the file has an open instance.
  bool IsOpen(const std::string& path);

  // Holds the file's snapshot lock until destroyed; waits for another holder while the
  // token lives.
  class WriteLock;
  Result<std::unique_ptr<WriteLock>> LockForWrite(const std::string& path, const CancelToken& ctx);
  // How many tasks wait in LockForWrite for the file's snapshot lock now.
  int WritersWaiting(const std::string& path);

  // Closes every instance; later acquisitions fail. Leases still held keep theirs open
  // until they go.
  void Close();

  // The key of a file: its absolute, clean path.
  static std::string keyOf(const std::string& path);

 private:
  struct Entry {
    std::shared_ptr<DuckDBDatabase> db;
    int users = 0;
    bool evict = false;
    std::chrono::steady_clock::time_point idleSince{};
    // Connections of finished reads, closed before the instance (declared after it).
    std::vector<std::unique_ptr<DuckDBConnection>> idle;
  };
  // At most this many connections of reads are kept per file.
  static constexpr size_t kIdleConnections = 4;
  void release(const std::string& key);
  std::unique_ptr<DuckDBConnection> takeIdle(const std::string& key);
  void keepIdle(const std::string& key, std::unique_ptr<DuckDBConnection> conn);
  void janitor(std::stop_token stop);

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;                   // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
  std::set<std::string> writing_;         // guarded by mu_: files whose snapshot lock is held
  std::map<std::string, int> waitingWriters_;  // guarded by mu_: tasks waiting for a held lock
  std::jthread janitor_;
};

class DatasetInstances::Lease {
 public:
  Lease(DatasetInstances* owner, std::string key, std::shared_ptr<DuckDBDatabase> db)
      : owner_(owner), key_(std::move(key)), db_(std::move(db)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  DuckDBDatabase& db() const { return *db_; }
  // A kept connection of an earlier read, else a new one.
  Result<std::unique_ptr<DuckDBConnection>> ReadConnection();
  // Keeps a read's connection, outside any transaction and never interrupted, for the next.
  void KeepConnection(std::unique_ptr<DuckDBConnection> conn);

 private:
  DatasetInstances* owner_;
  std::string key_;
  std::shared_ptr<DuckDBDatabase> db_;
};

class DatasetInstances::WriteLock {
 public:
  WriteLock(DatasetInstances* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  DatasetInstances* owner_;
  std::string key_;
};

// Opens a dataset file with the engine of its storage type. `create`: the folders (0700)
// and the file are made when missing; otherwise a missing file fails with the engine's
// error. A blank path fails with kDatasetPathMissing. `readOnly`: a SQLite file is opened
// read-only with no database attachable (extension loading is never enabled); DuckDB's
// instances are locked down anyway.
Result<std::unique_ptr<DatasetDB>> openDatasetFile(DatasetInstances& instances, std::string_view storageType,
                                                   const std::string& path, bool create, bool readOnly = false);

}  // namespace quarnel::data_bridge
