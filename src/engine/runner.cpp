#include "engine/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "commands/process_container.h"
#include "commands/sandbox.h"
#include "engine/file_store.h"
#include "engine/job_contract.h"
#include "engine/resource_ledger.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Time after the process has ended (or the job was cancelled) that the output readers get
// before their pipes are abandoned.
constexpr auto kPipeGrace = std::chrono::seconds(3);

constexpr const char* kPreviewTruncated = " …[log preview truncated; full stream is in job log]";
constexpr const char* kCaptureLimited =
    " [Host capture limited to 8 MiB; use result files for larger payloads]";

// Runs a function when the scope ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    if (fn_) fn_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> fn_;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void runnerWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the log file is best effort; capture and events go on
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<int> createLogFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", p, errno));
  return fd;
}

bool isCancellation(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->message() == kContextCanceled) return true;
  }
  return false;
}

int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

}  // namespace

// ---- capture ----

std::string jobOutputCapture::addChunk(const std::string& stream, std::string_view piece) {
  std::lock_guard lock(mu_);
  bool isErr = stream == "stderr";
  std::string& target = isErr ? stderr_ : stdout_;
  bool& truncated = isErr ? stderrTruncated_ : stdoutTruncated_;
  if (target.size() < kJobCaptureLimit) {
    target.append(piece.substr(0, kJobCaptureLimit - target.size()));
  }
  std::string preview(piece);
  if (!preview.empty() && preview.back() == '\n') preview.pop_back();
  if (preview.size() > kJobPreviewBytes) {
    preview.resize(kJobPreviewBytes);
    preview += kPreviewTruncated;
  }
  if (target.size() >= kJobCaptureLimit && !truncated) {
    preview += kCaptureLimited;
    truncated = true;
  }
  if (logs_.size() >= kJobPreviewLines) logs_.pop_front();
  logs_.push_back(stream + ": " + preview);
  return preview;
}

jobOutputCapture::Snapshot jobOutputCapture::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{stdout_, stderr_, std::vector<std::string>(logs_.begin(), logs_.end())};
}

// ---- construction ----

Runner::Runner(std::string baseDir, packages::PackageManager* packages, FileStore* files,
               EventSink* sink)
    : baseDir_(std::move(baseDir)),
      jobsDir_(path::Join({baseDir_, "jobs"})),
      packages_(packages),
      files_(files),
      sink_(sink) {}

Runner::~Runner() { (void)Close(); }

std::unique_ptr<Runner> NewRunner(const std::string& baseDir, packages::PackageManager* packages,
                                  FileStore* files, EventSink* sink) {
  return std::make_unique<Runner>(baseDir, packages, files, sink);
}

bool Runner::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Runner::Counters Runner::counters() const {
  std::lock_guard lock(mu_);
  return Counters{static_cast<int64_t>(cancel_.size()), static_cast<int64_t>(jobs_.size()), cacheBytes_};
}

SystemTime parseRFC3339OrNow(std::string_view text) {
  auto t = ParseRFC3339(TrimSpace(text));
  if (!t) return std::chrono::system_clock::now();
  return *t;
}

// ---- events ----

void Runner::emit(std::string_view name, const json& payload) {
  if (sink_ != nullptr) sink_->Emit(name, payload);
}

void Runner::emitPair(std::string_view name, const json& payload, std::string_view twin, const json& twinPayload) {
  if (sink_ == nullptr) return;
  std::lock_guard lock(emitMu_);
  sink_->Emit(name, payload);
  sink_->Emit(twin, twinPayload);
}

void Runner::emitStarted(const JobInfo& job) {
  if (sink_ == nullptr) return;
  emitPair("job:started", json(ToJSON(job)), "job.started", json{{"type", "job.started"}, {"jobId", job.id}});
}

void Runner::emitLog(const std::string& jobId, const std::string& stream, const std::string& line) {
  if (sink_ == nullptr) return;
  std::string twin = "job." + stream;
  emitPair("job:log", json{{"id", jobId}, {"stream", stream}, {"line", line}}, twin,
           json{{"type", twin}, {"jobId", jobId}, {"message", line}});
}

