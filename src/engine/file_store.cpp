/*
 * Copies files into per-id folders under the staging root and keeps a JSON record of each in a
 * SQLite ledger, with a bounded in-memory cache in front. Staging validates the request, writes
 * the copy, hashes it, then caches and records it; lookups try the cache first and refill it from
 * the ledger. mu_ guards the cache and closed_, ledgerMu_ guards the database handle, and where
 * both are held mu_ is taken first. The ledger opens on first use, and closing bars new work, ends
 * the maintenance task and then closes the ledger.
 */
#include "engine/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"
#include "base/time.h"

namespace quarnel::engine {
namespace {

constexpr const char* kStoreClosed = "暂存资源服务已关闭";
// The database's answer when a query finds no row; carried in "暂存文件不存在: %s: %w".
constexpr const char* kNoRows = "sql: no rows in result set";

// IF NOT EXISTS lets this run at each open. purpose is a column outside the metadata JSON, so it
// can change without rewriting the record.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS staged_resources ("
    "id TEXT PRIMARY KEY, metadata TEXT NOT NULL, purpose TEXT NOT NULL DEFAULT 'user-staged');"
    "CREATE TABLE IF NOT EXISTS staged_references ("
    "job_id TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY (job_id, path));"
    "CREATE INDEX IF NOT EXISTS staged_references_path ON staged_references(path);"
    "CREATE TABLE IF NOT EXISTS resource_reference_metadata ("
    "job_id TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS resource_index_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Removes a staging attempt's directory unless the attempt succeeded.
class AttemptCleanup {
 public:
  explicit AttemptCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~AttemptCleanup() {
    // Keep empties dir_, which turns the destructor into a no-op.
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // does not follow links inside
  }
  void Keep() { dir_.clear(); }

