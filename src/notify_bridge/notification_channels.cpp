/*
 * Cleans, filters, masks and formats notification channel data without touching stored state or
 * the network, so each result depends on the arguments alone. Saving a channel runs the input
 * cleaning, the type check and the name default; sending runs the level and app filters, then the
 * message text, then one of the two body builders, whose result is posted. The DingTalk signature
 * rewrites the webhook URL just before the post, and a failed transfer ends in a short text that
 * names only the kind of failure.
 */
#include "notify_bridge/notification_channels.h"

#include <map>
#include <vector>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

namespace {

// UTF-8 continuation bytes carry the top bits 10: 0xA3 & 0xC0 is 0x80, while the lead byte 0xE9
// gives 0xC0.
bool continuationByte(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// The failure words of base/net that name a transport failure without naming the peer.
constexpr std::string_view kTransferKinds[] = {
    "connection refused", "connection reset by peer", "unexpected EOF", "timeout: context deadline exceeded",
    "no such host",       "canceled",                 "response too large",
};

}  // namespace

bool knownNotificationChannelType(std::string_view type) {
  return type == "local" || type == "feishu" || type == "dingtalk" || type == "wechat-work";
}

std::string defaultNotificationChannelName(std::string_view type) {
  if (type == "feishu") return "飞书通知";
  if (type == "dingtalk") return "钉钉通知";
  if (type == "wechat-work") return "企业微信通知";
  return kLocalChannelName;
}

NotificationChannelInput normalizeChannelInput(NotificationChannelInput in) {
  in.ID = TrimSpace(in.ID);
  in.Type = TrimSpace(in.Type);
  in.Name = TrimSpace(in.Name);
  in.Webhook = TrimSpace(in.Webhook);
  in.Secret = TrimSpace(in.Secret);
  in.Keyword = TrimSpace(in.Keyword);
  in.Note = TrimSpace(in.Note);
  in.MinLevel = normalizeNotificationLevel(in.MinLevel);
  in.AllowedAppIDs = notificationUniqueTrimmedStrings(in.AllowedAppIDs);
  if (in.AllowedAppIDs.empty()) in.AllowedAppIDs = {"*"};
  return in;
}

bool notificationChannelAllowsLevel(std::string_view level, const notificationChannelPersisted& channel) {
  return notificationLevelRank(level) >= notificationLevelRank(channel.MinLevel);
}

bool notificationChannelAllowsApp(std::string_view appID, const notificationChannelPersisted& channel) {
  auto allowed = notificationUniqueTrimmedStrings(channel.AllowedAppIDs);
  if (allowed.empty()) allowed = {"*"};
  const std::string id = TrimSpace(appID);
  for (const auto& a : allowed) {
    if (a == "*" || a == id) return true;
  }
  return false;
}

std::string maskSecretValue(std::string_view raw) {
  const std::string value = TrimSpace(raw);
  if (value.empty()) return "";
  // The two-byte head below would show a one-byte value in full, so this case hides it entirely.
  if (value.size() == 1) return "******";
  // Moves a cut back to the start of a character: for the bytes 61 E9 A3 9E a cut at 2 lands on A3
  // and moves to 1, leaving just "a".
  auto headCut = [&](size_t n) {
    while (n > 0 && n < value.size() && continuationByte(value[n])) --n;
    return n;
  };
  if (value.size() <= 22) return value.substr(0, headCut(2)) + "******";
  // With more than 22 bytes the 16-byte head and the 6-byte tail cannot overlap: at 23 bytes the
  // tail starts at 17 and byte 16 stays hidden.
  size_t tail = value.size() - 6;
  while (tail < value.size() && continuationByte(value[tail])) ++tail;
  return value.substr(0, headCut(16)) + "..." + value.substr(tail);
}

std::string notificationMessageText(std::string_view title, std::string_view content, std::string_view keyword) {
  std::string text = fmt::format("【{}】\n{}", title, content);
  const std::string kw = TrimSpace(keyword);
  if (!kw.empty()) text = kw + "\n" + text;
  return text;
}

std::string feishuWebhookBody(std::string_view text) {
  ordered_json body = ordered_json::object();
  body["content"] = ordered_json::object({{"text", std::string(text)}});
  body["msg_type"] = "text";
  return EncodeJSON(body, -1);
}

std::string dingtalkWebhookBody(std::string_view text) {
  ordered_json body = ordered_json::object();
  body["msgtype"] = "text";
  body["text"] = ordered_json::object({{"content", std::string(text)}});
  return EncodeJSON(body, -1);
}

Result<std::string> dingtalkSignedWebhook(std::string_view webhookURL, std::string_view secret, SystemTime now) {
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string stringToSign = fmt::format("{}\n{}", millis, secret);
  const std::string sign = Base64Encode(HMACSHA256(secret, stringToSign));
  auto u = net::ParseURL(webhookURL);
  if (!u) return Fail(u.error());
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [k, v] : u->Query()) values[k].push_back(v);
  // Assigning replaces any timestamp or sign already in the URL instead of adding a second one.
  // With access_token=x the sorted query becomes access_token=x&sign=...&timestamp=...
  values["timestamp"] = {std::to_string(millis)};
  values["sign"] = {sign};
  std::string query;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!query.empty()) query += "&";
      // Base64 may hold +, / and =, and an unescaped + would be read as a space in the signature.
      query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
  }
  u->rawQuery = query;
  u->forceQuery = false;
  return u->String();
}

std::string webhookTransferFailure(const Error& err) {
  std::string kind;
  if (const Error* cause = net::TransferErrorCause(err)) {
    const std::string& text = cause->text();
    for (auto k : kTransferKinds) {
      // The kind is the table's own wording, so what follows the prefix in the cause, such as a
      // host, is dropped.
      if (HasPrefix(text, k)) {
        kind = std::string(k);
        break;
      }
    }
    if (kind.empty() && HasPrefix(text, "could not resolve host")) kind = "could not resolve host";
    if (kind.empty() && HasPrefix(text, "remote error: tls: ")) {
      // "remote error: tls: <alert>: <detail>": the alert alone.
      const size_t end = text.find(": ", std::string_view("remote error: tls: ").size());
      // Without a second ": " find gives npos and substr keeps the whole text.
      kind = text.substr(0, end);
    }
    if (kind.empty()) kind = cause->code();
  }
  if (kind.empty()) kind = "请求未完成";
  return "Webhook 请求失败: " + kind;
}

}  // namespace quarnel::notify_bridge
