// The job runner: runs one declared command of an installed app as a child process (a
// "job") under <base>/jobs/<job id>, with its input copies, output and scratch folders,
// bounded capture of its output, its result, its record job.json and its events; keeps the
// job index and a bounded cache of job records. One runner per engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/time.h"
#include "engine/job_index.h"
#include "engine/job_types.h"
#include "job_model/job_runner.h"
#include "packages/package_manager.h"

namespace quarnel::engine {

class FileStore;

// Bounds of the in-memory capture of a job's output.
inline constexpr size_t kJobCaptureLimit = 8u << 20;      // bytes per stream
inline constexpr size_t kJobPreviewLines = 128;           // preview lines kept
inline constexpr size_t kJobPreviewBytes = 2048;          // bytes of one preview line
inline constexpr size_t kJobPieceBytes = 64u << 10;       // largest piece read at once
// Bounds of the cache of finished job records.
inline constexpr size_t kJobCacheCount = 128;
inline constexpr int64_t kJobCacheBytes = int64_t{64} << 20;
// GetLogs reads a log file whole up to this size; of a larger one, the first and the last
// half of it with a note of what was left out between them.
inline constexpr int64_t kJobLogReadLimit = int64_t{16} << 20;

// The message of a job whose stored record says "running" although no runner of this
// program runs it: the program that ran it has ended.
inline constexpr const char* kJobInterruptedMessage = "Quarnel 上次运行已结束，任务未完成";

// The captured output of one running job, shared by its two reader tasks.
class jobOutputCapture {
 public:
  // Appends the piece to the stream's capture as far as the limit allows and returns its
  // preview line (one trailing newline removed, cut to 2048 bytes with a marker, the
  // capture-limit note once per stream), which is also appended to the preview lines.
  std::string addChunk(const std::string& stream, std::string_view piece);

  struct Snapshot {
    std::string stdoutText;
    std::string stderrText;
    std::vector<std::string> logs;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string stdout_;            // guarded by mu_
  std::string stderr_;            // guarded by mu_
  std::deque<std::string> logs_;  // guarded by mu_
  bool stdoutTruncated_ = false;  // guarded by mu_
  bool stderrTruncated_ = false;  // guarded by mu_
};

class Runner : public job_model::JobRunner {
 public:
  Runner(std::string baseDir, packages::PackageManager* packages, FileStore* files, EventSink* sink);
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // runWithOptions with both cleaning flags off.
  Result<JobInfo> Run(const CancelToken& cancel, const JobRequest& request);
  // Runs the job to its end on the caller's thread and returns its final record. An error
  // only for a refusal before the job exists; once its folders exist every failure is a
  // record with status "failed" or "cancelled" and no error. The flags remove the job's
  // input and work folders after the run (unless a result file lies inside them).
  Result<JobInfo> runWithOptions(const CancelToken& cancel, bool cleanInputs, bool cleanWork,
                                 const JobRequest& request) override;

  // Cancels a running job ("任务不存在或已结束: %s" otherwise); does not wait for its end.
  Status Cancel(const std::string& jobId);
  // Cancels every running job of the app (trimmed; blank gives 0) and returns how many.
  int CancelByApp(const std::string& appId);
  // The cached record, else job.json ("任务ID非法" for an id that is not a plain name). A
  // stored "running" record of a job this runner does not run reads as "failed" with exit
  // code -1 and kJobInterruptedMessage; the file is not changed.
  Result<JobInfo> Get(const std::string& jobId);
  // The job's logs: both log files (bounded, see kJobLogReadLimit; unreadable ones empty)
  // and its preview lines, or lines merged from the files when it has none.
  Result<JobLogs> GetLogs(const std::string& jobId);
  // Jobs from the index, newest first, filtered by app and status, loaded from the cache or
  // job.json (ids that cannot be loaded are skipped). Starts the index rebuild if needed.
  Result<std::vector<JobInfo>> List(const JobFilter& filter);

  // Starts the one-time rebuild of the job index from the job folders, once per runner;
  // nothing when the runner is closed.
  void StartIndexRebuild();

