#include "app/operations/app_connectors.h"

#include "app/operations/canvas_forward.h"
#include "base/strings.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_snapshot.h"

namespace quarnel::app {

namespace {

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
  // Connecting needs confirmed Full Access (the service answers FULL_ACCESS_REQUIRED without
  // it); the answer is the manager's snapshot.
  bindOperation<S>(b, "CanvasConnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      const CancelToken never;
      return operationAnswer(c.ConnectConnector(never, id));
    });
  });
  bindOperation<S>(b, "CanvasDisconnectConnector", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return operationAnswer(c.DisconnectConnector(id)); });
  });
}

}  // namespace quarnel::app
