// Sending notifications from apps and for scheduled runs: request checks, channel choice,
// delivery over the local channel and a python3 Feishu stub, the log, the feature's last
// result and the status an app sees.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_send.h"
#include "notify_bridge/support/app_bridge_fixture.h"
#include "notify_bridge/support/webhook_stub.h"

namespace quarnel::notify_bridge {
namespace {

// Gives the code of the bridge record carried by the error, or "" when there is none, so an error
// of another kind fails the comparison with an expected code.
std::string sendCodeOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Code : "";
}
// Without a bridge record the error's own message comes back, so a failed comparison prints what
// really went wrong.
std::string sendMessageOf(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Message : e.message();
}

// Level, channels, feature and action keep their defaults; a test sets only the fields it is
// about.
NotificationSendRequest request(std::string title, std::string content) {
  NotificationSendRequest r;
  r.Title = std::move(title);
  r.Content = std::move(content);
  return r;
}

// Each case but the first has at most one fault. The first has two, a foreign action type and a
// blank title, and the message it expects fixes which check runs first.
TEST(NotificationSendRequests, NormalizationChecksInOrder) {
  // For 8192 bytes the text is 8184 characters long. The size must be at least 8, since the
  // subtraction is unsigned and would wrap around.
  auto payloadOf = [](size_t bytes) {
    // {"k":"..."} is 8 bytes around the text.
    return json{{"k", std::string(bytes - 8, 'x')}};
  };
  struct Case {
    std::string name;
    NotificationSendRequest in;
    std::string message;  // "" for accepted
  };
  // Takes the request by value and returns the edited copy, so a case can be written as one
  // expression inside the table.
  auto with = [](NotificationSendRequest r, auto edit) {
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"another action type beats a blank title",
       with(request("", "c"), [](auto& r) { r.ActionType = " open-url "; }), "QNAPP 通知只允许 open-app 动作"},
      {"payload of 8192 bytes", with(request("t", "c"), [&](auto& r) { r.ActionPayload = payloadOf(8192); }), ""},
      {"payload of 8193 bytes", with(request("t", "c"), [&](auto& r) { r.ActionPayload = payloadOf(8193); }),
       "actionPayload 必须是小于 8KB 的 JSON 对象"},
      {"payload that is no object", with(request("t", "c"), [](auto& r) { r.ActionPayload = json::array({1}); }),
       "actionPayload 无效"},
      {"blank title", request(" ", "c"), "title 不能为空"},
      {"blank content", request("t", "\n"), "content 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalizeNotificationSendRequest(c.in);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    // Each refusal carries the same code, so only the message tells which check stopped the
    // request.
    EXPECT_EQ(sendCodeOf(r.error()), "INVALID_PAYLOAD");
    EXPECT_EQ(sendMessageOf(r.error()), c.message);
  }
  // Accepted requests come back cleaned. " local" and "local " trim to the same name and count
  // once, the blank entry is dropped, and "x" stays although no such channel exists: whether a
  // channel is known is not decided here.
  auto clean = normalizeNotificationSendRequest(with(request(" t ", " c "), [](auto& r) {
    r.Level = " URGENT ";
    r.Channels = {" local", "", "local ", "x"};
    r.ActionType = " open-app ";
  }));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->Title, "t");
  EXPECT_EQ(clean->Level, "urgent");
  EXPECT_EQ(clean->Channels, (std::vector<std::string>{"local", "x"}));
  EXPECT_EQ(clean->ActionType, "open-app");
}

// Adds to the installed apps a stored "allow" for the app "sender", one enabled Feishu channel,
// which gets the id ch_feishu_1, and one feature "f". Saving and registering emit state events;
// the constructor takes them at its end, so that a test counts only its own. The base has already
// opened the service when the permissions file is written, so the tests depend on the decision
// being picked up after construction.
struct SendFixture : AppBridgeFixture {
  SendFixture() {
    writePermissions(R"({"apps":{"sender":{"send":"allow"}}})");
    NotificationChannelInput in;
    in.Type = "feishu";
    in.Enabled = true;
    in.Webhook = feishu.URL("/hook");
    auto saved = service->SaveChannel(in);
    EXPECT_TRUE(saved) << saved.error().text();
    NotificationFeatureRegistration f;
    f.FeatureID = "f";
    f.Name = "Feature";
    auto registered = service->RegisterAppFeature("sender", f);
    EXPECT_TRUE(registered) << registered.error().text();
    (void)takeStateEvents();
  }
  // Asks for at most 100 entries, far more than a test here writes, so the size of the result is
  // the full count.
  std::vector<NotificationLogEntry> logs() {
    auto l = service->ListLogs(100);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<NotificationLogEntry>{};
  }
  // Reads the first stored feature, the one registered in the constructor; at() throws if it is
  // missing.
  std::string lastResult() const { return service->settingsPersisted().Features.at(0).LastResult; }

