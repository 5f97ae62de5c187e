// Trial generations of the media features.
#include "ai_bridge/ai_smoke.h"

#include <algorithm>

#include "ai_bridge/ai_bridge_service.h"
#include "ai_bridge/ai_error.h"
#include "ai_bridge/ai_image.h"
#include "ai_bridge/ai_tasks.h"
#include "base/ids.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

// Runs billable trial generations of the image, 3D and video features in the background.
// StartFeatureSmokeTest registers a trial in smokeTests_ and starts two workers, one for the
// deadline and one for the generation, which share a SmokeControl with the stop source and its
// flags. The generation worker reports progress, then logs the outcome, updates the provider's
// state and publishes the final status through finishSmokeTest. Callers poll or cancel by id and
// receive copies of the view. smokeMu_ guards both the trials and the worker list.
constexpr auto kSmokeDeadline = std::chrono::minutes(10);
constexpr auto kSmokePollInterval = std::chrono::seconds(2);
constexpr auto kSmokeRetention = std::chrono::minutes(30);
// Separate from the trial's deadline, because the cancel request is sent after the trial's own
// token has ended.
constexpr auto kSmokeCancelTimeout = std::chrono::seconds(30);

Error smokeMissing() { return aiError("AI_BRIDGE_NOT_CONFIGURED", "试生成任务不存在或已过期"); }

bool isMediaFeature(std::string_view f) {
  return f == "ai.image.generate" || f == "ai.model3d.generate" || f == "ai.video.generate";
}

}  // namespace

ordered_json toJSON(const AIBridgeSmokeTest& t) {
  ordered_json j = ordered_json::object();
  j["id"] = t.id;
  j["feature"] = t.feature;
  j["providerId"] = t.providerId;
  j["status"] = t.status;
  // Failed and canceled trials finish with progress 0, so they have no progress key.
  if (t.progress != 0) j["progress"] = t.progress;
  j["startedAt"] = t.startedAt;
  j["updatedAt"] = t.updatedAt;
  if (!t.finishedAt.empty()) j["finishedAt"] = t.finishedAt;
  if (!t.resultPath.empty()) j["resultPath"] = t.resultPath;
  if (!t.errorCode.empty()) j["errorCode"] = t.errorCode;
  if (!t.message.empty()) j["message"] = t.message;
  if (!t.messageKey.empty()) j["messageKey"] = t.messageKey;
  j["billable"] = t.billable;
  return j;
}

// "canceling" is not terminal: the worker has still to report the end. An unknown or empty status
// counts as unfinished too.
bool aiBridgeSmokeTerminal(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  return s == "failed" || s == "canceled" || s == "succeeded";
}