void Runner::emitFile(const std::string& jobId, const ResultFile& file) {
  if (sink_ == nullptr) return;
  emit("job.file", json{{"type", "job.file"}, {"jobId", jobId}, {"file", json(ToJSON(file))}});
}

void Runner::emitCompleted(const JobInfo& job) {
  if (sink_ == nullptr) return;
  json record(ToJSON(job));
  emitPair("job:completed", record, "job.completed", json{{"type", "job.completed"}, {"jobId", job.id}, {"result", record}});
}

void Runner::emitFailed(const JobInfo& job) {
  if (sink_ == nullptr) return;
  emitPair("job:failed", json(ToJSON(job)), "job.failed",
           json{{"type", "job.failed"}, {"jobId", job.id}, {"error", json{{"code", "JOB_FAILED"}, {"message", job.error}}}});
}

void Runner::emitCancelled(const JobInfo& job) {
  if (sink_ == nullptr) return;
  emitPair("job:cancelled", json(ToJSON(job)), "job.cancelled", json{{"type", "job.cancelled"}, {"jobId", job.id}});
}

void Runner::reportPersistenceError(const Error& error) {
  if (sink_ == nullptr) return;
  emit("runtime:log", json{{"level", "error"}, {"message", "Job metadata/index: " + error.text()}});
}

// ---- records ----

Result<JobInfo> Runner::readPersistedJob(const std::string& jobId) const {
  if (!validResourceAppID(jobId)) return Fail("任务ID非法");
  auto v = ReadJSONFile(path::Join({jobsDir_, jobId, "job.json"}));
  // A job that is not there is named by its id: the path of the jobs folder is the host's.
  // The file system's error stays the cause (a missing job still reads as one).
  if (!v && v.error().IsNotExist()) {
    return Fail(Error(fmt::format("任务不存在: {}", ClipForMessage(jobId))).WithCause(std::move(v.error())));
  }
  if (!v) return Fail(v.error());
  return JobInfoFromJSON(*v);
}

Status Runner::writeJobMetadata(const JobInfo& job) const {
  std::string dir = path::Join({jobsDir_, job.id});
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  return WriteFileAtomic(path::Join({dir, "job.json"}), EncodeJSON(ToJSON(job), 2), 0600);
}

void Runner::persistAndRemember(const JobInfo& job) {
  std::function<void(bool)> endPublication;
  Status refErr = Ok();
  if (files_ != nullptr) {
    endPublication = files_->beginJobReferencePublication();
    refErr = files_->recordJobReferences(job);
  }
  Status written = writeJobMetadata(job);
  {
    std::lock_guard lock(mu_);
    rememberJobLocked(job);
  }
  if (!refErr) reportPersistenceError(refErr.error());
  if (!written) {
    reportPersistenceError(written.error());
  } else if (auto st = ensureJobIndex(); !st) {
    reportPersistenceError(st.error());
  } else if (auto rec = index_->record(job); !rec) {
    reportPersistenceError(rec.error());
  }
  if (endPublication) endPublication(!refErr);
}

JobInfo Runner::failBeforeStart(const Error& error, JobInfo& job) {
  job.status = isCancellation(error) ? kJobCancelled : kJobFailed;
  job.ok = false;
  job.error = error.text();
  auto now = std::chrono::system_clock::now();
  job.endedAt = FormatRFC3339(now);
  job.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - parseRFC3339OrNow(job.startedAt)).count();
  job.exitCode = -1;
  persistAndRemember(job);
  emitFailed(job);
  return job;
}

Result<std::vector<std::string>> Runner::materializeInputs(const std::vector<std::string>& ids,
                                                           const std::string& inputDir) {
  std::vector<std::string> paths;
  if (ids.empty()) return paths;
  if (files_ == nullptr) return Fail("暂存资源服务不可用");
  // Every staged directory stays pinned until the whole copy has ended, so none of them is
  // reclaimed while it is read.
  std::vector<StagedPathRelease> pins;
  for (size_t k = 0; k < ids.size(); ++k) {
    auto staged = files_->Get(ids[k]);
    if (!staged) return Fail(staged.error());
    auto pin = AcquireStagedPath(staged->path);
    if (!pin) return Fail(pin.error());
    pins.push_back(std::move(*pin));
    auto dest = safeJoin(inputDir, {fmt::format("{:03d}_{}", k + 1, path::Base(staged->name))});
    if (!dest) return Fail(dest.error());
    if (auto st = copyFile(staged->path, *dest); !st) return Fail(st.error());
    paths.push_back(std::move(*dest));
  }
  return paths;
}

