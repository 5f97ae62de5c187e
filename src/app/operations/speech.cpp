// The interface's speech-synthesis operations: the voice library (with reference audio picked
// in a dialog and staged until the voice that consumes it is saved), the settings, synthesis
// jobs of the current Canvas project, their outputs read into the page and saved elsewhere.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/canvas_forward.h"
#include "base/paths.h"
#include "base/staged_pins.h"
#include "base/strings.h"
#include "connectors/connector_jobs.h"
#include "connectors/tts/tts_settings.h"
#include "connectors/tts/tts_synthesis.h"
#include "connectors/tts/tts_voices.h"
#include "engine/engine.h"

namespace quarnel::app {

namespace {

// The owner recorded on each reference audio staged here. Discarding and consuming compare against
// it, so the id of a file staged for another app is refused.
constexpr const char* kTTSAppID = "quarnel.tts";
constexpr int64_t kReferenceAudioLimitMiB = 256;
// 256 * 1024 * 1024 = 268435456 bytes. The checks use a greater-than comparison, so a file of
// exactly this size is accepted.
constexpr int64_t kReferenceAudioLimit = kReferenceAudioLimitMiB * 1024 * 1024;
constexpr const char* kOwnerMismatch = "暂存文件用途不匹配";

std::string referenceTooLarge() { return fmt::format("参考音频超过 {} MiB", kReferenceAudioLimitMiB); }

// A connector record's ordered JSON as the answer's JSON.
json answerJSON(const ordered_json& value) { return json::parse(EncodeJSON(value, -1)); }

// Passes a failure on unchanged and calls encode only on a value, so the encoders never see a
// failed result.
template <class T, class Encode>
Result<json> encoded(const Result<T>& r, Encode encode) {
  if (!r) return Fail(r.error());
  return answerJSON(encode(*r));
}

Result<json> voiceAnswer(const Result<connectors::CanvasTTSVoice>& r) {
  return encoded(r, connectors::canvasTTSVoiceToJSON);
}

Result<json> jobAnswer(const Result<connectors::CanvasConnectorJob>& r) {
  return encoded(r, connectors::canvasConnectorJobToJSON);
}

Result<json> payloadAnswer(const Result<connectors::CanvasTTSOutputPayload>& r) {
  return encoded(r, connectors::canvasTTSOutputPayloadToJSON);
}

// The save dialog's default file name and title for an output path.
std::pair<std::string, std::string> outputSaveProposal(std::string_view outputPath) {
  // For "out/take1.SRT" the name is "take1.SRT" and the extension ".srt", which picks the caption
  // title. An empty path, or one that leaves no usable file name, proposes "speech.wav".
  std::string name = path::Base(std::string(TrimSpace(outputPath)));
  if (TrimSpace(outputPath).empty() || name.empty() || name == "." || name == "/") name = "speech.wav";
  std::string ext;
  // A name without a dot leaves the extension empty and so gets the audio title.
  if (auto dot = name.rfind('.'); dot != std::string::npos) ext = ToLower(name.substr(dot));
  const bool caption = ext == ".srt" || ext == ".vtt" || ext == ".json";
  return {name, caption ? "保存 TTS 字幕" : "保存 TTS 音频"};
}

}  // namespace

// Lets the user pick a reference audio, checks it in place, and stages a copy whose record is
// returned. The page later hands the record's id to CanvasCreateTTSVoice or CanvasUpdateTTSVoice,
// or gives it up through CanvasDiscardTTSVoiceFile.
Result<json> App::CanvasChooseTTSVoiceFile() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = "选择 TTS 参考音频";
  o.filters.push_back({"TTS audio", "*.wav;*.mp3;*.flac;*.m4a;*.ogg"});
  auto chosen = (*s)->OpenFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (TrimSpace(*chosen).empty()) return Fail(userCancelled(kCancelledChoose));
  const std::string& source = *chosen;
  struct stat st {};
  // Checked before staging, so that an unfit file is refused without being copied first. stat
  // follows symbolic links, so a link to a folder is refused as a folder.
  if (::stat(source.c_str(), &st) != 0) return Fail(Error::System("stat", source, errno));
  if (S_ISDIR(st.st_mode)) return Fail("参考音频必须是文件");
  if (st.st_size <= 0) return Fail("参考音频不能为空");
  if (st.st_size > kReferenceAudioLimit) return Fail(referenceTooLarge());
  // Runs, if set, between the check and the copy, which is the moment at which the source can
  // still change unnoticed by the checks above.
  if (ttsBeforeStage_) ttsBeforeStage_(source);

