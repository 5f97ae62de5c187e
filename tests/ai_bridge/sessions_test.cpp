// Sessions, stored decisions, the permission check, status and the preflights.
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::ReadFileOrEmpty;

// A bridge whose text and vision providers have keys (no provider is contacted here).
class PreflightTest : public BridgeTest {
 protected:
  // The image provider gets no key here; the tests below count on it to reach the "not configured"
  // answers.
  void SetUp() override {
    ASSERT_TRUE(bridge->SetProviderKey("provider-ai-text-generate", "k"));
    ASSERT_TRUE(bridge->SetProviderKey("provider-ai-vision-analyze", "k"));
  }
};

TEST_F(PreflightTest, SessionsExpireAfterTwelveHours) {
  InstallApp("demo.app", "Demo", {"ai.text.generate"});
  // The spaces around the app id are trimmed, as are those around the session id in the lookup
  // below.
  const std::string id = bridge->StartSession(" demo.app ");
  EXPECT_TRUE(id.starts_with("ai-session-"));
  EXPECT_EQ(id.size(), std::string("ai-session-").size() + 32);
  EXPECT_EQ(*bridge->appIDForSession(" " + id + " "), "demo.app");
  clock.Advance(std::chrono::hours(12));
  EXPECT_TRUE(bridge->appIDForSession(id));  // exactly 12 hours still counts
  // The lookup just made did not renew the session: its age runs from the start, so one second
  // later it is gone.
  clock.Advance(std::chrono::seconds(1));
  auto gone = bridge->appIDForSession(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "AI Bridge session 无效");
  // A blank id trims to nothing and has its own message, apart from that of an unknown or expired
  // one.
  auto empty = bridge->appIDForSession("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "AI Bridge session 不能为空");

  // The preflight keeps the lookup's text and adds a code that callers can test.
  auto pre = bridge->preflightTextGenerate(id, Say("hi"));
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().code(), "AI_SESSION_INVALID");
  EXPECT_EQ(pre.error().message(), "AI Bridge session 无效");
}

