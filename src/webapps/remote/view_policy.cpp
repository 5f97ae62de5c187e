/*
 * Decides, from its arguments alone and with no state kept, which URLs count as declared or equal
 * and how texts and file names are given. remoteAllows rests on remoteURLOrigin, while
 * remoteEntryMatch rests on remoteSameOrigin and its effective ports. A URL that does not parse
 * fails these checks.
 */
#include "webapps/remote/view_policy.h"

#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::webapps::remote {

std::optional<std::string> remoteURLOrigin(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u || u->hasUser || u->hasPassword || u->scheme.empty()) return std::nullopt;
  std::string host = ToLower(u->Hostname());
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = ToLower(u->scheme) + "://" + host;
  std::string port = u->Port();
  if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  if (!port.empty()) {
    // The port in decimal, as a number (":0443" is port 443).
    size_t first = port.find_first_not_of('0');
    // Leading zeros go: "08443" gives "8443", and "000" gives "0". The default port is tested
    // again because it may only show now.
    port = first == std::string::npos ? "0" : port.substr(first);
    if ((u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80")) port.clear();
  }
  if (!port.empty()) origin += ":" + port;
  return origin;
}

bool remoteAllows(const std::vector<std::string>& allowedOrigins, std::string_view url) {
  auto origin = remoteURLOrigin(url);
  // An address without a host, such as "about:blank", has no origin and is refused.
  if (!origin) return false;
  for (const auto& declared : allowedOrigins) {
    if (declared == *origin) return true;
  }
  return false;
}

int remoteEffectivePort(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u) return 0;
  std::string port = u->Port();
  if (!port.empty()) return static_cast<int>(std::strtol(port.c_str(), nullptr, 10));
  return u->scheme == "https" ? 443 : 80;
}

bool remoteSameOrigin(std::string_view a, std::string_view b) {
  auto ua = net::ParseURL(a);
  auto ub = net::ParseURL(b);
  if (!ua || !ub) return false;
  return ToLower(ua->scheme) == ToLower(ub->scheme) && ToLower(ua->Hostname()) == ToLower(ub->Hostname()) &&
         remoteEffectivePort(a) == remoteEffectivePort(b);
}

bool remoteEntryMatch(std::string_view response, std::string_view entry) {
  if (!remoteSameOrigin(response, entry)) return false;
  auto ur = net::ParseURL(response);
  auto ue = net::ParseURL(entry);
  // The browser writes an empty path of a URL with a host as "/".
  auto path = [](const net::URL& u) { return u.EscapedPath().empty() ? std::string("/") : u.EscapedPath(); };
  // Queries are compared as text: "a=1&b=2" and "b=2&a=1" differ. Both pointers are set, since
  // remoteSameOrigin fails when either URL does not parse.
  return path(*ur) == path(*ue) && ur->rawQuery == ue->rawQuery;
}

std::string remoteText(std::string_view locale, std::string_view zh, std::string_view en) {
  return std::string(HasPrefix(locale, "zh") ? zh : en);
}

bool remoteValidUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // The cast matters: isxdigit is undefined for a negative char.
      return false;
    }
  }
  return true;
}

std::string remoteCanonicalURL(const std::string& raw) {
  auto u = net::ParseURL(raw);
  if (!u) return raw;
  u->fragment.clear();
  u->rawFragment.clear();
  std::string s = u->String();
  // The browser writes an empty path of a URL with a host as "/".
  if (u->path.empty() && !u->host.empty()) {
    u->path = "/";
    s = u->String();
  }
  return s;
}

std::string remoteDownloadName(std::string_view suggested) {
  std::string name(suggested);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // Then the cleaning: control characters become "_", and spaces around the name and dots at
  // its end go (they would hide or change the extension).
  for (char& c : name) {
    // Without the cast, bytes of UTF-8 names could be negative where char is signed, and Chinese
    // names would turn into underscores.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  name = std::string(TrimSpace(name));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Names such as ".." or "a/" end up empty here, so the result is never a bare directory
  // reference.
  if (name.empty()) return "download";
  return name;
}

}  // namespace quarnel::webapps::remote
