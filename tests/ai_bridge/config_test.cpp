// The stored configuration: defaults, normalisation, validation, saving and test state.
#include <sys/stat.h>

#include "base/paths.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::ReadFileOrEmpty;

// The result points into v, so v must outlive it; no match gives null. Ids are compared exactly,
// so a test looks for the stored form: " shared " is found as "shared" after a save.
const AIBridgeProviderView* findView(const AIBridgeConfigView& v, const std::string& id) {
  for (const auto& p : v.providers) {
    if (p.provider.id == id) return &p;
  }
  return nullptr;
}

// The pointer is mutable and reaches into c itself, so a change made through it inside an
// EditConfig callback becomes part of the config that callback edits.
AIBridgeProvider* findProvider(AIBridgeConfig& c, const std::string& id) {
  for (auto& p : c.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// With no file present the view is built from the defaults alone. The last check matters as much
// as the values: looking at the configuration must not create the file as a side effect.
TEST_F(BridgeTest, NoConfigFileShowsTheDefaultsAndWritesNothing) {
  auto view = bridge->ConfigView();
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_TRUE(view->enabled);
  ASSERT_EQ(view->providers.size(), 5u);
  // The order is part of the contract: entry i is compared with provider i and also with the
  // mapping of kAIBridgeFeatures[i], so reordering either list breaks the loop.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"provider-ai-text-generate", "文本生成"}, {"provider-ai-vision-analyze", "图文理解"},
      {"provider-ai-image-generate", "图像生成"}, {"provider-ai-model3d-generate", "3D生成"},
      {"provider-ai-video-generate", "视频生成"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(view->providers[i].provider.id, want[i].first);
    EXPECT_EQ(view->providers[i].provider.name, want[i].second);
    EXPECT_EQ(view->providers[i].provider.type, "quarnel-official");
    EXPECT_EQ(view->providers[i].provider.baseUrl, "https://ai-api.quarnel.invalid/v1");
    EXPECT_EQ(view->providers[i].provider.timeoutMs, 60000);
    EXPECT_FALSE(view->providers[i].configured);
    EXPECT_EQ(view->featureMapping.at(std::string(kAIBridgeFeatures[i])).providerId, want[i].first);
    EXPECT_TRUE(view->featureMapping.at(std::string(kAIBridgeFeatures[i])).enabled);
  }
  // The {taskId} part is kept literally in the configuration; the view does not fill it in.
  EXPECT_EQ(view->featureMapping.at("ai.model3d.generate").statusEndpoint, "/model3d/generations/{taskId}");
  EXPECT_EQ(view->featureMapping.at("ai.model3d.generate").outputFormats,
            (std::vector<std::string>{"glb", "gltf", "obj", "stl"}));
  EXPECT_EQ(view->limits.maxInputChars, 20000);
  EXPECT_EQ(view->limits.maxOutputTokens, 4000);
  EXPECT_EQ(view->limits.perAppDailyCalls, 200);
  EXPECT_EQ(view->limits.mediaMaxFileSizeMB, 20);
  EXPECT_FALSE(fileExists(bridge->configPath()));
}

TEST_F(BridgeTest, SavingNormalisesMappingsProvidersAndLimits) {
  AIBridgeConfig c;
  c.enabled = true;
  // Every field here needs repair: the id is trimmed to "shared", the empty type becomes
  // "openai-compatible", the empty name takes the id, the empty URL becomes the placeholder and a
  // timeout of 0 becomes 60000.
  AIBridgeProvider third{.id = " shared ", .type = "", .name = "", .baseUrl = "", .timeoutMs = 0};
  // For the official type the given base URL is not merely trimmed of its slashes but replaced by
  // the official one, so a caller cannot point this type elsewhere.
  AIBridgeProvider official{.id = "official", .type = "quarnel-official", .name = "O",
                            .baseUrl = "https://elsewhere.example/v1///", .timeoutMs = 5};
  c.providers = {third, official};
  // Text and vision both name a third provider: each falls back to its own default.
  c.featureMapping["ai.text.generate"] = {.enabled = true, .providerId = "shared"};
  c.featureMapping["ai.vision.analyze"] = {.enabled = true, .providerId = "shared"};
  // Zero and negative limits count as unset and take the defaults, while a positive value stays
  // however small: 0, -5, 3, 0 reads back as 20000, 4000, 3, 20.
  c.limits = {0, -5, 3, 0};
  auto view = bridge->SaveConfig(c);
  ASSERT_TRUE(view) << view.error().text();

  const auto* shared = findView(*view, "shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->provider.type, "openai-compatible");
  EXPECT_EQ(shared->provider.baseUrl, kPlaceholderBaseURL);
  EXPECT_EQ(shared->provider.name, "shared");
  EXPECT_EQ(shared->provider.timeoutMs, 60000);
  EXPECT_EQ(findView(*view, "official")->provider.baseUrl, "https://ai-api.quarnel.invalid/v1");
  EXPECT_EQ(view->providers.size(), 7u);  // the five defaults are appended
  EXPECT_EQ(view->featureMapping.at("ai.text.generate").providerId, "provider-ai-text-generate");
  EXPECT_EQ(view->featureMapping.at("ai.vision.analyze").providerId, "provider-ai-vision-analyze");
  // A mapping missing from the save reads back disabled with the defaults filled in.
  const auto& image = view->featureMapping.at("ai.image.generate");
  EXPECT_FALSE(image.enabled);
  EXPECT_EQ(image.providerId, "provider-ai-image-generate");
  EXPECT_EQ(image.endpoint, "/images/generations");
  // The text mapping was sent, but without a model, so defaults are filled in field by field and
  // not just for mappings that are absent.
  EXPECT_EQ(view->featureMapping.at("ai.text.generate").model, "deepseek-v4-flash");
  EXPECT_EQ(view->limits.maxInputChars, 20000);
  EXPECT_EQ(view->limits.maxOutputTokens, 4000);
  EXPECT_EQ(view->limits.perAppDailyCalls, 3);
  EXPECT_EQ(view->limits.mediaMaxFileSizeMB, 20);

  // The file: two-space indent, no trailing newline, mode 0600 in a 0700 folder.
  const std::string text = ReadFileOrEmpty(bridge->configPath());
  // The 15 characters are the brace, the newline, two spaces, the quoted key, the colon and a
  // space. This also pins "enabled" as the first key of the file.
  EXPECT_EQ(text.substr(0, 15), "{\n  \"enabled\": ");
  EXPECT_NE(text.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(bridge->configPath().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(quarnel::path::Dir(bridge->configPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The exception to the fallback for shared providers: when text and vision name the same provider
// and it is text's own default, text keeps it and only vision moves back to its default.
TEST_F(BridgeTest, TextKeepsASharedProviderThatIsItsOwnDefault) {
  AIBridgeConfig c = defaultAIBridgeConfig(bridge->apiBaseURL());
  c.featureMapping["ai.vision.analyze"].providerId = "provider-ai-text-generate";
  auto view = bridge->SaveConfig(c);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->featureMapping.at("ai.text.generate").providerId, "provider-ai-text-generate");
  EXPECT_EQ(view->featureMapping.at("ai.vision.analyze").providerId, "provider-ai-vision-analyze");
}

// Each case breaks one rule in an otherwise default config. The cases share one bridge, and the
// file check after each shows that validation finishes before anything reaches the disk.
TEST_F(BridgeTest, ValidationFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(AIBridgeConfig&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"duplicate id",
       [](AIBridgeConfig& c) {
         // The two entries differ in their URL, so it is the id alone that makes a duplicate.
         c.providers.push_back({.id = "dup", .type = "openai-compatible", .baseUrl = "https://a.invalid/v1"});
         c.providers.push_back({.id = "dup", .type = "openai-compatible", .baseUrl = "https://b.invalid/v1"});
       },
       "Provider ID 重复: dup"},
      {"unknown feature", [](AIBridgeConfig& c) { c.featureMapping["ai.chat"] = {}; }, "不支持的 AI 能力: ai.chat"},
      {"blank id", [](AIBridgeConfig& c) { c.providers.push_back({.id = "  "}); }, "Provider ID 不能为空"},
  };
  for (const auto& tc : cases) {
    // A fresh default config for each case keeps one case's edit from causing the next one's
    // error.
    AIBridgeConfig c = defaultAIBridgeConfig(bridge->apiBaseURL());
    tc.edit(c);
    auto got = bridge->SaveConfig(c);
    // This must be fatal, since the next line reads error(), which exists only when the save
    // failed.
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().text(), tc.want) << tc.name;
    EXPECT_FALSE(fileExists(bridge->configPath())) << tc.name;
  }
}

// The steps work on one config file and build on each other, so their order matters. SaveConfig
// compares what it is given with what is stored, and a provider's test state survives unless
// something that affects that provider has changed.
TEST_F(BridgeTest, TestStateIsCarriedOverAndClearedOnlyByRealChanges) {
  // Stored test state for every default provider.
  AIBridgeConfig stored = defaultAIBridgeConfig(bridge->apiBaseURL());
  stored.providers.push_back({.id = "a", .type = "openai-compatible", .name = "A", .baseUrl = "https://a.invalid/v1",
                              .timeoutMs = 1000});
  stored.providers.push_back({.id = "b", .type = "openai-compatible", .name = "B", .baseUrl = "https://b.invalid/v1",
                              .timeoutMs = 1000});
  // The image feature starts on "a" so that the later move to "b" has both an old and a new
  // provider whose state must be cleared.
  stored.featureMapping["ai.image.generate"].providerId = "a";
  for (auto& p : stored.providers) {
    p.lastStatus = "failed";
    p.lastError = "x";
    p.lastTestedAt = "2026-03-01T09:00:00Z";
  }
  // The state is planted with writeConfig because a save ignores the test state it is sent, as the
  // first step below shows.
  ASSERT_TRUE(bridge->writeConfig(stored));

  // The file is read again on every call, so the checks see what was stored. The result is
  // dereferenced unchecked, so the file must be readable.
  auto current = [&] { return *bridge->readConfig(); };
  // "<missing>" keeps a provider that has vanished apart from one whose status was cleared to an
  // empty string.
  auto status = [&](const std::string& id) {
    AIBridgeConfig c = current();
    auto* p = findProvider(c, id);
    return p == nullptr ? std::string("<missing>") : p->lastStatus;
  };

  // Sent test state is ignored; an enabled-only change keeps everything.
  EditConfig([](AIBridgeConfig& c) {
    c.featureMapping["ai.text.generate"].enabled = false;
    for (auto& p : c.providers) p.lastStatus = "success";
  });
  // The loop runs over a member of a temporary config; binding the range to that member keeps the
  // whole temporary alive until the loop ends.
  for (const auto& p : current().providers) EXPECT_EQ(p.lastStatus, "failed") << p.id;

  // A changed time limit clears that provider alone.
  EditConfig([](AIBridgeConfig& c) { findProvider(c, "provider-ai-text-generate")->timeoutMs = 5000; });
  EXPECT_EQ(status("provider-ai-text-generate"), "");
  // The vision provider is the control: its time limit did not change, so its state has to survive
  // the same save.
  EXPECT_EQ(status("provider-ai-vision-analyze"), "failed");

  // Moving the image feature from a to b clears both.
  EditConfig([](AIBridgeConfig& c) { c.featureMapping["ai.image.generate"].providerId = "b"; });
  EXPECT_EQ(status("a"), "");
  EXPECT_EQ(status("b"), "");
  EXPECT_EQ(status("provider-ai-video-generate"), "failed");

  // A provider that the caller adds starts without test state.
  EditConfig([](AIBridgeConfig& c) {
    c.providers.push_back({.id = "new", .type = "openai-compatible", .baseUrl = "https://n.invalid/v1",
                           .lastStatus = "success"});
  });
  EXPECT_EQ(status("new"), "");

  // Clearing the test state of an unknown provider writes nothing.
  const std::string before = ReadFileOrEmpty(bridge->configPath());
  // An unknown id counts as success, not as an error; the unchanged text below shows that nothing
  // was altered.
  EXPECT_TRUE(bridge->clearProviderTestState("nobody"));
  EXPECT_EQ(ReadFileOrEmpty(bridge->configPath()), before);
}

// A file that cannot be parsed is an error, not a reason to fall back to the defaults. SaveConfig
// fails too, although its argument is valid, so the user's damaged file is left as it was instead
// of being overwritten.
TEST_F(BridgeTest, AnInvalidConfigFileFailsEveryReader) {
  quarnel::testing::WriteFileOrDie(bridge->configPath(), "{not json");
  EXPECT_FALSE(bridge->ConfigView());
  EXPECT_FALSE(bridge->Status(""));
  EXPECT_FALSE(bridge->SaveConfig(defaultAIBridgeConfig(bridge->apiBaseURL())));
  EXPECT_EQ(ReadFileOrEmpty(bridge->configPath()), "{not json");
}

TEST(AIBridgeFeatures, IdsLabelsAndProviderIds) {
  // The input is trimmed, then "provider-" is put in front and dots become hyphens; the next case
  // shows the same for underscores.
  EXPECT_EQ(providerIDForFeature(" ai.model3d.generate "), "provider-ai-model3d-generate");
  EXPECT_EQ(providerIDForFeature("a_b.c"), "provider-a-b-c");
  EXPECT_EQ(AIBridgeFeatureLabel("ai.video.generate"), "视频生成");
  // An id without a label is returned unchanged, so there is still something to show.
  EXPECT_EQ(AIBridgeFeatureLabel("other"), "other");
  EXPECT_TRUE(IsKnownAIBridgeFeature("ai.vision.analyze"));
  // Unlike providerIDForFeature, this check does not trim, so one leading blank makes a known
  // feature unknown.
  EXPECT_FALSE(IsKnownAIBridgeFeature(" ai.vision.analyze"));
}

// Text keeps a plain "success", while a media provider keeps it only with a verification mode such
// as "smoke". The indexes follow the default order: 0 is text, 2 is image and 3 is 3D.
TEST(AIBridgeConfigNormalise, AMediaSuccessThatWasNeverARealCallBecomesConfigured) {
  AIBridgeConfig c = defaultAIBridgeConfig("https://x.invalid/v1");
  for (auto& p : c.providers) {
    p.lastStatus = "success";
    p.lastTestedAt = "t";
  }
  c.providers[3].lastVerificationMode = "smoke";
  AIBridgeConfig n = normalizeAIBridgeConfig(c, "https://x.invalid/v1");
  EXPECT_EQ(n.providers[0].lastStatus, "success");     // text
  EXPECT_EQ(n.providers[2].lastStatus, "configured");  // image
  // The test time goes together with the status, so a provider reset to "configured" does not
  // still show when it was tested.
  EXPECT_EQ(n.providers[2].lastTestedAt, "");
  EXPECT_EQ(n.providers[3].lastStatus, "success");  // 3D, verified by a smoke test
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing
