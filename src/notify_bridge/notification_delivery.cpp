// Channels of the notification bridge: saving, deleting and testing them, the choice of
// channels for one notification and the delivery over each.
#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/toast_payload.h"

namespace quarnel::notify_bridge {

namespace {

constexpr const char* kTestTitle = "通知桥测试";
constexpr const char* kTestContent = "【Quarnel】通知桥测试\n这是一条测试消息。";

}  // namespace

// Builds what a client may see of a channel; the caller holds mu_. The sealed webhook leaves only
// as a mask, and the secret only as a yes or no.
NotificationChannelView NotificationBridgeService::channelViewLocked(const notificationChannelPersisted& c) const {
  NotificationChannelView v;
  v.ID = c.ID;
  v.Type = c.Type;
  v.Name = c.Name;
  v.Enabled = c.Enabled;
  v.IsDefault = c.IsDefault;
  if (!TrimSpace(c.WebhookEncrypted).empty()) {
    // A webhook that cannot be unsealed leaves the mask empty instead of failing the view, so the
    // channel's other fields can still be shown.
    if (auto plain = decryptSecret(c.WebhookEncrypted)) v.WebhookMasked = maskSecretValue(*plain);
  }
  v.SecretConfigured = !TrimSpace(c.SecretEncrypted).empty();
  v.Keyword = c.Keyword;
  v.MinLevel = c.MinLevel;
  v.AllowedAppIDs = c.AllowedAppIDs;
  v.Note = c.Note;
  v.CreatedAt = c.CreatedAt;
  v.UpdatedAt = c.UpdatedAt;
  return v;
}

std::optional<notificationChannelPersisted> NotificationBridgeService::findChannelLocked(
    std::string_view channelID) const {
  const std::string id = TrimSpace(channelID);
  for (const auto& c : settings_.Channels) {
    if (c.ID == id) return c;
  }
  return std::nullopt;
}

std::vector<std::string> NotificationBridgeService::filterExistingChannelsLocked(
    const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  for (const auto& id : notificationUniqueTrimmedStrings(ids)) {
    if (findChannelLocked(id)) out.push_back(id);
  }
  return out;
}

// Creates or edits a channel under one exclusive lock, from the lookup to the view it returns, so
// neither the generated id nor the stored record can change in between. Input is checked first;
// only then is settings_ changed, normalised, saved and announced.
Result<NotificationChannelView> NotificationBridgeService::SaveChannel(const NotificationChannelInput& given) {
  std::unique_lock lock(mu_);
  // 1, 2, 3.
  NotificationChannelInput in = normalizeChannelInput(given);
  // There is a single local channel: its fixed id replaces whatever id was given, before the
  // lookup, so saving it again edits the same record.
  if (in.Type == kLocalChannelType) in.ID = kLocalChannelID;
  if (in.Type.empty()) return Fail("通道类型不能为空");
  if (!knownNotificationChannelType(in.Type)) return Fail(fmt::format("不支持的通知通道类型: {}", in.Type));
  const bool local = in.Type == kLocalChannelType;
  const std::optional<notificationChannelPersisted> stored =
      in.ID.empty() ? std::nullopt : findChannelLocked(in.ID);
  // 4.
  if (!local && in.Webhook.empty() && !(stored && !TrimSpace(stored->WebhookEncrypted).empty())) {
    // A blank webhook is accepted only when a sealed one is stored; for an edit it means keep the
    // old one.
    return Fail("Webhook URL 不能为空");
  }
  // 5, 6.
  if (in.Name.empty()) in.Name = defaultNotificationChannelName(in.Type);
  // An id that was given but matches no channel is kept and becomes the new channel's id; only a
  // blank one is generated here.
  if (in.ID.empty()) in.ID = nextChannelIDFromList(in.Type, settings_.Channels);
  // 7.
  const std::string now = nowRFC3339();
  // Starting from the stored record keeps CreatedAt, and also the sealed values when the input
  // leaves webhook or secret blank.
  notificationChannelPersisted record = stored.value_or(notificationChannelPersisted{});
  if (record.CreatedAt.empty()) record.CreatedAt = now;
  record.ID = in.ID;
  record.Type = in.Type;
  record.Name = in.Name;
  record.Enabled = in.Enabled;
  record.IsDefault = in.IsDefault;
  record.MinLevel = in.MinLevel;
  record.Keyword = in.Keyword;
  record.Note = in.Note;
  record.AllowedAppIDs = in.AllowedAppIDs;
  record.UpdatedAt = now;
  // 8. Sealing happens before anything changes, so a failure leaves the settings as they were.
  if (local) {
    record.WebhookEncrypted.clear();
    record.SecretEncrypted.clear();
  } else {
    if (!in.Webhook.empty()) {
      auto sealed = encryptSecret(in.Webhook);
      if (!sealed) return Fail(sealed.error());
      record.WebhookEncrypted = std::move(*sealed);
    }
    if (!in.Secret.empty()) {
      auto sealed = encryptSecret(in.Secret);
      if (!sealed) return Fail(sealed.error());
      record.SecretEncrypted = std::move(*sealed);
    }
  }
  // 9.
  if (local) {
    // Saving the local channel makes it the default whatever the input says, and opens it to every
    // app.
    record.IsDefault = true;
    record.AllowedAppIDs = {"*"};
  }
  // 10.
  auto it = std::find_if(settings_.Channels.begin(), settings_.Channels.end(),
                         [&](const notificationChannelPersisted& c) { return c.ID == record.ID; });
  if (it != settings_.Channels.end()) {
    *it = record;
  } else {
    settings_.Channels.push_back(record);
  }
  // 11.
  if (record.IsDefault) {
    // Keeps the default id and the flags in step: if "a" was the default and "b" is saved as
    // default, DefaultChannelID becomes "b" and the flag of "a" is cleared.
    settings_.DefaultChannelID = record.ID;
    for (auto& c : settings_.Channels) c.IsDefault = c.ID == record.ID;
  }
  // 12, 13.
  normalizeLocked();
  settings_.UpdatedAt = nowRFC3339();
  if (auto st = saveLocked(); !st) return Fail(st.error());
  emitState();
  return channelViewLocked(record);
}

Status NotificationBridgeService::DeleteChannel(std::string_view channelID) {
  std::unique_lock lock(mu_);
  const std::string id = TrimSpace(channelID);
  if (id.empty()) return Fail("channelId 不能为空");
  // The local channel is the fallback for the default id below and for sends without a channel
  // list, so it has to stay.
  if (id == kLocalChannelID) return Fail("本机通知通道不可删除");
  auto it = std::find_if(settings_.Channels.begin(), settings_.Channels.end(),
                         [&](const notificationChannelPersisted& c) { return c.ID == id; });
  if (it == settings_.Channels.end()) return Fail(notificationBridgeError(kChannelNotFound, "通知通道不存在"));
  settings_.Channels.erase(it);
  if (settings_.DefaultChannelID == id) settings_.DefaultChannelID = kLocalChannelID;
  // A deleted id left in a feature's list would make channelsForSend fail for that feature. If
  // BridgeChannels held only this id, it is now empty and the feature falls back to its
  // DefaultChannels.
  for (auto& f : settings_.Features) {
    f.DefaultChannels = removeStringValue(f.DefaultChannels, id);
    f.BridgeChannels = removeStringValue(f.BridgeChannels, id);
  }
  normalizeLocked();
  settings_.UpdatedAt = nowRFC3339();
  if (auto st = saveLocked(); !st) return st;
  emitState();
  return Ok();
}

// Sends a test message with settings that may not be saved yet, and writes nothing to settings_.
// Once the input is accepted, the status returned is that of the delivery itself.
Status NotificationBridgeService::TestChannel(const NotificationChannelInput& given) {
  // 1. The record from the input, without sealed values.
  notificationChannelPersisted record;
  record.ID = TrimSpace(given.ID);
  record.Type = TrimSpace(given.Type);
  record.Name = TrimSpace(given.Name);
  record.Keyword = TrimSpace(given.Keyword);
  record.Enabled = given.Enabled;
  record.MinLevel = normalizeNotificationLevel(given.MinLevel);
  record.AllowedAppIDs = notificationUniqueTrimmedStrings(given.AllowedAppIDs);
  if (record.AllowedAppIDs.empty()) record.AllowedAppIDs = {"*"};
  // 2. A stored channel of that id lends its record or its sealed values.
  if (!record.ID.empty()) {
    // The shared lock ends with this block, so a slow webhook does not hold up code that needs
    // mu_.
    std::shared_lock lock(mu_);
    if (auto stored = findChannelLocked(record.ID)) {
      // A blank type means test the channel as stored, and the stored record replaces all fields
      // read above. With a type given, those fields stay and only the sealed values are borrowed,
      // so a changed keyword can be tested without typing the webhook again.
      if (record.Type.empty()) {
        record = *stored;
      } else {
        record.WebhookEncrypted = stored->WebhookEncrypted;
        record.SecretEncrypted = stored->SecretEncrypted;
      }
    }
  }
  // 3, 4.
  if (record.Type.empty()) return Fail("通道类型不能为空");
  if (record.Type != kLocalChannelType) {
    // The webhook is sealed even for this single use, because postChannelJSON reads it only in
    // sealed form.
    if (std::string webhook = TrimSpace(given.Webhook); !webhook.empty()) {
      auto sealed = encryptSecret(webhook);
      if (!sealed) return Fail(sealed.error());
      record.WebhookEncrypted = std::move(*sealed);
    }
    if (std::string secret = TrimSpace(given.Secret); !secret.empty()) {
      auto sealed = encryptSecret(secret);
      if (!sealed) return Fail(sealed.error());
      record.SecretEncrypted = std::move(*sealed);
    }
  }
  // 5.
  NotificationSendRequest request;
  request.Title = kTestTitle;
  request.Content = kTestContent;
  // deliverChannel does not look at Enabled, MinLevel or AllowedAppIDs, so a disabled channel or
  // one with a higher minimum level can still be tested.
  request.Level = "info";
  // The local channel's test shows its toast: a test that shows nothing proves nothing.
  return deliverChannel(true, record, request, notificationFeatureRecord{});
}

// Picks the channels for one notification and returns copies, so the posts can run without mu_. A
// missing or disabled channel is an error; a channel whose level or app filter does not match is
// just left out.
Result<std::vector<notificationChannelPersisted>> NotificationBridgeService::channelsForSend(
    const notificationFeatureRecord& feature, const NotificationSendRequest& request) const {
  std::shared_lock lock(mu_);
  const std::string level = normalizeNotificationLevel(request.Level);
  std::vector<std::string> candidates;
  // The first list that is not empty wins and the lists are not merged: the request's, then the
  // user's choice for the feature, then the app's default.
  if (!request.Channels.empty()) {
    candidates = request.Channels;
  } else if (!feature.BridgeChannels.empty()) {
    candidates = feature.BridgeChannels;
  } else if (!feature.DefaultChannels.empty()) {
    candidates = feature.DefaultChannels;
  }
  if (candidates.empty()) {
    candidates = {kLocalChannelID};
    const std::string& def = settings_.DefaultChannelID;
    // Without any list an "info" message goes to the local channel alone, while a "warning" also
    // goes to the default channel when that is another one.
    if (notificationLevelRank(level) >= notificationLevelRank("warning") && !TrimSpace(def).empty() &&
        def != kLocalChannelID) {
      candidates.push_back(def);
    }
  }
  std::vector<notificationChannelPersisted> kept;
  for (const auto& id : notificationUniqueTrimmedStrings(candidates)) {
    auto channel = findChannelLocked(id);
    if (!channel) return Fail(notificationBridgeError(kChannelNotFound, fmt::format("通知通道不存在: {}", id)));
    if (!channel->Enabled) {
      return Fail(notificationBridgeError(kChannelDisabled, fmt::format("通知通道已停用: {}", channel->Name)));
    }
    if (notificationChannelAllowsLevel(level, *channel) && notificationChannelAllowsApp(feature.SourceAppID, *channel)) {
      kept.push_back(std::move(*channel));
    }
  }
  if (kept.empty()) return Fail(notificationBridgeError(kChannelNotFound, "当前没有可用的通知通道"));
  return kept;
}

Status NotificationBridgeService::deliverChannel(bool showToast, const notificationChannelPersisted& channel,
                                                 const NotificationSendRequest& request,
                                                 const notificationFeatureRecord& feature) const {
  const std::string level = normalizeNotificationLevel(request.Level);
  std::string title = TrimSpace(request.Title);
  if (title.empty()) title = kDefaultNotificationTitle;
  const std::string content = TrimSpace(request.Content);
  if (channel.Type == kLocalChannelType) {
    // Without showToast or a sink the local delivery still counts as done and returns Ok.
    if (showToast && sink_ != nullptr) {
      notificationToastPayload toast;
      toast.Title = title;
      toast.Content = content;
      toast.Level = level;
      toast.SourceType = feature.SourceType;
      toast.SourceAppID = feature.SourceAppID;
      toast.SourceAppName = feature.SourceAppName;
      toast.FeatureID = feature.FeatureID;
      toast.FeatureName = feature.Name;
      toast.CreatedAt = nowRFC3339();
      toast.ActionType = request.ActionType;
      toast.ActionLabel = request.ActionLabel;
      toast.ActionPayload = request.ActionPayload;
      sink_->Emit(kNotificationToastEvent, json(toast.toJSON()));
    }
    return Ok();
  }
  const std::string text = notificationMessageText(title, content, channel.Keyword);
  if (channel.Type == "feishu") return postChannelJSON(feishuWebhookBody(text), channel);
  // Both services take the msgtype and text.content shape, so they share one body builder; only
  // DingTalk posts are signed.
  if (channel.Type == "dingtalk" || channel.Type == "wechat-work") {
    return postChannelJSON(dingtalkWebhookBody(text), channel);
  }
  // TestChannel checks only that the type is not blank, so an unknown type ends here.
  return Fail(fmt::format("不支持的通知通道类型: {}", channel.Type));
}

Status NotificationBridgeService::postChannelJSON(const std::string& body,
                                                  const notificationChannelPersisted& channel) const {
  // 1. The webhook, unsealed.
  if (TrimSpace(channel.WebhookEncrypted).empty()) return Fail("Webhook 未配置");
  auto webhook = decryptSecret(channel.WebhookEncrypted);
  if (!webhook) return Fail(webhook.error());
  std::string url = TrimSpace(*webhook);
  if (url.empty()) return Fail("Webhook 未配置");
  // Only an absolute http(s) URL with a host is posted to.
  {
    auto parsed = net::ParseURL(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
      return Fail("Webhook 地址无效");
    }
  }
  // 2. DingTalk's signature when a secret is stored; a failure leaves the URL unsigned.
  if (channel.Type == "dingtalk" && !TrimSpace(channel.SecretEncrypted).empty()) {
    if (auto secret = decryptSecret(channel.SecretEncrypted); secret && !TrimSpace(*secret).empty()) {
      if (auto signedURL = dingtalkSignedWebhook(url, *secret, clock_->Now())) url = std::move(*signedURL);
    }
  }
  // 3. One fresh client per post, no redirects (they would hand the message to another
  // host), the system's certificate checks.
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.timeout = webhookTimeout_;
  req.connect_timeout = std::min(webhookTimeout_, req.connect_timeout);
  req.follow_redirects = false;
  req.fresh_connection = true;
  // 4. A 2xx answer is not read; any other gives at most its first 256 bytes.
  int status = 0;
  std::string head;
  auto answered = net::DoStreamingRequest(
      req,
      [&](const net::ClientResponse& r) {
        status = r.status;
        return status < 200 || status > 299;
      },
      [&](std::string_view chunk) {
        // head never exceeds the limit, so this subtraction cannot wrap: with 200 bytes held a
        // 100-byte chunk adds 56, and the false returned at 256 ends the reading.
        const size_t room = kWebhookErrorBodyLimit - head.size();
        head.append(chunk.substr(0, room));
        return head.size() < kWebhookErrorBodyLimit;
      });
  // The transfer error may name the webhook URL, whose query can hold an access token, so only its
  // kind is reported.
  if (!answered) return Fail(webhookTransferFailure(answered.error()));
  if (status == 0) status = answered->status;
  if (status >= 200 && status <= 299) return Ok();
  return Fail(fmt::format("Webhook 返回 {}: {}", status, TrimSpace(head)));
}

}  // namespace quarnel::notify_bridge
