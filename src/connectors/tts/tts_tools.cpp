// The speech connector's session: its nine tools, the call dispatcher, the close, and the
// factory that makes a provider with a running worker when the connector connects.
#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"
#include "connectors/media_runtime.h"
#include "connectors/tool_arguments.h"
#include "connectors/tts/tts_provider.h"
#include "connectors/tts/tts_runtime.h"

namespace quarnel::connectors {

namespace {

// Stands in for a "job_list" limit that is missing or outside 1 to 100.
constexpr int kTTSToolsDefaultJobListLimit = 20;

// Without a description the key is left out, not written as null or an empty string.
json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description != nullptr) p["description"] = description;
  return p;
}

// A braced list of plain strings or numbers becomes a JSON array, so {"clone", "instruct"} arrives
// as an array. A braced list made up only of pairs that start with a string would become an object
// instead.
json enumProp(const char* type, json values, const char* description = nullptr) {
  json p = prop(type, description);
  p["enum"] = std::move(values);
  return p;
}

// The bounds are passed as JSON values so that each keeps its own number type: 0 and 10000 stay
// integers, while -0.1 stays a fraction.
json rangeProp(const char* type, json minimum, json maximum, const char* description = nullptr) {
  json p = prop(type, description);
  p["minimum"] = std::move(minimum);
  p["maximum"] = std::move(maximum);
  return p;
}

json ttsToolsStringList() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

// The schema tells callers that unlisted arguments are not accepted, so a new argument must be
// added to `properties` as well as to the code that reads it. An empty `required` list is left out
// altogether.
json ttsToolsObjectSchema(json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json ttsToolsTool(const char* name, const char* description, json schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The ranges and choices repeat those that normalizeCanvasTTSSettings checks, such as speed 0.5 to
// 2 and seed 0 to 2147483647. Both places must change together, or callers are told of values that
// then fail. Nothing is required at the top level, as the content may come in "text" or in
// "segments".
json synthesisSchema() {
  // The upper bound equals kCanvasTTSMaxPauseMs but is written out here, so a change to that
  // constant has to be repeated.
  json segment = ttsToolsObjectSchema({{"text", prop("string")}, {"pauseAfterMs", rangeProp("integer", 0, 10000)}}, {"text"});
  json formats = {{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"wav", "mp3", "flac"}}}}};
  return ttsToolsObjectSchema({
      {"overrideDefaults",
       prop("boolean",
            "默认 false，运行层会强制使用 Quarnel 保存的完整默认配置。只有用户在当前请求中明确要求改变默认声线或合成设置时才可设为 true")},
      {"voiceId", prop("string", "临时声线覆盖；仅 overrideDefaults=true 时生效。若 Quarnel 尚未设置默认声线，可作为兼容性回退")},
      {"text", prop("string", "要朗读的完整正文。优先一次提交全文，不要拆成多个 synthesis_start 任务")},
      {"segments", {{"type", "array"}, {"items", std::move(segment)}}},
      {"mode", enumProp("string", {"clone", "instruct"},
                        "临时模式覆盖，仅 overrideDefaults=true 时生效。clone 优先保留声线相似度；instruct 会改变表达并可能降低声线相似度")},
      {"computeMode", enumProp("string", {"quality", "fast"},
                               "quality 使用官方兼容的全精度 CPU 路径；fast 在 Apple Silicon 上使用实验性 MPS 加速")},
      {"mastering", enumProp("string", {"clean", "raw"}, "clean 清除低频隆隆声并执行真实峰值保护；raw 仅做最小安全处理")},
      {"truePeakDb", rangeProp("number", -6, -0.1, "clean 模式的真实峰值上限（dBTP）")},
      {"bitDepth", enumProp("integer", {16, 24}, "WAV 母版位深")},
      {"language", prop("string", "目标语言，例如 zh-CN、en-US 或日语")},
      {"dialect", prop("string", "方言或口音要求")},
      {"emotion", prop("string", "情绪或表达风格")},
      {"volume", enumProp("string", {"soft", "normal", "loud"}, "表达音量，仅 instruct 模式使用")},
      {"instruction", prop("string", "临时模型指令，仅 overrideDefaults=true 且 mode=instruct 时生效；不要自行编造情绪或表演要求")},
      {"speed", rangeProp("number", 0.5, 2)},
      {"seed", rangeProp("integer", 0, 2147483647, "推理随机种子；相同参数与种子便于复现")},
      {"disableTextNormalization", prop("boolean", "关闭模型的数字、符号等文本规范化")},
      {"segmentation", enumProp("string", {"model", "sentence"}, "model 由模型统一分段，音色更连贯；sentence 为每句独立生成")},
      {"textCleanup", enumProp("string", {"narration", "verbatim"}, "narration 过滤舞台提示与 Markdown 修饰；verbatim 保留输入")},
      {"outputGainDb", rangeProp("number", -12, 12, "保存音频前应用的输出增益")},
      {"formats", std::move(formats)},
      {"outputDirectory", prop("string")},
  });
}