// ---- running a job ----

struct Runner::RunContext {
  CancelToken token;              // the job's token
  std::stop_source* stop = nullptr;  // its stop source (cancellation, not the deadline)
  std::string executable;         // as resolved and recorded in `command`
  std::string program;            // what is started: the executable, looked up when bare
  std::vector<std::string> args;  // without the executable
  std::string cwd;
  JobEnvPaths envPaths;
  SteadyClock::time_point started;
};

Result<JobInfo> Runner::Run(const CancelToken& cancel, const JobRequest& request) {
  return runWithOptions(cancel, false, false, request);
}

Result<JobInfo> Runner::runWithOptions(const CancelToken& cancel, bool cleanInputs, bool cleanWork,
                                       const JobRequest& request) {
  // Refuse once closed; otherwise count the run until it has left.
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("任务执行器已关闭");
    std::lock_guard w(waitMu_);
    ++running_;
  }
  Deferred leaveWait([this] {
    std::lock_guard w(waitMu_);
    --running_;
    waitCv_.notify_all();
  });

  // The job's token: a child of the caller's, linked to the runner's shutdown.
  // Copies of a stop source share its state, so the cancel function stays valid after the
  // run has left, whoever still holds it.
  std::stop_source jobStop;
  Deferred cancelToken([jobStop]() mutable { jobStop.request_stop(); });
  std::function<void()> stopJob = [jobStop]() mutable { jobStop.request_stop(); };
  std::stop_callback<std::function<void()>> fromCaller(cancel.stop_token(), stopJob);
  std::stop_callback<std::function<void()>> fromShutdown(shutdown_.get_token(), stopJob);
  RunContext ctx;
  ctx.token = cancel.deadline() ? CancelToken(jobStop.get_token(), *cancel.deadline())
                                : CancelToken(jobStop.get_token());
  ctx.stop = &jobStop;

  // A token that is already done.
  if (ctx.token.Done()) return Fail(ctx.token.Err());

  // The request, the app's declaration and the app's folder.
  if (request.appId.empty()) return Fail("appId 不能为空");
  std::string commandId = request.commandId.empty() ? "process" : request.commandId;
  auto manifest = packages_->LoadManifest(request.appId);
  if (!manifest) return Fail(manifest.error());
  auto found = manifest->commands.find(commandId);
  if (found == manifest->commands.end()) {
    return Fail(fmt::format("应用 {} 未声明 command: {}", ClipForMessage(request.appId), ClipForMessage(commandId)));
  }
  const packages::CommandSpec& spec = found->second;
  if (auto st = validateRequestArgs(request.args, spec); !st) return Fail(st.error());
  auto appDir = safeJoin(packages_->appsDir(), {request.appId});
  if (!appDir) return Fail(appDir.error());

  // The job's identity, layout and start time.
  auto jobId = randomID("job");
  if (!jobId) return Fail(jobId.error());
  std::string jobDir = path::Join({jobsDir_, *jobId});
  JobInfo job;
  job.id = *jobId;
  job.appId = request.appId;
  job.commandId = commandId;
  job.status = kJobRunning;
  job.inputDir = path::Join({jobDir, "input"});
  job.outputDir = path::Join({jobDir, "output"});
  job.workDir = path::Join({jobDir, "work"});
  job.resultJson = path::Join({job.outputDir, "result.json"});
  job.startedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
  ctx.started = SteadyClock::now();

  // The folders; a failure leaves no job record.
  for (const auto& dir : {job.inputDir, job.outputDir, job.workDir}) {
    if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  }

  // From here on the scratch folders are cleaned on every way out, from the final record.
  Deferred cleanScratch([&] { cleanTransientScratch(cleanInputs, cleanWork, job); });

  // Inputs.
  auto inputs = materializeInputs(request.inputFileIds, job.inputDir);
  if (!inputs) return failBeforeStart(inputs.error(), job);

  // Arguments.
  ctx.args = buildCommandArgs(*inputs, job.outputDir, job.resultJson, spec, request);

  // Working folder.
  if (spec.workingDir.empty() || spec.workingDir == ".") {
    ctx.cwd = *appDir;
  } else {
    auto cwd = safeJoin(*appDir, {spec.workingDir});
    if (!cwd) return failBeforeStart(cwd.error(), job);
    ctx.cwd = *cwd;
  }

  // The executable. A name the lookup hands back unchanged is started as declared: a
  // bare name from the program's own search path, a relative path from the working folder.
  auto exe = runtimes::ResolveExecutable(spec.executable);
  if (!exe) return failBeforeStart(exe.error(), job);
  ctx.executable = *exe;
  ctx.program = *exe;
  if (ctx.program.find('/') == std::string::npos) {
    auto looked = LookPath(ctx.program);
    if (!looked) return failBeforeStart(looked.error(), job);
    ctx.program = *looked;
  }

  // What is about to start.
  job.cwd = ctx.cwd;
  job.command = {ctx.executable};
  job.command.insert(job.command.end(), ctx.args.begin(), ctx.args.end());

  // Register the job; on every way out it is unregistered and the cache trimmed.
  {
    std::lock_guard lock(mu_);
    cancel_[job.id] = stopJob;
    jobs_[job.id] = job;
  }
  Deferred unregister([this, id = job.id, jobStop]() mutable {
    jobStop.request_stop();
    std::lock_guard lock(mu_);
    cancel_.erase(id);
    trimJobCacheLocked();
  });

  ctx.envPaths = JobEnvPaths{job.id,        job.appId,     *appDir,      jobDir,
                             job.inputDir, job.outputDir, job.workDir, job.resultJson};
  return runProcess(ctx, job);
}

