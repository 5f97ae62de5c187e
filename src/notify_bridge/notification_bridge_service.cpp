#include "notify_bridge/notification_bridge_service.h"

#include <mutex>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

std::string notificationFeatureRecordID(std::string_view appID, std::string_view featureID) {
  return TrimSpace(appID) + ":" + TrimSpace(featureID);
}

NotificationBridgeService::NotificationBridgeService(std::string baseDir,
                                                     packages::PackageManager* packages,
                                                     EventSink* sink)
    : baseDir_(std::move(baseDir)),
      dir_(path::Join({baseDir_, "notification_bridge"})),
      packages_(packages),
      sink_(sink) {}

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
  return service;
}

}  // namespace quarnel::notify_bridge
