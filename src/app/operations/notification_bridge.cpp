// The interface's notification bridge operations. Each forward makes sure the engine exists,
// then calls one service method with its arguments as they came and answers the service's
// record (its own toJSON) or error unchanged, codes included. A send whose every channel
// failed answers the service's error; one that reached some channels answers the result that
// lists both. Webhook addresses and secrets pass through here: nothing writes an argument or
// a result to a log or an error text.
#include "app/operations/notification_bridge.h"

#include <string>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/engine_forward.h"
#include "engine/engine.h"
#include "notify_bridge/notification_bridge_service.h"

namespace quarnel::app {

namespace {
// How long a local channel's test waits for the notification server's answer: its call
// time-out, with room for connecting to the bus first.
constexpr std::chrono::milliseconds kDesktopToastWait{5000};
}  // namespace

using notify_bridge::NotificationBridgeService;
using notify_bridge::NotificationBridgeSettings;
using notify_bridge::NotificationChannelInput;
using notify_bridge::NotificationFeatureBridgePatch;
using notify_bridge::NotificationFeatureRegistration;
using notify_bridge::NotificationFeatureSourcePatch;
using notify_bridge::NotificationSendRequest;

// The argument records, read by the bridge's own readers: the patches keep absent members
// absent.
template <>
struct argDecoder<NotificationBridgeSettings>
    : recordArgDecoder<NotificationBridgeSettings, notify_bridge::settingsInputFromJSON> {};
template <>
struct argDecoder<NotificationChannelInput>
    : recordArgDecoder<NotificationChannelInput, notify_bridge::channelInputFromJSON> {};
template <>
struct argDecoder<NotificationSendRequest>
    : recordArgDecoder<NotificationSendRequest, notify_bridge::sendRequestFromJSON> {};
template <>
struct argDecoder<NotificationFeatureRegistration>
    : recordArgDecoder<NotificationFeatureRegistration, notify_bridge::featureRegistrationFromJSON> {};
template <>
struct argDecoder<NotificationFeatureSourcePatch>
    : recordArgDecoder<NotificationFeatureSourcePatch, notify_bridge::featureSourcePatchFromJSON> {};
template <>
struct argDecoder<NotificationFeatureBridgePatch>
    : recordArgDecoder<NotificationFeatureBridgePatch, notify_bridge::featureBridgePatchFromJSON> {};

namespace {

template <class F>
Result<json> forwardToNotificationBridge(App& app, F&& fn) {
  return forwardToService<&engine::Engine::NotificationBridge>(app, kNotificationBridgeUnavailable,
                                                               std::forward<F>(fn));
}

// A send's outcome as an answer: its error when it has one, else its result.
Result<notify_bridge::NotificationSendResult> sendAnswer(notify_bridge::NotificationSendOutcome out) {
  if (!out.ok()) return Fail(out.Err.error());
  return std::move(out.Result);
}

}  // namespace

void bindNotificationBridgeOperations(App& app, OperationTable& b) {
  App* a = &app;
  using S = std::string;
  using Svc = NotificationBridgeService;

  // ---- settings, channels, the log and permissions: the interface's ----
  bindOperation<>(b, "NotificationBridgeGetSnapshot",
                  [a] { return forwardToNotificationBridge(*a, [](Svc& s) { return s.Snapshot(); }); });
  bindOperation<S>(b, "NotificationBridgeGetStatus", [a](const S& appId) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.GetStatus(appId); });
  });
  bindOperation<NotificationBridgeSettings>(b, "NotificationBridgeSaveSettings",
                                            [a](const NotificationBridgeSettings& settings) {
                                              return forwardToNotificationBridge(
                                                  *a, [&](Svc& s) { return s.SaveSettings(settings); });
                                            });
  bindOperation<NotificationChannelInput>(b, "NotificationBridgeSaveChannel", [a](const NotificationChannelInput& in) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.SaveChannel(in); });
  });
  bindOperation<S>(b, "NotificationBridgeDeleteChannel", [a](const S& id) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.DeleteChannel(id); });
  });
  // A test of the local channel shows its toast in the window and hands it to the desktop's
  // notification server: the answer says whether the desktop showed it, or why not. A test
  // of any other channel answers nothing.
  bindOperation<NotificationChannelInput>(b, "NotificationBridgeTestChannel", [a](const NotificationChannelInput& in) {
    const uint64_t before = a->desktopToastsPosted();
    auto tested = forwardToNotificationBridge(*a, [&](Svc& s) { return s.TestChannel(in); });
    if (!tested) return tested;
    const uint64_t after = a->desktopToastsPosted();
    if (after == before) return tested;
    json desktop = {{"delivered", false}, {"reason", "桌面通知没有在限定时间内完成"}};
    if (auto outcome = a->awaitDesktopToast(after, kDesktopToastWait)) {
      desktop = {{"delivered", outcome->delivered}, {"reason", outcome->reason}};
    }
    return Result<json>(json{{"toast", true}, {"desktop", std::move(desktop)}});
  });
  bindOperation<int>(b, "NotificationBridgeListLogs", [a](int limit) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.ListLogs(limit); });
  });
  bindOperation<>(b, "NotificationBridgeClearLogs",
                  [a] { return forwardToNotificationBridge(*a, [](Svc& s) { return s.ClearLogs(); }); });
  bindOperation<S, S>(b, "NotificationBridgeCheckPermission", [a](const S& appId, const S& capability) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.CheckPermission(appId, capability); });
  });
  bindOperation<S, S, S>(b, "NotificationBridgeSetAppPermission",
                         [a](const S& appId, const S& capability, const S& decision) {
                           return forwardToNotificationBridge(
                               *a, [&](Svc& s) { return s.SetAppPermission(appId, capability, decision); });
                         });

  // ---- the app's side, under the app id of its launch ----
  bindOperation<S, NotificationSendRequest>(b, "NotificationBridgeSendApp",
                                            [a](const S& appId, const NotificationSendRequest& r) {
                                              return forwardToNotificationBridge(
                                                  *a, [&](Svc& s) { return sendAnswer(s.SendFromApp(appId, r)); });
                                            });
  bindOperation<S, NotificationFeatureRegistration>(
      b, "NotificationBridgeRegisterFeature", [a](const S& appId, const NotificationFeatureRegistration& r) {
        return forwardToNotificationBridge(*a, [&](Svc& s) { return s.RegisterAppFeature(appId, r); });
      });
  bindOperation<S, S, NotificationFeatureSourcePatch>(
      b, "NotificationBridgeUpdateAppFeature",
      [a](const S& appId, const S& featureId, const NotificationFeatureSourcePatch& patch) {
        return forwardToNotificationBridge(*a, [&](Svc& s) { return s.UpdateAppFeature(appId, featureId, patch); });
      });
  bindOperation<S, S>(b, "NotificationBridgeRemoveAppFeature", [a](const S& appId, const S& featureId) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.RemoveAppFeature(appId, featureId); });
  });
  bindOperation<S>(b, "NotificationBridgeListOwnFeatures", [a](const S& appId) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.ListOwnFeatures(appId); });
  });

  // ---- the user's side of the features, by record id ----
  bindOperation<S, NotificationFeatureBridgePatch>(
      b, "NotificationBridgeUpdateFeatureBridgeConfig", [a](const S& recordId, const NotificationFeatureBridgePatch& patch) {
        return forwardToNotificationBridge(*a, [&](Svc& s) { return s.UpdateFeatureBridgeConfig(recordId, patch); });
      });
  bindOperation<S>(b, "NotificationBridgeDeleteFeature", [a](const S& recordId) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return s.DeleteFeature(recordId); });
  });
  bindOperation<S>(b, "NotificationBridgeRunFeatureNow", [a](const S& recordId) {
    return forwardToNotificationBridge(*a, [&](Svc& s) { return sendAnswer(s.RunFeatureNow(recordId)); });
  });
}

}  // namespace quarnel::app
