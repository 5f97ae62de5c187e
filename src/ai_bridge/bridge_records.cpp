#include "ai_bridge/bridge_records.h"

#include "base/json_fields.h"

namespace quarnel::ai_bridge {

ordered_json toJSON(const AIBridgePermissionCheck& c) {
  ordered_json o = ordered_json::object();
  o["allowed"] = c.allowed;
  o["needsPrompt"] = c.needsPrompt;
  PutIfSet(o, "appId", c.appId);
  PutIfSet(o, "appName", c.appName);
  o["feature"] = c.feature;
  PutIfSet(o, "featureLabel", c.featureLabel);
  PutIfSet(o, "reason", c.reason);
  PutIfSet(o, "errorCode", c.errorCode);
  return o;
}

ordered_json toJSON(const AIBridgeAppPermissionView& v) {
  ordered_json o = ordered_json::object();
  o["appId"] = v.appId;
  o["appName"] = v.appName;
  o["declaredFeatures"] = v.declaredFeatures.empty() ? ordered_json(nullptr) : ordered_json(v.declaredFeatures);
  ordered_json perms = ordered_json::object();
  for (const auto& [k, d] : v.permissions) perms[k] = d;
  o["permissions"] = perms;
  PutIfSet(o, "recentCallAt", v.recentCallAt);
  return o;
}

ordered_json toJSON(const AIBridgeFeatureStatus& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  o["configured"] = s.configured;
  o["appDeclared"] = s.appDeclared;
  o["appAllowed"] = s.appAllowed;
  PutIfSet(o, "provider", s.provider);
  PutIfSet(o, "model", s.model);
  PutIfSet(o, "reason", s.reason);
  return o;
}

ordered_json toJSON(const AIBridgeStatus& s) {
  ordered_json o = ordered_json::object();
  o["available"] = s.available;
  o["enabled"] = s.enabled;
  o["configured"] = s.configured;
  ordered_json f = ordered_json::object();
  for (const auto& [k, v] : s.features) f[k] = toJSON(v);
  o["features"] = f;
  return o;
}

}  // namespace quarnel::ai_bridge
