// Text and vision calls of apps, from preflight to the usage line.
#include "ai_bridge/ai_bridge_service.h"
#include "ai_bridge/provider_client.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

// Returns early without reading the configuration when there are no images. Otherwise the limit is
// read afresh, so a changed setting applies to the next call.
Result<std::vector<std::string>> AIBridgeService::resolveAIMediaInputs(std::string_view appId,
                                                                       const std::vector<AIMediaInput>& inputs) {
  if (inputs.empty()) return std::vector<std::string>{};
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  // Megabytes to bytes: 20 gives 20971520. A limit of zero or less falls back to that same size.
  int64_t limit = cfg->limits.mediaMaxFileSizeMB * 1048576;
  if (limit <= 0) limit = 20 * 1048576;
  // The namespace is spelled out because the bare name would find this member function, not the
  // free one that does the work.
  return ai_bridge::resolveAIMediaInputs(MediaRoots{packages_->appsDir(), baseDir_}, appId, inputs, limit);
}

// Logs one usage entry whether preflight refuses, the provider call fails or it succeeds. Input is
// counted before preflight so that a refused call is logged with its size too.
Result<TextGenerateResponse> AIBridgeService::TextGenerate(const CancelToken& cancel, std::string_view sessionId,
                                                           const TextGenerateRequest& request) {
  const SystemTime start = clock_->Now();
  int64_t inputChars = 0;
  for (const auto& m : request.messages) inputChars += CountRunes(m.content);
  const std::string feature(kFeatureText);

  auto inv = preflightTextGenerate(sessionId, request);
  if (!inv) {
    AIBridgeUsageLogEntry e;
    e.time = nowUTC();
    // No invocation exists after a failed preflight, so the app id comes from the session, and
    // provider and model stay empty.
    e.appId = appIDForSessionQuiet(sessionId);
    e.feature = feature;
    e.success = false;
    e.durationMs = millisSince(start);
    e.errorCode = aiErrorCode(inv.error());
    e.inputChars = inputChars;
    logUsage(std::move(e));
    return Fail(inv.error());
  }
  auto result = callOpenAICompatibleText(cancel, inv->APIKey, inv->Provider, inv->Feature, request,
                                         inv->Config.limits.maxOutputTokens);
  AIBridgeUsageLogEntry e;
  e.time = nowUTC();
  e.appId = inv->AppID;
  e.feature = feature;
  e.provider = inv->Provider.id;
  e.model = inv->Feature.model;
  e.success = result.has_value();
  e.durationMs = millisSince(start);
  e.inputChars = inputChars;
  if (result) {
    e.outputChars = CountRunes(result->text);
  } else {
    e.errorCode = aiErrorCode(result.error());
  }
  logUsage(std::move(e));
  return result;
}

// Has three ways to fail and logs each before returning. Only the prompt's length goes into the
// input count; the images do not.
Result<VisionAnalyzeResponse> AIBridgeService::VisionAnalyze(const CancelToken& cancel, std::string_view sessionId,
                                                             const VisionAnalyzeRequest& request) {
  const SystemTime start = clock_->Now();
  const int64_t inputChars = CountRunes(request.prompt);
  const std::string feature(kFeatureVision);
  auto inv = preflightAIFeature(sessionId, feature, inputChars, "应用未声明 AI 图文理解能力");
  if (!inv) {
    logFailedUsage(sessionId, feature, start, inputChars, inv.error());
    return Fail(inv.error());
  }
  // Comes after preflight because it needs the app id found there, and so that a refused call does
  // not resolve media.
  auto media = resolveAIMediaInputs(inv->AppID, request.images);
  if (!media) {
    logFailedUsage(sessionId, feature, start, inputChars, media.error());
    return Fail(media.error());
  }
  auto text = callOpenAICompatibleVision(cancel, inv->APIKey, *media, inv->Provider, inv->Feature, request,
                                         inv->Config.limits.maxOutputTokens);
  // Must run before the return below moves the text out, since it still counts its characters. The
  // error pointer is null on success and otherwise points into `text`, which is still alive here.
  logFeatureUsage(feature, start, text ? nullptr : &text.error(), inputChars, *inv, text ? CountRunes(*text) : 0);
  if (!text) return Fail(text.error());
  return VisionAnalyzeResponse{std::move(*text)};
}

}  // namespace quarnel::ai_bridge
