// A Canvas service over a private home folder with its MCP server enabled on a free loopback
// port, and steps of the official TypeScript SDK client run against that server: the fixture
// the Canvas MCP tests that drive the server with the SDK client derive from.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/server_test_peer.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// How CanvasSDKClientTest opens the service and sets up its MCP server.
struct CanvasSDKClientSetup {
  // The level the server grants (5: Workspace Write); 0 keeps the configuration's own.
  int permissionLevel = 5;
  // Confirmed Full Access: level 6 with the current consent, whatever permissionLevel says.
  bool fullAccess = false;
  // The service keeps time by the fixture's clock_, which moves only when advanced.
  bool fakeClock = false;
  // The test opens the service itself with openService(), once what it needs first is up.
  bool openLater = false;
};

// How one run of the SDK client goes.
struct CanvasSDKRunOptions {
  // The client skips the remaining steps after a failed one.
  bool stopOnError = true;
  // The limit of the whole run; 0 leaves the driver's own.
  int timeoutMs = 0;
  // Every step must succeed (a failed one fails the test, with the driver's output).
  bool expectOk = true;
  // How much of the driver's output that failure shows.
  size_t shownChars = std::string::npos;
};

class CanvasSDKClientTest : public ::testing::Test {
 protected:
  explicit CanvasSDKClientTest(const CanvasSDKClientSetup& setup = {}) : setup_(setup) {
    if (!setup_.openLater) openService();
  }
  ~CanvasSDKClientTest() override { closeService(); }

  // Opens the service over home/base with `options` (and the fake clock when the set-up asks
  // for it), puts its MCP server on a free loopback port and enables it as the set-up says.
  void openService(CanvasServiceOptions options = {}) {
    if (setup_.fakeClock) options.clock = &clock_;
    auto made = NewCanvasService(home_.Sub("base"), &sink_, options);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service_ = std::move(*made);
    MCPServerTestPeer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
    if (setup_.fullAccess) {
      setFullAccess(true);
      return;
    }
    const int level = setup_.permissionLevel;
    MCPServerTestPeer::configure(*service_, [level](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
      if (level > 0) c.PermissionLevel = level;
    });
  }
  // Closes the service and drops it; a second call does nothing.
  void closeService() {
    if (!service_) return;
    (void)service_->Close();
    service_.reset();
  }
  // Confirms Full Access (level 6 with the current consent) or withdraws it (level 5).
  void setFullAccess(bool on) {
    MCPServerTestPeer::configure(*service_, [on](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
      c.PermissionLevel = on ? 6 : 5;
      c.FullAccessConfirmed = on;
      c.FullAccessConsentVersion = on ? 2 : 0;
      c.FullAccessConfirmedAt = on ? "2026-01-02T03:04:05Z" : "";
    });
  }

  // The server's MCP endpoint on its current port.
  std::string mcpURL() const { return fmt::format("http://127.0.0.1:{}/mcp", service_->mcpConfig().CurrentPort); }
  // The step that connects `client` to the endpoint with the settings token, sending
  // `moreHeaders` beside the Authorization header.
  json connectStep(const std::string& client = "a", const json& moreHeaders = json::object()) const {
    json headers = moreHeaders;
    headers["Authorization"] = "Bearer " + service_->mcpConfig().Token;
    return {{"op", "connect"}, {"client", client}, {"url", mcpURL()}, {"headers", std::move(headers)}};
  }
  // A call of the tool by client "a"; `timeoutMs` above 0 limits this call.
  static json call(const std::string& name, json args, int timeoutMs = 0) {
    json step = {{"op", "callTool"}, {"client", "a"}, {"name", name}, {"arguments", std::move(args)}};
    if (timeoutMs > 0) step["timeoutMs"] = timeoutMs;
    return step;
  }
  // Runs the steps after the connect step on one fresh client; every step's result in order,
  // the connect step's first, or none when the driver could not run (which fails the test).
  json run(json steps, const CanvasSDKRunOptions& options = {}) {
    json all = json::array({connectStep()});
    for (auto& s : steps) all.push_back(std::move(s));
    json scenario = {{"steps", std::move(all)}};
    if (!options.stopOnError) scenario["stopOnError"] = false;
    if (options.timeoutMs > 0) scenario["timeoutMs"] = options.timeoutMs;
    auto out = mcp::testing::RunDriver(scenario);
    EXPECT_TRUE(out.has_value()) << out.error().text();
    if (!out) return json::array();
    if (options.expectOk) {
      EXPECT_EQ((*out)["ok"], true) << out->dump(2).substr(0, options.shownChars);
    }
    return (*out)["results"];
  }
  // run() with one call a pair of tool name and arguments.
  json calls(const std::vector<std::pair<std::string, json>>& list, const CanvasSDKRunOptions& options = {}) {
    json steps = json::array();
    for (const auto& [name, args] : list) steps.push_back(call(name, args));
    return run(std::move(steps), options);
  }
  // The structured content of a call that succeeded (a failed call fails the test).
  static json structured(const json& step) {
    EXPECT_FALSE(step["result"].value("isError", false)) << step.dump();
    return step["result"].value("structuredContent", json());
  }

  CanvasSDKClientSetup setup_;
  quarnel::testing::TempDir home_;
  quarnel::testing::ScopedEnv homeEnv_{"HOME", home_.path()};
  FakeClock clock_{std::chrono::system_clock::now()};
  quarnel::testing::RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
};

}  // namespace quarnel::canvas
