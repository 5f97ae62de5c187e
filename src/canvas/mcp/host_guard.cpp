/*
 * Turns the Host and Origin headers of a request into bare host names and compares them with the
 * loopback names and a list of public hosts. The middleware fetches that list, passes it with the
 * request to the refusal check, and calls the next handler only when the returned reason is empty.
 * The list is built from the configured URLs, so both sides of the comparison must be in the same
 * form: lower case, without port or brackets.
 */
#include "canvas/mcp/host_guard.h"

#include <algorithm>

#include "base/strings.h"
#include "canvas/mcp/oauth_urls.h"

namespace quarnel::mcp {

namespace {

// The empty case needs its own test because all_of is true for an empty range; with it,
// "localhost:" is refused.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits, "-", "." and "_" (a host name or an IPv4 literal).
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Hex digits, ":" and "." (an IPv6 literal, possibly with an embedded IPv4 address).
bool IsIPv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool HostAllowed(std::string_view name, const std::vector<std::string>& publicHosts) {
  // An empty name means no host could be read, so it is refused before any comparison.
  if (name.empty()) return false;
  if (canvasLoopbackHostName(name)) return true;
  // The match is exact: a subdomain of a configured host does not pass.
  return std::find(publicHosts.begin(), publicHosts.end(), name) != publicHosts.end();
}

}  // namespace

std::optional<std::string> canvasHostHeaderName(std::string_view raw) {
  const std::string host = TrimSpace(raw);
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (HasPrefix(name, "[")) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = name.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!IsDigits(port)) return std::nullopt;
    }
    // For "[::1]:8080" close is 4, so three characters from index 1 give "::1".
    name = name.substr(1, close - 1);
    bracketed = true;
  } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    port = name.substr(colon + 1);
    if (!IsDigits(port)) return std::nullopt;  // a second ":" lands here too
    name = name.substr(0, colon);
  }
  // Reached with an empty name by a blank header, ":80" and "[]".
  if (name.empty()) return std::nullopt;
  // The brackets choose the character set, so "[localhost]" fails on its "l".
  const auto valid = bracketed ? IsIPv6Char : IsNameChar;
  if (!std::all_of(name.begin(), name.end(), valid)) return std::nullopt;
  return ToLower(name);
}

bool canvasLoopbackHostName(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

std::vector<std::string> canvasConfiguredPublicHosts(const CanvasMCPConfig& config) {
  std::vector<std::string> hosts;
  for (const std::string* url : {&config.PublicURL, &config.CustomGeminiPublicURL, &config.OfficialServerURL}) {
    std::string host = canvasURLHostName(*url);
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

std::string canvasHostRefusal(const net::HttpRequest& request, const std::vector<std::string>& publicHosts) {
  const std::optional<std::string> host = canvasHostHeaderName(request.host);
  if (!host || !HostAllowed(*host, publicHosts)) return "forbidden host";
  // Without an Origin header the loop does not run, and the Host check alone decides.
  for (const std::string& origin : request.headers.Values("Origin")) {
    if (!HostAllowed(canvasURLHostName(origin), publicHosts)) return "forbidden origin";
  }
  return "";
}

net::Middleware canvasHostGuardMiddleware(std::function<std::vector<std::string>()> publicHosts) {
  return [publicHosts = std::move(publicHosts)](net::Handler next) -> net::Handler {
    return [publicHosts, next = std::move(next)](const net::HttpRequest& request, net::ResponseWriter& w) {
      // Without a callback the list is empty and only loopback names pass.
      const std::vector<std::string> hosts = publicHosts ? publicHosts() : std::vector<std::string>{};
      if (std::string refusal = canvasHostRefusal(request, hosts); !refusal.empty()) {
        writeCanvasPlainError(w, 403, refusal);
        return;
      }
      next(request, w);
    };
  };
}

}  // namespace quarnel::mcp
