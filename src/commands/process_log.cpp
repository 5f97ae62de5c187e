/*
 * Keeps a command's output twice: in a ring in memory holding the newest bytes, and in numbered
 * segment files beside a small JSON cursor file. Positions are absolute byte offsets from the
 * start of the output, so a reader can come back with the offset it was last given even after old
 * bytes are gone. Write feeds the path tracker, the ring and the files under one mutex; a file
 * failure stops only the file side. The free functions at the end rebuild the same view from disk
 * alone, falling back from the cursor file to a directory scan to a single plain file.
 */
#include "commands/process_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::commands {

namespace {

// In bytes; a longer failure text is cut here before it is stored.
constexpr size_t kWriteErrorLimit = 1024;
// The ring's first allocation, so that many tiny writes do not each reallocate it.
constexpr size_t kRingGrowMin = 4096;

// The offset just past the furthest recorded byte, or 0 without segments.
int64_t maxEnd(const std::vector<managedLogSegment>& segments) {
  int64_t end = 0;
  for (const auto& s : segments) end = std::max(end, s.Start + s.Size);
  return end;
}

// An empty needle counts as not found; a plain find would report it at position 0.
bool findBytes(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// A signed base-10 64-bit integer covering the whole text (an optional sign first).
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and trailing text both fail: "12x" stops at the x and gives nullopt rather than 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The cursor state as far as it decodes: members of the wrong type are left at zero.
managedLogCursorState decodeCursorState(std::string_view text) {
  managedLogCursorState state;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return state;
  const json& v = *parsed;
  if (auto it = v.find("next"); it != v.end() && it->is_number_integer()) state.Next = it->get<int64_t>();
  if (auto it = v.find("segments"); it != v.end() && it->is_array()) {
    for (const auto& item : *it) {
      managedLogSegment seg;
      if (item.is_object()) {
        if (auto s = item.find("start"); s != item.end() && s->is_number_integer()) seg.Start = s->get<int64_t>();
        if (auto s = item.find("size"); s != item.end() && s->is_number_integer()) seg.Size = s->get<int64_t>();
      }
      // An item that is not an object still counts, as start 0 and size 0, so the caller's check
      // on the number of segments sees the array's full length.
      state.Segments.push_back(seg);
    }
  }
  return state;
}

// Reads the cursor file when it has at most 16,384 bytes.
std::optional<std::string> readCursorFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Asking for one byte more than the limit tells a file that is too long from one that fits
  // exactly.
  std::string text = readFileRange(fd, 0, kManagedLogCursorFileLimit + 1);
  ::close(fd);
  if (static_cast<int64_t>(text.size()) > kManagedLogCursorFileLimit) return std::nullopt;
  return text;
}

}  // namespace

// decodeCursorState reads these same key names back; change both together.
ordered_json managedLogCursorJSON(const managedLogCursorState& state) {
  ordered_json segs = ordered_json::array();
  for (const auto& s : state.Segments) {
    ordered_json item;
    item["start"] = s.Start;
    item["size"] = s.Size;
    segs.push_back(std::move(item));
  }
  ordered_json out;
  out["next"] = state.Next;
  out["segments"] = std::move(segs);
  return out;
}

// Zero-padded to 20 digits, which holds any non-negative 64-bit offset and makes name order equal
// offset order: start 42 of "a.log" is "a.log.segment.00000000000000000042".
std::string managedLogSegmentPath(const std::string& logPath, int64_t start) {
  return fmt::format("{}.segment.{:020d}", logPath, start);
}

std::string managedLogCursorPath(const std::string& logPath) { return logPath + ".cursor.json"; }

// ---- The log ----

managedCommandLog::managedCommandLog(std::string path, managedLogWriteFunc write)
    : filePath_(std::move(path)), write_(std::move(write)) {}

