// Apps' notification capabilities: "send" (notify the user) and "schedule" (features the
// bridge runs on a schedule). An app holds one when its manifest declares the matching
// "notification." permission and the user stored "allow" for it in permissions.json.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kNotificationPermissionsFile = "permissions.json";
inline constexpr const char* kCapabilitySend = "send";
inline constexpr const char* kCapabilitySchedule = "schedule";
inline constexpr const char* kDecisionAllow = "allow";
inline constexpr const char* kDecisionDeny = "deny";

// App id -> capability -> decision, as permissions.json holds it under "apps".
using notificationPermissionMap = std::map<std::string, std::map<std::string, std::string>>;

// "schedule" for exactly "schedule" after trimming, else "send".
std::string notificationCapabilityForTrigger(std::string_view triggerType);
// "notification.send" or "notification.schedule" of a capability as normalised.
std::string notificationPermissionForCapability(std::string_view capability);
// "发送通知" or "注册自动通知任务".
std::string notificationCapabilityLabel(std::string_view capability);
// The capabilities a manifest's permission list declares, "send" before "schedule".
std::vector<std::string> declaredNotificationCapabilitiesFromPermissions(const std::vector<std::string>& permissions);

// The answer of CheckPermission.
struct NotificationPermissionCheck {
  bool Allowed = false;
  bool NeedsPrompt = false;
  std::string AppID;
  std::string AppName;
  std::string Capability;
  std::string CapabilityLabel;
  std::string Reason;
  std::string ErrorCode;
};
ordered_json toJSON(const NotificationPermissionCheck& c);

// One row of ListAppPermissions.
struct NotificationAppPermissionView {
  std::string AppID;
  std::string AppName;
  std::vector<std::string> DeclaredCapabilities;
  std::map<std::string, std::string> Permissions;
  std::string RecentCallAt;
};
ordered_json toJSON(const NotificationAppPermissionView& v);

// The file's JSON form {"apps": map}, and its reading: absent or null apps give an empty
// map; an app whose value is null has no decisions; any other shape fails naming the key.
ordered_json notificationPermissionsToJSON(const notificationPermissionMap& apps);
Result<notificationPermissionMap> notificationPermissionsFromJSON(const json& j);

}  // namespace quarnel::notify_bridge
