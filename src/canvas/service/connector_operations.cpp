// The interface's connector operations: forwards to the connector manager, the Full Access
// test before connecting, testing SSH and installing, and the registry address from the cloud
// API.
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

// One text for the operations that share it; UninstallConnector answers with a text of its own, so
// code that compares messages has to know both.
constexpr const char* kConnectorOperationsManagerMissing = "Connector Manager 尚未初始化";

// Pairs the error with a default-built snapshot, since there is no manager to ask for a list.
CanvasConnectorOperationResult connectorOperationsManagerMissing() { return {CanvasConnectorSnapshot{}, Fail(kConnectorOperationsManagerMissing)}; }

}  // namespace

CanvasConnectorOperations::CanvasConnectorOperations(CanvasService& canvas) : canvas_(canvas) {}

// Looked up through the Canvas on each use and not kept as a member: the manager is set after this
// object is built, so a pointer copied in the constructor could stay null.
connectors::canvasConnectorManager* CanvasConnectorOperations::manager() const { return canvas_.connectorManager(); }

connectors::canvasConnectorManager* CanvasConnectorOperations::ConnectorHub() const { return manager(); }

void CanvasConnectorOperations::SetConnectorRegistryBaseURL(std::string_view baseURL) {
  // Without a manager the address is dropped, not stored for later, so the caller has to hand it
  // over again once a manager exists.
  if (manager()) manager()->SetRegistryBaseURL(TrimSpace(baseURL));
}

CanvasConnectorOperationResult CanvasConnectorOperations::RefreshConnectorRegistry(const CancelToken& cancel) {
  if (!manager()) return connectorOperationsManagerMissing();
  auto result = manager()->RefreshRegistry(cancel);
  // Filled in here because the manager's snapshot holds no approvals. They are read after the
  // refresh returns, so one answered meanwhile is no longer listed, and they are added to a failed
  // refresh as well.
  result.snapshot.PendingApprovals = canvas_.connectorGate().pendingConnectorApprovals();
  return result;
}

CanvasConnectorOperationResult CanvasConnectorOperations::ConfigureConnector(
    const connectors::CanvasConnectorConfigRequest& request) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->Configure(request);
}

CanvasConnectorOperationResult CanvasConnectorOperations::CreateSSHConnectorInstance(
    const connectors::CanvasConnectorConfigRequest& request) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->CreateSSHConnectorInstance(request);
}

CanvasConnectorOperationResult CanvasConnectorOperations::DeleteSSHConnectorInstance(std::string_view instanceID) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->DeleteSSHConnectorInstance(instanceID);
}

CanvasConnectorOperationResult CanvasConnectorOperations::CreateConnectorInstance(
    std::string_view connectorID, const connectors::CanvasConnectorConfigRequest& request) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->CreateConnectorInstance(connectorID, request);
}

CanvasConnectorOperationResult CanvasConnectorOperations::DeleteConnectorInstance(std::string_view instanceID) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->DeleteConnectorInstance(instanceID);
}

connectors::CanvasSSHConnectionTestResult CanvasConnectorOperations::TestSSHConnector(const CancelToken& cancel,
                                                                                     std::string_view instanceID) {
  // Prepared up front so that both early exits share the same headline in Message and differ just
  // in Error, which names the cause.
  connectors::CanvasSSHConnectionTestResult failed;
  failed.Message = "SSH 连接测试失败";
  if (!manager()) {
    failed.Error = kConnectorOperationsManagerMissing;
    return failed;
  }
  // More than a read: when Full Access is not in force, this test also suspends live connector
  // sessions before it returns false.
  if (!canvas_.connectorFullAccess()) {
    failed.Error = "SSH 连接器需要已确认的 Full Access 宿主权限";
    return failed;
  }
  return manager()->TestSSHConnection(cancel, instanceID);
}

CanvasConnectorOperationResult CanvasConnectorOperations::TrustSSHConnectorHost(std::string_view instanceID,
                                                                                std::string_view fingerprint) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->TrustSSHHost(instanceID, fingerprint);
}

CanvasConnectorOperationResult CanvasConnectorOperations::ConnectConnector(const CancelToken& cancel,
                                                                           std::string_view instanceID) {
  if (!manager()) {
    // Carries a code and the instance id, unlike the plain text the neighbouring operations
    // return, so the interface can tie the failure to one instance.
    return {CanvasConnectorSnapshot{},
            Fail(connectors::newCanvasConnectorError(connectors::code::kNotFound, kConnectorOperationsManagerMissing, instanceID, false))};
  }
  if (!canvas_.connectorFullAccess()) {
    // The list is taken after the permission test, so it is read after any suspension that test
    // caused. Returning it in place of an empty snapshot lets the interface keep showing its
    // connectors beside the error.
    return {canvas_.ListConnectors(), Fail(canvas_tools::newCanvasMCPError(connectors::code::kFullAccessRequired,
                                                                   "连接器需要已确认的 Full Access 宿主权限", false,
                                                                   instanceID))};
  }
  // Reached only with Full Access confirmed. Jobs are recovered before the connection is made, the
  // same order the start-up task follows before AutoStart.
  manager()->recoverComputeJobs();
  // Only the cancel token is filled in; the other two fields stay empty because no project is
  // involved in connecting.
  return manager()->Connect({cancel, "", std::nullopt}, instanceID);
}

// No Full Access test here, so a connector can still be disconnected after the permission has been
// withdrawn.
CanvasConnectorOperationResult CanvasConnectorOperations::DisconnectConnector(std::string_view instanceID) {
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->Disconnect(instanceID);
}

CanvasConnectorOperationResult CanvasConnectorOperations::InstallConnector(const CancelToken& cancel,
                                                                           std::string_view connectorID) {
  // Tested before the manager, the reverse of ConnectConnector: with neither Full Access nor a
  // manager, the caller gets the permission error. ListConnectors copes with the missing manager
  // by returning a snapshot that has just its time set.
  if (!canvas_.connectorFullAccess()) {
    return {canvas_.ListConnectors(), Fail(canvas_tools::newCanvasMCPError(connectors::code::kFullAccessRequired,
                                                                   "安装连接器需要已确认的 Full Access 宿主权限", false,
                                                                   connectorID))};
  }
  if (!manager()) return connectorOperationsManagerMissing();
  return manager()->Install(cancel, connectorID);
}

CanvasConnectorOperationResult CanvasConnectorOperations::UninstallConnector(std::string_view connectorID) {
  if (!manager()) return {CanvasConnectorSnapshot{}, Fail("Connector Manager 不可用")};
  return manager()->Uninstall(connectorID);
}

}  // namespace quarnel::canvas
