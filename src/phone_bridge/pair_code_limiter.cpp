/*
 * Discovery queries pass through admit, which works under one mutex: it turns away malformed
 * codes, locked sources and a closed session, lets the live code through uncounted, and books
 * other codes against both their source and the session. Source locks and old codes lapse by the
 * clock as admit runs. The closed flag is cleared by reset alone, which pairing calls for each new
 * session.
 */
#include "phone_bridge/pair_code_limiter.h"

#include <algorithm>

#include "base/constant_time.h"

namespace quarnel::phone_bridge {

namespace {

bool sixDigits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool pairCodeAttemptLimiter::admit(std::string_view source, std::string_view code, std::string_view liveCode) {
  std::lock_guard lock(mu_);
  if (closed_ || !sixDigits(code)) return false;
  const SystemTime now = clock_.Now();
  auto it = sources_.find(std::string(source));
  if (it != sources_.end()) {
    it->second.lastSeen = now;
    if (now < it->second.lockedUntil) return false;
  }
  if (!liveCode.empty() && ConstantTimeEqual(code, liveCode)) return true;

  if (it == sources_.end()) {
    if (sources_.size() >= kPairCodeSourceLimit) dropOldestLocked();
    it = sources_.emplace(std::string(source), sourceState{}).first;
    it->second.lastSeen = now;
  }
  auto& s = it->second;
  std::erase_if(s.wrong, [&](const auto& e) { return now - e.second >= kPairCodeWindow; });
  // emplace keeps the first time of a repeated code, so a repeat neither raises the count nor
  // prolongs its window.
  s.wrong.emplace(std::string(code), now);
  // The 21st distinct code inside the window locks the source; clearing the map gives it a fresh
  // count afterwards.
  if (static_cast<int>(s.wrong.size()) > kPairCodeWrongPerSource) {
    s.lockedUntil = now + kPairCodeLockout;
    s.wrong.clear();
  }
  sessionWrong_.insert(std::string(code));
  if (static_cast<int>(sessionWrong_.size()) >= kPairCodeWrongPerSession) closed_ = true;
  return false;
}

void pairCodeAttemptLimiter::reset() {
  std::lock_guard lock(mu_);
  sources_.clear();
  sessionWrong_.clear();
  closed_ = false;
}

bool pairCodeAttemptLimiter::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void pairCodeAttemptLimiter::dropOldestLocked() {
  auto oldest = std::min_element(sources_.begin(), sources_.end(),
                                 [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
  if (oldest != sources_.end()) sources_.erase(oldest);
}

}  // namespace quarnel::phone_bridge
