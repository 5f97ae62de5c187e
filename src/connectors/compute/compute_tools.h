// The compute connector as agents use it: the twelve stable tools of the logical instance
// "compute", the provider that serves them (and the empty provider of a connected server),
// the dispatcher with its job waits, and the answer of a batch wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

class canvasConnectorManager;

inline constexpr const char* kComputeConnectorID = "compute";
inline constexpr const char* kComputeDriver = "comfyui";
inline constexpr const char* kComputeToolPrefix = "cx_compute__";
inline constexpr const char* kComputeBridgeTool = "a_compute";
inline constexpr const char* kComputeConnectorVersion = "2.0.0";
// Waits poll the job manager at this interval.
inline constexpr std::chrono::milliseconds kComputeWaitTick{200};

// The runtime client of a compute instance: the logical provider ("compute") serves the
// stable tools; a server's provider only holds its client and exposes nothing.
class canvasComputeProvider final : public canvasConnectorRuntimeClient {
 public:
  canvasComputeProvider(canvasConnectorManager* manager, std::string instanceID,
                        std::shared_ptr<canvasComfyUIClient> client, bool logical)
      : manager_(manager), instanceID_(std::move(instanceID)), client_(std::move(client)), logical_(logical) {}

  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;
  Status Close() override { return Ok(); }
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;

  const std::string& instanceID() const { return instanceID_; }
  bool logical() const { return logical_; }
  const std::shared_ptr<canvasComfyUIClient>& client() const { return client_; }

 private:
  canvasConnectorManager* const manager_;
  const std::string instanceID_;
  const std::shared_ptr<canvasComfyUIClient> client_;
  const bool logical_;
};

// The ids trimmed, blank ones and later repeats dropped, first-seen order kept.
std::vector<std::string> normalizeCanvasComputeJobIDs(const std::vector<std::string>& ids);

// The answer of job_wait_batch over the jobs (in request order).
json canvasComputeJobBatchResult(const std::vector<CanvasConnectorJob>& jobs, bool timedOut);

}  // namespace quarnel::connectors
