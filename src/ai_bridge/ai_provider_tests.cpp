// Provider tests, configuration checks and the recording of every result in config.json.
#include "ai_bridge/ai_provider_tests.h"

#include <algorithm>

#include "ai_bridge/ai_bridge_service.h"
#include "ai_bridge/ai_error.h"
#include "ai_bridge/ai_generated_store.h"
#include "ai_bridge/provider_client.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

// Checks providers and folds each result into the state kept for them in the configuration.
// TestProvider sends a short text request when the provider's feature is text or vision and
// otherwise hands over to VerifyFeatureConfig, which only inspects settings. Real calls and trials
// report through markProviderVerified and markProviderInvocationFailure. These paths meet in
// persistProviderTestResult, which rewrites the configuration under configMu_ by the rules of
// recordProviderTestResult. Those rules rank a real call above a configuration check.
ordered_json toJSON(const AIBridgeTestResult& r) {
  ordered_json j = ordered_json::object();
  j["success"] = r.success;
  j["durationMs"] = r.durationMs;
  if (!r.errorCode.empty()) j["errorCode"] = r.errorCode;
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.messageKey.empty()) j["messageKey"] = r.messageKey;
  if (!r.feature.empty()) j["feature"] = r.feature;
  if (!r.verificationMode.empty()) j["verificationMode"] = r.verificationMode;
  j["billable"] = r.billable;
  return j;
}

// Only the id passed in is trimmed; it must then equal the stored id exactly.
void recordProviderTestResult(AIBridgeConfig& cfg, std::string_view providerId, const AIBridgeTestResult& result,
                              std::string_view now) {
  const std::string id = TrimSpace(providerId);
  for (auto& p : cfg.providers) {
    if (p.id != id) continue;
    // Moves with each recorded result, while lastVerifiedAt moves only when a real call succeeded.
    p.lastTestedAt = std::string(now);
    const std::string mode = TrimSpace(result.verificationMode);
    if (result.success) {
      p.lastError.clear();
      if (mode == "smoke" || mode == "invocation") {
        p.lastStatus = "success";
        p.lastVerificationMode = mode;
        // A passing configuration check must not lower a provider already proven by a real call.
        // With "success" and "smoke" stored, it only clears the error and moves lastTestedAt; with
        // "failed" stored, it sets "configured" and "config".
        p.lastVerifiedAt = std::string(now);
      } else if (!(p.lastStatus == "success" &&
                   (p.lastVerificationMode == "smoke" || p.lastVerificationMode == "invocation"))) {
        p.lastStatus = "configured";
        p.lastVerificationMode = "config";
      }
    } else {
      p.lastStatus = "failed";
      // A result without a mode, such as a failed ping, keeps the earlier mode. The status is
      // "failed" by then, so a kept "smoke" no longer blocks the step to "configured".
      if (!mode.empty()) p.lastVerificationMode = mode;
      std::string message = TrimSpace(result.message);
      p.lastError = message.empty() ? TrimSpace(result.errorCode) : message;
    }
    return;
  }
}

void AIBridgeService::persistProviderTestResult(std::string_view providerId, const AIBridgeTestResult& result) {
  // Held from the read to the write, so that two results arriving together do not overwrite each
  // other's changes.
  std::lock_guard lock(configMu_);
  auto cfg = readConfig();
  // Saving is best effort: an unreadable configuration or a failed write drops the result, and the
  // caller's own answer does not change.
  if (!cfg) return;
  recordProviderTestResult(*cfg, providerId, result, nowUTC());
  (void)writeConfig(*cfg);
}

// Trials pass "smoke"; a blank mode counts as "invocation". Either one lifts the provider to
// "success".
void AIBridgeService::markProviderVerified(std::string_view providerId, std::string_view mode) {
  AIBridgeTestResult r;
  r.success = true;
  r.message = "AI 能力真实调用成功";
  r.verificationMode = TrimSpace(mode).empty() ? "invocation" : TrimSpace(mode);
  r.billable = true;
  persistProviderTestResult(providerId, r);
}

// Keeps the code of a bridge error found in err and files anything else under AI_PROVIDER_ERROR.
// Failed trials come through here too, so their stored mode is "invocation", not "smoke".
void AIBridgeService::markProviderInvocationFailure(std::string_view providerId, const Error& err) {
  AIBridgeTestResult r;
  r.success = false;
  if (const Error* e = findAIBridgeError(err)) {
    r.errorCode = e->code();
    r.message = aiErrorMessage(*e);
  } else {
    r.errorCode = "AI_PROVIDER_ERROR";
    r.message = aiErrorMessage(err);
  }
  r.verificationMode = "invocation";
  r.billable = true;
  persistProviderTestResult(providerId, r);
}

Error AIBridgeService::failedProviderCall(std::string_view providerId, std::string_view feature,
                                          std::string_view operation, const Error& err) {
  // Wrapped first, so that the stored message and the error the app receives come from the same
  // text.
  Error wrapped = aiBridgeFeatureOperationError(feature, operation, err);
  markProviderInvocationFailure(providerId, wrapped);
  return wrapped;
}

