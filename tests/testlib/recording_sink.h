// An EventSink for tests that keeps every event in arrival order and lets a test wait for
// one by name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event_sink.h"

namespace quarnel::testing {

class RecordingSink : public EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
  }

  // Whether the sink says an interface listens (it does unless a test switches it off); the
  // events handed in are kept either way.
  bool Listening() override { return listening_.load(); }
  void setListening(bool on) { listening_.store(on); }

  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.first);
    return out;
  }

  // The payloads of the events with that name, in order.
  std::vector<json> payloads(std::string_view name) const {
    std::vector<json> out;
    for (const auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  // Waits until an event of that name has arrived; false after the timeout. The default is
  // generous because some emitters first run slow lookups on a loaded machine.
  bool waitFor(std::string_view name,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.first == name) return true;
      }
      return false;
    });
  }

  // Waits until at least `count` events of that name have arrived; false after the timeout.
  bool waitForCount(std::string_view name, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (e.first == name) ++seen;
      }
      return seen >= count;
    });
  }

 private:
  std::atomic<bool> listening_{true};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace quarnel::testing
