// The references of jobs to staged paths, kept in the resource ledger so that the
// maintenance never deletes a staged input a job's results still point into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/file_store.h"
#include "engine/job_types.h"

namespace quarnel::engine {
namespace {

constexpr const char* kReferencesUnsafe = "任务产物引用需要重建，暂存清理已推迟";
constexpr const char* kReferenceOutOfBounds = "暂存引用路径越界";
constexpr const char* kPublicationRunning = "任务产物正在发布，旧暂存清理已推迟";
// 64 MiB, inclusive: a job.json of exactly 67,108,864 bytes is still accepted, one byte more is
// refused.
constexpr int64_t kJobMetadataLimit = 64LL << 20;

// Whole nanoseconds since the epoch, the form verifyJobEntry compares with the modifiedNs of an
// inspected path.
int64_t ModifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

}  // namespace

// The returned function holds a bare pointer to the store, so it must run before the store is
// destroyed. If it never ran, the count would stay above zero and references once marked unsafe
// could not be verified again.
std::function<void(bool)> FileStore::beginJobReferencePublication() {
  {
    std::unique_lock lock(mu_);
    ++referencePublishing_;
  }
  return [this](bool recordingFailed) {
    std::unique_lock lock(mu_);
    --referencePublishing_;
    if (recordingFailed) ++referenceGeneration_;
  };
}

// Raising the generation also defeats a verification already scanning, which would otherwise clear
// the unsafe flag at its end. Takes mu_, so the caller must not hold it; holding referenceMu_ is
// fine.
void FileStore::markReferencesUnsafe() {
  std::unique_lock lock(mu_);
  referencesVerified_ = false;
  referencesUnsafe_ = true;
  ++referenceGeneration_;
}

Status FileStore::recordJobReferences(const JobInfo& job) {
  std::lock_guard referenceLock(referenceMu_);
  // The work sits in a lambda so that each early return inside it still passes the check that
  // marks the references unsafe, with referenceMu_ held throughout.
  Status result = [&]() -> Status {
    if (auto s = ensureLedger(); !s) return s;
    std::vector<const ResultFile*> gathered;
    for (const auto& f : job.files) gathered.push_back(&f);
    if (job.result) {
      for (const auto& f : job.result->files) gathered.push_back(&f);
    }
    const std::string stagingKey = resourcePathKey(stagingDir_);
    return withLedger([&](sqlite::Database& db) -> Status {
      // One transaction for the whole job: the commit is reached only after every file has gone
      // through, so a failure midway commits no partial set.
      auto tx = sqlite::Transaction::Begin(db);
      if (!tx) return Fail(tx.error());
      auto reference = db.Prepare("INSERT OR IGNORE INTO staged_references(job_id,path) VALUES (?,?)");
      if (!reference) return Fail(reference.error());
      auto artifact = db.Prepare("UPDATE staged_resources SET purpose='task-artifact' WHERE id=?");
      if (!artifact) return Fail(artifact.error());
      for (const ResultFile* f : gathered) {
        if (f->path.empty()) continue;
        const std::string key = resourcePathKey(f->path);
        auto rel = path::Rel(stagingKey, key);
        // Files outside staging are skipped without an error. Testing for "../" and not just ".."
        // keeps a name such as "..data" inside.
        if (!rel || *rel == ".." || HasPrefix(*rel, "../")) continue;
        reference->Reset();
        reference->ClearBindings();
        if (auto b = reference->Bind(1, job.id); !b) return b;
        if (auto b = reference->Bind(2, key); !b) return b;
        if (auto step = reference->Step(); !step) return Fail(step.error());
        // For "app/file-ab/out.txt" there are three parts and parts[1] is the staged file's id.
        // "app/file-ab" has only two, so its reference is recorded but no purpose changes. An id
        // without a ledger row updates nothing and is no failure.
        const std::vector<std::string> parts = (*rel == ".") ? std::vector<std::string>{} : Split(*rel, "/");
        if (parts.size() > 2) {
          artifact->Reset();
          artifact->ClearBindings();
          if (auto b = artifact->Bind(1, ToLower(parts[1])); !b) return b;
          if (auto step = artifact->Step(); !step) return Fail(step.error());
        }
      }
      return tx->Commit();
    });
  }();
  if (!result) markReferencesUnsafe();
  return result;
}

// For staging/app/file-ab/x the lookups are x, file-ab, app and staging, stopping at the first
// hit. A row on a folder thus protects its contents, but a row on a file is not found when asking
// about its folder. This takes no referenceMu_; a caller about to delete must hold it, or a
// recording could slip in after the answer.
Result<bool> FileStore::stagedPathIsReferenced(const std::string& p) {
  {
    std::shared_lock lock(mu_);
    if (referencesUnsafe_) return Fail(kReferencesUnsafe);
  }
  const std::string stagingKey = resourcePathKey(stagingDir_);
  std::string key = resourcePathKey(p);
  bool referenced = false;
  Status walked = withLedger([&](sqlite::Database& db) -> Status {
    auto lookup = db.Prepare("SELECT 1 FROM staged_references WHERE path=? LIMIT 1");
    if (!lookup) return Fail(lookup.error());
    for (;;) {
      lookup->Reset();
      lookup->ClearBindings();
      if (auto b = lookup->Bind(1, key); !b) return b;
      auto row = lookup->Step();
      if (!row) return Fail(row.error());
      if (*row) {
        referenced = true;
        return Ok();
      }
      if (key == stagingKey) return Ok();
      std::string parent = path::Dir(key);
      // A parent equal to its child means the walk has reached the root without meeting the
      // staging folder.
      if (parent == key) return Fail(kReferenceOutOfBounds);
      key = std::move(parent);
    }
  });
  if (!walked) return Fail(walked.error());
  return referenced;
}

bool FileStore::referencesVerified() const {
  std::shared_lock lock(mu_);
  return referencesVerified_;
}

bool FileStore::referencesUnsafe() const {
  std::shared_lock lock(mu_);
  return referencesUnsafe_;
}

Status FileStore::ensureHistoricalStagedReferences(const CancelToken& cancel) {
  if (auto s = ensureLedger(); !s) return s;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (referencesVerified_) return Ok();
    // Sampled before the scan, so that a failure reported while it runs shows up as a difference
    // at the end.
    generation = referenceGeneration_;
  }
  const std::string jobsDir = path::Join({baseDir_, "jobs"});
  Status first = Ok();
  Status listed = streamResourceEntries(cancel, jobsDir, [&](const ResourceEntry& entry) {
    if (!first) return;
    first = verifyJobEntry(entry, jobsDir);
  });
  if (!first) return first;
  // A missing jobs folder means there are no jobs to scan, which counts as verified.
  if (!listed && !listed.error().IsNotExist()) return listed;
  if (cancel.Done()) return Fail(cancel.Err());

