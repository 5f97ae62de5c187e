// Output logs of managed background processes. Each stream of a process has one log: it
// accepts everything the process writes, keeps the latest 10 MiB in memory for paged reading
// while the process is known to the service, and writes the same bytes to rotating 1 MiB
// segment files (at most ten) with a small cursor file, so that the output stays readable
// after the process left memory or the program restarted. A log also watches its stream for
// the name of the process's scratch folder, so that a folder the output mentions is kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "commands/runtime_error.h"

namespace quarnel::commands {

// Bytes one segment file holds at most, segments kept per log, bytes kept in memory.
inline constexpr int64_t kManagedLogSegmentBytes = 1048576;
inline constexpr size_t kManagedLogMaxSegments = 10;
inline constexpr int64_t kManagedLogMemoryBytes = 10485760;
// Bytes one page of both streams carries at most; the largest cursor file that is read.
inline constexpr int64_t kManagedLogPageBytes = 262144;
inline constexpr int64_t kManagedLogCursorFileLimit = 16384;

struct managedLogSegment {
  int64_t Start = 0;  // offset of the segment's first byte in the stream
  int64_t Size = 0;   // bytes in it
  bool operator==(const managedLogSegment&) const = default;
};

struct managedLogCursorState {
  int64_t Next = 0;  // offset just after the last byte known
  std::vector<managedLogSegment> Segments;
};

// {"next":N,"segments":[{"start":S,"size":Z},...]}
ordered_json managedLogCursorJSON(const managedLogCursorState& state);

// One page of one stream.
struct managedLogRead {
  std::string text;
  int64_t start = 0;  // offset of the oldest byte still available
  int64_t next = 0;   // cursor for the next page
  bool truncated = false;  // the cursor lay before the oldest available byte
};

// How a log writes to its segment files: ::write unless a test stands in a failing disk.
using managedLogWriteFunc = std::function<ssize_t(int fd, const char* data, size_t size)>;

// The segment file of a log path for a start offset: P.segment.<20-digit offset>.
std::string managedLogSegmentPath(const std::string& logPath, int64_t start);
std::string managedLogCursorPath(const std::string& logPath);

class managedCommandLog {
 public:
  // Makes the log and opens its first segment (offset 0); the open failure is returned.
  static Result<std::shared_ptr<managedCommandLog>> newManagedCommandLog(const std::string& path,
                                                                          managedLogWriteFunc write = {});
  ~managedCommandLog();
  managedCommandLog(const managedCommandLog&) = delete;
  managedCommandLog& operator=(const managedCommandLog&) = delete;

  // Takes every byte: disk failures are recorded, never returned, so the process's output
  // is never refused.
  size_t Write(std::string_view bytes);
  // A live page from memory.
  managedLogRead read(int64_t cursor, int64_t limit) const;
  // Capacity of the memory buffer.
  size_t retainedBytes() const;
  // "PROCESS_LOG_WRITE_FAILED" once a disk failure was recorded.
  std::optional<commandRuntimeError> writeError() const;
  // Watches the stream for the last element of `path` (in any letter case).
  void protectPath(const std::string& path);
  // True when the stream mentioned the watched name of `path`, or the memory buffer holds
  // the path's exact bytes.
  bool referencesPath(const std::string& path) const;
  // Closes the segment file and writes the cursor file with the total written.
  Status close();
  // For a process that never started: close, then remove the log's files.
  void discardUnstarted();

  const std::string& path() const { return filePath_; }
  int64_t nextOffset() const;

 private:
  managedCommandLog(std::string path, managedLogWriteFunc write);
  Status openSegmentLocked(int64_t start);
  Status persistCursorLocked(int64_t next);
  void recordWriteErrorLocked(const Error& failure);
  void appendRingLocked(std::string_view bytes);
  void trackPathReferenceLocked(std::string_view bytes);
  void closeFileLocked();

  // Constant after construction.
  const std::string filePath_;
  const managedLogWriteFunc write_;

  mutable std::mutex mu_;
  std::vector<char> data_;  // guarded by mu_: the buffer; its size is the capacity
  size_t length_ = 0;       // guarded by mu_: bytes of data_ in use
  size_t head_ = 0;         // guarded by mu_: ring position of the oldest byte once full
  int64_t start_ = 0;       // guarded by mu_: offset of the oldest byte in memory
  int64_t next_ = 0;        // guarded by mu_: bytes written so far
  int file_ = -1;           // guarded by mu_: the segment being written; -1 once disk writing stopped
  int64_t fileBytes_ = 0;   // guarded by mu_
  std::vector<managedLogSegment> segments_;  // guarded by mu_: oldest first
  std::string lastWriteError_;               // guarded by mu_
  std::string protectedPath_;                // guarded by mu_
  std::string protectedPathUpper_;           // guarded by mu_
  bool protectedPathReferenced_ = false;     // guarded by mu_
  std::string referenceTail_;                // guarded by mu_
  std::string referenceScratch_;             // guarded by mu_
};

// True when at some position of `text` every byte equals the byte of `name` or of `upper`
// at that place.
bool containsGeneratedPathFold(std::string_view text, std::string_view name, std::string_view upper);

// Reads a log from its files (for a process no longer in memory). Never fails: an
// unreadable or invalid cursor file is replaced by the listing of segment files, missing
// segments are skipped, and a log without files reads as empty.
managedLogRead readPersistedManagedLog(const std::string& logPath, int64_t cursor, int64_t limit);
managedLogRead readManagedLogSegments(const std::string& logPath, int64_t next,
                                      const std::vector<managedLogSegment>& segments, int64_t cursor,
                                      int64_t limit, bool plain);

// One page of a process's two streams, as the log-reading tool returns it.
struct managedLogsPage {
  std::string ProcessID;
  std::string CanvasID;
  std::string Stdout;
  std::string Stderr;
  int64_t StdoutNextCursor = 0;
  int64_t StderrNextCursor = 0;
  int64_t StdoutStartCursor = 0;
  int64_t StderrStartCursor = 0;
  bool Truncated = false;
};

ordered_json managedLogsPageJSON(const managedLogsPage& page);

// The page limit: max bytes when between 1 and 262,144, else 262,144.
int64_t managedLogsPageLimit(int64_t maxBytes);

}  // namespace quarnel::commands
