// Creating and deleting instances of the connectors that allow several side by side: each
// request goes to the family that owns the connector (compute servers, cloud model services,
// SSH hosts), whose snapshot and error come back unchanged.
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

CanvasConnectorOperationResult canvasConnectorManager::CreateConnectorInstance(
    std::string_view connectorID, const CanvasConnectorConfigRequest& request) {
  const std::string connector = ToLower(firstNonEmptyString({connectorID, request.ConnectorID}));
  if (connector == "compute") return CreateComputeInstance(request);
  if (connector == "cloudmodels") return CreateCloudInstance(request);
  if (connector == "ssh") return CreateSSHInstance(request);
  return {Snapshot(), Fail(newCanvasConnectorError(code::kInstanceUnsupported, "该 Connector 不支持多实例", connector,
                                                   false))};
}

CanvasConnectorOperationResult canvasConnectorManager::DeleteConnectorInstance(std::string_view instanceID) {
  // The lookup takes the read lock and lets it go before the family's operation takes its own.
  const auto found = instanceEntry(instanceID);
  if (!found) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector 实例", instanceID, false))};
  }
  const std::string connector = ToLower(TrimSpace(found->entry.ID));
  if (connector == "compute") return DeleteComputeInstance(instanceID);
  if (connector == "cloudmodels") return DeleteCloudInstance(instanceID);
  if (connector == "ssh") return DeleteSSHInstance(instanceID);
  return {Snapshot(), Fail(newCanvasConnectorError(code::kInstanceUnsupported, "该 Connector 不支持删除实例",
                                                   instanceID, false))};
}

}  // namespace quarnel::connectors
