// Records that the AI bridge answers to the interface, and the invocation a preflight hands
// to the provider calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ai_bridge/config.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

struct AIBridgePermissionCheck {
  bool allowed = false;
  bool needsPrompt = false;
  std::string appId;
  std::string appName;
  std::string feature;
  std::string featureLabel;
  std::string reason;
  std::string errorCode;
};

struct AIBridgeAppPermissionView {
  std::string appId;
  std::string appName;
  std::vector<std::string> declaredFeatures;  // sorted; null in JSON when empty
  std::map<std::string, std::string> permissions;
  std::string recentCallAt;
};

struct AIBridgeFeatureStatus {
  bool enabled = false;
  bool configured = false;
  bool appDeclared = false;
  bool appAllowed = false;
  std::string provider;
  std::string model;
  std::string reason;
};

struct AIBridgeStatus {
  bool available = false;
  bool enabled = false;
  bool configured = false;
  std::map<std::string, AIBridgeFeatureStatus> features;
};

// The result of a successful preflight. The opened key lives only here, for one call.
struct AIInvocation {
  std::string AppID;
  AIBridgeConfig Config;
  AIBridgeFeatureConfig Feature;
  AIBridgeProvider Provider;
  std::string APIKey;
};

ordered_json toJSON(const AIBridgePermissionCheck& c);
ordered_json toJSON(const AIBridgeAppPermissionView& v);
ordered_json toJSON(const AIBridgeFeatureStatus& s);
ordered_json toJSON(const AIBridgeStatus& s);

}  // namespace quarnel::ai_bridge
