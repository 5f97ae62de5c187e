// The interface's AI bridge operations. Each forward makes sure the engine exists, then calls
// one service method with its arguments as they came and answers the service's record (its
// own toJSON) or error unchanged: the bridge's {code, message} errors travel as they are.
// The calls that reach a provider or start background work take the application's token, so
// that a call in flight when the program quits ends with the bridge's cancellation. Provider
// keys pass through here: nothing writes an argument or a result to a log or an error text.
#include "app/operations/ai_bridge.h"

#include <string>

#include "ai_bridge/ai_bridge_service.h"
#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/engine_forward.h"
#include "engine/engine.h"

namespace quarnel::app {

using ai_bridge::AIBridgeConfig;
using ai_bridge::AIBridgeService;
using ai_bridge::ImageGenerateRequest;
using ai_bridge::Model3DGenerateRequest;
using ai_bridge::TextGenerateRequest;
using ai_bridge::VideoCreateRequest;
using ai_bridge::VisionAnalyzeRequest;

// The configuration and the five request records, read by the bridge's own readers.
template <>
struct argDecoder<AIBridgeConfig>
    : recordArgDecoder<AIBridgeConfig, ai_bridge::configFromJSON> {};
template <>
struct argDecoder<TextGenerateRequest>
    : recordArgDecoder<TextGenerateRequest, ai_bridge::textGenerateRequestFromJSON> {};
template <>
struct argDecoder<VisionAnalyzeRequest>
    : recordArgDecoder<VisionAnalyzeRequest, ai_bridge::visionAnalyzeRequestFromJSON> {};
template <>
struct argDecoder<ImageGenerateRequest>
    : recordArgDecoder<ImageGenerateRequest, ai_bridge::imageGenerateRequestFromJSON> {};
template <>
struct argDecoder<Model3DGenerateRequest>
    : recordArgDecoder<Model3DGenerateRequest, ai_bridge::model3DGenerateRequestFromJSON> {};
template <>
struct argDecoder<VideoCreateRequest>
    : recordArgDecoder<VideoCreateRequest, ai_bridge::videoCreateRequestFromJSON> {};

namespace {

template <class F>
Result<json> forwardToAIBridge(App& app, F&& fn) {
  return forwardToService<&engine::Engine::AIBridge>(app, kAIBridgeUnavailable, std::forward<F>(fn));
}

}  // namespace

void bindAIBridgeOperations(App& app, OperationTable& b) {
  App* a = &app;
  using S = std::string;
  using Svc = AIBridgeService;
  // The application's token: stopped when shutdown begins.
  auto appToken = [a] { return CancelToken(a->stopToken()); };

  // ---- configuration, tests and administration ----
  bindOperation<>(b, "AIBridgeGetConfig", [a] { return forwardToAIBridge(*a, [](Svc& s) { return s.ConfigView(); }); });
  bindOperation<AIBridgeConfig>(b, "AIBridgeSaveConfig", [a](const AIBridgeConfig& cfg) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.SaveConfig(cfg); });
  });
  bindOperation<S, S>(b, "AIBridgeSetProviderKey", [a](const S& providerId, const S& apiKey) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.SetProviderKey(providerId, apiKey); });
  });
  bindOperation<S>(b, "AIBridgeClearProviderKey", [a](const S& providerId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.ClearProviderKey(providerId); });
  });
  // The two checks report their outcome inside the record, never as an error.
  bindOperation<S>(b, "AIBridgeTestProvider", [a, appToken](const S& providerId) {
    return forwardToAIBridge(*a, [&](Svc& s) {
      return Result<ai_bridge::AIBridgeTestResult>(s.TestProvider(appToken(), providerId));
    });
  });
  bindOperation<S>(b, "AIBridgeVerifyFeatureConfig", [a](const S& feature) {
    return forwardToAIBridge(*a, [&](Svc& s) { return Result<ai_bridge::AIBridgeTestResult>(s.VerifyFeatureConfig(feature)); });
  });
  // A trial answers at once; it runs on under the application's token and is polled.
  bindOperation<S>(b, "AIBridgeStartFeatureSmokeTest", [a, appToken](const S& feature) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.StartFeatureSmokeTest(appToken(), feature); });
  });
  bindOperation<S>(b, "AIBridgeGetFeatureSmokeTest", [a](const S& id) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.GetFeatureSmokeTest(id); });
  });
  bindOperation<S>(b, "AIBridgeCancelFeatureSmokeTest", [a](const S& id) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.CancelFeatureSmokeTest(id); });
  });
  bindOperation<S, S, S>(b, "AIBridgeSetAppPermission", [a](const S& appId, const S& feature, const S& decision) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.SetAppPermission(appId, feature, decision); });
  });
  bindOperation<>(b, "AIBridgeListAppPermissions",
                  [a] { return forwardToAIBridge(*a, [](Svc& s) { return s.ListAppPermissions(); }); });
  bindOperation<int>(b, "AIBridgeListUsageLogs", [a](int limit) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.ListUsageLogs(limit); });
  });
  bindOperation<>(b, "AIBridgeCountUsageLogs",
                  [a] { return forwardToAIBridge(*a, [](Svc& s) { return s.CountUsageLogs(); }); });
  bindOperation<>(b, "AIBridgeClearUsageLogs",
                  [a] { return forwardToAIBridge(*a, [](Svc& s) { return s.ClearUsageLogs(); }); });

  // ---- the calls apps make, under the AI session of their launch ----
  bindOperation<S>(b, "AIBridgeGetStatus", [a](const S& sessionId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.Status(sessionId); });
  });
  bindOperation<S, S>(b, "AIBridgeCheckPermission", [a](const S& sessionId, const S& feature) {
    return forwardToAIBridge(
        *a, [&](Svc& s) { return Result<ai_bridge::AIBridgePermissionCheck>(s.CheckPermission(sessionId, feature)); });
  });
  bindOperation<S, S>(b, "AIBridgeAllowOnce", [a](const S& sessionId, const S& feature) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.AllowOnce(sessionId, feature); });
  });
  bindOperation<S, TextGenerateRequest>(
      b, "AIBridgeTextGenerate", [a, appToken](const S& sessionId, const TextGenerateRequest& r) {
        return forwardToAIBridge(*a, [&](Svc& s) { return s.TextGenerate(appToken(), sessionId, r); });
      });
  bindOperation<S, VisionAnalyzeRequest>(
      b, "AIBridgeVisionAnalyze", [a, appToken](const S& sessionId, const VisionAnalyzeRequest& r) {
        return forwardToAIBridge(*a, [&](Svc& s) { return s.VisionAnalyze(appToken(), sessionId, r); });
      });
  bindOperation<S, ImageGenerateRequest>(
      b, "AIBridgeImageGenerate", [a, appToken](const S& sessionId, const ImageGenerateRequest& r) {
        return forwardToAIBridge(*a, [&](Svc& s) { return s.ImageGenerate(appToken(), sessionId, r); });
      });
  bindOperation<S, Model3DGenerateRequest>(
      b, "AIBridgeModel3DGenerate", [a, appToken](const S& sessionId, const Model3DGenerateRequest& r) {
        return forwardToAIBridge(*a, [&](Svc& s) { return s.Model3DGenerate(appToken(), sessionId, r); });
      });
  bindOperation<S, S>(b, "AIBridgeModel3DGetTask", [a, appToken](const S& sessionId, const S& taskId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.Model3DGetTask(appToken(), sessionId, taskId); });
  });
  bindOperation<S, S>(b, "AIBridgeModel3DCancelTask", [a, appToken](const S& sessionId, const S& taskId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.Model3DCancelTask(appToken(), sessionId, taskId); });
  });
  bindOperation<S, VideoCreateRequest>(
      b, "AIBridgeVideoCreate", [a, appToken](const S& sessionId, const VideoCreateRequest& r) {
        return forwardToAIBridge(*a, [&](Svc& s) { return s.VideoCreate(appToken(), sessionId, r); });
      });
  bindOperation<S, S>(b, "AIBridgeVideoGetTask", [a, appToken](const S& sessionId, const S& taskId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.VideoGetTask(appToken(), sessionId, taskId); });
  });
  bindOperation<S, S>(b, "AIBridgeVideoCancelTask", [a, appToken](const S& sessionId, const S& taskId) {
    return forwardToAIBridge(*a, [&](Svc& s) { return s.VideoCancelTask(appToken(), sessionId, taskId); });
  });
}

}  // namespace quarnel::app
