// Scheduled features: the runtime, the reconciler that keeps one scheduler per runnable
// schedule feature, the schedulers' timing, one run per feature, the run itself and
// RunFeatureNow; and Close, which ends all of it.
#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/staged_pins.h"
#include "base/strings.h"
#include "notify_bridge/notification_bridge_error.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/notification_features.h"
#include "notify_bridge/notification_schedule.h"

namespace quarnel::notify_bridge {

// Held through shared_ptr by featureSchedulers_ and by the lists that reconfigureSchedulers and
// Close copy out of it, so a scheduler can be joined after it has left the map and after mu_ has
// been released.
struct NotificationBridgeService::notificationScheduler {
  std::stop_source stop;  // the scheduler's own context, a child of schedulerStop_
  std::string signature;  // entry and schedule of the feature it was started for
  std::jthread task;
  std::mutex joinMu;  // one join at a time (a pass and Close may both wait)

  // Must be called without mu_, because the task takes mu_ in every round and again to finish a
  // run. A second waiter blocks on joinMu until the first join is over, then finds the thread no
  // longer joinable and returns.
  void wait() {
    std::lock_guard lock(joinMu);
    if (task.joinable()) task.join();
  }
};

// Shared by the call that performs a run and the calls that join it. Joiners keep their own
// shared_ptr, so the outcome stays readable after the run has been erased from executions_.
struct NotificationBridgeService::notificationExecution {
  std::stop_source stop;  // the run's context
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                 // guarded by mu
  NotificationSendOutcome outcome;   // guarded by mu; set before done
};

namespace {

constexpr const char* kTriggerSchedule = "schedule";

// A blank trigger reads as "runtime", which is not a schedule and so ends a scheduler's loop.
std::string triggerOf(const notificationFeatureRecord& feature) {
  std::string t = TrimSpace(feature.TriggerType);
  return t.empty() ? "runtime" : t;
}

NotificationSendOutcome failed(Error e) { return {{}, Fail(std::move(e))}; }

}  // namespace

// ---- life ----

void NotificationBridgeService::AttachRuntime(job_model::JobRunner* runner, job_model::StagedFileStore* files) {
  {
    // Checking closed_ and starting the reconciler under one lock means that Close either sees
    // schedulerStarted_ set and joins the thread, or no thread is started. A later call swaps the
    // runner and the store but does not start a second reconciler.
    std::unique_lock lock(mu_);
    if (closed_) return;
    runner_ = runner;
    files_ = files;
    if (!schedulerStarted_) {
      schedulerStarted_ = true;
      // The jthread's own token is ignored; the loop watches schedulerStop_, which is the source
      // Close stops.
      reconciler_ = std::jthread([this](std::stop_token) { schedulerReconciler(schedulerStop_.get_token()); });
    }
  }
  // The reconciler waits for a wake before its first pass, so attaching has to end with one.
  wakeScheduler();
}

// Closing goes in a fixed order: bar new work under mu_, signal every stop, join the reconciler so
// that no pass is still under way, then join the schedulers and wait for the remaining runs. The
// joins happen without mu_, which the threads need to finish. Calling it again is harmless, since
// each join checks joinable first.
Status NotificationBridgeService::Close() {
  bool started = false;
  std::vector<std::shared_ptr<notificationScheduler>> schedulers;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    schedulerStop_.request_stop();
    started = schedulerStarted_;
    for (const auto& [id, s] : featureSchedulers_) schedulers.push_back(s);
  }
  for (const auto& s : schedulers) s->stop.request_stop();
  {
    // Taking and dropping wakeMu_ makes sure that a waiter which has just tested its condition is
    // already blocked, so the notify cannot fall between its test and its sleep.
    std::lock_guard lock(wakeMu_);
  }
  wakeCv_.notify_all();
  if (started) {
    std::lock_guard lock(reconcilerJoinMu_);
    if (reconciler_.joinable()) reconciler_.join();
  }
  for (const auto& s : schedulers) s->wait();
  // Runs started by RunFeatureNow live on their callers' threads, which no join above covers, so
  // they are counted instead. The count cannot rise any more, because a run is registered only
  // under mu_ while closed_ is false.
  std::unique_lock lock(executionWaitMu_);
  executionWaitCv_.wait(lock, [this] { return executionWait_ == 0; });
  return Ok();
}

