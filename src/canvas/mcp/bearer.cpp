/*
 * Decides whether a request's bearer token lets it through to the MCP handler, and stamps no-store
 * headers on what is sent back. AdmitBearer is shared by the head check and the middleware: it
 * takes the token from the header, asks the verifier, and sends the refusal itself, so its callers
 * only stop or go on. The verification here sweeps the OAuth maps, tries the settings token, then
 * looks the token up among the access tokens. It takes no lock and changes the state, so callers
 * sharing one state must serialize their calls.
 */
#include "canvas/mcp/bearer.h"

#include <chrono>

#include <fmt/core.h>

#include "base/constant_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/mcp/oauth_urls.h"

namespace quarnel::mcp {

namespace {

// Counted from the moment of each verification, so the reported expiry moves forward with every
// request.
constexpr auto kSettingsTokenLifetime = std::chrono::hours(24 * 365);

// An unknown token and one bound to another resource get this same error, so the client cannot
// tell them apart. Its kind also matters: AdmitBearer answers 401 for it and 500 for other errors.
Error Refusal() { return InvalidTokenError("invalid bearer token"); }

// Splits on runs of ASCII whitespace: " canvas  read " gives "canvas" and "read", and a blank
// scope gives an empty list.
std::vector<std::string> ScopeWords(std::string_view scope) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < scope.size()) {
    while (i < scope.size() && space(scope[i])) ++i;
    size_t start = i;
    while (i < scope.size() && !space(scope[i])) ++i;
    // After trailing whitespace both loops stop at the end with i == start, and this test keeps an
    // empty word out.
    if (i > start) out.emplace_back(scope.substr(start, i - start));
  }
  return out;
}

void Challenge(net::ResponseWriter& w, const net::HttpRequest& req, std::string_view message) {
  net::HttpResponse resp = net::HttpResponse::Text(401, std::string(message) + "\n");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.headers.Set("WWW-Authenticate", "Bearer resource_metadata=" + quote(canvasOAuthResourceMetadataURL(req)));
  (void)w.Send(resp);
}

// The gate's decision: true when the request's bearer token is accepted; otherwise the
// refusal has been sent through `out`.
bool AdmitBearer(const TokenVerifier& verifier, const net::HttpRequest& req, net::ResponseWriter& out) {
  const std::string token = BearerTokenFromHeader(req.headers.Get("Authorization"));
  if (token.empty()) {
    Challenge(out, req, "no bearer token");
    return false;
  }
  auto info = verifier(token, req);
  // The token information is dropped here; the middleware's second verification is what attaches
  // it to the request.
  if (info) return true;
  if (IsInvalidTokenError(info.error())) {
    Challenge(out, req, "invalid bearer token");
    return false;
  }
  log::Error(fmt::format("canvas mcp: bearer verification failed: {}", info.error().text()));
  net::HttpResponse resp = net::HttpResponse::Text(500, "bearer token verification failed\n");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  (void)out.Send(resp);
  return false;
}

}  // namespace

void cleanupCanvasOAuth(canvasOAuthState& state, SystemTime now) {
  auto expired = [now](const auto& entry) { return entry.second.ExpiresAt <= now; };
  std::erase_if(state.accessTokens, expired);
  std::erase_if(state.pendingAuthorizations, expired);
  std::erase_if(state.authorizationCodes, expired);
  std::erase_if(state.refreshTokens, expired);
}

std::optional<TokenInfo> canvasSettingsTokenInfo(std::string_view settingsToken, std::string_view presented,
                                                 SystemTime now) {
  const std::string local = TrimSpace(settingsToken);
  // The emptiness test comes first so that a blank settings token matches nothing, not even an
  // empty presented one.
  if (local.empty() || !ConstantTimeEqual(local, presented)) return std::nullopt;
  TokenInfo info;
  info.scopes = {"canvas"};
  info.expiration = now + kSettingsTokenLifetime;
  info.user_id = std::string(kCanvasLocalTokenUserID);
  info.extra = {{"client_name", "Quarnel local token"}};
  return info;
}

