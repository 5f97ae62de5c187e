// NotificationBridgeError: the notification bridge's machine-readable failures. They travel
// as quarnel::Error values whose code is the bridge code and whose text is the record's text
// form: "CODE: message", or the code alone when the message is blank.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::notify_bridge {

inline constexpr std::string_view kFeatureNotFound = "FEATURE_NOT_FOUND";
inline constexpr std::string_view kFeatureDeleted = "FEATURE_DELETED";
inline constexpr std::string_view kFeatureInactive = "FEATURE_INACTIVE";
inline constexpr std::string_view kNotificationDisabled = "NOTIFICATION_DISABLED";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kSchedulePermissionDenied = "SCHEDULE_PERMISSION_DENIED";
inline constexpr std::string_view kNotificationPermissionRequired = "NOTIFICATION_PERMISSION_REQUIRED";
inline constexpr std::string_view kNotificationPermissionNotDeclared = "NOTIFICATION_PERMISSION_NOT_DECLARED";
inline constexpr std::string_view kInvalidPayload = "INVALID_PAYLOAD";
inline constexpr std::string_view kAppNotFound = "APP_NOT_FOUND";
inline constexpr std::string_view kChannelNotFound = "CHANNEL_NOT_FOUND";
inline constexpr std::string_view kChannelDisabled = "CHANNEL_DISABLED";
inline constexpr std::string_view kSendFailed = "SEND_FAILED";

struct NotificationBridgeError {
  std::string Code;
  std::string Message;
};

// "CODE: message", or the code alone when the message is blank after trimming (the message
// itself is not trimmed).
std::string notificationBridgeErrorText(const NotificationBridgeError& e);
// An Error that carries the record: its code is the record's code, its text the text form.
// The record's message stays retrievable (findNotificationBridgeError).
Error notificationBridgeError(std::string_view code, std::string_view message);
// The record an error is or wraps; false when there is none.
bool findNotificationBridgeError(const Error& err, NotificationBridgeError* out);
// {"code", "message"} of a record.
ordered_json toJSON(const NotificationBridgeError& e);

}  // namespace quarnel::notify_bridge
