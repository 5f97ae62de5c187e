/*
 * Turns the AI bridge's answer records into ordered JSON. Three flat records are each described by
 * a constexpr table that pairs a member with its key and an omission rule, and WriteJSONRecord
 * applies the table. The overall status is built by hand instead, because it nests one feature
 * status under each feature id and reuses that record's own conversion.
 */
#include "ai_bridge/bridge_records.h"

#include "base/json_fields.h"

namespace quarnel::ai_bridge {

namespace {

constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;

// Only allowed, needsPrompt and feature have no omission rule; a reader must accept that the other
// keys may be absent.
constexpr JSONField kPermissionCheckFields[] = {
    JSONFieldOf<&AIBridgePermissionCheck::allowed>("allowed"),
    JSONFieldOf<&AIBridgePermissionCheck::needsPrompt>("needsPrompt"),
    JSONFieldOf<&AIBridgePermissionCheck::appId>("appId", kIfEmpty),
    JSONFieldOf<&AIBridgePermissionCheck::appName>("appName", kIfEmpty),
    JSONFieldOf<&AIBridgePermissionCheck::feature>("feature"),
    JSONFieldOf<&AIBridgePermissionCheck::featureLabel>("featureLabel", kIfEmpty),
    JSONFieldOf<&AIBridgePermissionCheck::reason>("reason", kIfEmpty),
    JSONFieldOf<&AIBridgePermissionCheck::errorCode>("errorCode", kIfEmpty),
};
constexpr auto kPermissionCheck = JSONTableOf<AIBridgePermissionCheck>("AIBridgePermissionCheck", kPermissionCheckFields);

// An empty declaredFeatures is written as null rather than left out or given as [], so a reader
// must handle null there. An empty recentCallAt drops its key.
constexpr JSONField kAppPermissionViewFields[] = {
    JSONFieldOf<&AIBridgeAppPermissionView::appId>("appId"),
    JSONFieldOf<&AIBridgeAppPermissionView::appName>("appName"),
    JSONFieldOf<&AIBridgeAppPermissionView::declaredFeatures>("declaredFeatures", JSONOmit::kNullIfEmpty),
    JSONFieldOf<&AIBridgeAppPermissionView::permissions>("permissions"),
    JSONFieldOf<&AIBridgeAppPermissionView::recentCallAt>("recentCallAt", kIfEmpty),
};
constexpr auto kAppPermissionView =
    JSONTableOf<AIBridgeAppPermissionView>("AIBridgeAppPermissionView", kAppPermissionViewFields);

constexpr JSONField kFeatureStatusFields[] = {
    JSONFieldOf<&AIBridgeFeatureStatus::enabled>("enabled"),
    JSONFieldOf<&AIBridgeFeatureStatus::configured>("configured"),
    JSONFieldOf<&AIBridgeFeatureStatus::appDeclared>("appDeclared"),
    JSONFieldOf<&AIBridgeFeatureStatus::appAllowed>("appAllowed"),
    JSONFieldOf<&AIBridgeFeatureStatus::provider>("provider", kIfEmpty),
    JSONFieldOf<&AIBridgeFeatureStatus::model>("model", kIfEmpty),
    JSONFieldOf<&AIBridgeFeatureStatus::reason>("reason", kIfEmpty),
};
constexpr auto kFeatureStatus = JSONTableOf<AIBridgeFeatureStatus>("AIBridgeFeatureStatus", kFeatureStatusFields);

}  // namespace

ordered_json toJSON(const AIBridgePermissionCheck& c) { return WriteJSONRecord(kPermissionCheck, c); }

ordered_json toJSON(const AIBridgeAppPermissionView& v) { return WriteJSONRecord(kAppPermissionView, v); }

ordered_json toJSON(const AIBridgeFeatureStatus& s) { return WriteJSONRecord(kFeatureStatus, s); }

// The features come from a std::map, so they are written in byte order of their ids and not in the
// order of kAIBridgeFeatures: "ai.image.generate" precedes "ai.text.generate".
ordered_json toJSON(const AIBridgeStatus& s) {
  ordered_json o = ordered_json::object();
  o["available"] = s.available;
  o["enabled"] = s.enabled;
  o["configured"] = s.configured;
  // Starts as an object so that a status without features gives {} and not null.
  ordered_json f = ordered_json::object();
  for (const auto& [k, v] : s.features) f[k] = toJSON(v);
  o["features"] = f;
  return o;
}

}  // namespace quarnel::ai_bridge
