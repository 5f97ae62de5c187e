// Provider tests and configuration checks, and how results land in the stored test state.
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

// Returns a copy, because the configuration it is found in ends with this function. An unknown id
// or an unreadable configuration gives a provider with default fields, so a caller's comparison
// fails instead of reading through a null pointer.
AIBridgeProvider storedProvider(AIBridgeService& bridge, const std::string& id) {
  auto cfg = bridge.readConfig();
  EXPECT_TRUE(cfg);
  const AIBridgeProvider* p = cfg ? cfg->provider(id) : nullptr;
  return p ? *p : AIBridgeProvider{};
}

TEST(ProviderTestRecording, RulesOfTheStoredState) {
  struct Case {
    std::string name;
    // The state stored before the result arrives; the want fields hold the state after it.
    std::string priorStatus, priorMode;
    AIBridgeTestResult result;
    std::string wantStatus, wantMode, wantError;
    // Whether lastVerifiedAt takes the new time or keeps the old one.
    bool verifiedMoves;
  };
  auto ok = [](std::string mode) {
    AIBridgeTestResult r;
    r.success = true;
    r.verificationMode = std::move(mode);
    return r;
  };
  // Leaves success at its default, which is what marks the result as a failure.
  auto bad = [](std::string code, std::string message, std::string mode) {
    AIBridgeTestResult r;
    r.errorCode = std::move(code);
    r.message = std::move(message);
    r.verificationMode = std::move(mode);
    return r;
  };
  // Smoke and invocation results come from real requests and replace whatever was stored. A
  // passing configuration check is weaker: over "success" with "smoke" it changes neither, over a
  // failure or nothing it stores "configured". A failure without a mode keeps the earlier mode,
  // and a blank message is replaced by the trimmed error code.
  const std::vector<Case> cases = {
      {"smoke success", "", "", ok(" smoke "), "success", "smoke", "", true},
      {"invocation success", "failed", "config", ok("invocation"), "success", "invocation", "", true},
      {"config from nothing", "", "", ok("config"), "configured", "config", "", false},
      {"config keeps a smoke success", "success", "smoke", ok("config"), "success", "smoke", "", false},
      {"config replaces a failure", "failed", "invocation", ok("config"), "configured", "config", "", false},
      {"failure keeps the mode when none", "success", "smoke", bad("AI_X", " boom ", ""), "failed", "smoke", "boom",
       false},
      {"empty message stores the code", "", "", bad(" AI_PROVIDER_ERROR ", "  ", "invocation"), "failed",
       "invocation", "AI_PROVIDER_ERROR", false},
  };
  for (const auto& tc : cases) {
    AIBridgeConfig cfg;
    AIBridgeProvider p;
    p.id = "p";
    p.lastStatus = tc.priorStatus;
    p.lastVerificationMode = tc.priorMode;
    p.lastVerifiedAt = "2026-01-01T00:00:00Z";
    // Present in every case so that a success has to clear it and a failure has to overwrite it.
    p.lastError = "old";
    cfg.providers.push_back(p);
    // The blanks around the id check that it is trimmed before the lookup.
    recordProviderTestResult(cfg, " p ", tc.result, "2026-03-01T09:00:00Z");
    const auto& got = cfg.providers[0];
    EXPECT_EQ(got.lastTestedAt, "2026-03-01T09:00:00Z") << tc.name;
    EXPECT_EQ(got.lastStatus, tc.wantStatus) << tc.name;
    EXPECT_EQ(got.lastVerificationMode, tc.wantMode) << tc.name;
    EXPECT_EQ(got.lastError, tc.wantError) << tc.name;
    // Only a successful real request moves the verification time; failures and configuration
    // checks leave it alone, while lastTestedAt moves in every case.
    EXPECT_EQ(got.lastVerifiedAt, tc.verifiedMoves ? "2026-03-01T09:00:00Z" : "2026-01-01T00:00:00Z") << tc.name;
  }
  // An unknown provider changes nothing.
  AIBridgeConfig cfg;
  cfg.providers.push_back(AIBridgeProvider{.id = "p"});
  recordProviderTestResult(cfg, "q", ok("smoke"), "now");
  EXPECT_EQ(cfg.providers[0].lastTestedAt, "");
}

