/*
 * Appends AI calls to a file of JSON lines and answers questions about them from an index in
 * memory. A query takes mu_ and goes through ensureIndexLocked, which compares the file's device,
 * inode, size and modification time with those the index was built from and rereads the file when
 * they differ. An append writes to the file first and carries the entry into the index only if the
 * index matched the file just before; otherwise it drops the index, and the next use rebuilds it.
 * The file is thus the authority, and losing the index costs one reread.
 */
#include "ai_bridge/usage_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

constexpr auto kDay = std::chrono::hours(24);
// Pruning walks the times of all apps and features, so addLocked does it at most once in this
// span; DailyCallCount prunes for itself.
constexpr auto kPruneEvery = std::chrono::seconds(60);

int64_t unixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// write may accept only part of the data, so the rest is offered again, and a call interrupted by
// a signal is repeated. After false, part of the data may already be in the file.
bool usageLogWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A missing or null member leaves the default in place and still counts as success; only a value
// of another type gives false. Integer fields refuse fractions, so 1.5 fails.
template <class T>
bool take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

// Empty strings and zero counts of the optional members are left out. They read back the same,
// because usageEntryFromJSON keeps the default for a missing member.
ordered_json toJSON(const AIBridgeUsageLogEntry& e) {
  ordered_json o = ordered_json::object();
  o["time"] = e.time;
  o["appId"] = e.appId;
  o["feature"] = e.feature;
  if (!e.provider.empty()) o["provider"] = e.provider;
  if (!e.model.empty()) o["model"] = e.model;
  o["success"] = e.success;
  o["durationMs"] = e.durationMs;
  if (!e.errorCode.empty()) o["errorCode"] = e.errorCode;
  if (e.inputChars != 0) o["inputChars"] = e.inputChars;
  if (e.outputChars != 0) o["outputChars"] = e.outputChars;
  return o;
}

std::optional<AIBridgeUsageLogEntry> usageEntryFromJSON(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  AIBridgeUsageLogEntry e;
  bool ok = take(*j, "time", e.time) && take(*j, "appId", e.appId) && take(*j, "feature", e.feature) &&
            take(*j, "provider", e.provider) && take(*j, "model", e.model) && take(*j, "success", e.success) &&
            take(*j, "durationMs", e.durationMs) && take(*j, "errorCode", e.errorCode) &&
            take(*j, "inputChars", e.inputChars) && take(*j, "outputChars", e.outputChars);
  if (!ok) return std::nullopt;
  return e;
}

int64_t UsageLog::cutoffNs() { return unixNanos(clock_->Now() - kDay); }

void UsageLog::pruneLocked(Index& index, int64_t cutoffNs) {
  index.prunedAt = clock_->Now();
  for (auto it = index.daily.begin(); it != index.daily.end();) {
    auto& times = it->second;
    // The times are in ascending order, so the expired ones form the front. A time equal to the
    // cutoff goes too: with cutoff 100, {90, 100, 101} becomes {101}.
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), cutoffNs));
    // Pairs without times are removed, so the map does not keep apps that have stopped calling.
    it = times.empty() ? index.daily.erase(it) : std::next(it);
  }
}

// Used both for rebuilding and for a single append, so the two give the same index. Each entry
// goes into `recent`, while `daily` takes only successful calls whose time parses and lies after
// the cutoff.
void UsageLog::addLocked(Index& index, AIBridgeUsageLogEntry entry, int64_t cutoffNs) {
  if (!index.prunedAt || clock_->Now() - *index.prunedAt >= kPruneEvery) pruneLocked(index, cutoffNs);
  if (entry.success) {
    if (auto t = ParseRFC3339(entry.time)) {
      const int64_t ns = unixNanos(*t);
      if (ns > cutoffNs) {
        auto& times = index.daily[{entry.appId, entry.feature}];
        // Inserted at its sorted place and not simply at the end, because lines may be out of time
        // order, for instance after the clock was set back, and pruneLocked depends on the order.
        times.insert(std::upper_bound(times.begin(), times.end(), ns), ns);
      }
    }
  }
  if (index.recent.size() >= kUsageRecentLimit) index.recent.pop_front();
  index.recent.push_back(std::move(entry));
}