  engine::StageFileRequest r;
  r.appId = kTTSAppID;
  r.sourcePath = source;
  auto staged = (*eng)->Files->stageWithPurpose(engine::kPurposeUserStaged, r);
  if (!staged) return Fail(staged.error());
  // The file may have changed since it was checked: the copy is what counts.
  if (staged->size <= 0 || staged->size > kReferenceAudioLimit) {
    // The refused copy must not stay in the store, as the page never learns its id and could not
    // discard it. A failed removal is only logged, and the caller still gets the reason for the
    // refusal.
    if (auto removed = (*eng)->Files->Remove(staged->id); !removed) {
      logWarning("remove refused reference audio: " + removed.error().text());
    }
    return Fail(staged->size <= 0 ? std::string("参考音频不能为空") : referenceTooLarge());
  }
  return json(*staged);
}

Status App::CanvasDiscardTTSVoiceFile(std::string_view stagedFileId) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id(TrimSpace(stagedFileId));
  // Nothing was staged, so there is nothing to discard: a success, in line with the idempotence
  // described below.
  if (id.empty()) return Ok();
  auto staged = (*eng)->Files->Get(id);
  if (!staged) {
    // Discarding is idempotent: a file the store does not know is gone already. Any other
    // failure (a closed store, a ledger that cannot be read) is reported.
    if (staged.error().HasCode(engine::kStagedFileNotFound)) return Ok();
    return Fail(staged.error());
  }
  // Checked before the removal, so this operation cannot delete a file that was staged for another
  // app.
  if (staged->appId != kTTSAppID) return Fail(kOwnerMismatch);
  return (*eng)->Files->Remove(id);
}

// Looks up the staged audio a voice request names, and applies the same owner check as discarding.
// Unlike there, an empty id is an error, because the caller needs a file.
Result<job_model::StagedFile> App::resolveTTSVoiceStagedFile(std::string_view stagedFileId) {
  const std::string id(TrimSpace(stagedFileId));
  if (id.empty()) return Fail("请选择 TTS 参考音频");
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto staged = (*eng)->Files->Get(id);
  if (!staged) return Fail(staged.error());
  if (staged->appId != kTTSAppID) return Fail(kOwnerMismatch);
  return *staged;
}

// Shared by create and update. A request with a staged file holds its path while the connector
// works on it and then removes it; an update without one changes the voice and leaves its audio
// out.
Result<json> App::ttsVoiceWithStagedFile(const json& body, bool update) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // This and the decoding of the body come before the staged file is touched, so a request refused
  // here leaves the file in place for another try.
  if (!(*eng)->Canvas) return Fail(kCanvasUnavailable);
  auto request = connectors::canvasTTSVoiceRequestFromJSON(body);
  if (!request) return Fail(request.error());
  canvas::CanvasService& service = *(*eng)->Canvas;
  const CancelToken cancel(stopToken());
  // Only an update may come without a file, and then passes an empty audio path. A create without
  // one goes on to resolveTTSVoiceStagedFile, which refuses it.
  if (update && TrimSpace(request->StagedFileID).empty()) {
    return voiceAnswer(service.connectorOps().UpdateTTSVoice(cancel, "", *request));
  }
  auto staged = resolveTTSVoiceStagedFile(request->StagedFileID);
  if (!staged) return Fail(staged.error());

  // From here on the staged file goes whatever the outcome; the hold on its path is given
  // back first, so the removal is not refused by our own reader.
  StagedPathRelease hold;
  // hold is captured by reference, so the lambda serves both exits: with the hold still empty when
  // acquiring failed, and with the acquired one after the voice call. A failed removal is logged
  // and does not change the answer.
  auto removeStaged = [&] {
    hold.Release();
    if (auto removed = (*eng)->Files->Remove(staged->id); !removed) {
      logWarning("remove consumed reference audio: " + removed.error().text());
    }
  };
  auto held = AcquireStagedPath(staged->path);
  if (!held) {
    removeStaged();
    return Fail(held.error());
  }
  hold = std::move(*held);
  // The result is kept until the file has been removed, so success and failure take the same way
  // through the cleanup.
  auto voice = update ? service.connectorOps().UpdateTTSVoice(cancel, staged->path, *request)
                      : service.connectorOps().CreateTTSVoice(cancel, staged->path, *request);
  removeStaged();
  return voiceAnswer(voice);
}

Result<json> App::CanvasCreateTTSVoice(const json& request) { return ttsVoiceWithStagedFile(request, false); }

Result<json> App::CanvasUpdateTTSVoice(const json& request) { return ttsVoiceWithStagedFile(request, true); }

