// The bridge's settings: the first start, loading and repairing settings.json, the settings
// view and SaveSettings, the error record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/support/bridge_fixture.h"

namespace quarnel::notify_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;

// The start of the fixture's clock as the bridge writes it; a record stamped before the clock is
// advanced carries exactly this text.
constexpr const char* kNow = "2026-12-17T08:00:00Z";

// Keeps the stored order, which the repair cases check; the settings view sorts its channels
// differently.
std::vector<std::string> channelIDs(const notificationBridgeSettingsPersisted& s) {
  std::vector<std::string> ids;
  for (const auto& c : s.Channels) ids.push_back(c.ID);
  return ids;
}

// The defaults must be on disk after the first start, without any save. Features and tombstones
// are left out of the file while there are none.
TEST(NotificationBridgeLoad, FirstStartWritesExactlyTheDefaults) {
  BridgeFixture f;
  f.open();
  const json stored = f.storedSettings();
  // The parsed object hands out its keys sorted, so this list proves which keys exist but not
  // their order in the file; the raw text below does that.
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channels", "defaultChannelId", "enabled", "updatedAt"}));
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["defaultChannelId"], "local");
  EXPECT_EQ(stored["updatedAt"], kNow);
  ASSERT_EQ(stored["channels"].size(), 1u);
  EXPECT_EQ(stored["channels"][0], json::parse(R"({"id":"local","type":"local","name":"本机通知","enabled":true,
      "isDefault":true,"minLevel":"info","allowedAppIds":["*"],"createdAt":"2026-12-17T08:00:00Z",
      "updatedAt":"2026-12-17T08:00:00Z"})"));
  // Written in the file's key order, two-space indented, without a trailing newline.
  const std::string text = ReadFileOrEmpty(f.settingsFile());
  // 41 characters reach to the end of the second key: 2 for the brace and its newline, 19 for the
  // "enabled" line with its newline, 20 for the indented key.
  EXPECT_EQ(text.substr(0, 41), "{\n  \"enabled\": true,\n  \"defaultChannelId\"");
  EXPECT_NE(text.back(), '\n');
}

// One text is broken JSON, the other is valid JSON with a number where an id must be text. Both
// have to stop construction, and the file must stay byte for byte so that its content can still be
// rescued.
TEST(NotificationBridgeLoad, AFileThatDoesNotDecodeFailsConstructionAndStays) {
  for (const std::string& text : {std::string("{"), std::string(R"({"channels":[{"id":7}]})")}) {
    SCOPED_TRACE(text);
    BridgeFixture f;
    f.writeSettings(text);
    // Calls the factory directly, because the fixture's open() treats a failed construction as a
    // test failure and throws.
    auto made = NewNotificationBridgeService(f.base(), f.sealing, nullptr, &f.sink, f.options);
    EXPECT_FALSE(made);
    EXPECT_EQ(ReadFileOrEmpty(f.settingsFile()), text);
  }
}

