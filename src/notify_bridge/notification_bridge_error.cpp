/*
 * Packs a bridge code and message into an Error and finds them again, with both directions sharing
 * kMessageCode so that the message can be recovered apart from the text form.
 */
#include "notify_bridge/notification_bridge_error.h"

#include <array>

#include "base/coded_error.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

namespace {

// The code under which the record's message rides.
constexpr std::string_view kMessageCode = "NOTIFICATION_BRIDGE_MESSAGE";

// The size must match the entries: with fewer, the unfilled views are empty and isBridgeCode would
// accept a blank code. A new code has to be added here to be recognised.
constexpr std::array<std::string_view, 13> kBridgeCodes = {
    kFeatureNotFound,   kFeatureDeleted,  kFeatureInactive,
    kNotificationDisabled, kPermissionDenied, kSchedulePermissionDenied,
    kNotificationPermissionRequired, kNotificationPermissionNotDeclared, kInvalidPayload,
    kAppNotFound,       kChannelNotFound, kChannelDisabled,
    kSendFailed,
};

bool isBridgeCode(const std::string& code) {
  for (auto c : kBridgeCodes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

std::string notificationBridgeErrorText(const NotificationBridgeError& e) { return CodedErrorText(e.Code, e.Message); }

Error notificationBridgeError(std::string_view code, std::string_view message) {
  return CodedError(code, message, kMessageCode);
}

bool findNotificationBridgeError(const Error& err, NotificationBridgeError* out) {
  // A null out becomes two null pointers, for callers that need just the yes or no.
  return FindCodedError(err, kMessageCode, isBridgeCode, out != nullptr ? &out->Code : nullptr,
                        out != nullptr ? &out->Message : nullptr);
}

ordered_json toJSON(const NotificationBridgeError& e) {
  ordered_json o = ordered_json::object();
  o["code"] = e.Code;
  o["message"] = e.Message;
  return o;
}

}  // namespace quarnel::notify_bridge
