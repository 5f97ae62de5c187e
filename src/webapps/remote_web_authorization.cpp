/*
 * Compares website origins and decides whether a launch request fits a given site. validateLaunch
 * parses both URLs and relies on sameWebsiteOrigin, which reduces each URL to a key text through
 * originKey. The first check that fails picks the message, and nothing is kept between calls.
 */
#include "webapps/remote_web_authorization.h"

#include "base/net/url.h"
#include "base/strings.h"
#include "base/time.h"

namespace quarnel::webapps::remoteweb {

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// scheme "|" lower-case host name "|" port, the scheme's default port left out.
std::optional<std::string> originKey(const net::URL& u) {
  if (u.hasUser) return std::nullopt;
  std::string port = u.Port();
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) port.clear();
  return u.scheme + "|" + lowerASCII(u.Hostname()) + "|" + port;
}

bool ticketShaped(std::string_view t) {
  if (t.size() != 43) return false;
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool sameWebsiteOrigin(std::string_view a, std::string_view b) {
  auto ua = net::ParseURL(a);
  auto ub = net::ParseURL(b);
  if (!ua || !ub) return false;
  auto ka = originKey(*ua);
  auto kb = originKey(*ub);
  // Both keys must exist before they are compared: two empty optionals are equal, so two URLs with
  // user information would otherwise pass as one origin.
  return ka && kb && *ka == *kb;
}

quarnel::Status validateLaunch(std::string_view siteURL, const LaunchRequest& launch,
                               std::chrono::system_clock::time_point now) {
  auto site = net::ParseURL(siteURL);
  if (!site) return Fail(kInvalidProtectedWebsite);
  auto bad = [] { return Fail(kInvalidAuthorizationResponse); };
  auto target = net::ParseURL(launch.URL);
  // A bare "#" leaves an empty fragment, so the raw text is searched as well.
  if (!target || target->hasUser || !target->opaque.empty() || !target->rawQuery.empty() || target->forceQuery ||
      !target->fragment.empty() || !target->rawFragment.empty() || launch.URL.find('#') != std::string::npos ||
      !sameWebsiteOrigin(launch.URL, siteURL)) {
    return bad();
  }
  const std::string& path = target->path;
  if (!path.ends_with(kLaunchPathSuffix)) return bad();
  // The launch path less "__qnapp__/launch" keeps its "/": the site's path must lie in it.
  const std::string dir = path.substr(0, path.size() - (kLaunchPathSuffix.size() - 1));
  // For "/team/__qnapp__/launch", 22 characters less 16 leave "/team/": the entry path "/team/app"
  // passes, "/teams" does not.
  if (!site->path.starts_with(dir)) return bad();
  if (!ticketShaped(launch.Ticket)) return bad();
  auto expires = ParseRFC3339(launch.ExpiresAt);
  // An expiry that does not parse counts as expired, and so does one equal to `now`.
  if (!expires || *expires <= now) return Fail(kLaunchTicketExpired);
  return Ok();
}

}  // namespace quarnel::webapps::remoteweb