// Runs the checks in order and stops at the first failure, each reported as
// AI_BRIDGE_NOT_CONFIGURED. The result is not billable. Failures before the mapping is found are
// returned without being stored, as no provider is known yet.
AIBridgeTestResult AIBridgeService::VerifyFeatureConfig(std::string_view featureId) {
  const SystemTime start = clock_->Now();
  const std::string feature = TrimSpace(featureId);
  // A success carries only a message key and a failure only a text, so a reader needs to handle
  // both.
  auto finish = [&](bool ok, std::string message) {
    AIBridgeTestResult r;
    r.success = ok;
    r.durationMs = millisSince(start);
    r.feature = feature;
    r.verificationMode = "config";
    if (ok) {
      r.messageKey = "ai.message.configChecked";
    } else {
      r.errorCode = "AI_BRIDGE_NOT_CONFIGURED";
      r.message = std::move(message);
    }
    return r;
  };
  if (!IsKnownAIBridgeFeature(feature)) return finish(false, "不支持的 AI 能力");
  auto cfg = readConfig();
  if (!cfg) return finish(false, cfg.error().text());
  auto mit = cfg->featureMapping.find(feature);
  if (mit == cfg->featureMapping.end()) return finish(false, "能力配置不存在");
  const AIBridgeFeatureConfig& mapping = mit->second;
  const std::string providerId = TrimSpace(mapping.providerId);
  const AIBridgeProvider* provider = cfg->provider(providerId);
  auto stored = [&](AIBridgeTestResult r) {
    if (!providerId.empty()) persistProviderTestResult(providerId, r);
    return r;
  };
  // A non-blank id that names no provider still goes through stored, where it matches nothing and
  // changes nothing.
  if (provider == nullptr) return stored(finish(false, "Provider 未配置"));
  auto key = getProviderKey(provider->id);
  if (!key || TrimSpace(*key).empty()) return stored(finish(false, "API Key 未配置"));
  if (TrimSpace(mapping.model).empty()) return stored(finish(false, "模型未配置"));
  if (auto u = providerEndpointURL(mapping.endpoint, "", *provider); !u) {
    return stored(finish(false, aiErrorMessage(u.error())));
  }
  if (feature == "ai.model3d.generate" || feature == "ai.video.generate") {
    // Task features need working status and cancel endpoints as well. The made-up task id lets
    // their URLs be built as for a real task, so a bad one shows up before a billable task exists.
    for (const std::string& ep : {aiFeatureStatusEndpoint(mapping), aiFeatureCancelEndpoint(mapping)}) {
      if (auto u = providerEndpointURL(ep, "diagnostic-task", *provider); !u) {
        return stored(finish(false, aiErrorMessage(u.error())));
      }
    }
  }
  return stored(finish(true, ""));
}

AIBridgeTestResult AIBridgeService::TestProvider(const CancelToken& cancel, std::string_view providerId) {
  const SystemTime start = clock_->Now();
  // Leaves the mode, feature and billable flag at their defaults, so recording such a failure
  // keeps the provider's earlier mode.
  auto failure = [&](std::string code, std::string message) {
    AIBridgeTestResult r;
    r.success = false;
    r.durationMs = millisSince(start);
    r.errorCode = std::move(code);
    r.message = std::move(message);
    return r;
  };
  auto cfg = readConfig();
  if (!cfg) return failure("AI_BRIDGE_NOT_CONFIGURED", cfg.error().text());
  const AIBridgeProvider* found = cfg->provider(providerId);
  if (found == nullptr) return failure("AI_BRIDGE_NOT_CONFIGURED", "Provider 未配置");
  const AIBridgeProvider provider = *found;
  auto key = getProviderKey(provider.id);
  if (!key || TrimSpace(*key).empty()) {
    auto r = failure("AI_BRIDGE_NOT_CONFIGURED", "API Key 未配置");
    persistProviderTestResult(provider.id, r);
    return r;
  }
  // The test sends the model the user chose for this provider in its feature mapping; a
  // provider no feature names has none, and another provider's model is never borrowed.
  const bool mapped = std::ranges::any_of(cfg->featureMapping, [&](const auto& entry) {
    return TrimSpace(entry.second.providerId) == provider.id;
  });
  if (!mapped) {
    auto r = failure("AI_BRIDGE_NOT_CONFIGURED", kProviderNotMapped);
    persistProviderTestResult(provider.id, r);
    return r;
  }
  const std::string feature = cfg->featureIDForProvider(provider.id);
  // Media features get no paid request from this test. VerifyFeatureConfig stores its own result,
  // so returning directly avoids recording it twice.
  if (feature != kFeatureText && feature != kFeatureVision) return VerifyFeatureConfig(feature);

  TextGenerateRequest ping;
  ping.messages = {{"user", "ping"}};
  // A few tokens are enough to prove that the key, endpoint and model work together, and keep the
  // cost of the ping small.
  ping.maxTokens = 8;
  AIBridgeFeatureConfig mapping;
  if (auto it = cfg->featureMapping.find(feature); it != cfg->featureMapping.end()) mapping = it->second;
  auto answer = callOpenAICompatibleText(cancel, *key, provider, mapping, ping, 0);
  AIBridgeTestResult r;
  if (!answer) {
    if (const Error* e = findAIBridgeError(answer.error())) {
      r = failure(e->code(), aiErrorMessage(*e));
    } else {
      r = failure("AI_PROVIDER_ERROR", answer.error().text());
    }
  } else {
    r.success = true;
    r.durationMs = millisSince(start);
    r.message = "Provider 连接正常";
    r.feature = feature;
    r.verificationMode = "smoke";
    r.billable = true;
  }
  // The test's request is a call at the provider like a trial's: the usage log has it.
  AIBridgeUsageLogEntry e;
  e.time = nowUTC();
  e.appId = std::string(kSmokeTestAppID);
  e.feature = feature;
  e.provider = provider.id;
  e.model = mapping.model;
  e.success = r.success;
  e.durationMs = r.durationMs;
  e.errorCode = r.errorCode;
  // The length of "ping"; change it together with the message above.
  e.inputChars = 4;
  if (answer) e.outputChars = CountRunes(answer->text);
  logUsage(std::move(e));
  persistProviderTestResult(provider.id, r);
  return r;
}

}  // namespace quarnel::ai_bridge