Result<TokenInfo> verifyCanvasBearerTokenIn(canvasOAuthState& state, std::string_view settingsToken,
                                            std::string_view presented, std::string_view resourceURL,
                                            SystemTime now) {
  cleanupCanvasOAuth(state, now);
  if (auto info = canvasSettingsTokenInfo(settingsToken, presented, now)) return std::move(*info);
  auto it = state.accessTokens.find(std::string(presented));
  if (it == state.accessTokens.end()) return Fail(Refusal());
  const canvasOAuthAccessToken& token = it->second;
  if (token.ExpiresAt < now) {
    state.accessTokens.erase(it);
    return Fail(Refusal());
  }
  // The comparison is exact text. A mismatch leaves the entry in place, so the token still works
  // for its own resource.
  if (!token.Resource.empty() && token.Resource != resourceURL) return Fail(Refusal());
  TokenInfo info;
  info.scopes = ScopeWords(token.Scope);
  info.expiration = token.ExpiresAt;
  info.user_id = token.ClientID;
  info.extra = {{"client_id", token.ClientID}, {"client_name", token.ClientName}, {"resource", token.Resource}};
  return info;
}

void canvasMCPNoStoreHeaders(net::Headers& headers) {
  headers.Set("Cache-Control", "no-store, no-cache, max-age=0, must-revalidate");
  headers.Set("Pragma", "no-cache");
  headers.Set("Expires", "0");
  headers.Set("Vary", "Authorization, Accept, MCP-Protocol-Version, Mcp-Session-Id");
}

Status canvasMCPNoStoreResponseWriter::Send(const net::HttpResponse& response) {
  return SendParts(response.status, response.headers, response.body);
}

Status canvasMCPNoStoreResponseWriter::SendParts(int status, const net::Headers& headers, std::string_view body) {
  // Only the header fields are copied: the body (a tool's answer may be large) goes on as it is.
  net::Headers copy = headers;
  // Must follow the copy, so that these values replace the ones the handler set.
  canvasMCPNoStoreHeaders(copy);
  return inner_.SendParts(status, copy, body);
}

Status canvasMCPNoStoreResponseWriter::StartStream(int status, const net::Headers& headers) {
  net::Headers copy = headers;
  canvasMCPNoStoreHeaders(copy);
  return inner_.StartStream(status, copy);
}

net::Middleware canvasAuthMiddleware(TokenVerifier verifier, Clock* clock) {
  BearerOptions options;
  options.clock = clock;
  // The verifier is copied here because the lambda below moves from it; swapping the two steps
  // would hand over an emptied one.
  net::Middleware library = RequireBearerToken(verifier, options);
  return [verifier = std::move(verifier), library = std::move(library)](net::Handler next) -> net::Handler {
    net::Handler inner = library(std::move(next));
    return [verifier, inner = std::move(inner)](const net::HttpRequest& req, net::ResponseWriter& w) {
      canvasMCPNoStoreResponseWriter out(w);
      // The inner handler gets `out`, not `w`, so refusals by the library middleware carry the
      // no-store headers too. `out` lives only for this call.
      if (AdmitBearer(verifier, req, out)) inner(req, out);
    };
  };
}

net::HeadCheck canvasAuthHeadCheck(TokenVerifier verifier, size_t maxBodyBytes) {
  return [verifier = std::move(verifier), maxBodyBytes](const net::HttpRequest& head,
                                                        net::ResponseWriter& w) -> std::optional<size_t> {
    canvasMCPNoStoreResponseWriter out(w);
    // No value means that the refusal has already been sent.
    if (!AdmitBearer(verifier, head, out)) return std::nullopt;
    return maxBodyBytes;
  };
}

}  // namespace quarnel::mcp
