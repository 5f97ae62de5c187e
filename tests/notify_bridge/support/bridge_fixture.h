// A notification bridge in a temporary base folder, with its own sealing secret, a fake
// clock and a recording sink.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sealed_secret.h"
#include "base/secret_store.h"
#include "base/time.h"
#include "notify_bridge/notification_bridge_service.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::notify_bridge {

// 2026-12-17T08:00:00Z
inline SystemTime bridgeTestStart() { return std::chrono::system_clock::from_time_t(1797494400); }

struct BridgeFixture {
  explicit BridgeFixture(NotificationBridgeServiceOptions options = {}) : clock(bridgeTestStart()) {
    sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(dir.Sub("secret-store")));
    options.clock = &clock;
    this->options = options;
  }
  // Makes the service over whatever the folder holds now.
  NotificationBridgeService& open() {
    service.reset();
    auto made = NewNotificationBridgeService(base(), sealing, packages, &sink, options);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) throw std::runtime_error("service not made");
    service = std::move(*made);
    return *service;
  }
  std::string base() const { return dir.Sub("base"); }
  std::string settingsFile() const { return dir.Sub("base/notification_bridge/settings.json"); }
  std::string logFile() const { return dir.Sub("base/notification_bridge/logs.jsonl"); }
  void writeSettings(const std::string& text) const { testing::WriteFileOrDie(settingsFile(), text); }
  json storedSettings() const { return json::parse(testing::ReadFileOrEmpty(settingsFile())); }

  testing::TempDir dir;
  FakeClock clock;
  testing::RecordingSink sink;
  std::shared_ptr<const BridgeSealingSecret> sealing;
  NotificationBridgeServiceOptions options;
  packages::PackageManager* packages = nullptr;  // the installed apps; none when null
  std::unique_ptr<NotificationBridgeService> service;
};

}  // namespace quarnel::notify_bridge
