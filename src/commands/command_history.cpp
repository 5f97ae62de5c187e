/*
 * Records managed process snapshots in an SQLite index and reads them back, from the index or from
 * the state files themselves. Opening the store creates the tables and starts one thread that
 * copies older state files in; that thread, remember() and list() share one connection, so each
 * takes dbMu_ around its statements. A snapshot read back for a caller goes through
 * convertInterruptedManagedProcess. The service's methods at the end list from the index with a
 * folder scan as fallback, read single processes from their files, and trim finished processes
 * from memory.
 */
#include "commands/command_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/execution_service.h"
#include "commands/temp_cleanup.h"

namespace quarnel::commands {

namespace {

constexpr std::string_view kStateSuffix = ".state.json";

// Runs on each open, so every statement must be harmless when the tables already exist. The index
// on canvas_id and descending started_at matches the filter and order of the query in list(),
// which lets SQLite walk the newest rows first.
constexpr const char* kSchema =
    "PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS command_history ("
    " id TEXT PRIMARY KEY,"
    " canvas_id TEXT NOT NULL,"
    " started_at TEXT NOT NULL,"
    " metadata TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS command_history_index_metadata ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS command_history_canvas_started"
    " ON command_history(canvas_id, started_at DESC);";

Error processNotFound() {
  return commandRuntimeFailure("PROCESS_NOT_FOUND", "未找到当前 Canvas 的受管进程", false);
}

// Reads at most `limit` bytes of an open file.
std::string readUpTo(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Start times are compared as text, so the order is right only while they share one format and
// time zone in which later times sort higher.
void sortNewestFirst(std::vector<managedProcessSnapshot>& list) {
  std::sort(list.begin(), list.end(), [](const managedProcessSnapshot& a, const managedProcessSnapshot& b) {
    return a.StartedAt > b.StartedAt;
  });
}

}  // namespace

// ---- Reading state files ----

Result<std::string> readManagedHistoryMetadata(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return Fail(Error::System("lstat", file, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kManagedStateFileLimit) {
    return Fail(Error("invalid managed process state file: " + file));
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  // One byte beyond the limit is asked for so that growth since lstat shows: 1048576 bytes are
  // accepted, 1048577 are refused below.
  std::string text = readUpTo(fd, static_cast<size_t>(kManagedStateFileLimit) + 1);
  ::close(fd);
  if (static_cast<int64_t>(text.size()) > kManagedStateFileLimit) {
    return Fail(Error("invalid managed process state file: " + file));
  }
  return text;
}

void convertInterruptedManagedProcess(managedProcessSnapshot& snap) {
  if (snap.Status != "running" && snap.Status != "stopping") return;
  snap.Status = "exited";
  snap.Error = commandRuntimeError{"PROCESS_INTERRUPTED", "Quarnel 上次运行已结束，受管进程不会自动恢复", false};
}

Result<managedProcessSnapshot> readPersistedManagedProcess(const std::string& processDir,
                                                           std::string_view canvasID,
                                                           std::string_view processID) {
  const std::string id = TrimSpace(processID);
  // An id that sanitising would change is refused, not corrected, so the file name is built from
  // exactly the id asked for and an altered id cannot lead to another process's file.
  if (id.empty() || sanitizeCommandID(id) != id) return Fail(processNotFound());
  const std::string file = path::Join({processDir, id + std::string(kStateSuffix)});
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(processNotFound());
  std::string text = readUpTo(fd, static_cast<size_t>(kManagedStateFileLimit));
  ::close(fd);
  auto snap = decodeManagedProcessSnapshot(text);
  // The file's own contents must agree with the request, so a renamed file or one of another
  // canvas gives the same answer as a missing one.
  if (!snap || snap->ProcessID != id || snap->CanvasID != TrimSpace(canvasID)) return Fail(processNotFound());
  convertInterruptedManagedProcess(*snap);
  return *snap;
}

std::vector<managedProcessSnapshot> scanPersistedManagedProcesses(const std::string& processDir,
                                                                  std::string_view canvasID,
                                                                  const std::set<std::string>& excluded) {
  std::vector<managedProcessSnapshot> kept;
  DIR* dir = ::opendir(processDir.c_str());
  if (dir == nullptr) return kept;
  const int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;  // the end, or a read error: both end the scan
    std::string_view name(ent->d_name);
    if (!HasSuffix(name, kStateSuffix)) continue;
    struct stat st;
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string id(name.substr(0, name.size() - kStateSuffix.size()));
    if (excluded.contains(id)) continue;
    auto snap = readPersistedManagedProcess(processDir, canvasID, id);
    if (!snap) continue;
    kept.push_back(std::move(*snap));
    // The 129th match triggers a sort and drops the oldest, and so does each one after it, so at
    // most 129 snapshots are held however many files the folder has.
    if (kept.size() > kHistoryListLimit) {
      sortNewestFirst(kept);
      kept.resize(kHistoryListLimit);
    }
  }
  ::closedir(dir);
  return kept;
}

// ---- The index ----

commandRuntimeHistoryStore::commandRuntimeHistoryStore(sqlite::Database db) : db_(std::move(db)) {}

commandRuntimeHistoryStore::~commandRuntimeHistoryStore() { (void)Close(); }

Result<std::unique_ptr<commandRuntimeHistoryStore>> commandRuntimeHistoryStore::open(const std::string& processDir,
                                                                                    std::stop_token closed) {
  const std::string file = path::Join({path::Dir(processDir), "history.sqlite3"});
  // Only the busy timeout is set (by the schema script); the journal mode stays SQLite's
  // default.
  sqlite::OpenOptions options;
  options.wal = false;
  options.busy_timeout_ms = 0;
  // It holds every command line and working folder: the user's alone (narrowed when found
  // wider).
  options.private_file = true;
  auto db = sqlite::Database::Open(file, options);
  if (!db) return Fail(db.error());
  if (auto st = db->Exec(kSchema); !st) {
    db->Close();
    return Fail(st.error());
  }
  std::unique_ptr<commandRuntimeHistoryStore> store(new commandRuntimeHistoryStore(std::move(*db)));
  // The thread keeps a raw pointer to the store, so it starts only once the store has its final
  // heap address; the destructor joins it through Close() before the members go.
  store->import_ = std::thread([s = store.get(), processDir, closed] { s->runImport(processDir, closed); });
  return store;
}

void commandRuntimeHistoryStore::runImport(std::string processDir, std::stop_token closed) {
  // Sets done_ on every way out, including the early returns, or waitImportDone() would block for
  // good. Declared first, it is destroyed last, after the dbMu_ locks below are released.
  struct FireDone {
    commandRuntimeHistoryStore* s;
    ~FireDone() {
      {
        std::lock_guard lock(s->doneMu_);
        s->done_ = true;
      }
      s->doneCv_.notify_all();
    }
  } fire{this};

  {
    std::lock_guard lock(dbMu_);
    auto stmt = db_.Prepare("SELECT value FROM command_history_index_metadata WHERE key='legacy_import_complete'");
    if (stmt) {
      auto row = stmt->Step();
      if (row && *row && stmt->ColumnText(0) == "1") return;
    }
  }
  DIR* dir = ::opendir(processDir.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  std::mutex pauseMu;
  std::condition_variable_any pauseCv;
  bool complete = false;
  while (!closed.stop_requested()) {
    // One batch of directory entries.
    std::vector<std::string> names;
    bool atEnd = false;
    bool readFailed = false;
    while (names.size() < kHistoryImportBatch) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared first. The difference matters: only a true end lets the import be marked
      // complete.
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) readFailed = true;
        else atEnd = true;
        break;
      }
      names.emplace_back(ent->d_name);
    }
    for (const auto& name : names) {
      if (closed.stop_requested()) break;
      if (!HasSuffix(name, kStateSuffix)) continue;
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      auto text = readManagedHistoryMetadata(path::Join({processDir, name}));
      if (!text) continue;
      auto snap = decodeManagedProcessSnapshot(*text);
      if (!snap || snap->ProcessID + std::string(kStateSuffix) != name) continue;
      // Taken per row, after the file has been read and decoded, so remember() and list() can get
      // in between rows. OR IGNORE keeps a row that remember() has already written, which may be
      // newer than the text read here.
      std::lock_guard lock(dbMu_);
      auto stmt =
          db_.Prepare("INSERT OR IGNORE INTO command_history(id,canvas_id,started_at,metadata) VALUES (?,?,?,?)");
      if (!stmt) continue;
      (void)stmt->Bind(1, snap->ProcessID);
      (void)stmt->Bind(2, snap->CanvasID);
      (void)stmt->Bind(3, snap->StartedAt);
      (void)stmt->Bind(4, *text);
      (void)stmt->Step();
    }
    // Leaves complete false, so no marker is written and the next open walks the folder again;
    // rows already copied are ignored then.
    if (closed.stop_requested() || readFailed) break;
    if (atEnd) {
      complete = true;
      break;
    }
    std::unique_lock lock(pauseMu);
    pauseCv.wait_for(lock, closed, kHistoryImportPause, [] { return false; });
  }
  ::closedir(dir);
  if (complete) {
    std::lock_guard lock(dbMu_);
    if (auto st = db_.Exec("INSERT OR REPLACE INTO command_history_index_metadata(key,value) "
                           "VALUES ('legacy_import_complete','1')");
        !st) {
      log::Warn("command history import marker: " + st.error().text());
    }
  }
}

void commandRuntimeHistoryStore::waitImportDone() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return done_; });
}

