// The staged-file store: input files handed to the host before a job or feature uses them,
// each in its own folder <base>/staging/<app>/<file id>/<name>, recorded in the resource
// ledger "host-resources.sqlite3" and, for the most recent 128, in a cache in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "engine/resource_ledger.h"

namespace quarnel::engine {

struct JobInfo;

// One staged file, returned to callers and stored in the ledger as JSON with the keys in
// this order.
struct StagedFile {
  std::string id;         // "id": "file-" and 32 lower-case hexadecimal digits
  std::string appId;      // "appId": the owning app, untrimmed
  std::string name;       // "name": the last path element of the file name
  std::string path;       // "path": absolute path of the staged copy
  int64_t size = 0;       // "size": bytes of the staged copy, from the file system
  std::string mime;       // "mime", omitted when empty
  std::string sha256;     // "sha256", omitted when empty: 64 lower-case hex digits
  std::string createdAt;  // "createdAt": local RFC 3339 time of staging
  bool operator==(const StagedFile&) const = default;
};
void to_json(ordered_json& j, const StagedFile& f);
void to_json(json& j, const StagedFile& f);
void from_json(const json& j, StagedFile& f);

// The argument of Stage, as the interface sends it.
struct StageFileRequest {
  std::string appId;       // "appId": required
  std::string name;        // "name": may be empty when sourcePath is given
  std::string dataBase64;  // "dataBase64": standard Base64, optionally as a data URL
  std::string sourcePath;  // "sourcePath": a file to copy; wins over dataBase64
  std::string mime;        // "mime": wins over every detection
};
void to_json(ordered_json& j, const StageFileRequest& r);
void from_json(const json& j, StageFileRequest& r);

// Purposes kept in the ledger's purpose column.
inline constexpr const char* kPurposeUserStaged = "user-staged";
inline constexpr const char* kPurposeNotificationSchedule = "notification-schedule";
inline constexpr const char* kPurposeTaskArtifact = "task-artifact";

inline constexpr const char* kLedgerFileName = "host-resources.sqlite3";
inline constexpr size_t kStagedCacheLimit = 128;

class FileStore {
 public:
  // Made directly by the engine with its base directory; the metadata cache starts empty
  // and the ledger is opened on first use.
  explicit FileStore(std::string baseDir);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // stageWithPurpose with "user-staged".
  Result<StagedFile> Stage(const StageFileRequest& request);
  // Copies or decodes the file into its own folder, hashes it, guesses its MIME type, caches
  // it and records it in the ledger with the purpose. On failure nothing of the attempt is
  // left: neither the folder, nor the cache entry, nor the ledger row.
  Result<StagedFile> stageWithPurpose(std::string_view purpose, const StageFileRequest& request);
  // From the cache, else from the ledger (path checked again; "暂存文件不存在: <id>: ...").
  Result<StagedFile> Get(const std::string& id);
  // Reserves the file's folder for deletion ("暂存文件仍在使用" while pinned), deletes the
  // file and its folder, then its ledger row.
  Status Remove(const std::string& id);
  // Sets the row's purpose to "task-artifact"; a missing row is not an error.
  Status markStagedArtifact(const std::string& id);

  // Opens the ledger once; the result is kept for the life of the store.
  Status ensureLedger();
  // Inserts or replaces the file's ledger row.
  Status recordStaged(std::string_view purpose, const StagedFile& file);
  // Reads the row back, checks its path under <base>/staging and caches it.
  Result<StagedFile> readStaged(const std::string& id);

  // Job references in the ledger. These hooks do nothing yet: they accept every job.
  // beginJobReferencePublication returns the finish function, called with true when the
  // recording failed.
  std::function<void(bool recordingFailed)> beginJobReferencePublication();
  Status recordJobReferences(const JobInfo& job);

  // Starts the periodic resource maintenance with the sink for its warnings. The
  // maintenance task is not part of this build yet, so this starts nothing.
  void StartMaintenance(EventSink* sink);

  // Marks the store closed, stops the maintenance and closes the ledger once; later calls
  // return the first result. After it, staging and every ledger operation fail with
  // "暂存资源服务已关闭"; Get still answers from the cache.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& stagingDir() const { return stagingDir_; }
  // Whether the identifier is in the cache now (for tests and diagnostics).
  bool cached(const std::string& id) const;

 private:
  void cachePut(const StagedFile& file);  // takes mu_
  void cacheErase(const std::string& id);  // takes mu_
  void cachePutLocked(const StagedFile& file);
  // Runs fn with the open ledger under ledgerMu_; "暂存资源服务已关闭" once closed.
  Status withLedger(const std::function<Status(sqlite::Database&)>& fn);
  Status openLedger();  // the once-only body of ensureLedger

  // Constant after construction.
  const std::string baseDir_;
  const std::string stagingDir_;  // <base>/staging
  const std::string absStagingDir_;  // the same made absolute: the root of path checks

  // State below is protected by mu_.
  mutable std::shared_mutex mu_;
  std::map<std::string, StagedFile> files_;  // cache of recently staged or read files
  std::deque<std::string> order_;            // cache insertion order, oldest first
  bool closed_ = false;                      // set by Close

  // The ledger: opened once (ledgerOnce_, under the read side of mu_), its result kept in
  // ledgerErr_. ledgerMu_ serialises the one connection and guards ledger_.
  std::once_flag ledgerOnce_;
  Status ledgerErr_;
  std::mutex ledgerMu_;
  sqlite::Database ledger_;  // guarded by ledgerMu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

}  // namespace quarnel::engine
