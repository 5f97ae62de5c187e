// Sending notifications: from apps (with or without a feature), the notifications of a
// scheduled run, the record of a send on its feature, and the status an app sees.
#include "notify_bridge/notification_send.h"

#include <algorithm>
#include <set>

#include "base/ids.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/notification_features.h"
#include "notify_bridge/notification_permissions.h"

namespace quarnel::notify_bridge {

namespace {

Error invalidPayload(std::string_view message) { return notificationBridgeError(kInvalidPayload, message); }

}  // namespace

// success is always written, while an empty status is left out, so a bare failure stays
// distinguishable from one with a status.
ordered_json toJSON(const NotificationSendResult& r) {
  ordered_json o = ordered_json::object();
  o["success"] = r.Success;
  if (!r.EffectiveStatus.empty()) o["effectiveStatus"] = r.EffectiveStatus;
  PutIfSet(o, "deliveredChannels", r.DeliveredChannels);
  PutIfSet(o, "failedChannels", r.FailedChannels);
  return o;
}

// availableChannels is written even when it is an empty array, whereas defaultChannelId is left
// out when there is none.
ordered_json toJSON(const NotificationBridgeStatus& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.Enabled;
  ordered_json list = ordered_json::array();
  for (const auto& id : s.AvailableChannels) list.push_back(id);
  o["availableChannels"] = std::move(list);
  if (!s.DefaultChannelID.empty()) o["defaultChannelId"] = s.DefaultChannelID;
  o["permissionGranted"] = s.PermissionGranted;
  o["scheduleAllowed"] = s.ScheduleAllowed;
  return o;
}

// Returns a trimmed copy and leaves the input untouched. The first rule broken decides the error:
// action type, then payload, then title, then content.
Result<NotificationSendRequest> normalizeNotificationSendRequest(const NotificationSendRequest& request) {
  NotificationSendRequest out;
  out.ActionType = TrimSpace(request.ActionType);
  if (!out.ActionType.empty() && out.ActionType != "open-app") {
    return Fail(invalidPayload("QNAPP 通知只允许 open-app 动作"));
  }
  if (!request.ActionPayload.is_null()) {
    // The payload is encoded and parsed back, so the size limit applies to the encoded text and
    // the copy holds exactly what that text says. A text of exactly kActionPayloadLimit passes;
    // one byte more is refused.
    auto text = TryEncodeJSON(request.ActionPayload, -1);
    if (!text || text->size() > kActionPayloadLimit) {
      return Fail(invalidPayload("actionPayload 必须是小于 8KB 的 JSON 对象"));
    }
    auto back = ParseJSON(*text);
    // Arrays and plain values encode well but are not objects: [1] gets past the size check and is
    // refused here.
    if (!back || !back->is_object()) return Fail(invalidPayload("actionPayload 无效"));
    out.ActionPayload = std::move(*back);
  }
  out.FeatureID = TrimSpace(request.FeatureID);
  out.Title = TrimSpace(request.Title);
  out.Content = TrimSpace(request.Content);
  out.Category = TrimSpace(request.Category);
  out.ActionLabel = TrimSpace(request.ActionLabel);
  out.Level = normalizeNotificationLevel(request.Level);
  out.Channels = notificationUniqueTrimmedStrings(request.Channels);
  // Tested after trimming, so a title of spaces alone is refused as well.
  if (out.Title.empty()) return Fail(invalidPayload("title 不能为空"));
  if (out.Content.empty()) return Fail(invalidPayload("content 不能为空"));
  return out;
}

// The two switches share kFeatureInactive and differ only in their text, while the global switch
// and a revoked permission have codes of their own. A status not listed here gets the general
// message.
Error inactiveFeatureError(std::string_view status) {
  if (status == kFeatureDisabledGlobally) return notificationBridgeError(kNotificationDisabled, "通知桥未启用");
  if (status == kFeatureDisabledByApp) return notificationBridgeError(kFeatureInactive, "来源应用已关闭该通知功能");
  if (status == kFeatureDisabledByBridge) return notificationBridgeError(kFeatureInactive, "通知桥已关闭该通知功能");
  if (status == kFeaturePermissionRevoked) return notificationBridgeError(kPermissionDenied, "应用通知权限已被撤销");
  return notificationBridgeError(kFeatureInactive, "通知功能当前不可用");
}

// ---- the service ----

void NotificationBridgeService::deliverAndLog(bool showToast, const std::vector<notificationChannelPersisted>& channels,
                                              const NotificationSendRequest& request,
                                              const notificationFeatureRecord& sender,
                                              std::vector<std::string>* delivered,
                                              std::vector<std::string>* failed) const {
  // A channel that fails does not stop the others, and each attempt leaves one log entry. The ids
  // are appended to delivered and failed, which are not cleared, so sendFeatureRequests can gather
  // several requests in the same lists. Both pointers must be valid.
  for (const auto& channel : channels) {
    Status sent = deliverChannel(showToast, channel, request, sender);
    NotificationLogEntry entry;
    // If no id can be made, the entry is still logged with an empty one.
    entry.LogID = randomID("ntf-log").value_or("");
    entry.Time = nowRFC3339();
    entry.SourceType = sender.SourceType;
    entry.SourceAppID = sender.SourceAppID;
    entry.SourceAppName = sender.SourceAppName;
    entry.FeatureID = sender.FeatureID;
    entry.FeatureName = sender.Name;
    entry.ChannelID = channel.ID;
    entry.ChannelName = channel.Name;
    entry.ChannelType = channel.Type;
    entry.Level = normalizeNotificationLevel(request.Level);
    entry.Title = request.Title;
    if (sent) {
      entry.Status = "success";
      delivered->push_back(channel.ID);
    } else {
      entry.Status = "failed";
      entry.ErrorCode = std::string(kSendFailed);
      entry.ErrorMessage = sent.error().text();
      failed->push_back(channel.ID);
    }
    (void)appendLog(std::move(entry));
  }
}

// Checks run from the app to the feature: the send capability, the request, the app's package,
// then the feature's status if one is named. Nothing is delivered or logged until all have passed
// and the channels are known.
NotificationSendOutcome NotificationBridgeService::SendFromApp(std::string_view appIDText,
                                                               const NotificationSendRequest& input) {
  const std::string appID = TrimSpace(appIDText);
  if (appID.empty()) return {{}, Fail(notificationBridgeError(kAppNotFound, "appId 不能为空"))};
  if (auto granted = ensureAppCapabilityGranted(appID, kCapabilitySend); !granted) return {{}, granted};
  auto request = normalizeNotificationSendRequest(input);
  if (!request) return {{}, Fail(request.error())};
  if (packages_ == nullptr) return {{}, Fail(notificationBridgeError(kAppNotFound, "应用管理器不可用"))};
  auto app = packages_->Load(appID);
  if (!app) return {{}, Fail(app.error())};

  // A sender made up for sends without a feature. Its ID is not set, which makes touchFeatureSend
  // return without recording anything.
  notificationFeatureRecord sender;
  sender.SourceType = kFeatureSourceQNApp;
  sender.SourceAppID = app->appId;
  sender.SourceAppName = app->name;
  sender.Level = request->Level;
  if (!request->FeatureID.empty()) {
    auto feature = lookupFeature(appID, request->FeatureID);
    if (!feature) return {{}, Fail(feature.error())};
    if (auto status = featureEffectiveStatus(*feature); status != kFeatureActive) {
      return {{}, Fail(inactiveFeatureError(status))};
    }
    // The stored feature replaces the made-up sender entirely, so its own level and names are used
    // from here on.
    sender = std::move(*feature);
  }
  auto channels = channelsForSend(sender, *request);
  if (!channels) return {{}, Fail(channels.error())};

  NotificationSendOutcome out;
  out.Result.EffectiveStatus = kFeatureActive;
  deliverAndLog(true, *channels, *request, sender, &out.Result.DeliveredChannels, &out.Result.FailedChannels);
  // One delivered channel is enough; the channels that failed remain listed beside the success.
  out.Result.Success = !out.Result.DeliveredChannels.empty();
  touchFeatureSend(out.Result.Success, sender);
  emitState();
  if (!out.Result.Success) {
    out.Result.DeliveredChannels.clear();
    out.Err = Fail(notificationBridgeError(kSendFailed, kAllChannelsFailed));
  }
  return out;
}

// Requests go out one after another. One that cannot be normalised or has no usable channels ends
// the batch with an error and an empty result, although those before it have already been sent.
NotificationSendOutcome NotificationBridgeService::sendFeatureRequests(
    const std::vector<NotificationSendRequest>& requests, bool showToast, const notificationFeatureRecord& feature) {
  std::vector<std::string> delivered;
  std::vector<std::string> failed;
  for (const auto& input : requests) {
    auto request = normalizeNotificationSendRequest(input);
    if (!request) return {{}, Fail(request.error())};
    auto channels = channelsForSend(feature, *request);
    if (!channels) return {{}, Fail(channels.error())};
    deliverAndLog(showToast, *channels, *request, feature, &delivered, &failed);
  }
  // The sets merge repeats and sort the ids, and a delivery outweighs a failure on the same
  // channel. If the first request reaches a but fails on b, and the second reaches both, the lists
  // are a, a, b and b; the result is delivered a, b and failed none.
  std::set<std::string> deliveredSet(delivered.begin(), delivered.end());
  std::set<std::string> failedSet;
  for (const auto& id : failed) {
    if (!deliveredSet.contains(id)) failedSet.insert(id);
  }
  NotificationSendOutcome out;
  out.Result.EffectiveStatus = kFeatureActive;
  out.Result.FailedChannels.assign(failedSet.begin(), failedSet.end());
  // Also true for an empty batch, which would thus count as a failure; runScheduledFeature handles
  // a run without notifications before calling this.
  if (deliveredSet.empty()) {
    out.Err = Fail(notificationBridgeError(kSendFailed, kAllChannelsFailed));
    return out;
  }
  out.Result.Success = true;
  out.Result.DeliveredChannels.assign(deliveredSet.begin(), deliveredSet.end());
  return out;
}

// LastSentAt moves on a failed send too, unlike in touchFeatureExecution, where it needs a
// delivery. The feature is found again by ID, so one deleted during the send is skipped.
void NotificationBridgeService::touchFeatureSend(bool success, const notificationFeatureRecord& feature) {
  if (feature.ID.empty()) return;
  std::unique_lock lock(mu_);
  const int at = findFeatureLocked(feature.ID);
  if (at < 0) return;
  auto& stored = settings_.Features[static_cast<size_t>(at)];
  const std::string now = nowRFC3339();
  stored.LastSentAt = now;
  stored.UpdatedAt = now;
  stored.LastResult = success ? kSendSucceededResult : kSendFailedResult;
  settings_.UpdatedAt = now;
  (void)saveLocked();
}

Result<NotificationBridgeStatus> NotificationBridgeService::GetStatus(std::string_view appIDText) const {
  const std::string appID = TrimSpace(appIDText);
  NotificationBridgeStatus status;
  {
    std::shared_lock lock(mu_);
    // Channels and default come from one view taken under a single lock, so they belong to the
    // same state of the settings.
    const NotificationBridgeSettings view = settingsViewLocked();
    status.Enabled = view.Enabled;
    status.DefaultChannelID = view.DefaultChannelID;
    for (const auto& channel : view.Channels) {
      if (channel.Enabled) status.AvailableChannels.push_back(channel.ID);
    }
  }
  // Without an app there are no permissions to look up, so both flags keep their initial values.
  // For an app, the checks run after mu_ has been released, and an error in either one fails the
  // whole call.
  if (appID.empty()) return status;
  auto send = CheckPermission(appID, kCapabilitySend);
  if (!send) return Fail(send.error());
  auto schedule = CheckPermission(appID, kCapabilitySchedule);
  if (!schedule) return Fail(schedule.error());
  status.PermissionGranted = send->Allowed;
  status.ScheduleAllowed = schedule->Allowed;
  return status;
}

}  // namespace quarnel::notify_bridge