std::vector<std::string> NotificationBridgeService::schedulerIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : featureSchedulers_) out.push_back(id);
  return out;
}

std::vector<std::string> NotificationBridgeService::executionIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : executions_) out.push_back(id);
  return out;
}

int64_t NotificationBridgeService::reconcilePasses() const { return reconcilePasses_.load(); }

// Counts calls that found a run of their feature in progress. It goes up before the wait, so it
// includes joiners that are still waiting or were cancelled.
int64_t NotificationBridgeService::joinedRuns() const { return joinedRuns_.load(); }

// ---- the reconciler ----

void NotificationBridgeService::schedulerReconciler(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(wakeMu_);
      // Returns on a wake or on a stop; the stop is tested first below, so a pending wake does not
      // start another pass during Close.
      wakeCv_.wait(lock, stop, [this] { return schedulerWake_; });
      if (stop.stop_requested()) return;
      // Cleared before the pass, so a wake that arrives during it leads to another pass, while
      // several wakes before it collapse into one.
      schedulerWake_ = false;
    }
    reconfigureSchedulers();
    ++reconcilePasses_;
  }
}

void NotificationBridgeService::reconfigureSchedulers() {
  // Keeps passes apart: mu_ is released while old schedulers are joined, and a second pass in that
  // gap would work from a different wanted set.
  std::lock_guard reconcile(reconcileMu_);
  std::map<std::string, std::string> wanted;
  {
    std::shared_lock lock(mu_);
    // When this is false, wanted stays empty and the steps below stop every scheduler and every
    // run.
    const bool possible = settings_.Enabled && !closed_ && runner_ != nullptr && files_ != nullptr;
    if (possible) {
      for (const auto& feature : settings_.Features) {
        if (TrimSpace(feature.TriggerType) != kTriggerSchedule) continue;
        if (featureEffectiveStatusLocked(feature) != kFeatureActive) continue;
        wanted[feature.ID] = notificationScheduleSignature(feature);
      }
    }
  }
  std::vector<std::shared_ptr<notificationScheduler>> removed;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    for (auto it = featureSchedulers_.begin(); it != featureSchedulers_.end();) {
      auto want = wanted.find(it->first);
      // An unchanged signature leaves the scheduler alone, so its current wait is not restarted.
      // Changing everyMinutes from 5 to 10 replaces it and starts a new wait; renaming the feature
      // does not.
      if (want != wanted.end() && want->second == it->second->signature) {
        ++it;
        continue;
      }
      it->second->stop.request_stop();
      // The run is stopped directly because it may have been started by RunFeatureNow, whose token
      // does not depend on this scheduler.
      if (auto run = executions_.find(it->first); run != executions_.end()) run->second->stop.request_stop();
      removed.push_back(it->second);
      it = featureSchedulers_.erase(it);
    }
    // Catches runs that have no scheduler in the map, such as a manual run of a feature that has
    // since been switched off. Stopping a run twice has no further effect.
    for (const auto& [id, run] : executions_) {
      if (!wanted.contains(id)) run->stop.request_stop();
    }
  }
  // Joined without mu_: a scheduler in the middle of a run needs mu_ to remove its entry from
  // executions_, so joining under the lock would deadlock.
  for (const auto& s : removed) s->wait();
  std::unique_lock lock(mu_);
  // Close may have run while mu_ was free; a scheduler started now would be absent from the list
  // it joins.
  if (closed_) return;
  for (const auto& [id, signature] : wanted) {
    if (featureSchedulers_.contains(id)) continue;
    auto scheduler = std::make_shared<notificationScheduler>();
    scheduler->signature = signature;
    // The thread receives the token and not the scheduler, so it holds no reference to the object
    // that owns it.
    std::stop_token token = scheduler->stop.get_token();
    std::string recordID = id;
    scheduler->task = std::jthread(
        [this, recordID, token](std::stop_token) { runFeatureScheduler(recordID, token); });
    featureSchedulers_[id] = std::move(scheduler);
  }
}