// The caller must hold mu_. After success index_ has a value, which the callers dereference
// without a test; after a failure the previous index is left as it was.
Status UsageLog::ensureIndexLocked() {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // A missing file is an empty log. The index has no file info then, which Append recognises
      // when it creates the file.
      index_ = Index{};
      return Ok();
    }
    return Fail(Error::System("stat", path_, errno));
  }
  const FileInfo info{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (index_ && index_->info && *index_->info == info) return Ok();

  UniqueFD fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", path_, errno));
  Index fresh;
  // The info was taken before the file was opened. If another process adds lines in between, the
  // next stat differs from it and the index is built again.
  fresh.info = info;
  const int64_t cutoff = cutoffNs();
  // Holds the beginning of a line that was cut by the end of the buffer, until a later read brings
  // its newline.
  std::string pending;
  std::string buf(1 << 16, '\0');
  auto takeLine = [&](std::string_view line) {
    if (TrimSpace(line).empty()) return;
    // Counted before decoding, so a line that cannot be decoded is part of Count but does not show
    // up in List.
    ++fresh.count;
    if (auto e = usageEntryFromJSON(line)) addLocked(fresh, std::move(*e), cutoff);
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", path_, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        if (nl >= kUsageMaxLine) return Fail("bufio.Scanner: token too long");
        takeLine(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        if (pending.size() >= kUsageMaxLine) return Fail("bufio.Scanner: token too long");
        takeLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // Tested after each read as well, so a file without newlines cannot make `pending` grow much
    // beyond the limit.
    if (pending.size() >= kUsageMaxLine) return Fail("bufio.Scanner: token too long");
  }
  // The last line may lack its newline and still counts.
  if (!pending.empty()) takeLine(pending);
  // Replaced only after the whole file was read, so an error halfway never leaves a partial index.
  index_ = std::move(fresh);
  return Ok();
}

void UsageLog::Append(const AIBridgeUsageLogEntry& entry) {
  if (TrimSpace(entry.appId).empty()) return;
  if (!MkdirAll(path::Dir(path_), 0700)) return;
  // Encoded before the lock is taken, to keep mu_ free during that work.
  auto encoded = TryEncodeJSON(toJSON(entry), -1);
  if (!encoded) return;

  std::lock_guard lock(mu_);
  (void)ensureIndexLocked();
  // O_APPEND puts the line at the current end even if another process has written meanwhile;
  // reading is needed for the look at the last byte below.
  UniqueFD fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return;
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) {
    index_.reset();
    return;
  }
  std::string line = *encoded + "\n";
  if (before.st_size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, before.st_size - 1) != 1) {
      index_.reset();
      return;
    }
    // Closes an unfinished last line first. Without this the new entry would be glued to it and
    // both would be lost to the decoder.
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (!usageLogWriteAll(fd.get(), line)) {
    index_.reset();
    return;
  }
  const FileInfo was{static_cast<uint64_t>(before.st_dev), static_cast<uint64_t>(before.st_ino), before.st_size,
                     static_cast<int64_t>(before.st_mtim.tv_sec) * 1000000000 + before.st_mtim.tv_nsec};
  // The index is current if it describes the file as it was just before the write, or if it stands
  // for a missing file and the file was empty just now.
  const bool current = index_ && ((!index_->info && before.st_size == 0) || (index_->info && *index_->info == was));
  struct stat after{};
  // The file must have grown by exactly this line: 1000 bytes plus a line of 120 must give 1120.
  // Any other size means someone else wrote too, and the index has to be rebuilt.
  if (current && ::fstat(fd.get(), &after) == 0 &&
      after.st_size == before.st_size + static_cast<off_t>(line.size())) {
    ++index_->count;
    addLocked(*index_, entry, cutoffNs());
    index_->info = FileInfo{static_cast<uint64_t>(after.st_dev), static_cast<uint64_t>(after.st_ino), after.st_size,
                            static_cast<int64_t>(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec};
  } else {
    index_.reset();
  }
}

Result<std::vector<AIBridgeUsageLogEntry>> UsageLog::List(int limit) {
  if (limit < 1 || limit > static_cast<int>(kUsageRecentLimit)) limit = 100;
  std::lock_guard lock(mu_);
  if (auto st = ensureIndexLocked(); !st) return Fail(st.error());
  std::vector<AIBridgeUsageLogEntry> out;
  for (auto it = index_->recent.rbegin(); it != index_->recent.rend() && static_cast<int>(out.size()) < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

Result<int64_t> UsageLog::Count() {
  std::lock_guard lock(mu_);
  if (auto st = ensureIndexLocked(); !st) return Fail(st.error());
  return index_->count;
}

// Deleting and dropping the index happen under one lock, so no append can come between them.
Status UsageLog::Clear() {
  std::lock_guard lock(mu_);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", path_, errno));
  index_.reset();
  return Ok();
}

int64_t UsageLog::DailyCallCount(const std::string& appId, const std::string& feature) {
  std::lock_guard lock(mu_);
  if (!ensureIndexLocked()) return 0;
  // An unchanged file keeps its index for any length of time, so calls that have passed 24 hours
  // since the last prune must be removed before counting.
  pruneLocked(*index_, cutoffNs());
  auto it = index_->daily.find({appId, feature});
  return it == index_->daily.end() ? 0 : static_cast<int64_t>(it->second.size());
}

// Does not lock mu_ itself, because List does.
std::map<std::string, std::string> UsageLog::RecentCallMap() {
  std::map<std::string, std::string> out;
  auto list = List(static_cast<int>(kUsageRecentLimit));
  if (!list) return out;
  for (const auto& e : *list) {
    // The list runs from newest to oldest, so the first time seen for an app is its latest.
    // Entries with a blank time are passed over in favour of an older one.
    if (!e.time.empty() && !out.contains(e.appId)) out[e.appId] = e.time;
  }
  return out;
}

}  // namespace quarnel::ai_bridge
