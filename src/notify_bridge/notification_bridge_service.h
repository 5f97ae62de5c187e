// The notification bridge: local notifications and group-bot webhooks for apps and their
// scheduled features. It owns <base>/notification_bridge with settings.json (switch,
// default channel, channels with their webhooks sealed, features, tombstones) and the
// delivery log logs.jsonl, and tells the interface about changes ("notification-bridge:state")
// and local notifications ("notification-bridge:toast").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/sealed_secret.h"
#include "base/time.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_channels.h"
#include "notify_bridge/notification_features.h"
#include "notify_bridge/notification_permissions.h"
#include "job_model/job_runner.h"
#include "job_model/staged_file_store.h"
#include "notify_bridge/notification_records.h"
#include "notify_bridge/notification_send.h"
#include "notify_bridge/resource_notifier.h"
#include "packages/package_manager.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kNotificationBridgeSettingsFile = "settings.json";
inline constexpr const char* kNotificationBridgeLogFile = "logs.jsonl";
inline constexpr const char* kNotificationStateEvent = "notification-bridge:state";

// A log line may be this long; a longer one fails the reading of the whole log.
inline constexpr size_t kNotificationLogLineLimit = 1 << 20;
// Titles and error messages of log entries are cut to this many bytes (and "…") so that a
// line stays well below the line limit.
inline constexpr size_t kNotificationLogTextLimit = 4096;

// The record id of a feature: the app id trimmed, ":", the feature id trimmed.
std::string notificationFeatureRecordID(std::string_view appID, std::string_view featureID);

// The whole state of the bridge page.
struct NotificationBridgeSnapshot {
  NotificationBridgeSettings Settings;
  std::vector<NotificationFeatureView> Features;
  std::vector<NotificationAppPermissionView> Permissions;
  std::vector<NotificationLogEntry> Logs;
};
ordered_json toJSON(const NotificationBridgeSnapshot& s);

struct NotificationBridgeServiceOptions {
  Clock* clock = nullptr;  // the system clock when null; also the resource notifier's
  // The time limit of one webhook post.
  std::chrono::milliseconds webhookTimeout = kWebhookTimeout;
};

class NotificationBridgeService {
 public:
  ~NotificationBridgeService();
  NotificationBridgeService(const NotificationBridgeService&) = delete;
  NotificationBridgeService& operator=(const NotificationBridgeService&) = delete;

  // ---- life ----
  // Keeps the job runner and the staged-file store for scheduled features, starts the
  // scheduler reconciler the first time and wakes it. A closed service ignores the call.
  void AttachRuntime(job_model::JobRunner* runner, job_model::StagedFileStore* files);
  // Marks the service closed for good, cancels every scheduler and scheduled run and waits
  // until the reconciler, the schedulers and the runs have ended; always Ok, may be repeated.
  Status Close();
  bool closed() const;
  job_model::JobRunner* runner() const;
  job_model::StagedFileStore* files() const;
  const std::string& baseDir() const { return baseDir_; }
  const std::string& rootDir() const { return rootDir_; }
  // The bridges' time stamp on the service's clock: UTC, whole seconds, "Z".
  std::string nowRFC3339() const;
  Clock& clock() const { return *clock_; }

  // ---- settings ----
  NotificationBridgeSettings GetSettings() const;
  // Takes the switch and, when not blank, the default channel; saves, wakes the scheduler
  // and emits the state. A failed write is returned with the change kept in memory.
  Result<NotificationBridgeSettings> SaveSettings(const NotificationBridgeSettings& input);
  // Settings, features, app permissions and the newest 50 log entries.
  Result<NotificationBridgeSnapshot> Snapshot();
  // The global switch as held in memory.
  bool Enabled() const;
  // A copy of the stored record (tests and the later feature operations read it).
  notificationBridgeSettingsPersisted settingsPersisted() const;

  // Warns through the bridge's own notifier, with the one message in both languages, while
  // the bridge is switched on and not closed; otherwise does nothing.
  void resourceWarning(std::string_view appID, std::string_view key, std::string_view message);

