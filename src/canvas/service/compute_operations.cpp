// The interface's compute operations on the Canvas service: the connection test of a server,
// its workflow templates and the runs of its history, each a forward to the connector manager.
#include "base/strings.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

namespace cx = connectors;

// Guards and forwards the interface's compute requests to the connector manager. Each operation
// first checks that a manager exists, since manager() is dereferenced right after. The connection
// test and the two run-history operations then also require connectorFullAccess, while the
// template edits go straight on. Nothing is stored here; results come back from the manager
// unchanged.
constexpr const char* kComputeOperationsManagerMissing = "Connector Manager 尚未初始化";
constexpr const char* kFullAccessMissing = "AI 算力连接器需要已确认的 Full Access 宿主权限";

// The template edits return a snapshot together with a status, so a missing manager is reported as
// an empty snapshot plus the error.
cx::CanvasConnectorOperationResult managerMissing() { return {cx::CanvasConnectorSnapshot{}, Fail(kComputeOperationsManagerMissing)}; }

}  // namespace

// Failures travel inside the returned struct, not as a failed Result, so a caller has to look at
// its Error field.
cx::CanvasComputeConnectionTestResult CanvasConnectorOperations::TestComputeConnector(const CancelToken& cancel,
                                                                                      std::string_view serverID) {
  cx::CanvasComputeConnectionTestResult failed;
  // Set before the checks so that both early returns carry the same headline, with the specific
  // cause in Error.
  failed.Message = "ComfyUI 连接测试失败";
  if (!manager()) {
    failed.Error = kComputeOperationsManagerMissing;
    return failed;
  }
  // Checked after the manager: when both are missing, the caller sees the manager message.
  if (!canvas_.connectorFullAccess()) {
    failed.Error = kFullAccessMissing;
    return failed;
  }
  return manager()->TestComputeConnection(cancel, serverID);
}

cx::CanvasConnectorOperationResult CanvasConnectorOperations::SaveComputeTemplate(
    std::string_view serverID, const cx::CanvasComputeTemplate& tmpl) {
  if (!manager()) return managerMissing();
  return manager()->SaveComputeTemplate(serverID, tmpl);
}

cx::CanvasConnectorOperationResult CanvasConnectorOperations::SetComputeTemplateEnabled(std::string_view serverID,
                                                                                        std::string_view templateID,
                                                                                        bool enabled) {
  if (!manager()) return managerMissing();
  return manager()->SetComputeTemplateEnabled(serverID, templateID, enabled);
}

cx::CanvasConnectorOperationResult CanvasConnectorOperations::DeleteComputeTemplate(std::string_view serverID,
                                                                                    std::string_view templateID) {
  if (!manager()) return managerMissing();
  return manager()->DeleteComputeTemplate(serverID, templateID);
}

// The limit is handed on as given; no range is applied at this level. The cancel token goes along,
// so the caller can end the request.
Result<std::vector<cx::CanvasComputeRecentRun>> CanvasConnectorOperations::ListComputeRecentRuns(
    const CancelToken& cancel, std::string_view serverID, int limit) {
  if (!manager()) return Fail(kComputeOperationsManagerMissing);
  if (!canvas_.connectorFullAccess()) return Fail(kFullAccessMissing);
  return manager()->ListComputeRecentRuns(cancel, serverID, limit);
}

// Takes the same two checks in the same order as the listing, so a run that could be listed is not
// refused here unless the manager or the access changed in between.
Result<cx::CanvasComputeImportResult> CanvasConnectorOperations::ImportComputeRecentRun(const CancelToken& cancel,
                                                                                        std::string_view serverID,
                                                                                        std::string_view promptID) {
  if (!manager()) return Fail(kComputeOperationsManagerMissing);
  if (!canvas_.connectorFullAccess()) return Fail(kFullAccessMissing);
  return manager()->ImportComputeRecentRun(cancel, serverID, promptID);
}

}  // namespace quarnel::canvas