Status commandRuntimeHistoryStore::Close() {
  // Joined before dbMu_ is taken, because the import locks it too and would otherwise wait for a
  // lock held here. Close() does not ask the import to stop; that comes from the token given to
  // open().
  if (import_.joinable()) import_.join();
  std::lock_guard lock(dbMu_);
  db_.Close();
  return Ok();
}

Status commandRuntimeHistoryStore::remember(std::string_view metadata, const managedProcessSnapshot& snap) {
  std::lock_guard lock(dbMu_);
  if (!db_.valid()) return Fail(Error("SQLITE_MISUSE", "command history is closed"));
  auto stmt = db_.Prepare("INSERT OR REPLACE INTO command_history(id,canvas_id,started_at,metadata) VALUES (?,?,?,?)");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(1, snap.ProcessID); !st) return st;
  if (auto st = stmt->Bind(2, snap.CanvasID); !st) return st;
  if (auto st = stmt->Bind(3, snap.StartedAt); !st) return st;
  if (auto st = stmt->Bind(4, metadata); !st) return st;
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  return Ok();
}

Result<std::vector<managedProcessSnapshot>> commandRuntimeHistoryStore::list(std::string_view canvasID,
                                                                            const std::set<std::string>& excluded) {
  const std::string canvas = TrimSpace(canvasID);
  std::lock_guard lock(dbMu_);
  if (!db_.valid()) return Fail(Error("SQLITE_MISUSE", "command history is closed"));
  auto stmt = db_.Prepare(
      "SELECT metadata FROM command_history WHERE canvas_id=? AND length(metadata)<=? "
      "ORDER BY started_at DESC LIMIT ?");
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(1, canvas); !st) return Fail(st.error());
  if (auto st = stmt->Bind(2, kManagedStateFileLimit); !st) return Fail(st.error());
  // Excluded ids are filtered after the query, so the limit leaves room for them: with 3 excluded,
  // up to 131 rows are fetched, and dropping those 3 still leaves 128.
  if (auto st = stmt->Bind(3, static_cast<int64_t>(excluded.size() + kHistoryListLimit)); !st) {
    return Fail(st.error());
  }
  std::vector<managedProcessSnapshot> out;
  while (out.size() < kHistoryListLimit) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    auto snap = decodeManagedProcessSnapshot(stmt->ColumnText(0));
    if (!snap || excluded.contains(snap->ProcessID)) continue;
    // A process this program is still running would also be turned into "exited" here, so its id
    // has to be in excluded.
    convertInterruptedManagedProcess(*snap);
    out.push_back(std::move(*snap));
  }
  return out;
}