// The caller holds smokeMu_. A trial goes only when it is terminal, its finish time parses and
// more than 30 minutes have passed; at exactly 30 it stays. GetFeatureSmokeTest does not prune, so
// an older trial can be read until the next start.
void AIBridgeService::pruneSmokeTestsLocked(SystemTime now) {
  for (auto it = smokeTests_.begin(); it != smokeTests_.end();) {
    const auto& v = it->second.view;
    auto finished = ParseRFC3339(v.finishedAt);
    if (aiBridgeSmokeTerminal(v.status) && finished && now - *finished > kSmokeRetention) {
      it = smokeTests_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds smokeMu_, which guards the worker list.
void AIBridgeService::startSmokeWorkerLocked(std::function<void(std::stop_token)> fn) {
  SmokeWorker& worker = smokeWorkers_.emplace_back();
  worker.thread = std::jthread([fn = std::move(fn), done = worker.done](std::stop_token own) mutable {
    fn(std::move(own));
    // Everything the task held is gone: what is left of the thread is its return.
    fn = nullptr;
    // The release pairs with the acquire in reapSmokeWorkersLocked and must stay the last step:
    // once the flag is seen, a join has only the thread's return to wait for.
    done->store(true, std::memory_order_release);
  });
}

void AIBridgeService::reapSmokeWorkersLocked() {
  for (auto it = smokeWorkers_.begin(); it != smokeWorkers_.end();) {
    // Only threads that have set their flag are joined. Joining a running one here could deadlock,
    // since it may need smokeMu_, held by the caller, to report its progress or end.
    if (!it->thread.joinable() || it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = smokeWorkers_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<AIBridgeSmokeTest> AIBridgeService::StartFeatureSmokeTest(const CancelToken& app, std::string_view featureId) {
  const std::string feature = TrimSpace(featureId);
  if (!isMediaFeature(feature)) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "该能力不支持媒体试生成"));
  // This also records the check's result on the provider. It runs before smokeMu_ is taken, so
  // configuration work does not hold up callers polling a trial.
  auto checked = VerifyFeatureConfig(feature);
  if (!checked.success) return Fail(aiError(checked.errorCode, checked.message));
  auto cfg = readConfig();
  if (!cfg) return Fail(cfg.error());
  auto inv = preflightGlobal(feature, *cfg);
  if (!inv) return Fail(inv.error());
  // Stored files and log entries of the trial go under the trials' own app id, apart from those of
  // real apps.
  inv->AppID = std::string(kSmokeTestAppID);

  // Held from the search for a running trial to the start of the workers, so two starts at once
  // cannot both begin a paid generation.
  std::lock_guard lock(smokeMu_);
  reapSmokeWorkersLocked();
  pruneSmokeTestsLocked(clock_->Now());
  // An unfinished trial of the same feature and provider is answered instead of a new one. This
  // includes one that is still "canceling".
  for (const auto& [id, state] : smokeTests_) {
    if (state.view.feature == feature && state.view.providerId == inv->Provider.id &&
        !aiBridgeSmokeTerminal(state.view.status)) {
      return state.view;
    }
  }
  auto id = randomID("ai-smoke");
  if (!id) return Fail(id.error());
  auto control = std::make_shared<SmokeControl>();
  AIBridgeSmokeTest view;
  view.id = *id;
  view.feature = feature;
  view.providerId = inv->Provider.id;
  view.status = "queued";
  view.startedAt = view.updatedAt = nowUTC();
  view.messageKey = "ai.smoke.message.queued";
  view.billable = true;
  // Registered before the workers start, so that the trial finds its entry at its first progress
  // update.
  smokeTests_[*id] = AIBridgeSmokeTestState{view, control};

  // The deadline: a timer on the bridge's clock that ends the trial's token and marks it
  // expired, so that an expiry reads apart from a cancel.
  startSmokeWorkerLocked([this, control](std::stop_token own) {
    // Passes a stop of the thread itself on to the shared source, which ends the sleep below and
    // the trial's calls.
    std::stop_callback onOwn(own, [&] { control->stop.request_stop(); });
    if (clock_->SleepFor(kSmokeDeadline, control->stop.get_token())) {
      // Set before the stop request: the generation worker reads the flag once it sees the token
      // stopped, and would otherwise report a cancel.
      control->expired = true;
      control->stop.request_stop();
    }
  });
  startSmokeWorkerLocked([this, control, appStop = app.stop_token(), id = *id, feature,
                          inv = std::move(*inv)](std::stop_token own) mutable {
    std::stop_callback onOwn(own, [&] { control->stop.request_stop(); });
    // When the app's token stops, the trial ends as a cancel, not as an expiry.
    std::stop_callback onApp(appStop, [&] {
      control->canceled = true;
      control->stop.request_stop();
    });
    runFeatureSmokeTest(control, std::move(id), std::move(feature), std::move(inv));
  });
  // A snapshot in the "queued" state; later states are read by id.
  return view;
}

void AIBridgeService::runFeatureSmokeTest(std::shared_ptr<SmokeControl> control, std::string id, std::string feature,
                                          AIInvocation inv) {
  const CancelToken token(control->stop.get_token());
  const SystemTime start = clock_->Now();
  // Every trial is a billable call at the provider: it goes into the usage log under the
  // trials' own app id, whatever its outcome.
  auto logTrial = [&](std::string errorCode) {
    AIBridgeUsageLogEntry e;
    e.time = nowUTC();
    e.appId = std::string(kSmokeTestAppID);
    e.feature = feature;
    e.provider = inv.Provider.id;
    e.model = inv.Feature.model;
    e.success = errorCode.empty();
    e.durationMs = millisSince(start);
    e.errorCode = std::move(errorCode);
    logUsage(std::move(e));
  };
  updateSmokeTestProgress(id, 5, "ai.smoke.message.running");
  // Stands as the result when the feature matches none of the branches.
  Result<std::string> result = Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "不支持的媒体试生成能力"));
  if (feature == "ai.image.generate") {
    result = runImageSmokeTest(token, inv);
  } else if (feature == "ai.model3d.generate") {
    result = runTaskSmokeTest(token, *control, id, true, inv);
  } else if (feature == "ai.video.generate") {
    result = runTaskSmokeTest(token, *control, id, false, inv);
  }
  // Tested before the token, so a result that arrived just as the trial was stopped still counts
  // as a success.
  if (result) {
    logTrial("");
    markProviderVerified(inv.Provider.id, "smoke");
    finishSmokeTest(id, "succeeded", 100, *result, "", "ai.smoke.message.succeeded", nullptr);
    return;
  }
  // The trial's own token ended the call: a provider call reports that as its transport
  // failure, whose text need not carry the context's error.
  const bool contextEnded = token.Stopped() || isCancelled(result.error()) || isDeadlineExceeded(result.error());
  // Expiry is tested before cancel, so it wins if both happened. It counts as a failure of the
  // provider.
  if (contextEnded && control->expired) {
    Error err = aiError("AI_TIMEOUT", "试生成超过 10 分钟，已停止等待");
    logTrial(aiErrorCode(err));
    markProviderInvocationFailure(inv.Provider.id, err);
    finishSmokeTest(id, "failed", 0, "", aiErrorMessage(err), "ai.smoke.message.timeout", &err);
    return;
  }
  // A cancel says nothing about the provider, so its stored state stays as it was.
  if (contextEnded) {
    logTrial("AI_CANCELED");
    finishSmokeTest(id, "canceled", 0, "", "", "ai.smoke.message.canceled", nullptr);
    return;
  }
  Error err = aiBridgeFeatureOperationError(feature, "试生成", result.error());
  logTrial(aiErrorCode(err));
  markProviderInvocationFailure(inv.Provider.id, err);
  finishSmokeTest(id, "failed", 0, "", aiErrorMessage(err), "ai.smoke.message.failed", &err);
}

Result<std::string> AIBridgeService::runImageSmokeTest(const CancelToken& token, const AIInvocation& inv) {
  ImageGenerateRequest req;
  req.prompt = "A simple blue circle centered on a clean white background.";
  req.size = "512x512";
  req.count = 1;
  auto images = callOpenAICompatibleImageGenerate(generatedStore(), token, inv, req, imageLimits_);
  if (!images) return Fail(images.error());
  if (images->empty() || TrimSpace((*images)[0].localPath).empty()) {
    return Fail(aiError("AI_PROVIDER_ERROR", "图像试生成未返回有效文件"));
  }
  return (*images)[0].localPath;
}

Result<std::string> AIBridgeService::runTaskSmokeTest(const CancelToken& token, SmokeControl& control,
                                                      const std::string& id, bool model3d, const AIInvocation& inv) {
  // A placeholder that either branch below replaces.
  Result<AITask> task = Fail(Error());
  if (model3d) {
    Model3DGenerateRequest req;
    req.prompt = "A simple matte cube with rounded edges.";
    req.mode = "text-to-3d";
    req.outputFormat = "glb";
    req.quality = "preview";
    task = callOpenAICompatibleModel3DGenerate(token, inv, req, {}, nowUTC());
  } else {
    VideoCreateRequest req;
    req.prompt = "A blue circle gently moving from left to right on a white background.";
    req.durationSeconds = 2;
    req.ratio = "16:9";
    req.quality = "preview";
    task = callOpenAICompatibleVideoCreate(token, inv, req, "", nowUTC());
  }
  // Without a task id there is nothing to cancel at the provider, so this returns even a stop as a
  // plain error.
  if (!task) return Fail(task.error());
  const std::string taskId = task->taskId;
  const std::string runningKey = model3d ? "ai.smoke.message.model3dRunning" : "ai.smoke.message.videoRunning";
  // Every exit caused by a stop goes through here, so the provider is asked to end the task before
  // the trial gives up on it.
  auto contextError = [&] {
    cancelSmokeProviderTask(taskId, inv);
    return control.expired ? Error(kContextDeadlineExceeded) : Error(kContextCanceled);
  };
  for (;;) {
    std::string status, localPath;
    int64_t progress = 0;
    std::optional<AIBridgeTaskError> taskError;
    if (model3d) {
      auto s = model3DGetTaskForInvocation(generatedStore(), token, taskId, inv);
      if (!s) {
        // The token tells a real polling failure from one caused by the stop: with the token still
        // live, the error goes back as it is and no cancel is sent.
        if (!token.Stopped()) return Fail(s.error());
        return Fail(contextError());
      }
      status = s->status;
      progress = s->progress;
      taskError = s->error;
      if (s->result) localPath = TrimSpace(s->result->localPath);
    } else {
      auto s = videoGetTaskForInvocation(generatedStore(), token, taskId, inv);
      if (!s) {
        if (!token.Stopped()) return Fail(s.error());
        return Fail(contextError());
      }
      status = s->status;
      progress = s->progress;
      taskError = s->error;
      if (s->result) localPath = TrimSpace(s->result->localPath);
    }
    updateSmokeTestProgress(id, progress, runningKey);
    if (aiTaskSucceeded(status)) {
      // Success at the provider is not enough: the trial has to end with a file in the store.
      if (localPath.empty()) {
        return Fail(aiError("AI_PROVIDER_ERROR", model3d ? "3D 试生成未返回有效文件" : "视频试生成未返回有效文件"));
      }
      return localPath;
    }
    if (aiTaskFailed(status)) return Fail(aiTaskStatusError(taskError));
    // A status that is neither success nor failure means another round after 2 seconds; a stop
    // cuts the wait short.
    if (!waitForSmokePoll(token.stop_token())) return Fail(contextError());
  }
}

bool AIBridgeService::waitForSmokePoll(const std::stop_token& stop) {
  // The second test catches a stop that arrives just as the sleep runs out.
  return clock_->SleepFor(kSmokePollInterval, stop) && !stop.stop_requested();
}

// Uses a fresh token, as the trial's own is already stopped and would end this request at once.
// The outcome is ignored, so a failed cancel does not change how the trial ends.
void AIBridgeService::cancelSmokeProviderTask(const std::string& taskId, const AIInvocation& inv) {
  (void)callOpenAICompatibleTaskCancel(CancelToken(std::stop_token{}).WithTimeout(kSmokeCancelTimeout), inv, taskId);
}

void AIBridgeService::updateSmokeTestProgress(const std::string& id, int64_t progress, std::string_view messageKey) {
  std::lock_guard lock(smokeMu_);
  auto it = smokeTests_.find(id);
  // An unknown id is ignored, so a worker may report without checking that its entry exists.
  if (it == smokeTests_.end()) return;
  auto& v = it->second.view;
  v.status = "running";
  // A provider's 0 shows as 5 and its 100 as 99: the full 100 is left to finishSmokeTest, once a
  // file is there.
  v.progress = std::clamp<int64_t>(progress, 5, 99);
  v.message.clear();
  v.messageKey = std::string(messageKey);
  v.updatedAt = nowUTC();
}

void AIBridgeService::finishSmokeTest(const std::string& id, std::string_view status, int64_t progress,
                                      std::string_view resultPath, std::string_view message,
                                      std::string_view messageKey, const Error* err) {
  std::lock_guard lock(smokeMu_);
  auto it = smokeTests_.find(id);
  if (it == smokeTests_.end()) return;
  auto& v = it->second.view;
  v.status = std::string(status);
  v.progress = progress;
  v.resultPath = TrimSpace(resultPath);
  v.message = TrimSpace(message);
  v.messageKey = TrimSpace(messageKey);
  v.updatedAt = v.finishedAt = nowUTC();
  // Success and cancel pass no error, so their error code stays empty.
  if (err != nullptr) v.errorCode = aiErrorCode(*err);
  // Moving the control out releases the entry's share of it, and the stop wakes the deadline
  // worker, which would otherwise sleep out its 10 minutes.
  if (auto control = std::move(it->second.control)) control->stop.request_stop();
}

Result<AIBridgeSmokeTest> AIBridgeService::GetFeatureSmokeTest(std::string_view idText) {
  const std::string id = TrimSpace(idText);
  std::lock_guard lock(smokeMu_);
  // Polling also clears away workers that have ended, without waiting for the next start.
  reapSmokeWorkersLocked();
  auto it = smokeTests_.find(id);
  if (it == smokeTests_.end()) return Fail(smokeMissing());
  return it->second.view;
}

Result<AIBridgeSmokeTest> AIBridgeService::CancelFeatureSmokeTest(std::string_view idText) {
  const std::string id = TrimSpace(idText);
  std::shared_ptr<SmokeControl> control;
  AIBridgeSmokeTest copy;
  {
    std::lock_guard lock(smokeMu_);
    reapSmokeWorkersLocked();
    auto it = smokeTests_.find(id);
    if (it == smokeTests_.end()) return Fail(smokeMissing());
    auto& v = it->second.view;
    // Canceling a finished trial changes nothing and returns its final state, so repeated cancels
    // do no harm.
    if (aiBridgeSmokeTerminal(v.status)) return v;
    v.status = "canceling";
    v.message.clear();
    v.messageKey = "ai.smoke.message.canceling";
    v.updatedAt = nowUTC();
    copy = v;
    control = it->second.control;
  }
  // Done after the lock is released, because request_stop runs the token's callbacks on this
  // thread before it returns.
  if (control) {
    control->canceled = true;
    control->stop.request_stop();
  }
  // Shows "canceling"; the worker sets the final status when its call has ended.
  return copy;
}

}  // namespace quarnel::ai_bridge
