/*
 * Creates the notification bridge service, keeps its settings in memory and on disk, and provides
 * the state events, scheduler wakes and secret sealing around them. NewNotificationBridgeService
 * prepares the folder, then loads the settings before anyone else can reach the object. After that
 * mu_ guards the settings: readers share it and return copies, while SaveSettings holds it alone
 * through change, write, wake and event. Methods ending in Locked expect the caller to hold mu_
 * and take no lock on it themselves, as it is not recursive.
 */
#include "notify_bridge/notification_bridge_service.h"

#include <algorithm>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/encoding_strict.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

namespace {

SealedSecretMessages notificationSealMessages() { return {"通知桥密钥数据无效", "通知桥密钥无法解密"}; }

}  // namespace

// Both ids are trimmed so that stray blanks cannot make a second id for one feature: " app1 " and
// "daily " give "app1:daily".
std::string notificationFeatureRecordID(std::string_view appID, std::string_view featureID) {
  return TrimSpace(appID) + ":" + TrimSpace(featureID);
}

ordered_json toJSON(const NotificationBridgeSnapshot& s) {
  ordered_json o = ordered_json::object();
  o["settings"] = toJSON(s.Settings);
  ordered_json features = ordered_json::array();
  for (const auto& f : s.Features) features.push_back(toJSON(f));
  o["features"] = std::move(features);
  ordered_json permissions = ordered_json::array();
  for (const auto& p : s.Permissions) permissions.push_back(toJSON(p));
  o["permissions"] = std::move(permissions);
  ordered_json logs = ordered_json::array();
  for (const auto& e : s.Logs) logs.push_back(toJSON(e));
  o["logs"] = std::move(logs);
  return o;
}

// Members are initialised in their declaration order, so baseDir_ and clock_ must stay declared
// before rootDir_ and resources_, which are built from them.
NotificationBridgeService::NotificationBridgeService(std::string baseDir,
                                                     std::shared_ptr<const BridgeSealingSecret> sealing,
                                                     packages::PackageManager* packages, EventSink* sink,
                                                     NotificationBridgeServiceOptions options)
    : baseDir_(std::move(baseDir)),
      rootDir_(path::Join({baseDir_, "notification_bridge"})),
      sealing_(std::move(sealing)),
      packages_(packages),
      sink_(sink),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      webhookTimeout_(options.webhookTimeout),
      resources_(std::make_unique<resourceNotifier>(sink, baseDir_, clock_)) {}

NotificationBridgeService::~NotificationBridgeService() { (void)Close(); }

Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
    const std::string& baseDir, std::shared_ptr<const BridgeSealingSecret> sealing,
    packages::PackageManager* packages, EventSink* sink, NotificationBridgeServiceOptions options) {
  // The constructor is private and reached through friendship, which std::make_unique does not
  // have.
  std::unique_ptr<NotificationBridgeService> service(
      new NotificationBridgeService(baseDir, std::move(sealing), packages, sink, options));
  if (auto st = EnsurePrivateDir(service->rootDir()); !st) {
    service->schedulerStop_.request_stop();
    return Fail(st.error());
  }
  // Writes a kill cut short leave their temporary files beside the bridge's own files.
  if (auto swept = RemoveAtomicWriteLeftovers(service->rootDir(), {kNotificationBridgeSettingsFile,
                                                                   kNotificationPermissionsFile});
      !swept) {
    // A failed sweep is only logged; leftover files do not keep the service from starting.
    log::Warn("notification bridge: " + swept.error().text());
  }
  service->settings_ = defaultNotificationBridgeSettings(service->nowRFC3339());
  // load may call saveLocked without mu_ here, since no other thread can hold the service yet.
  if (auto st = service->load(); !st) {
    service->schedulerStop_.request_stop();
    return Fail(st.error());
  }
  return service;
}

std::string NotificationBridgeService::nowRFC3339() const { return FormatRFC3339UTC(clock_->Now()); }

// ---- life ----

bool NotificationBridgeService::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// The lock covers reading the pointer, not the runner's use afterwards. The result is null until a
// runner has been attached, and the service does not own it.
job_model::JobRunner* NotificationBridgeService::runner() const {
  std::shared_lock lock(mu_);
  return runner_;
}

job_model::StagedFileStore* NotificationBridgeService::files() const {
  std::shared_lock lock(mu_);
  return files_;
}

void NotificationBridgeService::wakeScheduler() {
  {
    // The flag is set under wakeMu_ so that a waiter cannot test it, miss the change and then
    // sleep through the notification. Two wakes before a take leave one true flag.
    std::lock_guard lock(wakeMu_);
    schedulerWake_ = true;
  }
  wakeCv_.notify_all();
}

bool NotificationBridgeService::takeSchedulerWake() {
  std::lock_guard lock(wakeMu_);
  // Reading and clearing happen in one locked step: after two merged wakes the first call returns
  // true and the next false.
  return std::exchange(schedulerWake_, false);
}

// ---- settings ----

Status NotificationBridgeService::load() {
  const std::string file = path::Join({rootDir_, kNotificationBridgeSettingsFile});
  auto stored = ReadJSONFile(file);
  if (!stored) {
    // Defaults are written just for a missing file. Any other read error is returned, so a file
    // that exists but cannot be read or parsed is not overwritten with defaults.
    if (stored.error().IsNotExist()) {
      settings_ = defaultNotificationBridgeSettings(nowRFC3339());
      return saveLocked();
    }
    return Fail(stored.error());
  }
  auto record = settingsPersistedFromJSON(*stored);
  if (!record) return Fail(Error::Wrap(file + ": ", record.error()));
  // The normalised form stays in memory; the file keeps its old content until the next save.
  settings_ = normalizeSettingsPersisted(std::move(*record), nowRFC3339());
  return Ok();
}

