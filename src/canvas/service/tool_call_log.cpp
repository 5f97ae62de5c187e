// The tool-call log: the newest 200 tool calls and Canvas actions, newest first, and the log
// persister that writes "state.json" 2 s after the last entry (and once more at close), so a
// burst of entries costs one write.
#include <chrono>

#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {
constexpr size_t kMaxCanvasLogEntries = 200;
constexpr auto kLogPersistDelay = std::chrono::seconds(2);
}  // namespace

void CanvasService::appendLogLocked(CanvasLogEntry entry) {
  std::lock_guard lock(callRecordMu_);
  appendLogRecordLocked(std::move(entry));
}

void CanvasService::appendLogRecordLocked(CanvasLogEntry entry, std::string_view clientName) {
  logs_.insert(logs_.begin(), std::move(entry));
  if (logs_.size() > kMaxCanvasLogEntries) logs_.resize(kMaxCanvasLogEntries);
  if (sink_ != nullptr) {
    const CanvasLogEntry& added = logs_.front();
    json event{{"log", added},
               {"canvasId", added.canvasId},
               {"time", added.time},
               {"toolName", added.toolName},
               {"callType", added.callType},
               {"result", added.result}};
    // The MCP client's own name (from its initialize request) is known only while the program
    // runs: it goes with the event, not into the stored entry.
    if (!clientName.empty()) event["clientName"] = std::string(clientName);
    sink_->Emit("canvas:log-appended", event);
  }
  wakeLogPersister();
}

Result<std::vector<CanvasLogEntry>> CanvasService::ListLogs(int limit) const {
  std::lock_guard lock(callRecordMu_);
  if (limit <= 0 || static_cast<size_t>(limit) > logs_.size()) return logs_;
  return std::vector<CanvasLogEntry>(logs_.begin(), logs_.begin() + limit);
}

Status CanvasService::ClearLogs() {
  std::unique_lock lock(mu_);
  {
    std::lock_guard record(callRecordMu_);
    logs_.clear();
  }
  return persistSnapshotsLocked({}, true);
}

// ---- Log persister ----

void CanvasService::startLogPersister() {
  {
    std::lock_guard lock(logPersistMu_);
    logPersistRunning_ = true;
  }
  logPersister_ = std::thread([this] { runLogPersister(); });
}

void CanvasService::wakeLogPersister() {
  std::lock_guard lock(logPersistMu_);
  if (!logPersistRunning_) return;  // no wake queue yet (construction) or any more
  // A wake the persister has not taken yet absorbs this one: taking it restarts the 2 s wait
  // from a later moment than now anyway, so nobody needs waking again.
  if (logPersistWake_) return;
  logPersistWake_ = true;
  logPersistTimer_.request_stop();  // a running 2 s wait starts over
  logPersistCv_.notify_all();
}

void CanvasService::runLogPersister() {
  bool timerRunning = false;
  for (;;) {
    std::stop_source timer;
    {
      std::unique_lock lock(logPersistMu_);
      if (!timerRunning) logPersistCv_.wait(lock, [&] { return logPersistWake_ || logPersistStop_; });
      if (logPersistStop_) break;
      if (logPersistWake_) {
        logPersistWake_ = false;
        timerRunning = true;
      }
      logPersistTimer_ = timer;  // a wake or the stop from here on interrupts this wait
    }
    if (!clock_->SleepFor(kLogPersistDelay, timer.get_token())) continue;
    {
      // A wake that came as the timer fired discards the fire and restarts the wait.
      std::lock_guard lock(logPersistMu_);
      if (logPersistWake_ || logPersistStop_) continue;
    }
    timerRunning = false;
    persistLogState();
  }
  // Stopped: the log is written once more, whether or not a wake was pending.
  persistLogState();
}

void CanvasService::persistLogState() {
  std::unique_lock lock(mu_);
  logPersistErr_ = persistSnapshotsLocked({}, true);
}

Status CanvasService::stopLogPersister() {
  bool started = false;
  {
    std::lock_guard lock(logPersistMu_);
    started = logPersistRunning_;
    logPersistRunning_ = false;
    logPersistStop_ = true;
    logPersistTimer_.request_stop();
    logPersistCv_.notify_all();
  }
  if (started && logPersister_.joinable()) logPersister_.join();
  std::shared_lock lock(mu_);
  return logPersistErr_;
}

}  // namespace quarnel::canvas
