// Desktop notifications: every toast the interface gets ("notification-bridge:toast") is also
// posted to the notification server of the user's session bus (org.freedesktop.Notifications,
// Notify). One thread owns the bus connection (sd-bus objects are single-threaded) and a
// bounded queue of toasts. Without a session bus or a notification server the toasts stay in
// the window and the notification log: one warning is logged, repeated only after an attempt
// has succeeded, and a new attempt is made at most once a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/time.h"

namespace quarnel::app {

inline constexpr const char* kDesktopNotifierAppName = "Quarnel";

struct DesktopNotifierOptions {
  Clock* clock = nullptr;  // the system clock when null
  // The program's log; receives the one "desktop notifications unavailable" warning.
  std::function<void(std::string_view)> warn;
  // A bus address ("unix:path=..."); empty: the user's session bus as the environment names it.
  std::string busAddress;
  size_t queueLimit = 64;
  std::chrono::seconds retryInterval{60};
  std::chrono::milliseconds callTimeout{2000};
};

struct DesktopNotifierStats {
  uint64_t delivered = 0;  // Notify calls answered
  uint64_t failed = 0;     // attempts that failed (connection or call)
  uint64_t skipped = 0;    // toasts not tried: within the wait after a failure
  uint64_t dropped = 0;    // toasts pushed out of a full queue, oldest first
  uint64_t warnings = 0;   // warnings written to the log
  // Toasts taken from the queue and finished one way or another.
  uint64_t handled() const { return delivered + failed + skipped; }
};

// What became of a toast handed to the notification server: shown (the server answered its
// Notify call) or not, with the reason (no session bus, no server, the server's error, or the
// wait after an earlier failure).
struct DesktopNotifierOutcome {
  bool delivered = false;
  std::string reason;
};

// The body text as the notification server's markup wants it: &, < and > escaped.
std::string desktopNotificationBody(std::string_view content);
// 2 (critical) for "error" and "urgent", else 1 (normal).
uint8_t desktopNotificationUrgency(std::string_view level);

class DesktopNotifier {
 public:
  explicit DesktopNotifier(DesktopNotifierOptions options);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues a toast payload ({title, content, level, ...}); never blocks. A full queue drops
  // its oldest toast. Nothing is queued after Stop. Answers the toast's number (1 for the
  // first), or 0 after Stop.
  uint64_t Post(const json& toast);
  // The number of the last toast queued (0 before the first).
  uint64_t lastPosted() const;
  // Waits until the toast of that number (or a later one) has been handled and answers the
  // outcome of the last handled toast; none when the wait ends first or the notifier stops.
  std::optional<DesktopNotifierOutcome> WaitHandled(uint64_t number, std::chrono::milliseconds timeout);
  // Ends the thread and closes the bus connection; queued toasts are dropped. Idempotent.
  void Stop();
  DesktopNotifierStats stats() const;

 private:
  struct Toast {
    std::string title;
    std::string content;
    std::string level;
    uint64_t number = 0;
  };
  void run(std::stop_token stop);
  void handle(const Toast& toast);
  void failed(const std::string& reason);
  // Records the outcome of a handled toast and wakes WaitHandled.
  void settle(uint64_t number, bool delivered, std::string reason);

  const DesktopNotifierOptions options_;
  Clock* const clock_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Toast> queue_;     // guarded by mu_
  DesktopNotifierStats stats_;  // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
  uint64_t posted_ = 0;         // guarded by mu_
  uint64_t handledNumber_ = 0;  // guarded by mu_
  DesktopNotifierOutcome lastOutcome_;  // guarded by mu_

  // Only the notifier thread touches these.
  void* bus_ = nullptr;  // sd_bus*, kept out of this header
  std::optional<SystemTime> lastFailure_;
  std::string lastFailureReason_;
  bool warned_ = false;

  std::jthread thread_;  // last: started once the rest exists
};

}  // namespace quarnel::app