TEST_F(BridgeTest, ConfigurationChecksOfTheDefaultMappings) {
  // Without keys the check stops at the key; with keys at the empty default model.
  for (std::string feature : {"ai.image.generate", "ai.model3d.generate", "ai.video.generate"}) {
    auto r = bridge->VerifyFeatureConfig(" " + feature + " ");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorCode, "AI_BRIDGE_NOT_CONFIGURED");
    EXPECT_EQ(r.message, "API Key 未配置") << feature;
    // The result carries the trimmed feature name, not the padded one passed in.
    EXPECT_EQ(r.feature, feature);
    EXPECT_EQ(r.verificationMode, "config");
    EXPECT_FALSE(r.billable);
    ASSERT_TRUE(bridge->SetProviderKey(providerIDForFeature(feature), "k"));
    r = bridge->VerifyFeatureConfig(feature);
    EXPECT_EQ(r.message, "模型未配置") << feature;
    // A failed check is stored on the feature's provider as well as returned.
    auto p = storedProvider(*bridge, providerIDForFeature(feature));
    EXPECT_EQ(p.lastStatus, "failed");
    EXPECT_EQ(p.lastError, "模型未配置");
    EXPECT_EQ(p.lastTestedAt, "2026-03-01T09:00:00Z");
  }
  auto unknown = bridge->VerifyFeatureConfig("ai.music.generate");
  EXPECT_EQ(unknown.message, "不支持的 AI 能力");
}

TEST_F(BridgeTest, VideoCheckResolvesStatusAndCancelEndpoints) {
  ASSERT_TRUE(bridge->SetProviderKey("provider-ai-video-generate", "k"));
  struct Case {
    std::string endpoint, status, cancel, want;  // want "" = passes
  };
  // Neither case may fail for lack of an endpoint of its own: an empty or blank status or cancel
  // endpoint falls back to the main one, and the second case sets only the status path.
  const std::vector<Case> cases = {
      {"/videos/generations", "", "", ""},
      {"/videos/generations", "/videos/{taskId}/status", " ", ""},
  };
  for (const auto& tc : cases) {
    EditConfig([&](AIBridgeConfig& c) {
      auto& m = c.featureMapping["ai.video.generate"];
      // The default model is empty, and the check would stop there before it looked at any
      // endpoint.
      m.model = "v";
      m.endpoint = tc.endpoint;
      m.statusEndpoint = tc.status;
      m.cancelEndpoint = tc.cancel;
    });
    auto r = bridge->VerifyFeatureConfig("ai.video.generate");
    EXPECT_EQ(r.success, tc.want.empty()) << tc.endpoint << tc.status;
    EXPECT_EQ(r.message, tc.want);
    if (tc.want.empty()) {
      EXPECT_EQ(r.messageKey, "ai.message.configChecked");
      EXPECT_EQ(storedProvider(*bridge, "provider-ai-video-generate").lastStatus, "configured");
    }
  }
}

