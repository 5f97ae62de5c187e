// The notification bridge: local notifications for apps and their scheduled features.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_sink.h"
#include "notify_bridge/resource_notifier.h"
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
  bool Enabled = true;
};

inline constexpr const char* kNotificationBridgeSettingsFile = "settings.json";

// The switch as <dir>/settings.json holds it: on when the file is absent, and on for a
// record without channels (such a record loads as the defaults); otherwise its "enabled"
// member, a missing one reading as off. A file that exists but cannot be read or decoded
// is an error.
Result<notificationBridgeSettings> loadNotificationBridgeSettings(const std::string& dir);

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

  // Warns through the bridge's own notifier, with the one message in both languages, while
  // the bridge is switched on and not closed; otherwise does nothing.
  void resourceWarning(std::string_view appID, std::string_view key, std::string_view message);

  bool Enabled() const;
  // Replaces the settings in memory (construction, after loading; tests).
  void setSettings(notificationBridgeSettings settings);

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
  // The bridge's resource warnings; owns its own lock.
  const std::unique_ptr<resourceNotifier> resources_;

  mutable std::shared_mutex mu_;
  notificationBridgeSettings settings_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  engine::Runner* runner_ = nullptr;     // guarded by mu_; not owned
  engine::FileStore* files_ = nullptr;   // guarded by mu_; not owned
};

// Makes <base>/notification_bridge (0755) and the service and loads its settings; the
// folder's or the settings file's error is returned.
Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
    const std::string& baseDir, packages::PackageManager* packages, EventSink* sink);

}  // namespace quarnel::notify_bridge
