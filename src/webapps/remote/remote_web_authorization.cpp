/*
 * Signs protected websites in with launch tickets, on first open and again when the view asks for
 * it. A table maps each instance id to a shared record holding the configuration, a cancellation
 * source and the last failure. Opening, status polls and retries all pass through start, which
 * locks the record and lets handOff fetch a ticket, check it and give it to the native view. A
 * second opener waits for the first one's ready signal instead of requesting its own ticket.
 * Closing removes the record and cancels it, which a running hand-off notices after its native
 * call.
 */
#include "webapps/remote/remote_web_authorization.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/net/url.h"
#include "webapps/remote/native.h"
#include "webapps/remote/remote_web.h"
#include "base/strings.h"
#include "base/time.h"

namespace quarnel::webapps::remote::remoteweb {

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// scheme "|" lower-case host name "|" port, the scheme's default port left out.
std::optional<std::string> originKey(const net::URL& u) {
  // A URL with user information gets no key, so it matches nothing, not even itself.
  if (u.hasUser) return std::nullopt;
  std::string port = u.Port();
  // Scheme "https", host "Example.com" and port "443" give "https|example.com|", the same key as
  // without a port. Port "8443" stays in the key and makes another origin.
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) port.clear();
  return u.scheme + "|" + lowerASCII(u.Hostname()) + "|" + port;
}

}  // namespace

