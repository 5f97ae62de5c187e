/*
 * Records the program's memory, threads, service counters and processes at a fixed tick, one JSON
 * line per sample, and refreshes profile files at a longer interval. startPerformanceSampler
 * creates the sampler only when the environment asks for it, and start launches the thread that
 * runs capture, profiles and append in turn. A profiling failure travels inside the sample, while
 * a failed append is reported to the Runner. The sampler keeps a plain pointer to the engine, so
 * the engine must outlive it.
 */
#include "engine/performance.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/staged_pins.h"
#include "commands/execution_service.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_manager.h"
#include "engine/engine.h"

namespace quarnel::engine {

namespace {

// The live threads of this process, from /proc/self/status (at least 1).
int64_t liveThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // 8 is the length of "Threads:", and strtoll skips the blank after it.
      int64_t n = std::strtoll(line.c_str() + 8, nullptr, 10);
      return n > 0 ? n : 1;
    }
  }
  return 1;
}

// Writes all of data to fd, retrying interrupted and partial writes.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", path, errno));
    }
    // A short write leaves the rest for the next turn: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

int openRetrying(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor out of child processes the program starts. On failure errno
    // is left set for the caller's message.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Creates or truncates a profile file with mode 0600 (narrowing an older file's mode too)
// and writes the document.
Status writeProfileFile(const std::string& path, std::string_view document) {
  int fd = openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  // The mode given to open applies only to a file it creates, so an existing one needs fchmod,
  // done before any content is written.
  Status st = ::fchmod(fd, 0600) == 0 ? Ok() : Status(Fail(Error::System("chmod", path, errno)));
  if (st) st = writeAll(fd, document, path);
  // Close runs whatever happened before, but an earlier error is kept. EINTR is not reported or
  // retried, since Linux has released the descriptor by then.
  if (::close(fd) != 0 && st && errno != EINTR) st = Fail(Error::System("close", path, errno));
  return st;
}

}  // namespace

ordered_json ToJSON(const performanceProcess& p) {
  ordered_json o = ordered_json::object();
  o["pid"] = p.pid;
  o["parentPid"] = p.parentPid;
  o["name"] = p.name;
  o["kind"] = p.kind;
  o["rssBytes"] = p.rssBytes;
  // Optional values are left out when unset, so a reader can tell "not measured" from a real 0.
  if (p.cpuPercent) o["cpuPercent"] = *p.cpuPercent;
  if (p.cpuMilliseconds) o["cpuMilliseconds"] = *p.cpuMilliseconds;
  if (p.handles) o["handles"] = *p.handles;
  if (!p.error.empty()) o["error"] = p.error;
  return o;
}

ordered_json ToJSON(const performanceSample& s) {
  ordered_json o = ordered_json::object();
  o["at"] = FormatRFC3339NanoUTC(s.at);
  o["platform"] = s.platform;
  o["heapAllocBytes"] = s.heapAllocBytes;
  o["heapInUseBytes"] = s.heapInUseBytes;
  o["threads"] = s.threads;
  ordered_json counters = ordered_json::object();
  for (const auto& [name, value] : s.counters) counters[name] = value;  // sorted by name
  o["counters"] = std::move(counters);
  // null means the process list could not be taken, with processError saying why; an empty array
  // means it was taken and held nothing.
  if (s.processes) {
    ordered_json list = ordered_json::array();
    for (const auto& p : *s.processes) list.push_back(ToJSON(p));
    o["processes"] = std::move(list);
  } else {
    o["processes"] = nullptr;
  }
  if (!s.processError.empty()) o["processError"] = s.processError;
  if (!s.profileError.empty()) o["profileError"] = s.profileError;
  return o;
}

performanceSampler::performanceSampler(Engine* engine, std::string root, performanceSamplerOptions options)
    : engine_(engine), root_(std::move(root)), options_(std::move(options)) {}

// Joins the thread before any member it uses is destroyed.
performanceSampler::~performanceSampler() { (void)Close(); }

void performanceSampler::start() {
  // A second call does nothing, so there is one thread at most. The profiler is created before the
  // thread starts, which lets run use it without a lock.
  std::call_once(startOnce_, [this] {
    // Loaded only now, so that nothing of the profiler is in the process unless sampling.
    profiler_ = std::make_unique<cpuProfiler>(options_.profilerLibrary);
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  });
}

