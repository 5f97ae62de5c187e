// The usage log of the AI bridge: one JSON line per AI call an app started, appended to
// usage_logs.jsonl, and the in-memory index over it that answers the recent-call list, the
// call count and the per-app daily count without rereading the file.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::ai_bridge {

struct AIBridgeUsageLogEntry {
  std::string time;  // UTC, RFC 3339 with seconds and "Z"
  std::string appId;
  std::string feature;
  std::string provider;
  std::string model;
  bool success = false;
  int64_t durationMs = 0;
  std::string errorCode;
  int64_t inputChars = 0;
  int64_t outputChars = 0;
};

ordered_json toJSON(const AIBridgeUsageLogEntry& e);
// Decodes one line; a value of the wrong type or a line that is not an object fails.
std::optional<AIBridgeUsageLogEntry> usageEntryFromJSON(std::string_view line);

// The number of recent entries the index keeps.
inline constexpr size_t kUsageRecentLimit = 500;
// The longest line the index reads; a longer one makes the whole index fail.
inline constexpr size_t kUsageMaxLine = 1 << 20;

class UsageLog {
 public:
  // The log at `path` (its folder made 0700 on the first append); times from `clock`.
  UsageLog(std::string path, Clock* clock) : path_(std::move(path)), clock_(clock) {}

  // Appends one entry; nothing is reported and a blank app id writes nothing.
  void Append(const AIBridgeUsageLogEntry& entry);
  // The newest entries first: a limit of 1 to 500 is kept, any other becomes 100.
  Result<std::vector<AIBridgeUsageLogEntry>> List(int limit);
  // The number of non-blank lines.
  Result<int64_t> Count();
  // Deletes the log; a missing log is no error.
  Status Clear();
  // The successful calls of the app and feature in the last 24 hours; 0 when the log
  // cannot be read.
  int64_t DailyCallCount(const std::string& appId, const std::string& feature);
  // App id to the time of its newest logged call (from the last 500 entries).
  std::map<std::string, std::string> RecentCallMap();

  const std::string& path() const { return path_; }

 private:
  struct FileInfo {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileInfo&) const = default;
  };
  using Key = std::pair<std::string, std::string>;  // app id, feature
  struct Index {
    std::optional<FileInfo> info;
    int64_t count = 0;
    std::deque<AIBridgeUsageLogEntry> recent;
    std::map<Key, std::vector<int64_t>> daily;  // ascending Unix nanoseconds
    std::optional<SystemTime> prunedAt;
  };

  Status ensureIndexLocked();
  void addLocked(Index& index, AIBridgeUsageLogEntry entry, int64_t cutoffNs);
  void pruneLocked(Index& index, int64_t cutoffNs);
  int64_t cutoffNs();

  // Constant after construction.
  const std::string path_;
  Clock* const clock_;

  std::mutex mu_;                 // usageMu: appends, deletion and the index
  std::optional<Index> index_;    // guarded by mu_; absent until built, dropped to rebuild
};

}  // namespace quarnel::ai_bridge
