/*
 * The URL is judged in two stages: first its text and host, then the OAuth discovery documents
 * fetched from it. One normalised string is passed to every attempt, and the warm-up loop repeats
 * the whole attempt, so no fetched document is carried from one try to the next. Failures travel
 * upward as Error values, fixed messages or a fixed prefix wrapped around a cause, and both the
 * retry decision and the user's wording come from searching their text. Rewording a message can
 * therefore change whether it is retried or which hint is shown.
 */
#include "canvas/mcp/public_verify.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/net/url.h"
#include "base/strings.h"
#include "mcp/oauth_discovery.h"

namespace quarnel::mcp {

namespace {

constexpr const char* kNeedsHTTPS = "公网 URL 必须使用 HTTPS";
constexpr const char* kNeedsMCPPath = "公网 URL 必须以 /mcp 或 /mcp/gemini 结尾";
constexpr const char* kNoProbeURLs = "无法构造公网 OAuth 探测地址";
constexpr const char* kResourceFailed = "公网 OAuth 资源元数据检查失败: ";
constexpr const char* kNoAuthServers = "公网 OAuth 资源元数据缺少 authorization_servers";
constexpr const char* kAuthServerFailed = "公网 OAuth 授权服务器发现失败: ";
constexpr const char* kAuthServerUnavailable = "公网 OAuth 授权服务器元数据不可用";
constexpr const char* kNoS256 = "公网 OAuth 未声明 PKCE S256 支持";
constexpr const char* kNoClientDocuments = "公网 OAuth 未声明 client_id metadata document 支持";
constexpr const char* kNoRegistration = "公网 OAuth 未声明 Dynamic Client Registration endpoint";
constexpr const char* kNoNoneAuth = "公网 OAuth token endpoint 未声明 none 认证方式";
constexpr const char* kTunnelHint = "公网地址校验失败，请确认域名已正确指向当前 Tunnel 后重试。";
constexpr const char* kBlankHint = "公网地址校验失败，请确认域名和 Tunnel 配置后重试。";

// Text made only of slashes becomes empty; the Gemini rule relies on this to treat "/" like a
// missing path.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The URL with a new path, written out without trailing "/".
std::string withPath(net::URL u, std::string path) {
  u.path = std::move(path);
  // rawPath still describes the old path, so it is cleared together with the change; otherwise the
  // URL would hold two paths that disagree.
  u.rawPath.clear();
  return trimTrailingSlashes(u.String());
}

// A missing key and a value that is not an array both count as "not declared". Entries that are
// not strings are skipped before get<std::string>(), which would throw on them.
bool listHas(const json& doc, const char* key, std::string_view value) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& v) { return v.is_string() && v.get<std::string>() == value; });
}

// The search is case-sensitive and the callers pass lowered text, so the words listed must be
// lower case to match.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::string normalizeCanvasPublicMCPURL(std::string_view raw) {
  const std::string text = TrimSpace(raw);
  if (text.empty()) return text;
  auto u = net::ParseURL(text);
  if (!u) return text;
  const std::string path = TrimSpace(u->path);
  if (path.empty() || path == "/") return withPath(*u, "/mcp");
  return trimTrailingSlashes(u->String());
}

std::string normalizeCanvasGeminiPublicMCPURL(std::string_view raw) {
  const std::string text = TrimSpace(raw);
  if (text.empty()) return text;
  auto u = net::ParseURL(text);
  if (!u) return text;
  std::string path = trimTrailingSlashes(u->path);
  if (path.empty()) {
    path = "/mcp/gemini";
  } else if (HasSuffix(path, "/mcp")) {
    // 4 is the length of "/mcp": "/a/mcp" keeps "/a" and becomes "/a/mcp/gemini". A path already
    // ending in "/mcp/gemini" does not end in "/mcp" and takes the branch below, so normalising
    // twice adds nothing.
    path = path.substr(0, path.size() - 4) + "/mcp/gemini";
  } else {
    return trimTrailingSlashes(u->String());
  }
  return withPath(*u, std::move(path));
}

Result<std::string> verifyCanvasPublicOAuthDiscovery(std::string_view mcpURL, canvasPublicClient client,
                                                     const canvasPublicVerifyOptions& options) {
  auto urls = canvasOAuthURLsFromMCPURL(mcpURL);
  if (!urls) return Fail(kNoProbeURLs);
  const std::string resourceMetadataURL = (*urls)["resourceMetadata"];

  OAuthDiscoveryOptions discovery;
  discovery.timeout = options.requestTimeout;
  discovery.caFile = options.caFile;
  discovery.cancel = options.cancel;

  auto resource = getProtectedResourceMetadata(resourceMetadataURL, mcpURL, discovery);
  if (!resource) return Fail(Error::Wrap(kResourceFailed, resource.error()));
  auto servers = resource->find("authorization_servers");
  // The test for an empty array must come before front(), which is undefined on one.
  if (servers == resource->end() || !servers->is_array() || servers->empty()) return Fail(kNoAuthServers);

  auto server = getAuthServerMetadata(servers->front().get<std::string>(), discovery);
  if (!server) return Fail(Error::Wrap(kAuthServerFailed, server.error()));
  // Discovery can succeed and still find no metadata. That case has its own message, and the
  // double dereference below depends on it being ruled out.
  if (!server->has_value()) return Fail(kAuthServerUnavailable);
  const json& meta = **server;

  if (!listHas(meta, "code_challenge_methods_supported", "S256")) return Fail(kNoS256);
  // Only the JSON boolean true passes; a missing field, false or the string "true" fails.
  if (auto it = meta.find("client_id_metadata_document_supported"); it == meta.end() || *it != true) {
    return Fail(kNoClientDocuments);
  }
  // Registration is demanded for Gemini alone; a ChatGPT check passes without the endpoint.
  if (client == canvasPublicClient::Gemini) {
    auto it = meta.find("registration_endpoint");
    if (it == meta.end() || !it->is_string() || TrimSpace(it->get<std::string>()).empty()) return Fail(kNoRegistration);
  }
  // "none" means a client without a secret may redeem a code, which is why S256 is required as
  // well.
  if (!listHas(meta, "token_endpoint_auth_methods_supported", "none")) return Fail(kNoNoneAuth);
  return resourceMetadataURL;
}

