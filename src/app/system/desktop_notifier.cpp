/*
 * Shows toasts as desktop notifications over D-Bus without making the posting thread wait for the
 * bus. Post queues a numbered toast, one worker thread takes them in order, connects when it has
 * no connection and sends the call, and settle publishes the outcome to WaitHandled. The mutex
 * guards the queue, the numbers, the statistics and the last outcome. The connection and the
 * memory of the last failure are used by the worker alone and therefore need no lock. Stop
 * discards what is still queued and joins the worker.
 */
#include "app/system/desktop_notifier.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace quarnel::app {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

sd_bus* asBus(void* p) { return static_cast<sd_bus*>(p); }

// sd-bus returns errors as negative errno values.
std::string errnoText(int negErr) { return std::strerror(negErr < 0 ? -negErr : negErr); }

// A missing or non-string member becomes "", so an incomplete toast is still posted.
std::string textMember(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Notification servers may read the body as markup, so plain text has to be escaped: "a<b & c"
// becomes "a&lt;b &amp; c". The title is sent as it is, because the summary is plain text.
std::string desktopNotificationBody(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char ch : content) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

// In the notification specification 2 is critical and 1 is normal.
uint8_t desktopNotificationUrgency(std::string_view level) {
  return level == "error" || level == "urgent" ? 2 : 1;
}

DesktopNotifier::DesktopNotifier(DesktopNotifierOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &SystemClock()) {
  // Started in the body, after the options and the clock are set, because the worker uses both.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DesktopNotifier::~DesktopNotifier() { Stop(); }

uint64_t DesktopNotifier::Post(const json& toast) {
  Toast t{textMember(toast, "title"), textMember(toast, "content"), textMember(toast, "level")};
  uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    // A return value of 0 means that the notifier has stopped and nothing was queued.
    if (stopped_) return 0;
    number = t.number = ++posted_;
    queue_.push_back(std::move(t));
    // The oldest toasts go first. A limit of 0 acts as 1, so the toast just posted is kept.
    while (queue_.size() > std::max<size_t>(options_.queueLimit, 1)) {
      queue_.pop_front();
      ++stats_.dropped;
    }
  }
  // The worker and the callers of WaitHandled share this condition variable; waking just one could
  // wake the wrong one.
  cv_.notify_all();
  return number;
}

uint64_t DesktopNotifier::lastPosted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

std::optional<DesktopNotifierOutcome> DesktopNotifier::WaitHandled(uint64_t number, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Numbers rise in queue order, so a dropped toast counts as handled once a later one is. If 1
  // was dropped, waiting for 1 ends when 2 is handled and returns the outcome of 2.
  const bool done = cv_.wait_for(lock, timeout, [&] { return stopped_ || handledNumber_ >= number; });
  if (!done || handledNumber_ < number) return std::nullopt;
  return lastOutcome_;
}

void DesktopNotifier::settle(uint64_t number, bool delivered, std::string reason) {
  {
    std::lock_guard lock(mu_);
    handledNumber_ = std::max(handledNumber_, number);
    lastOutcome_ = DesktopNotifierOutcome{delivered, std::move(reason)};
  }
  cv_.notify_all();
}

void DesktopNotifier::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  // A call in progress is not interrupted, so this can wait for as long as callTimeout.
  if (thread_.joinable()) thread_.join();
}

DesktopNotifierStats DesktopNotifier::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void DesktopNotifier::run(std::stop_token stop) {
  while (true) {
    Toast toast;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // The wait can also end with toasts queued and a stop requested; the stop wins.
      if (stop.stop_requested()) break;
      toast = std::move(queue_.front());
      queue_.pop_front();
    }
    handle(toast);
  }
  if (bus_ != nullptr) {
    sd_bus_flush_close_unref(asBus(bus_));
    bus_ = nullptr;
  }
}

// Every failure closes the connection, so the next attempt starts with a new one after
// retryInterval.
void DesktopNotifier::failed(const std::string& reason) {
  lastFailureReason_ = reason;
  if (bus_ != nullptr) {
    sd_bus_flush_close_unref(asBus(bus_));
    bus_ = nullptr;
  }
  lastFailure_ = clock_->Now();
  // One warning covers a whole run of failures; the next delivery arms it again.
  bool warn = !warned_;
  warned_ = true;
  // The warning is given before the toast counts as handled: whoever waits for a toast to be
  // handled finds its warning already there.
  if (warn && options_.warn) {
    // Runs on the worker without the mutex held, so the callback can call Post or stats.
    options_.warn(fmt::format(
        "desktop notifications unavailable: {}; notifications stay in the window and the notification log", reason));
  }
  std::lock_guard lock(mu_);
  ++stats_.failed;
  if (warn) ++stats_.warnings;
}

void DesktopNotifier::handle(const Toast& toast) {
  if (bus_ == nullptr) {
    // Were retryInterval 60 s, a toast 59 s after a failure would be skipped with the old reason,
    // and one at 60 s would try to connect again.
    if (lastFailure_ && clock_->Now() - *lastFailure_ < options_.retryInterval) {
      {
        std::lock_guard lock(mu_);
        ++stats_.skipped;
      }
      return settle(toast.number, false, lastFailureReason_);
    }
    sd_bus* bus = nullptr;
    int r = 0;
    if (options_.busAddress.empty()) {
      r = sd_bus_open_user(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, options_.busAddress.c_str());
      // A message bus, unlike a direct peer, expects a greeting at the start; this setting makes
      // sd-bus send it.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      if (bus != nullptr) sd_bus_unref(bus);
      failed("no session bus: " + errnoText(r));
      return settle(toast.number, false, lastFailureReason_);
    }
    bus_ = bus;
  }

  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const std::string body = desktopNotificationBody(toast.content);
  int r = sd_bus_message_new_method_call(asBus(bus_), &m, kService, kPath, kInterface, "Notify");
  // The order is fixed by Notify: application name, id to replace (0 for none), icon, summary,
  // body, then actions, hints and expiry, where -1 leaves the time to the server.
  if (r >= 0) r = sd_bus_message_append(m, "susss", kDesktopNotifierAppName, 0u, "", toast.title.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "urgency", "y", desktopNotificationUrgency(toast.level));
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(-1));
  std::string reason;
  if (r < 0) {
    reason = "cannot build the call: " + errnoText(r);
  } else {
    // Milliseconds to microseconds: 5000 becomes 5000000. With 0, sd-bus applies its own default
    // timeout.
    const uint64_t usec = static_cast<uint64_t>(options_.callTimeout.count()) * 1000;
    r = sd_bus_call(asBus(bus_), m, usec, &error, &reply);
    if (r < 0) {
      if (sd_bus_error_is_set(&error)) {
        reason = error.name != nullptr ? error.name : "";
        if (error.message != nullptr && *error.message != '\0') reason += ": " + std::string(error.message);
      } else {
        reason = errnoText(r);
      }
    }
  }
  // The error's texts were copied into reason above, so it can be freed here.
  sd_bus_error_free(&error);
  if (reply != nullptr) sd_bus_message_unref(reply);
  if (m != nullptr) sd_bus_message_unref(m);
  if (!reason.empty()) {
    failed(reason);
    return settle(toast.number, false, reason);
  }
  warned_ = false;
  lastFailure_.reset();
  {
    // Counted before settle, so a caller woken by WaitHandled already finds the delivery in the
    // statistics.
    std::lock_guard lock(mu_);
    ++stats_.delivered;
  }
  settle(toast.number, true, "");
}

}  // namespace quarnel::app
