// Layout, component state, health records, the two locks and the video metadata of the
// managed component store. Downloads live in component_download.cpp, unpacking and the
// folder swap in component_extract.cpp.
#include "runtimes/component_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/time.h"

namespace quarnel::runtimes {

namespace {

// A join onto the root, or "" when the root is "".
std::string UnderRoot(std::initializer_list<std::string_view> parts) {
  std::string root = ManagedRuntimeRoot();
  // An empty root must stop here: joining the parts anyway would yield a path not anchored under a
  // root, while callers test for "" to learn that there is no store.
  if (root.empty()) return "";
  std::vector<std::string> all{root};
  for (auto p : parts) all.emplace_back(p);
  return path::JoinAll(all);
}

// Writes the whole text to an open descriptor, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data, const std::string& file) {
  // A write may take part of the data: if 60 of 100 bytes go out, the view shrinks to the last 40
  // and the next pass continues from there. Empty data returns Ok without a write.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", file, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// ---- Layout ----

std::string ManagedNodeDir() { return UnderRoot({"node"}); }
std::string ManagedNodeCurrentDir() { return UnderRoot({"node", "current"}); }
std::string ManagedVideoDir() { return UnderRoot({"video"}); }
std::string ManagedVideoMetadataPath() { return UnderRoot({"video", "metadata.json"}); }
std::string ManagedVideoNPMPrefixDir() { return UnderRoot({"video", "npm"}); }
std::string ManagedVideoNodeModulesDir() { return UnderRoot({"video", "npm", "node_modules"}); }
std::string ManagedVideoBrowsersDir() { return UnderRoot({"video", "playwright"}); }
std::string healthPath(std::string_view id) {
  return UnderRoot({"health", std::string(id) + ".json"});
}
std::string componentInstallLockPath() { return UnderRoot({".components.lock"}); }

std::string ManagedNodeExecutablePath() { return UnderRoot({"node", "current", "bin", "node"}); }
std::string ManagedNPMCLIPath() {
  return UnderRoot({"node", "current", "lib", "node_modules", "npm", "bin", "npm-cli.js"});
}
std::string ManagedNPXCLIPath() {
  return UnderRoot({"node", "current", "lib", "node_modules", "npm", "bin", "npx-cli.js"});
}
std::string ManagedNodeReceiptPath() {
  return UnderRoot({"node", "current", "quarnel-component.json"});
}

// ---- Component state ----

namespace {

// One template body serves both json and ordered_json, so the two overload pairs below cannot
// drift apart. The id and status are written even when empty; the other three keys are left out
// when empty.
template <class J>
void StateToJSON(J& j, const ComponentState& s) {
  j = J::object();
  j["id"] = s.id;
  if (!s.version.empty()) j["version"] = s.version;
  j["status"] = s.status;
  if (!s.message.empty()) j["message"] = s.message;
  if (!s.checkedAt.empty()) j["checkedAt"] = s.checkedAt;
}

template <class J>
void StateFromJSON(const J& j, ComponentState& s) {
  // The reset matters when the caller passes a state already in use: a key that is absent or null
  // would otherwise keep its old value. A value that is not a string makes get throw, and that
  // exception reaches the caller.
  s = ComponentState{};
  auto get = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<std::string>();
  };
  get("id", s.id);
  get("version", s.version);
  get("status", s.status);
  get("message", s.message);
  get("checkedAt", s.checkedAt);
}

}  // namespace

void to_json(ordered_json& j, const ComponentState& s) { StateToJSON(j, s); }
void from_json(const ordered_json& j, ComponentState& s) { StateFromJSON(j, s); }
void to_json(json& j, const ComponentState& s) { StateToJSON(j, s); }
void from_json(const json& j, ComponentState& s) { StateFromJSON(j, s); }

// ---- Stamps and health ----

std::vector<std::string> componentStampFiles(std::string_view /*id*/) {
  // Every component id of this platform ("node", "npm") shares the files of the active Node
  // distribution; the Windows sandbox component and its own list do not exist here.
  return {ManagedNodeExecutablePath(), ManagedNPMCLIPath(), ManagedNPXCLIPath(),
          ManagedNodeReceiptPath()};
}

// Built from stat data alone; file contents are not read. The result is compared as one whole
// string, so a change to the file order or the format makes stamps already recorded stop matching.
std::string componentStamp(std::string_view id) {
  std::string out;
  for (const auto& file : componentStampFiles(id)) {
    struct stat st {};
    // A file that cannot be examined still adds an entry, so its later appearance or loss changes
    // the stamp. With no root the path is empty and the entry is just ":missing;".
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
      out += file + ":missing;";
      continue;
    }
    // Seconds are widened to 64 bits before scaling: 1700000000 s and 5 ns give
    // 1700000000000000005.
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out += fmt::format("{}:{}:{};", file, static_cast<long long>(st.st_size), ns);
  }
  return out;
}

