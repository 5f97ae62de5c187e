// The notification bridge: local notifications for apps and their scheduled features.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_sink.h"
#include "packages/package_manager.h"

namespace quarnel::engine {
class Runner;
class FileStore;
}  // namespace quarnel::engine

namespace quarnel::notify_bridge {

// The record id of a scheduled feature's input: the app id trimmed, ":", the feature id
// trimmed.
std::string notificationFeatureRecordID(std::string_view appID, std::string_view featureID);

// The bridge's settings; only the switch the user turns the bridge on with so far.
struct notificationBridgeSettings {
  bool Enabled = false;
};

class NotificationBridgeService {
 public:
  NotificationBridgeService(std::string baseDir, packages::PackageManager* packages, EventSink* sink);
  ~NotificationBridgeService();
  NotificationBridgeService(const NotificationBridgeService&) = delete;
  NotificationBridgeService& operator=(const NotificationBridgeService&) = delete;

  // Keeps the job runner and the file store for scheduled features when the service is not
  // closed. The feature scheduler does not run in this build, so nothing is started.
  void AttachRuntime(engine::Runner* runner, engine::FileStore* files);

  // Marks the service closed and stops its schedulers; returns no error.
  Status Close();

  bool closed() const;
  engine::Runner* runner() const;
  engine::FileStore* files() const;
  const std::string& dir() const { return dir_; }

 private:
  // Constant after construction.
  const std::string baseDir_;
  const std::string dir_;  // <base>/notification_bridge
  packages::PackageManager* const packages_;
  EventSink* const sink_;

  mutable std::shared_mutex mu_;
  notificationBridgeSettings settings_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  engine::Runner* runner_ = nullptr;     // guarded by mu_; not owned
  engine::FileStore* files_ = nullptr;   // guarded by mu_; not owned
};

// Makes <base>/notification_bridge (0755) and the service; the folder's error is returned.
Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
    const std::string& baseDir, packages::PackageManager* packages, EventSink* sink);

}  // namespace quarnel::notify_bridge
