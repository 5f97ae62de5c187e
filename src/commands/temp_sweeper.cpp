// The scratch-folder sweeper: queue records of finished commands' scratch folders, and the
// background task that removes the queued folders in small, time-boxed steps through
// directory descriptors that cannot be led outside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/open_beneath.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/execution_service.h"
#include "commands/temp_cleanup.h"

namespace quarnel::commands {

namespace {

constexpr int64_t kRecordLimit = 16384;

// Held while a bucket is removed and while a folder is made in one, so that a new command's
// folder is never made in a bucket that a sweep is removing.
std::mutex& scratchBucketMu() {
  static std::mutex mu;
  return mu;
}

Result<commandTempCleanupRecord> readCleanupRecord(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::System("lstat", shown, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kRecordLimit) return Fail(Error("invalid cleanup record: " + shown));
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", shown, errno));
  std::string text;
  char buf[4096];
  while (static_cast<int64_t>(text.size()) <= kRecordLimit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::System("read", shown, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (static_cast<int64_t>(text.size()) > kRecordLimit) return Fail(Error("invalid cleanup record: " + shown));
  return decodeCommandTempCleanupRecord(text);
}

// The scratch folder of a valid record (<bucket>/<folder> below the tmp folder), removed from
// the tmp folder's handle: the bucket is opened beneath it without following a link, and goes
// too when this was its last folder.
commandTempRemoval removeQueuedScratch(const std::string& tmpDir, const std::string& scratchPath,
                                       RemovalBudget& budget) {
  auto root = path::Abs(tmpDir);
  auto target = path::Abs(scratchPath);
  if (!root || !target) return {false, Fail(Error::System("open", scratchPath, EINVAL))};
  auto rel = path::Rel(*root, *target);
  const std::vector<std::string> parts = rel ? Split(*rel, "/") : std::vector<std::string>{};
  if (parts.size() != 2) return {false, Fail(Error::System("open", scratchPath, EINVAL))};
  UniqueFD tmp(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp.ok()) return {false, Fail(Error::System("open", *root, errno))};
  UniqueFD bucket(openBeneathNoLinks(tmp.get(), parts[0], O_RDONLY | O_DIRECTORY));
  if (!bucket.ok()) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("open", path::Dir(*target), errno))};
  }
  auto removal = RemoveTreeAt(bucket.get(), parts[1], scratchPath, budget);
  if (removal.gone && removal.status) {
    std::lock_guard lock(scratchBucketMu());
    (void)::unlinkat(tmp.get(), parts[0].c_str(), AT_REMOVEDIR);  // only while it is empty
  }
  return removal;
}

}  // namespace

// ---- Scratch folders ----

Status makeCommandScratchFolder(const std::string& scratchPath) {
  std::lock_guard lock(scratchBucketMu());
  return MkdirAll(scratchPath, 0700);
}

// ---- Queue records ----

std::string encodeCommandTempCleanupRecord(const commandTempCleanupRecord& record) {
  ordered_json v;
  v["path"] = record.path;
  if (!record.executable.empty()) v["executable"] = record.executable;
  if (record.recoveryVerified) v["recoveryVerified"] = true;
  return EncodeJSON(v, -1);
}

Result<commandTempCleanupRecord> decodeCommandTempCleanupRecord(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("json: cannot decode a cleanup record that is not an object");
  commandTempCleanupRecord rec;
  const json& v = *parsed;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string("json: cannot decode ") + key);
    out = it->get<std::string>();
    return Ok();
  };
  if (auto st = str("path", rec.path); !st) return Fail(st.error());
  if (auto st = str("executable", rec.executable); !st) return Fail(st.error());
  if (auto it = v.find("recoveryVerified"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("json: cannot decode recoveryVerified");
    rec.recoveryVerified = it->get<bool>();
  }
  return rec;
}

bool validCommandTempCleanupPath(const std::string& tmpRoot, const std::string& scratchPath,
                                 const std::string& recordName) {
  if (!commandTempPathInside(tmpRoot, scratchPath)) return false;
  auto root = path::Abs(tmpRoot);
  auto target = path::Abs(scratchPath);
  if (!root || !target) return false;
  auto rel = path::Rel(*root, *target);
  if (!rel) return false;
  auto parts = Split(*rel, "/");
  if (parts.size() != 2 || parts[0].empty()) return false;
  if (recordName != parts[1] + ".json") return false;
  return HasPrefix(parts[1], "cmd-") || HasPrefix(parts[1], "process-");
}

// ---- Removal ----

