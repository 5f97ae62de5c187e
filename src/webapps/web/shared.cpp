/*
 * Checks an action request against the declared spec, signs in when the instance has no session,
 * and posts the payload with the session's cookies. sharedServiceRequest drives it all: the ticket
 * callback yields a launch, signIn turns that into a webSharedCookies, and webSharedState keeps it
 * for later calls. Spec, size and action checks run before the lock; the rest holds state.mu,
 * because the session is read and replaced there. One 40 s deadline covers lock wait, ticket,
 * sign-in and post, and within() cuts each transfer to what is left.
 */
#include "webapps/web/shared.h"

#include <algorithm>

#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "webapps/remote/remote_web_authorization.h"

namespace quarnel::webapps::web {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestDeadline = 40s;
constexpr auto kSignInDeadline = 20s;
constexpr size_t kSignInBodyLimit = 65536;

std::string sharedLowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The dot test stops a match in the middle of a label: for "example.com", "a.example.com" passes
// and "badexample.com" does not. Both arguments must already be lower case.
bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The time a transfer may take: the step's own limit within what the context has left.
std::chrono::milliseconds within(const CancelToken& ctx, std::chrono::milliseconds step) {
  auto left = ctx.Remaining();
  if (!left) return step;
  // With 5 s left, a 20 s step gets 5 s. The floor of 1 ms keeps a spent context from giving a
  // zero or negative timeout.
  return std::max(std::chrono::milliseconds(1), std::min(step, *left));
}

}  // namespace

void webSharedCookies::store(const std::vector<std::string>& lines, std::string_view url, SystemTime now) {
  auto u = net::ParseURL(url);
  if (!u) return;
  const std::string host = sharedLowerASCII(u->Hostname());
  for (const auto& line : lines) {
    auto parsed = parseSetCookie(line);
    if (!parsed || !validCookie(*parsed)) continue;
    entry e{std::move(*parsed), host, true};
    if (!e.cookie.Domain.empty()) {
      std::string d = sharedLowerASCII(e.cookie.Domain);
      if (d.front() == '.') d.erase(0, 1);
      if (!domainMatch(host, d)) continue;
      e.domain = d;
      e.hostOnly = false;
    }
    if (e.cookie.Path.empty() || e.cookie.Path.front() != '/') e.cookie.Path = cookieDefaultPath(u->path);
    // Max-Age outranks Expires: a negative one removes at once, a positive one overwrites Expires
    // with now plus that many seconds, and at 0 Expires alone decides.
    bool gone = e.cookie.MaxAge < 0 || (e.cookie.MaxAge == 0 && e.cookie.Expires && *e.cookie.Expires <= now);
    if (e.cookie.MaxAge > 0) e.cookie.Expires = now + std::chrono::seconds(e.cookie.MaxAge);
    // A replacement keeps the place (the creation order) of the cookie it replaces.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const entry& x) {
      // Path and domain must be settled before this lookup, since they are part of a cookie's
      // identity: the same name under another path stays a separate cookie.
      return x.cookie.Name == e.cookie.Name && x.cookie.Path == e.cookie.Path && x.domain == e.domain;
    });
    if (gone) {
      if (same != cookies_.end()) cookies_.erase(same);
    } else if (same != cookies_.end()) {
      *same = std::move(e);
    } else {
      cookies_.push_back(std::move(e));
    }
  }
}

std::string webSharedCookies::header(std::string_view url, SystemTime now) const {
  auto u = net::ParseURL(url);
  if (!u) return "";
  const std::string host = sharedLowerASCII(u->Hostname());
  const std::string path = u->path.empty() ? "/" : u->path;
  std::vector<const webCookie*> picked;
  for (const auto& e : cookies_) {
    if (e.hostOnly ? host != e.domain : !domainMatch(host, e.domain)) continue;
    if (e.cookie.Secure && u->scheme != "https") continue;
    if (e.cookie.Expires && *e.cookie.Expires <= now) continue;
    if (!cookiePathMatch(e.cookie.Path, path)) continue;
    picked.push_back(&e.cookie);
  }
  // Longer paths go first; the stable sort leaves equal lengths in stored order.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const webCookie* a, const webCookie* b) { return a->Path.size() > b->Path.size(); });
  std::string out;
  for (const webCookie* c : picked) {
    if (!out.empty()) out += "; ";
    out += cookieNameValue(*c);
  }
  return out;
}

