// The manager's voice-library and speech-settings operations for the interface side.
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_provider.h"

namespace quarnel::connectors {

namespace {


}  // namespace

// Checks voice and settings requests, then hands voice work to ttsVoices_ and keeps the settings
// in the instance record. Methods that change something hold the operation lock of kTTSInstanceID
// through to the notification, and call ensureStore before using the library, so its folders and
// voices.json exist by then. Creating a voice, or updating one with a recording, passes a callback
// that returns to normalizeTTSReferenceAudio, which requires the installed runtime and writes the
// converted audio where the library asks. Changes are announced only when the operation succeeded.
Status canvasConnectorManager::normalizeTTSReferenceAudio(const CancelToken& ctx, const std::string& source,
                                                          const std::string& destination) {
  if (!nativeRuntimeReady(rootDir_, kTTSInstanceID)) {
    return Fail(newCanvasConnectorError(code::kRuntimeNotReady, "请先安装 TTS 托管运行环境", kTTSInstanceID, true));
  }
  // A provider made only for its environment: neither CPU flag is set.
  canvasTTSProvider provider(*this, /*qualityCPU=*/false);
  auto env = provider.ttsEnvironment();
  if (!env) return Fail(Error::Wrap("准备 TTS 运行环境失败: ", env.error()));
  return runTTSReferenceNormalizer(rootDir_, *env, ctx, source, destination);
}

Result<std::vector<CanvasTTSVoice>> canvasConnectorManager::ListTTSVoices(bool includeArchived) {
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  return ttsVoices_.list(includeArchived);
}

// The file and text checks come before the store is touched, so a rejected request leaves nothing
// on disk.
Result<CanvasTTSVoice> canvasConnectorManager::CreateTTSVoice(const CancelToken& ctx, std::string_view referencePath,
                                                              const CanvasTTSVoiceRequest& request) {
  std::lock_guard op(operationLock(kTTSInstanceID));
  if (auto s = validateCanvasTTSReferenceAudio(referencePath); !s) return Fail(s.error());
  if (TrimSpace(request.DisplayName).empty() || TrimSpace(request.ReferenceText).empty()) {
    return Fail("声线名称和参考文本不能为空");
  }
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  // The callback runs inside create, so a runtime that is not installed surfaces as a failed
  // create and no change is announced.
  auto voice = ttsVoices_.create(TrimSpace(referencePath), request,
                                 [&](const std::string& src, const std::string& dst) {
                                   return normalizeTTSReferenceAudio(ctx, src, dst);
                                 });
  if (voice) notifyChanged();
  return voice;
}

// A blank referencePath keeps the present recording: the file check is skipped and the library
// does not call the normaliser, so name, text and tags can be edited without the TTS runtime.
Result<CanvasTTSVoice> canvasConnectorManager::UpdateTTSVoice(const CancelToken& ctx, std::string_view referencePath,
                                                              const CanvasTTSVoiceRequest& request) {
  std::lock_guard op(operationLock(kTTSInstanceID));
  if (TrimSpace(request.VoiceID).empty()) return Fail("缺少声线 ID");
  const std::string source = TrimSpace(referencePath);
  if (!source.empty()) {
    if (auto s = validateCanvasTTSReferenceAudio(source); !s) return Fail(s.error());
  }
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  auto voice = ttsVoices_.update(canvasTTSVoiceLibrary::Side::kInterface, source, request,
                                 [&](const std::string& src, const std::string& dst) {
                                   return normalizeTTSReferenceAudio(ctx, src, dst);
                                 });
  if (voice) notifyChanged();
  return voice;
}

Result<CanvasTTSVoice> canvasConnectorManager::SetTTSVoiceDeleted(std::string_view voiceID, bool archived) {
  std::lock_guard op(operationLock(kTTSInstanceID));
  if (TrimSpace(voiceID).empty()) return Fail("缺少声线 ID");
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  auto voice = ttsVoices_.setDeleted(canvasTTSVoiceLibrary::Side::kInterface, voiceID, archived);
  if (voice) notifyChanged();
  return voice;
}

Result<CanvasTTSVoice> canvasConnectorManager::PurgeTTSVoice(std::string_view voiceID) {
  std::lock_guard op(operationLock(kTTSInstanceID));
  const std::string id = TrimSpace(voiceID);
  if (id.empty()) return Fail("缺少声线 ID");
  // The id names a folder that purge deletes as a tree, so one such as ".." is refused before any
  // path is built.
  if (!canvasTTSVoiceIDIsPlain(id)) return Fail("声线 ID 非法");
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  auto voice = ttsVoices_.purge(id);
  if (voice) notifyChanged();
  return voice;
}

// Falls back to the defaults when the instance is absent, its settings are null, or they fail to
// decode or normalise, so callers get usable settings rather than an error.
CanvasTTSSettings canvasConnectorManager::GetTTSSettings() const {
  std::shared_lock lock(mu_);
  auto it = instances_.find(kTTSInstanceID);
  if (it != instances_.end() && !it->second.TTSSettings.is_null()) {
    if (auto decoded = canvasTTSSettingsFromJSON(it->second.TTSSettings)) {
      if (auto normalized = normalizeCanvasTTSSettings(*decoded)) return *normalized;
    }
  }
  return defaultCanvasTTSSettings();
}

Result<CanvasTTSSettings> canvasConnectorManager::SaveTTSSettings(const CanvasTTSSettings& settings) {
  auto normalized = normalizeCanvasTTSSettings(settings);
  if (!normalized) return Fail(normalized.error());
  std::lock_guard op(operationLock(kTTSInstanceID));
  if (auto s = ttsVoices_.ensureStore(); !s) return Fail(s.error());
  // Held across the check and the save, after ensureStore has finished with its own locking;
  // requireDefaultVoiceLocked takes no lock itself.
  std::lock_guard voices(ttsVoiceMu_);
  if (!normalized->DefaultVoiceID.empty()) {
    if (auto s = ttsVoices_.requireDefaultVoiceLocked(normalized->DefaultVoiceID); !s) return Fail(s.error());
  }
  Status saved;
  {
    // mu_ covers just the closed check, the change and its save, and is released before
    // notifyChanged.
    std::unique_lock lock(mu_);
    if (closed_) return Fail("Connector Manager 已关闭");
    instances_[kTTSInstanceID].TTSSettings = json::parse(canvasTTSSettingsToJSON(*normalized).dump());
    saved = saveLocked();
  }
  if (!saved) return Fail(saved.error());
  notifyChanged();
  return *normalized;
}

}  // namespace quarnel::connectors
