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
#include <thread>

#include "base/error.h"
#include "base/cancel.h"
#include "base/disk_space.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "engine/resource_ledger.h"
#include "job_model/job_types.h"
#include "job_model/staged_file.h"
#include "job_model/staged_file_store.h"

namespace quarnel::notify_bridge {
class resourceNotifier;
}

namespace quarnel::engine {

using job_model::JobInfo;
using job_model::kPurposeNotificationSchedule;
using job_model::kPurposeTaskArtifact;
using job_model::kPurposeUserStaged;
using job_model::StagedFile;
using job_model::StageFileRequest;

inline constexpr const char* kLedgerFileName = "host-resources.sqlite3";

// What the resource maintenance reads from outside; tests replace both.
struct MaintenanceOptions {
  // Pass times, the pause between passes and the warnings' clocks; null for the real clock.
  Clock* clock = nullptr;
  // Free and total bytes of the base directory's volume; empty for readDiskSpace.
  std::function<Result<DiskSpace>(const std::string& path)> diskSpace;
};
inline constexpr size_t kStagedCacheLimit = 128;

// The code of Get's failure for an id the store does not know.
inline constexpr const char* kStagedFileNotFound = "STAGED_FILE_NOT_FOUND";

class FileStore : public job_model::StagedFileStore {
 public:
  // Made directly by the engine with its base directory; the metadata cache starts empty
  // and the ledger is opened on first use.
  explicit FileStore(std::string baseDir);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // stageWithPurpose with "user-staged".
  Result<StagedFile> Stage(const StageFileRequest& request);
  // Copies or decodes the file into its own folder, hashes it, guesses its MIME type, caches
  // it and records it in the ledger with the purpose. On failure nothing of the attempt is
  // left: neither the folder, nor the cache entry, nor the ledger row.
  Result<StagedFile> stageWithPurpose(std::string_view purpose, const StageFileRequest& request) override;
  // From the cache, else from the ledger (path checked again; "暂存文件不存在: <id>: ...",
  // carrying the code kStagedFileNotFound when the ledger has no such file).
  Result<StagedFile> Get(const std::string& id);
  // Reserves the file's folder for deletion ("暂存文件仍在使用" while pinned), deletes the
  // file and its folder, then its ledger row.
  Status Remove(const std::string& id) override;
  // Sets the row's purpose to "task-artifact"; a missing row is not an error.
  Status markStagedArtifact(const std::string& id) override;

  // Opens the ledger once; the result is kept for the life of the store.
  Status ensureLedger();
  // Inserts or replaces the file's ledger row.
  Status recordStaged(std::string_view purpose, const StagedFile& file);
  // Reads the row back, checks its path under <base>/staging and caches it.
  Result<StagedFile> readStaged(const std::string& id);

  // ---- Job references (file_store_references.cpp) ----
  // Counts one job as being published; the finish function (called once, after the job's
  // record is written) ends it, with true when its recording failed.
  std::function<void(bool recordingFailed)> beginJobReferencePublication();
  // Records, for the job's files and then its result's files, the keys of those under
  // staging, and marks the staged file a path lies in as "task-artifact". A failure leaves
  // the references unsafe until a later verification succeeds.
  Status recordJobReferences(const JobInfo& job);
  // Whether a reference protects the path: a reference row on its key or on an ancestor's
  // key up to the staging folder. Refuses while the references are unsafe, and for a path
  // outside staging that no reference covers. Expects the ledger open.
  Result<bool> stagedPathIsReferenced(const std::string& path);
  // The verification: scans every <base>/jobs/job-*/job.json not scanned unchanged before
  // and records its references; on success the references count as verified.
  Status ensureHistoricalStagedReferences(const CancelToken& cancel);
  // Whether the references are verified / unsafe now (tests and diagnostics).
  bool referencesVerified() const;
  bool referencesUnsafe() const;

  // ---- Maintenance (file_store_maintenance.cpp) ----
  // Replaces the clock and the volume figures of the maintenance; before StartMaintenance.
  void setMaintenanceOptions(MaintenanceOptions options);
  // Starts the periodic resource maintenance once, with the sink for its warnings: a pass
  // at once, then one 600 s after the end of each pass, until Close. A closed store, or one
  // whose maintenance already started, ignores the call.
  void StartMaintenance(EventSink* sink);
  // Removes stale inputs of scheduled features (after the verification) and measures each
  // app's staging folder, observed as "staging" at the pass time.
  void sweepLegacyScheduledInputs(const CancelToken& cancel, SystemTime passTime,
                                  notify_bridge::resourceNotifier& notifier);
  // Removes <staging>/<app>/<id> when it holds only an untouched scheduled-feature input at
  // least an hour old that nothing references; true when it was removed.
  bool removeLegacyScheduledInput(const std::string& dir, const std::string& appID, SystemTime passTime);
  // The free and total bytes of the base directory's volume, through the options.
  Result<DiskSpace> resourceDiskSpace(const std::string& path) const;

  // Marks the store closed, stops the maintenance and closes the ledger once; later calls
  // return the first result. After it, staging and every ledger operation fail with
  // "暂存资源服务已关闭"; Get still answers from the cache.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& stagingDir() const { return stagingDir_; }
  // Whether the identifier is in the cache now (for tests and diagnostics).
  bool cached(const std::string& id) const;
  // Staged-file records cached in memory now (for the performance diagnostics); takes mu_.
  size_t cachedMetadataCount() const;

 private:
  void cachePut(const StagedFile& file);  // takes mu_
  void cacheErase(const std::string& id);  // takes mu_
  void cachePutLocked(const StagedFile& file);
  // Runs fn with the open ledger under ledgerMu_; "暂存资源服务已关闭" once closed.
  Status withLedger(const std::function<Status(sqlite::Database&)>& fn);
  Status openLedger();  // the once-only body of ensureLedger
  // The verification of one entry of <base>/jobs; entries that are not job folders pass.
  Status verifyJobEntry(const ResourceEntry& entry, const std::string& jobsDir);
  // Sets the references unverified and unsafe after a failed recording.
  void markReferencesUnsafe();
  void maintenanceLoop(std::stop_token stop, EventSink* sink);
  void maintenancePass(const CancelToken& cancel, notify_bridge::resourceNotifier& notifier);
  Clock& maintenanceClock() const;

  // Constant after construction.
  const std::string baseDir_;
  const std::string stagingDir_;  // <base>/staging
  const std::string absStagingDir_;  // the same made absolute: the root of path checks

  // State below is protected by mu_.
  mutable std::shared_mutex mu_;
  std::map<std::string, StagedFile> files_;  // cache of recently staged or read files
  std::deque<std::string> order_;            // cache insertion order, oldest first
  bool closed_ = false;                      // set by Close
  // The references of jobs: see recordJobReferences and the verification.
  bool referencesVerified_ = false;     // every job record scanned since start
  bool referencesUnsafe_ = false;       // a recording failed; the table may miss references
  uint64_t referenceGeneration_ = 0;    // raised by every failed recording or publication
  int referencePublishing_ = 0;         // jobs between begin and finish of their publication
  bool maintenanceStarted_ = false;     // StartMaintenance ran
  MaintenanceOptions maintenance_;      // set before the task starts; read by it

  // Serialises recordings, the end of a verification and the removal of a legacy input;
  // taken before mu_.
  std::mutex referenceMu_;

  // The maintenance task; stopped and joined by Close (outside every lock).
  std::jthread maintenanceTask_;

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
