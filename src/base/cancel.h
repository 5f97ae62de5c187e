// A cancellation token: a stop token and an optional deadline, whichever ends first. Long
// operations (downloads, installs, lock waits) take one and end with its error once it is
// done: "context canceled" when stopped, "context deadline exceeded" when the deadline passed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace quarnel {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends.
  CancelToken() = default;
  explicit CancelToken(std::stop_token stop) : stop_(std::move(stop)) {}
  CancelToken(std::stop_token stop, Clock::time_point deadline)
      : stop_(std::move(stop)), deadline_(deadline) {}

  // A token that also ends after `timeout` from now.
  static CancelToken WithTimeout(std::stop_token stop, std::chrono::nanoseconds timeout) {
    return CancelToken(std::move(stop),
                       Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }
  // The same token with a deadline no later than `timeout` from now.
  CancelToken WithTimeout(std::chrono::nanoseconds timeout) const {
    auto d = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    if (deadline_ && *deadline_ < d) d = *deadline_;
    return CancelToken(stop_, d);
  }

  const std::stop_token& stop_token() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool Stopped() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Stopped() || Expired(); }

  // The token's error once it is done; an empty error while it is not.
  Error Err() const {
    if (Stopped()) return Error(kContextCanceled);
    if (Expired()) return Error(kContextDeadlineExceeded);
    return Error();
  }

  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  // Waits for `d` to pass. Returns false, early, when the token ends first.
  bool Wait(std::chrono::nanoseconds d) const {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    bool capped = false;
    if (deadline_ && *deadline_ <= until) {
      until = *deadline_;
      capped = true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token stop = stop_;
    (void)cv.wait_until(lock, stop, until, [] { return false; });
    if (Stopped()) return false;
    return !(capped && Expired());
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// A token that ends when a parent token ends (keeping the parent's deadline) or when a second
// stop token is stopped, whichever comes first: a call's own context joined with the stop of
// the service that runs it. Keep the object alive as long as the token is in use.
class LinkedCancel {
 public:
  LinkedCancel(const CancelToken& parent, const std::stop_token& other) {
    auto stop = [this] { source_.request_stop(); };
    if (parent.stop_token().stop_possible()) {
      fromParent_ = std::make_unique<Callback>(parent.stop_token(), std::function<void()>(stop));
    }
    if (other.stop_possible()) fromOther_ = std::make_unique<Callback>(other, std::function<void()>(stop));
    token_ = parent.deadline() ? CancelToken(source_.get_token(), *parent.deadline())
                               : CancelToken(source_.get_token());
  }
  LinkedCancel(const LinkedCancel&) = delete;
  LinkedCancel& operator=(const LinkedCancel&) = delete;

  const CancelToken& token() const { return token_; }

 private:
  using Callback = std::stop_callback<std::function<void()>>;
  std::stop_source source_;
  std::unique_ptr<Callback> fromParent_;
  std::unique_ptr<Callback> fromOther_;
  CancelToken token_;
};

// True when the failure is, or wraps, a passed deadline / a cancellation of a token.
inline bool isDeadlineExceeded(const Error& err) {
  return err.Find([](const Error& x) { return x.message() == kContextDeadlineExceeded; }) != nullptr;
}
inline bool isCancelled(const Error& err) {
  return err.Find([](const Error& x) { return x.message() == kContextCanceled; }) != nullptr;
}

}  // namespace quarnel