Status NotificationBridgeService::saveLocked() {
  // Ensured again on every save, so a folder removed while the service runs does not make the
  // write fail.
  if (auto st = EnsurePrivateDir(rootDir_); !st) return st;
  return writeJSONFileAtomic(path::Join({rootDir_, kNotificationBridgeSettingsFile}), toJSON(settings_));
}

void NotificationBridgeService::normalizeLocked() {
  settings_ = normalizeSettingsPersisted(std::move(settings_), nowRFC3339());
}

NotificationBridgeSettings NotificationBridgeService::GetSettings() const {
  std::shared_lock lock(mu_);
  return settingsViewLocked();
}

notificationBridgeSettingsPersisted NotificationBridgeService::settingsPersisted() const {
  std::shared_lock lock(mu_);
  return settings_;
}

bool NotificationBridgeService::Enabled() const {
  std::shared_lock lock(mu_);
  return settings_.Enabled;
}

Result<NotificationBridgeSettings> NotificationBridgeService::SaveSettings(const NotificationBridgeSettings& input) {
  std::unique_lock lock(mu_);
  settings_.Enabled = input.Enabled;
  // A blank id keeps the present default channel, so a caller can flip the switch alone.
  if (std::string id = TrimSpace(input.DefaultChannelID); !id.empty()) settings_.DefaultChannelID = id;
  normalizeLocked();
  // Stamped after normalisation, so the time of this save is what gets written.
  settings_.UpdatedAt = nowRFC3339();
  // A failed write returns before the wake and the event, though the new settings already apply in
  // memory.
  if (auto st = saveLocked(); !st) return Fail(st.error());
  wakeScheduler();
  // Emitted with mu_ still held for writing, so the sink must not call back on this thread into a
  // method that takes mu_.
  emitState();
  return settingsViewLocked();
}

NotificationBridgeSettings NotificationBridgeService::settingsViewLocked() const {
  NotificationBridgeSettings view;
  view.Enabled = settings_.Enabled;
  view.DefaultChannelID = settings_.DefaultChannelID;
  view.UpdatedAt = settings_.UpdatedAt;
  for (const auto& c : settings_.Channels) view.Channels.push_back(channelViewLocked(c));
  // The default channel comes first, then the local one, then the rest by name ignoring case. With
  // "beta", the local channel, "Alpha" and a default "zeta" the order is zeta, local, Alpha, beta.
  // Equal names keep their stored order.
  std::stable_sort(view.Channels.begin(), view.Channels.end(),
                   [](const NotificationChannelView& a, const NotificationChannelView& b) {
                     if (a.IsDefault != b.IsDefault) return a.IsDefault;
                     const bool aLocal = a.ID == kLocalChannelID;
                     const bool bLocal = b.ID == kLocalChannelID;
                     if (aLocal != bLocal) return aLocal;
                     return ToLower(a.Name) < ToLower(b.Name);
                   });
  return view;
}

// No lock spans the parts, so a change made between two calls may show in the later part alone. A
// failure to read permissions or logs fails the whole snapshot.
Result<NotificationBridgeSnapshot> NotificationBridgeService::Snapshot() {
  NotificationBridgeSnapshot snapshot;
  snapshot.Settings = GetSettings();
  snapshot.Features = ListFeatures();
  auto permissions = ListAppPermissions();
  if (!permissions) return Fail(permissions.error());
  snapshot.Permissions = std::move(*permissions);
  auto logs = ListLogs(50);
  if (!logs) return Fail(logs.error());
  snapshot.Logs = std::move(*logs);
  return snapshot;
}

void NotificationBridgeService::resourceWarning(std::string_view appID, std::string_view key,
                                                std::string_view message) {
  // The read side stays held while warning, so nothing is emitted once Close has returned.
  std::shared_lock lock(mu_);
  if (!settings_.Enabled || closed_) return;
  resources_->warn(appID, key, message, message);
}

void NotificationBridgeService::emitState() const {
  // The event carries a time and no settings, so listeners have to fetch the new state themselves.
  // It takes no lock on mu_, which lets SaveSettings call it while holding that.
  if (sink_ == nullptr) return;
  json payload = json::object();
  payload["updatedAt"] = nowRFC3339();
  sink_->Emit(kNotificationStateEvent, payload);
}

// ---- secrets ----

Result<std::string> NotificationBridgeService::encryptSecret(std::string_view plain) const {
  if (!sealing_) return Fail("notification bridge sealing secret unavailable");
  // decryptSecret passes the same label; the two must change together.
  return sealSecret(*sealing_, kNotificationBridgeSealLabel, plain);
}

Result<std::string> NotificationBridgeService::decryptSecret(std::string_view sealed) const {
  // Strict standard Base64 first: a sealed value has exactly one written form.
  if (auto decoded = Base64DecodeStrict(sealed); !decoded) return Fail(decoded.error());
  if (!sealing_) return Fail("notification bridge sealing secret unavailable");
  return openSealedSecret(*sealing_, kNotificationBridgeSealLabel, sealed, notificationSealMessages());
}

}  // namespace quarnel::notify_bridge
