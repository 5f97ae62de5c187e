// The interface's speech operations on the Canvas service: the voice library and settings,
// synthesis previews and their outputs; forwards to the connector manager with the current
// project as the work.
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

namespace {

// Failure text shared by the operations below whose return type can carry one. Each of them tests
// manager() before using it, so a call made before the manager exists ends here instead of
// dereferencing null.
constexpr const char* kTTSOperationsManagerMissing = "Connector Manager 尚未初始化";

}  // namespace

using connectors::CanvasTTSSettings;
using connectors::CanvasTTSVoice;
using connectors::CanvasTTSVoiceRequest;

Result<std::vector<CanvasTTSVoice>> CanvasConnectorOperations::ListTTSVoices(bool includeArchived) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->ListTTSVoices(includeArchived);
}

// The cancel token and reference path go on unchanged. Voice library calls take no work context,
// so they succeed or fail without regard to which project is open.
Result<CanvasTTSVoice> CanvasConnectorOperations::CreateTTSVoice(const CancelToken& cancel,
                                                                 std::string_view referencePath,
                                                                 const CanvasTTSVoiceRequest& request) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->CreateTTSVoice(cancel, referencePath, request);
}

Result<CanvasTTSVoice> CanvasConnectorOperations::UpdateTTSVoice(const CancelToken& cancel,
                                                                 std::string_view referencePath,
                                                                 const CanvasTTSVoiceRequest& request) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->UpdateTTSVoice(cancel, referencePath, request);
}

// Sets a deleted flag through the same manager call that RestoreTTSVoice uses with false, so the
// two differ only in that argument.
Result<CanvasTTSVoice> CanvasConnectorOperations::DeleteTTSVoice(std::string_view voiceID) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->SetTTSVoiceDeleted(voiceID, true);
}

Result<CanvasTTSVoice> CanvasConnectorOperations::RestoreTTSVoice(std::string_view voiceID) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->SetTTSVoiceDeleted(voiceID, false);
}

Result<CanvasTTSVoice> CanvasConnectorOperations::PermanentlyDeleteTTSVoice(std::string_view voiceID) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->PurgeTTSVoice(voiceID);
}

// The return type has no place for a failure, so a missing manager is answered with the default
// settings. A caller cannot tell these from saved ones.
CanvasTTSSettings CanvasConnectorOperations::GetTTSSettings() const {
  if (!manager()) return connectors::defaultCanvasTTSSettings();
  return manager()->GetTTSSettings();
}

Result<CanvasTTSSettings> CanvasConnectorOperations::SaveTTSSettings(const CanvasTTSSettings& settings) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->SaveTTSSettings(settings);
}

// Builds the context that job and output calls hand to the manager. It fails when no current
// project can be had, with the lookup's error attached as the cause, and also when the project's
// root is blank after trimming, so "  " counts as no root.
Result<connectors::CanvasConnectorToolCallContext> CanvasConnectorOperations::currentTTSWork() {
  connectors::CanvasConnectorToolCallContext work;
  {
    // The lookup and the reads from the project happen under the core's state mutex. The inner
    // block ends the lock before this method returns, so callers reach the manager without holding
    // it.
    std::unique_lock lock(canvas_.core().stateMutex());
    auto project = canvas_.currentFilesystemProjectLocked("");
    if (!project) {
      return Fail(connectors::newCanvasConnectorError(connectors::code::kCanvasProjectRequired,
                                                      "请先打开一个可写的 Canvas 项目", "tts", true, project.error()));
    }
    // Canvas and project share one id here: project "p1" gives CanvasID "p1" and ProjectID "p1".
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

// The request is normalized before the project is looked up, so a bad request fails without taking
// the state mutex, and the manager receives only the normalized form.
Result<connectors::CanvasConnectorJob> CanvasConnectorOperations::StartTTSSynthesis(
    const connectors::CanvasTTSSynthesisPreviewRequest& request) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  auto normalized = connectors::normalizeTTSSynthesisPreviewRequest(request);
  if (!normalized) return Fail(normalized.error());
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return manager()->startTTSSynthesis(*work, *normalized);
}

Result<connectors::CanvasConnectorJob> CanvasConnectorOperations::GetTTSSynthesisJob(std::string_view jobID) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  // Trimming serves this test alone: a blank id is refused, but " j1 " goes to the manager with
  // its spaces.
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return manager()->getTTSJob(*work, jobID);
}

Result<connectors::CanvasTTSOutputPayload> CanvasConnectorOperations::ReadTTSOutput(std::string_view jobID,
                                                                                     std::string_view outputPath) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  // The work is built again from the project that is current now, not the one that was current
  // when the job started. After a project switch the same job id is therefore asked for with
  // another project's context.
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return manager()->ReadTTSOutput(*work, jobID, outputPath);
}

Status CanvasConnectorOperations::SaveTTSOutput(std::string_view jobID, std::string_view outputPath,
                                                std::string_view destination) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  if (TrimSpace(jobID).empty()) return Fail("TTS 任务 ID 不能为空");
  auto work = currentTTSWork();
  if (!work) return Fail(work.error());
  return manager()->SaveTTSOutput(*work, jobID, outputPath, destination);
}

// Takes a voice id instead of a job id and needs no open project, unlike ReadTTSOutput.
Result<connectors::CanvasTTSOutputPayload> CanvasConnectorOperations::ReadTTSVoiceAudio(std::string_view voiceID) {
  if (!manager()) return Fail(kTTSOperationsManagerMissing);
  return manager()->ReadTTSVoiceAudio(voiceID);
}

}  // namespace quarnel::canvas