// Closes the descriptor without writing the cursor file; only close() records the final offset.
managedCommandLog::~managedCommandLog() {
  std::lock_guard lock(mu_);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

// Opens the segment at offset 0 at once, so a log whose first file cannot be created is never
// handed out. The lock is declared after the log and is therefore released before a failed log is
// destroyed.
Result<std::shared_ptr<managedCommandLog>> managedCommandLog::newManagedCommandLog(const std::string& path,
                                                                                  managedLogWriteFunc write) {
  std::shared_ptr<managedCommandLog> log(new managedCommandLog(path, std::move(write)));
  std::lock_guard lock(log->mu_);
  if (auto st = log->openSegmentLocked(0); !st) return Fail(st.error());
  return log;
}

// Keeps the latest failure only; an empty one leaves the earlier text in place. The caller holds
// mu_, as for the other methods ending in Locked.
void managedCommandLog::recordWriteErrorLocked(const Error& failure) {
  if (failure.empty()) return;
  std::string text = failure.text();
  if (text.size() > kWriteErrorLimit) text.resize(kWriteErrorLimit);
  lastWriteError_ = std::move(text);
}

// The descriptor is given up even when close reports an error, which is recorded and not returned.
void managedCommandLog::closeFileLocked() {
  if (file_ < 0) return;
  if (::close(file_) != 0) recordWriteErrorLocked(Error::System("close", filePath_, errno));
  file_ = -1;
}

Status managedCommandLog::persistCursorLocked(int64_t next) {
  managedLogCursorState state{next, segments_};
  return WriteFileAtomic(managedLogCursorPath(filePath_), EncodeJSON(managedLogCursorJSON(state), -1), 0600);
}

// Makes the file for output from start onwards the current one and drops the oldest segment when
// there are too many. On failure file_ is -1, which ends file logging while the ring goes on.
Status managedCommandLog::openSegmentLocked(int64_t start) {
  closeFileLocked();
  const std::string segPath = managedLogSegmentPath(filePath_, start);
  // O_EXCL makes an existing segment an error instead of mixing old output with new.
  int fd = ::open(segPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = Error::System("open", segPath, errno);
    recordWriteErrorLocked(err);
    return Fail(err);
  }
  file_ = fd;
  fileBytes_ = 0;
  segments_.push_back({start, 0});
  if (segments_.size() > kManagedLogMaxSegments) {
    const managedLogSegment oldest = segments_.front();
    segments_.erase(segments_.begin());
    const std::string oldPath = managedLogSegmentPath(filePath_, oldest.Start);
    // A segment file that is already gone counts as removed.
    if (::unlink(oldPath.c_str()) != 0 && errno != ENOENT) {
      Error err = Error::System("remove", oldPath, errno);
      recordWriteErrorLocked(err);
      ::close(file_);
      file_ = -1;
      return Fail(err);
    }
  }
  // Uses the end of the segments, not next_: during a rotation inside Write, next_ already counts
  // bytes that have not reached a file. A failed cursor write is recorded but does not fail the
  // rotation.
  if (auto st = persistCursorLocked(maxEnd(segments_)); !st) recordWriteErrorLocked(st.error());
  return Ok();
}

// Adds bytes to the ring of at most C bytes. Until it is full, head_ is 0 and data is appended;
// once full, head_ marks the oldest byte. next_ must already include these bytes, since start_ is
// derived from it.
void managedCommandLog::appendRingLocked(std::string_view bytes) {
  constexpr size_t C = static_cast<size_t>(kManagedLogMemoryBytes);
  // A write of C bytes or more replaces everything, so only its last C bytes are copied and the
  // ring starts over at 0.
  if (bytes.size() >= C) {
    if (data_.size() != C) {
      data_ = std::vector<char>(C);
    }
    std::memcpy(data_.data(), bytes.data() + (bytes.size() - C), C);
    length_ = C;
    head_ = 0;
  } else {
    if (length_ < C) {
      const size_t fit = std::min(bytes.size(), C - length_);
      const size_t needed = length_ + fit;
      if (data_.size() < needed) {
        // Doubles the storage up to C: a first write of 10 bytes allocates 4096, or C if that is
        // smaller.
        size_t cap = std::max({data_.size() * 2, kRingGrowMin, needed});
        cap = std::min(cap, C);
        std::vector<char> grown(cap);
        std::memcpy(grown.data(), data_.data(), length_);
        data_ = std::move(grown);
      }
      std::memcpy(data_.data() + length_, bytes.data(), fit);
      length_ += fit;
      bytes.remove_prefix(fit);
    }
    // What remains overwrites the oldest bytes, wrapping at the end.
    while (!bytes.empty()) {
      // With C = 8, head_ = 6 and 5 bytes left, 2 go to positions 6 and 7, then 3 to positions 0
      // to 2, leaving head_ = 3.
      const size_t chunk = std::min(bytes.size(), C - head_);
      std::memcpy(data_.data() + head_, bytes.data(), chunk);
      head_ = (head_ + chunk) % C;
      bytes.remove_prefix(chunk);
    }
  }
  start_ = next_ - static_cast<int64_t>(length_);
}

// Looks for the protected name in the stream as it passes, including a name split over several
// writes. Once found, the flag stays set until protectPath is called again, and scanning stops.
void managedCommandLog::trackPathReferenceLocked(std::string_view bytes) {
  if (protectedPathReferenced_ || protectedPath_.empty() || bytes.empty()) return;
  // A name cut by a write boundary has at most its length less one byte on either side. For a
  // 6-byte name, 5 bytes of tail and the first 5 new bytes are enough.
  const size_t keep = protectedPath_.size() - 1;
  referenceScratch_.assign(referenceTail_);
  referenceScratch_.append(bytes.substr(0, std::min(bytes.size(), keep)));
  if (containsGeneratedPathFold(bytes, protectedPath_, protectedPathUpper_) ||
      containsGeneratedPathFold(referenceScratch_, protectedPath_, protectedPathUpper_)) {
    protectedPathReferenced_ = true;
    std::string().swap(referenceTail_);
    std::string().swap(referenceScratch_);
    return;
  }
  // A short write must keep part of the old tail too: with keep 5, tail "xxab." and new "k" give
  // "xab.k".
  if (bytes.size() < keep) {
    std::string_view joined = referenceScratch_;
    referenceTail_.assign(joined.substr(joined.size() > keep ? joined.size() - keep : 0));
  } else {
    referenceTail_.assign(bytes.substr(bytes.size() - keep));
  }
}

// Returns the full length whatever happens to the file, so the producer never sees a logging
// failure; writeError() reports it. w is the offset of the next byte to reach a file, while next_
// moves ahead at once.
size_t managedCommandLog::Write(std::string_view bytes) {
  const size_t n = bytes.size();
  std::lock_guard lock(mu_);
  int64_t w = next_;
  trackPathReferenceLocked(bytes);
  next_ += static_cast<int64_t>(n);
  appendRingLocked(bytes);
  while (!bytes.empty() && file_ >= 0) {
    // Rotates only when another byte is waiting, so a segment filled exactly leaves no empty
    // successor. The new one is named after w.
    if (fileBytes_ >= kManagedLogSegmentBytes) {
      if (!openSegmentLocked(w)) break;
    }
    const int64_t room = kManagedLogSegmentBytes - fileBytes_;
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size())));
    size_t written = 0;
    Error failure;
    while (written < chunk) {
      ssize_t r = write_ ? write_(file_, bytes.data() + written, chunk - written)
                         : ::write(file_, bytes.data() + written, chunk - written);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failure = Error::System("write", managedLogSegmentPath(filePath_, segments_.back().Start), errno);
        break;
      }
      if (r == 0) {
        failure = Error("short write");
        break;
      }
      written += static_cast<size_t>(r);
    }
    // Bytes written before a failure are counted too, so the segment's size matches what was
    // written.
    fileBytes_ += static_cast<int64_t>(written);
    segments_.back().Size = fileBytes_;
    if (!failure.empty()) {
      recordWriteErrorLocked(failure);
      // From here the loop condition keeps later writes out of the files, so no segment gets a
      // hole in the middle.
      closeFileLocked();
      break;
    }
    w += static_cast<int64_t>(written);
    bytes.remove_prefix(written);
  }
  return n;
}