  // Stops new jobs, cancels the running ones and the rebuild, waits until every run has
  // ended and closes the index. Later calls return the first result.
  Status Close();

  // Removes the job's input and/or work folder after a run, unless it is not exactly the
  // job's own "input" or "work", is a symbolic link or missing, or holds a result file.
  void cleanTransientScratch(bool cleanInputs, bool cleanWork, const JobInfo& job);
  // jobReferencesResource comes from JobRunner.
  // Sends "runtime:log" {level "error", message "Job metadata/index: <error>"} to the sink.
  void reportPersistenceError(const Error& error);

  // Counters for diagnostics.
  struct Counters {
    int64_t activeJobs = 0;   // registered runs not finished
    int64_t cachedJobs = 0;   // records in the cache (running and finished)
    int64_t cacheBytes = 0;   // size estimate of the cached finished records
  };
  Counters counters() const;

  const std::string& baseDir() const { return baseDir_; }
  const std::string& jobsDir() const { return jobsDir_; }
  bool closed() const;

 private:
  struct RunContext;

  // The index, opened on first use; its error is kept for the life of the runner.
  Status ensureJobIndex();
  Result<JobInfo> readPersistedJob(const std::string& jobId) const;
  Status writeJobMetadata(const JobInfo& job) const;
  void persistAndRemember(const JobInfo& job);
  // Ends a job that failed before its process started; updates and returns the record.
  JobInfo failBeforeStart(const Error& error, JobInfo& job);
  Result<std::vector<std::string>> materializeInputs(const std::vector<std::string>& ids,
                                                     const std::string& inputDir);
  // Steps from the start of the process to its final record.
  JobInfo runProcess(RunContext& ctx, JobInfo& job);

  void rememberJobLocked(const JobInfo& job);
  void trimJobCacheLocked();
  void rebuildIndex(std::stop_token stop);

  void emit(std::string_view name, const json& payload);
  // Emits an event and its twin back to back: the two output readers emit concurrently, and
  // an interface that pairs each legacy event with its twin must never see another between.
  void emitPair(std::string_view name, const json& payload, std::string_view twin, const json& twinPayload);
  void emitStarted(const JobInfo& job);
  void emitLog(const std::string& jobId, const std::string& stream, const std::string& line);
  void emitFile(const std::string& jobId, const ResultFile& file);
  void emitCompleted(const JobInfo& job);
  void emitFailed(const JobInfo& job);
  void emitCancelled(const JobInfo& job);

  // Constant after construction.
  const std::string baseDir_;
  const std::string jobsDir_;                 // <base>/jobs
  packages::PackageManager* const packages_;  // not owned
  FileStore* const files_;                    // not owned; may be null
  EventSink* const sink_;                     // may be null

  // Keeps each event pair of emitPair adjacent in the sink; taken for the two emits only.
  std::mutex emitMu_;

  // Cancelled by Close; every job's token is linked to it.
  std::stop_source shutdown_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::function<void()>> cancel_;  // registered, unfinished runs
  std::map<std::string, JobInfo> jobs_;                  // the cache of job records
  std::deque<std::string> cacheOrder_;                   // cached finished ids, oldest first
  int64_t cacheBytes_ = 0;                               // estimate of those records
  bool closed_ = false;
  bool rebuildStarted_ = false;
  std::jthread rebuild_;  // the index rebuild task, once started

  // Runs inside runWithOptions; Close waits until it is zero.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  int64_t running_ = 0;  // guarded by waitMu_

  // The index: opened once; index_ stays null when opening failed (indexErr_ then says why).
  std::once_flag indexOnce_;
  std::unique_ptr<runnerJobIndex> index_;
  Status indexErr_;

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

std::unique_ptr<Runner> NewRunner(const std::string& baseDir, packages::PackageManager* packages,
                                  FileStore* files, EventSink* sink);

// The job's size estimate in the cache.
int64_t jobCacheSize(const JobInfo& job);
// The trimmed text as RFC 3339 (a fraction accepted), or now when it does not parse.
SystemTime parseRFC3339OrNow(std::string_view text);

}  // namespace quarnel::engine
