#include "ai_bridge/bridge_records.h"

namespace quarnel::ai_bridge {

namespace {
void putIfSet(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
}  // namespace

ordered_json toJSON(const AIBridgePermissionCheck& c) {
  ordered_json o = ordered_json::object();
  o["allowed"] = c.allowed;
  o["needsPrompt"] = c.needsPrompt;
  putIfSet(o, "appId", c.appId);
  putIfSet(o, "appName", c.appName);
  o["feature"] = c.feature;
  putIfSet(o, "featureLabel", c.featureLabel);
  putIfSet(o, "reason", c.reason);
  putIfSet(o, "errorCode", c.errorCode);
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
  putIfSet(o, "recentCallAt", v.recentCallAt);
  return o;
}

ordered_json toJSON(const AIBridgeFeatureStatus& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  o["configured"] = s.configured;
  o["appDeclared"] = s.appDeclared;
  o["appAllowed"] = s.appAllowed;
  putIfSet(o, "provider", s.provider);
  putIfSet(o, "model", s.model);
  putIfSet(o, "reason", s.reason);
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