// Both misses in "job_get" and "job_cancel" share this code; only the message tells a job that
// cannot be found from one that could not be cancelled.
Error notFound(const char* message) {
  return newCanvasConnectorError("JOB_NOT_FOUND", message, kTTSInstanceID, true);
}

// The round trip through text gives a plain json value that fits into the result objects CallTool
// builds.
json voiceJSON(const CanvasTTSVoice& voice) { return json::parse(canvasTTSVoiceToJSON(voice).dump()); }

}  // namespace

CanvasConnectorToolList canvasTTSConnectorTools() {
  // "job_get" and "job_cancel" take the same arguments.
  static const json jobSchema = ttsToolsObjectSchema({{"jobId", prop("string")}}, {"jobId"});
  // "voice_delete" and "voice_restore" take the same single argument and are served by one branch
  // of CallTool.
  const json voiceID = ttsToolsObjectSchema({{"voiceId", prop("string")}}, {"voiceId"});
  // The names must match the strings CallTool compares with: a tool listed here without a branch
  // there ends in the tool-not-found error. "voice_create" needs a name, an audio path and its
  // text, while "voice_update" requires only the id because the other arguments are the changes.
  return {
      ttsToolsTool("voice_list", "列出 TTS 全局本机声库", ttsToolsObjectSchema({{"includeDeleted", prop("boolean")}})),
      ttsToolsTool("voice_create", "从当前 Canvas 内的参考音频创建可跨项目复用的声线",
           ttsToolsObjectSchema({{"displayName", prop("string")},
                         {"referenceAudioPath", prop("string")},
                         {"referenceText", prop("string")},
                         {"tags", ttsToolsStringList()}},
                        {"displayName", "referenceAudioPath", "referenceText"})),
      ttsToolsTool("voice_update", "更新声线名称、参考文本、标签或参考音频",
           ttsToolsObjectSchema({{"voiceId", prop("string")},
                         {"displayName", prop("string")},
                         {"referenceAudioPath", prop("string")},
                         {"referenceText", prop("string")},
                         {"tags", ttsToolsStringList()}},
                        {"voiceId"})),
      ttsToolsTool("voice_delete", "软删除全局声线，保留可恢复副本", voiceID),
      ttsToolsTool("voice_restore", "恢复已软删除的全局声线", voiceID),
      ttsToolsTool("synthesis_start",
           "使用 Quarnel 已保存的 TTS 默认配置异步生成完整语音、字幕与媒体清单。一次调用提交完整 text 或 segments，不要按句拆成多个任务。除非用户明确要求临时改变默认声线或风格，否则不要传 overrideDefaults，也不要自行选择声线、模式、情绪或指令",
           synthesisSchema()),
      ttsToolsTool("job_get", "查询当前 Canvas 的 TTS 任务", jobSchema),
      ttsToolsTool("job_list", "列出当前 Canvas 最近的 TTS 任务", ttsToolsObjectSchema({{"limit", rangeProp("integer", 1, 100)}})),
      ttsToolsTool("job_cancel", "取消当前 Canvas 的 TTS 任务", jobSchema),
  };
}

