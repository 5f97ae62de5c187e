// The live side of the speech connector: the provider and the long-lived speech worker it
// keeps, the runtime's Python running the worker script and speaking JSON Lines over its
// standard streams. This file holds the host side of that process: its environment, the
// start with its ready handshake, one exchange with cancellation, the restart when the
// compute mode changes, the single retry on the CPU after an accelerator failure, the record
// of the device in the connector state, and the stop.
//
// Lock order: workerMu_, then the connector manager's lock (recordRuntimeDevice).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/spawn.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_runtime.h"
#include "connectors/tts/tts_synthesis.h"
#include "connectors/tts/tts_voices.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// The worker's output is read in lines of at most 2 MiB through a 64 KiB buffer; a longer
// line ends the output.
inline constexpr size_t kTTSWorkerLineLimit = size_t{2} << 20;
inline constexpr size_t kTTSWorkerReadBuffer = 64 * 1024;
// The stage a job shows while it is tried again on the CPU.
inline constexpr const char* kTTSCPUFallbackStage = "accelerator unavailable; retrying on CPU";

struct canvasTTSProviderOptions {
  // How long a starting worker may take to announce itself.
  std::chrono::milliseconds readyTimeout{20000};
};

// Whether a failure on the device is tried again on the CPU: always on "mps"; on "cuda" when
// the error's text, lower-cased, names "out of memory", "cuda", "cublas" or "cudnn"; never
// on any other device (trimmed, any case).
bool canvasTTSShouldFallbackToCPU(std::string_view device, const Error& err);