// Each case loads one stored file and looks at the repaired settings in memory.
TEST(NotificationBridgeLoad, StoredRecordsAreRepaired) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const notificationBridgeSettingsPersisted&)> check;
  };
  const std::vector<Case> cases = {
      {"no channels loads the defaults, features and switch dropped",
       R"({"enabled":false,"features":[{"id":"a:f","featureId":"f"}]})",
       [](const auto& s) {
         // The file says false, but without channels nothing of it is used: switch and features
         // both come from the defaults.
         EXPECT_TRUE(s.Enabled);
         EXPECT_TRUE(s.Features.empty());
         EXPECT_EQ(channelIDs(s), (std::vector<std::string>{"local"}));
       }},
      {"webhook channels without id or name",
       R"({"enabled":true,"channels":[{"id":"local","type":"local"},{"type":"feishu"},{"type":"feishu"},
           {"type":"wechat-work"},{"type":"dingtalk","name":"My bot"}]})",
       [](const auto& s) {
         // A missing id is built from the type, with the dash turned into an underscore, and a
         // number counted per type: the two Feishu channels get 1 and 2, WeCom and DingTalk each
         // start at 1 again.
         EXPECT_EQ(channelIDs(s), (std::vector<std::string>{"local", "ch_feishu_1", "ch_feishu_2",
                                                            "ch_wechat_work_1", "ch_dingtalk_1"}));
         EXPECT_EQ(s.Channels[1].Name, "飞书通知");
         EXPECT_EQ(s.Channels[3].Name, "企业微信通知");
         // Only the id was missing here; a name that is present is kept.
         EXPECT_EQ(s.Channels[4].Name, "My bot");
       }},
      {"a local-typed channel under another id becomes the local channel",
       R"({"channels":[{"id":"mine","type":"local","enabled":false,"allowedAppIds":["a"],"minLevel":"ERROR "}]})",
       [](const auto& s) {
         // The type decides, not the id. The local channel has a fixed id and name, is always on
         // and open to all apps, so the stored "mine", false and ["a"] are overruled. Only the
         // minimum level survives, trimmed and in lower case.
         ASSERT_EQ(s.Channels.size(), 1u);
         const auto& c = s.Channels[0];
         EXPECT_EQ(c.ID, "local");
         EXPECT_EQ(c.Name, "本机通知");
         EXPECT_TRUE(c.Enabled);
         EXPECT_EQ(c.AllowedAppIDs, (std::vector<std::string>{"*"}));
         EXPECT_EQ(c.MinLevel, "error");
       }},
      {"allowed apps trimmed and unique; none is *",
       R"({"channels":[{"id":"local","type":"local"},{"id":"x","type":"feishu","allowedAppIds":[" a ","a",""]},
           {"id":"y","type":"feishu","allowedAppIds":[]},{"id":"z","type":"feishu","minLevel":"loud"}]})",
       [](const auto& s) {
         // " a " and "a" are one app after trimming, and the blank entry is dropped.
         EXPECT_EQ(s.Channels[1].AllowedAppIDs, (std::vector<std::string>{"a"}));
         // An empty list is read as every app, not as none.
         EXPECT_EQ(s.Channels[2].AllowedAppIDs, (std::vector<std::string>{"*"}));
         // A level the bridge does not know falls to the lowest one.
         EXPECT_EQ(s.Channels[3].MinLevel, "info");
         // Missing times are filled with the time of loading.
         EXPECT_EQ(s.Channels[3].CreatedAt, kNow);
         EXPECT_EQ(s.Channels[3].UpdatedAt, kNow);
       }},
      {"an unknown default becomes local",
       R"({"defaultChannelId":"gone","channels":[{"id":"local","type":"local"},{"id":"x","type":"feishu","isDefault":true}]})",
       [](const auto& s) {
         // defaultChannelId rules and the isDefault flags are derived from it: the flag stored on
         // "x" does not rescue an unknown default.
         EXPECT_EQ(s.DefaultChannelID, "local");
         EXPECT_TRUE(s.Channels[0].IsDefault);
         EXPECT_FALSE(s.Channels[1].IsDefault);
       }},
      {"a file without a local channel gets it first",
       R"({"defaultChannelId":"b","channels":[{"id":"b","type":"dingtalk"},{"id":"a","type":"feishu"}]})",
       [](const auto& s) {
         // The added local channel goes in front, the others keep their file order, and a valid
         // default stays where it was.
         EXPECT_EQ(channelIDs(s), (std::vector<std::string>{"local", "b", "a"}));
         EXPECT_EQ(s.DefaultChannelID, "b");
         EXPECT_FALSE(s.Channels[0].IsDefault);
         EXPECT_TRUE(s.Channels[1].IsDefault);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    f.writeSettings(c.file);
    const std::string before = ReadFileOrEmpty(f.settingsFile());
    c.check(f.open().settingsPersisted());
    // The repaired form reaches the file only with the next save.
    EXPECT_EQ(ReadFileOrEmpty(f.settingsFile()), before);
  }
}