 private:
  std::string dir_;
};

// Staged copies and their folders are the user's alone: a source readable only by its owner
// stays so once copied.
constexpr unsigned kStagedFileMode = kPrivateFileMode;
constexpr unsigned kStagedDirMode = kPrivateDirMode;


// Opens the source without blocking (a FIFO would otherwise wait for a writer) and accepts
// only a regular file; the descriptor is switched back to blocking reads for the copy.
Status CopyRegularSource(const std::string& source, const std::string& target) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", source, errno));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the very one copied even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Fail(Error::System("stat", source, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("源文件不是普通文件: {}", source));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Status s = copyFromFD(fd, source, target, kStagedFileMode);
  ::close(fd);
  return s;
}

Status WriteNewFile(const std::string& target, std::string_view bytes) {
  // The mode applies just when the file is created; O_TRUNC empties one that already exists.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kStagedFileMode);
  if (fd < 0) return Fail(Error::System("open", target, errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may take fewer bytes than asked: if 4 of 10 are accepted, p moves on 4 and left becomes
  // 6. Empty content skips the loop and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::System("write", target, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a delayed write failure at close, so its result counts.
  if (::close(fd) != 0) return Fail(Error::System("close", target, errno));
  return Ok();
}

}  // namespace

// ---- Store ----

namespace {
std::string AbsOrSelf(const std::string& p) {
  // Falls back to the path as given when it cannot be made absolute.
  auto abs = path::Abs(p);
  return abs ? *abs : p;
}
}  // namespace

// Each member is built from the one before, so the class must declare them in this order; baseDir
// has been moved from and must not be read here.
FileStore::FileStore(std::string baseDir)
    : baseDir_(std::move(baseDir)),
      stagingDir_(path::Join({baseDir_, "staging"})),
      absStagingDir_(AbsOrSelf(stagingDir_)) {}

FileStore::~FileStore() { (void)Close(); }

Result<StagedFile> FileStore::Stage(const StageFileRequest& request) {
  return stageWithPurpose(kPurposeUserStaged, request);
}

Result<StagedFile> FileStore::stageWithPurpose(std::string_view purpose, const StageFileRequest& request) {
  {
    // The lock is dropped before the copy, so a long copy does not hold up Close. If the store
    // closes meanwhile, recordStaged fails and the attempt is undone.
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kStoreClosed);
  }
  if (request.appId.empty()) return Fail("appId 不能为空");
  // The id becomes a folder name below, so it is checked before any path is built from it.
  if (!validResourceAppID(request.appId)) return Fail("appId 格式非法");
  std::string name = request.name;
  if (name.empty() && !request.sourcePath.empty()) name = path::Base(request.sourcePath);
  if (name.empty()) return Fail("文件名不能为空");

  // Each attempt gets a folder of its own, so two files with the same name do not collide.
  auto id = randomID("file");
  if (!id) return Fail(id.error());
  // The staging root and the app's folder may predate the private modes: narrowed here.
  const std::string appDir = path::Join({absStagingDir_, request.appId});
  for (const std::string* d : {&absStagingDir_, &appDir}) {
    if (auto s = EnsurePrivateDir(*d); !s) return Fail(s.error());
  }
  const std::string dir = path::Join({appDir, *id});
  if (auto s = MkdirAll(dir, kStagedDirMode); !s) return Fail(s.error());
  // From here on, an early return removes the folder and whatever was written to it.
  AttemptCleanup cleanup(dir);

  // Base drops any folders in the given name: "a/b.txt" is stored as "b.txt".
  auto target = safeJoin(dir, {path::Base(name)});
  if (!target) return Fail(target.error());

  // sourcePath wins when both sources are given.
  if (!request.sourcePath.empty()) {
    if (auto s = CopyRegularSource(request.sourcePath, *target); !s) return Fail(s.error());
  } else {
    if (request.dataBase64.empty()) return Fail("请提供 sourcePath 或 dataBase64");
    std::string_view encoded = request.dataBase64;
    // Accepts a data URL as well as bare base64: "data:text/plain;base64,SGk=" is cut after its
    // first comma to "SGk=".
    if (auto comma = encoded.find(','); comma != std::string_view::npos) encoded = encoded.substr(comma + 1);
    auto bytes = Base64Decode(encoded);
    if (!bytes) return Fail(Error::Wrap("解析 base64 文件失败: ", bytes.error()));
    if (auto s = WriteNewFile(*target, *bytes); !s) return Fail(s.error());
  }

  struct stat st {};
  // Size and digest are taken from the staged copy, so they describe the stored bytes even if the
  // source changes later.
  if (::stat(target->c_str(), &st) != 0) return Fail(Error::System("stat", *target, errno));
  auto digest = fileSHA256(*target);
  if (!digest) return Fail(digest.error());

  StagedFile file;
  file.id = *id;
  file.appId = request.appId;
  file.name = path::Base(*target);
  file.path = *target;
  file.size = static_cast<int64_t>(st.st_size);
  // The caller's type comes first, then the data URL's; the path and content are examined when
  // both are empty.
  file.mime = firstNonEmptyString({request.mime, mimeFromDataURL(request.dataBase64)});
  if (file.mime.empty()) file.mime = mimeFromPathAndData(*target);
  file.sha256 = *digest;
  file.createdAt = nowRFC3339();

  cachePut(file);
  // Without a ledger row the file could not be found once evicted from the cache, so a failed
  // insert also takes back the cache entry, and cleanup deletes the folder.
  if (auto s = recordStaged(purpose, file); !s) {
    cacheErase(file.id);
    return Fail(s.error());
  }
  cleanup.Keep();
  return file;
}

Result<StagedFile> FileStore::Get(const std::string& id) {
  {
    std::shared_lock lock(mu_);
    // A hit needs no ledger, so it is answered even after Close.
    if (auto it = files_.find(id); it != files_.end()) return it->second;
  }
  return readStaged(id);
}

Status FileStore::Remove(const std::string& id) {
  auto file = Get(id);
  if (!file) return Fail(file.error());
  // Reserved before anything is deleted and released after the row is gone, so the reservation
  // spans both steps.
  auto reservation = reserveStagedDeletion(file->path);
  if (!reservation) return Fail(reservation.error());
  cacheErase(id);
  // The file goes before its row: if this fails, the row remains and a later Get can still load
  // the record from the ledger.
  if (auto s = removeOwnedStagedFileIfUnchanged(file->path, path::Dir(absStagingDir_)); !s) return s;
  Status deleted = withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("DELETE FROM staged_resources WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, id); !b) return b;
    auto step = stmt->Step();
    if (!step) return Fail(step.error());
    return Ok();
  });
  reservation->Release();
  return deleted;
}

Status FileStore::markStagedArtifact(const std::string& id) {
  return withLedger([&](sqlite::Database& db) -> Status {
    // Changes the purpose alone; an id without a row updates nothing and still returns Ok.
    auto stmt = db.Prepare("UPDATE staged_resources SET purpose='task-artifact' WHERE id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, id); !b) return b;
    auto step = stmt->Step();
    if (!step) return Fail(step.error());
    return Ok();
  });
}

// ---- Ledger ----

Status FileStore::ensureLedger() {
  // Held through the open, so Close cannot set closed_ halfway. Callers must not already hold mu_.
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kStoreClosed);
  // The outcome is kept: after a failed open, later calls return the same error without trying
  // again.
  std::call_once(ledgerOnce_, [this] { ledgerErr_ = openLedger(); });
  return ledgerErr_;
}