TEST_F(PreflightTest, AllowOnceOverridesADenialUntilTheSessionCloses) {
  InstallApp("demo.app", "Demo", {"ai.text.generate"});
  // The denial is stored for the app, while the one-time grant below belongs to a single session.
  ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.text.generate", "deny"));
  const std::string id = bridge->StartSession("demo.app");
  auto denied = bridge->preflightTextGenerate(id, Say("hi"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), "AI_PERMISSION_DENIED");
  EXPECT_EQ(denied.error().message(), "用户未授权该应用使用 AI 文本生成能力");
  EXPECT_EQ(bridge->CheckPermission(id, "ai.text.generate").errorCode, "AI_PERMISSION_DENIED");

  ASSERT_TRUE(bridge->AllowOnce(id, " ai.text.generate "));
  auto ok = bridge->preflightTextGenerate(id, Say("hi"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->AppID, "demo.app");
  // A preflight that passes also hands back what the call needs, here the key stored in SetUp.
  EXPECT_EQ(ok->APIKey, "k");
  EXPECT_TRUE(bridge->CheckPermission(id, "ai.text.generate").allowed);

  bridge->CloseSession(id);
  // The closed session is reported, not the denial that still stands, because the session is
  // looked up before the permission.
  EXPECT_EQ(bridge->preflightTextGenerate(id, Say("hi")).error().code(), "AI_SESSION_INVALID");
  // A new session of the same app starts without the one-time grant.
  const std::string next = bridge->StartSession("demo.app");
  // AllowOnce left the stored denial as it was, so it applies again here.
  EXPECT_EQ(bridge->preflightTextGenerate(next, Say("hi")).error().code(), "AI_PERMISSION_DENIED");
  // Allowing once needs a valid session.
  EXPECT_FALSE(bridge->AllowOnce(id, "ai.text.generate"));
}

// The order shown is session and app, then the bridge's switch, then the provider's configuration,
// then the declaration, then the decision. Each step sets up a feature that would also fail a
// later one, or passes the earlier ones, so moving a check changes an error code.
TEST_F(PreflightTest, ThePermissionCheckInItsOrder) {
  // Declares vision as a permission but not as a capability: not declared.
  InstallApp("demo.app", "Demo", {"ai.text.generate"}, {"ai.vision.analyze"});
  const std::string id = bridge->StartSession("demo.app");

  // Vision has a key from SetUp; without it the configuration check would answer first.
  auto c = bridge->CheckPermission(id, "ai.vision.analyze");
  EXPECT_EQ(c.errorCode, "AI_PERMISSION_NOT_DECLARED");
  EXPECT_EQ(c.reason, "应用未声明该 AI 能力");
  EXPECT_EQ(c.appName, "Demo");
  EXPECT_EQ(c.featureLabel, "图文理解");
  // The last argument replaces the check's own reason when the feature is not declared; the code
  // stays the same.
  auto v = bridge->preflightAIFeature(id, "ai.vision.analyze", 1, "应用未声明 AI 图文理解能力");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), "AI_PERMISSION_NOT_DECLARED");
  EXPECT_EQ(v.error().message(), "应用未声明 AI 图文理解能力");

  // Declared but undecided is not an error in the check, which asks for a prompt and leaves
  // errorCode empty. The preflight cannot go on without an answer, so it turns the same state into
  // AI_PERMISSION_REQUIRED.
  c = bridge->CheckPermission(id, "ai.text.generate");
  EXPECT_TRUE(c.needsPrompt);
  EXPECT_EQ(c.reason, "需要用户授权");
  EXPECT_EQ(c.errorCode, "");
  EXPECT_EQ(bridge->preflightTextGenerate(id, Say("x")).error().code(), "AI_PERMISSION_REQUIRED");

  // The image provider has no key.
  c = bridge->CheckPermission(id, "ai.image.generate");
  EXPECT_EQ(c.errorCode, "AI_BRIDGE_NOT_CONFIGURED");
  EXPECT_EQ(c.reason, "API Key 未配置");

  // A disabled bridge answers before the permissions are looked at.
  EditConfig([](AIBridgeConfig& cfg) { cfg.enabled = false; });
  c = bridge->CheckPermission(id, "ai.vision.analyze");
  EXPECT_EQ(c.errorCode, "AI_BRIDGE_DISABLED");
  EXPECT_EQ(c.reason, "AI桥未启用");
  EXPECT_EQ(bridge->preflightTextGenerate(id, Say("x")).error().code(), "AI_BRIDGE_DISABLED");

  // The bridge is still disabled at this point, so an unknown session is reported ahead of the
  // switch.
  c = bridge->CheckPermission("ai-session-none", "ai.text.generate");
  EXPECT_EQ(c.errorCode, "AI_SESSION_INVALID");
  EXPECT_EQ(c.reason, "AI Bridge session 无效");

  // An app that no longer loads: the check reports the session failure with its id.
  const std::string gone = bridge->StartSession("gone.app");
  // StartSession accepted an app that was not installed, and the failure shows only in the check.
  // With no manifest to take a name from, appName falls back to the id.
  c = bridge->CheckPermission(gone, "ai.text.generate");
  EXPECT_EQ(c.errorCode, "AI_SESSION_INVALID");
  EXPECT_EQ(c.appId, "gone.app");
  EXPECT_EQ(c.appName, "gone.app");
}

TEST_F(PreflightTest, StoredDecisions) {
  struct Case {
    std::string app, feature, decision, want;
  };
  // Each row has one bad input and is otherwise valid. A blank app id counts as empty, and
  // decisions are case-sensitive, so "Allow" is refused.
  const std::vector<Case> failures = {
      {" ", "ai.text.generate", "allow", "appId 不能为空"},
      {"a", "ai.chat", "allow", "不支持的 AI 能力: ai.chat"},
      {"a", "ai.text.generate", "Allow", "授权决策必须是 allow、deny 或空"},
  };
  for (const auto& tc : failures) {
    auto st = bridge->SetAppPermission(tc.app, tc.feature, tc.decision);
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().text(), tc.want);
  }
  // Refused decisions must not even create the file.
  EXPECT_FALSE(fileExists(bridge->permissionsPath()));

  // The decision is trimmed before it is checked and stored. Neither "a" nor "b" is installed, so
  // a decision does not need an installed app.
  ASSERT_TRUE(bridge->SetAppPermission("a", "ai.text.generate", " allow "));
  ASSERT_TRUE(bridge->SetAppPermission("a", "ai.vision.analyze", "deny"));
  ASSERT_TRUE(bridge->SetAppPermission("b", "ai.text.generate", "deny"));
  // The whole text is compared, so indentation, key order and the missing final newline are part
  // of the expectation.
  EXPECT_EQ(ReadFileOrEmpty(bridge->permissionsPath()),
            "{\n  \"apps\": {\n    \"a\": {\n      \"ai.text.generate\": \"allow\",\n      \"ai.vision.analyze\": "
            "\"deny\"\n    },\n    \"b\": {\n      \"ai.text.generate\": \"deny\"\n    }\n  }\n}");
  // An empty decision erases the stored one. This was the only one of "b", so its entry goes too,
  // while "a" keeps its other feature.
  ASSERT_TRUE(bridge->SetAppPermission("b", "ai.text.generate", ""));
  ASSERT_TRUE(bridge->SetAppPermission("a", "ai.vision.analyze", ""));
  EXPECT_EQ(ReadFileOrEmpty(bridge->permissionsPath()),
            "{\n  \"apps\": {\n    \"a\": {\n      \"ai.text.generate\": \"allow\"\n    }\n  }\n}");
  EXPECT_EQ(bridge->permissionForApp("a", "ai.text.generate"), "allow");

  // An unreadable file reads as no decision in checks, and fails the writer and the list.
  quarnel::testing::WriteFileOrDie(bridge->permissionsPath(), "[");
  EXPECT_EQ(bridge->permissionForApp("a", "ai.text.generate"), "");
  // Were the broken file taken as empty here, saving would drop the decisions of all other apps.
  EXPECT_FALSE(bridge->SetAppPermission("a", "ai.text.generate", "allow"));
  EXPECT_FALSE(bridge->ListAppPermissions());
}

