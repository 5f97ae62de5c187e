// The log persister of the tool-call log (canvas/mcp/call_record.h): a task that writes
// "state.json" 2 s after the last appended entry (and once more when it stops), so that a
// burst of entries costs one write (canvas/service/log_persister.cpp). CanvasService builds
// it, starts it as the last construction step and stops it in its close, before the state
// writer closes; the call record wakes it for each appended entry. It reaches the Canvas only
// through CanvasService's public methods.
//
// Locks: the persister's signal lock (logPersistMu_) guards its stop flag, its timer and the
// count of entries it has taken. A wake takes it after the Canvas lock and the call record
// lock when those are held, never the other way; the task releases it before it takes the
// Canvas lock to write. An entry counts itself and notes its time without the lock; only a
// persister waiting with no timer is woken. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasLogPersister {
 public:
  explicit CanvasLogPersister(CanvasService& canvas);
  CanvasLogPersister(const CanvasLogPersister&) = delete;
  CanvasLogPersister& operator=(const CanvasLogPersister&) = delete;

  // Construction step: starts the task; from here on it takes wakes.
  void startLogPersister();
  // Close step: stops the task (it writes "state.json" once more) and answers the result of
  // its last write. Takes the signal lock, then the Canvas lock for reading; never call it
  // holding the Canvas lock.
  Status stopLogPersister();
  // Wakes the log persister for an appended entry (only a persister waiting without a timer
  // is woken; one on its timer reads the time of the last entry when the timer ends). Takes
  // only the persister's signal lock, after the call record lock.
  void wakeLogPersister();

 private:
  friend struct PersistenceTestPeer;  // the persistence tests' own way in

  // The task.
  void runLogPersister();
  // "state.json" through the writer; the result is kept in logPersistErr_. Takes the Canvas
  // lock for writing.
  void persistLogState();

  // Constant after construction.
  CanvasService& canvas_;

  // Owns its own synchronization: read and written without the signal lock.
  std::atomic<bool> logPersistRunning_{false};  // the persister takes wakes
  std::atomic<bool> logPersistIdle_{false};     // the persister waits for an entry (no timer)
  std::atomic<uint64_t> logPersistEntries_{0};  // entries appended so far
  std::atomic<int64_t> logPersistLastAt_{0};    // the clock's time of the last entry (its ticks)

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  Status logPersistErr_;  // guarded by the Canvas lock; the result of the last write

  // Guarded by the signal lock.
  std::mutex logPersistMu_;
  std::condition_variable logPersistCv_;  // waited on and notified under logPersistMu_
  uint64_t logPersistHandled_ = 0;        // guarded by logPersistMu_; entries the persister has taken
  bool logPersistStop_ = false;           // guarded by logPersistMu_
  std::stop_source logPersistTimer_;      // guarded by logPersistMu_; interrupts the running 2 s wait

  // The task: started by startLogPersister before the Canvas is shared, joined by
  // stopLogPersister.
  std::thread logPersister_;
};

}  // namespace quarnel::canvas
