// Channels: saving with sealed webhooks, deleting, the choice of channels for a notification,
// masks and the DingTalk signature.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/support/bridge_fixture.h"
#include "notify_bridge/toast_payload.h"

namespace quarnel::notify_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;

// Leaves ID, Name and Secret unset. A save with it creates a new channel under a generated id,
// unless the test fills in ID to aim at a stored one.
NotificationChannelInput webhookInput(std::string type, std::string webhook) {
  NotificationChannelInput in;
  in.Type = std::move(type);
  in.Enabled = true;
  in.Webhook = std::move(webhook);
  return in;
}

// An empty result means the error carries no bridge record, which separates plain validation
// errors from coded ones.
std::string errorCode(const Error& e) {
  NotificationBridgeError record;
  return findNotificationBridgeError(e, &record) ? record.Code : "";
}

TEST(NotificationChannels, AFeishuSaveSealsTheWebhookAndShowsAMask) {
  BridgeFixture f;
  auto& bridge = f.open();
  const std::string webhook = "https://open.feishu.example/open-apis/bot/v2/hook/SECRET-TOKEN-0123456789";
  // The padded type is trimmed before it is checked and used in the id: " feishu " gives
  // ch_feishu_1. Name, minimum level and allowed apps were not given, so the checks below see the
  // defaults.
  auto view = bridge.SaveChannel(webhookInput(" feishu ", webhook));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->ID, "ch_feishu_1");
  EXPECT_EQ(view->Name, "飞书通知");
  EXPECT_EQ(view->MinLevel, "info");
  EXPECT_EQ(view->AllowedAppIDs, (std::vector<std::string>{"*"}));
  EXPECT_EQ(view->WebhookMasked, maskSecretValue(webhook));
  EXPECT_FALSE(view->SecretConfigured);

  // Searches the raw text of the file, so a webhook left in clear under any key would be found.
  // Token and host are looked for separately because a partly hidden URL could still show one of
  // them.
  const std::string file = ReadFileOrEmpty(f.settingsFile());
  EXPECT_EQ(file.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(file.find("feishu.example"), std::string::npos);
  // The new channel is at index 1 because the local channel holds index 0 without having been
  // saved by the test.
  const json stored = f.storedSettings()["channels"][1];
  auto opened = bridge.decryptSecret(stored["webhookEncrypted"].get<std::string>());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, webhook);
  EXPECT_EQ(f.sink.payloads(kNotificationStateEvent).size(), 1u);

  // A second save without a webhook keeps the stored one; its creation time stays.
  f.clock.Advance(std::chrono::seconds(3));
  NotificationChannelInput again = webhookInput("feishu", "");
  again.ID = "ch_feishu_1";
  again.Name = "Team";
  // Despite its text the secret is kept: SecretConfigured was false after the first save and is
  // true after this one.
  again.Secret = "ignored-for-feishu";
  auto kept = bridge.SaveChannel(again);
  ASSERT_TRUE(kept) << kept.error().text();
  // An equal mask shows that the kept webhook still opens, since the mask is made from the opened
  // value.
  EXPECT_EQ(kept->WebhookMasked, view->WebhookMasked);
  EXPECT_EQ(kept->CreatedAt, "2026-12-17T08:00:00Z");
  EXPECT_EQ(kept->UpdatedAt, "2026-12-17T08:00:03Z");
  EXPECT_TRUE(kept->SecretConfigured);
}

