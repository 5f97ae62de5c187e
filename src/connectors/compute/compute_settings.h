// The fixed limits of compute transfers and jobs, and the few things tests put in place of
// the real ones (the clock of the history wait, the free-space query, smaller limits, the
// client's settings). Production code reads them through canvasComputeEnv().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "connectors/compute/comfyui_client.h"

namespace quarnel::connectors {

struct canvasComputeLimits {
  int64_t imageBytes = 256LL * 1024 * 1024;        // image uploads and outputs
  int64_t audioBytes = 2LL * 1024 * 1024 * 1024;   // audio uploads and outputs
  int64_t otherBytes = 8LL * 1024 * 1024 * 1024;   // other outputs, uploads and digests
  int64_t diskReserve = 64LL * 1024 * 1024;        // free space kept beyond a download
  int64_t uploadAnswerBytes = 1024 * 1024;         // the upload answer read
  int64_t failedUploadBodyBytes = 4096;            // kept from a failed upload's answer
  size_t maxOutputFiles = 1000;                    // output references of one run
  std::chrono::seconds historyWait{21600};         // the whole wait for a run's history
  std::chrono::milliseconds historyTick{1000};     // between two history polls
};
inline constexpr canvasComputeLimits kCanvasComputeLimits{};

struct canvasComputeEnvironment {
  canvasComputeLimits limits;
  Clock* clock = nullptr;  // none: the system clock
  // Bytes available to unprivileged users on the volume of a path; empty: statvfs.
  std::function<Result<int64_t>(const std::string& path)> availableDisk;
  canvasComfyUIClientOptions clientOptions;
};

// A copy of the settings in force.
canvasComputeEnvironment canvasComputeEnv();
// Tests: replaces the settings for the whole process (a default-made value restores them).
void setCanvasComputeEnvironmentForTest(canvasComputeEnvironment env);

}  // namespace quarnel::connectors
