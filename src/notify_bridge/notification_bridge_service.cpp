#include "notify_bridge/notification_bridge_service.h"

#include <mutex>

#include <fmt/core.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

std::string notificationFeatureRecordID(std::string_view appID, std::string_view featureID) {
  return TrimSpace(appID) + ":" + TrimSpace(featureID);
}

Result<notificationBridgeSettings> loadNotificationBridgeSettings(const std::string& dir) {
  const std::string file = path::Join({dir, kNotificationBridgeSettingsFile});
  auto stored = ReadJSONFile(file);
  if (!stored) {
    if (stored.error().IsNotExist()) return notificationBridgeSettings{};
    return Fail(stored.error());
  }
  if (!stored->is_object()) return Fail(Error(fmt::format("decode {}: not a JSON object", file)));
  auto channels = stored->find("channels");
  const bool hasChannels = channels != stored->end() && channels->is_array() && !channels->empty();
  if (!hasChannels) return notificationBridgeSettings{};
  notificationBridgeSettings out;
  out.Enabled = false;
  if (auto it = stored->find("enabled"); it != stored->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error(fmt::format("decode {}: enabled is not a boolean", file)));
    out.Enabled = it->get<bool>();
  }
  return out;
}

NotificationBridgeService::NotificationBridgeService(std::string baseDir,
                                                     packages::PackageManager* packages,
                                                     EventSink* sink)
    : baseDir_(std::move(baseDir)),
      dir_(path::Join({baseDir_, "notification_bridge"})),
      packages_(packages),
      sink_(sink),
      resources_(std::make_unique<resourceNotifier>(sink, baseDir_)) {}

NotificationBridgeService::~NotificationBridgeService() { (void)Close(); }

void NotificationBridgeService::AttachRuntime(engine::Runner* runner, engine::FileStore* files) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  runner_ = runner;
  files_ = files;
}

Status NotificationBridgeService::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  return Ok();
}

void NotificationBridgeService::resourceWarning(std::string_view appID, std::string_view key,
                                                std::string_view message) {
  // The read side stays held while warning, so nothing is emitted once Close has returned.
  std::shared_lock lock(mu_);
  if (!settings_.Enabled || closed_) return;
  resources_->warn(appID, key, message, message);
}

bool NotificationBridgeService::Enabled() const {
  std::shared_lock lock(mu_);
  return settings_.Enabled;
}

void NotificationBridgeService::setSettings(notificationBridgeSettings settings) {
  std::unique_lock lock(mu_);
  settings_ = settings;
}

bool NotificationBridgeService::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

engine::Runner* NotificationBridgeService::runner() const {
  std::shared_lock lock(mu_);
  return runner_;
}

engine::FileStore* NotificationBridgeService::files() const {
  std::shared_lock lock(mu_);
  return files_;
}

Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
    const std::string& baseDir, packages::PackageManager* packages, EventSink* sink) {
  auto service = std::make_unique<NotificationBridgeService>(baseDir, packages, sink);
  if (auto st = MkdirAll(service->dir(), 0755); !st) return Fail(st.error());
  auto settings = loadNotificationBridgeSettings(service->dir());
  if (!settings) return Fail(settings.error());
  service->setSettings(*settings);
  return service;
}

}  // namespace quarnel::notify_bridge
