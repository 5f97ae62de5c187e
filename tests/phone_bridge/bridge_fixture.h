// A phone bridge service on loopback with a fake clock, a fake interface list and an
// event recorder, and a small HTTP client for its LAN server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net/http_client.h"
#include "phone_bridge/phone_bridge_service.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge::testing {

// A port that was free a moment ago, with the next one free too.
int FreePortPair();
// A loopback UDP port that was free a moment ago.
int FreeUdpPort();

class BridgeFixture : public ::testing::Test {
 protected:
  BridgeFixture();
  ~BridgeFixture() override;

  // The options the service gets: the fake clock, the interface list below, no route.
  PhoneBridgeOptions options();
  // Makes the service (after any config.json the test wrote).
  void start();
  // Enables the bridge on `port` (a free one when 0) and waits for nothing: SaveConfig
  // returns once the server runs.
  PhoneBridgeSnapshot enable(int port = 0, bool autoSwitch = false);
  void writeConfig(const json& config);
  json readConfig();
  // Replaces what the fake interface list returns.
  void setInterfaces(std::vector<NetInterface> interfaces);

  struct Answer {
    int status = 0;
    std::string body;
    net::Headers headers;
    quarnel::json j() const;
  };
  // A request to the LAN server on loopback; `target` is the path and query.
  Answer http(const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Binds the current session; returns the bind answer.
  Answer bind(const std::string& sid, const std::string& token, const json& extra = json::object(),
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits until "phone-bridge:connected" number connectedBefore+1 and a state after it came.
  bool waitForBindEvents(size_t connectedBefore);
  // Binds the live session and returns its access token (after its events).
  std::string bindLive();
  PhoneBridgeSession session() { return service->Snapshot().session; }
  // sid and token of the live session, from its QR address.
  std::pair<std::string, std::string> sidAndBindToken();

  // Changes the options before the service is made (shorter stream timings, for example).
  std::function<void(PhoneBridgeOptions&)> tuneOptions;

  quarnel::testing::TempDir home;
  quarnel::testing::TempDir base;
  std::unique_ptr<quarnel::testing::ScopedEnv> homeEnv;
  quarnel::testing::RecordingSink sink;
  FakeClock clock;
  std::unique_ptr<PhoneBridgeService> service;
  int port = 0;

 private:
  std::mutex interfacesMu_;
  std::vector<NetInterface> interfaces_;
};

NetInterface Interface(std::string name, std::vector<std::string> ips);

}  // namespace quarnel::phone_bridge::testing
