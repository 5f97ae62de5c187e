// The history of managed processes: the index "history.sqlite3" of every state file, with a
// one-time background import of state files written before the index existed, the listing
// of a canvas's finished processes, and the reading of one persisted process. The state
// files stay the record of truth; the index only makes them findable after a restart.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "commands/managed_process.h"

namespace quarnel::commands {

// State files and index rows larger than this are never read.
inline constexpr int64_t kManagedStateFileLimit = 1048576;
// Entries of the processes folder the import reads per batch, and the pause between.
inline constexpr size_t kHistoryImportBatch = 64;
inline constexpr std::chrono::milliseconds kHistoryImportPause{10};
// Persisted processes a listing returns at most.
inline constexpr size_t kHistoryListLimit = 128;

class commandRuntimeHistoryStore {
 public:
  // Opens "history.sqlite3" beside the processes folder, makes the schema and starts the
  // import task, which ends early when `closed` is requested.
  static Result<std::unique_ptr<commandRuntimeHistoryStore>> open(const std::string& processDir,
                                                                  std::stop_token closed);
  ~commandRuntimeHistoryStore();
  commandRuntimeHistoryStore(const commandRuntimeHistoryStore&) = delete;
  commandRuntimeHistoryStore& operator=(const commandRuntimeHistoryStore&) = delete;

  // Records one snapshot with the exact bytes of its state file; a later state of the same
  // process replaces the earlier row.
  Status remember(std::string_view metadata, const managedProcessSnapshot& snap);
  // The canvas's persisted processes not in `excluded`, newest first, at most 128;
  // interrupted ones converted.
  Result<std::vector<managedProcessSnapshot>> list(std::string_view canvasID,
                                                   const std::set<std::string>& excluded);
  // Waits for the import task, then closes the database. Later calls do nothing.
  Status Close();
  // Waits until the import task has ended (tests).
  void waitImportDone();

 private:
  explicit commandRuntimeHistoryStore(sqlite::Database db);
  void runImport(std::string processDir, std::stop_token closed);

  // The one connection; its statements run one at a time.
  std::mutex dbMu_;
  sqlite::Database db_;  // guarded by dbMu_

  std::thread import_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_
};

// Reads a state file for the import: the path itself (not followed) must be a regular file
// of at most 1 MiB.
Result<std::string> readManagedHistoryMetadata(const std::string& file);

// A persisted "running" or "stopping" is one an earlier run of the program left behind: it
// is shown as "exited" with "PROCESS_INTERRUPTED".
void convertInterruptedManagedProcess(managedProcessSnapshot& snap);

// One process read from its state file: the id must be in sanitised form and the file must
// name the same process and canvas; every failure is "PROCESS_NOT_FOUND".
Result<managedProcessSnapshot> readPersistedManagedProcess(const std::string& processDir,
                                                           std::string_view canvasID,
                                                           std::string_view processID);

// The canvas's persisted processes found by scanning the state files (used when the index
// is unusable); at most 128, the newest by start time.
std::vector<managedProcessSnapshot> scanPersistedManagedProcesses(const std::string& processDir,
                                                                  std::string_view canvasID,
                                                                  const std::set<std::string>& excluded);

}  // namespace quarnel::commands
