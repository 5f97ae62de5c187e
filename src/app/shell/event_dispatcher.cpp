#include "app/shell/event_dispatcher.h"

#include <algorithm>
#include <exception>

#include <fmt/core.h>

#include "base/log.h"

namespace quarnel::app {

namespace {

// Events whose latest payload is all the interface needs: one queued copy at most.
constexpr std::string_view kCoalescedByName[] = {
    "data-bridge:state",
    "phone-bridge:state",
    "client-update:progress",
    "data-bridge:job-progress",
};

// Per-canvas events: merged only with events of the same canvas.
constexpr std::string_view kCoalescedByCanvas[] = {
    "canvas:mcp-activity",
    "canvas:workspace-updated",
};

// Log-line events: losing some is better than delaying state changes behind them.
constexpr std::string_view kDroppable[] = {
    "env:log", "job:log", "job.stdout", "job.stderr", "runtime:log", "canvas:log-appended",
};

template <size_t N>
bool oneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

std::string uiEventCoalesceKey(std::string_view name, const json& payload) {
  if (oneOf(name, kCoalescedByName)) return std::string(name);
  if (!oneOf(name, kCoalescedByCanvas)) return {};
  // Without a usable canvas id the event falls back to the name alone.
  if (payload.is_object()) {
    auto it = payload.find("canvasId");
    if (it != payload.end() && it->is_string()) {
      const auto& id = it->get_ref<const std::string&>();
      if (!id.empty()) return fmt::format("{}:{}", name, id);
    }
  }
  return std::string(name);
}

bool uiEventDroppable(std::string_view name) { return oneOf(name, kDroppable); }

desktopUIEventDispatcher::desktopUIEventDispatcher(EventDeliverFn emit,
                                                   std::chrono::milliseconds interval,
                                                   int queue_limit)
    : emit_(emit ? std::move(emit) : EventDeliverFn([](const std::string&, const json&) {})),
      interval_(interval.count() <= 0 ? std::chrono::milliseconds(1) : interval),
      queue_limit_(queue_limit <= 0 ? static_cast<size_t>(kUIEventQueueLimit)
                                    : static_cast<size_t>(queue_limit)) {}

desktopUIEventDispatcher::~desktopUIEventDispatcher() { Stop(); }

void desktopUIEventDispatcher::Start() {
  worker_ = std::jthread([this] { Run(); });
}

void desktopUIEventDispatcher::UnmapLocked(Queue::iterator it) {
  if (it->coalesce_key.empty()) return;
  auto c = coalesced_.find(it->coalesce_key);
  if (c != coalesced_.end() && c->second == it) coalesced_.erase(c);
}

void desktopUIEventDispatcher::EraseLocked(Queue::iterator it) {
  UnmapLocked(it);
  queue_.erase(it);
}

void desktopUIEventDispatcher::Emit(std::string_view name, const json& payload) { Emit(name, json(payload)); }

void desktopUIEventDispatcher::Emit(std::string_view name, json&& payload) {
  if (name.empty()) return;
  std::string key = uiEventCoalesceKey(name, payload);
  const bool droppable = uiEventDroppable(name);

  std::lock_guard lk(mu_);
  if (stopped_) return;

  // Merge. When nothing was queued behind the waiting event of the same kind, it takes the
  // new payload and keeps its place. Otherwise the waiting one is dropped and the new event
  // goes to the back: keeping the place would deliver the new payload ahead of events the
  // emitter sent before it (a "state" of a new session ahead of the old one's
  // "disconnected").
  if (!key.empty()) {
    auto c = coalesced_.find(key);
    if (c != coalesced_.end()) {
      if (std::next(c->second) == queue_.end()) {
        c->second->data = std::move(payload);
        return;
      }
      EraseLocked(c->second);
    }
  }

  // Make room: the oldest log line goes first; a new log line never pushes out anything
  // else; any other new event pushes out the oldest event.
  if (queue_.size() >= queue_limit_) {
    auto victim = std::find_if(queue_.begin(), queue_.end(),
                               [](const Event& e) { return e.droppable; });
    if (victim != queue_.end()) {
      EraseLocked(victim);
    } else if (droppable) {
      return;
    } else {
      EraseLocked(queue_.begin());
    }
  }

  queue_.push_back(Event{std::string(name), std::move(payload), key, droppable});
  if (!key.empty()) coalesced_[std::move(key)] = std::prev(queue_.end());
}

void desktopUIEventDispatcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  auto next = Clock::now() + interval_;
  for (;;) {
    // Sleep until the tick or the stop, whichever comes first.
    if (cv_.wait_until(lk, next, [this] { return stopped_; })) break;

    // Schedule the following tick. After a slow delivery the tick that fell due meanwhile
    // fires at once, but the ones missed beyond it are not made up in a burst.
    const auto now = Clock::now();
    next += interval_;
    if (next < now) next = now + interval_;

    if (queue_.empty()) continue;
    // The merge entry goes before the event is moved out, while its key is still there.
    UnmapLocked(queue_.begin());
    Event ev = std::move(queue_.front());
    queue_.pop_front();

    // Deliver outside the lock so that emitters never wait for the interface.
    lk.unlock();
    try {
      emit_(ev.name, ev.data);
    } catch (const std::exception& e) {
      log::Warn(fmt::format("interface event {} not delivered: {}", ev.name, e.what()));
    } catch (...) {
      log::Warn(fmt::format("interface event {} not delivered", ev.name));
    }
    lk.lock();
  }
}

void desktopUIEventDispatcher::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    queue_.clear();
    coalesced_.clear();
  }
  cv_.notify_all();
  // Called from the delivery function itself (a misuse) the task cannot be waited for
  // here; it ends by itself once that delivery returns.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::vector<std::pair<std::string, json>> desktopUIEventDispatcher::Queued() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, json>> out;
  out.reserve(queue_.size());
  for (const auto& e : queue_) out.emplace_back(e.name, e.data);
  return out;
}

std::unique_ptr<desktopUIEventDispatcher> newDesktopUIEventDispatcherWithOptions(
    EventDeliverFn emit, std::chrono::milliseconds interval, int queue_limit) {
  std::unique_ptr<desktopUIEventDispatcher> d(
      new desktopUIEventDispatcher(std::move(emit), interval, queue_limit));
  d->Start();
  return d;
}

std::unique_ptr<desktopUIEventDispatcher> newDesktopUIEventDispatcher(EventDeliverFn emit) {
  return newDesktopUIEventDispatcherWithOptions(std::move(emit), kUIEventInterval,
                                                kUIEventQueueLimit);
}

}  // namespace quarnel::app
