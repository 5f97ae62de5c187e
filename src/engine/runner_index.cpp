// The job runner beyond a single run: the job index and its one-time rebuild, the bounded
// cache of job records, the listing, the cleaning of scratch folders, the reference test
// and the closing of the runner.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/paths.h"
#include "base/strings.h"
#include "engine/resource_ledger.h"
#include "engine/runner.h"

namespace quarnel::engine {

// ---- cache ----

int64_t jobCacheSize(const JobInfo& job) {
  // Counts a flat 128 bytes plus the text: name 10, path 40, type 3 and mime 9 with an empty
  // fileRef give 128 + 62 = 190.
  auto fileSize = [](const ResultFile& f) -> int64_t {
    return 128 + static_cast<int64_t>(f.name.size() + f.path.size() + f.fileRef.size() + f.type.size() +
                                      f.mime.size());
  };
  // The total is an estimate, not a measurement. It depends on the record's content alone, so the
  // amount subtracted at eviction equals the amount added when the same record was stored.
  int64_t n = 512;
  for (const std::string* s :
       {&job.id, &job.appId, &job.commandId, &job.status, &job.cwd, &job.inputDir, &job.outputDir,
        &job.workDir, &job.resultJson, &job.error, &job.stdoutText, &job.stderrText, &job.startedAt,
        &job.endedAt}) {
    n += static_cast<int64_t>(s->size());
  }
  for (const auto& c : job.command) n += static_cast<int64_t>(c.size()) + 16;
  for (const auto& l : job.logs) n += static_cast<int64_t>(l.size()) + 16;
  for (const auto& f : job.files) n += fileSize(f);
  // The result holds its own list of files apart from job.files, so a file named in both is
  // counted twice, once for each copy held in memory.
  if (job.result) {
    n += 64 + static_cast<int64_t>(job.result->error.size() + job.result->status.size());
    for (const auto& w : job.result->warnings) n += 16 + static_cast<int64_t>(w.size());
    for (const auto& f : job.result->files) n += fileSize(f);
  }
  return n;
}

// Stores the newest record of a job. Only finished records enter cacheOrder_ and cacheBytes_; a
// running one sits in jobs_ uncounted. Both maps and the counters are shared, so the caller must
// hold the lock.
void Runner::rememberJobLocked(const JobInfo& job) {
  // The old size has to come off before the assignment below overwrites the record it is computed
  // from. A stored running record was never added, so nothing is taken off for it.
  if (auto it = jobs_.find(job.id); it != jobs_.end() && it->second.status != kJobRunning) {
    cacheBytes_ -= jobCacheSize(it->second);
  }
  jobs_[job.id] = job;
  if (job.status == kJobRunning) {
    trimJobCacheLocked();
    return;
  }
  // Dropping the earlier entry keeps each id in the order once and moves a record stored again to
  // the newest end.
  if (auto it = std::find(cacheOrder_.begin(), cacheOrder_.end(), job.id); it != cacheOrder_.end()) {
    cacheOrder_.erase(it);
  }
  cacheOrder_.push_back(job.id);
  cacheBytes_ += jobCacheSize(job);
  trimJobCacheLocked();
}

void Runner::trimJobCacheLocked() {
  // Exceeding either limit starts eviction, which goes from the oldest entry at the front to the
  // newest.
  while (cacheOrder_.size() > kJobCacheCount || cacheBytes_ > kJobCacheBytes) {
    // A record whose run has not yet unregistered stays; the run trims again when it does.
    auto it = std::find_if(cacheOrder_.begin(), cacheOrder_.end(),
                           [this](const std::string& id) { return cancel_.count(id) == 0; });
    // With every remaining entry still registered in cancel_, the cache stays over its limit;
    // looping on would never end.
    if (it == cacheOrder_.end()) return;
    if (auto j = jobs_.find(*it); j != jobs_.end()) {
      cacheBytes_ -= jobCacheSize(j->second);
      jobs_.erase(j);
    }
    cacheOrder_.erase(it);
  }
}

// ---- index ----

Status Runner::ensureJobIndex() {
  // Whoever reaches indexOnce_ first settles the index, be it this function or Close. A failed
  // open is not tried again: indexErr_ keeps the error for every later call.
  std::call_once(indexOnce_, [this] {
    auto opened = runnerJobIndex::Open(jobsDir_);
    if (!opened) {
      indexErr_ = Fail(opened.error());
      return;
    }
    index_ = std::move(*opened);
  });
  return indexErr_;
}

void Runner::StartIndexRebuild() {
  Status opened = Ok();
  {
    std::lock_guard lock(mu_);
    if (closed_ || rebuildStarted_) return;
    // Set before the open, so a failed open also uses up the single attempt and is reported once
    // from here.
    rebuildStarted_ = true;
    opened = ensureJobIndex();
    // The thread is stored while mu_ is held, so Close, which sets closed_ and takes rebuild_
    // under the same lock, cannot miss it.
    if (opened) rebuild_ = std::jthread([this](std::stop_token stop) { rebuildIndex(std::move(stop)); });
  }
  // Reported outside the lock: the sink is never called under it.
  if (!opened) reportPersistenceError(opened.error());
}

void Runner::rebuildIndex(std::stop_token stop) {
  // A failed query of the mark does not end the rebuild; the folders are walked as if the mark
  // were unset.
  if (auto done = index_->rebuilt(); done && *done) return;
  CancelToken token(stop);
  Status walked = streamResourceEntries(token, jobsDir_, [&](const ResourceEntry& entry) {
    if (!HasPrefix(entry.name, "job-")) return;
    std::string dir = path::Join({jobsDir_, entry.name});
    bool isDir = entry.IsDir();
    if (entry.type == ResourceEntry::Type::kUnknown) {
      // The walk could not tell the type, so the entry is examined itself; lstat does not follow a
      // symbolic link, so a link to a folder does not count as one.
      struct stat st {};
      isDir = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) return;
    if (!rejectResourceLink(dir)) return;
    auto job = readPersistedJob(entry.name);
    // Listing looks records up by the indexed id, so a record that names another job than its
    // folder is left out.
    if (!job || job->id != entry.name) return;
    if (auto st = index_->record(*job); !st) reportPersistenceError(st.error());
  });
  // A failed walk leaves the index unmarked, so a later runner walks the folders again. A failure
  // after a stop request is the expected end and goes unreported.
  if (!walked) {
    if (!token.Stopped()) reportPersistenceError(walked.error());
    return;
  }
  if (auto st = index_->markRebuilt(); !st && !token.Stopped()) reportPersistenceError(st.error());
}

Result<std::vector<JobInfo>> Runner::List(const JobFilter& filter) {
  // Starts the rebuild without waiting for it, so a listing made meanwhile may lack older jobs not
  // yet recorded.
  StartIndexRebuild();
  if (auto st = ensureJobIndex(); !st) return Fail(st.error());
  auto ids = index_->list(filter.appId, filter.status, filter.limit);
  if (!ids) return Fail(ids.error());
  std::vector<JobInfo> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto job = Get(id);
    // The limit was applied to the index rows, and dropped rows are not replaced: with a limit of
    // 20 and two rows dropped here or below, 18 jobs come back.
    if (!job) continue;
    // A row that still says "running" for a job nothing runs any more reads as failed; it
    // no longer matches a "running" filter.
    if (!filter.status.empty() && job->status != filter.status) continue;
    out.push_back(std::move(*job));
  }
  return out;
}

