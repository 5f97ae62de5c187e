// The opt-in performance sampler: when QUARNEL_PERF_DIAGNOSTICS is exactly "1" at engine
// start it writes one sample line every 30 s to <base>/diagnostics/performance/samples.jsonl
// (memory and thread figures, the services' counters, the program's processes) and every
// 30 min the profiles cpu.pprof, heap.pprof, mutex.pprof and block.pprof.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quarnel::engine {

class Engine;

inline constexpr const char* kPerfDiagnosticsEnv = "QUARNEL_PERF_DIAGNOSTICS";
// The sample file is moved aside to "<name>.1" once it has reached this size.
inline constexpr int64_t kPerformanceSampleRotateBytes = 8 * 1024 * 1024;
inline constexpr size_t kPerformanceMaxRows = 100000;
inline constexpr size_t kPerformanceMaxProcesses = 2048;

// The periods and outside programs of the sampler; tests shorten the periods and pass a
// fake clock.
struct performanceSamplerOptions {
  Clock* clock = &SystemClock();
  Duration tick = std::chrono::seconds(30);
  Duration profileEvery = std::chrono::minutes(30);
  Duration cpuProfile = std::chrono::seconds(30);
  // Bounds the process listing with every descriptor count (a real-time deadline).
  std::chrono::milliseconds listingBudget{5000};
  std::string ps = "ps";
  std::string lsof = "lsof";
  // The processor profiler, loaded when the sampler starts; empty: none (a profile error).
  std::string profilerLibrary = "libprofiler.so.0";
};

// One process of the listing.
struct performanceProcess {
  int64_t pid = 0;
  int64_t parentPid = 0;
  std::string name;
  std::string kind;  // "host", "child", "webview" or "webview-unattributed"
  uint64_t rssBytes = 0;
  std::optional<double> cpuPercent;
  std::optional<uint64_t> cpuMilliseconds;  // never set on this platform
  std::optional<uint64_t> handles;          // open numbered descriptors
  std::string error;                        // why counting the descriptors failed
};

// One line of samples.jsonl.
struct performanceSample {
  SystemTime at{};
  std::string platform = "linux";
  uint64_t heapAllocBytes = 0;  // allocated heap objects (mallinfo2 uordblks + hblkhd)
  uint64_t heapInUseBytes = 0;  // heap obtained from the system (arena + hblkhd)
  int64_t threads = 1;          // live threads of the process
  std::map<std::string, int64_t> counters;
  std::optional<std::vector<performanceProcess>> processes;  // null when the listing failed
  std::string processError;
  std::string profileError;
};

// The keys in order: at, platform, heapAllocBytes, heapInUseBytes, threads, counters,
// processes, then processError and profileError only when set.
ordered_json ToJSON(const performanceSample& sample);
ordered_json ToJSON(const performanceProcess& process);

// ---- The process listing (performance_processes.cpp) ----
// Rows of `ps -axo pid=,ppid=,rss=,pcpu=,comm=`: rows with fewer than five fields or whose
// first four are not integer, integer, unsigned and decimal are skipped; rss is in KiB.
std::optional<performanceProcess> parsePerformanceProcessRow(std::string_view line);
// The program's own process ("host"), its descendants ("child", or "webview" for web-like
// names) and web-like processes outside the family ("webview-unattributed"), in listing
// order, at most 2048.
std::vector<performanceProcess> selectPerformanceProcesses(const std::vector<performanceProcess>& list, int64_t ownPid);
// The lines of `lsof -F f` that name a numbered descriptor ("f" and a digit).
uint64_t countDescriptorLines(std::string_view listing);
// Runs lsof for one process within the token.
Result<uint64_t> sampleProcessDescriptors(const CancelToken& token, int64_t pid, const std::string& lsof);
// Lists, selects and counts, all within `budget` of the token.
Result<std::vector<performanceProcess>> samplePerformanceProcesses(const CancelToken& token,
                                                                   const performanceSamplerOptions& options);

// ---- Profiles (performance_profiles.cpp) ----
// The processor profiler of the process: loaded once; the load's failure is kept.
class cpuProfiler {
 public:
  explicit cpuProfiler(const std::string& library);
  ~cpuProfiler();
  cpuProfiler(const cpuProfiler&) = delete;
  cpuProfiler& operator=(const cpuProfiler&) = delete;
  // Starts profiling into the path (an existing file keeps its mode).
  Status start(const std::string& path);
  void stop();

 private:
  void* handle_ = nullptr;
  std::string loadError_;
  int (*start_)(const char*) = nullptr;
  void (*stop_)() = nullptr;
};
// The gzip'd profile.proto documents this build writes itself.
std::string heapProfileDocument(uint64_t allocatedBytes, uint64_t heapBytes, SystemTime at);
std::string lockProfileDocument(std::string_view kind, SystemTime at);

class performanceSampler {
 public:
  performanceSampler(Engine* engine, std::string root, performanceSamplerOptions options = {});
  ~performanceSampler();
  performanceSampler(const performanceSampler&) = delete;
  performanceSampler& operator=(const performanceSampler&) = delete;

  // Starts the sampling task (once).
  void start();
  // Cancels the task and waits for it (a running processor profile ends at once); always
  // returns no error.
  Status Close();

  const std::string& root() const { return root_; }

  // The parts of one round, public for tests.
  performanceSample capture(const CancelToken& token);
  Status profiles(const CancelToken& token);
  Status append(const performanceSample& sample);

 private:
  void run(std::stop_token stop);

  // Constant after construction.
  Engine* const engine_;    // the engine whose services are sampled; not owned
  const std::string root_;  // <base>/diagnostics/performance
  const performanceSamplerOptions options_;
  std::unique_ptr<cpuProfiler> profiler_;  // loaded at start

  std::once_flag startOnce_;
  std::once_flag closeOnce_;
  std::jthread task_;  // the sampling task; joined by Close
};

// None and no error unless QUARNEL_PERF_DIAGNOSTICS is exactly "1"; otherwise makes the
// sampler's folder (0700; its error is returned) and starts the sampler.
Result<std::unique_ptr<performanceSampler>> startPerformanceSampler(Engine& engine,
                                                                    performanceSamplerOptions options = {});

}  // namespace quarnel::engine
