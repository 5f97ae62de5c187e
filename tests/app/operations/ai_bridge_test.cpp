// The AI bridge operations of the application object through its operation table: an engine
// whose only service is a real AI bridge (its own secret store, fixture apps where the package
// manager finds them) and the python3 fake provider on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <set>

#include "ai_bridge/bridge_fixture.h"
#include "app/app.h"
#include "app/operations/ai_bridge.h"
#include "app/support/service_app_fixture.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using ai_bridge::AIBridgeService;
using ai_bridge::testing::FakeProvider;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;

// Every operation the table binds for the bridge, with valid arguments; the engine check
// comes before the service sees any of them.
const std::vector<std::pair<std::string, json>> kForwards = {
    {"AIBridgeGetConfig", json::array()},
    {"AIBridgeSaveConfig", json::array({{{"enabled", true}}})},
    {"AIBridgeSetProviderKey", json::array({"fake", "sk-secret"})},
    {"AIBridgeClearProviderKey", json::array({"fake"})},
    {"AIBridgeTestProvider", json::array({"fake"})},
    {"AIBridgeVerifyFeatureConfig", json::array({"ai.text.generate"})},
    {"AIBridgeStartFeatureSmokeTest", json::array({"ai.image.generate"})},
    {"AIBridgeGetFeatureSmokeTest", json::array({"trial-1"})},
    {"AIBridgeCancelFeatureSmokeTest", json::array({"trial-1"})},
    {"AIBridgeSetAppPermission", json::array({"demo.app", "ai.text.generate", "allow"})},
    {"AIBridgeListAppPermissions", json::array()},
    {"AIBridgeListUsageLogs", json::array({10})},
    {"AIBridgeCountUsageLogs", json::array()},
    {"AIBridgeClearUsageLogs", json::array()},
    {"AIBridgeGetStatus", json::array({"s"})},
    {"AIBridgeCheckPermission", json::array({"s", "ai.text.generate"})},
    {"AIBridgeAllowOnce", json::array({"s", "ai.text.generate"})},
    {"AIBridgeTextGenerate", json::array({"s", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}})},
    {"AIBridgeVisionAnalyze", json::array({"s", {{"prompt", "what"}}})},
    {"AIBridgeImageGenerate", json::array({"s", {{"prompt", "a circle"}}})},
    {"AIBridgeModel3DGenerate", json::array({"s", {{"prompt", "a cube"}}})},
    {"AIBridgeModel3DGetTask", json::array({"s", "t"})},
    {"AIBridgeModel3DCancelTask", json::array({"s", "t"})},
    {"AIBridgeVideoCreate", json::array({"s", {{"prompt", "a wave"}}})},
    {"AIBridgeVideoGetTask", json::array({"s", "t"})},
    {"AIBridgeVideoCancelTask", json::array({"s", "t"})},
};

class AIBridgeOperationsTest : public AppOverServiceTest {
 protected:
  // An engine holding only the AI bridge; fails while failEngine_ is set.
  void makeApp() {
    AppOverServiceTest::makeApp([this](engine::Engine& eng, EventSink*) -> Status {
      ai_bridge::AIBridgeOptions o;
      o.sealing = sealing_;
      o.apiBaseURL = "https://ai-api.quarnel.invalid/v1";
      eng.AIBridge = std::make_unique<AIBridgeService>(base_.path(), &packages_, o);
      return Ok();
    });
  }

  // The service of the engine made; kept alive by the test after shutdown.
  AIBridgeService& service() { return *engine().AIBridge; }

  // Providers "fake" (text) and "fake-image" (image) at the address, each with key "k", set
  // through the operations (the bridge gives each feature a provider of its own).
  void useProvider(const std::string& baseURL) {
    json cfg = ok("AIBridgeGetConfig");
    for (const char* id : {"fake", "fake-image"}) {
      cfg["providers"].push_back({{"id", id}, {"type", "openai-compatible"}, {"name", id}, {"baseUrl", baseURL}, {"timeoutMs", 60000}});
    }
    cfg["featureMapping"]["ai.text.generate"] = {{"enabled", true}, {"providerId", "fake"}, {"model", "m1"}, {"endpoint", ""}};
    cfg["featureMapping"]["ai.image.generate"] = {{"enabled", true}, {"providerId", "fake-image"}, {"model", "i1"}, {"endpoint", ""}};
    json saved = ok("AIBridgeSaveConfig", json::array({cfg}));
    EXPECT_EQ(saved["featureMapping"]["ai.text.generate"]["providerId"], "fake");
    ok("AIBridgeSetProviderKey", json::array({"fake", "k"}));
    ok("AIBridgeSetProviderKey", json::array({"fake-image", "k"}));
  }

