// A Canvas service with its MCP server on a free loopback port and confirmed Full Access, a
// thread that approves every connector call the user is asked about, and steps run by the
// official TypeScript SDK client against the server.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "canvas/canvas_service.h"
#include "canvas/mcp/server_test_peer.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

class ConnectorMCPTest : public ::testing::Test {
 protected:
  ConnectorMCPTest() : homeEnv_("HOME", home_.path()) {
    auto made = NewCanvasService(home_.Sub("base"), &sink_, {});
    if (!made) ADD_FAILURE() << made.error().text();
    service_ = std::move(*made);
    MCPServerTestPeer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
    SetFullAccess(true);
  }
  ~ConnectorMCPTest() override {
    stopApprover_ = true;
    if (approver_.joinable()) approver_.join();
    if (service_) (void)service_->Close();
  }
  void SetFullAccess(bool on) {
    MCPServerTestPeer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
      c.PermissionLevel = on ? 6 : 5;
      c.FullAccessConfirmed = on;
      c.FullAccessConsentVersion = on ? 2 : 0;
      c.FullAccessConfirmedAt = on ? "2026-01-02T03:04:05Z" : "";
    });
  }
  // Approves every connector call the user is asked about, through the interface's row.
  void StartApprover() {
    approver_ = std::thread([this] {
      while (!stopApprover_) {
        for (const auto& a : service_->pendingConnectorApprovals()) {
          (void)service_->ResolveConnectorApproval(a.ID, true);
          ++approved_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  json run(json steps, bool allOk = true) {
    const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
    json all = json::array({{{"op", "connect"},
                             {"client", "a"},
                             {"url", fmt::format("http://127.0.0.1:{}/mcp", cfg.CurrentPort)},
                             {"headers", {{"Authorization", "Bearer " + cfg.Token}}}}});
    for (auto& s : steps) all.push_back(std::move(s));
    auto out = mcp::testing::RunDriver(json{{"steps", all}, {"timeoutMs", 240000}});
    EXPECT_TRUE(out.has_value()) << out.error().text();
    if (!out) return json::array();
    if (allOk) {
      EXPECT_EQ((*out)["ok"], true) << out->dump(2);
    }
    return (*out)["results"];
  }
  static json call(const std::string& name, json args) {
    return {{"op", "callTool"}, {"client", "a"}, {"name", name}, {"arguments", std::move(args)}, {"timeoutMs", 120000}};
  }
  static json structured(const json& step) {
    EXPECT_FALSE(step["result"].value("isError", false)) << step.dump();
    return step["result"].value("structuredContent", json());
  }

  quarnel::testing::TempDir home_;
  quarnel::testing::ScopedEnv homeEnv_;
  quarnel::testing::RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
  std::thread approver_;
  std::atomic<bool> stopApprover_{false};
  std::atomic<int> approved_{0};
};

}  // namespace quarnel::canvas
