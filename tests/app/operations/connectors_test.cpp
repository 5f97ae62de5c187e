// The connector runtime at program start: the App's start-up with a real engine refreshes
// the registry (a Python registry on a loopback port), and only with confirmed Full Access
// connects the auto-start instance (the reference MCP server over stdio), whose tools the
// official TypeScript SDK client then lists on the Canvas MCP server.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "client_test_support.h"
#include "connectors/connector_manager.h"
#include "engine/engine.h"
#include "mcp_test_server.h"
#include "registry_fixture.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
// The start-up connector task is the service's own; the test waits for its end through it.
struct CanvasServiceTestPeer {
  // Both tests call this after startup() and before they read the manager's registry or runtime
  // state. The connector work runs as a task of its own, so without the join the assertions could
  // look at a refresh or a connect that is still under way.
  static void joinConnectorRuntimeTask(CanvasService& s) { s.joinConnectorRuntimeTask(); }
};
}  // namespace quarnel::canvas

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Answers the first reason why the reference server cannot be started, or an empty string when
// nothing stands in the way. Node is checked as well because NodePath() becomes the command of the
// catalog entry, where an empty value would start nothing.
std::string EverythingMissing() {
  if (std::string why = mcp::testing::EverythingUnavailable(); !why.empty()) return why;
  return mcp::testing::NodePath().empty() ? "node is not installed" : "";
}

