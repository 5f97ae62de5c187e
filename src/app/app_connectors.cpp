#include "app/app_connectors.h"

#include "app/canvas_forward.h"
#include "base/strings.h"
#include "canvas_tools/mcp_error.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_snapshot.h"

namespace quarnel::app {

namespace {

constexpr const char* kManagerMissing = "Connector Manager 尚未初始化";
constexpr const char* kConnectNeedsFullAccess = "连接器需要已确认的 Full Access 宿主权限";

json snapshotJSON(const connectors::CanvasConnectorSnapshot& snapshot) {
  return json::parse(EncodeJSON(connectors::canvasConnectorSnapshotToJSON(snapshot), -1));
}

// A (snapshot, error) outcome as the page gets it: the snapshot, or the error alone.
Result<json> operationAnswer(const connectors::CanvasConnectorOperationResult& r) {
  if (!r.status) return Fail(r.status.error());
  return snapshotJSON(r.snapshot);
}

}  // namespace

void bindCanvasConnectorOperations(App& app, OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  // The list with the tool manifest version and the pending approvals; never fails.
  bindOperation<>(b, "CanvasListConnectors", [&app] {
    return forwardToCanvas(app, [](CanvasService& c) { return Result<json>(snapshotJSON(c.ListConnectors())); });
  });
  bindOperation<S, bool>(b, "CanvasResolveConnectorApproval", [&app](const S& id, bool approved) {
    return forwardToCanvas(app, [&](CanvasService& c) { return operationAnswer(c.ResolveConnectorApproval(id, approved)); });
  });
  // Connecting needs confirmed Full Access (the test suspends live sessions when it is
  // missing); the answer is the manager's snapshot.
  bindOperation<S>(b, "CanvasConnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      if (!c.connectorFullAccess()) {
        return Fail(canvas_tools::newCanvasMCPError(connectors::code::kFullAccessRequired, kConnectNeedsFullAccess,
                                                    /*retryable=*/false, id));
      }
      connectors::canvasConnectorManager* manager = c.agentConnectorManager();
      if (manager == nullptr) {
        return Fail(connectors::newCanvasConnectorError("CONNECTOR_NOT_FOUND", kManagerMissing, id, false));
      }
      return operationAnswer(manager->Connect(connectors::canvasConnectorCallContext{}, id));
    });
  });
  bindOperation<S>(b, "CanvasDisconnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      connectors::canvasConnectorManager* manager = c.agentConnectorManager();
      if (manager == nullptr) return Fail(kManagerMissing);
      return operationAnswer(manager->Disconnect(id));
    });
  });
}

}  // namespace quarnel::app
