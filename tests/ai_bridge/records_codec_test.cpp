// The AI bridge's permission and status answers through the field-table codec, held against
// the hand-written writers they were written with before (kept below, frozen, as the reference
// the table codec must match byte for byte).
#include "ai_bridge/bridge_records.h"

#include <gtest/gtest.h>

#include "testlib/json_variants.h"

namespace quarnel::ai_bridge {
namespace {
namespace reference {

// An empty value leaves its key out altogether, so the reader sees neither "" nor null for it.
template <class J, class V>
void putIfSet(J& o, const char* key, const V& v) {
  if (!v.empty()) o[key] = v;
}

// ordered_json writes keys in the order they were first assigned, so swapping two lines here
// changes the bytes. An empty check still writes three keys: allowed, needsPrompt and feature.
ordered_json oldToJSON(const AIBridgePermissionCheck& c) {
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

ordered_json oldToJSON(const AIBridgeAppPermissionView& v) {
  ordered_json o = ordered_json::object();
  o["appId"] = v.appId;
  o["appName"] = v.appName;
  // No declared features is written as null, not as [].
  o["declaredFeatures"] = v.declaredFeatures.empty() ? ordered_json(nullptr) : ordered_json(v.declaredFeatures);
  // Made an object up front so that a view without permissions writes {} rather than null.
  ordered_json perms = ordered_json::object();
  for (const auto& [k, d] : v.permissions) perms[k] = d;
  o["permissions"] = perms;
  putIfSet(o, "recentCallAt", v.recentCallAt);
  return o;
}

ordered_json oldToJSON(const AIBridgeFeatureStatus& s) {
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

}  // namespace reference

template <class Record>
quarnel::testing::JSONWriteCase writeCase(const char* name, const Record& record) {
  // The unqualified toJSON is the table codec under test; the frozen writer beside it gives the
  // expected value.
  return {name, toJSON(record), reference::oldToJSON(record)};
}

TEST(AIBridgeRecordsCodec, RecordsWriteTheSameBytes) {
  // These are filled by position, so the values follow the order of the struct's fields. None is
  // empty, which makes the writers put out every optional key.
  const AIBridgePermissionCheck check{true, true, "app", "App", "chat", "对话", "why", "E"};
  const AIBridgeAppPermissionView view{"app", "App", {"chat", "image"}, {{"chat", "allow"}, {"image", "deny"}}, "t"};
  const AIBridgeFeatureStatus feature{true, true, true, true, "openai", "gpt", "why"};
  // Each record goes in full and empty, so both outcomes of putIfSet and both forms of
  // declaredFeatures are compared.
  quarnel::testing::ExpectSameBytes({
      writeCase("permission check", check),
      writeCase("permission check empty", AIBridgePermissionCheck{}),
      writeCase("app permissions", view),
      writeCase("app permissions empty", AIBridgeAppPermissionView{}),
      writeCase("feature status", feature),
      writeCase("feature status empty", AIBridgeFeatureStatus{}),
  });
}

}  // namespace
}  // namespace quarnel::ai_bridge