// Each round reads the feature afresh, sleeps, then runs it, so the first run comes after one full
// delay and not at the start. The loop ends by itself once the feature is gone, inactive or no
// longer scheduled, even before a reconcile pass removes it.
void NotificationBridgeService::runFeatureScheduler(const std::string& recordID, std::stop_token stop) {
  // The scheduler's context ends with its own stop and with the service's.
  std::stop_source context;
  // If the stop was already requested, the callback fires during construction, so no stop is
  // missed. The context is declared first because it has to outlive both callbacks.
  std::stop_callback own(stop, [&context] { context.request_stop(); });
  std::stop_callback service(schedulerStop_.get_token(), [&context] { context.request_stop(); });
  const CancelToken token(context.get_token());
  while (!token.Done()) {
    std::optional<NotificationFeatureSchedule> schedule;
    {
      std::shared_lock lock(mu_);
      if (!settings_.Enabled) return;
      const int at = findFeatureLocked(recordID);
      if (at < 0) return;
      const auto& feature = settings_.Features[static_cast<size_t>(at)];
      if (triggerOf(feature) != kTriggerSchedule) return;
      if (featureEffectiveStatusLocked(feature) != kFeatureActive) return;
      schedule = feature.Schedule;
    }
    // Worked out after the previous run has ended, so an interval counts from the end of a run:
    // with everyMinutes 5 and a run of 2 minutes, runs start 7 minutes apart.
    auto delay = nextNotificationScheduledDelay(schedule, clock_->Now());
    // Also keeps the loop from spinning when the schedule yields zero.
    if (delay <= Duration::zero()) delay = kScheduledFallbackDelay;
    if (!clock_->SleepFor(delay, context.get_token())) return;
    (void)executeScheduledFeatureContext(token, recordID, true);
  }
}

// ---- one run per feature ----

NotificationSendOutcome NotificationBridgeService::executeScheduledFeatureContext(const CancelToken& cancel,
                                                                                  std::string_view recordIDText,
                                                                                  bool showToast) {
  const std::string recordID = TrimSpace(recordIDText);
  std::shared_ptr<notificationExecution> run;
  {
    std::unique_lock lock(mu_);
    if (closed_) return failed(Error(kContextCanceled));
    // A run is already in progress, so this call waits for it and returns the same outcome.
    // Cancelling the joiner ends only its wait, not the run.
    if (auto it = executions_.find(recordID); it != executions_.end()) {
      auto joined = it->second;
      // Released before waiting, since the run needs mu_ to publish its outcome.
      lock.unlock();
      std::unique_lock wait(joined->mu);
      ++joinedRuns_;
      std::stop_token stop = cancel.stop_token();
      joined->cv.wait(wait, stop, [&] { return joined->done; });
      if (!joined->done) return failed(cancel.Err());
      return joined->outcome;
    }
    run = std::make_shared<notificationExecution>();
    executions_[recordID] = run;
    // Raised while mu_ is still held, so Close, having set closed_, either sees this run in the
    // count or the run was refused above.
    std::lock_guard count(executionWaitMu_);
    ++executionWait_;
  }
  NotificationSendOutcome outcome;
  {
    // The run's context: a child of the caller's, also ended by the service's stop.
    std::stop_source& stop = run->stop;
    std::stop_callback onCaller(cancel.stop_token(), [&stop] { stop.request_stop(); });
    std::stop_callback onService(schedulerStop_.get_token(), [&stop] { stop.request_stop(); });
    // A token built from the stop source alone would lose the caller's deadline, so it is passed
    // on.
    const CancelToken token = cancel.deadline() ? CancelToken(stop.get_token(), *cancel.deadline())
                                                : CancelToken(stop.get_token());
    outcome = runScheduledFeature(token, recordID, showToast);
  }
  {
    std::unique_lock lock(mu_);
    // Erasing the entry and setting done happen under the same hold of mu_. A new caller therefore
    // either already has this run and will see its outcome, or finds no entry and starts a fresh
    // run.
    if (auto it = executions_.find(recordID); it != executions_.end() && it->second == run) executions_.erase(it);
    std::lock_guard done(run->mu);
    run->outcome = outcome;
    run->done = true;
  }
  run->cv.notify_all();
  run->stop.request_stop();
  {
    std::lock_guard count(executionWaitMu_);
    --executionWait_;
  }
  executionWaitCv_.notify_all();
  return outcome;
}

// ---- the run ----

NotificationSendOutcome NotificationBridgeService::recordExecution(const std::string& recordID, std::string_view text,
                                                                   bool delivered, NotificationSendOutcome out) {
  // Every outcome after the job has been launched passes through here unchanged; failures before
  // that point return directly and leave the feature's record as it was.
  touchFeatureExecution(recordID, text, delivered);
  emitState();
  return out;
}