// Returns up to limit bytes from cursor, moved into the range the ring still holds. With start
// 100, end 150, cursor 40 and limit 20, it returns bytes 100 to 119, next 120 and truncated set.
managedLogRead managedCommandLog::read(int64_t cursor, int64_t limit) const {
  std::lock_guard lock(mu_);
  const int64_t s = start_;
  const int64_t e = next_;
  managedLogRead out;
  out.start = s;
  out.truncated = cursor < s;
  int64_t p = std::clamp(cursor, s, e);
  int64_t k = limit < 1 ? 0 : std::min(e - p, limit);
  out.next = p + k;
  // Also covers an empty ring, where the modulo by length_ below would divide by zero.
  if (k == 0) return out;
  out.text.resize(static_cast<size_t>(k));
  // Turns an offset into a ring position: in a full ring of 8 with head_ 3, the byte 6 past the
  // start is at (6 + 3) % 8 = 1.
  size_t pos = static_cast<size_t>(p - s + static_cast<int64_t>(head_)) % length_;
  size_t done = 0;
  while (done < static_cast<size_t>(k)) {
    const size_t chunk = std::min(static_cast<size_t>(k) - done, length_ - pos);
    std::memcpy(out.text.data() + done, data_.data() + pos, chunk);
    done += chunk;
    pos = (pos + chunk) % length_;
  }
  return out;
}