JobInfo Runner::runProcess(RunContext& ctx, JobInfo& job) {
  // The child's environment and the two log files.
  std::vector<std::string> env = buildJobEnv(ctx.envPaths);
  int stdoutLog = -1, stderrLog = -1;
  Deferred closeLogs([&] {
    closeFd(stdoutLog);
    closeFd(stderrLog);
  });
  auto outLog = createLogFile(path::Join({job.outputDir, "job.stdout.log"}));
  if (!outLog) return failBeforeStart(outLog.error(), job);
  stdoutLog = *outLog;
  auto errLog = createLogFile(path::Join({job.outputDir, "job.stderr.log"}));
  if (!errLog) return failBeforeStart(errLog.error(), job);
  stderrLog = *errLog;

  // Tells the output readers to give up on pipes that stay open after the grace period (a
  // descendant that left the group still holding them).
  int abortFd = ::eventfd(0, EFD_CLOEXEC);
  if (abortFd < 0) return failBeforeStart(Error::System("eventfd", errno), job);
  Deferred closeAbort([&abortFd] { closeFd(abortFd); });

  // Start it, in a session of its own (which is also a process group of its own), without a
  // controlling terminal to read or push input into. A start refused because the job was
  // cancelled meanwhile ends as "cancelled".
  if (ctx.token.Done()) return failBeforeStart(ctx.token.Err(), job);
  // Nothing the job starts outlives it: its process container ends with it.
  auto container = commands::newCommandRuntimeProcessContainer();
  if (!container) return failBeforeStart(container.error(), job);
  Deferred closeContainer([&container] { (void)(*container)->Close(); });
  proc::SpawnOptions options;
  options.path = ctx.program;
  options.argv = {ctx.executable};
  options.argv.insert(options.argv.end(), ctx.args.begin(), ctx.args.end());
  if (const std::string launcher = (*container)->launcher(); !launcher.empty()) {
    // The launcher kills everything at a terminate signal: a cancel ends the job at once.
    std::vector<std::string> argv = {launcher, "--kill-on-term", "--argv0", ctx.executable, "--", ctx.program};
    argv.insert(argv.end(), ctx.args.begin(), ctx.args.end());
    options.path = launcher;
    options.argv = std::move(argv);
  }
  options.cgroup_fd = (*container)->cgroupFd();
  options.env = std::move(env);
  options.cwd = ctx.cwd;
  options.new_session = true;
  options.stdin_mode = proc::Stdio::kNull;
  options.stdout_mode = proc::Stdio::kPipe;
  options.stderr_mode = proc::Stdio::kPipe;
  auto child = proc::Spawn(options);
  if (!child) return failBeforeStart(child.error(), job);
  const int pid = child->pid();

  // Cancelling the job kills its whole process group and its container.
  commands::commandRuntimeProcessContainer* held = container->get();
  std::optional<std::stop_callback<std::function<void()>>> killOnCancel;
  killOnCancel.emplace(ctx.stop->get_token(), std::function<void()>([held, pid] { (void)held->Kill(pid); }));

  // The running record and its announcement.
  persistAndRemember(job);
  emitStarted(job);

  // Two readers share the capture.
  jobOutputCapture capture;
  std::mutex readersMu;
  std::condition_variable readersCv;
  int readersLeft = 2;
  auto reader = [&](std::string stream, int fd, int logFd) {
    std::string buf;
    std::vector<char> chunk(kJobPieceBytes);
    auto handle = [&](std::string_view piece, const std::string& name, bool toLog) {
      if (piece.empty()) return;
      if (toLog) runnerWriteAll(logFd, piece);
      std::string preview = capture.addChunk(name, piece);
      emitLog(job.id, name, preview);
    };
    // Hands on every complete piece: a line, or 64 KiB of a longer one.
    auto drain = [&] {
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', start);
        size_t end;
        if (nl != std::string::npos && nl - start < kJobPieceBytes) {
          end = nl + 1;
        } else if (buf.size() - start >= kJobPieceBytes) {
          end = start + kJobPieceBytes;
        } else {
          break;
        }
        handle(std::string_view(buf).substr(start, end - start), stream, true);
        start = end;
      }
      buf.erase(0, start);
    };
    std::string readError;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {abortFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        readError = Error::System("poll " + stream, errno).text();
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        readError = fmt::format("read {}: output pipe still open {}s after the process ended",
                                stream, std::chrono::seconds(kPipeGrace).count());
        break;
      }
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        readError = Error::System("read " + stream, errno).text();
        break;
      }
      if (got == 0) break;
      buf.append(chunk.data(), static_cast<size_t>(got));
      drain();
    }
    handle(buf, stream, true);  // the rest before the end of the stream
    if (!readError.empty()) handle("Host log reader: " + readError + "\n", "stderr", false);
    ::close(fd);
    std::lock_guard lock(readersMu);
    --readersLeft;
    readersCv.notify_all();
  };
  std::thread outReader(reader, "stdout", child->ReleaseStdout(), stdoutLog);
  std::thread errReader(reader, "stderr", child->ReleaseStderr(), stderrLog);

  // Wait for the process (killing it when the caller's deadline passes), then for what
  // is left of its group, then for both readers (at most the grace period).
  Result<proc::ExitStatus> waited = Fail("wait: not started");
  for (;;) {
    auto left = ctx.token.Remaining();
    if (!left) {
      waited = child->Wait();
      break;
    }
    auto r = child->WaitFor(std::max(*left, std::chrono::milliseconds(1)));
    if (!r) {
      waited = Fail(r.error());
      break;
    }
    if (*r) {
      waited = **r;
      break;
    }
    if (ctx.token.Expired()) {
      (void)held->Kill(pid);
      waited = child->Wait();
      break;
    }
  }
  killOnCancel.reset();
  (void)commands::TerminateProcessTree(pid, true);
  // What left the group goes with the container, before the readers wait for its pipes.
  (void)held->Close();
  {
    std::unique_lock lock(readersMu);
    if (!readersCv.wait_for(lock, kPipeGrace, [&] { return readersLeft == 0; })) {
      uint64_t one = 1;
      (void)!::write(abortFd, &one, sizeof one);
    }
  }
  outReader.join();
  errReader.join();

  // The captured output, the timing, the exit and the result.
  auto snap = capture.snapshot();
  job.stdoutText = std::move(snap.stdoutText);
  job.stderrText = std::move(snap.stderrText);
  job.logs = std::move(snap.logs);
  job.endedAt = FormatRFC3339(std::chrono::system_clock::now());
  job.durationMs = millisSince(ctx.started);
  job.exitCode = commandExitCode(waited);
  bool clean = waited && waited->Success();
  JobResult result = finalizeResult(job.resultJson, job.outputDir, clean);
  job.files = result.files;
  job.ok = result.ok;
  job.error = result.error;
  job.result = std::move(result);

  // The final status, first match wins.
  if (ctx.stop->stop_requested()) {
    job.status = kJobCancelled;
    job.ok = false;
    if (TrimSpace(job.error).empty()) job.error = "任务已取消";
  } else if (!clean) {
    job.status = kJobFailed;
    job.ok = false;
    if (TrimSpace(job.error).empty()) job.error = waited ? waited->String() : waited.error().text();
  } else if (job.result->ok) {
    job.status = kJobCompleted;
    job.ok = true;
  } else {
    job.status = kJobFailed;
    job.ok = false;
    if (TrimSpace(job.error).empty()) {
      job.error = TrimSpace(job.result->error).empty() ? "任务执行失败" : job.result->error;
    }
  }

  // Record and announce.
  persistAndRemember(job);
  if (job.status == kJobCancelled) {
    emitCancelled(job);
  } else if (job.status == kJobCompleted) {
    for (const auto& f : job.files) emitFile(job.id, f);
    emitCompleted(job);
  } else {
    emitFailed(job);
  }
  return job;
}