  // An installed fixture app declaring text generation, and an AI session of it.
  std::string session(const std::string& appId = "demo.app") {
    quarnel::testing::WriteFileOrDie(base_.Sub("apps/" + appId + "/app.json"),
                                     ai_bridge::testing::appManifest(appId, "Demo", {"ai.text.generate"}).dump());
    return service().StartSession(appId);
  }

  TempDir base_;
  TempDir store_;
  packages::PackageManager packages_{base_.path()};
  std::shared_ptr<BridgeSealingSecret> sealing_ =
      std::make_shared<BridgeSealingSecret>(SecretStore(store_.Sub("secret-store")));
};

TEST_F(AIBridgeOperationsTest, TheTableBindsEveryOperation) {
  makeApp();
  std::set<std::string> bound, wanted;
  for (const auto& [name, fn] : ops_) {
    if (name.starts_with("AIBridge")) bound.insert(name);
  }
  for (const auto& [name, args] : kForwards) wanted.insert(name);
  EXPECT_EQ(bound, wanted);
}

TEST_F(AIBridgeOperationsTest, EngineGateAnswersTheEngineErrorAndTheServiceSeesNoCall) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));

  failEngine_ = true;
  makeApp();
  for (const auto& [op, args] : kForwards) EXPECT_EQ(err(op, args), "engine exploded") << op;
  EXPECT_FALSE(fileExists(base_.Sub("ai_bridge/config.json")));

  // Once shutdown has begun, an engine that exists is refused too: nothing is written and
  // the provider is never asked.
  failEngine_ = false;
  app_.reset();
  engine_.reset();
  makeApp();
  useProvider(fake.baseURL());
  const std::string sid = session();
  const size_t asked = fake.Requests().size();
  const std::string config = ReadFileOrEmpty(base_.Sub("ai_bridge/config.json"));
  const std::string secrets = ReadFileOrEmpty(base_.Sub("ai_bridge/secrets.json"));
  app_->shutdown();
  for (auto [op, args] : kForwards) {
    if (!args.empty() && args[0] == "s") args[0] = sid;
    EXPECT_EQ(err(op, args), kAppShuttingDown) << op;
  }
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("ai_bridge/config.json")), config);
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("ai_bridge/secrets.json")), secrets);
  EXPECT_EQ(fake.Requests().size(), asked);
  EXPECT_EQ(*service().CountUsageLogs(), 0);
}

TEST_F(AIBridgeOperationsTest, RecordsPassThroughAndKeysNeverComeBack) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));
  makeApp();
  useProvider(fake.baseURL());

  // The view tells that a key is stored, never the key, and is the service's own record.
  json view = ok("AIBridgeGetConfig");
  EXPECT_EQ(view, json(ai_bridge::toJSON(*service().ConfigView())));
  EXPECT_EQ(view.dump().find("\"k\""), std::string::npos);
  bool found = false;
  for (const auto& p : view["providers"]) {
    if (p["id"] != "fake") continue;
    found = true;
    EXPECT_EQ(p["configured"], true);
    EXPECT_FALSE(p.contains("apiKey"));
  }
  EXPECT_TRUE(found);
  ok("AIBridgeSetProviderKey", json::array({"fake", "sk-very-secret-value"}));
  EXPECT_EQ(ok("AIBridgeGetConfig").dump().find("sk-very-secret-value"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("ai_bridge/secrets.json")).find("sk-very-secret-value"), std::string::npos);

  // A configuration saved as the view gave it comes back byte-equal.
  json saved = ok("AIBridgeSaveConfig", json::array({view}));
  EXPECT_EQ(saved.dump(), view.dump());

  // Decoding refuses a wrong type naming the operation and the argument; nothing is stored.
  const std::string before = ReadFileOrEmpty(base_.Sub("ai_bridge/config.json"));
  EXPECT_EQ(err("AIBridgeSaveConfig", json::array({"cfg"})), "AIBridgeSaveConfig: argument 1 must be an object, got string");
  EXPECT_TRUE(err("AIBridgeSaveConfig", json::array({{{"enabled", "yes"}}})).starts_with("AIBridgeSaveConfig: argument 1: "));
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("ai_bridge/config.json")), before);
  EXPECT_EQ(err("AIBridgeListUsageLogs", json::array({"10"})), "AIBridgeListUsageLogs: argument 1 must be an integer, got string");

  // The service's own refusals come back as they are.
  EXPECT_EQ(err("AIBridgeSetProviderKey", json::array({"fake", "  "})), "API Key 不能为空");
  ok("AIBridgeClearProviderKey", json::array({"fake"}));
  for (const auto& p : ok("AIBridgeGetConfig")["providers"]) {
    if (p["id"] == "fake") {
      EXPECT_EQ(p["configured"], false);
    }
  }
}

