// The interface's operations on cloud model services: saving a service's examples and
// token, and checking that its address answers.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kManagerMissing = "Connector Manager 尚未初始化";

}  // namespace

connectors::CanvasConnectorOperationResult CanvasConnectorOperations::SaveCloudConfig(
    const connectors::CanvasCloudConfigRequest& request) {
  if (!manager()) return {connectors::CanvasConnectorSnapshot{}, Fail(kManagerMissing)};
  return manager()->SaveCloudConfig(request);
}

connectors::CanvasCloudConnectionTestResult CanvasConnectorOperations::CheckCloudConnection(
    const CancelToken& cancel, std::string_view instanceID) {
  connectors::CanvasCloudConnectionTestResult failed;
  if (!manager()) {
    failed.Error = kManagerMissing;
    return failed;
  }
  if (!canvas_.connectorFullAccess()) {
    failed.Error = "云端服务连接测试需要 Full Access 宿主权限";
    return failed;
  }
  return manager()->CheckCloudConnection(cancel, instanceID);
}

}  // namespace quarnel::canvas
