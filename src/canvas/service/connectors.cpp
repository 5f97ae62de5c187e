// The Canvas's own layer over the connector manager: waiting approvals, the change callback
// and the "canvas:connectors-changed" event.
#include <algorithm>

#include "base/time.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

void CanvasService::cancelConnectorApprovals() {
  std::vector<std::shared_ptr<connectors::canvasConnectorApprovalWaiter>> waiters;
  {
    std::lock_guard lock(connectorApprovalMu_);
    for (auto& [id, waiter] : connectorApprovals_) waiters.push_back(std::move(waiter));
    connectorApprovals_.clear();
  }
  // Only the party that removed a waiter answers it, so the slot always has room.
  for (const auto& waiter : waiters) (void)waiter->decision.offer(false);
  emitConnectorSnapshotChanged();
}

void CanvasService::handleConnectorRuntimeChanged() {
  // Republishing the connector tools on the running MCP server comes with the MCP server.
  emitConnectorSnapshotChanged();
}

json CanvasService::ListConnectors() const {
  // The manager's own list of instances comes with the connector framework; until then the
  // list is empty and carries the Canvas's own fields.
  json snapshot = {
      {"items", json::array()}, {"connectedCount", 0}, {"toolsCount", 0},
      {"updatedAt", nowRFC3339()}, {"registrySource", ""},
  };
  {
    std::lock_guard lock(connectorToolMu_);
    snapshot["connectorToolManifestVersion"] = connectorToolManifestVersion_;
  }
  std::vector<connectors::CanvasConnectorApproval> pending;
  {
    std::lock_guard lock(connectorApprovalMu_);
    for (const auto& [id, waiter] : connectorApprovals_) pending.push_back(waiter->approval);
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  if (!pending.empty()) snapshot["pendingApprovals"] = pending;
  return snapshot;
}

void CanvasService::emitConnectorSnapshotChanged() const {
  if (sink_ == nullptr) return;
  sink_->Emit("canvas:connectors-changed", ListConnectors());
}

}  // namespace quarnel::canvas
