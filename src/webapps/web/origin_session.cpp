/*
 * Holds the secrets that admit a browser to one origin. A ticket from IssueTicket is spent by
 * RedeemTicket, after which requests are recognised by the cookie that SetCookieLine describes and
 * Admits checks. Tickets change under the mutex, while the cookie's name and value are constant
 * and read without it.
 */
#include "webapps/web/origin_session.h"

#include <algorithm>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/strings.h"

namespace quarnel::webapps::web {

Result<std::unique_ptr<webOriginSession>> webOriginSession::Make(int port) {
  auto value = randomID("session");
  if (!value) return Fail(value.error());
  return std::unique_ptr<webOriginSession>(new webOriginSession("quarnel_origin_" + std::to_string(port), *value));
}

// The caller must hold mu_. A ticket is already expired at the exact instant its 60 seconds end.
void webOriginSession::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(tickets_, [&](const ticket& t) { return t.expires <= now; });
}

Result<std::string> webOriginSession::IssueTicket() {
  auto value = randomID("ticket");
  if (!value) return Fail(value.error());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  dropExpiredLocked(now);
  // Tickets are appended, so the front is the oldest; dropping expired ones first keeps a live
  // ticket from being evicted needlessly.
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
  tickets_.push_back({*value, now + kTicketLifetime});
  return *value;
}

bool webOriginSession::RedeemTicket(std::string_view given) {
  if (given.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  dropExpiredLocked(now);
  // Every waiting ticket is compared, so the time taken says nothing of which one matched.
  auto found = tickets_.end();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    if (ConstantTimeEqual(it->value, given)) found = it;
  }
  if (found == tickets_.end()) return false;
  // Erased under the same lock as the search, so two simultaneous requests cannot both spend one
  // ticket.
  tickets_.erase(found);
  return true;
}

bool webOriginSession::Admits(std::string_view header) const {
  bool admitted = false;
  for (std::string_view rest = header; !rest.empty();) {
    const size_t semi = rest.find(';');
    const std::string pair = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Split at the first "=", so a value may contain more of them; pairs without one are skipped.
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name_) continue;
    if (ConstantTimeEqual(TrimSpace(pair.substr(eq + 1)), value_)) admitted = true;
  }
  return admitted;
}

std::string webOriginSession::SetCookieLine() const {
  return name_ + "=" + value_ + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace quarnel::webapps::web
