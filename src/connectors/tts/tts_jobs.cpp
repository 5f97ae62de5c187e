// Synthesis jobs: the start with its checks and the job body that runs the worker into a
// staging folder and moves the package into place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_provider.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kTTSQueue = "tts";

}  // namespace

// Everything a queued job needs, copied at its start.
struct canvasTTSProvider::synthesisPlan {
  CanvasConnectorToolCallContext project;
  canvasTTSSynthesisResolved resolved;
  std::vector<canvasTTSSegment> segments;  // cleaned
  std::vector<std::string> formats;
  std::string baseRelative;  // the project-relative output base directory
  // Only the path of the recording is kept, while its text below is copied.
  std::string referenceAudio;
  std::string referenceText;
};

namespace {

Result<std::vector<CanvasConnectorJobOutput>> decodeWorkerFiles(const json& files) {
  if (!files.is_array()) return Fail("TTS worker 未返回文件列表");
  std::vector<CanvasConnectorJobOutput> out;
  for (const auto& f : files) {
    if (!f.is_object()) return Fail("TTS worker 返回的文件列表无效");
    CanvasConnectorJobOutput o;
    // A missing or mistyped text field reads as empty; of the three, only an empty path is refused
    // further down.
    auto text = [&](const char* key) {
      auto it = f.find(key);
      return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    o.Path = text("path");
    o.Kind = text("kind");
    o.MimeType = text("mimeType");
    if (auto it = f.find("size"); it != f.end() && it->is_number()) o.Size = it->get<int64_t>();
    if (o.Path.empty()) return Fail("TTS worker 返回的文件列表无效");
    out.push_back(std::move(o));
  }
  return out;
}

// Moves the staging folder to the final name inside the base folder's handle, never over an
// existing entry.
Status moveIntoPlace(int baseFD, const std::string& staging, const std::string& final) {
  // RENAME_NOREPLACE makes the existence test and the move one kernel step, so an entry that
  // appears at the last moment is reported as EEXIST and not replaced.
  if (::renameat2(baseFD, staging.c_str(), baseFD, final.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno == EEXIST) return Fail("TTS 最终输出目录已存在");
  if (errno != EINVAL && errno != ENOSYS) return Fail(Error::System("rename", final, errno));
  // A file system without the no-replace rename: check first, then rename.
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW lets a dangling link count as an existing entry. When the lookup itself
  // fails, the rename is tried and reports its own error.
  if (::fstatat(baseFD, final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail("TTS 最终输出目录已存在");
  if (::renameat(baseFD, staging.c_str(), baseFD, final.c_str()) != 0) {
    return Fail(Error::System("rename", final, errno));
  }
  return Ok();
}

}  // namespace

// Checks the whole request before queueing, so a bad voice, text, format or folder fails the call
// itself and not a job later. What passes is copied into a plan from which runSynthesis takes
// text, voice and settings, so later changes to the settings do not touch a queued job.
Result<CanvasConnectorJob> canvasTTSProvider::startSynthesis(const CanvasConnectorToolCallContext& project,
                                                            const canvasTTSSynthesisRequest& request) {
  auto resolved = resolveCanvasTTSSynthesis(manager_.GetTTSSettings(), request);
  if (!resolved) return Fail(resolved.error());

  auto library = manager_.ttsVoices().load();
  if (!library) return Fail(library.error());
  auto voice = library->Voices.find(resolved->VoiceID);
  // A deleted voice can still be in the library with DeletedAt set, so being found is not enough.
  if (resolved->VoiceID.empty() || voice == library->Voices.end() || !voice->second.DeletedAt.empty()) {
    return Fail(newCanvasConnectorError("VOICE_NOT_FOUND", "声线不存在或已删除", kTTSInstanceID, false));
  }

  // Explicit segments win over text. Without them "sentence" splits the text, and any other mode
  // makes the whole text one segment with no pause, unless it is blank.
  std::vector<canvasTTSSegment> segments = resolved->Segments;
  if (segments.empty()) {
    if (resolved->Settings.Segmentation == "sentence") {
      segments = canvasTTSAutoSegments(resolved->Text);
    } else if (!TrimSpace(resolved->Text).empty()) {
      segments.push_back({resolved->Text, 0});
    }
  }
  if (segments.empty()) return Fail("text 或 segments 不能为空");
  if (segments.size() > kCanvasTTSMaxSegments) {
    return Fail(fmt::format("单次合成最多 {} 个句段", kCanvasTTSMaxSegments));
  }
  size_t total = 0;
  for (auto& segment : segments) {
    segment.Text = cleanCanvasTTSText(segment.Text, resolved->Settings.TextCleanup);
    if (segment.Text.empty()) return Fail("文本清理后没有可朗读内容，请调整文本处理方式或输入内容");
    // Counts bytes after cleaning, summed over the segments, and not characters: 1000 Chinese
    // characters in UTF-8 are about 3000 bytes.
    total += segment.Text.size();
    if (total > kCanvasTTSMaxTextBytes) {
      return Fail(fmt::format("单次合成文本不能超过 {} KiB", kCanvasTTSMaxTextBytes / 1024));
    }
    // The message spells the upper bound out, so it has to change together with
    // kCanvasTTSMaxPauseMs.
    if (segment.PauseAfterMs < 0 || segment.PauseAfterMs > kCanvasTTSMaxPauseMs) {
      return Fail("pauseAfterMs 必须在 0 到 10000 之间");
    }
  }
  auto formats = normalizeCanvasTTSFormats(resolved->Settings.Formats ? *resolved->Settings.Formats
                                                                      : std::vector<std::string>{});
  if (!formats) return Fail(formats.error());

  std::string base = TrimSpace(resolved->Settings.OutputDirectory);
  if (base.empty()) base = "media/tts";
  auto folder = canvasConnectorProjectPath(project, false, base);
  if (!folder) return Fail(folder.error());

  // Shared, so copies of the job body below use one plan instead of duplicating the segments.
  auto plan = std::make_shared<synthesisPlan>();
  plan->project = project;
  // The resolved request is moved from here; the lines below must read from plan, folder or voice.
  plan->resolved = std::move(*resolved);
  plan->segments = std::move(segments);
  plan->formats = std::move(*formats);
  plan->baseRelative = folder->relativePath;
  plan->referenceAudio = path::Join({ttsActiveVoicesDir(manager_.rootDir()), voice->second.VoiceID, "reference.wav"});
  plan->referenceText = voice->second.ReferenceText;

  // A weak reference keeps a queued job from holding the provider alive; a job that starts after
  // it is gone fails with the closed message. The provider must itself be owned by a shared_ptr,
  // or the lock would come back empty for each job.
  std::weak_ptr<canvasTTSProvider> weak = weak_from_this();
  canvasConnectorJobBody body = [weak, plan](const CancelToken& ctx,
                                             const canvasConnectorJobHandle& job) -> canvasConnectorJobResult {
    auto self = weak.lock();
    if (!self) return {{}, Fail("TTS Connector 已关闭")};
    auto outputs = self->runSynthesis(ctx, job, *plan);
    // A job cancelled on the way (a close may stop the worker before the body reaches it)
    // ends canceled, whatever step noticed it.
    if (!outputs && ctx.Done()) return {{}, Fail(ctx.Err())};
    if (!outputs) return {{}, Fail(outputs.error())};
    return {std::move(*outputs), Ok()};
  };
  return jobs_.StartWithQueue(kTTSInstanceID, kTTSQueue, jobstate::kQueued, std::move(body), project.CanvasID,
                              project.ProjectID, project.ProjectName, project.ProjectRoot);
}

// Works in a folder named after the job with ".tmp" added and renames it once the worker has
// answered with a usable file list. With base "media/tts" and job "j7", the files are written to
// "media/tts/j7.tmp" and end up in "media/tts/j7", so the final name does not appear for a failed
// job.
Result<std::vector<CanvasConnectorJobOutput>> canvasTTSProvider::runSynthesis(const CancelToken& ctx,
                                                                              const canvasConnectorJobHandle& job,
                                                                              const synthesisPlan& plan) {
  // The output folder is checked again: the start may lie minutes back, and a folder on the
  // way may have become a link meanwhile. Everything below acts in the opened folder.
  auto folder = canvasConnectorProjectPath(plan.project, false, plan.baseRelative);
  if (!folder) return Fail(folder.error());
  auto base = openCanvasConnectorProjectFolder(plan.project, *folder, true);
  if (!base) return Fail(base.error());
  const int baseFD = base->fd.get();
  const std::string staging = job.id + ".tmp";
  const std::string shownStaging = path::Join({folder->absolutePath, staging});
  // A folder left under the same job id would make mkdirat fail with EEXIST.
  if (auto st = RemoveTreeAt(baseFD, staging, shownStaging); !st) return Fail(st.error());
  if (::mkdirat(baseFD, staging.c_str(), 0755) != 0) return Fail(Error::System("mkdir", shownStaging, errno));
  // Removes the staging folder on each way out; after a successful move the name is gone and
  // nothing is left to remove. It holds references and a borrowed descriptor, so base and both
  // strings must be declared before it to outlive it.
  struct stagingGuard {
    int fd;
    const std::string& name;
    const std::string& shown;
    ~stagingGuard() { (void)RemoveTreeAt(fd, name, shown); }
  } guard{baseFD, staging, shownStaging};
  UniqueFD stagingFD(OpenDirBeneath(baseFD, staging));
  if (stagingFD.get() < 0) return Fail(Error::System("open", shownStaging, errno));

  // Names the final folder and not the staging one, because the files are to be found there after
  // the move.
  const std::string outputRelative = plan.baseRelative + "/" + job.id;
  const auto& s = plan.resolved.Settings;
  json segments = json::array();
  for (const auto& segment : plan.segments) {
    segments.push_back({{"text", segment.Text}, {"pauseAfterMs", segment.PauseAfterMs}});
  }
  json request = {
      {"type", "synthesize"},
      {"jobId", job.id},
      {"modelPath", ttsModelDir(manager_.rootDir())},
      {"referenceAudio", plan.referenceAudio},
      {"referenceText", plan.referenceText},
      {"segments", std::move(segments)},
      {"mode", s.Mode},
      {"instruction", canvasTTSInstruction(plan.resolved)},
      {"speed", s.Speed},
      {"seed", s.Seed},
      {"textFrontend", !s.DisableTextNormalization},
      {"outputGainDb", s.OutputGainDb},
      {"computeMode", s.ComputeMode},
      {"mastering", s.Mastering},
      {"truePeakDb", s.TruePeakDb},
      {"bitDepth", s.BitDepth},
      {"formats", plan.formats},
      // The worker writes through the folder this process holds open, so a path swapped
      // after the check cannot send its files elsewhere.
      {"outputDirectory", fmt::format("/proc/{}/fd/{}", ::getpid(), stagingFD.get())},
      {"outputRelative", outputRelative},
      {"resolvedConfig", json::parse(canvasTTSResolvedConfig(plan.resolved, plan.baseRelative, outputRelative).dump())},
  };
  // stagingFD has to stay open until this returns, because the /proc path in the request works
  // only as long as the descriptor does.
  auto files = executeWorker(ctx, request, job);
  if (!files) return Fail(files.error());
  // Decoded before the move, so an unusable list leaves no final folder behind.
  auto outputs = decodeWorkerFiles(*files);
  if (!outputs) return Fail(outputs.error());
  stagingFD.reset();
  if (auto st = moveIntoPlace(baseFD, staging, job.id); !st) return Fail(st.error());
  return outputs;
}

}  // namespace quarnel::connectors