class canvasTTSProvider final : public canvasConnectorRuntimeClient,
                                public std::enable_shared_from_this<canvasTTSProvider> {
 public:
  // A provider over the manager's speech runtime with no worker yet; `qualityCPU` says
  // whether the worker starts in quality mode (CPU only).
  canvasTTSProvider(canvasConnectorManager& manager, bool qualityCPU, canvasTTSProviderOptions options = {});
  // Stops a worker still running.
  ~canvasTTSProvider() override;
  canvasTTSProvider(const canvasTTSProvider&) = delete;
  canvasTTSProvider& operator=(const canvasTTSProvider&) = delete;

  // startWorkerLocked under workerMu_.
  Status startWorker(const CancelToken& ctx);
  // One request, retry included, under workerMu_ for the whole exchange: the worker's file
  // list (the "files" of its "done" answer) or the failure.
  Result<json> executeWorker(const CancelToken& ctx, const json& request, const canvasConnectorJobHandle& job);
  // Under workerMu_: marks the provider closed (no worker starts again) and stops the worker.
  Status closeWorker();

  // The worker's environment: the command runtime's host environment for the repository
  // folder with PATH, PYTHONPATH, TOKENIZERS_PARALLELISM, PYTORCH_ENABLE_MPS_FALLBACK, an
  // empty CUDA_VISIBLE_DEVICES while on the CPU and FFMPEG_PATH when an ffmpeg is found,
  // followed by QUARNEL_TTS_FORCE_CPU=1 while on the CPU.
  Result<std::vector<std::string>> ttsEnvironment() const;
  // Stores the device as the "tts" instance's runtimeDevice ("TTS worker 设备: <device>"
  // logged when it changed).
  void recordRuntimeDevice(std::string_view device);

  // ---- The connector session (tts_tools.cpp).
  // The nine tools; never fails.
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;
  // One tool call of the current Canvas project: CANVAS_PROJECT_REQUIRED without one, else
  // the tool's answer (canvasSSHResult) or its failure.
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;
  // Cancels the connector's jobs, then closes the worker under workerMu_.
  Status Close() override;

  // ---- Synthesis (tts_jobs.cpp).
  // Merges the request with the saved settings, checks the voice, the segments and the
  // output folder, and enqueues the job on the queue "tts"; every failure leaves no job.
  Result<CanvasConnectorJob> startSynthesis(const CanvasConnectorToolCallContext& project,
                                            const canvasTTSSynthesisRequest& request);

  // ---- The voice tools' methods (tts_voice_tools.cpp). The framework holds the "tts"
  // operation lock around each tool call; each method takes ttsVoiceMu itself and sends no
  // change notification. The store was prepared when the provider was made.
  // The voices in use (all with `includeDeleted`), newest updatedAt first.
  Result<std::vector<CanvasTTSVoice>> listVoices(bool includeDeleted);
  // A voice from a recording at a project-relative path. The recording is opened beneath the
  // project root and normalised from a private copy of what was opened (also on update), so
  // a folder swapped for a link after the check cannot send the read elsewhere.
  Result<CanvasTTSVoice> createVoice(const CancelToken& ctx, const CanvasConnectorToolCallContext& project,
                                     std::string_view displayName, std::string_view referenceAudioPath,
                                     std::string_view referenceText, const std::vector<std::string>& tags);
  // A voice in use edited; an empty `referenceAudioPath` keeps its recording.
  Result<CanvasTTSVoice> updateVoice(const CancelToken& ctx, const CanvasConnectorToolCallContext& project,
                                     const CanvasTTSVoiceRequest& request, std::string_view referenceAudioPath);
  // Archives (true) or restores (false).
  Result<CanvasTTSVoice> setVoiceDeleted(std::string_view voiceID, bool archived);
  // The normalising program with this provider's worker environment.
  Status normalizeReferenceAudio(const CancelToken& ctx, const std::string& source, const std::string& destination);

  // The device the last ready worker reported; read without waiting for workerMu_.
  std::string device() const;
  bool forceCPU() const { return forceCPU_.load(); }
  bool qualityCPU() const { return qualityCPU_.load(); }
  // The running worker's process id, -1 without one.
  int workerPID() const { return workerPID_.load(); }

 private:
  struct workerOutput;
  struct synthesisPlan;

  // The job body: the worker run into a staging folder moved into place; the file list.
  Result<std::vector<CanvasConnectorJobOutput>> runSynthesis(const CancelToken& ctx, const canvasConnectorJobHandle& job,
                                                             const synthesisPlan& plan);

  Status startWorkerLocked(const CancelToken& ctx);
  Result<json> executeWorkerAttemptLocked(const CancelToken& ctx, const json& request,
                                          const canvasConnectorJobHandle& job);
  Status stopWorkerLocked();
  void setDevice(std::string device);

  // Constant after construction.
  canvasConnectorManager& manager_;     // not owned
  canvasConnectorJobManager& jobs_;     // the manager's job manager, not owned
  const canvasTTSProviderOptions options_;

  // Read without workerMu_: the agent-side normaliser and the voice list ask for them while
  // a synthesis holds the lock.
  std::atomic<bool> forceCPU_{false};    // set after an accelerator failure, never cleared
  std::atomic<bool> qualityCPU_{true};   // the worker is meant to run on the CPU only
  std::atomic<int> workerPID_{-1};       // mirrors command_ for observers
  mutable std::mutex deviceMu_;
  std::string device_;                   // guarded by deviceMu_

  // Serialises every start, exchange and stop of the worker.
  std::mutex workerMu_;
  bool closed_ = false;                        // guarded by workerMu_
  std::optional<proc::Child> command_;         // guarded by workerMu_: the running worker
  UniqueFD stdin_;                             // guarded by workerMu_: its standard input
  std::shared_ptr<workerOutput> stdout_;       // guarded by workerMu_: its output, line by line
};

// The provider of a connect: CONNECTOR_RUNTIME_NOT_READY without a manager or an intact
// runtime, CONNECTOR_RUNTIME_UPDATE_FAILED when the worker refresh fails; then the saved
// compute mode, the voice store and a started worker.
Result<std::shared_ptr<canvasTTSProvider>> newCanvasTTSProvider(const CancelToken& ctx,
                                                                canvasConnectorManager* manager,
                                                                canvasTTSProviderOptions options = {});

}  // namespace quarnel::connectors