// ---- scratch folders and references ----

void Runner::cleanTransientScratch(bool cleanInputs, bool cleanWork, const JobInfo& job) {
  std::vector<std::string> candidates;
  if (cleanInputs) candidates.push_back(job.inputDir);
  if (cleanWork) candidates.push_back(job.workDir);
  std::string jobDir = path::Join({jobsDir_, job.id});
  for (const auto& dir : candidates) {
    if (dir.empty()) continue;
    auto rel = path::Rel(jobDir, dir);
    // Guards the recursive removal: the folder must be exactly the job's own "input" or "work". A
    // path such as "work/tmp", "." or "../other" relative to the job folder is left alone.
    if (!rel || (*rel != "input" && *rel != "work")) continue;
    if (!rejectResourceLink(dir)) continue;
    // A folder that holds one of the job's result files is kept whole.
    if (jobReferencesResource(dir, job)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) reportPersistenceError(Error::System("remove", dir, ec.value()));
  }
}

// ---- close ----

Status Runner::Close() {
  // A second caller waits until the first has finished closing and then gets the same
  // closeResult_.
  std::call_once(closeOnce_, [this] {
    std::vector<std::function<void()>> cancels;
    std::jthread rebuild;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // The functions are copied so that they can be called after mu_ is released.
      for (const auto& [id, fn] : cancel_) cancels.push_back(fn);
      rebuild = std::move(rebuild_);
    }
    shutdown_.request_stop();
    for (auto& fn : cancels) fn();
    if (rebuild.joinable()) {
      // The rebuild uses index_, so it must have ended before the index is closed below. Joining
      // happens outside mu_.
      rebuild.request_stop();
      rebuild.join();
    }
    {
      std::unique_lock w(waitMu_);
      waitCv_.wait(w, [this] { return running_ == 0; });
    }
    // Settles the index: an index never opened stays closed for good.
    std::call_once(indexOnce_, [this] { indexErr_ = Fail("任务执行器已关闭"); });
    // An index opened earlier is closed only now, after the rebuild and the last run have ended.
    // If it never opened, index_ is empty and closing succeeds.
    closeResult_ = index_ ? index_->Close() : Ok();
  });
  return closeResult_;
}

}  // namespace quarnel::engine
