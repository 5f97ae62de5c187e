// The interface's compute operations on the Canvas service: the connection test of a server,
// its workflow templates and the runs of its history, each a forward to the connector manager.
#include "base/strings.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

namespace cx = connectors;

constexpr const char* kComputeOperationsManagerMissing = "Connector Manager 尚未初始化";
constexpr const char* kFullAccessMissing = "AI 算力连接器需要已确认的 Full Access 宿主权限";

cx::CanvasConnectorOperationResult managerMissing() { return {cx::CanvasConnectorSnapshot{}, Fail(kComputeOperationsManagerMissing)}; }

}  // namespace

cx::CanvasComputeConnectionTestResult CanvasService::TestComputeConnector(const CancelToken& cancel,
                                                                          std::string_view serverID) {
  cx::CanvasComputeConnectionTestResult failed;
  failed.Message = "ComfyUI 连接测试失败";
  if (!connectorManager_) {
    failed.Error = kComputeOperationsManagerMissing;
    return failed;
  }
  if (!connectorFullAccess()) {
    failed.Error = kFullAccessMissing;
    return failed;
  }
  return connectorManager_->TestComputeConnection(cancel, serverID);
}

cx::CanvasConnectorOperationResult CanvasService::SaveComputeTemplate(std::string_view serverID,
                                                                      const cx::CanvasComputeTemplate& tmpl) {
  if (!connectorManager_) return managerMissing();
  return connectorManager_->SaveComputeTemplate(serverID, tmpl);
}

cx::CanvasConnectorOperationResult CanvasService::SetComputeTemplateEnabled(std::string_view serverID,
                                                                            std::string_view templateID, bool enabled) {
  if (!connectorManager_) return managerMissing();
  return connectorManager_->SetComputeTemplateEnabled(serverID, templateID, enabled);
}

cx::CanvasConnectorOperationResult CanvasService::DeleteComputeTemplate(std::string_view serverID,
                                                                        std::string_view templateID) {
  if (!connectorManager_) return managerMissing();
  return connectorManager_->DeleteComputeTemplate(serverID, templateID);
}

Result<std::vector<cx::CanvasComputeRecentRun>> CanvasService::ListComputeRecentRuns(const CancelToken& cancel,
                                                                                     std::string_view serverID,
                                                                                     int limit) {
  if (!connectorManager_) return Fail(kComputeOperationsManagerMissing);
  if (!connectorFullAccess()) return Fail(kFullAccessMissing);
  return connectorManager_->ListComputeRecentRuns(cancel, serverID, limit);
}

Result<cx::CanvasComputeImportResult> CanvasService::ImportComputeRecentRun(const CancelToken& cancel,
                                                                            std::string_view serverID,
                                                                            std::string_view promptID) {
  if (!connectorManager_) return Fail(kComputeOperationsManagerMissing);
  if (!connectorFullAccess()) return Fail(kFullAccessMissing);
  return connectorManager_->ImportComputeRecentRun(cancel, serverID, promptID);
}

}  // namespace quarnel::canvas
