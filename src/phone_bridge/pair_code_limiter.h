// The limit on guessing a pair code through discovery (the UDP responder and the resolve route
// share one): a source that sends more than 20 distinct wrong codes within 10 minutes gets no
// answer for 10 minutes, the right code included; across all sources, 100 distinct wrong codes
// close discovery for the session (the QR code still works; a new session starts a new count).
// Repeats of one code and malformed codes are not counted: a searching desktop repeats its
// query about ten times per attempt. Without the limit the code, the only credential that
// releases the bind token, could be found among its 10^6 values within the session's window.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quarnel::phone_bridge {

inline constexpr int kPairCodeWrongPerSource = 20;
inline constexpr int kPairCodeWrongPerSession = 100;
inline constexpr std::chrono::minutes kPairCodeWindow{10};
inline constexpr std::chrono::minutes kPairCodeLockout{10};
inline constexpr size_t kPairCodeSourceLimit = 4096;

class pairCodeAttemptLimiter {
 public:
  explicit pairCodeAttemptLimiter(Clock& clock) : clock_(clock) {}

  // Whether a query from the source asking for the code is answered: the code must be the
  // live one (compared in constant time), the source not locked out and discovery still open.
  // A wrong six-digit code is counted.
  bool admit(std::string_view source, std::string_view code, std::string_view liveCode);
  // A new session: every count starts again.
  void reset();
  // True once the session's wrong codes closed discovery.
  bool closed();

 private:
  struct sourceState {
    std::map<std::string, SystemTime> wrong;  // distinct wrong codes and when first sent
    SystemTime lockedUntil{};
    SystemTime lastSeen{};
  };
  void dropOldestLocked();

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, sourceState> sources_;  // guarded by mu_; at most kPairCodeSourceLimit
  std::set<std::string> sessionWrong_;         // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

}  // namespace quarnel::phone_bridge