// Each refusal is compared by its full text, so the rejected type must appear in the message as it
// was given. "Feishu" is refused because types compare with their case.
TEST(NotificationChannels, SaveRefusals) {
  BridgeFixture f;
  auto& bridge = f.open();
  struct Case {
    NotificationChannelInput input;
    std::string message;
  };
  // The id names no stored channel, so there is no earlier webhook for the blank one to fall back
  // on and the save must fail.
  NotificationChannelInput unknownID = webhookInput("dingtalk", "");
  unknownID.ID = "ch_dingtalk_9";
  const std::vector<Case> cases = {
      {webhookInput(" ", "https://x.example/"), "通道类型不能为空"},
      {webhookInput("slack", "https://x.example/"), "不支持的通知通道类型: slack"},
      {webhookInput("Feishu", "https://x.example/"), "不支持的通知通道类型: Feishu"},
      {webhookInput("wechat-work", "  "), "Webhook URL 不能为空"},
      {unknownID, "Webhook URL 不能为空"},
  };
  for (const auto& c : cases) {
    auto saved = bridge.SaveChannel(c.input);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().text(), c.message);
  }
  // The one channel left is the local one. A refused save must neither add a channel nor announce
  // a state change.
  EXPECT_EQ(bridge.settingsPersisted().Channels.size(), 1u);
  EXPECT_TRUE(f.sink.payloads(kNotificationStateEvent).empty());
}

TEST(NotificationChannels, TheLocalChannelSavedUnderAnyIdStaysLocalEnabledAndDefault) {
  BridgeFixture f;
  auto& bridge = f.open();
  // The DingTalk channel takes the default first, so that the later save of the local channel has
  // something to take back. The lambda is called on the spot to build its input.
  auto other = bridge.SaveChannel([] {
    auto in = webhookInput("dingtalk", "https://oapi.dingtalk.example/robot/send?access_token=abc");
    in.IsDefault = true;
    // An unknown level is no error here: it is stored as "info".
    in.MinLevel = "LOUD";
    return in;
  }());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->MinLevel, "info");
  EXPECT_EQ(bridge.GetSettings().DefaultChannelID, "ch_dingtalk_1");

  // Nearly every field contradicts what the local channel must be: a foreign id, switched off, a
  // webhook, one allowed app. The save succeeds and corrects them; only the keyword is taken over,
  // trimmed to "kw".
  NotificationChannelInput local;
  local.ID = "whatever";
  local.Type = "local";
  local.Enabled = false;
  local.Webhook = "https://ignored.example/";
  local.Keyword = " kw ";
  local.AllowedAppIDs = {"one"};
  auto view = bridge.SaveChannel(local);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->ID, "local");
  EXPECT_TRUE(view->IsDefault);
  EXPECT_EQ(view->AllowedAppIDs, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(view->WebhookMasked.empty());
  const auto stored = bridge.settingsPersisted();
  // Two channels, not three: the id "whatever" was led back to the existing local channel instead
  // of creating another.
  ASSERT_EQ(stored.Channels.size(), 2u);
  EXPECT_TRUE(stored.Channels[0].Enabled);
  EXPECT_EQ(stored.Channels[0].Keyword, "kw");
  EXPECT_TRUE(stored.Channels[0].WebhookEncrypted.empty());
  EXPECT_EQ(stored.DefaultChannelID, "local");
  // Making local the default must also clear the flag on the channel that held it, or two channels
  // would claim to be the default.
  EXPECT_FALSE(stored.Channels[1].IsDefault);
}

TEST(NotificationChannels, TheDefaultMovesOnlyWhenAnotherIsMadeDefault) {
  BridgeFixture f;
  auto& bridge = f.open();
  auto in = webhookInput("feishu", "https://a.example/hook");
  in.IsDefault = true;
  ASSERT_TRUE(bridge.SaveChannel(in));
  // With the id set this is an update of the stored channel, and the cleared webhook keeps the
  // sealed one.
  in.ID = "ch_feishu_1";
  in.IsDefault = false;
  in.Webhook.clear();
  ASSERT_TRUE(bridge.SaveChannel(in));
  // Saving the default channel with IsDefault false does not take the default away, so the
  // settings are not left without one. It moves when another channel claims it, as the next save
  // does.
  EXPECT_EQ(bridge.GetSettings().DefaultChannelID, "ch_feishu_1");
  auto second = webhookInput("wechat-work", "https://b.example/hook");
  second.IsDefault = true;
  auto view = bridge.SaveChannel(second);
  ASSERT_TRUE(view);
  // The hyphen of the type becomes an underscore in the generated id.
  EXPECT_EQ(view->ID, "ch_wechat_work_1");
  const auto stored = bridge.settingsPersisted();
  EXPECT_EQ(stored.DefaultChannelID, "ch_wechat_work_1");
  // The flag on the channels and DefaultChannelID hold the same fact twice. Counting the flags
  // catches an old default that was not cleared, which the id alone would not show.
  int defaults = 0;
  for (const auto& c : stored.Channels) defaults += c.IsDefault ? 1 : 0;
  EXPECT_EQ(defaults, 1);
}

