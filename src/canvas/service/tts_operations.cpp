// The interface's speech operations on the Canvas service: the voice library and settings,
// synthesis previews and their outputs; forwards to the connector manager with the current
// project as the work.
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kTTSOperationsManagerMissing = "Connector Manager 尚未初始化";

}  // namespace

using connectors::CanvasTTSSettings;
using connectors::CanvasTTSVoice;
using connectors::CanvasTTSVoiceRequest;

Result<std::vector<CanvasTTSVoice>> CanvasService::ListTTSVoices(bool includeArchived) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->ListTTSVoices(includeArchived);
}

Result<CanvasTTSVoice> CanvasService::CreateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                     const CanvasTTSVoiceRequest& request) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->CreateTTSVoice(cancel, referencePath, request);
}

Result<CanvasTTSVoice> CanvasService::UpdateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                     const CanvasTTSVoiceRequest& request) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->UpdateTTSVoice(cancel, referencePath, request);
}

Result<CanvasTTSVoice> CanvasService::DeleteTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->SetTTSVoiceDeleted(voiceID, true);
}

Result<CanvasTTSVoice> CanvasService::RestoreTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->SetTTSVoiceDeleted(voiceID, false);
}

Result<CanvasTTSVoice> CanvasService::PermanentlyDeleteTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->PurgeTTSVoice(voiceID);
}

CanvasTTSSettings CanvasService::GetTTSSettings() const {
  if (!connectorManager_) return connectors::defaultCanvasTTSSettings();
  return connectorManager_->GetTTSSettings();
}

Result<CanvasTTSSettings> CanvasService::SaveTTSSettings(const CanvasTTSSettings& settings) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->SaveTTSSettings(settings);
}

Result<connectors::CanvasConnectorToolCallContext> CanvasService::currentTTSWork() {
  connectors::CanvasConnectorToolCallContext work;
  {
    std::unique_lock lock(mu_);
    auto project = currentFilesystemProjectLocked("");
    if (!project) {
      return Fail(connectors::newCanvasConnectorError(connectors::code::kCanvasProjectRequired,
                                                      "请先打开一个可写的 Canvas 项目", "tts", true, project.error()));
    }
    work.CanvasID = project->id;
    work.ProjectID = project->id;
    work.ProjectName = project->name;
    work.ProjectRoot = TrimSpace(project->rootPath);
  }
  if (work.ProjectRoot.empty()) {
    return Fail(connectors::newCanvasConnectorError(connectors::code::kCanvasProjectRequired,
                                                    "当前 Canvas 没有可写的项目工作区", "tts", true));
  }
  return work;
}

Result<connectors::CanvasConnectorJob> CanvasService::StartTTSSynthesis(
    const connectors::CanvasTTSSynthesisPreviewRequest& request) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  auto normalized = connectors::normalizeTTSSynthesisPreviewRequest(request);
  if (!normalized) return Fail(normalized.error());
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return connectorManager_->startTTSSynthesis(*work, *normalized);
}

Result<connectors::CanvasConnectorJob> CanvasService::GetTTSSynthesisJob(std::string_view jobID) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return connectorManager_->getTTSJob(*work, jobID);
}

Result<connectors::CanvasTTSOutputPayload> CanvasService::ReadTTSOutput(std::string_view jobID,
                                                                         std::string_view outputPath) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return connectorManager_->ReadTTSOutput(*work, jobID, outputPath);
}

Status CanvasService::SaveTTSOutput(std::string_view jobID, std::string_view outputPath, std::string_view destination) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return connectorManager_->SaveTTSOutput(*work, jobID, outputPath, destination);
}

Result<connectors::CanvasTTSOutputPayload> CanvasService::ReadTTSVoiceAudio(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kTTSOperationsManagerMissing);
  return connectorManager_->ReadTTSVoiceAudio(voiceID);
}

}  // namespace quarnel::canvas