// ---- The service's side ----

std::vector<managedProcessSnapshot> commandRuntimeExecutionService::listPersistedManagedProcesses(
    std::string_view canvasID, const std::set<std::string>& excluded) {
  if (history_) {
    if (auto listed = history_->list(canvasID, excluded)) return std::move(*listed);
  }
  return scanPersistedManagedProcesses(processDir_, canvasID, excluded);
}

// Reads the state file, not the index, so it works without a store. As a stored "running" comes
// back as "exited", it suits only processes that this run does not hold in memory.
Result<managedProcessSnapshot> commandRuntimeExecutionService::persistedManagedProcess(std::string_view canvasID,
                                                                                      std::string_view processID) {
  return readPersistedManagedProcess(processDir_, canvasID, processID);
}

// Drops finished processes from processes_, oldest first. Active ones are neither counted nor
// removed, and the state files are left alone.
void commandRuntimeExecutionService::pruneManagedProcessMemory() {
  std::unique_lock lock(mu_);
  // Holds its own reference to the process, so the object outlives the erase and retainedBytes()
  // can still be read after it.
  struct finished {
    std::string id;
    std::string finishedAt;
    std::shared_ptr<managedCommandProcess> proc;
  };
  std::vector<finished> list;
  int64_t total = 0;
  for (const auto& [id, proc] : processes_) {
    if (proc->isActive()) continue;
    total += proc->retainedBytes();
    list.push_back({id, proc->snapshot().FinishedAt, proc});
  }
  std::sort(list.begin(), list.end(),
            [](const finished& a, const finished& b) { return a.finishedAt < b.finishedAt; });
  size_t remaining = list.size();
  for (const auto& f : list) {
    // Both limits must hold before it stops: with the count two over and the bytes within bounds,
    // the two oldest go; with only the bytes over, removal goes on until enough are freed or none
    // is left.
    if (remaining <= kManagedFinishedInMemory && total <= kManagedRetainedBytesLimit) break;
    processes_.erase(f.id);
    total -= f.proc->retainedBytes();
    --remaining;
  }
}

}  // namespace quarnel::commands