Status FileStore::openLedger() {
  if (auto s = MkdirAll(baseDir_, 0755); !s) return s;
  sqlite::OpenOptions options;
  options.wal = true;
  options.synchronous = "NORMAL";
  options.busy_timeout_ms = 5000;
  // The ledger names every staged file and where it came from: the user's alone.
  options.private_file = true;
  auto db = sqlite::Database::Open(path::Join({baseDir_, kLedgerFileName}), options);
  if (!db) return Fail(db.error());

  bool hadReferences = false;
  {
    // Must run before the schema, which creates this very table and would make the answer always
    // yes. The block also ends the probe statement before the schema changes.
    auto probe = db->Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='staged_references'");
    if (!probe) return Fail(probe.error());
    auto row = probe->Step();
    if (!row) return Fail(row.error());
    hadReferences = *row && probe->ColumnInt64(0) > 0;
  }
  if (auto s = db->Exec(kSchema); !s) return s;
  // A new ledger, or one made before references were kept, forces a full rescan of the
  // job records.
  if (!hadReferences) {
    if (auto s = db->Exec("DELETE FROM resource_reference_metadata"); !s) return s;
  }
  // The handle is published last, once the schema steps have succeeded.
  std::lock_guard lock(ledgerMu_);
  ledger_ = std::move(*db);
  return Ok();
}

Status FileStore::withLedger(const std::function<Status(sqlite::Database&)>& fn) {
  if (auto s = ensureLedger(); !s) return s;
  std::lock_guard lock(ledgerMu_);
  // Close can run between ensureLedger returning and this lock, so the handle is checked again.
  if (!ledger_.valid()) return Fail(kStoreClosed);
  // fn runs with ledgerMu_ held, so ledger work from different threads takes turns.
  return fn(ledger_);
}

Status FileStore::recordStaged(std::string_view purpose, const StagedFile& file) {
  ordered_json j;
  to_json(j, file);
  const std::string metadata = EncodeJSON(j, -1);
  return withLedger([&](sqlite::Database& db) -> Status {
    // An existing row with the same id is replaced whole, purpose included.
    auto stmt = db.Prepare("INSERT OR REPLACE INTO staged_resources(id, metadata, purpose) VALUES (?, ?, ?)");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, file.id); !b) return b;
    if (auto b = stmt->Bind(2, metadata); !b) return b;
    if (auto b = stmt->Bind(3, purpose); !b) return b;
    auto step = stmt->Step();
    if (!step) return Fail(step.error());
    return Ok();
  });
}

Result<StagedFile> FileStore::readStaged(const std::string& id) {
  std::string metadata;
  Status read = withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("SELECT metadata FROM staged_resources WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, id); !b) return b;
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(Error(kStagedFileNotFound, kNoRows));
    metadata = stmt->ColumnText(0);
    return Ok();
  });
  if (!read) {
    // A closed store or a ledger that cannot open keeps its own message.
    if (!ensureLedger()) return Fail(read.error());
    return Fail(Error::Wrap(fmt::format("暂存文件不存在: {}: ", ClipForMessage(id)), read.error()));
  }
  auto parsed = ParseJSON(metadata);
  if (!parsed) return Fail(parsed.error());
  StagedFile file;
  try {
    from_json(*parsed, file);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // The path comes from stored data, so it is checked against the staging root before the record
  // is cached or returned.
  if (auto s = checkResourcePath(absStagingDir_, file.path); !s) return Fail(s.error());
  cachePut(file);
  return file;
}

// ---- Cache ----

void FileStore::cachePutLocked(const StagedFile& file) {
  // The caller must hold mu_ exclusively. Replacing a known id keeps its place in order_, so
  // eviction goes by first insertion, not by last use.
  auto [it, inserted] = files_.insert_or_assign(file.id, file);
  (void)it;
  if (inserted) order_.push_back(file.id);
  // Eviction drops memory alone; the ledger row stays and readStaged can load it again.
  while (order_.size() > kStagedCacheLimit) {
    files_.erase(order_.front());
    order_.pop_front();
  }
}

void FileStore::cachePut(const StagedFile& file) {
  std::unique_lock lock(mu_);
  cachePutLocked(file);
}

void FileStore::cacheErase(const std::string& id) {
  std::unique_lock lock(mu_);
  if (files_.erase(id) == 0) return;
  // files_ and order_ must hold the same ids, or the size check in cachePutLocked would count
  // entries that are gone.
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
}

size_t FileStore::cachedMetadataCount() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

bool FileStore::cached(const std::string& id) const {
  std::shared_lock lock(mu_);
  return files_.contains(id);
}

// ---- Lifecycle ----

Status FileStore::Close() {
  // Repeated calls, the destructor's included, do the work once; a concurrent caller waits for it
  // and gets the same result.
  std::call_once(closeOnce_, [this] {
    {
      // Set first, so no ledger can be opened after this point. The lock ends with the block and
      // is not held during the join.
      std::unique_lock lock(mu_);
      closed_ = true;
    }
    // The maintenance task ends at its next entry or pause; wait for it before the ledger
    // goes.
    if (maintenanceTask_.joinable()) {
      maintenanceTask_.request_stop();
      maintenanceTask_.join();
    }
    std::lock_guard lock(ledgerMu_);
    // A ledger that was never opened has nothing to close.
    if (ledger_.valid()) ledger_.Close();
    closeResult_ = Ok();
  });
  return closeResult_;
}

}  // namespace quarnel::engine
