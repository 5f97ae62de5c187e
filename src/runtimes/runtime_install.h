// Installing or repairing one platform runtime on the user's request: the managed Python
// environment first, the prerequisite runtimes, pip, the shared Node/npm and the video
// components as the runtime needs, every line streamed to the interface ("runtime:log")
// and into the runtime's log, and a final check that decides the result. Also the detection
// of all five and the one process-wide install lock that both (and the per-app environment
// install) take.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "runtimes/platform_runtime.h"
#include "runtimes/progress.h"

namespace quarnel::runtimes {

inline constexpr const char* kEventRuntimeLog = "runtime:log";
inline constexpr size_t kInstallLogLines = 200;

// One platform runtime install, one detection of all, or one per-app environment install
// at a time across the program.
std::mutex& runtimeInstallMu();

// The time limits of the install steps; tests shorten them.
struct RuntimeInstallLimits {
  std::chrono::milliseconds preparePython = std::chrono::minutes(20);
  std::chrono::milliseconds pipRun = std::chrono::minutes(30);
  std::chrono::milliseconds nodeInstall = std::chrono::minutes(20);
  std::chrono::milliseconds videoCommand = std::chrono::minutes(45);
  std::chrono::milliseconds envInstall = std::chrono::minutes(20);
};
RuntimeInstallLimits runtimeInstallLimits();
void SetRuntimeInstallLimits(RuntimeInstallLimits limits);

struct RuntimeInstallResult {
  std::string runtimeId;          // the id as passed
  std::string status;             // "installed", "builtin" or "failed"
  std::string error;              // omitted when empty
  std::vector<std::string> logs;  // at most 200, oldest dropped first
  PlatformRuntime runtime;        // the last full check
};
void to_json(json& j, const RuntimeInstallResult& r);

// Appends to a bounded log list, dropping the oldest line when it is full.
void appendBoundedLog(std::vector<std::string>& logs, std::string line, size_t limit = kInstallLogLines);

// Takes the install lock, drops the cached Python lookup, probes and records all five.
std::vector<PlatformRuntime> RuntimesDetect(const std::string& baseDir);

// Installs one runtime; errors only for an unknown id or a runtime that is not installable.
// Events go to `sink` (may be null).
Result<RuntimeInstallResult> RuntimeInstall(const std::string& baseDir, EventSink* sink,
                                            const std::string& runtimeID);

// pip for the distributions into the interpreter, streamed into the log.
Status installPythonRuntimePackages(const std::vector<std::string>& packages, const std::string& python,
                                    const RuntimeProgress& log);
// The shared managed Node/npm.
Status installManagedNodeRuntime(const RuntimeProgress& log);

}  // namespace quarnel::runtimes
