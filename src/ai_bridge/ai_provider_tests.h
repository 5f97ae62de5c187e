// Results of provider tests, configuration checks and real calls, and how each lands in the
// provider's stored test state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ai_bridge/config.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

// The answer of a provider test for a provider that no feature mapping names: it has no model
// chosen for it.
inline constexpr const char* kProviderNotMapped = "没有能力映射选用这个 Provider：请先在能力映射中为它选择能力和模型并保存";

struct AIBridgeTestResult {
  bool success = false;
  int64_t durationMs = 0;
  std::string errorCode;
  std::string message;
  std::string messageKey;
  std::string feature;
  std::string verificationMode;  // "smoke", "invocation", "config" or empty
  bool billable = false;
};

ordered_json toJSON(const AIBridgeTestResult& r);

// Applies a result to the first provider of that id (none: nothing changes); `now` is the
// UTC time text.
void recordProviderTestResult(AIBridgeConfig& cfg, std::string_view providerId, const AIBridgeTestResult& result,
                              std::string_view now);

}  // namespace quarnel::ai_bridge