// Loading does not write, so the save is what sends the records through decoding and encoding. A
// field missing from either side would silently vanish from the user's file at the next save.
TEST(NotificationBridgeLoad, FeatureRecordsAndTombstonesRoundTripEveryField) {
  BridgeFixture f;
  const json feature = json::parse(R"({"id":"app1:daily","featureId":"daily","name":"Daily","sourceType":"qnapp",
      "sourceAppId":"app1","sourceAppName":"App One","triggerType":"schedule","entry":"job:run:check",
      "schedule":{"type":"daily","everyMinutes":5,"dailyTime":"07:30"},"level":"warning",
      "defaultChannels":["x"],"bridgeEnabled":true,"bridgeChannels":["local"],"quietHoursEnabled":true,
      "retryEnabled":true,"rateLimitPerHour":7,"sourceEnabled":true,"lastResult":"ok",
      "lastSentAt":"2026-12-01T00:00:00Z","createdAt":"2026-11-01T00:00:00Z","updatedAt":"2026-11-02T00:00:00Z"})");
  const json tombstone = json::parse(
      R"({"id":"app1:gone","sourceAppId":"app1","featureId":"gone","reason":"deleted_by_bridge","deletedAt":"2026-12-02T00:00:00Z"})");
  // The channels must be present, or the load would replace everything by the defaults and drop
  // the feature. The inner braces around feature and tombstone make arrays of one element.
  json file = {{"enabled", true},
               {"channels", json::parse(R"([{"id":"local","type":"local"},{"id":"x","type":"feishu","webhookEncrypted":"e"}])")},
               {"features", {feature}},
               {"tombstones", {tombstone}}};
  f.writeSettings(file.dump());
  auto& bridge = f.open();
  ASSERT_TRUE(bridge.SaveSettings({.Enabled = true}));
  const json stored = f.storedSettings();
  // The equality includes updatedAt: saving the settings does not touch the times of a feature.
  EXPECT_EQ(stored["features"][0], feature);
  EXPECT_EQ(stored["tombstones"][0], tombstone);
}

// "Alpha" and "ALPHA" are equal in lower case, so "a" stays before "c" and "beta" follows. A
// comparison by plain bytes would put "ALPHA" first.
TEST(NotificationBridgeSettingsView, DefaultFirstThenLocalThenNamesInLowerCase) {
  BridgeFixture f;
  f.writeSettings(R"({"enabled":true,"defaultChannelId":"d","channels":[
      {"id":"b","type":"feishu","name":"beta"},{"id":"local","type":"local"},{"id":"a","type":"feishu","name":"Alpha"},
      {"id":"d","type":"dingtalk","name":"zeta"},{"id":"c","type":"feishu","name":"ALPHA"}]})");
  const auto view = f.open().GetSettings();
  std::vector<std::string> ids;
  for (const auto& c : view.Channels) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "local", "a", "c", "b"}));
  EXPECT_EQ(view.DefaultChannelID, "d");
}

TEST(NotificationBridgeSaveSettings, TakesTheSwitchAndAKnownDefault) {
  BridgeFixture f;
  f.writeSettings(R"({"enabled":true,"defaultChannelId":"x","channels":[{"id":"local","type":"local"},
      {"id":"x","type":"feishu"},{"id":"y","type":"feishu"}]})");
  auto& bridge = f.open();

  // Moves the clock off the load time, so that updatedAt can only come from the save.
  f.clock.Advance(std::chrono::seconds(5));
  // A blank default means no change, so "x" stays while the switch is still taken over.
  auto kept = bridge.SaveSettings({.Enabled = false, .DefaultChannelID = "  "});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(kept->Enabled);
  EXPECT_EQ(kept->DefaultChannelID, "x");
  EXPECT_EQ(kept->UpdatedAt, "2026-12-17T08:00:05Z");
  EXPECT_EQ(f.storedSettings()["enabled"], false);
  // A save asks the scheduler to look again. Taking the wake clears it, which is why the second
  // call answers false.
  EXPECT_TRUE(bridge.takeSchedulerWake());
  EXPECT_FALSE(bridge.takeSchedulerWake());

  auto moved = bridge.SaveSettings({.Enabled = true, .DefaultChannelID = " y "});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->DefaultChannelID, "y");
  // The returned view is already sorted for the new default.
  EXPECT_EQ(moved->Channels.front().ID, "y");

  // An unknown id does not fail the save: it falls back to the local channel, in the answer and in
  // the file.
  auto unknown = bridge.SaveSettings({.Enabled = true, .DefaultChannelID = "nope"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->DefaultChannelID, "local");
  EXPECT_EQ(f.storedSettings()["defaultChannelId"], "local");

  // One state event per change, carrying the current time.
  const auto states = f.sink.payloads(kNotificationStateEvent);
  // Three saves, three events; loading the settings emitted none.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0], json({{"updatedAt", "2026-12-17T08:00:05Z"}}));
}

