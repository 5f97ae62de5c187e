// Who may use a web app's origin: the frames the interface opened for the launch. The
// interface loads the origin with a one-time launch ticket; the proxy trades it for the
// launch's session cookie, and every later request must carry that cookie. Headers such as
// Origin or Sec-Fetch-Site prove nothing (any local program sets them); only the secrets
// here do.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::webapps::web {

class webOriginSession {
 public:
  // How long an unused ticket stays valid, and how many may be waiting at once (the oldest
  // goes first).
  static constexpr std::chrono::seconds kTicketLifetime{60};
  static constexpr size_t kMaxTickets = 8;

  // A session of the origin on `port`: its cookie value is made from kernel random bytes.
  static Result<std::unique_ptr<webOriginSession>> Make(int port);

  // A new ticket ("ticket-" and 32 hex digits of kernel random bytes).
  Result<std::string> IssueTicket();
  // True once for an issued, unexpired ticket, which is gone afterwards. Compared in
  // constant time.
  bool RedeemTicket(std::string_view ticket);
  // True when the request's "Cookie" header carries the session cookie.
  bool Admits(std::string_view cookieHeader) const;

  // The cookie's name ("quarnel_origin_<port>": browsers share one cookie store across the
  // ports of 127.0.0.1, so each origin names its own) and its "Set-Cookie" line: HttpOnly,
  // SameSite=Strict, Path=/, no expiry (gone with the browser session and with the launch).
  const std::string& CookieName() const { return name_; }
  std::string SetCookieLine() const;

 private:
  webOriginSession(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}

  struct ticket {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  void dropExpiredLocked(std::chrono::steady_clock::time_point now);

  const std::string name_;
  const std::string value_;
  std::mutex mu_;                // tickets_
  std::vector<ticket> tickets_;  // guarded by mu_
};

}  // namespace quarnel::webapps::web