  // ---- channels ----
  Result<NotificationChannelView> SaveChannel(const NotificationChannelInput& input);
  Status DeleteChannel(std::string_view channelID);
  // Sends the fixed test message over a stored or unsaved channel; changes nothing.
  Status TestChannel(const NotificationChannelInput& input);
  // The channels one notification goes to, in order (copies), or the choice's failure.
  Result<std::vector<notificationChannelPersisted>> channelsForSend(const notificationFeatureRecord& feature,
                                                                    const NotificationSendRequest& request) const;
  // Delivers over one channel without any lock: a toast event for the local channel (when
  // showToast), a webhook post for the others. Ok means delivered.
  Status deliverChannel(bool showToast, const notificationChannelPersisted& channel,
                        const NotificationSendRequest& request, const notificationFeatureRecord& feature) const;
  // Posts an encoded JSON body to the channel's unsealed (and, for DingTalk, signed) webhook.
  Status postChannelJSON(const std::string& body, const notificationChannelPersisted& channel) const;

  // ---- secrets ----
  Result<std::string> encryptSecret(std::string_view plain) const;
  Result<std::string> decryptSecret(std::string_view sealed) const;

  // ---- the log ----
  // Appends one line in one write (folder made 0700, file 0600).
  Status appendLog(NotificationLogEntry entry) const;
  // The newest entries, newest first; a limit below 1 or above 500 is 100.
  Result<std::vector<NotificationLogEntry>> ListLogs(int64_t limit) const;
  // Removes the log file (a missing one is no failure) and emits the state.
  Status ClearLogs();

  // ---- app permissions ----
  // Whether the app may use the capability now, or must ask the user first. Only a blank
  // app id is an error; every other outcome is an answer. Takes none of the service's locks.
  Result<NotificationPermissionCheck> CheckPermission(std::string_view appID, std::string_view capability) const;
  // Stores "allow" or "deny", or clears the decision with "", for any app id (installed or
  // not); wakes the scheduler and emits the state.
  Status SetAppPermission(std::string_view appID, std::string_view capability, std::string_view decision);
  // One row per installed app that declares a capability or has a decision, and one per app
  // known only from permissions.json, by name ignoring case.
  Result<std::vector<NotificationAppPermissionView>> ListAppPermissions() const;
  // Ok when the app holds the capability, else the refusal's error.
  Status ensureAppCapabilityGranted(std::string_view appID, std::string_view capability) const;
  // The stored decision trimmed, or "" (also when the file cannot be read).
  std::string permissionForApp(std::string_view appID, std::string_view capability) const;
  Result<notificationPermissionMap> readPermissions() const;
  Status writePermissions(const notificationPermissionMap& apps) const;
  // App id -> time of its newest entry among the newest 300 log entries.
  Result<std::map<std::string, std::string>> recentCallMap() const;

  // ---- features: the app's side (the app id comes from the host, never from the app) ----
  Result<NotificationFeatureView> RegisterAppFeature(std::string_view appID,
                                                     const NotificationFeatureRegistration& registration);
  Result<NotificationFeatureView> UpdateAppFeature(std::string_view appID, std::string_view featureID,
                                                   const NotificationFeatureSourcePatch& patch);
  // An unknown feature is no error and changes nothing.
  Status RemoveAppFeature(std::string_view appID, std::string_view featureID);
  Result<std::vector<NotificationFeatureView>> ListOwnFeatures(std::string_view appID) const;

  // ---- features: the user's side ----
  // Every feature, newest update first.
  std::vector<NotificationFeatureView> ListFeatures() const;
  Result<NotificationFeatureView> UpdateFeatureBridgeConfig(std::string_view recordID,
                                                            const NotificationFeatureBridgePatch& patch);
  // Removes the record and leaves a "deleted_by_bridge" tombstone.
  Status DeleteFeature(std::string_view recordID);
  // The app's removal: its features become "deleted_by_app" tombstones and its decisions
  // leave permissions.json. The scheduler is not woken.
  Status RemoveAppData(std::string_view appID);

  // ---- features: for sending and the scheduler ----
  // A copy of the record, or FEATURE_DELETED (the tombstone's reason) or FEATURE_NOT_FOUND.
  Result<notificationFeatureRecord> lookupFeature(std::string_view appID, std::string_view featureID) const;
  // Takes mu_ for reading; the caller must not hold it.
  std::string featureEffectiveStatus(const notificationFeatureRecord& record) const;

