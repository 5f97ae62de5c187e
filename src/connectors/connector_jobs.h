// The connector job manager: the long operations of connectors (workflow runs, uploads,
// cloud requests, speech synthesis, renders, installs) run here in the background, one
// worker per queue key, with their records persisted in jobs/state.json of the connectors
// directory. It owns the records, the queues, the restart rules, idempotent starts,
// cancellation, the recovery of remote compute jobs after a restart and pruning.
//
// Lock order: the connector manager's lock before mu_. The job manager never takes the
// connector manager's lock; onChanged runs after mu_ is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/generation_mutex.h"
#include "base/json.h"
#include "base/time.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

// Slots: unfinished jobs holding a cancel function; starts and resumes beyond it are refused.
inline constexpr size_t kConnectorJobSlots = 64;
// Retention bounds of finished jobs.
inline constexpr size_t kConnectorJobRetainedCount = 200;
inline constexpr int64_t kConnectorJobRetainedBytes = 64LL * 1024 * 1024;
inline constexpr int kConnectorJobFileSchemaVersion = 2;

// The redacted preview of a cloud HTTP response that a cloud job attaches to its record.
struct CanvasCloudHTTPResponse {
  std::map<std::string, std::string> Headers;  // omitted when empty
  int64_t StatusCode = 0;
  std::string ContentType;
  std::optional<json> Body;  // omitted when absent
  int64_t Bytes = 0;
  bool Truncated = false;  // omitted when false
};
ordered_json canvasCloudHTTPResponseToJSON(const CanvasCloudHTTPResponse& r);
Result<CanvasCloudHTTPResponse> canvasCloudHTTPResponseFromJSON(const json& v);

// One file a job produced; the families fill it, the manager copies and counts it.
struct CanvasConnectorJobOutput {
  std::string Path;
  std::string Kind;
  std::string MimeType;
  int64_t Size = 0;
  std::string SHA256;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const CanvasConnectorJobOutput&) const = default;
};

struct CanvasConnectorJobError {
  std::string Code;
  std::string Message;
  bool operator==(const CanvasConnectorJobError&) const = default;
};

// Job states.
namespace jobstate {
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCanceled = "canceled";
}  // namespace jobstate

struct CanvasConnectorJob {
  std::string ID;
  std::string ConnectorID;
  std::string CanvasID;
  std::string State;
  double Progress = 0;
  std::string Stage;
  std::string CreatedAt;   // UTC, RFC 3339 with trimmed nanoseconds
  std::string StartedAt;   // omitted when empty
  std::string FinishedAt;  // omitted when empty
  std::vector<CanvasConnectorJobOutput> Outputs;
  std::optional<CanvasCloudHTTPResponse> Response;
  std::optional<CanvasConnectorJobError> Error;

  bool unfinished() const;
};
ordered_json canvasConnectorJobToJSON(const CanvasConnectorJob& job);
Result<CanvasConnectorJob> canvasConnectorJobFromJSON(const json& v);
// A deep copy: outputs and error copied, the response through its JSON form.
CanvasConnectorJob cloneCanvasConnectorJob(const CanvasConnectorJob& job);

// Extra data of a job that the families need again later; every key omitted when empty.
struct canvasConnectorJobMetadata {
  std::string CapabilityMode;
  std::string ProviderInstanceID;
  std::string RemotePromptID;
  std::string IdempotencyKey;
  std::string RequestHash;
  std::string WorkflowID;
  std::string CanvasID;
  std::string ProjectID;
  std::string ProjectName;
  std::string ProjectRoot;
  std::string OutputDirectory;
  std::string CloudSourceJobID;
  std::string CloudRequestURL;
  bool operator==(const canvasConnectorJobMetadata&) const = default;
};
ordered_json canvasConnectorJobMetadataToJSON(const canvasConnectorJobMetadata& m);
Result<canvasConnectorJobMetadata> canvasConnectorJobMetadataFromJSON(const json& v);

// Retained-byte estimates that bound the records kept (lengths of the texts plus fixed
// per-record overheads; a string's or array's size stands for its allocated capacity so
// that the figure is the same on every build).
int64_t canvasConnectorJobRetainedBytes(const CanvasConnectorJob& job);
int64_t canvasConnectorBodyRetainedBytes(const std::optional<json>& body);

