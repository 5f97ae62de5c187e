/*
 * Splits the data of a large CSV file into byte ranges, reads them on several threads and yields
 * the results in file order. The cutter picks provisional boundaries by quote parity alone. The
 * typing pass reads each range and, when none fails, merges the observers and chains the line
 * counts. The streaming pass converts the same ranges and hands the rows over on the calling
 * thread. Both passes share one scheduler, and the stream needs the line counts the typing pass
 * stored, so the order is cut, observe, stream.
 */
#include "data_bridge/csv_parts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings_view.h"

namespace quarnel::data_bridge {

namespace {

unsigned workersFor(const CsvPartsOptions& options, size_t parts) {
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return static_cast<unsigned>(std::min<size_t>(n, parts));
}

// Runs work(i) for every part on up to `workers` threads, never more than `window` parts
// ahead of the one handed to take; take(i) runs on the calling thread in part order, each
// once work(i) has ended. A false from take stops the rest (work sees `stop`).
void runParts(size_t n, unsigned workers, size_t window,
              const std::function<void(size_t, const std::atomic<bool>& stop)>& work,
              const std::function<bool(size_t)>& take) {
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;                  // guarded by mu: the next part to start
  size_t taken = 0;                 // guarded by mu: parts handed to take
  std::vector<char> done(n, 0);     // guarded by mu
  std::atomic<bool> stop{false};
  // Declared after all that the threads capture by reference, so on any exit they are joined
  // before those variables are destroyed.
  std::vector<std::jthread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        size_t i;
        {
          std::unique_lock lock(mu);
          // With window 4 and taken 0, parts 0 to 3 may start and part 4 waits until take(0) has
          // returned. The other two conditions wake idle threads so that they can exit.
          cv.wait(lock, [&] { return stop.load() || next >= n || next < taken + window; });
          if (stop.load() || next >= n) return;
          i = next++;
        }
        work(i, stop);
        // Setting the flag under mu also makes everything work(i) wrote visible to the calling
        // thread, which reads the flag under the same mutex.
        std::lock_guard lock(mu);
        done[i] = 1;
        cv.notify_all();
      }
    });
  }
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done[i] != 0; });
    }
    // Called without the lock, so workers can finish and start parts while a slow take runs.
    const bool go = take(i);
    std::lock_guard lock(mu);
    taken = i + 1;
    // Changed under mu although it is atomic: otherwise a worker between testing the condition and
    // going to sleep could miss the wake-up.
    if (!go) stop = true;
    cv.notify_all();
    if (!go) break;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  threads.clear();  // joins
}

}  // namespace

void convertCsvRecord(const std::vector<std::string>& record, const std::vector<ColumnKind>& kinds, bool timeAsValue,
                      ValueList& out) {
  out.clear();
  out.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The view points into record[i] and allocates nothing. Fields beyond kinds.size() are
    // ignored.
    const std::string_view v = i < record.size() ? TrimSpaceView(record[i]) : std::string_view();
    out.push_back(convertTrimmedCell(v, kinds[i], timeAsValue));
  }
}

Result<CsvParts> cutCsvParts(int fd, int64_t dataStart, int64_t fileSize, int64_t headerLines, size_t fields,
                             const CsvPartsOptions& options) {
  CsvParts out;
  if (fileSize - dataStart < options.minBytes || options.partBytes <= 0) return out;
  std::vector<int64_t> cuts;
  std::string block(64 << 10, '\0');
  bool quoted = false;  // an odd count of quotes since dataStart
  int64_t target = dataStart + options.partBytes;
  for (int64_t at = dataStart; at < fileSize;) {
    const ssize_t n = ::pread(fd, block.data(), std::min<int64_t>(block.size(), fileSize - at), at);
    // `at` has not moved, so the retry reads the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", errno));
    if (n == 0) break;
    const char* p = block.data();
    const char* end = p + n;
    while (p < end) {
      const int64_t abs = at + (p - block.data());
      // Before the target only the parity of quotes matters, so the bytes are counted in bulk. A
      // doubled quote flips the parity twice and leaves it as it was.
      if (abs < target) {
        const char* stop = p + std::min<int64_t>(end - p, target - abs);
        if (std::count(p, stop, '"') % 2 != 0) quoted = !quoted;
        p = stop;
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
      } else if (*p == '\n' && !quoted && abs + 1 < fileSize) {
        cuts.push_back(abs + 1);
        target = abs + 1 + options.partBytes;
      }
      ++p;
    }
    at += n;
  }
  if (cuts.empty()) return out;
  int64_t begin = dataStart;
  for (int64_t cut : cuts) {
    out.parts.push_back({begin, cut, 0, fields});
    begin = cut;
  }
  out.parts.push_back({begin, -1, 0, fields});
  // Only the first part's line offset is known here; the others stay 0 until observeCsvParts adds
  // up the lines.
  out.parts.front().linesBefore = headerLines;
  return out;
}