TEST_F(ProviderTest, TestingProviders) {
  // The text provider: one real request.
  auto r = bridge->TestProvider(CancelToken(), " fake ");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Provider 连接正常");
  EXPECT_EQ(r.feature, "ai.text.generate");
  EXPECT_EQ(r.verificationMode, "smoke");
  EXPECT_TRUE(r.billable);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"ping"}])"));
  EXPECT_EQ(body["max_tokens"], 8);
  EXPECT_EQ(body["model"], "m1");
  // The test's request is in the usage log with the model it sent.
  auto logged = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].model, "m1");
  EXPECT_EQ((*logged)[0].provider, "fake");
  EXPECT_TRUE((*logged)[0].success);
  auto p = storedProvider(*bridge, "fake");
  EXPECT_EQ(p.lastStatus, "success");
  EXPECT_EQ(p.lastVerificationMode, "smoke");
  // The exact text pins the field order and shows that an empty errorCode and messageKey are left
  // out.
  EXPECT_EQ(toJSON(r).dump(), R"({"success":true,"durationMs":0,"message":"Provider 连接正常",)"
                              R"("feature":"ai.text.generate","verificationMode":"smoke","billable":true})");

  // A passing configuration check afterwards keeps the smoke success; only the time moves.
  clock.Advance(std::chrono::minutes(5));
  auto checked = bridge->VerifyFeatureConfig("ai.text.generate");
  EXPECT_TRUE(checked.success);
  p = storedProvider(*bridge, "fake");
  EXPECT_EQ(p.lastStatus, "success");
  EXPECT_EQ(p.lastVerificationMode, "smoke");
  EXPECT_EQ(p.lastTestedAt, "2026-03-01T09:05:00Z");
  EXPECT_EQ(p.lastVerifiedAt, "2026-03-01T09:00:00Z");

  // HTTP 401: "failed" with the client's message, the mode kept.
  fake.Script(json::array({{{"status", 401}, {"body", "bad key"}}}));
  r = bridge->TestProvider(CancelToken(), "fake");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorCode, "AI_PROVIDER_ERROR");
  EXPECT_EQ(r.message, "AI 服务返回 HTTP 401: bad key");
  // The failed result names no mode, which is why the stored one below is still "smoke".
  EXPECT_EQ(r.verificationMode, "");
  EXPECT_FALSE(r.billable);
  p = storedProvider(*bridge, "fake");
  EXPECT_EQ(p.lastStatus, "failed");
  EXPECT_EQ(p.lastError, "AI 服务返回 HTTP 401: bad key");
  EXPECT_EQ(p.lastVerificationMode, "smoke");

  // A provider no feature names has no model the user chose for it: nothing is sent (not
  // the model another provider's mapping names), and the answer says what to do first.
  EditConfig([&](AIBridgeConfig& c) {
    // Copied before the list grows, since push_back may move the elements and leave the pointer
    // from the lookup dangling. The copy keeps the fake's base URL, so a request sent for "spare"
    // would show up in the fake's count.
    AIBridgeProvider spare = *c.provider("fake");
    spare.id = "spare";
    c.providers.push_back(spare);
  });
  // With a key in place the test gets past the key check, so the missing mapping is what stops it.
  ASSERT_TRUE(bridge->SetProviderKey("spare", "k"));
  r = bridge->TestProvider(CancelToken(), "spare");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorCode, "AI_BRIDGE_NOT_CONFIGURED");
  EXPECT_EQ(r.message, kProviderNotMapped);
  EXPECT_EQ(storedProvider(*bridge, "spare").lastError, kProviderNotMapped);
  // Still the ping and the 401 from before; the refused test sent nothing.
  EXPECT_EQ(fake.Requests().size(), 2u);

  // Mapped to the text feature with a model of its own: that model is sent.
  EditConfig([&](AIBridgeConfig& c) {
    c.featureMapping["ai.text.generate"].providerId = "spare";
    c.featureMapping["ai.text.generate"].model = "m-spare";
  });
  r = bridge->TestProvider(CancelToken(), "spare");
  EXPECT_TRUE(r.success) << r.message;
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["model"], "m-spare");
  // Gives the text feature back to "fake", so that "spare" serves only the image feature in the
  // next step.
  EditConfig([&](AIBridgeConfig& c) { c.featureMapping["ai.text.generate"].providerId = "fake"; });

  // The image provider answers its configuration check, without a request.
  EditConfig([&](AIBridgeConfig& c) {
    c.featureMapping["ai.image.generate"].providerId = "spare";
    c.featureMapping["ai.image.generate"].model = "img";
  });
  ASSERT_TRUE(bridge->SetProviderKey("spare", "k"));
  r = bridge->TestProvider(CancelToken(), "spare");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.verificationMode, "config");
  EXPECT_EQ(r.feature, "ai.image.generate");
  EXPECT_FALSE(r.billable);
  // Unchanged since the text test of "spare": the image provider was judged by its configuration
  // alone.
  EXPECT_EQ(fake.Requests().size(), 3u);

  // No key: stored; an unknown id: nothing written.
  ASSERT_TRUE(bridge->ClearProviderKey("spare"));
  r = bridge->TestProvider(CancelToken(), "spare");
  EXPECT_EQ(r.message, "API Key 未配置");
  EXPECT_EQ(storedProvider(*bridge, "spare").lastError, "API Key 未配置");
  // The whole file is compared below. Advancing the clock first matters: a test time written for
  // the unknown id would then differ from the stored ones and could not go unnoticed.
  const std::string before = quarnel::testing::ReadFileOrEmpty(bridge->configPath());
  clock.Advance(std::chrono::minutes(1));
  r = bridge->TestProvider(CancelToken(), "nobody");
  EXPECT_EQ(r.errorCode, "AI_BRIDGE_NOT_CONFIGURED");
  EXPECT_EQ(r.message, "Provider 未配置");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(bridge->configPath()), before);
}

TEST_F(BridgeTest, MarkingRealCalls) {
  EditConfig([](AIBridgeConfig& c) {
    // No key and no feature mapping are set up: marking a call needs only the provider's entry in
    // the configuration.
    c.providers.push_back(AIBridgeProvider{.id = "p", .type = "openai-compatible", .baseUrl = "https://p.example/v1"});
  });
  // A blank mode is stored as "invocation".
  bridge->markProviderVerified("p", " ");
  auto p = storedProvider(*bridge, "p");
  EXPECT_EQ(p.lastStatus, "success");
  EXPECT_EQ(p.lastVerificationMode, "invocation");
  // An error without an AI code stores its own text. With a code but an empty message, as in the
  // timeout below, the code is stored, so lastError is not left blank after either failure.
  bridge->markProviderInvocationFailure("p", Error("plain failure"));
  p = storedProvider(*bridge, "p");
  EXPECT_EQ(p.lastStatus, "failed");
  EXPECT_EQ(p.lastError, "plain failure");
  bridge->markProviderInvocationFailure("p", aiError("AI_TIMEOUT", ""));
  EXPECT_EQ(storedProvider(*bridge, "p").lastError, "AI_TIMEOUT");
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing
