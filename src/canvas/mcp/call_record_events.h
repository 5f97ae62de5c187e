// The events of the call record ("canvas:mcp-activity" and "canvas:log-appended") and the
// emitter that lets them out in the order of their tickets. A ticket is taken under the call
// record lock (CanvasCallRecord's callRecordMu_, canvas/mcp/call_record.h) when the event is
// made; the payload is made and the event emitted once that lock is released, by one emitter
// at a time.
//
// Locks: the event order lock (eventOrderMu_) guards the waiting events and the emitter's
// state; it is taken after the call record lock or alone, and the event sink is called
// without it (see the lock order at the top of canvas/service/core.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/event_sink.h"
#include "base/json.h"
#include "base/time.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// One event of the call record ("canvas:mcp-activity" or "canvas:log-appended"): its place in
// the order is taken under callRecordMu_, its payload is made and emitted once the lock is
// released.
// The times are kept as times and written as text with the payload, outside the lock.
struct canvasMCPActivityEvent {
  std::string canvasId;
  int activeCalls = 0;
  int totalActiveCalls = 0;
  std::string toolName;
  std::optional<SystemTime> sessionEnd;  // the live activity session's end; none without one
  SystemTime time;
};
struct canvasLogAppendedEvent {
  CanvasLogEntry entry;
  std::string clientName;  // the MCP client's name, for the live event only
};
struct canvasCallRecordEvent {
  uint64_t ticket = 0;
  std::variant<canvasMCPActivityEvent, canvasLogAppendedEvent> data;
};
using canvasCallRecordEvents = std::vector<canvasCallRecordEvent>;

class CanvasCallRecordEmitter {
 public:
  // `sink` may be null only when no event is ever handed in.
  explicit CanvasCallRecordEmitter(EventSink* sink) : sink_(sink) {}
  CanvasCallRecordEmitter(const CanvasCallRecordEmitter&) = delete;
  CanvasCallRecordEmitter& operator=(const CanvasCallRecordEmitter&) = delete;

  // Makes the payloads of events whose place was taken under callRecordMu_ and emits them in
  // that order. Needs no lock (callers may hold mu_ in either mode, or callRecordMu_ for the
  // events made under it); takes eventOrderMu_.
  void emitCallRecordEvents(canvasCallRecordEvents& events);
  // Stops and joins the emitter thread (what is ready is let out first); later events are let
  // out by the calls themselves. Takes eventOrderMu_.
  void stopCallRecordEmitter();

 private:
  friend struct PersistenceTestPeer;  // the persistence tests' own way in

  // Lets out the waiting events in ticket order, the sink called with eventOrderMu_ released,
  // while the next ticket is waiting and is at most `upTo`. Requires eventOrderMu_ (held by
  // `lock`) and eventEmitterActive_ set by the caller.
  void emitReadyCallRecordEventsLocked(std::unique_lock<std::mutex>& lock, uint64_t upTo);
  // The emitter thread's loop: lets out what calls handed off until stopped.
  void runCallRecordEmitter();

  // Constant after construction.
  EventSink* const sink_;

  // The call record's events leave in the order of their tickets, through one emitter at a
  // time: a call that finds none at work lets out the events up to its own and hands what
  // follows to the emitter thread, which lets out everything ready. Taken after callRecordMu_
  // or alone; the event sink is called without it.
  std::mutex eventOrderMu_;
  std::condition_variable eventOrderCv_;  // wakes the emitter thread (handoff or stop)
  uint64_t nextEmittedTicket_ = 0;                                  // guarded by eventOrderMu_
  std::map<uint64_t, std::pair<const char*, json>> eventsWaiting_;  // guarded by eventOrderMu_
  bool eventEmitterActive_ = false;                                 // guarded by eventOrderMu_
  bool eventHandoff_ = false;        // guarded by eventOrderMu_; ready events wait for the thread
  bool eventEmitterStopped_ = false;  // guarded by eventOrderMu_; no thread: calls let out all
  std::thread eventEmitterThread_;    // started (lazily) under eventOrderMu_; joined by stopCallRecordEmitter
};

}  // namespace quarnel::canvas