  // ---- sending ----
  // An app's notification: the send capability, the request, the app, the feature when one is
  // named (it must be active), the channels; one log line per channel tried. When every
  // channel fails the outcome holds both the failed channels and SEND_FAILED.
  NotificationSendOutcome SendFromApp(std::string_view appID, const NotificationSendRequest& request);
  // The notifications of a scheduled run under its feature: delivered ids and failed ids not
  // delivered, each sorted. A request or channel-choice failure ends the run at once. Neither
  // touches the feature nor emits.
  NotificationSendOutcome sendFeatureRequests(const std::vector<NotificationSendRequest>& requests, bool showToast,
                                              const notificationFeatureRecord& feature);
  // Records a send's outcome (lastResult, lastSentAt) on the stored feature; ignores a record
  // without id and a failed save. Emits nothing.
  void touchFeatureSend(bool success, const notificationFeatureRecord& feature);
  // The switch, the enabled channels and the default channel; with an app id, whether it may
  // send and run scheduled features now.
  Result<NotificationBridgeStatus> GetStatus(std::string_view appID) const;

  // ---- scheduled features ----
  // Runs a schedule feature at once: a job entry takes the scheduler's path (joining a run in
  // progress), any other entry sends the bridge's check notification to each channel.
  NotificationSendOutcome RunFeatureNow(std::string_view recordID);
  // One run per feature: joins a run of the same id in progress, else runs one whose context
  // ends with the caller's token and with Close.
  NotificationSendOutcome executeScheduledFeatureContext(const CancelToken& cancel, std::string_view recordID,
                                                         bool showToast);
  // Records a run's outcome: lastResult (when not blank), lastSentAt (when delivered), the
  // times; ignores a failed save. Emits nothing.
  void touchFeatureExecution(std::string_view recordID, std::string_view result, bool delivered);
  // Ids with a scheduler now, and ids with a run in progress (tests and diagnostics).
  std::vector<std::string> schedulerIDs() const;
  std::vector<std::string> executionIDs() const;
  // Passes run by the reconciler so far, and callers that joined a run in progress (tests
  // wait on them).
  int64_t reconcilePasses() const;
  int64_t joinedRuns() const;

  // ---- events ----
  // "notification-bridge:state" with {"updatedAt": now}; nothing without a sink.
  void emitState() const;

  // ---- the feature scheduler's signal ----
  // Wakes the scheduler reconciler without blocking; wakes that arrive while one is pending
  // are merged.
  void wakeScheduler();
  // Takes a pending wake; false when none was pending.
  bool takeSchedulerWake();

