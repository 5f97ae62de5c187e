#include "mcp/disconnect_watcher.h"

namespace quarnel::mcp {

struct DisconnectWatcher::Entry {
  std::mutex mu;
  // Guarded by mu: null once the watch ended or the callback was taken.
  net::ResponseWriter* writer = nullptr;
  std::function<void()> on_closed;
};

DisconnectWatcher::Watch::~Watch() {
  if (!entry_) return;
  std::lock_guard lk(entry_->mu);
  entry_->writer = nullptr;
  entry_->on_closed = nullptr;
}

DisconnectWatcher::DisconnectWatcher(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this](std::stop_token stop) { Loop(std::move(stop)); }) {}

DisconnectWatcher::~DisconnectWatcher() {
  thread_.request_stop();
  cv_.notify_all();
}

DisconnectWatcher::Watch DisconnectWatcher::Add(net::ResponseWriter& writer, std::function<void()> on_closed) {
  Watch watch;
  watch.entry_ = std::make_shared<Entry>();
  watch.entry_->writer = &writer;
  watch.entry_->on_closed = std::move(on_closed);
  bool was_empty;
  {
    std::lock_guard lk(mu_);
    was_empty = entries_.empty();
    entries_.push_back(watch.entry_);
  }
  // Only a watcher asleep on an empty list needs waking: one that is watching already looks
  // at the new entry in its next round, and waking it for every call would cost a thread
  // switch per request.
  if (was_empty) cv_.notify_all();
  return watch;
}

void DisconnectWatcher::Loop(std::stop_token stop) {
  std::vector<std::shared_ptr<Entry>> live;
  std::vector<std::function<void()>> fire;
  while (!stop.stop_requested()) {
    live.clear();
    {
      std::unique_lock lk(mu_);
      // Sleep while nothing is watched; otherwise look again after the interval.
      if (!cv_.wait(lk, stop, [&] { return !entries_.empty(); })) return;
      std::erase_if(entries_, [&](const std::weak_ptr<Entry>& w) {
        auto e = w.lock();
        if (!e) return true;
        live.push_back(std::move(e));
        return false;
      });
    }
    for (auto& e : live) {
      std::lock_guard elk(e->mu);
      if (e->writer == nullptr || !e->writer->Closed()) continue;
      e->writer = nullptr;
      fire.push_back(std::move(e->on_closed));
      e->on_closed = nullptr;
    }
    live.clear();  // entries whose watch ended are freed here, not kept until the next round
    for (auto& f : fire) {
      if (f) f();
    }
    fire.clear();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, interval_, [] { return false; });
  }
}

}  // namespace quarnel::mcp