TEST(NotificationBridgeSaveSettings, AFailedWriteKeepsTheChangeInMemoryAndEmitsNothing) {
  BridgeFixture f;
  auto& bridge = f.open();
  // The folder is replaced by a file: the atomic write cannot make its temporary file.
  std::filesystem::remove_all(f.dir.Sub("base/notification_bridge"));
  testing::WriteFileOrDie(f.dir.Sub("base/notification_bridge"), "not a folder");
  auto saved = bridge.SaveSettings({.Enabled = false});
  EXPECT_FALSE(saved);
  // The change is made in memory before the write and is not taken back when the write fails. The
  // event comes only after a successful write, so a listener hears nothing of this one.
  EXPECT_FALSE(bridge.Enabled());
  EXPECT_TRUE(f.sink.payloads(kNotificationStateEvent).empty());
}

// A blank message counts as none, so no dangling colon is left behind the code.
TEST(NotificationBridgeError, TextIsCodeAndMessageOrTheCodeAlone) {
  EXPECT_EQ(notificationBridgeError(kFeatureNotFound, "通知功能不存在").text(), "FEATURE_NOT_FOUND: 通知功能不存在");
  EXPECT_EQ(notificationBridgeError(kFeatureNotFound, " ").text(), "FEATURE_NOT_FOUND");
  // Callers wrap errors on their way up; the record has to be found with its own code and message,
  // free of the prefix "send: ".
  Error wrapped = Error::Wrap("send: ", notificationBridgeError(kChannelDisabled, "通知通道已停用: x"));
  NotificationBridgeError record;
  ASSERT_TRUE(findNotificationBridgeError(wrapped, &record));
  EXPECT_EQ(record.Code, "CHANNEL_DISABLED");
  EXPECT_EQ(record.Message, "通知通道已停用: x");
  EXPECT_FALSE(findNotificationBridgeError(Error("plain"), nullptr));
}

// A second Close is as good as the first, and closing does not lock the settings against later
// saves.
TEST(NotificationBridgeClose, ReturnsAtOnceAndKeepsTheSettingsWorking) {
  BridgeFixture f;
  auto& bridge = f.open();
  EXPECT_TRUE(bridge.Close());
  EXPECT_TRUE(bridge.Close());
  EXPECT_TRUE(bridge.closed());
  EXPECT_TRUE(bridge.SaveSettings({.Enabled = false}));
  EXPECT_FALSE(bridge.Enabled());
}

TEST(NotificationLevels, NormaliseAndRank) {
  // Blanks and letter case do not matter; an empty or unknown level becomes "info" rather than an
  // error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"info", "info"}, {" Warning ", "warning"}, {"URGENT", "urgent"}, {"", "info"}, {"loud", "info"},
      {"error", "error"}, {"success", "success"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeNotificationLevel(in), out) << in;
  // Ranks exist to be compared with a channel's minimum level, so their order matters more than
  // their values.
  EXPECT_LT(notificationLevelRank("info"), notificationLevelRank("success"));
  EXPECT_LT(notificationLevelRank("warning"), notificationLevelRank("error"));
  EXPECT_EQ(notificationLevelRank("urgent"), 5);
  // Both the value sought and the entries are trimmed for the comparison, so " a" and "a " go for
  // " a ". The entries that stay keep their blanks, as " b" shows in the next check.
  EXPECT_EQ(removeStringValue({" a", "b", "a "}, " a "), (std::vector<std::string>{"b"}));
  EXPECT_EQ(removeStringValue({" b", "c"}, "a"), (std::vector<std::string>{" b", "c"}));
}

}  // namespace
}  // namespace quarnel::notify_bridge
