// Pure rules of the notification channels: input cleaning, the level and app filters, masks
// of secrets, the webhook message texts and bodies, and the DingTalk signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "notify_bridge/notification_records.h"

namespace quarnel::notify_bridge {

// The label under which the notification bridge seals its webhooks and secrets (36 bytes).
// Fixed for the life of the product: another label makes every stored webhook unreadable.
inline constexpr std::string_view kNotificationBridgeSealLabel = "quarnel-notification-bridge-secret-1";

// A webhook post takes at most this long unless the service is told otherwise.
inline constexpr std::chrono::milliseconds kWebhookTimeout{12000};
// Of an answer outside 200 to 299, at most this much is read and reported.
inline constexpr size_t kWebhookErrorBodyLimit = 256;

inline constexpr const char* kDefaultNotificationTitle = "Quarnel 通知";

// True for "local", "feishu", "dingtalk" and "wechat-work" (exact).
bool knownNotificationChannelType(std::string_view type);
// The name a channel of the type gets when its name is blank.
std::string defaultNotificationChannelName(std::string_view type);

// Trims the texts, normalises the level, and makes the allowed apps unique and trimmed
// (["*"] when none are left); the switches stay as given.
NotificationChannelInput normalizeChannelInput(NotificationChannelInput in);

// The level's rank is at least the rank of the channel's minimum level.
bool notificationChannelAllowsLevel(std::string_view level, const notificationChannelPersisted& channel);
// The channel's allowed apps (unique, trimmed; none counts as "*") hold "*" or the trimmed
// app id.
bool notificationChannelAllowsApp(std::string_view appID, const notificationChannelPersisted& channel);

// The mask of a secret shown in place of it, never the whole value: blank gives "", one byte
// "******", 2 to 22 bytes the first 2 and "******", longer values the first 16, "..." and
// the last 6. Cuts never split a UTF-8 character: the head's cut moves back, the tail's
// forward, so a mask never shows more than these bytes.
std::string maskSecretValue(std::string_view value);

// The message text of a delivery: "【title】\ncontent", the keyword line first when given.
std::string notificationMessageText(std::string_view title, std::string_view content, std::string_view keyword);
// The compact JSON bodies, with <, > and & escaped as \u003c, \u003e and \u0026.
std::string feishuWebhookBody(std::string_view text);
std::string dingtalkWebhookBody(std::string_view text);

// The webhook URL with DingTalk's "timestamp" (milliseconds since the epoch of `now`) and
// "sign" (base64 of HMAC-SHA256 over "<timestamp>\n<secret>" keyed with the secret) set; the
// query is rewritten with its keys sorted, keys and values query-escaped once. A URL that
// does not parse fails with the parser's error.
Result<std::string> dingtalkSignedWebhook(std::string_view webhookURL, std::string_view secret, SystemTime now);

// The text of a failed webhook transfer: "Webhook 请求失败: <kind>", the kind naming the
// failure without the URL, its host or any part of its query.
std::string webhookTransferFailure(const Error& err);

}  // namespace quarnel::notify_bridge