NotificationSendOutcome NotificationBridgeService::runScheduledFeature(const CancelToken& cancel,
                                                                       const std::string& recordID, bool showToast) {
  if (recordID.empty()) return failed(Error("featureId 不能为空"));
  notificationFeatureRecord feature;
  bool enabled = false;
  job_model::JobRunner* runner = nullptr;
  job_model::StagedFileStore* files = nullptr;
  std::string status;
  {
    // Takes a copy so that mu_ is not held during the job; edits made meanwhile do not affect this
    // run.
    std::shared_lock lock(mu_);
    const int at = findFeatureLocked(recordID);
    if (at < 0) return failed(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
    feature = settings_.Features[static_cast<size_t>(at)];
    enabled = settings_.Enabled;
    runner = runner_;
    files = files_;
    status = featureEffectiveStatusLocked(feature);
  }
  if (!enabled) return failed(notificationBridgeError(kNotificationDisabled, "通知桥未启用"));
  if (runner == nullptr || files == nullptr) return failed(Error(kScheduledRuntimeNotReady));
  if (TrimSpace(feature.TriggerType) != kTriggerSchedule) {
    return failed(notificationBridgeError(kInvalidPayload, "仅 schedule 类型功能支持后台执行"));
  }
  if (status != kFeatureActive) return failed(inactiveFeatureError(status));
  // For example "job:sync:check:new" gives Job "sync" and Action "check:new", which is passed to
  // the job as --action check:new.
  auto entry = parseNotificationJobEntry(feature.Entry);
  if (!entry) return failed(Error(kScheduledEntryNotJob));

  const std::string appID = feature.SourceAppID;
  job_model::StageFileRequest stageRequest;
  stageRequest.appId = appID;
  stageRequest.name = kScheduledFeatureInputName;
  stageRequest.dataBase64 = Base64Encode(scheduledFeatureInput(feature));
  auto staged = files->stageWithPurpose(job_model::kPurposeNotificationSchedule, stageRequest);
  if (!staged) return failed(staged.error());

  // Every way out from here removes the staged input unless a result of the job lies in
  // its folder; the timer and the hold end first (the hold would refuse the removal).
  bool keep = false;
  // Declared before finish because locals are destroyed in reverse order: the cleanup still needs
  // them. Both are empty if pinning fails, hence the tests in the cleanup.
  std::optional<StagedPathRelease> hold;
  std::optional<std::jthread> timer;
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    if (timer) {
      // Without the stop, the join would wait for the rest of the 15 minutes.
      timer->request_stop();
      timer->join();
    }
    if (hold) hold->Release();
    if (keep) return;
    // A failed removal is only reported; it does not change the outcome of the run.
    if (auto removed = files->Remove(staged->id); !removed) resourceWarning(appID, "cleanup", removed.error().text());
  }};

  auto pin = AcquireStagedPath(staged->path);
  if (!pin) return failed(pin.error());
  hold.emplace(std::move(*pin));
  timer.emplace([this, appID](std::stop_token stop) {
    if (clock_->SleepFor(kScheduledRunWarningAfter, stop)) resourceWarning(appID, "long-running", kLongRunningWarning);
  });

  job_model::JobRequest request;
  request.appId = appID;
  request.commandId = entry->Job;
  request.args = {"--action", entry->Action};
  request.inputFileIds = {staged->id};
  auto job = runner->runWithOptions(cancel, true, true, request);
  if (!job) return recordExecution(recordID, kScheduledCheckFailed, false, failed(job.error()));

  // Decided before the result document is read, so files the job left beside its input survive
  // even when that document turns out to be invalid.
  if (job_model::JobRunner::jobReferencesResource(path::Dir(staged->path), *job)) {
    keep = true;
    if (auto marked = files->markStagedArtifact(staged->id); !marked) {
      resourceWarning(appID, "cleanup", marked.error().text());
    }
  }

  auto document = notificationJobResultPayload(*job);
  if (!document) return recordExecution(recordID, kScheduledCheckFailed, false, failed(document.error()));

  // Only a JSON true counts as success; a missing key, the string "true" or the number 1 leads to
  // the failure branch.
  const json* ok = document->contains("ok") ? &(*document)["ok"] : nullptr;
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    auto requests = notificationRequestsFromResult(*document);
    const auto count = static_cast<int64_t>(requests.size());
    // Nothing to report is a success, but delivered is false so that LastSentAt keeps its value.
    if (requests.empty()) {
      NotificationSendOutcome none;
      none.Result.Success = true;
      none.Result.EffectiveStatus = kFeatureActive;
      return recordExecution(recordID, notificationExecutionSummary(*document, 0), false, std::move(none));
    }
    auto sent = sendFeatureRequests(requests, showToast, feature);
    if (!sent.ok()) {
      return recordExecution(recordID, fmt::format("后台发现 {} 条新提醒，但通知发送失败", count), false,
                             std::move(sent));
    }
    // Read before sent is moved, since the order in which call arguments are evaluated is not
    // fixed.
    const bool delivered = sent.Result.Success;
    return recordExecution(recordID, notificationExecutionSummary(*document, count), delivered, std::move(sent));
  }
  const std::string text = notificationExecutionFailure(*document);
  return recordExecution(recordID, text, false, failed(Error(text)));
}

