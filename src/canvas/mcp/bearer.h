// The bearer gate in front of the Canvas MCP endpoints ("/mcp" and "/mcp/gemini"): the
// headers that keep every MCP answer out of caches, the gate itself, and the verification
// of a presented token against the settings token and the OAuth access tokens kept in
// memory, with the sweep of expired OAuth entries.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "canvas/mcp/oauth_records.h"
#include "mcp/auth.h"

namespace quarnel::mcp {

// One OAuth access token, valid for 12 hours from its grant for one resource URL.
struct canvasOAuthAccessToken {
  std::string Token;  // "oauth-at-" and 32 hex digits
  std::string ClientID;
  std::string ClientName;
  std::string Resource;  // the resource URL the grant is bound to; empty: any
  std::string Scope;     // "canvas" when the grant had none
  SystemTime CreatedAt{};
  SystemTime ExpiresAt{};
  std::string RefreshToken;
};

// The OAuth state of the Canvas; in memory only, so a restart ends every grant.
struct canvasOAuthState {
  std::map<std::string, canvasOAuthAccessToken> accessTokens;                  // by Token
  std::map<std::string, canvasOAuthPendingAuthorization> pendingAuthorizations;  // by ID
  std::map<std::string, canvasOAuthAuthorizationCode> authorizationCodes;        // by Code
  std::map<std::string, canvasOAuthRefreshToken> refreshTokens;                  // by Token
};

// Removes every entry whose expiry is not after `now` (an entry expiring exactly now goes).
void cleanupCanvasOAuth(canvasOAuthState& state, SystemTime now);

// The user id of the settings token, to which the sessions it opens are bound.
inline constexpr std::string_view kCanvasLocalTokenUserID = "canvas-local-token";

// The token's information when the presented token is the trimmed settings token (compared
// in constant time; valid on both resources for 365 days); none otherwise. Reads no OAuth
// state.
std::optional<TokenInfo> canvasSettingsTokenInfo(std::string_view settingsToken, std::string_view presented,
                                                 SystemTime now);
// Verifies a presented bearer token at `now` for a request whose resource URL is given:
// first sweeps, then accepts the trimmed settings token (compared in constant time; valid on
// both resources for 365 days), else an unexpired access token whose resource is empty or
// equal to the request's. An expired access token is removed. Every refusal is
// InvalidTokenError("invalid bearer token").
Result<TokenInfo> verifyCanvasBearerTokenIn(canvasOAuthState& state, std::string_view settingsToken,
                                            std::string_view presented, std::string_view resourceURL,
                                            SystemTime now);

// Sets "Cache-Control", "Pragma", "Expires" and "Vary" so that no cache keeps the answer,
// replacing earlier values.
void canvasMCPNoStoreHeaders(net::Headers& headers);

// Passes everything to the wrapped writer, re-applying the no-store headers to every
// answer it starts, so a handler below cannot replace them.
class canvasMCPNoStoreResponseWriter final : public net::ResponseWriter {
 public:
  explicit canvasMCPNoStoreResponseWriter(net::ResponseWriter& inner) : inner_(inner) {}
  Status Send(const net::HttpResponse& response) override;
  Status SendParts(int status, const net::Headers& headers, std::string_view body) override;
  Status StartStream(int status, const net::Headers& headers) override;
  Status Write(std::string_view chunk) override { return inner_.Write(chunk); }
  bool Closed() const override { return inner_.Closed(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return inner_.WaitClosed(timeout); }
  bool Started() const override { return inner_.Started(); }
  net::ResponseWriter& wrapped() { return inner_; }

 private:
  net::ResponseWriter& inner_;
};

// The gate: every answer carries the no-store headers; a request without an "Authorization"
// header of exactly two words whose first is "Bearer" (any case) gets 401 "no bearer token",
// a refused token 401 "invalid bearer token", both with the challenge
// `Bearer resource_metadata="<resource metadata URL of the request>"`; any other verifier
// failure is logged and answered 500 without its text. An accepted request goes on through
// the MCP bearer middleware (which verifies again and attaches the token information to the
// request, checking its expiry on `clock`) to `next`.
net::Middleware canvasAuthMiddleware(TokenVerifier verifier, Clock* clock = nullptr);

// The same gate on the request head, before the body is read: a request the gate refuses is
// answered exactly as above and its body never read; an accepted one may carry a body of up
// to `maxBodyBytes`. The middleware still runs on the whole request.
net::HeadCheck canvasAuthHeadCheck(TokenVerifier verifier, size_t maxBodyBytes);

}  // namespace quarnel::mcp
