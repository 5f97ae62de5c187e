// Sending: the answer of a send, the bridge's status for an app, the normalisation of a
// request and the errors of a feature that is not active.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "notify_bridge/notification_records.h"

namespace quarnel::notify_bridge {

// An action payload's JSON text may be this long.
inline constexpr size_t kActionPayloadLimit = 8192;

inline constexpr const char* kSendSucceededResult = "最近一次发送成功";
inline constexpr const char* kSendFailedResult = "最近一次发送失败";
inline constexpr const char* kAllChannelsFailed = "所有通知通道发送失败";

struct NotificationSendResult {
  bool Success = false;
  std::string EffectiveStatus;                 // omitted when empty
  std::vector<std::string> DeliveredChannels;  // omitted when empty
  std::vector<std::string> FailedChannels;     // omitted when empty
};
ordered_json toJSON(const NotificationSendResult& r);

// A send's result together with its failure: when every channel failed, both carry
// something (the failed channels, SEND_FAILED).
struct NotificationSendOutcome {
  NotificationSendResult Result;
  Status Err = Ok();
  bool ok() const { return Err.has_value(); }
};

struct NotificationBridgeStatus {
  bool Enabled = false;
  std::vector<std::string> AvailableChannels;  // always written
  std::string DefaultChannelID;                // omitted when empty
  bool PermissionGranted = false;
  bool ScheduleAllowed = false;
};
ordered_json toJSON(const NotificationBridgeStatus& s);

// The request checked and cleaned: the action type ("open-app" or blank) first, then the
// action payload (a JSON object of at most 8192 bytes, read back), then every text trimmed,
// the level normalised, the channels trimmed without blanks and repeats, and title and
// content required. Failures are INVALID_PAYLOAD.
Result<NotificationSendRequest> normalizeNotificationSendRequest(const NotificationSendRequest& request);

// The error for a feature whose effective status is not "active".
Error inactiveFeatureError(std::string_view effectiveStatus);

}  // namespace quarnel::notify_bridge
