// The interface's connector operations on the Canvas service: forwards to the connector
// manager, the Full Access test before connecting, testing SSH and installing, the registry
// address from the cloud API, and the connector runtime's background start.
#include <chrono>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;
using connectors::CanvasConnectorOperationResult;
using connectors::CanvasConnectorSnapshot;

constexpr const char* kConnectorOperationsManagerMissing = "Connector Manager 尚未初始化";

CanvasConnectorOperationResult connectorOperationsManagerMissing() { return {CanvasConnectorSnapshot{}, Fail(kConnectorOperationsManagerMissing)}; }

}  // namespace

void CanvasService::SetConnectorRegistryBaseURL(std::string_view baseURL) {
  if (connectorManager_) connectorManager_->SetRegistryBaseURL(TrimSpace(baseURL));
}

CanvasConnectorOperationResult CanvasService::RefreshConnectorRegistry(const CancelToken& cancel) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  auto result = connectorManager_->RefreshRegistry(cancel);
  result.snapshot.PendingApprovals = pendingConnectorApprovals();
  return result;
}

CanvasConnectorOperationResult CanvasService::ConfigureConnector(const connectors::CanvasConnectorConfigRequest& request) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->Configure(request);
}

CanvasConnectorOperationResult CanvasService::CreateSSHConnectorInstance(
    const connectors::CanvasConnectorConfigRequest& request) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->CreateSSHConnectorInstance(request);
}

CanvasConnectorOperationResult CanvasService::DeleteSSHConnectorInstance(std::string_view instanceID) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->DeleteSSHConnectorInstance(instanceID);
}

CanvasConnectorOperationResult CanvasService::CreateConnectorInstance(
    std::string_view connectorID, const connectors::CanvasConnectorConfigRequest& request) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->CreateConnectorInstance(connectorID, request);
}

CanvasConnectorOperationResult CanvasService::DeleteConnectorInstance(std::string_view instanceID) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->DeleteConnectorInstance(instanceID);
}

connectors::CanvasSSHConnectionTestResult CanvasService::TestSSHConnector(const CancelToken& cancel,
                                                                         std::string_view instanceID) {
  connectors::CanvasSSHConnectionTestResult failed;
  failed.Message = "SSH 连接测试失败";
  if (!connectorManager_) {
    failed.Error = kConnectorOperationsManagerMissing;
    return failed;
  }
  if (!connectorFullAccess()) {
    failed.Error = "SSH 连接器需要已确认的 Full Access 宿主权限";
    return failed;
  }
  return connectorManager_->TestSSHConnection(cancel, instanceID);
}

CanvasConnectorOperationResult CanvasService::TrustSSHConnectorHost(std::string_view instanceID,
                                                                    std::string_view fingerprint) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->TrustSSHHost(instanceID, fingerprint);
}

CanvasConnectorOperationResult CanvasService::ConnectConnector(const CancelToken& cancel, std::string_view instanceID) {
  if (!connectorManager_) {
    return {CanvasConnectorSnapshot{},
            Fail(connectors::newCanvasConnectorError(connectors::code::kNotFound, kConnectorOperationsManagerMissing, instanceID, false))};
  }
  if (!connectorFullAccess()) {
    return {ListConnectors(), Fail(canvas_tools::newCanvasMCPError(connectors::code::kFullAccessRequired,
                                                                   "连接器需要已确认的 Full Access 宿主权限", false,
                                                                   instanceID))};
  }
  connectorManager_->recoverComputeJobs();
  return connectorManager_->Connect({cancel, "", std::nullopt}, instanceID);
}

CanvasConnectorOperationResult CanvasService::DisconnectConnector(std::string_view instanceID) {
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->Disconnect(instanceID);
}

CanvasConnectorOperationResult CanvasService::InstallConnector(const CancelToken& cancel, std::string_view connectorID) {
  if (!connectorFullAccess()) {
    return {ListConnectors(), Fail(canvas_tools::newCanvasMCPError(connectors::code::kFullAccessRequired,
                                                                   "安装连接器需要已确认的 Full Access 宿主权限", false,
                                                                   connectorID))};
  }
  if (!connectorManager_) return connectorOperationsManagerMissing();
  return connectorManager_->Install(cancel, connectorID);
}

CanvasConnectorOperationResult CanvasService::UninstallConnector(std::string_view connectorID) {
  if (!connectorManager_) return {CanvasConnectorSnapshot{}, Fail("Connector Manager 不可用")};
  return connectorManager_->Uninstall(connectorID);
}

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
