// The paced queue between the services and the interface window. Every event the
// application object emits goes through one dispatcher, whose single delivery task hands
// at most one event per tick to the shell. Repeated state and progress events are merged
// so that only their latest payload is delivered, the queue is bounded, and log-line
// events are the first to go when it is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quarnel::app {

// Delivers one event (name, payload) to the interface.
using EventDeliverFn = std::function<void(const std::string& name, const json& payload)>;

// The tick and queue bound the application object uses.
inline constexpr std::chrono::milliseconds kUIEventInterval{16};
inline constexpr int kUIEventQueueLimit = 256;

// The merge key of an event: the name for the four state and progress events, the name
// and the payload's "canvasId" for the two per-canvas events, empty (never merged) for
// every other name.
std::string uiEventCoalesceKey(std::string_view name, const json& payload);
// True for the log-line events that a full queue gives up first.
bool uiEventDroppable(std::string_view name);

// Made by newDesktopUIEventDispatcherWithOptions, which also starts the delivery task.
class desktopUIEventDispatcher {
 public:
  ~desktopUIEventDispatcher();  // stops (see Stop)
  desktopUIEventDispatcher(const desktopUIEventDispatcher&) = delete;
  desktopUIEventDispatcher& operator=(const desktopUIEventDispatcher&) = delete;

  // Queues, merges or drops the event; never waits for delivery. An empty name and every
  // event after Stop are ignored.
  void Emit(std::string_view name, const json& payload);
  void Emit(std::string_view name, json&& payload);
  // Stops the dispatcher: queued events are discarded, never delivered, and the call
  // returns once the delivery task has ended (after an event being delivered at that
  // moment). Later calls only wait. Must not be called from inside the delivery function.
  void Stop();

  // For tests and diagnostics: the queued events' names and payloads, oldest first.
  std::vector<std::pair<std::string, json>> Queued() const;

 private:
  struct Event {
    std::string name;
    json data;
    std::string coalesce_key;  // empty: never merged
    bool droppable = false;
  };
  using Queue = std::list<Event>;

  desktopUIEventDispatcher(EventDeliverFn emit, std::chrono::milliseconds interval, int queue_limit);
  void Start();
  void Run();
  // Removes the merge entry of a queued event when that entry names it.
  void UnmapLocked(Queue::iterator it);
  // Removes one queued event together with its merge entry.
  void EraseLocked(Queue::iterator it);

  const EventDeliverFn emit_;
  const std::chrono::milliseconds interval_;
  const size_t queue_limit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the delivery task at stop
  Queue queue_;                 // oldest first
  std::unordered_map<std::string, Queue::iterator> coalesced_;
  bool stopped_ = false;

  std::mutex stop_mu_;  // serialises Stop so that later calls wait for the first
  std::jthread worker_;

  friend std::unique_ptr<desktopUIEventDispatcher> newDesktopUIEventDispatcherWithOptions(
      EventDeliverFn emit, std::chrono::milliseconds interval, int queue_limit);
};
using DesktopUIEventDispatcher = desktopUIEventDispatcher;

// Makes a dispatcher and starts its delivery task at once. A missing delivery function
// delivers nowhere; an interval of zero or less means 1 ms; a limit of zero or less
// means 256.
std::unique_ptr<desktopUIEventDispatcher> newDesktopUIEventDispatcherWithOptions(
    EventDeliverFn emit, std::chrono::milliseconds interval, int queue_limit);
// The same with the application object's tick (16 ms) and limit (256).
std::unique_ptr<desktopUIEventDispatcher> newDesktopUIEventDispatcher(EventDeliverFn emit);

}  // namespace quarnel::app
