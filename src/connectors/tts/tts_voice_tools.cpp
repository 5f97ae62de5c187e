// The agent side of the voice library: the provider's methods behind the voice tools.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_provider.h"

namespace quarnel::connectors {

namespace {


Error referenceMissing(std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError(code::kInvalidProjectPath, "参考音频不存在", kTTSInstanceID, false, std::move(cause));
}

// A private copy of a project's reference recording, made from the descriptor opened beneath
// the project root, so that the normaliser reads exactly the file that was checked even when
// a folder on the way is swapped for a link afterwards. The folder goes with the object.
struct projectReferenceCopy {
  std::string dir;   // quarnel-tts-source-* in the temporary folder
  std::string path;  // dir/source plus the recording's extension
  projectReferenceCopy() = default;
  projectReferenceCopy(const projectReferenceCopy&) = delete;
  projectReferenceCopy& operator=(const projectReferenceCopy&) = delete;
  ~projectReferenceCopy() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Resolves the project-relative path (the framework's project path check), opens it beneath
// the project root and copies it aside: INVALID_PROJECT_PATH "参考音频不存在" when it cannot
// be opened or examined or is not a regular file; with `checkSize` over 256 MiB fails.
Status copyProjectReference(const CanvasConnectorToolCallContext& project, std::string_view relative,
                            bool checkSize, projectReferenceCopy& copy) {
  auto file = canvasConnectorProjectPath(project, false, relative);
  if (!file) return Fail(file.error());
  UniqueFD root(::open(project.ProjectRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(referenceMissing(Error::System("open", project.ProjectRoot, errno)));
  UniqueFD fd(openBeneath(root.get(), file->relativePath));
  if (fd.get() < 0) return Fail(referenceMissing(Error::System("open", file->absolutePath, errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(referenceMissing(Error::System("stat", file->absolutePath, errno)));
  if (!S_ISREG(st.st_mode)) return Fail(referenceMissing());
  if (checkSize && st.st_size > kCanvasTTSReferenceMaxBytes) {
    return Fail(fmt::format("参考音频超过 {} MiB", kCanvasTTSReferenceMaxBytes >> 20));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = path::Join({tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "quarnel-tts-source-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::System("mkdtemp", pattern, errno));
  copy.dir = pattern;
  // Only the extension is kept: the decoder may need it to tell the format.
  const std::string base = path::Base(file->relativePath);
  const size_t dot = base.rfind('.');
  copy.path = path::Join({copy.dir, "source" + (dot == std::string::npos || dot == 0 ? "" : base.substr(dot))});
  return copyFromFD(fd.get(), file->absolutePath, copy.path, 0600, CopyCreate::kExclusive);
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
  projectReferenceCopy source;
  if (auto s = copyProjectReference(project, referenceAudioPath, true, source); !s) return Fail(s.error());
  CanvasTTSVoiceRequest request;
  request.DisplayName = std::string(displayName);
  request.ReferenceText = std::string(referenceText);
  request.Tags = tags;
  return manager_.ttsVoices().create(source.path, request, [&](const std::string& src, const std::string& dst) {
    return normalizeReferenceAudio(ctx, src, dst);
  });
}

Result<CanvasTTSVoice> canvasTTSProvider::updateVoice(const CancelToken& ctx, const CanvasConnectorToolCallContext& project,
                                                      const CanvasTTSVoiceRequest& request,
                                                      std::string_view referenceAudioPath) {
  projectReferenceCopy source;
  if (!TrimSpace(referenceAudioPath).empty()) {
    if (auto s = copyProjectReference(project, referenceAudioPath, false, source); !s) return Fail(s.error());
  }
  return manager_.ttsVoices().update(canvasTTSVoiceLibrary::Side::kAgent, source.path, request,
                                     [&](const std::string& src, const std::string& dst) {
                                       return normalizeReferenceAudio(ctx, src, dst);
                                     });
}

Result<CanvasTTSVoice> canvasTTSProvider::setVoiceDeleted(std::string_view voiceID, bool archived) {
  return manager_.ttsVoices().setDeleted(canvasTTSVoiceLibrary::Side::kAgent, voiceID, archived);
}

}  // namespace quarnel::connectors