TEST_F(PreflightTest, TheAppListShowsDeclaredAndDecidedAppsSortedByName) {
  InstallApp("z.app", "alpha", {"ai.vision.analyze", "ai.text.generate"});
  InstallApp("a.app", "Zulu", {"ai.text.generate"});
  // This app declares nothing and has no decision, so it stays out of the list: four ids are
  // known, three are listed.
  InstallApp("plain.app", "Plain", {});
  ASSERT_TRUE(bridge->SetAppPermission("a.app", "ai.text.generate", "allow"));
  // This app is not installed and is listed for its decision alone, under its id as name.
  ASSERT_TRUE(bridge->SetAppPermission("old.app", "ai.image.generate", "deny"));
  bridge->logUsage({.time = "2026-03-01T08:00:00Z", .appId = "a.app", .feature = "ai.text.generate", .success = true});
  auto list = bridge->ListAppPermissions();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // The sort ignores case: alpha, old.app, Zulu. By plain byte order "Zulu" would come first,
  // since capitals precede small letters.
  EXPECT_EQ((*list)[0].appName, "alpha");
  // The features come back in sorted order although the app was installed with vision first.
  EXPECT_EQ((*list)[0].declaredFeatures, (std::vector<std::string>{"ai.text.generate", "ai.vision.analyze"}));
  EXPECT_EQ((*list)[1].appId, "old.app");
  EXPECT_EQ((*list)[1].appName, "old.app");
  EXPECT_EQ((*list)[1].permissions.at("ai.image.generate"), "deny");
  EXPECT_EQ((*list)[2].appName, "Zulu");
  // The time comes from the usage log, not from the permissions file.
  EXPECT_EQ((*list)[2].recentCallAt, "2026-03-01T08:00:00Z");
  EXPECT_TRUE(toJSON((*list)[1]).at("declaredFeatures").is_null());
}

