/*
 * Builds the JSON object of a toast by appending the fields in a fixed order, which ordered_json
 * preserves. Title, content and level are written even when empty, while the remaining keys appear
 * only when they hold something.
 */
#include "notify_bridge/toast_payload.h"

#include "base/json_fields.h"

namespace quarnel::notify_bridge {

ordered_json notificationToastPayload::toJSON() const {
  ordered_json j;
  j["title"] = Title;
  j["content"] = Content;
  j["level"] = Level;
  // Counterpart of PutIfSet for the two action payloads: null and {} both leave the key out.
  auto object = [&](const char* key, const json& value) {
    if (!value.is_null() && !value.empty()) j[key] = ordered_json(value);
  };
  PutIfSet(j, "sourceType", SourceType);
  PutIfSet(j, "sourceAppId", SourceAppID);
  PutIfSet(j, "sourceAppName", SourceAppName);
  PutIfSet(j, "featureId", FeatureID);
  PutIfSet(j, "featureName", FeatureName);
  PutIfSet(j, "createdAt", CreatedAt);
  PutIfSet(j, "actionType", ActionType);
  PutIfSet(j, "actionLabel", ActionLabel);
  object("actionPayload", ActionPayload);
  PutIfSet(j, "secondaryActionType", SecondaryActionType);
  PutIfSet(j, "secondaryActionLabel", SecondaryActionLabel);
  object("secondaryActionPayload", SecondaryActionPayload);
  PutIfSet(j, "proposalId", ProposalID);
  PutIfSet(j, "canvasId", CanvasID);
  return j;
}

}  // namespace quarnel::notify_bridge