// The context is not looked at, so the tools can be listed without a Canvas project, although
// calling one needs it.
Result<CanvasConnectorToolList> canvasTTSProvider::ListTools(const canvasConnectorCallContext&) {
  return canvasTTSConnectorTools();
}

// Finds the project, then runs the one branch whose name matches. A successful branch returns an
// object with "ok" true and its payload; errors from the voice and synthesis methods are passed on
// unchanged.
Result<json> canvasTTSProvider::CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                                         std::string_view arguments) {
  // The project is required before the name is looked at, so even "voice_list", which does not use
  // it, fails without one. The original error goes along as the cause.
  auto project = canvasConnectorToolCallContextFrom(ctx);
  if (!project) {
    return Fail(newCanvasConnectorError(code::kCanvasProjectRequired, "TTS Connector 需要当前 Canvas 项目",
                                        kTTSInstanceID, true, project.error()));
  }
  // This is a reference into `project`, which lives until the call returns.
  const std::string& canvasID = project->CanvasID;
  argDecoder args(arguments);

  if (name == "job_list") {
    int64_t limit = args.integer("limit");
    // An out-of-range limit is replaced, not clamped: 0, -5 and 101 each give 20. The value is
    // then small enough for the cast to int below.
    if (limit < 1 || limit > 100) limit = kTTSToolsDefaultJobListLimit;
    json jobs = json::array();
    for (const auto& job : jobs_.List(kTTSInstanceID, canvasID, static_cast<int>(limit))) {
      jobs.push_back(canvasConnectorJobExactJSON(job));
    }
    return canvasSSHResultJSON({{"ok", true}, {"jobs", std::move(jobs)}});
  }
  if (name == "job_get" || name == "job_cancel") {
    const std::string jobID = args.str("jobId");
    if (!args.ok()) return Fail(args.error());
    // The name is tested first, so "job_get" never reaches Cancel. A cancel that returns false
    // ends the call here instead of reporting the job as cancelled.
    if (name == "job_cancel" && !jobs_.Cancel(kTTSInstanceID, canvasID, jobID)) {
      return Fail(notFound("TTS 任务不存在或已经结束"));
    }
    // Reading the job after the cancel request makes the answer show its state from then on. The
    // job is looked up again, so it can still turn out to be missing.
    auto job = jobs_.Get(kTTSInstanceID, canvasID, jobID);
    if (!job) return Fail(notFound("TTS 任务不存在"));
    return canvasSSHResultJSON({{"ok", true}, {"job", canvasConnectorJobExactJSON(*job)}});
  }
  if (name == "voice_list") {
    const bool includeDeleted = args.boolean("includeDeleted");
    // Bad arguments do not fail the listing; they only leave deleted voices out. The flag is read
    // on the line before so that ok() also covers that read.
    auto voices = listVoices(args.ok() && includeDeleted);
    if (!voices) return Fail(voices.error());
    json list = json::array();
    for (const auto& voice : *voices) list.push_back(voiceJSON(voice));
    return canvasSSHResultJSON({{"ok", true}, {"voices", std::move(list)}, {"device", device()}});
  }
  if (name == "voice_create") {
    const std::string displayName = args.str("displayName");
    const std::string referenceAudioPath = args.str("referenceAudioPath");
    const std::string referenceText = args.str("referenceText");
    const std::vector<std::string> tags = args.strings("tags");
    // One test after the four reads covers them all, so createVoice is not called with arguments
    // that failed to decode.
    if (!args.ok()) return Fail(args.error());
    auto voice = createVoice(ctx.cancel, *project, displayName, referenceAudioPath, referenceText, tags);
    if (!voice) return Fail(voice.error());
    return canvasSSHResultJSON({{"ok", true}, {"voice", voiceJSON(*voice)}});
  }
  if (name == "voice_update") {
    CanvasTTSVoiceRequest request;
    request.VoiceID = args.str("voiceId");
    request.DisplayName = args.str("displayName");
    // The path is kept out of the request record and handed to updateVoice next to it, together
    // with the project.
    const std::string referenceAudioPath = args.str("referenceAudioPath");
    request.ReferenceText = args.str("referenceText");
    // Tags are assigned only when the argument has a value. Without this test a call that just
    // renames a voice would also assign whatever list is read for the missing key.
    if (args.value("tags")) request.Tags = args.strings("tags");
    if (!args.ok()) return Fail(args.error());
    auto voice = updateVoice(ctx.cancel, *project, request, referenceAudioPath);
    if (!voice) return Fail(voice.error());
    return canvasSSHResultJSON({{"ok", true}, {"voice", voiceJSON(*voice)}});
  }
  if (name == "voice_delete" || name == "voice_restore") {
    const std::string voiceID = args.str("voiceId");
    if (!args.ok()) return Fail(args.error());
    // The flag gives the direction: true for "voice_delete", false for "voice_restore". Both
    // return the voice as it stands after the change.
    auto voice = setVoiceDeleted(voiceID, name == "voice_delete");
    if (!voice) return Fail(voice.error());
    return canvasSSHResultJSON({{"ok", true}, {"voice", voiceJSON(*voice)}});
  }
  if (name == "synthesis_start") {
    // This tool decodes the raw arguments itself, since segments and optional settings need more
    // than the simple reads used above; `args` plays no part here. The decoder leaves
    // SettingsProvided false, so an agent cannot pass for the interface.
    auto request = canvasTTSSynthesisRequestFromArguments(arguments);
    if (!request) return Fail(request.error());
    auto job = startSynthesis(*project, *request);
    if (!job) return Fail(job.error());
    // The reply carries the job, to be followed with "job_get". The policy reports the flag that
    // resolveCanvasTTSSynthesis tests: a request with mode "instruct" but no "overrideDefaults" is
    // answered with "saved_defaults", which tells the agent that its mode did not count.
    return canvasSSHResultJSON({{"ok", true},
                                {"job", canvasConnectorJobExactJSON(*job)},
                                {"configurationPolicy", request->OverrideDefaults ? "explicit_override" : "saved_defaults"}});
  }
  // Reached only when no branch matched, as each branch above returns.
  return Fail(newCanvasConnectorError(code::kToolNotFound, "TTS Connector 工具不存在", kTTSInstanceID, true));
}