class canvasConnectorJobManager;

// What a running body gets to report through.
struct canvasConnectorJobHandle {
  canvasConnectorJobManager* manager = nullptr;
  std::string id;

  // While the job runs: progress clamped into 0..1 and, when the trimmed stage is not
  // empty, the stage. Writes the file and notifies even when the job no longer runs.
  void Update(std::string_view stage, double progress) const;
  // Stores the trimmed remote prompt id in the job's metadata and writes the file.
  void SetRemotePromptID(std::string_view remotePromptID) const;
};

// What a body returns: the files it produced and its failure (kept on failure too).
struct canvasConnectorJobResult {
  std::vector<CanvasConnectorJobOutput> outputs;
  Status status = Ok();
};
using canvasConnectorJobBody =
    std::function<canvasConnectorJobResult(const CancelToken&, const canvasConnectorJobHandle&)>;

// A start's answer: the job, and whether an earlier job was replayed or its key conflicts.
struct canvasConnectorJobStart {
  CanvasConnectorJob job;
  bool reused = false;
  bool conflict = false;
};

// Figures the performance sampler reads.
struct canvasConnectorJobCounters {
  size_t liveCancels = 0;                     // unfinished jobs holding a slot
  size_t jobsHeld = 0;                        // retained records
  std::map<std::string, size_t> queueLengths;  // waiting executions per queue key
};

class canvasConnectorJobManager {
 public:
  using ChangeCallback = std::function<void()>;

  canvasConnectorJobManager(std::string rootDir, ChangeCallback onChanged);
  // Stops every job and waits for the workers and the recovery task to end.
  ~canvasConnectorJobManager();
  canvasConnectorJobManager(const canvasConnectorJobManager&) = delete;
  canvasConnectorJobManager& operator=(const canvasConnectorJobManager&) = delete;

  const std::string& dir() const { return rootDir_; }

  // Starts; a refused start (64 slots held, or closing) comes back as a stored job in state
  // "failed", stage "rejected". The queue key defaults to the connector id.
  CanvasConnectorJob Start(std::string_view connectorID, std::string_view initialStage, canvasConnectorJobBody body,
                           std::string_view canvasID, std::string_view projectID = "",
                           std::string_view projectName = "", std::string_view projectRoot = "");
  CanvasConnectorJob StartWithQueue(std::string_view connectorID, std::string_view queueKey,
                                    std::string_view initialStage, canvasConnectorJobBody body,
                                    std::string_view canvasID, std::string_view projectID = "",
                                    std::string_view projectName = "", std::string_view projectRoot = "");
  CanvasConnectorJob StartWithQueueMetadata(std::string_view connectorID, std::string_view queueKey,
                                            std::string_view initialStage, canvasConnectorJobBody body,
                                            const CanvasConnectorToolCallContext& callContext,
                                            const canvasConnectorJobMetadata& metadata);
  // The idempotent start: a retained job of the same connector (any case), canvas and key is
  // replayed (equal request hashes) or reported as a conflict (an empty record).
  canvasConnectorJobStart StartWithQueueMetadataIdempotent(std::string_view connectorID, std::string_view queueKey,
                                                           std::string_view initialStage, canvasConnectorJobBody body,
                                                           const CanvasConnectorToolCallContext& callContext,
                                                           const canvasConnectorJobMetadata& metadata);
  // The lookup half of the idempotent start; an empty key finds nothing.
  canvasConnectorJobStart FindIdempotent(std::string_view connectorID, std::string_view canvasID,
                                         std::string_view idempotencyKey, std::string_view requestHash) const;

  std::optional<CanvasConnectorJob> Get(std::string_view connectorID, std::string_view canvasID,
                                        std::string_view jobID) const;
  // A copy of the metadata stored with the job (read under the lock); none when it has none.
  std::optional<canvasConnectorJobMetadata> Metadata(std::string_view jobID) const;
  // Newest createdAt first; cut to the limit when 0 < limit < count.
  std::vector<CanvasConnectorJob> List(std::string_view connectorID, std::string_view canvasID, int limit) const;
  bool Cancel(std::string_view connectorID, std::string_view canvasID, std::string_view jobID);
  void CancelConnector(std::string_view connectorID);
  void CancelAll();
  // Returns once no job of the connector (any for blank) is queued or running, or the
  // token's error when it ends first. A job awaiting recovery counts as unfinished.
  Status WaitIdle(const CancelToken& cancel, std::string_view connectorID) const;
  bool HasActiveProvider(std::string_view providerInstanceID) const;

