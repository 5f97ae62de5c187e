// The Canvas's own layer over the connector manager: the Full Access test of connector work,
// the agent endpoint's host (whose connector list and call gate are the connector gate's,
// canvas/service/connector_gate.h) and the connector runtime's start-up task.
#include <stop_token>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

bool CanvasService::connectorFullAccess() {
  {
    std::shared_lock lock(mu_);
    if (currentCanvasFullAccessActiveLocked()) return true;
  }
  if (connectorManager_) {
    bool live = false;
    for (const auto& id : connectorManager_->runtimeIDs()) {
      auto rt = connectorManager_->runtime(id);
      if (rt && rt->Client) {
        live = true;
        break;
      }
    }
    // Sessions opened while Full Access held do not outlive it.
    if (live) connectorManager_->SuspendForPermissionChange();
  }
  return false;
}

bool CanvasService::agentHostRunning() const {
  std::shared_lock lock(mu_);
  return !closing_;
}

connectors::CanvasConnectorSnapshot CanvasService::ListConnectors() const { return connectorGate_->ListConnectors(); }

Result<json> CanvasService::callConnectorToolWithRequest(const connectors::canvasConnectorCallContext& ctx,
                                                         const mcp::ToolCallContext* request,
                                                         std::string_view instanceID, std::string_view toolName,
                                                         std::string_view arguments, std::string_view workspaceRoot) {
  return connectorGate_->callConnectorToolWithRequest(ctx, request, instanceID, toolName, arguments, workspaceRoot);
}

// ---- The connector runtime's start-up ----

void CanvasService::StartConnectorRuntimeAsync() {
  if (!connectorManager_) return;
  std::lock_guard task(connectorRuntimeTaskMu_);
  if (connectorRuntimeTask_.joinable()) return;
  {
    std::shared_lock lock(mu_);
    if (closing_) return;
  }
  connectorRuntimeTask_ = std::thread([this, stop = connectorManager_->stopToken()] {
    connectors::canvasConnectorManager* manager = connectorManager_.get();
    // The start-up refresh may fail quietly: its error stays in the connector list.
    (void)manager->RefreshRegistry(CancelToken::WithTimeout(stop, connectors::kConnectorRegistryTimeout));
    if (stop.stop_requested() || !connectorFullAccess()) return;
    manager->recoverComputeJobs();
    manager->AutoStart({CancelToken(stop), "", std::nullopt});
  });
}

void CanvasService::joinConnectorRuntimeTask() {
  std::lock_guard task(connectorRuntimeTaskMu_);
  if (connectorRuntimeTask_.joinable()) connectorRuntimeTask_.join();
}

}  // namespace quarnel::canvas
