// Shared pieces of the AI bridge tests: the python3 fake provider on loopback, a bridge on
// a temporary base directory with its own secret store and a fake clock, and fixture apps
// installed where the package manager finds them.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_bridge/ai_bridge_service.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/time.h"
#include "packages/package_manager.h"
#include "testlib/ready_child.h"
#include "testlib/test_support.h"

namespace quarnel::ai_bridge::testing {

inline std::string sourceDir() {
  const char* s = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return s ? s : ".";
}

// The fake provider process. Start() answers why it could not start ("" when it runs).
class FakeProvider {
 public:
  ~FakeProvider() { Stop(); }

  std::string Start(const std::string& recordPath) {
    record_ = recordPath;
    auto python = LookPath("python3");
    if (!python) return "python3 is not installed";
    proc::SpawnOptions o;
    o.path = *python;
    o.argv = {"python3", sourceDir() + "/tests/ai_bridge/fake_provider.py", recordPath};
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return "cannot start the fake provider: " + child.error().text();
    child_ = std::make_unique<proc::Child>(std::move(*child));
    // Wait for the READY line (the ports are bound by then).
    std::string line;
    if (auto why = quarnel::testing::readReadyLine(*child_, line, "the fake provider"); !why.empty()) return why;
    if (std::sscanf(line.c_str(), "READY %d %d", &port_, &second_) != 2) return "unexpected line: " + line;
    return "";
  }

  void Stop() { quarnel::testing::stopChild(child_); }

  int port() const { return port_; }
  int secondPort() const { return second_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Queues scripted answers.
  void Script(const json& answers) {
    net::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/__script";
    r.body = answers.dump();
    auto resp = net::DoRequest(r);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(resp->status, 204);
  }

  // Every request recorded so far, in arrival order.
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty(record_), "\n")) {
      if (!TrimSpace(line).empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  std::string record_;
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
  int second_ = 0;
};

// A fixture app's manifest: AI features declared both as capabilities and permissions.
inline json appManifest(const std::string& appId, const std::string& name, const std::vector<std::string>& features,
                        const std::vector<std::string>& extraPermissions = {}) {
  json j{{"schemaVersion", 1},
         {"appId", appId},
         {"name", name},
         {"version", "1.0.0"},
         {"entry", "index.html"},
         {"commands", {{"run", {{"executable", "python3"}, {"baseArgs", {"main.py"}}}}}}};
  std::vector<std::string> perms = features;
  perms.insert(perms.end(), extraPermissions.begin(), extraPermissions.end());
  if (!features.empty()) j["capabilities"] = {{"ai", {{"features", features}}}};
  if (!perms.empty()) j["permissions"] = perms;
  return j;
}

// A 1x1 PNG.
inline std::string tinyPNG() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// A bridge on a temporary base directory, with a secret store of its own and a fake clock.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : clock(SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9))),
        packages(base.path()),
        sealing(std::make_shared<BridgeSealingSecret>(SecretStore(store.Sub("secret-store")))) {
    AIBridgeOptions o;
    o.clock = &clock;
    o.sealing = sealing;
    o.apiBaseURL = "https://ai-api.quarnel.invalid/v1";
    bridge = std::make_unique<AIBridgeService>(base.path(), &packages, o);
  }

  void InstallApp(const std::string& appId, const std::string& name, const std::vector<std::string>& features,
                  const std::vector<std::string>& extraPermissions = {}) {
    quarnel::testing::WriteFileOrDie(base.Sub("apps/" + appId + "/app.json"),
                                     appManifest(appId, name, features, extraPermissions).dump());
  }

  // Points text and vision at the fake provider with key "k".
  void UseProvider(const FakeProvider& fake, int64_t timeoutMs = 0) {
    auto cfg = bridge->readConfig();
    ASSERT_TRUE(cfg) << cfg.error().text();
    AIBridgeProvider p;
    p.id = "fake";
    p.type = "openai-compatible";
    p.name = "Fake";
    p.baseUrl = fake.baseURL();
    p.timeoutMs = timeoutMs;
    AIBridgeProvider v = p;
    v.id = "fake-vision";
    cfg->providers.push_back(p);
    cfg->providers.push_back(v);
    cfg->featureMapping["ai.text.generate"].providerId = "fake";
    cfg->featureMapping["ai.text.generate"].model = "m1";
    cfg->featureMapping["ai.vision.analyze"].providerId = "fake-vision";
    cfg->featureMapping["ai.vision.analyze"].model = "v1";
    auto saved = bridge->SaveConfig(*cfg);
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(bridge->SetProviderKey("fake", "k"));
    ASSERT_TRUE(bridge->SetProviderKey("fake-vision", "k"));
  }

  // Changes the stored configuration in place.
  template <class Fn>
  void EditConfig(Fn fn) {
    auto cfg = bridge->readConfig();
    ASSERT_TRUE(cfg) << cfg.error().text();
    fn(*cfg);
    auto saved = bridge->SaveConfig(*cfg);
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // An app with text and vision allowed, and a session of it.
  std::string AllowedSession(const std::string& appId = "demo.app") {
    InstallApp(appId, "Demo", {"ai.text.generate", "ai.vision.analyze"});
    EXPECT_TRUE(bridge->SetAppPermission(appId, "ai.text.generate", "allow"));
    EXPECT_TRUE(bridge->SetAppPermission(appId, "ai.vision.analyze", "allow"));
    return bridge->StartSession(appId);
  }

  static TextGenerateRequest Say(const std::string& text) {
    TextGenerateRequest r;
    r.messages = {{"user", text}};
    return r;
  }

  quarnel::testing::TempDir base;
  quarnel::testing::TempDir store;
  FakeClock clock;
  packages::PackageManager packages;
  std::shared_ptr<BridgeSealingSecret> sealing;
  std::unique_ptr<AIBridgeService> bridge;
};

// A bridge test with the fake provider running.
class ProviderTest : public BridgeTest {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(fake.Start(base.Sub("requests.jsonl")));
    UseProvider(fake);
  }
  FakeProvider fake;
};

}  // namespace quarnel::ai_bridge::testing