bool launchTicketShaped(std::string_view t) {
  if (t.size() != 43) return false;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool sameWebsiteOrigin(std::string_view a, std::string_view b) {
  auto ua = net::ParseURL(a);
  auto ub = net::ParseURL(b);
  if (!ua || !ub) return false;
  auto ka = originKey(*ua);
  auto kb = originKey(*ub);
  return ka && kb && *ka == *kb;
}

quarnel::Status validateLaunch(std::string_view siteURL, const LaunchRequest& launch,
                               std::chrono::system_clock::time_point now) {
  auto site = net::ParseURL(siteURL);
  if (!site) return Fail(kInvalidProtectedWebsite);
  auto bad = [] { return Fail(kInvalidAuthorizationResponse); };
  auto target = net::ParseURL(launch.URL);
  // The raw text is searched for "#" as well, so that a fragment mark with nothing behind it is
  // also refused.
  if (!target || target->hasUser || !target->opaque.empty() || !target->rawQuery.empty() || target->forceQuery ||
      !target->fragment.empty() || !target->rawFragment.empty() || launch.URL.find('#') != std::string::npos ||
      !sameWebsiteOrigin(launch.URL, siteURL)) {
    return bad();
  }
  const std::string& path = target->path;
  if (!path.ends_with(kLaunchPathSuffix)) return bad();
  // The launch path less "__qnapp__/launch" keeps its "/": the site's path must lie in it.
  const std::string dir = path.substr(0, path.size() - (kLaunchPathSuffix.size() - 1));
  // The launch path "/app/__qnapp__/launch" has 21 characters; less 16 it leaves "/app/". The
  // entry path "/app/index" passes, while "/application" and "/app" fail because of the closing
  // slash.
  if (!site->path.starts_with(dir)) return bad();
  if (!launchTicketShaped(launch.Ticket)) return bad();
  auto expires = ParseRFC3339(launch.ExpiresAt);
  // An expiry that does not parse is answered like a past one, and an expiry equal to now already
  // counts as past.
  if (!expires || *expires <= now) return Fail(kLaunchTicketExpired);
  return Ok();
}

namespace {

constexpr auto kTicketDeadline = std::chrono::seconds(20);

// The sign-in record of one instance.
struct websiteAuthorization {
  Config config;  // as opened, without InitialRequest
  std::stop_source stop;  // cancels ctx
  std::optional<std::stop_callback<std::function<void()>>> parent;  // the Config's Context ends it too
  std::mutex mu;         // held for a whole hand-off and to read or clear failure
  // Empty means no failure is kept.
  std::string failure;   // guarded by mu
  std::mutex readyMu;
  std::condition_variable_any readyCv;
  bool ready = false;  // guarded by readyMu

  CancelToken ctx() const { return CancelToken(stop.get_token()); }
  void cancel() { stop.request_stop(); }
  // Ready is never reset, so an opener that arrives after the signal does not wait at all.
  void fireReady() {
    std::lock_guard lock(readyMu);
    ready = true;
    readyCv.notify_all();
  }
  // Until ready fires or ctx ends; false when ctx ended.
  bool waitReady() {
    std::unique_lock lock(readyMu);
    std::stop_token token = stop.get_token();
    readyCv.wait(lock, token, [&] { return ready; });
    // Answers the flag and not the token's state: when the record is both ready and cancelled this
    // is true, and the waiting opener goes on to read the failure.
    return ready;
  }
};

std::mutex g_registryMu;
std::map<std::string, std::shared_ptr<websiteAuthorization>> g_registry;  // guarded by g_registryMu

// The shared pointer keeps the record alive for the caller even when a close erases it from the
// table meanwhile.
std::shared_ptr<websiteAuthorization> authorizationFor(const std::string& id) {
  std::lock_guard lock(g_registryMu);
  auto it = g_registry.find(id);
  return it == g_registry.end() ? nullptr : it->second;
}

std::shared_ptr<websiteAuthorization> makeRecord(const Config& config) {
  auto rec = std::make_shared<websiteAuthorization>();
  rec->config = config;
  // The record never keeps a ticket; each hand-off obtains its own.
  rec->config.InitialRequest.reset();
  if (config.Context.stop_possible()) {
    // The callback is stored inside the record, so a strong pointer here would keep the record
    // alive through itself. If the Context has already ended, the callback runs during emplace and
    // the record starts out cancelled.
    std::weak_ptr<websiteAuthorization> weak = rec;
    rec->parent.emplace(config.Context, std::function<void()>([weak] {
                          if (auto r = weak.lock()) r->cancel();
                        }));
  }
  return rec;
}

// The caller holds rec.mu throughout, including the ticket callback and the native calls. A first
// hand-off opens the view with the ticket; a later one posts it into the open view.
quarnel::Status handOff(websiteAuthorization& rec, bool first) {
  const std::string& id = rec.config.InstanceID;
  if (!first) {
    // A kept failure ends the call before any new ticket request, until a retry clears it.
    if (!rec.failure.empty()) return Fail(rec.failure);
    auto st = platformStatus(id);
    if (!st) return Fail(st.error());
    // Checked again under the lock: of two polls that both saw "authorization-required", the
    // second gets here after the first has signed in and needs no ticket.
    if (st->State != "failed" && st->State != "authorization-required") return Ok();
  }
  if (!rec.config.Authorize) return Fail(kAuthorizationUnavailable);
  const CancelToken ticketCtx = rec.ctx().WithTimeout(kTicketDeadline);
  auto launch = rec.config.Authorize(ticketCtx);
  if (!launch) return Fail(launch.error());
  if (auto st = validateLaunch(rec.config.URL, *launch); !st) return st;
  // The deadline reaches the callback only through its token, so a valid ticket that comes back
  // too late is refused here, before the native view sees it.
  if (ticketCtx.Done()) return Fail(ticketCtx.Err());
  quarnel::Status native = Ok();
  if (first) {
    Config withTicket = rec.config;
    withTicket.InitialRequest = *launch;
    native = platformOpen(withTicket);
  } else {
    native = platformAuthorize(id, launch->URL, launch->Ticket, launch->ExpiresAt);
  }
  // Closed meanwhile: the view this hand-off may have opened goes too.
  if (rec.ctx().Stopped()) {
    platformClose(id);
    return Fail(rec.ctx().Err());
  }
  return native;
}

// One hand-off under the record's lock; a failure is kept in the record.
quarnel::Status start(websiteAuthorization& rec, bool first) {
  std::lock_guard lock(rec.mu);
  auto st = handOff(rec, first);
  if (!st) rec.failure = st.error().text();
  return st;
}

// A status error counts as not open, but a view in state "failed" counts as open and is focused by
// openAuthorized.
bool viewOpen(const std::string& id) {
  auto st = platformStatus(id);
  return st && st->State != "closed";
}

}  // namespace

quarnel::Status openAuthorized(const Config& config) {
  const std::string& id = config.InstanceID;
  for (;;) {
    if (viewOpen(id)) return platformAction(id, "focus");
    if (!config.Authorize) return Fail(kAuthorizationUnavailable);
    auto rec = makeRecord(config);
    std::shared_ptr<websiteAuthorization> existing;
    {
      std::lock_guard lock(g_registryMu);
      // emplace leaves a record already there untouched, so just one of several simultaneous
      // openers adds its own and runs the hand-off.
      auto [it, added] = g_registry.emplace(id, rec);
      if (!added) existing = it->second;
    }
    if (!existing) {
      auto st = start(*rec, true);
      if (!st) {
        std::lock_guard lock(g_registryMu);
        // The id may by now belong to a newer record, after a close and a reopening, so only this
        // call's own record is erased.
        if (auto it = g_registry.find(id); it != g_registry.end() && it->second == rec) g_registry.erase(it);
      }
      // Ready before the cancellation, so an open waiting on this one reads the failure.
      rec->fireReady();
      if (!st) rec->cancel();
      return st;
    }
    rec->cancel();
    if (!existing->waitReady()) return Fail(existing->ctx().Err());
    if (viewOpen(id)) return platformAction(id, "focus");
    std::string failure;
    {
      std::lock_guard lock(existing->mu);
      failure = existing->failure;
    }
    if (!failure.empty()) return Fail(failure);
    // The earlier hand-off succeeded, yet its view is gone and its record is left over. Dropping
    // the record lets the next round add a fresh one and sign in again.
    closeAuthorization(id);
  }
}

Result<Status> authorizedStatus(const std::string& instanceId) {
  auto st = platformStatus(instanceId);
  if (!st) return st;
  if (st->State != "authorization-required") return st;
  auto rec = authorizationFor(instanceId);
  if (!rec) return Fail(kAuthorizationUnavailable);
  if (auto started = start(*rec, false); !started) {
    // The failure is answered as a status, not as an error, so the caller still gets a view state
    // to show.
    Status failed;
    failed.InstanceID = instanceId;
    failed.URL = rec->config.URL;
    failed.State = "failed";
    failed.Error = started.error().text();
    return failed;
  }
  // Read again because the hand-off may have changed the state.
  return platformStatus(instanceId);
}

quarnel::Status authorizedAction(const std::string& instanceId, const std::string& action) {
  auto rec = authorizationFor(instanceId);
  if (rec && (action == "reload" || action == "home")) {
    auto st = platformStatus(instanceId);
    if (st && (st->State == "failed" || st->State == "authorization-required")) {
      {
        // The kept failure must go first, or handOff would answer it again without asking for a
        // ticket. The lock ends with this block because start takes the same non-recursive mutex.
        std::lock_guard lock(rec->mu);
        rec->failure.clear();
      }
      return start(*rec, false);
    }
  }
  return platformAction(instanceId, action);
}

void closeAuthorization(const std::string& instanceId) {
  std::shared_ptr<websiteAuthorization> rec;
  {
    std::lock_guard lock(g_registryMu);
    auto it = g_registry.find(instanceId);
    if (it == g_registry.end()) return;
    rec = std::move(it->second);
    g_registry.erase(it);
  }
  // Cancelled after the registry lock is released, since request_stop runs registered callbacks on
  // this thread.
  rec->cancel();
}

bool hasAuthorization(const std::string& instanceId) { return authorizationFor(instanceId) != nullptr; }

std::vector<std::string> authorizedInstances() {
  std::vector<std::string> ids;
  std::lock_guard lock(g_registryMu);
  for (const auto& [id, rec] : g_registry) ids.push_back(id);
  return ids;
}

}  // namespace quarnel::webapps::remote::remoteweb