namespace {

constexpr off_t kMaxHealthFileBytes = 65536;

// A function-local static is built on first use, and the language makes that thread-safe, so
// callers do not depend on the initialization order of globals.
std::mutex& HealthMutex() {
  static std::mutex mu;
  return mu;
}

// Health records this process wrote, by health path. Guarded by HealthMutex().
std::map<std::string, componentHealth>& HealthCache() {
  static std::map<std::string, componentHealth> cache;
  return cache;
}

// The stamp and checkedAt are written even when empty. An omitted error or version reads back as
// "", so a record survives the round trip through ReadHealthFile.
std::string EncodeHealth(const componentHealth& h) {
  ordered_json j = ordered_json::object();
  j["stamp"] = h.stamp;
  if (!h.error.empty()) j["error"] = h.error;
  j["checkedAt"] = h.checkedAt;
  if (!h.version.empty()) j["version"] = h.version;
  return EncodeJSON(j, -1);
}

// The record in a health file; nullopt when it cannot be read, is over 64 KiB or does not
// decode.
std::optional<componentHealth> ReadHealthFile(const std::string& file) {
  if (file.empty()) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor rather than the path, so type and size belong to the file that will
  // be read even if a rename replaces the path meanwhile. A size of 65536 passes, 65537 is
  // refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxHealthFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxHealthFileBytes)) {  // grew while read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A value that is not a string makes get throw; the catch turns that into "no record", which
  // leaves the component's state as it was.
  try {
    componentHealth h;
    auto get = [&](const char* key, std::string& out) {
      if (auto it = parsed->find(key); it != parsed->end() && !it->is_null()) out = it->get<std::string>();
    };
    get("stamp", h.stamp);
    get("error", h.error);
    get("checkedAt", h.checkedAt);
    get("version", h.version);
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void recordComponentHealth(std::string_view id, const Status& check, std::string_view version) {
  // Held to the end of the function, file write included, so two threads cannot mix their output
  // in the shared temporary file or leave the cache and the file with different records.
  std::lock_guard lock(HealthMutex());
  componentHealth h;
  h.stamp = componentStamp(id);
  if (!check) h.error = check.error().message();
  h.checkedAt = FormatRFC3339(SystemClock().Now());
  h.version = std::string(version);
  const std::string file = healthPath(id);
  const std::string text = EncodeHealth(h);
  // Stored before the file steps, each of which may return early; withComponentHealth in this
  // process then still sees the result when the disk write fails.
  HealthCache()[file] = h;
  // Without a root there is nowhere to keep the file; the cache entry above still counts.
  if (file.empty()) return;
  if (!MkdirAll(path::Dir(file), 0700)) return;
  // The text goes to a neighbouring file that is then renamed over the real one, so a reader finds
  // either the old record or the new one, not half of one.
  const std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = WriteAll(fd, text, tmp).has_value();
  const bool closed = ::close(fd) == 0;
  // A failed write or close leaves the previous record in place. The leftover temporary file is
  // truncated by the next attempt.
  if (!written || !closed) return;
  (void)::rename(tmp.c_str(), file.c_str());
}

ComponentState withComponentHealth(ComponentState state) {
  std::lock_guard lock(HealthMutex());
  const std::string file = healthPath(state.id);
  std::optional<componentHealth> record;
  // This process's own record wins over the file. A record read from disk is not put into the
  // cache, so it is read afresh on the next call and later writes by another process are seen.
  if (auto it = HealthCache().find(file); it != HealthCache().end()) {
    record = it->second;
  } else {
    record = ReadHealthFile(file);
  }
  if (!record) return state;
  if (componentStamp(state.id) == record->stamp) {
    state.checkedAt = record->checkedAt;
    if (state.version.empty()) state.version = record->version;
    // A recorded error overrides whatever status came in, "missing" included. Without an error the
    // status stays as the caller found it.
    if (!record->error.empty()) {
      state.status = kComponentRepairRequired;
      state.message = record->error;
    }
    return state;
  }
  // Example: the node binary had 100 bytes when recorded and has 120 now, so the stamps differ and
  // "installed" becomes "repair_required". Nothing is taken from the outdated record, and a state
  // such as "missing" passes through unchanged.
  if (state.status == kComponentInstalled) {
    state.status = kComponentRepairRequired;
    state.message = kComponentFilesChanged;
  }
  return state;
}

// ---- Install lock ----

ComponentInstallLock& ComponentInstallLock::operator=(ComponentInstallLock&& o) noexcept {
  // Without this test a self-move would release the very lock it is meant to keep.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void ComponentInstallLock::Release() {
  if (fd_ < 0) return;
  // flock belongs to the open file description, which a forked child shares. Unlocking explicitly
  // frees the lock even while such a copy is open; close alone would not.
  unlockComponentFile(fd_);
  ::close(fd_);
  fd_ = -1;
}

// Keeps contention apart from failure: false means try again later, while an error means that
// flock itself failed and waiting will not help.
Result<bool> tryComponentFileLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(Error::System("flock", errno));
  }
}

void unlockComponentFile(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

Result<ComponentInstallLock> lockComponentInstall(const CancelToken& cancel) {
  const std::string root = ManagedRuntimeRoot();
  if (root.empty()) return Fail(Error::System("mkdir", "", ENOENT));
  if (auto s = MkdirAll(root, 0700); !s) return Fail(s.error());
  const std::string file = componentInstallLockPath();
  // Each call opens the file anew and so gets its own file description, which is why two callers
  // in one process also exclude each other. O_CLOEXEC keeps programs started meanwhile from
  // inheriting the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  for (;;) {
    auto taken = tryComponentFileLock(fd);
    if (!taken) {
      ::close(fd);
      return Fail(taken.error());
    }
    // From here the returned object owns the descriptor; the failure paths in this loop must close
    // it themselves. The first attempt comes before the token is consulted, so a free lock is
    // taken even if the token has already ended.
    if (*taken) return ComponentInstallLock(fd);
    // Another holder, in this process or another: poll again in 100 ms, never queue.
    if (!cancel.Wait(std::chrono::milliseconds(100))) {
      ::close(fd);
      return Fail(cancel.Err());
    }
  }
}

// ---- Execution-components lock ----

namespace {

// A reader-writer lock whose holds may be released from any thread (a task's hold is often
// released by the waiter of the program it ran).
struct ExecutionComponentsLock {
  std::mutex mu;
  std::condition_variable cv;
  int readers = 0;     // guarded by mu: open shared holds
  bool writer = false;  // guarded by mu: a swap holds the exclusive side
};

ExecutionComponentsLock& ExecLock() {
  static ExecutionComponentsLock lock;
  return lock;
}

}  // namespace

ExecutionComponentsHold& ExecutionComponentsHold::operator=(ExecutionComponentsHold&& o) noexcept {
  if (this != &o) {
    // Gives up the hold this object already has before taking over the other's; otherwise its
    // reader count or writer flag would stay set for good.
    Release();
    kind_ = o.kind_;
    o.kind_ = Kind::kNone;
  }
  return *this;
}

void ExecutionComponentsHold::Release() {
  if (kind_ == Kind::kNone) return;
  auto& l = ExecLock();
  {
    // The state changes under the mutex, so a waiter cannot test the writer flag, miss the change
    // and then sleep through the notification.
    std::lock_guard g(l.mu);
    if (kind_ == Kind::kShared) {
      --l.readers;
    } else {
      l.writer = false;
    }
  }
  kind_ = Kind::kNone;
  l.cv.notify_all();
}

ExecutionComponentsHold AcquireExecutionComponents() {
  auto& l = ExecLock();
  std::unique_lock g(l.mu);
  // Waits on the writer flag alone, so tasks share freely: with two open holds a third caller
  // raises readers to 3 at once. The predicate is tested again after each wake-up, which covers
  // spurious ones.
  l.cv.wait(g, [&] { return !l.writer; });
  ++l.readers;
  return ExecutionComponentsHold(ExecutionComponentsHold::Kind::kShared);
}

Result<ExecutionComponentsHold> TryExclusiveExecutionComponents() {
  auto& l = ExecLock();
  std::lock_guard g(l.mu);
  // With readers at 1 or more, or another swap under way, this fails at once and changes nothing.
  // Test and set happen under one lock, so a new reader cannot slip in between.
  if (l.writer || l.readers > 0) return Fail(kExecutionComponentsInUse);
  l.writer = true;
  return ExecutionComponentsHold(ExecutionComponentsHold::Kind::kExclusive);
}

// ---- Managed video metadata ----

Result<ManagedVideoMetadata> LoadManagedVideoMetadata() {
  const std::string file = ManagedVideoMetadataPath();
  if (file.empty()) {
    // Carries ENOENT as its cause, the same code that opening a nonexistent file gives.
    return Fail(Error("file does not exist").WithCause(Error::System("open", "", ENOENT)));
  }
  auto parsed = ReadJSONFile(file);
  if (!parsed) return Fail(parsed.error());
  ManagedVideoMetadata m;
  // A file holding just null counts as an empty record, not as an error; other non-object values
  // are refused below.
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) {
    return Fail(fmt::format("decode {}: a JSON object is expected, not {}", file, parsed->type_name()));
  }
  try {
    auto get = [&](const char* key, std::string& out) {
      if (auto it = parsed->find(key); it != parsed->end() && !it->is_null()) out = it->get<std::string>();
    };
    get("ffmpegPath", m.ffmpegPath);
    get("chromiumPath", m.chromiumPath);
    get("packageDir", m.packageDir);
    get("nodeModulesDir", m.nodeModulesDir);
    get("browsersPath", m.browsersPath);
    get("updatedAt", m.updatedAt);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return m;
}

Status SaveManagedVideoMetadata(std::string_view ffmpegPath, std::string_view chromiumPath,
                                std::string_view packageDir, std::string_view nodeModulesDir,
                                std::string_view browsersPath, std::string_view updatedAt) {
  const std::string dir = ManagedVideoDir();
  if (dir.empty()) return Fail(Error("invalid argument").WithCause(Error::System("open", "", EINVAL)));
  if (auto s = MkdirAll(dir, 0755); !s) return s;
  ordered_json j = ordered_json::object();
  auto put = [&](const char* key, std::string_view v) {
    if (!v.empty()) j[key] = std::string(v);
  };
  put("ffmpegPath", ffmpegPath);
  put("chromiumPath", chromiumPath);
  put("packageDir", packageDir);
  put("nodeModulesDir", nodeModulesDir);
  put("browsersPath", browsersPath);
  put("updatedAt", updatedAt);
  const std::string file = ManagedVideoMetadataPath();
  // The mode applies only when the file is created; an existing one is emptied and keeps its
  // permissions.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  // The encoded temporary lives until the end of this statement, long enough for the view WriteAll
  // takes. The result is kept rather than returned at once so that the descriptor is closed on
  // failure too.
  Status w = WriteAll(fd, EncodeJSON(j), file);
  Status c = ::close(fd) == 0 ? Ok() : Fail(Error::System("close", file, errno));
  // A write error takes precedence over a close error, since it came first.
  if (!w) return w;
  return c;
}

}  // namespace quarnel::runtimes