TEST_F(AIBridgeOperationsTest, TestsReportTheirOutcomeInsideTheResult) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));
  makeApp();
  useProvider(fake.baseURL());
  json passed = ok("AIBridgeTestProvider", json::array({"fake"}));
  EXPECT_EQ(passed["success"], true) << passed.dump();

  // A provider at a closed port, and a feature mapped to nothing usable: failures inside
  // the record, never an error of the operation.
  json cfg = ok("AIBridgeGetConfig");
  const int closed = quarnel::testing::FreeLoopbackPort();
  cfg["providers"].push_back({{"id", "gone"}, {"type", "openai-compatible"}, {"name", "Gone"},
                              {"baseUrl", "http://127.0.0.1:" + std::to_string(closed) + "/v1"}, {"timeoutMs", 5000}});
  cfg["providers"].push_back({{"id", "keyless"}, {"type", "openai-compatible"}, {"name", "Keyless"},
                              {"baseUrl", fake.baseURL()}, {"timeoutMs", 5000}});
  cfg["featureMapping"]["ai.vision.analyze"] = {{"enabled", true}, {"providerId", "keyless"}, {"model", "v"}, {"endpoint", ""}};
  ok("AIBridgeSaveConfig", json::array({cfg}));
  ok("AIBridgeSetProviderKey", json::array({"gone", "k"}));
  struct Case {
    std::string op, arg;
  };
  for (const Case& c : {Case{"AIBridgeTestProvider", "gone"}, Case{"AIBridgeTestProvider", "nobody"},
                        Case{"AIBridgeVerifyFeatureConfig", "ai.vision.analyze"},
                        Case{"AIBridgeVerifyFeatureConfig", "ai.nothing"}}) {
    auto r = call(c.op, json::array({c.arg}));
    ASSERT_TRUE(r.has_value()) << c.op << " " << c.arg << ": " << r.error().text();
    EXPECT_EQ((*r)["success"], false) << c.op << " " << c.arg << ": " << r->dump();
  }
  // The test state the failure left is stored with the provider.
  for (const auto& p : ok("AIBridgeGetConfig")["providers"]) {
    if (p["id"] == "gone") {
      EXPECT_EQ(p.value("lastStatus", ""), "failed") << p.dump();
    }
  }
}

TEST_F(AIBridgeOperationsTest, AppCallsReachTheProviderUnderTheirSession) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));
  makeApp();
  useProvider(fake.baseURL());
  const std::string sid = session();

  // Not yet allowed: the check asks the user; an unknown session is the bridge's coded error.
  json check = ok("AIBridgeCheckPermission", json::array({sid, "ai.text.generate"}));
  EXPECT_EQ(check, json(ai_bridge::toJSON(service().CheckPermission(sid, "ai.text.generate"))));
  EXPECT_EQ(check["needsPrompt"], true) << check.dump();
  auto unknown = call("AIBridgeTextGenerate", json::array({"no-session", {{"messages", {{{"role", "user"}, {"content", "x"}}}}}}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().code().starts_with("AI_")) << unknown.error().text();

  ok("AIBridgeAllowOnce", json::array({sid, "ai.text.generate"}));
  fake.Script(json::parse(R"([{"json": {"choices": [{"message": {"role": "assistant", "content": "stub text"}}]}}])"));
  json reply = ok("AIBridgeTextGenerate", json::array({sid, {{"messages", {{{"role", "user"}, {"content", "  spaced  "}}}}}}));
  EXPECT_EQ(reply["text"], "stub text");
  auto requests = fake.Requests();
  ASSERT_FALSE(requests.empty());
  json sent = json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(sent["messages"][0]["content"], "spaced");  // the bridge's own trimming
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(requests.back()["headers"]["Authorization"], "Bearer k");

  // The usage log lists the call under the app.
  json logs = ok("AIBridgeListUsageLogs", json::array({10}));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["appId"], "demo.app");
  EXPECT_EQ(ok("AIBridgeCountUsageLogs"), json(*service().CountUsageLogs()));
  ok("AIBridgeClearUsageLogs");
  EXPECT_EQ(ok("AIBridgeCountUsageLogs"), 0);
}