// ---- operations on jobs ----

Status Runner::Cancel(const std::string& jobId) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(jobId);
    if (it != cancel_.end()) fn = it->second;
  }
  if (!fn) return Fail(fmt::format("任务不存在或已结束: {}", ClipForMessage(jobId)));
  fn();
  return Ok();
}

int Runner::CancelByApp(const std::string& appId) {
  std::string app = TrimSpace(appId);
  if (app.empty()) return 0;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : cancel_) {
      auto it = jobs_.find(id);
      if (it != jobs_.end() && it->second.appId == app) fns.push_back(fn);
    }
  }
  for (auto& fn : fns) fn();
  return static_cast<int>(fns.size());
}

Result<JobInfo> Runner::Get(const std::string& jobId) {
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(jobId); it != jobs_.end()) return it->second;
  }
  auto job = readPersistedJob(jobId);
  if (!job) return job;
  if (job->status == kJobRunning) {
    bool ours;
    {
      std::lock_guard lock(mu_);
      ours = cancel_.count(jobId) > 0;
    }
    if (!ours) {
      // Left "running" by a program that has since ended: nothing runs it any more.
      job->status = kJobFailed;
      job->ok = false;
      job->exitCode = -1;
      job->error = kJobInterruptedMessage;
    }
  }
  return job;
}

namespace {

// The whole file up to the bound; of a larger file its first and last halves of the bound,
// with a note in between. A file that cannot be read counts as empty.
std::string readBoundedLog(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Deferred closer([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  int64_t size = st.st_size;
  if (size <= kJobLogReadLimit) return readFileRange(fd, 0, size);
  int64_t half = kJobLogReadLimit / 2;
  return readFileRange(fd, 0, half) +
         fmt::format("\n…[{} bytes of the job log left out here; the full stream is in {}]…\n",
                     size - 2 * half, p) +
         readFileRange(fd, size - half, half);
}

}  // namespace

Result<JobLogs> Runner::GetLogs(const std::string& jobId) {
  auto job = Get(jobId);
  if (!job) return Fail(job.error());
  JobLogs logs;
  logs.jobId = jobId;
  logs.stdoutText = readBoundedLog(path::Join({job->outputDir, "job.stdout.log"}));
  logs.stderrText = readBoundedLog(path::Join({job->outputDir, "job.stderr.log"}));
  logs.logs = job->logs.empty() ? mergeLogLines(logs.stdoutText, logs.stderrText) : job->logs;
  logs.exitCode = job->exitCode;
  return logs;
}

}  // namespace quarnel::engine