// The memory allocated for the ring, which can exceed the bytes of output held in it.
size_t managedCommandLog::retainedBytes() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

int64_t managedCommandLog::nextOffset() const {
  std::lock_guard lock(mu_);
  return next_;
}

// Later successful writes do not clear the failure, so it is still reported after the command
// ends.
std::optional<commandRuntimeError> managedCommandLog::writeError() const {
  std::lock_guard lock(mu_);
  if (lastWriteError_.empty()) return std::nullopt;
  return commandRuntimeError{"PROCESS_LOG_WRITE_FAILED", "受管进程日志写入失败: " + lastWriteError_, true};
}

// Tracks only the last path component and starts afresh; output written before this call is not
// scanned by the tracker. A name of "." or "/" turns tracking off.
void managedCommandLog::protectPath(const std::string& p) {
  std::lock_guard lock(mu_);
  protectedPath_ = path::Base(p);
  if (protectedPath_ == "." || protectedPath_ == "/") protectedPath_.clear();
  protectedPathUpper_ = ToUpper(protectedPath_);
  protectedPathReferenced_ = false;
  referenceTail_.clear();
  referenceScratch_.clear();
  if (!protectedPath_.empty()) {
    referenceTail_.reserve(protectedPath_.size() - 1);
    // Room for the tail and an equally long piece of the next write, so tracking need not allocate
    // on each write.
    referenceScratch_.reserve(2 * protectedPath_.size() - 2);
  }
}

// The tracker's flag still answers after the ring has overwritten the name, ignoring case.
// Otherwise the full path is searched for in the ring, case-sensitively.
bool managedCommandLog::referencesPath(const std::string& p) const {
  if (p.empty()) return false;
  std::lock_guard lock(mu_);
  if (protectedPathReferenced_ && EqualFold(path::Base(p), protectedPath_)) return true;
  std::string_view buf(data_.data(), length_);
  if (findBytes(buf, p)) return true;
  // A full ring may hold the path across its physical end. Joining the last and first m bytes
  // covers that: a 10-byte path has at most 9 bytes on either side.
  const size_t m = std::min(length_, p.size() - 1);
  if (m == 0) return false;
  std::string joined;
  joined.reserve(2 * m);
  joined.append(buf.substr(length_ - m));
  joined.append(buf.substr(0, m));
  return findBytes(joined, p);
}

// Returns the first error but still writes the cursor file after a failed close. Another call
// writes the cursor again.
Status managedCommandLog::close() {
  std::lock_guard lock(mu_);
  Status first = Ok();
  if (file_ >= 0) {
    if (::close(file_) != 0) {
      Error err = Error::System("close", filePath_, errno);
      recordWriteErrorLocked(err);
      first = Fail(err);
    }
    file_ = -1;
  }
  if (!filePath_.empty()) {
    if (auto st = persistCursorLocked(next_); !st) {
      recordWriteErrorLocked(st.error());
      if (first) first = st;
    }
  }
  return first;
}

// close() takes mu_ itself, so it must run before the lock here, and it writes the cursor file, so
// the removals must come after it. Removal errors are ignored.
void managedCommandLog::discardUnstarted() {
  (void)close();
  std::lock_guard lock(mu_);
  for (const auto& seg : segments_) ::unlink(managedLogSegmentPath(filePath_, seg.Start).c_str());
  ::unlink(managedLogCursorPath(filePath_).c_str());
  ::unlink((managedLogCursorPath(filePath_) + ".tmp").c_str());
}

// Compares without copying the text: each byte may match name or upper at that position, so "ab1"
// with "AB1" finds "aB1". The two must have equal length; an empty name is never found.
bool containsGeneratedPathFold(std::string_view text, std::string_view name, std::string_view upper) {
  const size_t L = name.size();
  if (L == 0 || upper.size() != L || text.size() < L) return false;
  for (size_t i = 0; i + L <= text.size(); ++i) {
    size_t j = 0;
    while (j < L && (text[i + j] == name[j] || text[i + j] == upper[j])) ++j;
    if (j == L) return true;
  }
  return false;
}

// ---- Reading from the files ----