  // Answers /hook with status 500, so sending over this channel fails while the request is still
  // recorded. As a member it is running before the constructor body asks for its URL.
  WebhookStub feishu{json{{"/hook", {{"status", 500}, {"body", "down"}}}}};
};

// One channel succeeds and one fails: the send as a whole still counts as a success, and the
// failure shows only in the list of failed channels and in the log.
TEST(NotificationSend, LocalAndFailingWebhook) {
  SendFixture f;
  auto r = request("Hello", "World");
  r.Level = " URGENT ";
  r.Channels = {"local", "ch_feishu_1"};
  // The blanks around the app id, like those around the level, must be gone by the time the log
  // entry is written.
  auto out = f.service->SendFromApp(" sender ", r);
  ASSERT_TRUE(out.ok()) << out.Err.error().text();
  EXPECT_TRUE(out.Result.Success);
  EXPECT_EQ(out.Result.EffectiveStatus, "active");
  EXPECT_EQ(out.Result.DeliveredChannels, (std::vector<std::string>{"local"}));
  EXPECT_EQ(out.Result.FailedChannels, (std::vector<std::string>{"ch_feishu_1"}));
  // Exactly one request: a 500 is not tried again within the send.
  EXPECT_EQ(f.feishu.requests().size(), 1u);
  auto toasts = f.sink.payloads("notification-bridge:toast");
  ASSERT_EQ(toasts.size(), 1u);
  auto logs = f.logs();  // newest first
  // There is one entry per channel, written in the order the request names them. With the newest
  // first, the local success is at index 1 and the webhook failure at index 0.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Status, "success");
  EXPECT_EQ(logs[1].Level, "urgent");
  EXPECT_EQ(logs[1].SourceAppID, "sender");
  EXPECT_EQ(logs[1].SourceAppName, "Sender");
  EXPECT_EQ(logs[0].Status, "failed");
  EXPECT_EQ(logs[0].ErrorCode, "SEND_FAILED");
  EXPECT_TRUE(HasPrefix(logs[0].ErrorMessage, "Webhook 返回 500: ")) << logs[0].ErrorMessage;
  EXPECT_TRUE(HasPrefix(logs[0].LogID, "ntf-log-"));
  // The event belongs to the send, not to the channel: two channels were used and one event came.
  EXPECT_EQ(f.takeStateEvents(), 1u);
  EXPECT_EQ(f.lastResult(), "");  // a send without a feature records nothing
}

