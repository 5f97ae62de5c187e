// The AI bridge's stored configuration: providers, the mapping of each AI feature to one
// provider, and limits; its defaults, normalisation, validation and JSON form.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

// The five AI features in their fixed order.
inline constexpr std::array<std::string_view, 5> kAIBridgeFeatures = {
    "ai.text.generate", "ai.vision.analyze", "ai.image.generate", "ai.model3d.generate", "ai.video.generate"};
inline constexpr std::string_view kFeatureText = "ai.text.generate";
inline constexpr std::string_view kFeatureVision = "ai.vision.analyze";

bool IsKnownAIBridgeFeature(std::string_view feature);
// The feature's label; any other text comes back unchanged.
std::string AIBridgeFeatureLabel(std::string_view feature);
// "provider-" and the trimmed feature id with "." and "_" turned into "-".
std::string providerIDForFeature(std::string_view feature);

// The placeholder base URL of an "openai-compatible" provider that has none.
inline constexpr std::string_view kPlaceholderBaseURL = "https://replace-with-your-provider.invalid/v1";
// The maker's AI API base URL when QUARNEL_AI_API_BASE_URL is not set.
inline constexpr std::string_view kDefaultAIAPIBaseURL = "https://ai-api.quarnel.invalid/v1";
// QUARNEL_AI_API_BASE_URL (trimmed, trailing "/" removed) when set, else the default.
std::string aiAPIBaseURLFromEnvironment();

struct AIBridgeProvider {
  std::string id;
  std::string type;  // "openai-compatible" or "quarnel-official"
  std::string name;
  std::string baseUrl;
  int64_t timeoutMs = 0;
  // Test state; each left out of the JSON when empty.
  std::string lastTestedAt;
  std::string lastStatus;
  std::string lastError;
  std::string lastVerificationMode;
  std::string lastVerifiedAt;
};

struct AIBridgeFeatureConfig {
  bool enabled = false;
  std::string providerId;
  std::string model;
  std::string endpoint;
  std::string statusEndpoint;
  std::string cancelEndpoint;
  std::vector<std::string> outputFormats;
};

struct AIBridgeLimits {
  int64_t maxInputChars = 0;
  int64_t maxOutputTokens = 0;
  int64_t perAppDailyCalls = 0;
  int64_t mediaMaxFileSizeMB = 0;
};

struct AIBridgeConfig {
  bool enabled = false;
  std::vector<AIBridgeProvider> providers;
  std::map<std::string, AIBridgeFeatureConfig> featureMapping;
  AIBridgeLimits limits;

  // The first provider whose id equals the trimmed argument; nullptr when none.
  const AIBridgeProvider* provider(std::string_view id) const;
  // The first feature whose mapping names the provider (trimmed), else the text feature.
  std::string featureIDForProvider(std::string_view providerId) const;
};

struct AIBridgeProviderView {
  AIBridgeProvider provider;
  bool configured = false;
};

struct AIBridgeConfigView {
  bool enabled = false;
  std::vector<AIBridgeProviderView> providers;
  std::map<std::string, AIBridgeFeatureConfig> featureMapping;
  AIBridgeLimits limits;
};

// JSON forms (keys in declared order, omitted-when-empty fields left out).
ordered_json toJSON(const AIBridgeProvider& p);
ordered_json toJSON(const AIBridgeFeatureConfig& f);
ordered_json toJSON(const AIBridgeLimits& l);
ordered_json toJSON(const AIBridgeConfig& c);
ordered_json toJSON(const AIBridgeConfigView& v);
// Decodes a configuration; a value of the wrong JSON type fails with a message naming it.
Result<AIBridgeConfig> configFromJSON(const json& j);

// The defaults, with `apiBaseURL` as the maker's AI API base URL.
std::vector<AIBridgeProvider> defaultAIBridgeProviders(std::string_view apiBaseURL);
AIBridgeConfig defaultAIBridgeConfig(std::string_view apiBaseURL);

AIBridgeConfig normalizeAIBridgeConfig(AIBridgeConfig cfg, std::string_view apiBaseURL);
Status validateAIBridgeConfig(const AIBridgeConfig& cfg);

void clearAIBridgeProviderTestState(AIBridgeProvider& p);
// Every provider of `next` whose id a stored provider has takes that provider's test state.
void mergeAIBridgeProviderRuntimeState(AIBridgeConfig& next, const AIBridgeConfig& stored);
// Clears the test state of providers whose connection settings or mapped features changed.
void resetAIBridgeTestState(AIBridgeConfig& next, const AIBridgeConfig& stored);

}  // namespace quarnel::ai_bridge