  // Recovery of remote compute jobs after a restart.
  std::map<std::string, canvasConnectorJobMetadata> RecoverableComputeJobs() const;
  bool Resume(std::string_view jobID, std::string_view queueKey, canvasConnectorJobBody body);
  void setRecoveryHook(std::function<void()> hook);
  // Closing for good: starts are refused, the hook dropped, a running recovery awaited.
  void stopRecoveryHook();

  // Applies a change to the stored record (under the lock; it must not call the manager),
  // writes the file and notifies. Nothing for an unknown job.
  void update(std::string_view jobID, const std::function<void(CanvasConnectorJob&)>& change);

  canvasConnectorJobCounters Counters() const;

  // Advances with every change of the jobs (and spuriously); read without the lock.
  uint64_t stateGeneration() const { return mu_.generation(); }

 private:
  friend struct canvasConnectorJobHandle;
  friend Result<std::unique_ptr<canvasConnectorJobManager>> newCanvasConnectorJobManager(
      const std::string&, ChangeCallback);

  struct Execution {
    std::string id;
    CancelToken token;
    canvasConnectorJobBody run;
  };
  struct Worker {
    std::thread thread;
  };

  Status load();
  std::string nowText() const;
  // Appends the execution to its queue, starting the queue's worker when none serves it.
  void enqueueLocked(const std::string& queueKey, Execution execution);
  void workerLoop(std::string queueKey);
  void runExecution(Execution& execution);
  void finish(const std::string& jobID, const std::vector<CanvasConnectorJobOutput>& outputs, const Status& status);
  void requestRecoveryLocked();
  void recoveryLoop();
  void pruneLocked();
  void saveLocked() const;
  bool matchesLocked(const CanvasConnectorJob& job, std::string_view connectorID, std::string_view canvasID) const;
  void setRemotePromptID(const std::string& jobID, std::string_view remotePromptID);
  void cancelMatching(const std::function<bool(const CanvasConnectorJob&)>& match);
  // Joins the threads of workers that have ended. mu_ held exclusively.
  void reapWorkersLocked();

  // Constant after construction.
  const std::string rootDir_;        // the jobs folder (0700)
  const ChangeCallback onChanged_;   // runs after every visible change, never under mu_

  // State below is guarded by mu_.
  mutable GenerationSharedMutex mu_;
  mutable std::condition_variable_any changed_;             // signalled at every finish and cancel
  std::map<std::string, CanvasConnectorJob> jobs_;           // every retained job
  std::map<std::string, std::stop_source> cancels_;          // one per job holding a slot
  std::map<std::string, std::deque<Execution>> queues_;      // waiting runs per queue key
  std::map<std::string, std::thread> workers_;               // the worker serving each queue
  std::vector<std::thread> endedWorkers_;                    // workers that returned, to join
  int finishNotices_ = 0;  // finished jobs whose change callback has not returned yet
  std::map<std::string, canvasConnectorJobMetadata> metadata_;
  std::function<void()> recoveryHook_;
  bool recoveryRequested_ = false;
  bool recoveryRunning_ = false;   // a recovery task runs
  std::thread recoveryThread_;     // the last recovery task, joined before the next starts
  bool closing_ = false;           // set once, never cleared
  bool destroying_ = false;        // the destructor waits for the workers
};

// Makes the job manager on its folder (created 0700), loads state.json, applies the restart
// rules, prunes and writes the file back. An unreadable or undecodable file fails with
// "读取 Connector 任务状态失败: ..." (the cause kept).
Result<std::unique_ptr<canvasConnectorJobManager>> newCanvasConnectorJobManager(
    const std::string& dir, canvasConnectorJobManager::ChangeCallback onChanged);

}  // namespace quarnel::connectors