 private:
  friend Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
      const std::string&, std::shared_ptr<const BridgeSealingSecret>, packages::PackageManager*, EventSink*,
      NotificationBridgeServiceOptions);

  NotificationBridgeService(std::string baseDir, std::shared_ptr<const BridgeSealingSecret> sealing,
                            packages::PackageManager* packages, EventSink* sink,
                            NotificationBridgeServiceOptions options);

  // Reads settings.json into settings_; a missing file writes the defaults.
  Status load();
  // Writes settings_ to settings.json; mu_ held for writing (or under construction).
  Status saveLocked();
  // settings_ through normalizeSettingsPersisted; mu_ held for writing.
  void normalizeLocked();
  NotificationBridgeSettings settingsViewLocked() const;
  NotificationChannelView channelViewLocked(const notificationChannelPersisted& channel) const;
  // A copy of the stored channel with the trimmed id; mu_ held.
  std::optional<notificationChannelPersisted> findChannelLocked(std::string_view channelID) const;
  // The ids that name stored channels, trimmed, blanks and repeats dropped; mu_ held.
  std::vector<std::string> filterExistingChannelsLocked(const std::vector<std::string>& ids) const;
  std::string logPath() const;
  // mu_ held in either mode.
  std::string featureEffectiveStatusLocked(const notificationFeatureRecord& record) const;
  NotificationFeatureView featureViewLocked(const notificationFeatureRecord& record) const;
  // The stored record's index, or -1; mu_ held.
  int findFeatureLocked(std::string_view recordID) const;
  const notificationFeatureTombstone* findTombstoneLocked(std::string_view recordID) const;
  // Replaces the tombstone of the same id in its place, else appends it; mu_ held for writing.
  void putTombstoneLocked(notificationFeatureTombstone tombstone);
  // Sets the settings' updatedAt and saves; on success wakes the scheduler (when asked) and
  // emits the state. mu_ held for writing.
  Status commitFeatureChangeLocked(bool wake);
  // The app's decisions dropped from permissions.json; permissionsMu_ held.
  Status removeAppPermissionsLocked(const std::string& appID);
  std::string permissionsPath() const;
  // Delivers over each channel in order and appends one log line per attempt; channel ids go
  // to delivered or failed in that order. No lock is held.
  void deliverAndLog(bool showToast, const std::vector<notificationChannelPersisted>& channels,
                     const NotificationSendRequest& request, const notificationFeatureRecord& sender,
                     std::vector<std::string>* delivered, std::vector<std::string>* failed) const;

  struct notificationScheduler;
  struct notificationExecution;
  // The reconciler task: one pass per wake (wakes during a pass merge into one more) until
  // the scheduler stop.
  void schedulerReconciler(std::stop_token stop);
  void reconfigureSchedulers();
  // The loop of one feature's scheduler: wait for the next time, run, again.
  void runFeatureScheduler(const std::string& recordID, std::stop_token stop);
  // One run: the staged input, the job, the result document, the sends and the outcome.
  NotificationSendOutcome runScheduledFeature(const CancelToken& cancel, const std::string& recordID, bool showToast);
  // The outcome recorded and announced, then `out` returned.
  NotificationSendOutcome recordExecution(const std::string& recordID, std::string_view text, bool delivered,
                                          NotificationSendOutcome out);
  // The check notification of a schedule feature whose entry is not a job.
  NotificationSendOutcome sendCheckNotification(const notificationFeatureRecord& feature);

  // Constant after construction.
  const std::string baseDir_;
  const std::string rootDir_;                                  // <base>/notification_bridge
  const std::shared_ptr<const BridgeSealingSecret> sealing_;  // the sealing key's source
  packages::PackageManager* const packages_;                   // not owned; may be null
  EventSink* const sink_;                                      // may be null: no events
  Clock* const clock_;
  const std::chrono::milliseconds webhookTimeout_;
  // The bridge's resource warnings; owns its own lock.
  const std::unique_ptr<resourceNotifier> resources_;

  // Owns its own synchronization: the scheduler's wake signal (capacity 1) and the stop of
  // every scheduler and scheduled run.
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool schedulerWake_ = false;  // guarded by wakeMu_
  std::stop_source schedulerStop_;

  // Taken before mu_, never after: one scheduler reconciliation at a time.
  std::mutex reconcileMu_;
  // Joins of the reconciler task (Close may run twice at once).
  std::mutex reconcilerJoinMu_;
  std::jthread reconciler_;  // started once under mu_ (schedulerStarted_)
  std::atomic<int64_t> reconcilePasses_{0};
  std::atomic<int64_t> joinedRuns_{0};
  // Scheduled runs in progress, including those of RunFeatureNow; Close waits for zero.
  std::mutex executionWaitMu_;
  std::condition_variable executionWaitCv_;
  int executionWait_ = 0;  // guarded by executionWaitMu_

  mutable std::shared_mutex mu_;
  // Taken after reconcileMu_ and mu_, never before: one read-change-write of
  // permissions.json at a time. Readers take no lock (the file is replaced by a rename).
  std::mutex permissionsMu_;
  notificationBridgeSettingsPersisted settings_;  // guarded by mu_; always normalised
  bool schedulerStarted_ = false;                 // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  job_model::JobRunner* runner_ = nullptr;        // guarded by mu_; not owned
  job_model::StagedFileStore* files_ = nullptr;   // guarded by mu_; not owned
  // One scheduler per runnable schedule feature, by record id; guarded by mu_.
  std::map<std::string, std::shared_ptr<notificationScheduler>> featureSchedulers_;
  // One run in progress per record id; guarded by mu_.
  std::map<std::string, std::shared_ptr<notificationExecution>> executions_;
};

// Makes <base>/notification_bridge (0700) and the service, and loads its settings (writing
// the defaults at first start). `sealing` is the source of the installation's sealing
// secret. The folder's or the settings file's error is returned.
Result<std::unique_ptr<NotificationBridgeService>> NewNotificationBridgeService(
    const std::string& baseDir, std::shared_ptr<const BridgeSealingSecret> sealing,
    packages::PackageManager* packages, EventSink* sink, NotificationBridgeServiceOptions options = {});

}  // namespace quarnel::notify_bridge