namespace {

// Posts the ticket to the launch URL and keeps the session's cookies when the service grants it.
Result<webSharedCookies> signIn(const CancelToken& ctx, const std::string& serviceURL,
                                const remote::remoteweb::LaunchRequest& launch, SystemTime now) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = launch.URL;
  req.body = "ticket=" + net::QueryEscape(launch.Ticket);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.timeout = within(ctx, kSignInDeadline);
  req.stop = ctx.stop_token();
  // The redirect itself is the answer wanted: its 303 status, Location and cookies are examined
  // below.
  req.follow_redirects = false;
  req.fresh_connection = true;
  std::optional<net::ClientResponse> head;
  size_t read = 0;
  auto sent = net::DoStreamingRequest(
      req,
      [&](const net::ClientResponse& r) {
        head = r;
        return true;
      },
      [&](std::string_view chunk) {
        // The body is read only so far, and dropped.
        read += chunk.size();
        return read < kSignInBodyLimit;
      });
  if (!head) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(kSharedSignInUnreachable);
  }
  (void)sent;  // a body cut short changes nothing: the head decides
  webSharedCookies cookies;
  // Stored before the verdict, because the last condition asks whether any cookie would be sent to
  // serviceURL. On refusal the local cookies are simply discarded.
  cookies.store(head->headers.Values("Set-Cookie"), launch.URL, now);
  if (head->status != 303 || head->headers.Get("X-Quarnel-Authorization") != "granted" ||
      head->headers.Get("Location") != serviceURL || cookies.header(serviceURL, now).empty()) {
    return Fail(kSharedSignInRefused);
  }
  return cookies;
}

}  // namespace

Result<json> sharedServiceRequest(webSharedState& state, const CancelToken& instance, const std::string& action,
                                  const std::string& payload, const SharedTicketFunc& ticket, Clock* clock) {
  if (!state.spec) return Fail(kSharedUnavailable);
  const packages::WebSharedServiceSpec& spec = *state.spec;
  // 2-3.
  if (payload.size() > kSharedPayloadLimit || !ParseJSON(payload)) return Fail(kSharedBadPayload);
  if (std::find(spec.actions.begin(), spec.actions.end(), action) == spec.actions.end()) {
    return Fail(kSharedActionDenied);
  }
  // 4. The whole call, sign-in included, within 40 s of the instance's life.
  const CancelToken ctx = instance.WithTimeout(kRequestDeadline);
  std::unique_lock lock(state.mu, std::defer_lock);
  // Waiting for another request uses up the same 40 s. The wait can end before ctx reports an
  // error, hence the fallback text.
  if (!lock.try_lock_until(*ctx.deadline())) return Fail(ctx.Err().empty() ? Error(kContextDeadlineExceeded) : ctx.Err());
  // The lock wait watches only the deadline, so a stop that came meanwhile is noticed here.
  if (ctx.Done()) return Fail(ctx.Err());
  Clock& now = clock ? *clock : SystemClock();

  // 5. Sign in on the first request, and after the service dropped the session.
  if (!state.session) {
    if (!ticket) return Fail(kSharedUnavailable);
    auto launch = ticket(ctx, spec.url);
    if (!launch) return Fail(launch.error());
    auto expires = ParseRFC3339(launch->ExpiresAt);
    if (!expires || *expires <= now.Now() || launch->URL != spec.url + "__qnapp__/launch" ||
        !remote::remoteweb::launchTicketShaped(launch->Ticket)) {
      return Fail(kSharedBadTicket);
    }
    auto session = signIn(ctx, spec.url, *launch, now.Now());
    if (!session) return Fail(session.error());
    // Set only after a complete sign-in; a failure leaves the state without a session and the next
    // call tries again.
    state.session = std::move(*session);
  }

  // 6. The action, never sent twice.
  net::ClientRequest req;
  req.method = "POST";
  req.url = spec.url + "?action=" + net::QueryEscape(action);
  req.body = payload;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (std::string c = state.session->header(req.url, now.Now()); !c.empty()) req.headers.Set("Cookie", c);
  req.timeout = within(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestDeadline));
  req.stop = ctx.stop_token();
  req.follow_redirects = false;
  std::optional<net::ClientResponse> head;
  std::string body;
  bool tooLong = false;
  auto sent = net::DoStreamingRequest(
      req,
      [&](const net::ClientResponse& r) {
        head = r;
        // A rejected session's body is not read.
        return r.status != 401 && r.status != 403;
      },
      [&](std::string_view chunk) {
        // Tested before appending, so body never grows past 2 MiB; exactly 2 MiB still passes.
        if (body.size() + chunk.size() > kSharedAnswerLimit) {
          tooLong = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  // Without a head the service may still have carried out the action, so the result is reported as
  // unconfirmed.
  if (!head) return Fail(kSharedUnconfirmed);
  // 7.
  if (head->status == 401 || head->status == 403) {
    // Handled before the test of sent, because the head callback itself stops the transfer for
    // these statuses. Dropping the session makes the next call sign in again.
    state.session.reset();
    return json{{"ok", false}, {"error", {{"message", kSharedSessionExpired}}}};
  }
  // 8-9.
  if (!sent || tooLong) return Fail(kSharedBadAnswer);
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Fail(kSharedNotJSON);
  // A 500 answering {"ok": true} is returned with "ok" false and its other fields intact.
  if (head->status < 200 || head->status > 299) (*parsed)["ok"] = false;
  return std::move(*parsed);
}

}  // namespace quarnel::webapps::web