managedLogRead readManagedLogSegments(const std::string& logPath, int64_t next,
                                      const std::vector<managedLogSegment>& segments, int64_t cursor,
                                      int64_t limit, bool plain) {
  // Expects segments in ascending order of Start. With {100, 50} and {150, 30}, cursor 120 and
  // limit 40, it takes 30 bytes at offset 20 of the first, 10 from the second, and next is 160.
  managedLogRead out;
  const int64_t first = segments.empty() ? next : segments.front().Start;
  int64_t p = cursor;
  if (p > next) p = next;
  if (p < first) p = first;
  out.start = first;
  out.truncated = cursor < first;
  for (const auto& seg : segments) {
    if (limit < 1 || static_cast<int64_t>(out.text.size()) >= limit) break;
    if (!(p < seg.Start + seg.Size)) continue;
    const std::string file = plain ? logPath : managedLogSegmentPath(logPath, seg.Start);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A segment that cannot be opened is skipped; reading resumes at the start of the following
    // one, and next moves past the gap.
    if (fd < 0) continue;
    const int64_t offset = std::max<int64_t>(p - seg.Start, 0);
    const int64_t want = std::min(seg.Size - offset, limit - static_cast<int64_t>(out.text.size()));
    std::string got = readFileRange(fd, offset, want);
    ::close(fd);
    out.text += got;
    p = seg.Start + offset + static_cast<int64_t>(got.size());
  }
  out.next = p;
  return out;
}

managedLogRead readPersistedManagedLog(const std::string& logPath, int64_t cursor, int64_t limit) {
  managedLogCursorState state;
  if (auto text = readCursorFile(managedLogCursorPath(logPath))) state = decodeCursorState(*text);

  bool valid = state.Segments.size() <= kManagedLogMaxSegments && state.Next >= 0;
  for (const auto& seg : state.Segments) {
    if (seg.Start < 0 || seg.Size < 0 || seg.Size > kManagedLogSegmentBytes) valid = false;
  }
  // One bad entry discards the whole state, so the directory scan below takes over instead of a
  // partly believed list.
  if (!valid) state = managedLogCursorState{};

  if (!state.Segments.empty()) {
    // The cursor file is written only at rotations and at close: the newest segment may
    // have grown since.
    auto& newest = state.Segments.back();
    struct stat st;
    if (::stat(managedLogSegmentPath(logPath, newest.Start).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // A cursor file written when a segment was opened records size 0 for it. If 700 bytes
      // followed without a close, the file's own size brings back those 700 bytes and the matching
      // end offset.
      newest.Size = std::min<int64_t>(st.st_size, kManagedLogSegmentBytes);
      state.Next = std::max(state.Next, newest.Start + newest.Size);
    }
  }

  if (state.Segments.empty()) {
    const std::string dir = path::Dir(logPath);
    const std::string prefix = path::Base(logPath) + ".segment.";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* ent = ::readdir(d)) {
        std::string_view name(ent->d_name);
        if (!HasPrefix(name, prefix)) continue;
        // The offset comes from the name itself; a suffix that is not wholly a number is passed
        // over.
        auto start = parseInt64(name.substr(prefix.size()));
        if (!start) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        state.Segments.push_back({*start, static_cast<int64_t>(st.st_size)});
        state.Next = std::max(state.Next, *start + static_cast<int64_t>(st.st_size));
      }
      ::closedir(d);
    }
  }

  // No segments at all: the log path itself is read as one segment starting at offset 0.
  if (state.Segments.empty()) {
    struct stat st;
    if (::stat(logPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      const int64_t size = st.st_size;
      return readManagedLogSegments(logPath, size, {{0, size}}, cursor, limit, true);
    }
  }
  // readdir gives no order, and the reader takes its first offset from the front segment.
  std::sort(state.Segments.begin(), state.Segments.end(),
            [](const managedLogSegment& a, const managedLogSegment& b) { return a.Start < b.Start; });
  return readManagedLogSegments(logPath, state.Next, state.Segments, cursor, limit, false);
}

ordered_json managedLogsPageJSON(const managedLogsPage& page) {
  ordered_json out;
  out["processId"] = page.ProcessID;
  out["canvasId"] = page.CanvasID;
  out["stdout"] = page.Stdout;
  out["stderr"] = page.Stderr;
  out["stdoutNextCursor"] = page.StdoutNextCursor;
  out["stderrNextCursor"] = page.StderrNextCursor;
  out["stdoutStartCursor"] = page.StdoutStartCursor;
  out["stderrStartCursor"] = page.StderrStartCursor;
  out["truncated"] = page.Truncated;
  return out;
}

// A limit outside 1 to the page size, including 0 and negative values, means a full page.
int64_t managedLogsPageLimit(int64_t maxBytes) {
  if (maxBytes >= 1 && maxBytes <= kManagedLogPageBytes) return maxBytes;
  return kManagedLogPageBytes;
}

}  // namespace quarnel::commands