void NotificationBridgeService::touchFeatureExecution(std::string_view recordID, std::string_view result,
                                                      bool delivered) {
  if (recordID.empty()) return;
  std::unique_lock lock(mu_);
  // The feature is looked up again because it may have been deleted during the run, in which case
  // nothing is recorded. Blank text keeps the earlier LastResult.
  const int at = findFeatureLocked(recordID);
  if (at < 0) return;
  auto& stored = settings_.Features[static_cast<size_t>(at)];
  const std::string now = nowRFC3339();
  if (std::string text = TrimSpace(result); !text.empty()) stored.LastResult = text;
  if (delivered) stored.LastSentAt = now;
  stored.UpdatedAt = now;
  settings_.UpdatedAt = now;
  (void)saveLocked();
}

// ---- RunFeatureNow ----

NotificationSendOutcome NotificationBridgeService::RunFeatureNow(std::string_view recordIDText) {
  const std::string recordID = TrimSpace(recordIDText);
  if (recordID.empty()) return failed(Error("featureId 不能为空"));
  notificationFeatureRecord feature;
  std::string status;
  {
    std::shared_lock lock(mu_);
    const int at = findFeatureLocked(recordID);
    if (at < 0) return failed(notificationBridgeError(kFeatureNotFound, kFeatureNotFoundMessage));
    feature = settings_.Features[static_cast<size_t>(at)];
    status = featureEffectiveStatusLocked(feature);
  }
  if (TrimSpace(feature.TriggerType) != kTriggerSchedule) {
    return failed(notificationBridgeError(kInvalidPayload, "仅 schedule 类型功能支持立即执行"));
  }
  if (status != kFeatureActive) return failed(inactiveFeatureError(status));
  // A job entry goes through the shared run, so calling this during a scheduled run joins it. It
  // blocks until the run ends or the service closes. Other entries only get a check notification.
  if (parseNotificationJobEntry(feature.Entry)) {
    return executeScheduledFeatureContext(CancelToken(schedulerStop_.get_token()), recordID, true);
  }
  return sendCheckNotification(feature);
}

// Builds its request directly, without normalizeNotificationSendRequest, and so has to supply the
// name and level fallbacks itself. One delivered channel is enough for success.
NotificationSendOutcome NotificationBridgeService::sendCheckNotification(const notificationFeatureRecord& feature) {
  NotificationSendRequest request;
  request.FeatureID = feature.FeatureID;
  request.Title = "通知桥调试执行";
  const std::string name = TrimSpace(feature.Name).empty() ? feature.FeatureID : feature.Name;
  request.Content = fmt::format("功能【{}】由通知桥手动执行，用于验证桥侧通道与治理配置。", name);
  request.Level = normalizeNotificationLevel(TrimSpace(feature.Level).empty() ? "info" : feature.Level);
  request.Category = "bridge-debug";
  auto channels = channelsForSend(feature, request);
  if (!channels) return failed(channels.error());
  NotificationSendOutcome out;
  out.Result.EffectiveStatus = kFeatureActive;
  deliverAndLog(true, *channels, request, feature, &out.Result.DeliveredChannels, &out.Result.FailedChannels);
  out.Result.Success = !out.Result.DeliveredChannels.empty();
  touchFeatureSend(out.Result.Success, feature);
  emitState();
  if (!out.Result.Success) out.Err = Fail(notificationBridgeError(kSendFailed, kAllChannelsFailed));
  return out;
}

}  // namespace quarnel::notify_bridge
