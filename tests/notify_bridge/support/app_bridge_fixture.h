// A notification bridge over installed fixture apps: one declaring "notification.send", one
// "notification.schedule", one "notification.*", one "notification" and one declaring
// nothing, all under the bridge's base folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "notify_bridge/support/bridge_fixture.h"
#include "packages/installed_fixture.h"
#include "packages/package_manager.h"

namespace quarnel::notify_bridge {

struct AppBridgeFixture : BridgeFixture {
  AppBridgeFixture() : manager(base()) {
    install("sender", "Sender", {"notification.send"});
    install("scheduler", "Scheduler", {"notification.schedule"});
    install("wild", "wild card", {"notification.*"});
    install("family", "Family", {"notification"});
    install("quiet", "Quiet", {});
    packages = &manager;
    open();
  }
  void install(const std::string& id, const std::string& name, const std::vector<std::string>& permissions) {
    packages::testing::AppSpec spec;
    spec.appId = id;
    spec.name = name;
    if (!permissions.empty()) spec.extra["permissions"] = permissions;
    packages::testing::WriteAppFolder(base(), id, spec);
  }
  std::string permissionsFile() const { return dir.Sub("base/notification_bridge/permissions.json"); }
  json storedPermissions() const { return json::parse(testing::ReadFileOrEmpty(permissionsFile())); }
  void writePermissions(const std::string& text) const { testing::WriteFileOrDie(permissionsFile(), text); }
  unsigned permissionsMode() const {
    struct stat st{};
    if (::stat(permissionsFile().c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  // The number of state events since the last call.
  size_t takeStateEvents() {
    const size_t now = sink.payloads(kNotificationStateEvent).size();
    const size_t fresh = now - seenStates;
    seenStates = now;
    return fresh;
  }

  packages::PackageManager manager;
  size_t seenStates = 0;
};

}  // namespace quarnel::notify_bridge