commandTempRemoval removeCommandTempBatch(const std::string& scratchPath, RemovalBudget& budget) {
  if (budget.exhausted()) return {false, Ok()};
  const std::string parent = path::Dir(scratchPath);
  UniqueFD dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("open", parent, errno))};
  }
  return RemoveTreeAt(dir.get(), path::Base(scratchPath), scratchPath, budget);
}

// ---- The sweeper ----

commandTempSweeper::commandTempSweeper(std::string tmpDir, std::string cleanupDir, std::stop_token closed)
    : tmpDir_(std::move(tmpDir)), cleanupDir_(std::move(cleanupDir)), closed_(std::move(closed)) {}

commandTempSweeper::~commandTempSweeper() { closeScan(); }

void commandTempSweeper::closeScan() {
  std::lock_guard lock(mu_);
  if (scan_ != nullptr) ::closedir(scan_);
  scan_ = nullptr;
}

bool commandTempSweeper::sweep() {
  std::lock_guard lock(mu_);
  return sweepLocked();
}

bool commandTempSweeper::sweepLocked() {
  if (scan_ == nullptr) {
    scan_ = ::opendir(cleanupDir_.c_str());
    if (scan_ == nullptr) return false;
  }
  commandTempCleanupBudget budget(kRemovalsPerSweep, std::chrono::steady_clock::now() + kSweepTime, closed_);
  for (int step = 0; step < kRemovalsPerSweep; ++step) {
    if (closed_.stop_requested()) return false;
    if (current_.empty()) {
      errno = 0;
      dirent* ent = ::readdir(scan_);
      if (ent == nullptr) {
        // The end of the folder (or a read error): the next sweep starts at the top.
        ::closedir(scan_);
        scan_ = nullptr;
        return false;
      }
      std::string name(ent->d_name);
      struct stat st;
      if (::fstatat(::dirfd(scan_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          !HasSuffix(name, ".json")) {
        continue;
      }
      current_ = std::move(name);
    }
    const std::string recordPath = path::Join({cleanupDir_, current_});
    auto record = readCleanupRecord(::dirfd(scan_), current_, recordPath);
    if (!record || !validCommandTempCleanupPath(tmpDir_, record->path, current_)) {
      // Invalid records stay where they are and are met again on every pass.
      current_.clear();
      if (budget.exhausted()) return true;
      continue;
    }
    if (!record->recoveryVerified) {
      record->recoveryVerified = true;
      if (!WriteFileAtomic(recordPath, encodeCommandTempCleanupRecord(*record), 0600)) {
        current_.clear();
        continue;
      }
    }
    auto removal = removeQueuedScratch(tmpDir_, record->path, budget);
    if (removal.gone && removal.status) ::unlinkat(::dirfd(scan_), current_.c_str(), 0);
    if (removal.gone || !removal.status) current_.clear();
    if (budget.exhausted()) return true;
  }
  return true;
}

// ---- The service's side ----

void commandRuntimeExecutionService::queueCommandTempCleanup(const std::string& scratchPath,
                                                             const std::string& executable) {
  if (TrimSpace(scratchPath).empty() || !commandTempPathInside(tmpDir_, scratchPath)) return;
  commandTempCleanupRecord record{scratchPath, executable, false};
  if (!MkdirAll(cleanupDir_, 0700)) return;
  const std::string file = path::Join({cleanupDir_, path::Base(scratchPath) + ".json"});
  if (!WriteFileAtomic(file, encodeCommandTempCleanupRecord(record), 0600)) return;
  // The sweeper may have removed the folder (and its earlier record) between the check above
  // and this write: a record of a folder that is gone counts as invalid and would be kept on
  // every pass, so it is taken back.
  if (!commandTempPathInside(tmpDir_, scratchPath)) {
    (void)::unlink(file.c_str());
    return;
  }
  {
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

bool commandRuntimeExecutionService::sweepCommandTempCleanup() { return sweeper_->sweep(); }

void commandRuntimeExecutionService::runCommandTempCleanup() {
  const std::stop_token closed = closedStop_.get_token();
  while (!closed.stop_requested()) {
    const bool more = sweepCommandTempCleanup();
    std::unique_lock lock(wakeMu_);
    if (more) {
      wakeCv_.wait_for(lock, closed, kSweepPause, [] { return false; });
      continue;
    }
    // A tick, a wake or the closed signal.
    wakeCv_.wait_for(lock, closed, kSweepTick, [&] { return wakePending_; });
    wakePending_ = false;
  }
  sweeper_->closeScan();
}

}  // namespace quarnel::commands