TEST(NotificationChannels, DeletingTheDefaultMakesLocalTheDefaultAndStripsFeatures) {
  // The settings must be written before open(), which loads them. The feature names x three times,
  // once with spaces and once among its bridge channels, so that the removal has to clean both
  // lists.
  BridgeFixture f;
  f.writeSettings(R"({"enabled":true,"defaultChannelId":"x","channels":[{"id":"local","type":"local"},
      {"id":"x","type":"feishu"},{"id":"y","type":"feishu"}],
      "features":[{"id":"a:f","featureId":"f","name":"F","sourceType":"qnapp","triggerType":"runtime",
        "defaultChannels":["x"," x ","y"],"bridgeChannels":["x"]}]})");
  auto& bridge = f.open();
  ASSERT_TRUE(bridge.DeleteChannel(" x "));
  const auto stored = bridge.settingsPersisted();
  EXPECT_EQ(stored.DefaultChannelID, "local");
  // The stored local channel had no default flag; the deletion has to set it together with
  // DefaultChannelID.
  EXPECT_TRUE(stored.Channels[0].IsDefault);
  EXPECT_EQ(stored.Features[0].DefaultChannels, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(stored.Features[0].BridgeChannels.empty());
  EXPECT_EQ(f.storedSettings()["channels"].size(), 2u);

  // The first two refusals are plain texts. An id that is already gone gives a coded error, whose
  // text() puts the code before the message.
  EXPECT_EQ(bridge.DeleteChannel("local").error().text(), "本机通知通道不可删除");
  EXPECT_EQ(bridge.DeleteChannel("  ").error().text(), "channelId 不能为空");
  auto unknown = bridge.DeleteChannel("x");
  EXPECT_EQ(unknown.error().text(), "CHANNEL_NOT_FOUND: 通知通道不存在");
  EXPECT_EQ(errorCode(unknown.error()), "CHANNEL_NOT_FOUND");
  // The single event belongs to the successful deletion; the three refusals add none.
  EXPECT_EQ(f.sink.payloads(kNotificationStateEvent).size(), 1u);
}