Status verifyCanvasPublicEndpointOnce(std::string_view mcpURL, canvasPublicClient client,
                                      const canvasPublicVerifyOptions& options) {
  auto checked = verifyCanvasPublicOAuthDiscovery(mcpURL, client, options);
  if (!checked) return Fail(checked.error());
  return Ok();
}

Status waitForCanvasPublicEndpointReady(Clock& clock, const std::function<Status()>& attempt,
                                        const CancelToken& cancel) {
  // Time spent in attempts counts towards the limit. With instant attempts the waits are 150, 300,
  // 600 and 1200 ms, then 2 s each: the thirteenth attempt starts at 18.25 s, and the next wait
  // would end at 20.25 s, so the loop stops. The limit governs when an attempt may start; one
  // already running can finish later.
  const SystemTime deadline = clock.Now() + kCanvasPublicWarmupLimit;
  Duration delay = kCanvasPublicWarmupFirstDelay;
  for (;;) {
    Status st = attempt();
    if (st) return st;
    if (!isCanvasTunnelWarmupFailure(st.error()) || clock.Now() + delay > deadline) return st;
    if (!clock.SleepFor(delay, cancel.stop_token())) return st;
    delay = std::min<Duration>(delay * 2, kCanvasPublicWarmupMaxDelay);
  }
}

Status verifyCanvasPublicEndpoint(std::string_view publicURL, canvasPublicClient client, bool waitForWarmup,
                                  const canvasPublicVerifyOptions& options) {
  const std::string url = normalizeCanvasPublicMCPURL(publicURL);
  auto u = net::ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "https") return Fail(kNeedsHTTPS);
  const std::string path = trimTrailingSlashes(u->path);
  if (!HasSuffix(path, "/mcp") && !HasSuffix(path, "/mcp/gemini")) return Fail(kNeedsMCPPath);
  // The host rule comes last because it may need the resolver, while the rules above need only the
  // text.
  if (auto st = validateCanvasPublicHost(u->Hostname(), options.resolve); !st) return st;

  // Capturing by reference is sound because every call of the lambda happens before this function
  // returns.
  auto attempt = [&] { return verifyCanvasPublicEndpointOnce(url, client, options); };
  if (!waitForWarmup) return attempt();
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  return waitForCanvasPublicEndpointReady(clock, attempt, options.cancel);
}

bool isCanvasTunnelWarmupFailure(const Error& err) {
  const std::string text = ToLower(TrimSpace(err.text()));
  if (containsAny(text, {"connection refused", "connection reset by peer", "connection reset", "connection closed",
                         "remote error: tls", "unexpected eof", "tls handshake timeout", "context deadline exceeded"})) {
    return true;
  }
  // Each status is tried in every wording, so "Bad Status 503" matches after lowering. A 404 or a
  // missing OAuth feature matches nothing here and ends the wait at once.
  for (int status : {502, 503, 504, 530}) {
    for (const char* pattern : {"bad status {}", "status {}", "status code {}", "http status {}", "返回 {}"}) {
      if (text.find(fmt::format(fmt::runtime(pattern), status)) != std::string::npos) return true;
    }
  }
  return false;
}

std::string canvasPublicVerifyUserMessage(const Error& err) {
  const std::string trimmed = TrimSpace(err.text());
  if (trimmed.empty()) return kBlankHint;
  const std::string text = ToLower(trimmed);
  // The match is broad: any error mentioning "cloudflare" gets the tunnel hint, whatever its
  // cause. Status 530 is listed here but 502, 503 and 504 are not, so those keep their own text
  // unless another word matches.
  if (containsAny(text, {"malformed http response", "http/1.x transport connection broken", "no route to host",
                         "server misbehaving", "could not resolve host", "nodename nor servname provided",
                         "temporary failure in name resolution", "公网地址不稳定", "oauth-protected-resource?probe=",
                         "验证到请求会间歇性失败", "error code: 1033", "status 530", "status code 530",
                         "http status 530", "cloudflare"})) {
    return kTunnelHint;
  }
  // Lowering serves the search alone; the user sees the original case.
  return trimmed;
}

}  // namespace quarnel::mcp
