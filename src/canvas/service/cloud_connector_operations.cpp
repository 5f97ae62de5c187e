// The interface's operations on cloud model services: saving a service's examples and
// token, and checking that its address answers.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kManagerMissing = "Connector Manager 尚未初始化";

}  // namespace

connectors::CanvasConnectorOperationResult CanvasService::SaveCloudConfig(
    const connectors::CanvasCloudConfigRequest& request) {
  if (!connectorManager_) return {connectors::CanvasConnectorSnapshot{}, Fail(kManagerMissing)};
  return connectorManager_->SaveCloudConfig(request);
}

connectors::CanvasCloudConnectionTestResult CanvasService::CheckCloudConnection(const CancelToken& cancel,
                                                                                std::string_view instanceID) {
  connectors::CanvasCloudConnectionTestResult failed;
  if (!connectorManager_) {
    failed.Error = kManagerMissing;
    return failed;
  }
  if (!connectorFullAccess()) {
    failed.Error = "云端服务连接测试需要 Full Access 宿主权限";
    return failed;
  }
  return connectorManager_->CheckCloudConnection(cancel, instanceID);
}

}  // namespace quarnel::canvas