// Asks where to save an output of a job and has the connector write it there. The answer is the
// chosen path, so the page can show where the file went.
Result<std::string> App::CanvasSaveTTSOutput(std::string_view jobId, std::string_view outputPath) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // Checked before the dialog, so the user does not choose a target that cannot be written for
  // lack of a Canvas.
  if (!(*eng)->Canvas) return Fail(kCanvasUnavailable);
  auto s = windowShell();
  if (!s) return Fail(s.error());
  // Only the proposal works on a trimmed path; SaveTTSOutput below receives outputPath as the page
  // sent it.
  auto [name, title] = outputSaveProposal(outputPath);
  DialogOptions o;
  o.title = title;
  o.defaultFilename = name;
  auto chosen = (*s)->SaveFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  if (TrimSpace(*chosen).empty()) return Fail(userCancelled(kCancelledSave));
  if (auto st = (*eng)->Canvas->connectorOps().SaveTTSOutput(jobId, outputPath, *chosen); !st) return Fail(st.error());
  return *chosen;
}

// Operations that need only the Canvas service go through forwardToCanvas. Those that also need a
// dialog or a staged file call the members above. Both kinds refer to this object, which must
// outlive the table's use.
void App::bindSpeechOperations(OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  App& app = *this;
  bindOperation<bool>(b, "CanvasListTTSVoices", [&app](bool includeArchived) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      auto voices = c.connectorOps().ListTTSVoices(includeArchived);
      if (!voices) return Fail(voices.error());
      // An explicit array, so a library without voices answers [].
      json out = json::array();
      for (const auto& v : *voices) out.push_back(answerJSON(connectors::canvasTTSVoiceToJSON(v)));
      return out;
    });
  });
  bindOperation<>(b, "CanvasGetTTSSettings", [&app] {
    return forwardToCanvas(app, [](CanvasService& c) -> Result<json> {
      return answerJSON(connectors::canvasTTSSettingsToJSON(c.connectorOps().GetTTSSettings()));
    });
  });
  bindOperation<json>(b, "CanvasSaveTTSSettings", [&app](const json& body) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      // Decoded in full before saving, so a malformed body leaves the stored settings as they are.
      // The answer is what SaveTTSSettings returns, not the body that was sent.
      auto settings = connectors::canvasTTSSettingsFromJSON(body);
      if (!settings) return Fail(settings.error());
      return encoded(c.connectorOps().SaveTTSSettings(*settings), connectors::canvasTTSSettingsToJSON);
    });
  });
  bindOperation<>(b, "CanvasChooseTTSVoiceFile", [this] { return CanvasChooseTTSVoiceFile(); });
  bindOperation<S>(b, "CanvasDiscardTTSVoiceFile", [this](const S& id) { return CanvasDiscardTTSVoiceFile(id); });
  bindOperation<json>(b, "CanvasCreateTTSVoice", [this](const json& r) { return CanvasCreateTTSVoice(r); });
  bindOperation<json>(b, "CanvasUpdateTTSVoice", [this](const json& r) { return CanvasUpdateTTSVoice(r); });
  bindOperation<S>(b, "CanvasDeleteTTSVoice", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return voiceAnswer(c.connectorOps().DeleteTTSVoice(id)); });
  });
  bindOperation<S>(b, "CanvasRestoreTTSVoice", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return voiceAnswer(c.connectorOps().RestoreTTSVoice(id)); });
  });
  bindOperation<S>(b, "CanvasPermanentlyDeleteTTSVoice", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return voiceAnswer(c.connectorOps().PermanentlyDeleteTTSVoice(id));
    });
  });
  // Answers with a job record rather than audio. The page follows the job by its id through
  // CanvasGetTTSSynthesisJob and fetches an output with CanvasReadTTSOutput.
  bindOperation<json>(b, "CanvasStartTTSSynthesis", [&app](const json& body) {
    return forwardToCanvas(app, [&](CanvasService& c) -> Result<json> {
      auto request = connectors::canvasTTSSynthesisPreviewRequestFromJSON(body);
      if (!request) return Fail(request.error());
      return jobAnswer(c.connectorOps().StartTTSSynthesis(*request));
    });
  });
  bindOperation<S>(b, "CanvasGetTTSSynthesisJob", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) { return jobAnswer(c.connectorOps().GetTTSSynthesisJob(id)); });
  });
  bindOperation<S, S>(b, "CanvasReadTTSOutput", [&app](const S& id, const S& outputPath) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return payloadAnswer(c.connectorOps().ReadTTSOutput(id, outputPath));
    });
  });
  // Takes a voice's id, not a job's, but answers in the same payload form as CanvasReadTTSOutput.
  bindOperation<S>(b, "CanvasReadTTSVoiceAudio", [&app](const S& id) {
    return forwardToCanvas(app, [&](CanvasService& c) {
      return payloadAnswer(c.connectorOps().ReadTTSVoiceAudio(id));
    });
  });
  bindOperation<S, S>(b, "CanvasSaveTTSOutput",
                      [this](const S& id, const S& outputPath) { return CanvasSaveTTSOutput(id, outputPath); });
}

}  // namespace quarnel::app
