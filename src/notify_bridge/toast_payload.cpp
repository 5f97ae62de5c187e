#include "notify_bridge/toast_payload.h"

namespace quarnel::notify_bridge {

ordered_json notificationToastPayload::toJSON() const {
  ordered_json j;
  j["title"] = Title;
  j["content"] = Content;
  j["level"] = Level;
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  auto object = [&](const char* key, const json& value) {
    if (!value.is_null() && !value.empty()) j[key] = ordered_json(value);
  };
  text("sourceType", SourceType);
  text("sourceAppId", SourceAppID);
  text("sourceAppName", SourceAppName);
  text("featureId", FeatureID);
  text("featureName", FeatureName);
  text("createdAt", CreatedAt);
  text("actionType", ActionType);
  text("actionLabel", ActionLabel);
  object("actionPayload", ActionPayload);
  text("secondaryActionType", SecondaryActionType);
  text("secondaryActionLabel", SecondaryActionLabel);
  object("secondaryActionPayload", SecondaryActionPayload);
  text("proposalId", ProposalID);
  text("canvasId", CanvasID);
  return j;
}

}  // namespace quarnel::notify_bridge