Status performanceSampler::Close() {
  std::call_once(closeOnce_, [this] {
    if (task_.joinable()) {
      // The stop request also ends the sleeps in run and profiles, which were given the same stop
      // token. Calling Close from the sampling thread would make it join itself.
      task_.request_stop();
      task_.join();
    }
  });
  return Ok();
}

performanceSample performanceSampler::capture(const CancelToken& token) {
  performanceSample s;
  // hblkhd counts blocks mapped on their own and is not part of uordblks or arena, so it is added
  // to both. With arena 10 MiB, uordblks 6 MiB and hblkhd 4 MiB, allocated is 10 MiB and in use 14
  // MiB; the second includes free space the allocator holds.
  struct mallinfo2 mi = ::mallinfo2();
  s.heapAllocBytes = mi.uordblks + mi.hblkhd;
  s.heapInUseBytes = mi.arena + mi.hblkhd;
  s.at = options_.clock->Now();
  s.threads = liveThreads();

  // Each service under its own lock, one after the other.
  if (engine_ != nullptr && engine_->Runner) {
    auto c = engine_->Runner->counters();
    s.counters["activeJobs"] = c.activeJobs;
    s.counters["cachedJobs"] = c.cachedJobs;
    s.counters["cachedJobBytes"] = c.cacheBytes;
  }
  if (engine_ != nullptr && engine_->Files) {
    s.counters["cachedStagedMetadata"] = static_cast<int64_t>(engine_->Files->cachedMetadataCount());
  }
  if (engine_ != nullptr) {
    StagedPinStats pins = stagedPinStats();
    s.counters["stagedReaderDirectories"] = pins.directories;
    if (pins.directories > 0) s.counters["stagedReaders"] = pins.readers;
  }
  if (engine_ != nullptr && engine_->Canvas) {
    auto c = engine_->Canvas->performanceCounters();
    s.counters["loadedProjects"] = c.loadedProjects;
    s.counters["previews"] = c.previews;
    s.counters["activeMCPCalls"] = c.activeMCPCalls;
    s.counters["projectSnapshots"] = c.projectSnapshots;
    if (c.writerQueue) s.counters["canvasWriterQueue"] = *c.writerQueue;
    if (auto* connectors = engine_->Canvas->connectorManager(); connectors != nullptr) {
      auto jobs = connectors->jobs().Counters();
      s.counters["connectorAdmitted"] = static_cast<int64_t>(jobs.liveCancels);
      s.counters["connectorCachedJobs"] = static_cast<int64_t>(jobs.jobsHeld);
      // Sums all queues: lengths 2 and 3 give 5. With no queues the counter is omitted.
      if (!jobs.queueLengths.empty()) {
        int64_t queued = 0;
        for (const auto& [key, n] : jobs.queueLengths) queued += static_cast<int64_t>(n);
        s.counters["connectorQueued"] = queued;
      }
    }
    if (auto* commands = engine_->Canvas->commandRuntime(); commands != nullptr) {
      auto c2 = commands->counters();
      s.counters["managedProcesses"] = c2.managedProcesses;
      s.counters["foregroundCommands"] = c2.foregroundCommands;
    }
  }

  // A failed listing costs only the process part; the memory figures and counters already gathered
  // are still returned.
  auto listed = samplePerformanceProcesses(token, options_);
  if (listed) {
    s.processes = std::move(*listed);
  } else {
    s.processError = listed.error().text();
  }
  return s;
}

