// The call record's event emitter: payloads made outside every lock, events let out in the
// order of their tickets by one emitter at a time.
#include "canvas/mcp/call_record_events.h"

#include <algorithm>
#include <system_error>

namespace quarnel::canvas {

namespace {

// The sink's name and payload of a call-record event.
std::pair<const char*, json> callRecordEventPayload(canvasCallRecordEvent& event) {
  if (auto* a = std::get_if<canvasMCPActivityEvent>(&event.data)) {
    return {"canvas:mcp-activity", json{{"canvasId", std::move(a->canvasId)},
                                        {"activeCalls", a->activeCalls},
                                        {"totalActiveCalls", a->totalActiveCalls},
                                        {"toolName", std::move(a->toolName)},
                                        {"sessionActive", a->sessionEnd.has_value()},
                                        {"sessionExpiresAt", a->sessionEnd ? FormatRFC3339(*a->sessionEnd) : ""},
                                        {"time", FormatRFC3339(a->time)}}};
  }
  auto& l = std::get<canvasLogAppendedEvent>(event.data);
  const CanvasLogEntry& added = l.entry;
  json payload = json{{"log", added},
                      {"canvasId", added.canvasId},
                      {"time", added.time},
                      {"toolName", added.toolName},
                      {"callType", added.callType},
                      {"result", added.result}};
  // The MCP client's own name (from its initialize request) is known only while the program
  // runs: it goes with the event, not into the stored entry.
  if (!l.clientName.empty()) payload["clientName"] = std::move(l.clientName);
  return {"canvas:log-appended", std::move(payload)};
}

}  // namespace

void CanvasCallRecordEmitter::emitCallRecordEvents(canvasCallRecordEvents& events) {
  if (events.empty()) return;
  // The payloads are made before the order lock is taken.
  std::vector<std::pair<uint64_t, std::pair<const char*, json>>> made;
  made.reserve(events.size());
  uint64_t last = 0;
  for (auto& event : events) {
    last = std::max(last, event.ticket);
    made.emplace_back(event.ticket, callRecordEventPayload(event));
  }
  events.clear();
  // Whoever finds no emitter at work becomes it and lets out the events that are next in the
  // order up to its own last one, calling the sink without the lock; the others leave theirs
  // waiting and return. Events of later tickets that are ready then go to the emitter thread,
  // so a call never waits on the sink for events of other calls that came after it. A call
  // that finds nothing to do with its own events (a gap before them) returns at once: the
  // call that fills the gap lets them out. So the sink sees the events one at a time and in
  // the order of their tickets; with one call at a time, its events are out when it returns.
  std::unique_lock lock(eventOrderMu_);
  for (auto& [ticket, payload] : made) eventsWaiting_.emplace(ticket, std::move(payload));
  if (eventEmitterActive_) return;
  eventEmitterActive_ = true;
  // Without the emitter thread (stopped, or it could not start) a call lets out all there is.
  emitReadyCallRecordEventsLocked(lock, eventEmitterStopped_ ? UINT64_MAX : last);
  eventEmitterActive_ = false;
  if (eventsWaiting_.empty() || eventsWaiting_.begin()->first != nextEmittedTicket_) return;
  // Ready events of later calls: the emitter thread lets them out.
  if (!eventEmitterThread_.joinable() && !eventEmitterStopped_) {
    try {
      eventEmitterThread_ = std::thread([this] { runCallRecordEmitter(); });
    } catch (const std::system_error&) {
      eventEmitterStopped_ = true;
    }
  }
  if (eventEmitterStopped_) {
    eventEmitterActive_ = true;
    emitReadyCallRecordEventsLocked(lock, UINT64_MAX);
    eventEmitterActive_ = false;
    return;
  }
  eventHandoff_ = true;
  lock.unlock();
  eventOrderCv_.notify_one();
}

void CanvasCallRecordEmitter::emitReadyCallRecordEventsLocked(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
  std::vector<std::pair<const char*, json>> ready;
  for (;;) {
    for (auto it = eventsWaiting_.begin();
         it != eventsWaiting_.end() && it->first == nextEmittedTicket_ && it->first <= upTo;
         it = eventsWaiting_.erase(it)) {
      ready.push_back(std::move(it->second));
      ++nextEmittedTicket_;
    }
    if (ready.empty()) return;
    lock.unlock();
    for (auto& [readyName, readyPayload] : ready) sink_->EmitMoved(readyName, std::move(readyPayload));
    ready.clear();
    lock.lock();
  }
}

void CanvasCallRecordEmitter::runCallRecordEmitter() {
  std::unique_lock lock(eventOrderMu_);
  for (;;) {
    eventOrderCv_.wait(lock, [&] { return eventEmitterStopped_ || (eventHandoff_ && !eventEmitterActive_); });
    if (eventEmitterActive_) return;  // stopped while a call lets its events out: it lets out all
    eventHandoff_ = false;
    eventEmitterActive_ = true;
    emitReadyCallRecordEventsLocked(lock, UINT64_MAX);
    eventEmitterActive_ = false;
    if (eventEmitterStopped_) return;
  }
}

void CanvasCallRecordEmitter::stopCallRecordEmitter() {
  std::thread thread;
  {
    std::lock_guard lock(eventOrderMu_);
    eventEmitterStopped_ = true;
    thread = std::move(eventEmitterThread_);
  }
  eventOrderCv_.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace quarnel::canvas
