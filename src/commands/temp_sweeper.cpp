// The scratch-folder sweeper: queue records of finished commands' scratch folders, and the
// background task that removes the queued folders in small, time-boxed steps through
// directory descriptors that cannot be led outside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/execution_service.h"
#include "commands/temp_cleanup.h"

namespace quarnel::commands {

namespace {

constexpr int64_t kRecordLimit = 16384;
constexpr size_t kRemoveBatch = 64;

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

// Empties (and, unless it is ".", removes) the entry `name` of the directory open at
// `parentFd`, as far as the budget allows.
commandTempRemoval removeCommandTempEntry(int parentFd, const std::string& name, const std::string& shown,
                                          commandTempCleanupBudget& budget) {
  if (budget.exhausted()) return {false, Ok()};
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("lstat", shown, errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    budget.spend();
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return {false, Fail(Error::System("remove", shown, errno))};
    }
    return {true, Ok()};
  }
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("open", shown, errno))};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return {false, Fail(Error::System("open", shown, err))};
  }
  for (;;) {
    std::vector<std::string> batch;
    bool failed = false;
    while (batch.size() < kRemoveBatch) {
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        failed = errno != 0;
        break;
      }
      std::string_view child(ent->d_name);
      if (child != "." && child != "..") batch.emplace_back(child);
    }
    if (failed) {
      int err = errno;
      ::closedir(dir);
      return {false, Fail(Error::System("readdir", shown, err))};
    }
    if (batch.empty()) break;
    for (const auto& child : batch) {
      auto r = removeCommandTempEntry(::dirfd(dir), child, shown + "/" + child, budget);
      if (!r.status || !r.gone) {
        ::closedir(dir);
        return r;
      }
    }
    if (batch.size() == kRemoveBatch && budget.exhausted()) {
      ::closedir(dir);
      return {false, Ok()};
    }
  }
  ::closedir(dir);
  if (name == ".") return {true, Ok()};
  if (budget.exhausted()) return {false, Ok()};
  budget.spend();
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return {false, Fail(Error::System("remove", shown, errno))};
  }
  return {true, Ok()};
}

}  // namespace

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

commandTempRemoval removeCommandTempBatch(const std::string& scratchPath, commandTempCleanupBudget& budget) {
  if (budget.exhausted()) return {false, Ok()};
  struct stat before;
  if (::lstat(scratchPath.c_str(), &before) != 0) {
    if (errno == ENOENT) return {true, Ok()};
    return {false, Fail(Error::System("lstat", scratchPath, errno))};
  }
  if (!S_ISDIR(before.st_mode)) {
    budget.spend();
    if (::unlink(scratchPath.c_str()) != 0 && errno != ENOENT) {
      return {false, Fail(Error::System("remove", scratchPath, errno))};
    }
    return {true, Ok()};
  }
  int fd = ::open(scratchPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {false, Fail(Error::System("open", scratchPath, errno))};
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    ::close(fd);
    return {false, Fail(Error::System("open", scratchPath, EINVAL))};
  }
  auto emptied = removeCommandTempEntry(fd, ".", scratchPath, budget);
  ::close(fd);
  if (!emptied.status || !emptied.gone) return {false, emptied.status};
  if (budget.exhausted()) return {false, Ok()};
  budget.spend();
  if (::rmdir(scratchPath.c_str()) != 0 && errno != ENOENT) {
    return {false, Fail(Error::System("remove", scratchPath, errno))};
  }
  return {true, Ok()};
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
    auto removal = removeCommandTempBatch(record->path, budget);
    if (removal.gone && removal.status) {
      ::unlinkat(::dirfd(scan_), current_.c_str(), 0);
      // The bucket goes too when this was its last folder.
      ::rmdir(path::Dir(record->path).c_str());
    }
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