TEST(NotificationChannels, TheChoiceOfChannels) {
  BridgeFixture f;
  // Each channel has one trait to test: ding is the default, off is disabled, loud has a minimum
  // level, only-a admits one app, and free has an empty list of allowed apps, which admits every
  // app.
  f.writeSettings(R"({"enabled":true,"defaultChannelId":"ding","channels":[
      {"id":"local","type":"local"},
      {"id":"ding","type":"dingtalk","name":"钉钉通知","enabled":true},
      {"id":"off","type":"feishu","name":"Off bot","enabled":false},
      {"id":"loud","type":"feishu","enabled":true,"minLevel":"error"},
      {"id":"only-a","type":"feishu","enabled":true,"allowedAppIds":["app-a"]},
      {"id":"free","type":"feishu","enabled":true,"allowedAppIds":[]}]})");
  auto& bridge = f.open();
  struct Case {
    const char* name;
    std::string level;
    std::vector<std::string> requestChannels;
    std::vector<std::string> bridgeChannels;
    std::vector<std::string> defaultChannels;
    std::string app;
    std::vector<std::string> want;  // empty: the error below
    std::string error;
  };
  // The first list that is not empty wins, in the order request, bridge, app; lists are not
  // merged. An unknown or disabled id fails the whole choice, even next to a usable one, while a
  // minimum level or an app restriction only drops that channel. For example, a warning to {loud,
  // free} gives {free}: loud is below its level, and the default is not added because channels
  // were named.
  const std::vector<Case> cases = {
      {"info without channels", "info", {}, {}, {}, "", {"local"}, ""},
      {"warning adds the default", "warning", {}, {}, {}, "", {"local", "ding"}, ""},
      {"request channels first, repeats dropped", "info", {" only-a", "free", "only-a "}, {"loud"}, {"ding"}, "app-a",
       {"only-a", "free"}, ""},
      {"the bridge's channels before the app's", "info", {}, {"free"}, {"ding"}, "", {"free"}, ""},
      {"the app's channels last", "info", {}, {}, {"ding"}, "", {"ding"}, ""},
      {"an unknown id ends the choice", "info", {"ding", "x"}, {}, {}, "", {}, "CHANNEL_NOT_FOUND: 通知通道不存在: x"},
      {"a disabled channel ends it", "info", {"off", "ding"}, {}, {}, "", {}, "CHANNEL_DISABLED: 通知通道已停用: Off bot"},
      {"a minimum level skips", "warning", {"loud", "free"}, {}, {}, "", {"free"}, ""},
      {"nothing left", "warning", {"loud"}, {}, {}, "", {}, "CHANNEL_NOT_FOUND: 当前没有可用的通知通道"},
      {"the allowed apps skip others", "info", {"only-a", "free"}, {}, {}, "app-b", {"free"}, ""},
      {"urgent passes a minimum level of error", "urgent", {"loud"}, {}, {}, "", {"loud"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The feature is built by hand and never registered: the choice depends on the record and
    // request passed in and on the stored channels.
    notificationFeatureRecord feature;
    feature.SourceAppID = c.app;
    feature.BridgeChannels = c.bridgeChannels;
    feature.DefaultChannels = c.defaultChannels;
    NotificationSendRequest request;
    request.Level = c.level;
    request.Channels = c.requestChannels;
    auto chosen = bridge.channelsForSend(feature, request);
    // An empty list of wanted ids marks a case that must fail. The continue keeps the code below
    // from reading a result that holds an error.
    if (c.want.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().text();
    std::vector<std::string> ids;
    for (const auto& ch : *chosen) ids.push_back(ch.ID);
    EXPECT_EQ(ids, c.want);
  }

  // With the DingTalk default switched off, a warning cannot be sent at all.
  f.writeSettings(R"({"enabled":true,"defaultChannelId":"ding","channels":[{"id":"local","type":"local"},
      {"id":"ding","type":"dingtalk","name":"钉钉通知","enabled":false}]})");
  // Opening again loads the settings just written, so the check goes through this reference and
  // not the earlier one.
  auto& reopened = f.open();
  NotificationSendRequest warning;
  warning.Level = "warning";
  // Neither the feature nor the request names a channel, so the warning goes to local and the
  // default. The disabled default fails the choice although local could still have shown it.
  auto chosen = reopened.channelsForSend({}, warning);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "CHANNEL_DISABLED: 通知通道已停用: 钉钉通知");
}