// Blocks the sampling thread for the length of the CPU profile. Failures are collected, so one
// file that cannot be written does not keep the others from being refreshed.
Status performanceSampler::profiles(const CancelToken& token) {
  std::vector<Error> failures;
  const std::string cpuPath = path::Join({root_, "cpu.pprof"});
  // The file exists with mode 0600 before the profiler opens it (it would create it 0666
  // less the mask) and keeps that mode when the profiler truncates it.
  if (auto st = writeProfileFile(cpuPath, ""); !st) {
    failures.push_back(st.error());
  } else if (auto started = profiler_ ? profiler_->start(cpuPath) : Status(Fail("cpu profile: no profiler"));
             !started) {
    failures.push_back(started.error());
  } else {
    // This sleep is the profiled time span. A stop request cuts it short, and the profiler is
    // still stopped afterwards, so it does not run on.
    options_.clock->SleepFor(options_.cpuProfile, token.stop_token());
    profiler_->stop();
  }

  // Read afresh, because the CPU profile has just taken time and the sample's figures are older.
  // All three documents share one timestamp.
  struct mallinfo2 mi = ::mallinfo2();
  const SystemTime now = options_.clock->Now();
  const std::pair<const char*, std::string> documents[] = {
      {"heap", heapProfileDocument(mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, now)},
      {"mutex", lockProfileDocument("mutex", now)},
      {"block", lockProfileDocument("block", now)},
  };
  for (const auto& [name, document] : documents) {
    if (auto st = writeProfileFile(path::Join({root_, std::string(name) + ".pprof"}), document); !st) {
      failures.push_back(st.error());
    }
  }
  if (failures.empty()) return Ok();
  return Fail(Error::Join(failures));
}

Status performanceSampler::append(const performanceSample& sample) {
  const std::string file = path::Join({root_, "samples.jsonl"});
  struct stat st {};
  // The size is checked before writing, so a file can pass the limit by its last line. One older
  // file is kept, and a failed stat, as on the first run, skips rotation.
  if (::stat(file.c_str(), &st) == 0 && st.st_size >= kPerformanceSampleRotateBytes) {
    const std::string older = file + ".1";
    (void)::unlink(older.c_str());
    // Returning here drops this sample, so a file that cannot be rotated does not keep growing.
    if (::rename(file.c_str(), older.c_str()) != 0) return Fail(Error::System("rename", file, errno));
  }
  // Opened only after the rename, so the line goes to the new file and not to the older one.
  int fd = openRetrying(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  Status written = writeAll(fd, EncodeJSON(ToJSON(sample), -1) + "\n", file);
  if (::close(fd) != 0 && written && errno != EINTR) written = Fail(Error::System("close", file, errno));
  return written;
}

void performanceSampler::run(std::stop_token stop) {
  const CancelToken token(stop);
  Clock& clock = *options_.clock;
  std::optional<SystemTime> nextProfiles;  // none: at the first sample
  for (;;) {
    const SystemTime round = clock.Now();
    performanceSample sample = capture(token);
    // The next profile time counts from the end of the last one, so the time spent profiling is
    // not part of the interval.
    if (!nextProfiles || clock.Now() >= *nextProfiles) {
      // Profiles run before append so that their error lands in the same round's line.
      if (auto st = profiles(token); !st) sample.profileError = st.error().text();
      nextProfiles = clock.Now() + options_.profileEvery;
    }
    if (auto st = append(sample); !st) {
      if (engine_ != nullptr && engine_->Runner) engine_->Runner->reportPersistenceError(st.error());
    }
    // Tested after append, so a stop during the round still leaves that round's sample on disk.
    if (stop.stop_requested()) return;
    // The next tick: a round that took longer than a tick starts the next one at once, so
    // missed ticks do not pile up beyond one.
    const Duration spent = clock.Now() - round;
    // With a tick of 10 s, a round of 4 s sleeps for 6 s and a round of 12 s does not sleep.
    if (spent < options_.tick) {
      if (!clock.SleepFor(options_.tick - spent, stop)) return;
    }
    if (stop.stop_requested()) return;
  }
}

// Success can carry a null pointer, which means diagnostics are off, so callers must test the
// pointer as well as the result. An error means the folder could not be made.
Result<std::unique_ptr<performanceSampler>> startPerformanceSampler(Engine& engine,
                                                                    performanceSamplerOptions options) {
  const char* v = std::getenv(kPerfDiagnosticsEnv);
  // Only the exact text "1" switches sampling on; "true" or "1 " does not.
  if (v == nullptr || std::string_view(v) != "1") return nullptr;
  std::string root = path::Join({engine.BaseDir, "diagnostics", "performance"});
  // Diagnostics describe the user's machine and processes: private to the user.
  if (auto st = MkdirAll(root, 0700); !st) return Fail(st.error());
  log::Info(fmt::format("performance diagnostics enabled: {}", root));
  auto sampler = std::make_unique<performanceSampler>(&engine, std::move(root), std::move(options));
  sampler->start();
  return sampler;
}

}  // namespace quarnel::engine