TEST_F(AIBridgeOperationsTest, AGenerationInFlightEndsWithTheBridgeCancellationAtShutdown) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));
  makeApp();
  useProvider(fake.baseURL());
  const std::string sid = session();
  ok("AIBridgeSetAppPermission", json::array({"demo.app", "ai.text.generate", "allow"}));
  // The provider holds its answer far beyond the provider's own time-out.
  fake.Script(json::parse(R"([{"delayMs": 600000}])"));
  const size_t before = fake.Requests().size();
  auto pending = std::async(std::launch::async, [&] {
    return call("AIBridgeTextGenerate", json::array({sid, {{"messages", {{{"role", "user"}, {"content", "wait"}}}}}}));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fake.Requests().size() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(fake.Requests().size(), before) << "the provider was never asked";
  app_->shutdown();
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  // Ended by the application's token: the provider's time-out would read AI_TIMEOUT.
  EXPECT_EQ(got.error().code(), "AI_PROVIDER_ERROR") << got.error().text();
}

// Polls the trial through the operation until it ends (or the long deadline passes).
json trialEnd(const std::function<json(const std::string&)>& get, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  json trial = get(id);
  while (!ai_bridge::aiBridgeSmokeTerminal(trial.value("status", "")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    trial = get(id);
  }
  return trial;
}

TEST_F(AIBridgeOperationsTest, TrialsAnswerAtOnceAndRunOnUnderTheApplicationToken) {
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(base_.Sub("requests.jsonl")));
  makeApp();
  useProvider(fake.baseURL());
  auto get = [this](const std::string& id) { return ok("AIBridgeGetFeatureSmokeTest", json::array({id})); };

  // A trial that the provider answers: followed to its end, its image in the store.
  fake.Script(json::array({{{"forPath", "/v1/images/generations"}, {"json", {{"data", {{{"b64_json", Base64Encode(ai_bridge::testing::tinyPNG())}}}}}}}}));
  json started = ok("AIBridgeStartFeatureSmokeTest", json::array({"ai.image.generate"}));
  EXPECT_EQ(started["status"], "queued") << started.dump();
  EXPECT_EQ(started["messageKey"], "ai.smoke.message.queued");
  json done = trialEnd(get, started["id"]);
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["progress"], 100);
  EXPECT_TRUE(fileExists(done.value("resultPath", ""))) << done.dump();

  // A trial the provider holds: cancelled through the operation.
  fake.Script(json::array({{{"forPath", "/v1/images/generations"}, {"delayMs", 600000}}}));
  json held = ok("AIBridgeStartFeatureSmokeTest", json::array({"ai.image.generate"}));
  json canceling = ok("AIBridgeCancelFeatureSmokeTest", json::array({held["id"]}));
  EXPECT_TRUE(canceling["status"] == "canceling" || canceling["status"] == "canceled") << canceling.dump();
  EXPECT_EQ(trialEnd(get, held["id"])["status"], "canceled");

  // A trial in flight when the program quits ends with the application's token.
  fake.Script(json::array({{{"forPath", "/v1/images/generations"}, {"delayMs", 600000}}}));
  json last = ok("AIBridgeStartFeatureSmokeTest", json::array({"ai.image.generate"}));
  AIBridgeService& bridge = service();
  app_->shutdown();
  json ended = trialEnd([&](const std::string& id) { return json(ai_bridge::toJSON(*bridge.GetFeatureSmokeTest(id))); }, last["id"]);
  EXPECT_EQ(ended["status"], "canceled") << ended.dump();
  EXPECT_EQ(err("AIBridgeGetFeatureSmokeTest", json::array({last["id"]})), kAppShuttingDown);
}

}  // namespace
}  // namespace quarnel::app
