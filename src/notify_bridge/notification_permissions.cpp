/*
 * Decides whether an installed app may send or schedule notifications, and keeps the user's
 * decisions in a JSON file under the service's root directory. An answer combines two sources: the
 * permissions the app's package declares and the stored decision, with the declaration tested
 * first. CheckPermission gives the detailed result and ensureAppCapabilityGranted turns it into a
 * plain success or an error. Decisions are changed by reading the whole map, editing it and
 * writing it back, which has to happen under permissionsMu_; readers go to the file each time and
 * take no lock. The listing joins installed apps, stored decisions and recent log entries.
 */
#include "notify_bridge/notification_permissions.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/manifest/permissions.h"
#include "packages/manifest/rules.h"

namespace quarnel::notify_bridge {

namespace {

// How many of the newest log entries give the apps' recent call times.
constexpr int64_t kRecentCallLogWindow = 300;

bool isScheduleCapability(std::string_view capability) { return capability == kCapabilitySchedule; }

}  // namespace

// Every trigger other than "schedule", a blank one included, needs only the send capability.
std::string notificationCapabilityForTrigger(std::string_view triggerType) {
  return TrimSpace(triggerType) == "schedule" ? kCapabilitySchedule : kCapabilitySend;
}

// The comparison is exact and anything unrecognised falls to the send permission, so
// CheckPermission normalizes the capability before asking.
std::string notificationPermissionForCapability(std::string_view capability) {
  return isScheduleCapability(capability) ? "notification.schedule" : "notification.send";
}

std::string notificationCapabilityLabel(std::string_view capability) {
  return isScheduleCapability(capability) ? "注册自动通知任务" : "发送通知";
}

// The result lists send before schedule whatever order the package declares them in.
std::vector<std::string> declaredNotificationCapabilitiesFromPermissions(const std::vector<std::string>& permissions) {
  std::vector<std::string> out;
  if (packages::hasDeclaredPermission(permissions, "notification.send")) out.emplace_back(kCapabilitySend);
  if (packages::hasDeclaredPermission(permissions, "notification.schedule")) out.emplace_back(kCapabilitySchedule);
  return out;
}

// The two flags and the capability are written in every case; the remaining texts are left out
// when empty, so a reader must treat a missing key as blank.
ordered_json toJSON(const NotificationPermissionCheck& c) {
  ordered_json o = ordered_json::object();
  o["allowed"] = c.Allowed;
  o["needsPrompt"] = c.NeedsPrompt;
  if (!c.AppID.empty()) o["appId"] = c.AppID;
  if (!c.AppName.empty()) o["appName"] = c.AppName;
  o["capability"] = c.Capability;
  if (!c.CapabilityLabel.empty()) o["capabilityLabel"] = c.CapabilityLabel;
  if (!c.Reason.empty()) o["reason"] = c.Reason;
  if (!c.ErrorCode.empty()) o["errorCode"] = c.ErrorCode;
  return o;
}

ordered_json toJSON(const NotificationAppPermissionView& v) {
  ordered_json o = ordered_json::object();
  o["appId"] = v.AppID;
  o["appName"] = v.AppName;
  if (!v.DeclaredCapabilities.empty()) o["declaredCapabilities"] = v.DeclaredCapabilities;
  // Built separately so that "permissions" is an empty object, not a missing key, when no decision
  // is stored.
  ordered_json permissions = ordered_json::object();
  for (const auto& [capability, decision] : v.Permissions) permissions[capability] = decision;
  o["permissions"] = std::move(permissions);
  if (!v.RecentCallAt.empty()) o["recentCallAt"] = v.RecentCallAt;
  return o;
}

// Writes the shape that notificationPermissionsFromJSON reads back: "apps" holds one object per
// app id, mapping capability to decision.
ordered_json notificationPermissionsToJSON(const notificationPermissionMap& apps) {
  ordered_json byApp = ordered_json::object();
  for (const auto& [appID, decisions] : apps) {
    ordered_json d = ordered_json::object();
    for (const auto& [capability, decision] : decisions) d[capability] = decision;
    byApp[appID] = std::move(d);
  }
  ordered_json o = ordered_json::object();
  o["apps"] = std::move(byApp);
  return o;
}

Result<notificationPermissionMap> notificationPermissionsFromJSON(const json& j) {
  if (!j.is_object()) return Fail("json: value must be an object");
  notificationPermissionMap out;
  auto apps = j.find("apps");
  // A missing or null "apps" means no decisions yet, not a damaged file.
  if (apps == j.end() || apps->is_null()) return out;
  if (!apps->is_object()) return Fail("json: apps must be an object");
  for (const auto& [appID, decisions] : apps->items()) {
    // Creates the app's entry before looking at its value, so an app stored as null is kept with
    // no decisions.
    auto& entry = out[appID];
    if (decisions.is_null()) continue;
    if (!decisions.is_object()) return Fail(fmt::format("json: apps.{} must be an object", appID));
    for (const auto& [capability, decision] : decisions.items()) {
      // One value of the wrong type fails the whole parse instead of being skipped. The text
      // itself is not checked here; CheckPermission treats anything but allow or deny as
      // undecided.
      if (!decision.is_string()) {
        return Fail(fmt::format("json: apps.{}.{} must be a string", appID, capability));
      }
      entry[capability] = decision.get<std::string>();
    }
  }
  return out;
}

// ---- the service ----

std::string NotificationBridgeService::permissionsPath() const {
  return path::Join({rootDir_, kNotificationPermissionsFile});
}

Result<notificationPermissionMap> NotificationBridgeService::readPermissions() const {
  auto stored = ReadJSONFile(permissionsPath());
  if (!stored) {
    // Before the first decision is written there is no file, which reads as an empty map. Other
    // read errors are passed on, so SetAppPermission does not replace a file it could not read.
    if (stored.error().IsNotExist()) return notificationPermissionMap{};
    return Fail(stored.error());
  }
  auto apps = notificationPermissionsFromJSON(*stored);
  if (!apps) return Fail(Error::Wrap(permissionsPath() + ": ", apps.error()));
  return apps;
}

Status NotificationBridgeService::writePermissions(const notificationPermissionMap& apps) const {
  if (auto st = EnsurePrivateDir(rootDir_); !st) return st;
  return writeJSONFileAtomic(permissionsPath(), notificationPermissionsToJSON(apps));
}

// Returns an empty text for an unreadable store, an unknown app and an undecided capability alike.
// CheckPermission turns that into a prompt, so a read failure here never grants anything.
std::string NotificationBridgeService::permissionForApp(std::string_view appID, std::string_view capability) const {
  auto apps = readPermissions();
  if (!apps) return "";
  auto app = apps->find(TrimSpace(appID));
  if (app == apps->end()) return "";
  auto decision = app->second.find(packages::normalizeNotificationCapability(capability));
  if (decision == app->second.end()) return "";
  return TrimSpace(decision->second);
}

// Only a blank app id fails the Result. Other refusals come back as a successful Result with
// Allowed false, so callers must look at the flags: NeedsPrompt means the user has not decided,
// while an ErrorCode names the refusal.
Result<NotificationPermissionCheck> NotificationBridgeService::CheckPermission(std::string_view appIDText,
                                                                               std::string_view capabilityText) const {
  const std::string appID = TrimSpace(appIDText);
  NotificationPermissionCheck check;
  check.Capability = packages::normalizeNotificationCapability(capabilityText);
  check.CapabilityLabel = notificationCapabilityLabel(check.Capability);
  if (appID.empty()) return Fail(notificationBridgeError(kAppNotFound, "appId 不能为空"));

  // Without a package manager a failed Result stands in, so this case shares the load-failure
  // branch below and its text ends up in Reason.
  auto app = packages_ != nullptr ? packages_->Load(appID) : Result<packages::InstalledApp>(Fail("应用管理不可用"));
  if (!app) {
    check.AppID = appID;
    check.AppName = appID;
    check.Reason = app.error().text();
    check.ErrorCode = kAppNotFound;
    return check;
  }
  check.AppID = app->appId;
  check.AppName = app->name;
  const std::string permission = notificationPermissionForCapability(check.Capability);
  // Tested before the stored decision, so an earlier allow has no effect once the package stops
  // declaring the permission.
  if (!packages::hasDeclaredPermission(app->permissions, permission)) {
    check.Reason = fmt::format("当前 QNAPP 未声明 {} 权限。", permission);
    check.ErrorCode = kNotificationPermissionNotDeclared;
    return check;
  }
  const std::string decision = permissionForApp(app->appId, check.Capability);
  if (decision == kDecisionAllow) {
    check.Allowed = true;
  } else if (decision == kDecisionDeny) {
    check.Reason = "用户已关闭该通知能力";
    check.ErrorCode = isScheduleCapability(check.Capability) ? kSchedulePermissionDenied : kPermissionDenied;
  } else {
    check.NeedsPrompt = true;
    check.Reason = "需要用户授权";
  }
  return check;
}

// Lets callers stop on a plain Status. An undecided capability gets its own error code, which
// keeps "ask the user" distinct from a refusal.
Status NotificationBridgeService::ensureAppCapabilityGranted(std::string_view appID,
                                                              std::string_view capability) const {
  auto check = CheckPermission(appID, capability);
  if (!check) return Fail(check.error());
  if (check->Allowed) return Ok();
  if (check->NeedsPrompt) return Fail(notificationBridgeError(kNotificationPermissionRequired, "需要用户授权"));
  std::string code = check->ErrorCode.empty() ? std::string(kPermissionDenied) : check->ErrorCode;
  if (capability == kCapabilitySchedule) code = kSchedulePermissionDenied;
  return Fail(notificationBridgeError(code, check->Reason.empty() ? "通知能力不可用" : check->Reason));
}

Status NotificationBridgeService::SetAppPermission(std::string_view appIDText, std::string_view capabilityText,
                                                   std::string_view decisionText) {
  const std::string appID = TrimSpace(appIDText);
  const std::string capability = packages::normalizeNotificationCapability(capabilityText);
  const std::string decision = TrimSpace(decisionText);
  if (appID.empty()) return Fail("appId 不能为空");
  // An empty decision is accepted as well: it withdraws the stored one and returns the capability
  // to the undecided state.
  if (decision != kDecisionAllow && decision != kDecisionDeny && !decision.empty()) {
    return Fail("通知授权决策必须是 allow、deny 或空");
  }
  {
    // Held from the read to the write; otherwise two simultaneous changes could start from the
    // same map and the later write would lose the earlier one.
    std::lock_guard lock(permissionsMu_);
    auto apps = readPermissions();
    if (!apps) return Fail(apps.error());
    if (decision.empty()) {
      if (auto app = apps->find(appID); app != apps->end()) {
        app->second.erase(capability);
        // Removes the app along with its last decision. If an app has only a send decision,
        // clearing it leaves no entry for that app; with a schedule decision too, the entry stays.
        if (app->second.empty()) apps->erase(app);
      }
    } else {
      (*apps)[appID][capability] = decision;
    }
    if (auto st = writePermissions(*apps); !st) return st;
  }
  // Reached only after a successful write and with the lock already released, so the scheduler and
  // listeners are notified of a decision that is on disk.
  wakeScheduler();
  emitState();
  return Ok();
}

// Takes no lock itself, so the caller must hold permissionsMu_ across the call. Removing an app
// without decisions is no error; the map is simply written back.
Status NotificationBridgeService::removeAppPermissionsLocked(const std::string& appID) {
  auto apps = readPermissions();
  if (!apps) return Fail(apps.error());
  apps->erase(appID);
  return writePermissions(*apps);
}

Result<std::map<std::string, std::string>> NotificationBridgeService::recentCallMap() const {
  auto logs = ListLogs(kRecentCallLogWindow);
  if (!logs) return Fail(logs.error());
  std::map<std::string, std::string> out;
  for (const auto& entry : *logs) {
    const std::string appID = TrimSpace(entry.SourceAppID);
    if (appID.empty()) continue;
    // Entries arrive newest first and try_emplace keeps the first one, so calls at 10:05 and 10:01
    // give 10:05. An app whose last call lies outside the log window gets no time.
    out.try_emplace(entry.SourceAppID, entry.Time);
  }
  return out;
}

Result<std::vector<NotificationAppPermissionView>> NotificationBridgeService::ListAppPermissions() const {
  auto apps = readPermissions();
  if (!apps) return Fail(apps.error());
  auto recent = recentCallMap();
  if (!recent) return Fail(recent.error());
  std::vector<packages::InstalledApp> installed;
  if (packages_ != nullptr) {
    auto listed = packages_->List();
    if (!listed) return Fail(listed.error());
    installed = std::move(*listed);
  }
  auto recentFor = [&](const std::string& appID) {
    auto it = recent->find(appID);
    return it == recent->end() ? std::string() : it->second;
  };

  std::vector<NotificationAppPermissionView> rows;
  std::set<std::string> listed;
  for (const auto& app : installed) {
    NotificationAppPermissionView row;
    row.AppID = app.appId;
    row.AppName = app.name;
    row.DeclaredCapabilities = declaredNotificationCapabilitiesFromPermissions(app.permissions);
    if (auto it = apps->find(app.appId); it != apps->end()) row.Permissions = it->second;
    // Skips apps that have nothing to do with notifications. A stored decision is enough to keep
    // the row, so the user can still see it after the declaration is gone.
    if (row.DeclaredCapabilities.empty() && row.Permissions.empty()) continue;
    row.RecentCallAt = recentFor(app.appId);
    listed.insert(app.appId);
    rows.push_back(std::move(row));
  }
  // Adds apps that have stored decisions but no row yet, such as uninstalled ones. No package
  // supplies a name here, so the id serves as the name.
  for (const auto& [appID, decisions] : *apps) {
    if (listed.contains(appID)) continue;
    NotificationAppPermissionView row;
    row.AppID = appID;
    row.AppName = appID;
    row.Permissions = decisions;
    row.RecentCallAt = recentFor(appID);
    rows.push_back(std::move(row));
  }
  // Names are compared without case, so "alpha" comes before "Beta"; rows with equal names keep
  // the order in which they were added.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return ToLower(a.AppName) < ToLower(b.AppName);
  });
  return rows;
}

}  // namespace quarnel::notify_bridge
