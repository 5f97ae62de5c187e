/*
 * Works out the URLs of the Canvas OAuth endpoints from the request that asks for them, and serves
 * the two discovery documents built on those URLs. canvasOAuthEndpointInfo is the centre: it takes
 * the external base from its header if usable, else joins scheme, host and path prefix and picks
 * the resource path; the canvasOAuthEndpoint methods then append the routes. A second group judges
 * hosts: ParseIP turns text into bytes, IsLoopback and IsInternal classify them, and the
 * local-request and public-host checks rest on the result. Nothing is kept between calls.
 */
#include "canvas/mcp/oauth_urls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/strings.h"

namespace quarnel::mcp {

namespace {

constexpr std::string_view kMCPPath = "/mcp";
// Also compared with issuerPath in canvasAuthorizationServerMetadata to decide whether
// registration is announced, so the endpoint info and that test must use the same text.
constexpr std::string_view kGeminiPath = "/mcp/gemini";

// The route suffixes that may follow a path prefix, longest and most specific first.
constexpr std::array<std::string_view, 33> kRouteSuffixes = {
    "/mcp/gemini/.well-known/oauth-protected-resource/mcp",
    "/mcp/gemini/.well-known/oauth-protected-resource",
    "/mcp/gemini/.well-known/oauth-authorization-server",
    "/mcp/gemini/.well-known/openid-configuration",
    "/mcp/gemini/.well-known/jwks.json",
    "/mcp/gemini/oauth/clients/gemini",
    "/mcp/gemini/oauth/register",
    "/mcp/gemini/oauth/authorize",
    "/mcp/gemini/oauth/token",
    "/mcp/gemini/health",
    "/.well-known/oauth-protected-resource/mcp/gemini",
    "/.well-known/oauth-authorization-server/mcp/gemini",
    "/.well-known/openid-configuration/mcp/gemini",
    "/mcp/gemini",
    "/mcp/.well-known/oauth-protected-resource/mcp",
    "/mcp/.well-known/oauth-protected-resource",
    "/mcp/.well-known/oauth-authorization-server",
    "/mcp/.well-known/openid-configuration",
    "/mcp/.well-known/jwks.json",
    "/mcp/oauth/authorize",
    "/mcp/oauth/token",
    "/mcp/health",
    "/.well-known/oauth-protected-resource/mcp",
    "/.well-known/oauth-protected-resource",
    "/.well-known/oauth-authorization-server/mcp",
    "/.well-known/oauth-authorization-server",
    "/.well-known/openid-configuration/mcp",
    "/.well-known/openid-configuration",
    "/.well-known/jwks.json",
    "/oauth/authorize",
    "/oauth/token",
    "/mcp",
    "/health",
};

// Path endings that belong to the Gemini resource.
constexpr std::array<std::string_view, 12> kGeminiSuffixes = {
    "/mcp/gemini/.well-known/oauth-protected-resource",
    "/mcp/gemini/.well-known/oauth-protected-resource/mcp",
    "/.well-known/oauth-protected-resource/mcp/gemini",
    "/mcp/gemini/oauth/authorize",
    "/mcp/gemini/oauth/token",
    "/mcp/gemini/oauth/register",
    "/mcp/gemini/oauth/clients/gemini",
    "/.well-known/oauth-authorization-server/mcp/gemini",
    "/.well-known/openid-configuration/mcp/gemini",
    "/mcp/gemini/.well-known/oauth-authorization-server",
    "/mcp/gemini/.well-known/openid-configuration",
    "/mcp/gemini/.well-known/jwks.json",
};

// Returns a view into the argument, which must outlive it. Text made of slashes only becomes
// empty.
std::string_view OauthUrlsTrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The first comma-separated element of a header, trimmed.
std::string FirstHeaderElement(const net::HttpRequest& request, std::string_view name) {
  // The copy must be a named local, since the view cut from it is read by TrimSpace. Without a
  // comma, find gives npos and the whole value is taken; "https, http" gives "https".
  const std::string value = request.headers.Get(name);
  return TrimSpace(std::string_view(value).substr(0, value.find(',')));
}

// The scheme grammar of RFC 3986: a letter first, then letters, digits, "+", "-" or ".".
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An absolute URL cut at its scheme's ":" and its host (without port and brackets); nullopt
// for anything else (no scheme, no host, control characters or blanks inside).
struct AbsoluteURLParts {
  // All three views point into the text given to SplitAbsoluteURL and are valid only as long as it
  // is.
  std::string_view scheme;
  std::string_view rest;  // after the scheme's ":", starting with "//"
  std::string_view host;
};

std::optional<AbsoluteURLParts> SplitAbsoluteURL(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  // The authority has to end here before "@" is searched, or an "@" in the path or query would be
  // taken for the end of the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the user part, so "a@b@host" names "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so its end is the "]" and not the first ":".
  // "[::1]:8443" gives "::1".
  if (HasPrefix(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return AbsoluteURLParts{text.substr(0, colon), rest, host};
}

// An absolute URL with a scheme and a host, written again with its scheme in lower case and
// without trailing "/"; nullopt for anything else.
std::optional<std::string> NormalizeAbsoluteURL(std::string_view text) {
  auto parts = SplitAbsoluteURL(OauthUrlsTrimTrailingSlashes(text));
  if (!parts) return std::nullopt;
  return ToLower(parts->scheme) + ":" + std::string(parts->rest);
}

// An IP literal: IPv4 (IPv4-mapped IPv6 included), IPv6, or none.
enum class IPKind { kNone, kV4, kV6 };

// Bytes are in network order. An IPv4 address fills the first four and leaves the rest zero, so
// kind must be looked at before the bytes.
struct ParsedIP {
  IPKind kind = IPKind::kNone;
  std::array<unsigned char, 16> bytes{};
};

// Text that is neither form gives kNone rather than an error. Brackets, ports and short forms such
// as "127.1" are not accepted by inet_pton, so callers strip the first two beforehand.
ParsedIP ParseIP(std::string_view text) {
  ParsedIP ip;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.kind = IPKind::kV4;
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged as its IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      ip.kind = IPKind::kV4;
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::memset(ip.bytes.data() + 4, 0, 12);
      return ip;
    }
    ip.kind = IPKind::kV6;
  }
  return ip;
}

bool IsLoopback(const ParsedIP& ip) {
  if (ip.kind == IPKind::kV4) return ip.bytes[0] == 127;
  if (ip.kind == IPKind::kV6) {
    for (int i = 0; i < 15; ++i) {
      if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
  }
  return false;
}

// A host name parses to kNone and so counts as not internal; it has to be resolved and its
// addresses tested, as validateCanvasPublicHost does.
bool IsInternal(const ParsedIP& ip) {
  if (ip.kind == IPKind::kNone) return false;
  if (IsLoopback(ip)) return true;
  const auto& b = ip.bytes;
  if (ip.kind == IPKind::kV4) {
    if (b[0] == 10) return true;
    // The mask keeps the top four bits of the second byte, which covers 172.16 to 172.31: 31 &
    // 0xf0 is 16, while 32 & 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;          // link-local (cloud metadata services live here)
    // The top two bits select 100.64 to 100.127: 127 & 0xc0 is 64, while 128 & 0xc0 is 128.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;  // shared address space (carrier NAT)
    return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  }
  // fc00::/7, the unique local addresses: clearing the lowest bit lets both 0xfc and 0xfd match.
  if ((b[0] & 0xfe) == 0xfc) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  for (unsigned char c : b) {
    if (c != 0) return false;
  }
  return true;  // ::
}

// Chooses the answer by method; the document is encoded for GET alone. It is a template because
// json and ordered_json are different types, and converting one to the other could change the key
// order.
template <class J>
void WritePublicJSON(net::ResponseWriter& w, const net::HttpRequest& request, const J& value) {
  net::HttpResponse resp;
  // Set before the method is looked at, so that the preflight and the 405 carry the CORS headers
  // too.
  resp.headers.Set("Access-Control-Allow-Origin", "*");
  resp.headers.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  resp.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  if (request.method == "OPTIONS") {
    resp.status = 204;
  } else if (request.method == "GET") {
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = EncodeJSON(value, -1) + "\n";
  } else {
    resp.status = 405;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.body = "method not allowed\n";
  }
  (void)w.Send(resp);
}

}  // namespace

// ---- Endpoint URLs ------------------------------------------------------------------------

std::string canvasOAuthEndpoint::issuerURL() const { return baseURL + issuerPath; }
// These methods simply join text: baseURL has lost its trailing slashes and each appended route
// begins with one.
std::string canvasOAuthEndpoint::resourceURL() const { return baseURL + resourcePath; }
std::string canvasOAuthEndpoint::authorizeURL() const { return baseURL + issuerPath + "/oauth/authorize"; }
std::string canvasOAuthEndpoint::tokenURL() const { return baseURL + issuerPath + "/oauth/token"; }
std::string canvasOAuthEndpoint::jwksURL() const { return baseURL + issuerPath + "/.well-known/jwks.json"; }
std::string canvasOAuthEndpoint::registrationURL() const { return baseURL + issuerPath + "/oauth/register"; }
// Built on resourcePath, whereas the authorize, token, key and registration URLs are built on
// issuerPath.
std::string canvasOAuthEndpoint::resourceMetadataURL() const {
  return baseURL + resourcePath + "/.well-known/oauth-protected-resource";
}

// A missing header and a blank first element are treated alike, and both give "http".
std::string canvasRequestScheme(const net::HttpRequest& request) {
  std::string proto = FirstHeaderElement(request, "X-Forwarded-Proto");
  return proto.empty() ? "http" : proto;
}

std::string canvasRequestHost(const net::HttpRequest& request) {
  std::string host = FirstHeaderElement(request, "X-Forwarded-Host");
  return host.empty() ? TrimSpace(request.host) : host;
}

// The first match wins, which is why the table's order matters. "/app/mcp/oauth/token" matches
// "/mcp/oauth/token" and leaves "/app"; if "/oauth/token" stood earlier, "/app/mcp" would be left.
// A path ending in no listed route has an empty prefix.
std::string canvasRequestBasePath(std::string_view path) {
  for (std::string_view suffix : kRouteSuffixes) {
    if (HasSuffix(path, suffix)) return std::string(path.substr(0, path.size() - suffix.size()));
  }
  return "";
}

// A blank header and one that is no absolute URL both give "", which makes canvasOAuthEndpointInfo
// derive the base from the request instead.
std::string canvasExternalMCPBaseURL(const net::HttpRequest& request) {
  const std::string raw = TrimSpace(request.headers.Get("X-Quarnel-External-MCP-Base"));
  if (raw.empty()) return "";
  return NormalizeAbsoluteURL(raw).value_or("");
}

canvasOAuthEndpoint canvasOAuthEndpointInfo(const net::HttpRequest& request) {
  canvasOAuthEndpoint info;
  if (std::string external = canvasExternalMCPBaseURL(request); !external.empty()) {
    // The external base stands for the complete MCP URL, so both paths keep their defaults and no
    // resource path is chosen.
    info.baseURL = std::move(external);
    return info;
  }
  // The trimmed view points into the temporary made by format, which lives until the end of this
  // statement; the outer std::string copies it in time.
  info.baseURL = std::string(OauthUrlsTrimTrailingSlashes(fmt::format("{}://{}{}", canvasRequestScheme(request),
                                                             canvasRequestHost(request),
                                                             canvasRequestBasePath(request.path))));
  const std::string_view p = OauthUrlsTrimTrailingSlashes(request.path);
  bool gemini = p == kGeminiPath || p == "/mcp/gemini/health";
  for (std::string_view suffix : kGeminiSuffixes) gemini = gemini || HasSuffix(p, suffix);
  if (gemini) {
    info.resourcePath = info.issuerPath = std::string(kGeminiPath);
    return info;
  }
  for (std::string_view tail : {std::string_view("/oauth/authorize"), std::string_view("/oauth/token")}) {
    if (HasSuffix(p, std::string(kMCPPath) + std::string(tail))) {
      std::string_view front = p.substr(0, p.size() - tail.size());
      info.resourcePath = info.issuerPath = front.empty() ? std::string(kMCPPath) : std::string(front);
      return info;
    }
  }
  // Whatever matched nothing above, such as "/.well-known/oauth-authorization-server", belongs to
  // the general resource.
  info.resourcePath = info.issuerPath = std::string(kMCPPath);
  return info;
}

// This and the next three helpers derive the whole endpoint anew at each call; code that needs
// several URLs can call canvasOAuthEndpointInfo once.
std::string canvasOAuthIssuerURL(const net::HttpRequest& request) {
  return canvasOAuthEndpointInfo(request).issuerURL();
}
std::string canvasOAuthResourceURL(const net::HttpRequest& request) {
  return canvasOAuthEndpointInfo(request).resourceURL();
}
std::string canvasOAuthAuthorizeURL(const net::HttpRequest& request) {
  return canvasOAuthEndpointInfo(request).authorizeURL();
}
std::string canvasOAuthResourceMetadataURL(const net::HttpRequest& request) {
  return canvasOAuthEndpointInfo(request).resourceMetadataURL();
}

// A true result lifts the address rules for client documents, so each sign that the request came
// from elsewhere is tested before the host is believed.
bool canvasRequestIsLocal(const net::HttpRequest& request) {
  // Has asks for presence, so even an empty header makes the request non-local.
  if (request.headers.Has("X-Forwarded-Host")) return false;
  // Requests the hosted relay passes on arrive from loopback but come from elsewhere; the
  // replay marks them (and drops any copy of the mark a client sent).
  if (request.headers.Has("X-Quarnel-Relayed")) return false;
  const std::string host = TrimSpace(std::string_view(request.host).substr(0, request.host.find(':')));
  if (host.empty()) return false;
  if (EqualFold(host, "localhost")) return true;
  return IsLoopback(ParseIP(host));
}

std::string canvasURLHostName(std::string_view url) {
  // Held in a local because the parts are views into it; ToLower makes the returned text
  // independent of it.
  const std::string trimmed = TrimSpace(url);
  auto parts = SplitAbsoluteURL(trimmed);
  return parts ? ToLower(parts->host) : std::string();
}

// Compares the whole path: "/mcp/gemini/" passes, "/mcp/gemini/oauth/token" does not.
bool canvasOAuthIsGeminiPath(std::string_view path) {
  return OauthUrlsTrimTrailingSlashes(TrimSpace(path)) == kGeminiPath;
}

// ---- Public hosts -------------------------------------------------------------------------

Result<std::vector<std::string>> canvasSystemResolveHost(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike, so that the caller can judge both kinds of address.
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // On failure there is no list to free.
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    // The address sits at a different place in each family's structure. Other families leave src
    // null and are skipped, so the list can be empty even after a successful lookup.
    if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (src != nullptr && ::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool canvasIPIsInternal(std::string_view ip) { return IsInternal(ParseIP(ip)); }

// Expects a host without port or brackets, as canvasURLHostName returns it. The cheap text tests
// come first, and an IP literal is decided without calling the resolver.
Status validateCanvasPublicHost(std::string_view rawHost, const canvasHostResolver& resolve) {
  const std::string host = ToLower(TrimSpace(rawHost));
  if (host.empty()) return Fail("公网 URL 缺少主机名");
  // The two literals would fail the internal-address test below as well; here they get the message
  // about localhost.
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return Fail("公网 URL 不能指向 localhost");
  if (HasSuffix(host, ".local")) return Fail("公网 URL 不能使用本地域名");
  if (ParsedIP ip = ParseIP(host); ip.kind != IPKind::kNone) {
    if (IsInternal(ip)) return Fail("公网 URL 不能指向内网地址");
    return Ok();
  }
  auto addrs = resolve(host);
  if (!addrs) return Fail(Error::Wrap("无法解析公网主机名: ", addrs.error()));
  if (addrs->empty()) return Fail("公网主机名没有可用解析结果");
  for (const auto& a : *addrs) {
    if (canvasIPIsInternal(a)) return Fail("公网 URL 解析到了内网地址");
  }
  return Ok();
}

std::optional<std::map<std::string, std::string>> canvasOAuthURLsFromMCPURL(std::string_view mcpURL) {
  auto u = NormalizeAbsoluteURL(TrimSpace(mcpURL));
  if (!u) return std::nullopt;
  return std::map<std::string, std::string>{
      {"issuer", *u},
      {"authorize", *u + "/oauth/authorize"},
      {"token", *u + "/oauth/token"},
      {"oidc", *u + "/.well-known/openid-configuration"},
      {"resourceMetadata", *u + "/.well-known/oauth-protected-resource"},
      {"jwks", *u + "/.well-known/jwks.json"},
      {"mcp", *u},
  };
}

// ---- Documents ----------------------------------------------------------------------------

ordered_json canvasProtectedResourceMetadata(const canvasOAuthEndpoint& endpoint) {
  ordered_json doc = ordered_json::object();
  doc["resource"] = endpoint.resourceURL();
  // The client looks up the authorization server by this value, and the other document's "issuer"
  // comes from the same issuerURL method, so the two agree for one endpoint. The array call keeps
  // a single entry a JSON list.
  doc["authorization_servers"] = ordered_json::array({endpoint.issuerURL()});
  doc["scopes_supported"] = ordered_json::array({"canvas"});
  doc["bearer_methods_supported"] = ordered_json::array({"header"});
  doc["resource_name"] = "Quarnel Canvas MCP";
  return doc;
}

ordered_json canvasAuthorizationServerMetadata(const canvasOAuthEndpoint& endpoint) {
  ordered_json doc = ordered_json::object();
  doc["issuer"] = endpoint.issuerURL();
  doc["authorization_endpoint"] = endpoint.authorizeURL();
  doc["token_endpoint"] = endpoint.tokenURL();
  doc["jwks_uri"] = endpoint.jwksURL();
  // Dynamic client registration exists for the Gemini resource only.
  if (endpoint.issuerPath == kGeminiPath) doc["registration_endpoint"] = endpoint.registrationURL();
  doc["scopes_supported"] = ordered_json::array({"canvas"});
  doc["response_types_supported"] = ordered_json::array({"code"});
  doc["response_modes_supported"] = ordered_json::array({"query"});
  doc["grant_types_supported"] = ordered_json::array({"authorization_code", "refresh_token"});
  // Clients hold no secret here, in line with validateCanvasOAuthClientTokenEndpointAuthMethod,
  // which accepts "none"; the PKCE challenge ties a code to its client instead.
  doc["token_endpoint_auth_methods_supported"] = ordered_json::array({"none"});
  // Must match what canvasOAuthCodeChallenge computes; the plain method is not offered.
  doc["code_challenge_methods_supported"] = ordered_json::array({"S256"});
  // Tells clients that the URL of their own metadata document can serve as client id.
  doc["client_id_metadata_document_supported"] = true;
  return doc;
}

void writeCanvasPublicJSON(net::ResponseWriter& w, const net::HttpRequest& request, const ordered_json& value) {
  WritePublicJSON(w, request, value);
}

// For documents built as plain json, such as the one canvasOAuthDCRClientMetadata returns, whose
// keys are written sorted.
void writeCanvasPublicJSON(net::ResponseWriter& w, const net::HttpRequest& request, const json& value) {
  WritePublicJSON(w, request, value);
}

// The request's path selects the resource, so this one handler can answer for both the general and
// the Gemini routes.
void handleCanvasProtectedResourceMetadata(const net::HttpRequest& request, net::ResponseWriter& w) {
  writeCanvasPublicJSON(w, request, canvasProtectedResourceMetadata(canvasOAuthEndpointInfo(request)));
}

void handleCanvasAuthorizationServerMetadata(const net::HttpRequest& request, net::ResponseWriter& w) {
  writeCanvasPublicJSON(w, request, canvasAuthorizationServerMetadata(canvasOAuthEndpointInfo(request)));
}

void writeCanvasPlainError(net::ResponseWriter& w, int status, std::string_view message) {
  net::HttpResponse resp = net::HttpResponse::Text(status, std::string(message) + "\n");
  // Keeps a browser from guessing another content type for the message text.
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  (void)w.Send(resp);
}

}  // namespace quarnel::mcp