// With no channel left that succeeded the send itself is an error, yet the result beside the error
// still lists the failed channels, and the feature's last result is recorded.
TEST(NotificationSend, EveryChannelFailing) {
  SendFixture f;
  auto r = request("t", "c");
  r.FeatureID = "f";
  r.Channels = {"ch_feishu_1"};
  auto out = f.service->SendFromApp("sender", r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(sendCodeOf(out.Err.error()), "SEND_FAILED");
  EXPECT_EQ(sendMessageOf(out.Err.error()), "所有通知通道发送失败");
  EXPECT_FALSE(out.Result.Success);
  EXPECT_EQ(out.Result.FailedChannels, (std::vector<std::string>{"ch_feishu_1"}));
  EXPECT_EQ(f.logs().size(), 1u);
  EXPECT_EQ(f.lastResult(), "最近一次发送失败");

  // The same request over a working channel replaces the recorded failure.
  r.Channels = {"local"};
  ASSERT_TRUE(f.service->SendFromApp("sender", r).ok());
  EXPECT_EQ(f.lastResult(), "最近一次发送成功");
  EXPECT_FALSE(f.service->settingsPersisted().Features.at(0).LastSentAt.empty());
}

// "wild" declares a permission in its package, but the permissions file holds a decision for
// "sender" only, so declaring alone does not allow a send.
TEST(NotificationSend, RefusalsLeaveNoTrace) {
  SendFixture f;
  auto unknown = request("t", "c");
  unknown.Channels = {"nope"};
  struct Case {
    std::string name;
    std::string app;
    NotificationSendRequest in;
    std::string code;
    std::string message;  // "*" for any
  } cases[] = {
      {"blank app", " ", request("t", "c"), "APP_NOT_FOUND", "appId 不能为空"},
      {"no send decision", "wild", request("t", "c"), "NOTIFICATION_PERMISSION_REQUIRED", "需要用户授权"},
      {"unknown channel", "sender", unknown, "CHANNEL_NOT_FOUND", "*"},
      {"unknown feature", "sender",
       [] {
         auto r = request("t", "c");
         r.FeatureID = "ghost";
         return r;
       }(),
       "FEATURE_NOT_FOUND", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = f.service->SendFromApp(c.app, c.in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(sendCodeOf(out.Err.error()), c.code);
    if (c.message != "*") {
      EXPECT_EQ(sendMessageOf(out.Err.error()), c.message);
    }
  }
  // Checked once after all the cases: a refusal comes before any delivery, log entry or state
  // event, so a single leak in one of them shows here.
  EXPECT_TRUE(f.logs().empty());
  EXPECT_TRUE(f.feishu.requests().empty());
  EXPECT_TRUE(f.sink.payloads("notification-bridge:toast").empty());
  EXPECT_EQ(f.takeStateEvents(), 0u);
}

// The bridge switch binds only sends that name a feature. A plain send goes through with the
// bridge off, the same send with a feature is refused.
TEST(NotificationSend, BridgeSwitchAndFeatureStatus) {
  SendFixture f;
  NotificationBridgeSettings off;
  off.Enabled = false;
  ASSERT_TRUE(f.service->SaveSettings(off));
  auto plain = request("t", "c");
  EXPECT_TRUE(f.service->SendFromApp("sender", plain).ok());
  auto featured = request("t", "c");
  featured.FeatureID = "f";
  auto refused = f.service->SendFromApp("sender", featured);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(sendCodeOf(refused.Err.error()), "NOTIFICATION_DISABLED");
  EXPECT_EQ(sendMessageOf(refused.Err.error()), "通知桥未启用");

  // The switch goes back on first; otherwise the next refusal would come from the bridge and not
  // from the feature's own status.
  off.Enabled = true;
  ASSERT_TRUE(f.service->SaveSettings(off));
  NotificationFeatureBridgePatch patch;
  patch.BridgeEnabled = false;
  // A stored feature is addressed by app id, colon and feature id.
  ASSERT_TRUE(f.service->UpdateFeatureBridgeConfig("sender:f", patch));
  auto inactive = f.service->SendFromApp("sender", featured);
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(sendCodeOf(inactive.Err.error()), "FEATURE_INACTIVE");
  EXPECT_EQ(sendMessageOf(inactive.Err.error()), "通知桥已关闭该通知功能");
}

// Runs the path of a scheduled run, which hands over a list of requests and a feature record
// instead of an app id.
TEST(NotificationSend, FeatureRequestsOfAScheduledRun) {
  SendFixture f;
  // This is a copy. The channels set on it reach the service only through the argument, and the
  // stored feature keeps its own.
  notificationFeatureRecord feature = f.service->settingsPersisted().Features.at(0);
  feature.BridgeChannels = {"ch_feishu_1", "local"};
  std::vector<NotificationSendRequest> two{request("a", "1"), request("b", "2")};
  auto out = f.service->sendFeatureRequests(two, true, feature);
  ASSERT_TRUE(out.ok());
  // Both requests went over both channels, but the result names each channel once; the log has 2
  // requests times 2 channels, 4 entries.
  EXPECT_EQ(out.Result.DeliveredChannels, (std::vector<std::string>{"local"}));
  EXPECT_EQ(out.Result.FailedChannels, (std::vector<std::string>{"ch_feishu_1"}));
  EXPECT_EQ(f.logs().size(), 4u);

  // The second request is checked only when its turn comes, so the first has already gone out. The
  // result comes back empty all the same, and the log grows from 4 to 6.
  std::vector<NotificationSendRequest> secondBlank{request("a", "1"), request(" ", "2")};
  auto stopped = f.service->sendFeatureRequests(secondBlank, true, feature);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(sendMessageOf(stopped.Err.error()), "title 不能为空");
  EXPECT_TRUE(stopped.Result.DeliveredChannels.empty());
  EXPECT_EQ(f.logs().size(), 6u);  // the first was delivered and logged over both channels

  // An empty list is a failure too, not a success with nothing to do.
  auto none = f.service->sendFeatureRequests({}, true, feature);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(sendCodeOf(none.Err.error()), "SEND_FAILED");
  // None of the three calls emitted a state event or set the feature's last result, unlike
  // SendFromApp with a feature.
  EXPECT_EQ(f.takeStateEvents(), 0u);
  EXPECT_EQ(f.lastResult(), "");
}

TEST(NotificationSend, StatusForApps) {
  SendFixture f;
  // A blank app id is no error: the bridge's state and channels are reported, with both
  // permissions false.
  auto blank = f.service->GetStatus("");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Enabled);
  EXPECT_FALSE(blank->PermissionGranted);
  EXPECT_FALSE(blank->ScheduleAllowed);
  EXPECT_EQ(blank->AvailableChannels, (std::vector<std::string>{"local", "ch_feishu_1"}));
  // Compares the whole text, which fixes the key names and their order for the apps that read it.
  EXPECT_EQ(toJSON(*blank).dump(),
            R"({"enabled":true,"availableChannels":["local","ch_feishu_1"],"defaultChannelId":"local",)"
            R"("permissionGranted":false,"scheduleAllowed":false})");
  auto sender = f.service->GetStatus(" sender ");
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->PermissionGranted);
  // The stored decision covers "send" alone, so scheduling stays closed to the same app.
  EXPECT_FALSE(sender->ScheduleAllowed);
}

}  // namespace
}  // namespace quarnel::notify_bridge
