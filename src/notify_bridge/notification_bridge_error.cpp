#include "notify_bridge/notification_bridge_error.h"

#include <array>

#include "base/strings.h"

namespace quarnel::notify_bridge {

namespace {

// The record's message rides as the cause of the error, so that the text form and the
// message are both kept whatever wraps the error later.
constexpr std::string_view kMessageCode = "NOTIFICATION_BRIDGE_MESSAGE";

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

std::string notificationBridgeErrorText(const NotificationBridgeError& e) {
  if (TrimSpace(e.Message).empty()) return e.Code;
  return e.Code + ": " + e.Message;
}

Error notificationBridgeError(std::string_view code, std::string_view message) {
  NotificationBridgeError record{std::string(code), std::string(message)};
  Error err(record.Code, notificationBridgeErrorText(record));
  return std::move(err).WithCause(Error(std::string(kMessageCode), record.Message));
}

bool findNotificationBridgeError(const Error& err, NotificationBridgeError* out) {
  const Error* found = err.Find([](const Error& e) { return isBridgeCode(e.code()); });
  if (found == nullptr) return false;
  if (out != nullptr) {
    out->Code = found->code();
    const Error* cause = found->cause();
    out->Message = cause != nullptr && cause->code() == kMessageCode ? cause->message() : std::string();
  }
  return true;
}

ordered_json toJSON(const NotificationBridgeError& e) {
  ordered_json o = ordered_json::object();
  o["code"] = e.Code;
  o["message"] = e.Message;
  return o;
}

}  // namespace quarnel::notify_bridge
