// The agent side of the voice library: the provider's methods behind the voice tools.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_provider.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kTTSInstanceID = "tts";

// The project file's absolute path, checked: INVALID_PROJECT_PATH "参考音频不存在" when it
// cannot be examined or is a folder; with `checkSize` over 256 MiB fails.
Result<std::string> projectReference(const CanvasConnectorToolCallContext& project, std::string_view relative,
                                     bool checkFile) {
  auto file = canvasConnectorProjectPath(project, false, relative);
  if (!file) return Fail(file.error());
  if (!checkFile) return file->absolutePath;
  struct stat st{};
  if (::stat(file->absolutePath.c_str(), &st) != 0) {
    return Fail(newCanvasConnectorError(code::kInvalidProjectPath, "参考音频不存在", kTTSInstanceID, false,
                                        Error::System("stat", file->absolutePath, errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(newCanvasConnectorError(code::kInvalidProjectPath, "参考音频不存在", kTTSInstanceID, false));
  }
  if (st.st_size > kCanvasTTSReferenceMaxBytes) {
    return Fail(fmt::format("参考音频超过 {} MiB", kCanvasTTSReferenceMaxBytes >> 20));
  }
  return file->absolutePath;
}

}  // namespace

Status canvasTTSProvider::normalizeReferenceAudio(const CancelToken& ctx, const std::string& source,
                                                  const std::string& destination) {
  auto env = ttsEnvironment();
  if (!env) return Fail(Error::Wrap("准备 TTS 运行环境失败: ", env.error()));
  return runTTSReferenceNormalizer(manager_.rootDir(), *env, ctx, source, destination);
}

Result<std::vector<CanvasTTSVoice>> canvasTTSProvider::listVoices(bool includeDeleted) {
  return manager_.ttsVoices().list(includeDeleted);
}

Result<CanvasTTSVoice> canvasTTSProvider::createVoice(const CancelToken& ctx, const CanvasConnectorToolCallContext& project,
                                                      std::string_view displayName, std::string_view referenceAudioPath,
                                                      std::string_view referenceText,
                                                      const std::vector<std::string>& tags) {
  if (TrimSpace(displayName).empty() || TrimSpace(referenceText).empty()) {
    return Fail("displayName 和 referenceText 不能为空");
  }
  auto source = projectReference(project, referenceAudioPath, true);
  if (!source) return Fail(source.error());
  CanvasTTSVoiceRequest request;
  request.DisplayName = std::string(displayName);
  request.ReferenceText = std::string(referenceText);
  request.Tags = tags;
  return manager_.ttsVoices().create(*source, request, [&](const std::string& src, const std::string& dst) {
    return normalizeReferenceAudio(ctx, src, dst);
  });
}

Result<CanvasTTSVoice> canvasTTSProvider::updateVoice(const CancelToken& ctx, const CanvasConnectorToolCallContext& project,
                                                      const CanvasTTSVoiceRequest& request,
                                                      std::string_view referenceAudioPath) {
  std::string source;
  if (!TrimSpace(referenceAudioPath).empty()) {
    auto resolved = projectReference(project, referenceAudioPath, false);
    if (!resolved) return Fail(resolved.error());
    source = std::move(*resolved);
  }
  return manager_.ttsVoices().update(canvasTTSVoiceLibrary::Side::kAgent, source, request,
                                     [&](const std::string& src, const std::string& dst) {
                                       return normalizeReferenceAudio(ctx, src, dst);
                                     });
}

Result<CanvasTTSVoice> canvasTTSProvider::setVoiceDeleted(std::string_view voiceID, bool archived) {
  return manager_.ttsVoices().setDeleted(canvasTTSVoiceLibrary::Side::kAgent, voiceID, archived);
}

}  // namespace quarnel::connectors
