// The record of a toast notification in the desktop interface, the payload of the event
// "notification-bridge:toast". Delivery, the Canvas's proposal notices and the host's resource
// warnings all send this one record.
#pragma once

#include "base/json.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kNotificationToastEvent = "notification-bridge:toast";

struct notificationToastPayload {
  std::string Title;
  std::string Content;
  std::string Level;
  // Each of the following is left out of the JSON when empty.
  std::string SourceType;
  std::string SourceAppID;
  std::string SourceAppName;
  std::string FeatureID;
  std::string FeatureName;
  std::string CreatedAt;
  std::string ActionType;
  std::string ActionLabel;
  json ActionPayload;  // an object; left out when null or empty
  std::string SecondaryActionType;
  std::string SecondaryActionLabel;
  json SecondaryActionPayload;  // an object; left out when null or empty
  std::string ProposalID;
  std::string CanvasID;

  // title, content and level always, then the other keys in field order, each left out when
  // empty.
  ordered_json toJSON() const;
};

}  // namespace quarnel::notify_bridge