  // Taken only now because the scan calls recordJobReferences, which locks the same non-recursive
  // mutex; holding it earlier would deadlock.
  std::lock_guard referenceLock(referenceMu_);
  std::unique_lock lock(mu_);
  // If the scan began at generation 4 and a publication failed meanwhile, the value is now 5 and
  // the result is refused; a later call starts from 5. A running publication blocks success only
  // while the references are unsafe.
  if (referenceGeneration_ != generation || (referencesUnsafe_ && referencePublishing_ > 0)) {
    return Fail(kPublicationRunning);
  }
  referencesVerified_ = true;
  referencesUnsafe_ = false;
  return Ok();
}

Status FileStore::verifyJobEntry(const ResourceEntry& entry, const std::string& jobsDir) {
  if (!entry.IsDir() || !HasPrefix(entry.name, "job-")) return Ok();
  const std::string& name = entry.name;
  const std::string jobDir = path::Join({jobsDir, name});
  {
    struct stat st {};
    if (::lstat(jobDir.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      return Fail(fmt::format("job directory is not ordinary: {}", name));
    }
  }
  const std::string metadataPath = path::Join({jobDir, "job.json"});
  if (auto s = checkResourcePath(jobsDir, metadataPath); !s) return s;
  // This one inspection is the baseline for the cache lookup, the check of the opened file and the
  // row stored at the end.
  auto seen = inspectResourcePath(metadataPath);
  if (!seen) return Fail(seen.error());
  if (!S_ISREG(seen->mode) || seen->size > kJobMetadataLimit) {
    return Fail(fmt::format("unverified job metadata size/type: {}", name));
  }

  // The scan cache: an unchanged job.json has been recorded before.
  bool unchanged = false;
  Status looked = withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("SELECT size, modified FROM resource_reference_metadata WHERE job_id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, name); !b) return b;
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    unchanged = *row && stmt->ColumnInt64(0) == seen->size && stmt->ColumnInt64(1) == seen->modifiedNs;
    return Ok();
  });
  if (!looked) return looked;
  if (unchanged) return Ok();

  // Opened without following a link and without blocking: a FIFO swapped in after the
  // inspection must not hold up the maintenance (and with it the store's Close).
  UniqueFD fd(::open(metadataPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", metadataPath, errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Fail(Error::System("stat", metadataPath, errno));
  // fstat describes the file actually opened, so a replacement or a write since the inspection is
  // caught here.
  if (opened.st_dev != seen->dev || opened.st_ino != seen->ino || opened.st_size != seen->size ||
      ModifiedNs(opened) != seen->modifiedNs) {
    return Fail(fmt::format("job metadata changed while opening: {}", name));
  }
  // Reading one byte past the limit reveals a file that grew after the size check.
  const std::string text = readFileRange(fd.get(), 0, kJobMetadataLimit + 1);
  fd.reset();

  const std::string unverified = fmt::format("unverified job metadata: {}", name);
  if (static_cast<int64_t>(text.size()) > kJobMetadataLimit) return Fail(unverified);
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(unverified);
  auto job = JobInfoFromJSON(*parsed);
  // The scan cache is looked up by folder name but stored by job id, so the two must be equal.
  if (!job || job->id != name) return Fail(unverified);

  // References go in before the scan row. In the other order, a failed recording would leave the
  // job looking scanned, and its references would stay missing while job.json is unchanged.
  if (auto s = recordJobReferences(*job); !s) return s;
  return withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("INSERT OR REPLACE INTO resource_reference_metadata(job_id,size,modified) VALUES (?,?,?)");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, job->id); !b) return b;
    // The inspected values are stored, not fresh ones: if job.json changes after the read, the row
    // no longer matches and the next verification reads it again.
    if (auto b = stmt->Bind(2, seen->size); !b) return b;
    if (auto b = stmt->Bind(3, seen->modifiedNs); !b) return b;
    auto step = stmt->Step();
    if (!step) return Fail(step.error());
    return Ok();
  });
}

}  // namespace quarnel::engine