// The same start-up runs twice, and the two runs differ in nothing but the Full Access keys of the
// saved config. A difference in connector state between them can therefore be put down to those
// keys.
TEST(AppConnectorRuntime, StartupRefreshesTheRegistryAndAutoStartsOnlyWithFullAccess) {
  REQUIRE_COMPONENT(connectors::testing::RegistryFixtureUnavailable());
  REQUIRE_COMPONENT(EverythingMissing());
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  for (bool fullAccess : {true, false}) {
    SCOPED_TRACE(fullAccess ? "with Full Access" : "without Full Access");
    // Declared inside the loop so that each pass has its own base folder. The connectedAt saved by
    // the first pass would otherwise still be on disk when the second pass expects it to be empty.
    TempDir tmp;
    ScopedEnv home("HOME", tmp.Sub("home"));
    connectors::testing::RegistryFixture registry(tmp);
    ASSERT_TRUE(registry.up());
    // The id "every" ties the pieces together: it is the key of the saved instance below, the
    // argument of runtime(), and part of the tool name cx_every__echo.
    const json entry = {{"id", "every"},
                        {"name", "Everything"},
                        {"enabled", true},
                        {"transport", "stdio"},
                        {"version", "1.0.0"},
                        {"command", mcp::testing::NodePath()},
                        {"args", {mcp::testing::EverythingDir() + "/dist/index.js", "stdio"}},
                        {"rolloutPercentage", 100}};
    // The route and the URL variable have to be in place before startup(), because the start-up
    // task fetches the catalog without any further call from the test.
    registry.Routes({{"/catalog", {{"body", connectors::testing::RegistryFixture::Envelope({{"items", {entry}}})}}}});
    ScopedEnv registryURL(connectors::kConnectorRegistryURLEnv, registry.Url("/catalog"));

    // Chosen up front so that the test knows which port to expect. The wait further down compares
    // CurrentPort with this exact number, so a server that settled on another port would not
    // satisfy it.
    const int mcpPort = quarnel::testing::FreeLoopbackPort();
    json config = {{"enabled", true}, {"preferredPort", mcpPort}, {"autoApprove", true}};
    // Without Full Access the four keys are left out altogether instead of being written as false.
    if (fullAccess) {
      config["permissionLevel"] = 6;
      config["fullAccessConfirmed"] = true;
      config["fullAccessConsentVersion"] = 2;
      config["fullAccessConfirmedAt"] = FormatRFC3339(SystemClock().Now());
    }
    WriteFileOrDie(tmp.Sub("base/canvas/state.json"), json{{"schemaVersion", 2}, {"config", config}}.dump());
    const std::string connectors = tmp.Sub("base/canvas/connectors");
    // Written with autoStart true in both passes, and before the app is created. The instance asks
    // to be started each time, which leaves the permission as the deciding factor.
    WriteFileOrDie(connectors + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", {{"every", {{"enabled", true}, {"autoStart", true}}}}}}.dump());

    auto app = NewApp("", {}, AppOptions{realEngineAt(tmp.Sub("base"))});
    TestShell shell;
    app->startup(&shell);
    auto eng = app->requireEngine();
    ASSERT_TRUE(eng.has_value()) << eng.error().text();
    auto* manager = (*eng)->Canvas->connectorManager();
    ASSERT_NE(manager, nullptr);

    // The start-up task ends by itself: after the refresh, and with Full Access after the
    // auto-start's connect.
    canvas::CanvasServiceTestPeer::joinConnectorRuntimeTask(*(*eng)->Canvas);
    // These checks are outside any condition on fullAccess: the registry refresh is expected in
    // both passes, and just the connect depends on the permission.
    EXPECT_EQ(manager->registrySource(), "remote");
    EXPECT_EQ(manager->registryError(), "");
    EXPECT_FALSE(ReadFileOrEmpty(connectors + "/registry/catalog.json").empty());
    ASSERT_FALSE(registry.Requests().empty());
    auto rt = manager->runtime("every");
    ASSERT_TRUE(rt.has_value());
    // Compares two booleans, so the pass without Full Access accepts any state other than
    // "connected" and does not pin down which one it is.
    EXPECT_EQ(rt->State == "connected", fullAccess) << rt->State << " " << rt->Detail;
    EXPECT_EQ(rt->Client != nullptr, fullAccess);

    if (fullAccess) {
      // The join above covers the connector task alone. The Canvas MCP server's port is polled
      // separately, since the driver needs a listening server before its first step.
      ASSERT_TRUE(mcp::testing::WaitUntil([&] { return (*eng)->Canvas->mcpConfig().CurrentPort == mcpPort; }, 60s));
      // The config file written above holds no token, so the bearer token has to come from the
      // running service.
      const auto cfg = (*eng)->Canvas->mcpConfig();
      json scenario = {
          {"timeoutMs", 120000},
          {"steps", json::array({{{"op", "connect"},
                                  {"client", "a"},
                                  {"url", "http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp"},
                                  {"headers", {{"Authorization", "Bearer " + cfg.Token}}}},
                                 {{"op", "listTools"}, {"client", "a"}}})}};
      auto out = mcp::testing::RunDriver(scenario);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      ASSERT_EQ((*out)["ok"], true) << out->dump(2);
      std::set<std::string> names;
      // Results follow the order of the scenario's steps: index 0 is the connect, index 1 the
      // listTools.
      for (const auto& t : (*out)["results"][1]["tools"]) names.insert(t["name"].get<std::string>());
      EXPECT_TRUE(names.contains("cx_every__echo"));
    }
    app->shutdown();
    // The saved record agrees: only the run with Full Access ever connected.
    auto saved = ParseJSON(ReadFileOrEmpty(connectors + "/state.json"));
    ASSERT_TRUE(saved);
    // A missing connectedAt reads as an empty string through value(). With Full Access, empty()
    // must be false, which equals !true; without it, empty() must be true.
    EXPECT_EQ((*saved)["instances"]["every"].value("connectedAt", "").empty(), !fullAccess) << saved->dump();
  }
}

// Through the operation table, as the page calls it: under confirmed Full Access the
// reference MCP server of the registry is connected and the answer is the snapshot with its
// tools; a connect in progress runs under the application's life, not the call's.
TEST(AppConnectorOperations, ConnectAnswersTheSnapshotWithTheConnectorsTools) {
  // No driver is required here, because the tools are read from the operation's answer and not
  // through the SDK client.
  REQUIRE_COMPONENT(connectors::testing::RegistryFixtureUnavailable());
  REQUIRE_COMPONENT(EverythingMissing());
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  connectors::testing::RegistryFixture registry(tmp);
  ASSERT_TRUE(registry.up());
  const json entry = {{"id", "every"},
                      {"name", "Everything"},
                      {"enabled", true},
                      {"transport", "stdio"},
                      {"version", "1.0.0"},
                      {"command", mcp::testing::NodePath()},
                      {"args", {mcp::testing::EverythingDir() + "/dist/index.js", "stdio"}},
                      {"rolloutPercentage", 100}};
  registry.Routes({{"/catalog", {{"body", connectors::testing::RegistryFixture::Envelope({{"items", {entry}}})}}}});
  ScopedEnv registryURL(connectors::kConnectorRegistryURLEnv, registry.Url("/catalog"));
  // The config has enabled set to false and no connectors state file is written, so no saved
  // instance asks for auto-start. The connect is still expected to succeed on the Full Access keys
  // and the catalog entry.
  json config = {{"enabled", false},
                 {"permissionLevel", 6},
                 {"fullAccessConfirmed", true},
                 {"fullAccessConsentVersion", 2},
                 {"fullAccessConfirmedAt", FormatRFC3339(SystemClock().Now())}};
  WriteFileOrDie(tmp.Sub("base/canvas/state.json"), json{{"schemaVersion", 2}, {"config", config}}.dump());

  auto app = NewApp("", {}, AppOptions{realEngineAt(tmp.Sub("base"))});
  TestShell shell;
  app->startup(&shell);
  auto eng = app->requireEngine();
  ASSERT_TRUE(eng.has_value()) << eng.error().text();
  // Waits for the start-up refresh to end, so that it does not overlap with the explicit refresh
  // requested below.
  canvas::CanvasServiceTestPeer::joinConnectorRuntimeTask(*(*eng)->Canvas);
  // The table is taken once and used again after shutdown() while app is still alive, so the last
  // call goes through the same bound functions as the earlier ones.
  OperationTable ops = app->Bindings();

  auto refreshed = ops["CanvasRefreshConnectorRegistry"](json::array());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ((*refreshed)["registrySource"], "remote") << refreshed->dump();
  auto connected = ops["CanvasConnectConnector"](json::array({"every"}));
  ASSERT_TRUE(connected) << connected.error().text();
  const json* every = nullptr;
  for (const auto& item : (*connected)["items"]) {
    // Matches on instanceId and falls back to id when an item has none. The pointer refers into
    // *connected, which must therefore outlive every use of it.
    if (item.value("instanceId", item.value("id", "")) == "every") every = &item;
  }
  ASSERT_NE(every, nullptr) << connected->dump();
  EXPECT_EQ((*every)["state"], "connected") << every->dump();
  EXPECT_GT((*every)["toolsCount"].get<int>(), 0) << every->dump();
  std::set<std::string> tools;
  // The snapshot lists a tool under the connector's own name, "echo", without the cx_every__
  // prefix that it carries on the Canvas MCP server.
  for (const auto& t : every->value("tools", json::array())) tools.insert(t.value("name", ""));
  EXPECT_TRUE(tools.contains("echo")) << every->dump();

  auto disconnected = ops["CanvasDisconnectConnector"](json::array({"every"}));
  ASSERT_TRUE(disconnected) << disconnected.error().text();
  app->shutdown();
  // After shutdown every forward answers the exit.
  auto late = ops["CanvasConnectConnector"](json::array({"every"}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kAppShuttingDown);
}

}  // namespace
}  // namespace quarnel::app
