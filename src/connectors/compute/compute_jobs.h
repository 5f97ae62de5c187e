// Workflow runs and uploads as idempotent connector jobs: the starters, the job bodies
// (submission once, the history wait, output collection with result.json, uploads), and
// the recovery of runs whose submission the server accepted before a restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// The workflow-run request as fingerprinted (fields in this order).
struct canvasComputeRunRequest {
  std::string ServerID;         // "serverId"
  std::string TemplateID;       // "templateId"
  std::optional<json> Workflow;  // "workflow", left out when absent
  std::string OutputDirectory;  // "outputDirectory", left out when empty
  std::string IdempotencyKey;   // "idempotencyKey"
};
struct canvasComputeUploadRequest {
  std::string ServerID;        // "serverId"
  std::string Path;            // "path"
  std::string IdempotencyKey;  // "idempotencyKey"
};

// One output file a history entry names.
struct canvasComfyOutputRef {
  std::string Filename;
  std::string Subfolder;
  std::string Type;  // "output" or "temp"
  std::string Kind;
  bool operator==(const canvasComfyOutputRef&) const = default;
};

// The compact JSON text that is fingerprinted: record fields in declared order, object keys
// in byte order, exact numbers as written. It is stored with jobs and must never change.
std::string computeFingerprintText(const canvasComputeRunRequest& r);
std::string computeFingerprintText(const canvasComputeUploadRequest& r, std::string_view sha256);
// Lower-case hexadecimal SHA-256 of that text.
std::string computeFingerprint(std::string_view fingerprintText);

// SHA-256 of a regular file of at most 8 GiB, opened once without blocking on a FIFO.
Result<std::string> computeFileDigest(const std::string& absolutePath);

// "image", "video", "audio", "model3d" or "file" by the extension (with its dot, any case).
std::string computeFileKind(std::string_view ext);

// The output files of a history entry, depth first in byte order of member names.
Result<std::vector<canvasComfyOutputRef>> canvasComputeOutputRefs(const json& entry);

// The job's response: the preview of an HTTP error in the chain (else unchanged), or of a
// value as a 200 JSON answer with the token masked.
void computeSetHTTPError(const canvasConnectorJobHandle& job, const Error& err);
void computeSetResponse(const canvasConnectorJobHandle& job, const json& value, std::string_view token);

// Writes JSON bytes through a temporary file and publishComputeFile.
Status saveComputeJSON(const std::string& target, std::string_view bytes);
// The same as `name` of the folder open at `dirfd` (shown as `shownDir`), through its handle.
Status saveComputeJSONAt(int dirfd, const std::string& shownDir, const std::string& name, std::string_view bytes);

// The wait for a prompt's final history entry: a poll every tick on the compute clock, the
// progress messages (when given) moving the job, at most the history bound.
Result<json> waitForHistory(const canvasComfyUIClient& client, const CancelToken& cancel, std::string_view promptID,
                            canvasComputeMessageQueue* messages, const canvasConnectorJobHandle& job);

// Downloads every output of the entry into <outputDirectory>/<job id>/ and writes
// result.json last; the outputs published before a failure come back with it.
canvasConnectorJobResult downloadHistoryOutputs(const canvasComfyUIClient& client, const CancelToken& cancel,
                                                const canvasConnectorJobHandle& job, const json& entry,
                                                std::string_view outputDirectory,
                                                const CanvasConnectorToolCallContext& project);

// Submission, wait and output collection of one run.
canvasConnectorJobResult ExecuteWorkflow(const canvasComfyUIClient& client, const CancelToken& cancel,
                                         const canvasConnectorJobHandle& job, const json& workflow,
                                         std::string_view outputDirectory, const CanvasConnectorToolCallContext& project);
// The body of a recovered run: the wait for its stored prompt id, then the outputs.
canvasConnectorJobResult Recover(const canvasComfyUIClient& client, const CancelToken& cancel,
                                 const canvasConnectorJobHandle& job, const CanvasConnectorToolCallContext& project,
                                 const canvasConnectorJobMetadata& metadata);

// The starters; on an error no job is made.
Result<CanvasConnectorJob> startComputeWorkflow(canvasConnectorManager& manager,
                                                const CanvasConnectorToolCallContext& project, std::string_view serverID,
                                                std::string_view templateID, const std::optional<json>& workflow,
                                                std::string_view outputDirectory, std::string_view idempotencyKey);
Result<CanvasConnectorJob> startComputeUpload(canvasConnectorManager& manager,
                                              const CanvasConnectorToolCallContext& project, std::string_view serverID,
                                              std::string_view path, std::string_view idempotencyKey);

}  // namespace quarnel::connectors
