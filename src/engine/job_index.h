// The job index: "index.sqlite3" in the jobs folder, one row per job (id, app, status,
// start time) for listing jobs newest first with filters, and the marker that the index was
// once rebuilt from the job folders on disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "engine/job_types.h"

namespace quarnel::engine {

inline constexpr const char* kJobIndexFileName = "index.sqlite3";

class runnerJobIndex {
 public:
  // Makes the jobs folder (0700, an older wider one narrowed) and opens its index with one
  // connection, the file and its -wal/-shm private (0600): WAL, synchronous
  // NORMAL, busy timeout 5000 ms; the tables and indexes are made when missing.
  static Result<std::unique_ptr<runnerJobIndex>> Open(const std::string& jobsDir);

  // Writes the job's row. An existing row is replaced only when it is "running" or the new
  // status is not: a "running" row never replaces a finished one.
  Status record(const JobInfo& job);
  // Ids of the rows matching the app and status (each ignored when empty), newest start
  // first and then by id descending; at most `limit` when it is above 0.
  Result<std::vector<std::string>> list(const std::string& appId, const std::string& status, int limit);

  // The marker "rebuilt" ("1" once the index was rebuilt completely from disk).
  Result<bool> rebuilt();
  Status markRebuilt();

  Status Close();

 private:
  explicit runnerJobIndex(sqlite::Database db) : db_(std::move(db)) {}

  std::mutex mu_;        // the one connection is used by one statement at a time
  sqlite::Database db_;  // guarded by mu_
};

}  // namespace quarnel::engine