TEST(NotificationChannels, ALocalDeliveryEmitsTheToastAndATestShowsItsOwn) {
  BridgeFixture f;
  auto& bridge = f.open();
  notificationFeatureRecord feature;
  feature.SourceType = "qnapp";
  feature.SourceAppID = "app1";
  feature.SourceAppName = "App One";
  feature.FeatureID = "daily";
  feature.Name = "Daily digest";
  // The request is untidy on purpose: the blank title falls back to "Quarnel 通知", the content is
  // trimmed and "ERROR" is stored in lower case.
  NotificationSendRequest request;
  request.Title = "  ";
  request.Content = " Done ";
  request.Level = "ERROR";
  request.ActionType = "open-app";
  request.ActionLabel = "Open";
  request.ActionPayload = {{"page", "x"}};
  const auto local = bridge.settingsPersisted().Channels[0];
  ASSERT_TRUE(bridge.deliverChannel(true, local, request, feature));
  const auto toasts = f.sink.payloads(kNotificationToastEvent);
  ASSERT_EQ(toasts.size(), 1u);
  // Encoding both sides with the same function compares the whole payload, so a missing or an
  // extra key fails as well as a wrong value.
  EXPECT_EQ(EncodeJSON(toasts[0], -1),
            EncodeJSON(json::parse(R"({"actionLabel":"Open","actionPayload":{"page":"x"},"actionType":"open-app",
                "content":"Done","createdAt":"2026-12-17T08:00:00Z","featureId":"daily","featureName":"Daily digest",
                "level":"error","sourceAppId":"app1","sourceAppName":"App One","sourceType":"qnapp",
                "title":"Quarnel 通知"})"),
                       -1));

  // Two ways to name the local channel for a test: by type without an id, and by its stored id
  // without a type.
  NotificationChannelInput test;
  test.Type = "local";
  EXPECT_TRUE(bridge.TestChannel(test));
  NotificationChannelInput byID;
  byID.ID = "local";
  EXPECT_TRUE(bridge.TestChannel(byID));
  // Each test of the local channel shows the test message as a toast, and changes no state.
  const auto shown = f.sink.payloads(kNotificationToastEvent);
  ASSERT_EQ(shown.size(), 3u);
  // Index 0 is the toast of the delivery above; the two tests follow it.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(shown[i]["title"], "通知桥测试") << i;
    EXPECT_EQ(shown[i]["content"], "【Quarnel】通知桥测试\n这是一条测试消息。") << i;
    EXPECT_EQ(shown[i]["level"], "info") << i;
  }
  EXPECT_TRUE(f.sink.payloads(kNotificationStateEvent).empty());

  // An id that matches nothing brings no stored type with it, so the complaint is about the
  // missing type and not about an unknown channel.
  NotificationChannelInput blank;
  blank.ID = "unknown";
  EXPECT_EQ(bridge.TestChannel(blank).error().text(), "通道类型不能为空");
  EXPECT_EQ(bridge.TestChannel(webhookInput("feishu", "")).error().text(), "Webhook 未配置");
  EXPECT_EQ(bridge.TestChannel(webhookInput("slack", "https://x.example/")).error().text(),
            "不支持的通知通道类型: slack");
}

TEST(NotificationChannels, SealedValuesOpenOnlyUnderTheirLabelAndSecret) {
  BridgeFixture f;
  auto& bridge = f.open();
  // Sealed with the bridge's own secret and label; the values below each change one of the two.
  auto sealed = bridge.encryptSecret("https://hook.example/x");
  ASSERT_TRUE(sealed);
  // Another installation's secret, or a value made for another bridge, does not open.
  testing::TempDir other;
  // Same label and same text as above, but the secret comes from a store in another folder. Only
  // the secret can make this value fail to open.
  BridgeSealingSecret otherSecret{SecretStore(other.Sub("store"))};
  auto foreign = sealSecret(otherSecret, kNotificationBridgeSealLabel, "https://hook.example/x");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(bridge.decryptSecret(*foreign).error().text(), "通知桥密钥无法解密");
  // The reverse case: the fixture's own secret, but another label.
  auto dataBridge = sealSecret(*f.sealing, "quarnel-data-bridge-secret-1", "x");
  ASSERT_TRUE(dataBridge);
  EXPECT_EQ(bridge.decryptSecret(*dataBridge).error().text(), "通知桥密钥无法解密");
  // This decodes as Base64 but is too short to be a sealed value, and it gets a different message
  // from a value that is whole but does not open.
  EXPECT_EQ(bridge.decryptSecret(Base64Encode("short")).error().text(), "通知桥密钥数据无效");
  EXPECT_FALSE(bridge.decryptSecret("not base64!"));
  // Pins the length of the label. Values sealed under another label do not open, so changing the
  // label would make stored webhooks unreadable.
  EXPECT_EQ(kNotificationBridgeSealLabel.size(), 36u);
  // A view whose webhook does not open shows no mask, and does not fail.
  f.writeSettings(json({{"enabled", true},
                        {"channels", {{{"id", "local"}, {"type", "local"}},
                                      {{"id", "x"}, {"type", "feishu"}, {"webhookEncrypted", *foreign},
                                       {"secretEncrypted", "anything"}}}}})
                      .dump());
  const auto view = f.open().GetSettings();
  ASSERT_EQ(view.Channels.size(), 2u);
  EXPECT_TRUE(view.Channels[1].WebhookMasked.empty());
  // SecretConfigured says only that something is stored. "anything" is no sealed value, yet the
  // flag is true.
  EXPECT_TRUE(view.Channels[1].SecretConfigured);
}