Status canvasTTSProvider::Close() {
  // The jobs go first: a running synthesis holds workerMu_ until its worker is ended.
  jobs_.CancelConnector(kTTSInstanceID);
  // The returned status is that of closing the worker alone.
  return closeWorker();
}

// Goes from the cheapest check to the worker start: runtime present, bridge refreshed, settings
// read, voice store ready, worker running. A failure at any step returns an error and no provider,
// so a caller that gets a provider can count on startWorker having succeeded.
Result<std::shared_ptr<canvasTTSProvider>> newCanvasTTSProvider(const CancelToken& ctx,
                                                                canvasConnectorManager* manager,
                                                                canvasTTSProviderOptions options) {
  // The null test must come first because the second test calls into the manager. Both cases give
  // the same error.
  if (manager == nullptr || !nativeRuntimeReady(manager->rootDir(), kTTSInstanceID)) {
    return Fail(newCanvasConnectorError(code::kRuntimeNotReady, "TTS 托管运行环境尚未安装或已损坏", kTTSInstanceID, true));
  }
  // The refresh has to come before startWorker below, so that the new worker starts from the
  // refreshed files.
  if (auto refreshed = refreshTTSWorker(*manager); !refreshed) {
    return Fail(newCanvasConnectorError(code::kRuntimeUpdateFailed, "TTS 运行桥接更新失败，请重试或修复安装",
                                        kTTSInstanceID, true, refreshed.error()));
  }
  const CanvasTTSSettings settings = manager->GetTTSSettings();
  // The compute mode is read once, at connect time. Anything but the exact "fast" gives true, so
  // "quality" and an empty mode are treated alike.
  auto provider = std::make_shared<canvasTTSProvider>(*manager, settings.ComputeMode != "fast", options);
  // The store is prepared before the worker starts, so a failure here leaves no new worker to end.
  if (auto st = manager->ttsVoices().ensureStore(); !st) return Fail(st.error());
  if (auto st = provider->startWorker(ctx); !st) return Fail(st.error());
  return provider;
}

}  // namespace quarnel::connectors