Result<bool> observeCsvParts(const CancelToken& ctx, int fd, CsvParts& parts,
                             std::vector<dataBridgeStringType>& observers, const CsvPartsOptions& options) {
  const size_t n = parts.parts.size();
  struct Seen {
    std::vector<dataBridgeStringType> observers;
    int64_t lines = 0;
    bool failed = false;
  };
  std::vector<Seen> seen(n);
  std::atomic<bool> failed{false};
  // The window is n, so nothing holds parts back: a finished part keeps only its observers and a
  // line count, not its rows.
  runParts(
      n, workersFor(options, n), n,
      [&](size_t i, const std::atomic<bool>& stop) {
        Seen& s = seen[i];
        s.observers.resize(observers.size());
        CsvReader::Part part = parts.parts[i];
        part.linesBefore = 0;  // only the part's own lines are counted here
        CsvReader reader(fd, part);
        std::vector<std::string> record;
        for (;;) {
          // One failed part makes the whole pass useless, so the others give up at their next
          // record. Cancellation sets the same flags and is told apart after the join.
          if (stop.load() || failed.load() || ctx.Done()) {
            s.failed = true;
            failed = true;
            return;
          }
          auto got = reader.ReadInto(record);
          if (!got) {
            s.failed = true;
            failed = true;
            return;
          }
          if (!*got) break;
          dataBridgeObserveStrings(s.observers, record);
        }
        s.lines = reader.lines();
      },
      [&](size_t) { return !failed.load(); });
  // Tested before the failed flags, since a cancelled worker sets them too and would otherwise
  // look like a malformed file.
  if (ctx.Done()) return Fail(ctx.Err());
  for (const auto& s : seen) {
    if (s.failed) return false;
  }
  // Runs only when every part succeeded, which keeps the observers untouched on false. With 1
  // header line and parts of 10 and 12 lines, linesBefore becomes 1, 11 and 23.
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < observers.size(); ++c) observers[c].merge(seen[i].observers[c]);
    if (i + 1 < n) parts.parts[i + 1].linesBefore = parts.parts[i].linesBefore + seen[i].lines;
  }
  return true;
}

Status streamCsvParts(const CancelToken& ctx, int fd, const CsvParts& parts, const std::vector<ColumnKind>& kinds,
                      bool timeAsValue, const DataBridgeRowCallback& row, const CsvPartsOptions& options) {
  const size_t n = parts.parts.size();
  struct Converted {
    std::vector<ValueList> rows;
    bool failed = false;
  };
  std::vector<Converted> slots(n);
  std::optional<Status> result;
  std::optional<size_t> rereadFrom;
  const unsigned workers = workersFor(options, n);
  // The window bounds memory: with 4 workers at most 8 parts are being converted or wait with
  // their rows for take.
  runParts(
      n, workers, 2 * static_cast<size_t>(workers),
      [&](size_t i, const std::atomic<bool>& stop) {
        Converted& slot = slots[i];
        CsvReader reader(fd, parts.parts[i]);
        std::vector<std::string> record;
        for (;;) {
          if (stop.load() || ctx.Done()) {
            slot.failed = true;
            return;
          }
          auto got = reader.ReadInto(record);
          if (!got) {
            slot.failed = true;
            return;
          }
          if (!*got) return;
          slot.rows.emplace_back();
          convertCsvRecord(record, kinds, timeAsValue, slot.rows.back());
        }
      },
      [&](size_t i) {
        Converted& slot = slots[i];
        // Rows the part converted before failing are not delivered, because the second reading
        // starts at the part's beginning and would repeat them.
        if (slot.failed) {
          rereadFrom = i;
          return false;
        }
        for (const ValueList& values : slot.rows) {
          if (ctx.Done()) {
            result = Fail(ctx.Err());
            return false;
          }
          if (auto st = row(values); !st) {
            result = st;
            return false;
          }
        }
        // Swapping with an empty vector frees the memory at once; clear() would keep the capacity
        // until the end of the stream.
        std::vector<ValueList>().swap(slot.rows);
        return true;
      });
  if (result) return *result;
  // A cancelled worker also leads past this point; the token check at the top of the loop below
  // then returns the cancellation.
  if (!rereadFrom) return Ok();
  // One reader from the failed part's start (a record boundary) to the end of the file.
  CsvReader::Part rest = parts.parts[*rereadFrom];
  // linesBefore and fieldsPerRecord are kept from the part, so errors name lines of the whole file
  // and the field count is still checked.
  rest.end = -1;
  CsvReader reader(fd, rest);
  std::vector<std::string> record;
  ValueList values;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto got = reader.ReadInto(record);
    if (!got) return Fail(got.error());
    if (!*got) return Ok();
    convertCsvRecord(record, kinds, timeAsValue, values);
    if (auto st = row(values); !st) return st;
  }
}

}  // namespace quarnel::data_bridge
