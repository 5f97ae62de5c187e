// A Canvas service with its MCP server on a free loopback port and confirmed Full Access, a
// thread that approves every connector call the user is asked about, and steps run by the
// official TypeScript SDK client against the server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "canvas/mcp/sdk_client_fixture.h"

namespace quarnel::canvas {

class ConnectorMCPTest : public CanvasSDKClientTest {
 protected:
  ConnectorMCPTest() : CanvasSDKClientTest({.fullAccess = true}) {}
  ~ConnectorMCPTest() override {
    stopApprover_ = true;
    if (approver_.joinable()) approver_.join();
  }
  // Approves every connector call the user is asked about, through the interface's row.
  void StartApprover() {
    approver_ = std::thread([this] {
      while (!stopApprover_) {
        for (const auto& a : service_->connectorGate().pendingConnectorApprovals()) {
          (void)service_->connectorGate().ResolveConnectorApproval(a.ID, true);
          ++approved_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Connector runs take up to four minutes, and each call up to two.
  json run(json steps, bool allOk = true) {
    return CanvasSDKClientTest::run(std::move(steps), {.timeoutMs = 240000, .expectOk = allOk});
  }
  static json call(const std::string& name, json args) {
    return CanvasSDKClientTest::call(name, std::move(args), 120000);
  }

  std::thread approver_;
  std::atomic<bool> stopApprover_{false};
  std::atomic<int> approved_{0};
};

}  // namespace quarnel::canvas