// Lengths are counted in bytes after trimming. From 23 bytes on, the mask shows the first 16 and
// the last 6; at 22 those two parts would already cover the whole value, so shorter values show at
// most their first two bytes and six asterisks.
TEST(NotificationMasks, NeverTheWholeValue) {
  const std::string forty = "https://hook.example/abcdefghij/KLMNOPQR";  // 40 bytes
  ASSERT_EQ(forty.size(), 40u);
  const std::string chinese = "https://hook例子.example/abcdef";  // byte 16 is inside 子
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"x", "******"},
      {"abcdef", "ab******"},
      {std::string(22, 'a'), "aa******"},
      {"0123456789abcdefghijklm", "0123456789abcdef...hijklm"},  // 23 bytes
      {forty, "https://hook.exa...MNOPQR"},
      {chinese, "https://hook例...abcdef"},
      {" 你好 ", "******"},  // the head's cut falls inside 你
  };
  for (const auto& [value, mask] : cases) {
    EXPECT_EQ(maskSecretValue(value), mask) << value;
    // Cutting by bytes can leave half a character, so each mask is also checked as UTF-8.
    EXPECT_TRUE(ValidUTF8(maskSecretValue(value)));
  }
}

TEST(NotificationDingTalk, TheSignedURLCarriesTimestampAndSignOnce) {
  // The odd 123 milliseconds show that the timestamp keeps them instead of being rounded to whole
  // seconds.
  const SystemTime at = bridgeTestStart() + std::chrono::milliseconds(123);
  // The webhook already has a sign and its parameters are out of order. The old sign must be
  // replaced, not joined by a second one.
  auto signedURL = dingtalkSignedWebhook("https://oapi.dingtalk.example/robot/send?access_token=T&sign=old&a=1",
                                         "SEC-secret", at);
  ASSERT_TRUE(signedURL) << signedURL.error().text();
  auto u = net::ParseURL(*signedURL);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/robot/send");
  const std::string millis = "1797494400123";
  // The secret is used twice, as the key and as the second line of the signed text. The Base64
  // result can contain "+", "/" and "=", so it has to be escaped in the query.
  const std::string sign = Base64Encode(HMACSHA256("SEC-secret", millis + "\nSEC-secret"));
  // The raw query is compared because the map below would hide a repeated key. The parameters come
  // out sorted by name.
  EXPECT_EQ(u->rawQuery, "a=1&access_token=T&sign=" + net::QueryEscape(sign) + "&timestamp=" + millis);
  std::map<std::string, std::string> query;
  for (auto& [k, v] : u->Query()) query[k] = v;
  EXPECT_EQ(query["sign"], sign);
  // The bracket of the IPv6 host is not closed, so the URL cannot be parsed and signing must
  // report an error.
  EXPECT_FALSE(dingtalkSignedWebhook("http://[::1", "s", at));
}

// The test above computes its expected sign with the same HMACSHA256, so a fault in that function
// would pass there unseen. This fixed vector catches it.
TEST(NotificationDingTalk, HMACSHA256MatchesTheStandardVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace quarnel::notify_bridge
