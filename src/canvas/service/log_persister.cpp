// The log persister of the tool-call log (canvas/mcp/call_record.h): it writes "state.json"
// 2 s after the last entry (and once more at close), so a burst of entries costs one write.
#include "canvas/service/log_persister.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {
constexpr auto kLogPersistDelay = std::chrono::seconds(2);
}  // namespace

// ---- Log persister ----

CanvasLogPersister::CanvasLogPersister(CanvasService& canvas) : canvas_(canvas) {}

void CanvasLogPersister::startLogPersister() {
  logPersistRunning_ = true;
  logPersister_ = std::thread([this] { runLogPersister(); });
}

void CanvasLogPersister::wakeLogPersister() {
  if (!logPersistRunning_) return;  // not yet taking wakes (construction) or any more
  // The time goes first: a persister that sees the new count reads the new time too. A
  // persister on its timer reads them when the timer ends; only an idle one needs waking.
  logPersistLastAt_ = canvas_.clock().Now().time_since_epoch().count();
  logPersistEntries_.fetch_add(1);
  if (logPersistIdle_) {
    std::lock_guard lock(logPersistMu_);
    logPersistCv_.notify_all();
  }
}

void CanvasLogPersister::runLogPersister() {
  for (;;) {
    std::stop_token stopped;
    {
      std::unique_lock lock(logPersistMu_);
      logPersistIdle_ = true;
      logPersistCv_.wait(lock, [&] { return logPersistEntries_ != logPersistHandled_ || logPersistStop_; });
      logPersistIdle_ = false;
      if (logPersistStop_) break;
      std::stop_source timer;
      logPersistTimer_ = timer;  // the stop from here on interrupts this wait
      stopped = timer.get_token();
    }
    // 2 s after the last entry: entries that come meanwhile move the end of the wait.
    bool stop = false;
    for (;;) {
      const SystemTime due =
          SystemTime(SystemTime::duration(logPersistLastAt_.load())) + kLogPersistDelay;
      const SystemTime now = canvas_.clock().Now();
      if (now >= due) break;
      if (!canvas_.clock().SleepFor(std::chrono::duration_cast<Duration>(due - now), stopped)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    {
      // Entries from here on come after this write has begun: they take another round.
      std::lock_guard lock(logPersistMu_);
      logPersistHandled_ = logPersistEntries_;
    }
    persistLogState();
  }
  // Stopped: the log is written once more, whether or not an entry was pending.
  persistLogState();
}

void CanvasLogPersister::persistLogState() {
  std::unique_lock lock(canvas_.core().stateMutex());
  logPersistErr_ = canvas_.persistSnapshotsLocked({}, true);
}

Status CanvasLogPersister::stopLogPersister() {
  bool started = false;
  {
    std::lock_guard lock(logPersistMu_);
    started = logPersistRunning_.exchange(false);
    logPersistStop_ = true;
    logPersistTimer_.request_stop();
    logPersistCv_.notify_all();
  }
  if (started && logPersister_.joinable()) logPersister_.join();
  std::shared_lock lock(canvas_.core().stateMutex());
  return logPersistErr_;
}

}  // namespace quarnel::canvas
