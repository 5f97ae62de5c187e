/*
 * Computes the PKCE challenge and builds the two kinds of JSON answer the token endpoint sends.
 * Both writers start from a fresh response, add the shared CORS headers and the no-store rule,
 * encode a small object and send it once; the result of the send is dropped, so callers don't
 * learn whether it arrived.
 */
#include "canvas/mcp/oauth_token.h"

#include "base/crypto.h"
#include "base/json.h"
#include "canvas/mcp/oauth_clients.h"

namespace quarnel::mcp {

std::string canvasOAuthCodeChallenge(std::string_view verifier) { return canvasBase64URLEncode(SHA256Sum(verifier)); }

void setCanvasTokenEndpointCORS(net::Headers& headers) {
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
}

void writeCanvasOAuthTokenResponse(net::ResponseWriter& w, const canvasOAuthAccessToken& access,
                                   const canvasOAuthRefreshToken& refresh, SystemTime now) {
  // The cast drops the fraction: with 11 h 59 min 59.5 s left, the client is told 43199, so it
  // never counts on more time than the token has.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(access.ExpiresAt - now).count();
  // ordered_json writes keys in the order they are assigned here.
  ordered_json body = ordered_json::object();
  body["access_token"] = access.Token;
  body["expires_in"] = static_cast<int64_t>(left);
  body["refresh_token"] = refresh.Token;
  body["scope"] = access.Scope;
  body["token_type"] = "Bearer";
  net::HttpResponse resp;
  setCanvasTokenEndpointCORS(resp.headers);
  // The body carries live tokens, so no cache may keep it.
  resp.headers.Set("Cache-Control", "no-store");
  resp.headers.Set("Pragma", "no-cache");
  resp.headers.Set("Content-Type", "application/json");
  resp.body = EncodeJSON(body, -1) + "\n";
  (void)w.Send(resp);
}

void writeCanvasOAuthError(net::ResponseWriter& w, int status, std::string_view error, std::string_view description) {
  ordered_json body = ordered_json::object();
  body["error"] = std::string(error);
  body["error_description"] = std::string(description);
  net::HttpResponse resp;
  resp.status = status;
  setCanvasTokenEndpointCORS(resp.headers);
  resp.headers.Set("Cache-Control", "no-store");
  resp.headers.Set("Content-Type", "application/json");
  resp.body = EncodeJSON(body, -1) + "\n";
  (void)w.Send(resp);
}

}  // namespace quarnel::mcp
