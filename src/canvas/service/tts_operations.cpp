// The interface's speech voice-library and settings operations on the Canvas service:
// forwards to the connector manager.
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kManagerMissing = "Connector Manager 尚未初始化";

}  // namespace

using connectors::CanvasTTSSettings;
using connectors::CanvasTTSVoice;
using connectors::CanvasTTSVoiceRequest;

Result<std::vector<CanvasTTSVoice>> CanvasService::ListTTSVoices(bool includeArchived) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->ListTTSVoices(includeArchived);
}

Result<CanvasTTSVoice> CanvasService::CreateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                     const CanvasTTSVoiceRequest& request) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->CreateTTSVoice(cancel, referencePath, request);
}

Result<CanvasTTSVoice> CanvasService::UpdateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                     const CanvasTTSVoiceRequest& request) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->UpdateTTSVoice(cancel, referencePath, request);
}

Result<CanvasTTSVoice> CanvasService::DeleteTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->SetTTSVoiceDeleted(voiceID, true);
}

Result<CanvasTTSVoice> CanvasService::RestoreTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->SetTTSVoiceDeleted(voiceID, false);
}

Result<CanvasTTSVoice> CanvasService::PermanentlyDeleteTTSVoice(std::string_view voiceID) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->PurgeTTSVoice(voiceID);
}

CanvasTTSSettings CanvasService::GetTTSSettings() const {
  if (!connectorManager_) return connectors::defaultCanvasTTSSettings();
  return connectorManager_->GetTTSSettings();
}

Result<CanvasTTSSettings> CanvasService::SaveTTSSettings(const CanvasTTSSettings& settings) {
  if (!connectorManager_) return Fail(kManagerMissing);
  return connectorManager_->SaveTTSSettings(settings);
}

}  // namespace quarnel::canvas