TEST_F(PreflightTest, StatusWithAndWithoutAnApp) {
  InstallApp("demo.app", "Demo", {"ai.text.generate", "ai.vision.analyze"});
  ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.vision.analyze", "allow"));
  // Without a session there is no app to declare anything, so even a configured feature gives "not
  // declared" as its reason, while availability still reads true.
  auto none = bridge->Status("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->available);
  EXPECT_TRUE(none->configured);
  EXPECT_EQ(none->features.at("ai.text.generate").reason, "应用未声明该能力");
  // A missing key is named ahead of the missing declaration.
  EXPECT_EQ(none->features.at("ai.image.generate").reason, "Provider 或 API Key 未配置");
  // The status carries the provider's display name, not its id.
  EXPECT_EQ(none->features.at("ai.text.generate").provider, "文本生成");

  const std::string id = bridge->StartSession("demo.app");
  auto s = bridge->Status(id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->available);
  // Both features are declared, but only vision has a decision; an allowed feature has no reason
  // to give.
  EXPECT_EQ(s->features.at("ai.text.generate").reason, "应用尚未授权");
  EXPECT_TRUE(s->features.at("ai.vision.analyze").appAllowed);
  EXPECT_EQ(s->features.at("ai.vision.analyze").reason, "");

  // Turns off the bridge and the text mapping, while vision keeps its mapping, key and permission.
  EditConfig([](AIBridgeConfig& cfg) {
    cfg.enabled = false;
    cfg.featureMapping["ai.text.generate"].enabled = false;
  });
  s = bridge->Status(id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->available);  // the bridge-wide flag does not enter an app's availability
  EXPECT_EQ(s->features.at("ai.vision.analyze").reason, "AI桥未启用");
  // Without an app the same flag does decide availability, unlike in the line for the session
  // above.
  EXPECT_FALSE(bridge->Status("")->available);
}

TEST_F(PreflightTest, InputSizeAndDailyLimit) {
  InstallApp("demo.app", "Demo", {"ai.text.generate"});
  ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.text.generate", "allow"));
  EditConfig([](AIBridgeConfig& c) {
    c.limits.maxInputChars = 10;
    c.limits.perAppDailyCalls = 3;
  });
  const std::string id = bridge->StartSession("demo.app");

  // No messages fails first, even without a session.
  auto empty = bridge->preflightTextGenerate("", TextGenerateRequest{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "AI_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(empty.error().message(), "messages 不能为空");

  // The limit counts characters, not bytes: these ten take 30 bytes in UTF-8 and still fit a limit
  // of 10. The eleventh below is one too many.
  auto ten = bridge->preflightTextGenerate(id, Say("一二三四五六七八九十"));
  EXPECT_TRUE(ten) << ten.error().text();
  auto eleven = bridge->preflightTextGenerate(id, Say("一二三四五六七八九十百"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "输入内容超过限制");

  auto log = [&](bool success, const std::string& time) {
    bridge->logUsage({.time = time, .appId = "demo.app", .feature = "ai.text.generate", .success = success});
  };
  log(true, "2026-02-28T08:59:59Z");  // more than 24 hours ago
  log(false, "2026-03-01T08:00:00Z");
  log(true, "2026-03-01T08:00:00Z");
  log(true, "2026-03-01T08:30:00Z");
  // Of the four rows one is too old and one failed, so two of three calls are used. The preflight
  // that passed above is not counted either; only logged calls are.
  EXPECT_TRUE(bridge->preflightTextGenerate(id, Say("x")));
  log(true, "2026-03-01T08:45:00Z");
  // The row at 08:45 is the third success in the window, which uses up the limit of 3.
  auto fourth = bridge->preflightTextGenerate(id, Say("x"));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().code(), "AI_LIMIT_EXCEEDED");
  EXPECT_EQ(fourth.error().message(), "已超过单应用每日调用次数");
  // Successful calls stop counting once they are 24 hours old, without any write.
  clock.Advance(std::chrono::hours(23) + std::chrono::minutes(30) + std::chrono::seconds(1));
  const std::string later = bridge->StartSession("demo.app");  // the first one has expired
  auto next = bridge->preflightTextGenerate(later, Say("x"));
  EXPECT_TRUE(next) << next.error().text();
}

TEST(AIBridgeErrors, FeatureOperationErrors) {
  // No error in gives no error out, so a result can be passed through without a test.
  EXPECT_TRUE(aiBridgeFeatureOperationError("ai.video.generate", "查询任务", Error()).empty());
  // An error without a code becomes AI_PROVIDER_ERROR, and its text is prefixed with the feature's
  // label and the operation.
  Error plain = aiBridgeFeatureOperationError("ai.video.generate", "查询任务", Error("boom"));
  EXPECT_EQ(plain.code(), "AI_PROVIDER_ERROR");
  EXPECT_EQ(plain.message(), "视频生成 查询任务失败：boom");
  // This message already opens with the label and operation, and it comes back without a second
  // prefix.
  Error kept = aiBridgeFeatureOperationError("ai.video.generate", "查询任务",
                                             aiError("AI_TIMEOUT", "视频生成 查询任务超时"));
  EXPECT_EQ(kept.code(), "AI_TIMEOUT");
  EXPECT_EQ(kept.message(), "视频生成 查询任务超时");
  // The code is found through the wrapping, and the message is built from the inner error, so
  // "outer: " does not reach the user.
  Error wrapped = aiBridgeFeatureOperationError("ai.image.generate", "生成",
                                                Error::Wrap("outer: ", aiError("AI_TIMEOUT", "AI 服务请求超时")));
  EXPECT_EQ(wrapped.code(), "AI_TIMEOUT");
  EXPECT_EQ(wrapped.message(), "图像生成 生成失败：AI 服务请求超时");
  EXPECT_EQ(aiErrorCode(Error("x")), "AI_PROVIDER_ERROR");
  EXPECT_EQ(aiErrorMessage(Error::Wrap("w: ", aiError("AI_X", "m"))), "m");
  // A blank message leaves the code alone, with no trailing colon.
  EXPECT_EQ(aiBridgeErrorText({"AI_X", " "}), "AI_X");
  EXPECT_EQ(aiBridgeErrorText({"AI_X", "m"}), "AI_X: m");
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing
