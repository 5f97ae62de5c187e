// Bearer tokens in front of the MCP handler: a middleware that verifies the token of each
// request through the owner's verifier and attaches the verified token information to the
// request, where the MCP handler (which binds sessions to the token's user) and the tool
// handlers find it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/time.h"

namespace quarnel::mcp {

// What a verifier knows about a valid token.
struct TokenInfo {
  std::vector<std::string> scopes;
  SystemTime expiration{};  // the epoch means "not set", which the middleware refuses
  std::string user_id;
  json extra = json::object();
};

// Maps a presented token to its information. A refused token is answered with
// InvalidTokenError (401); any other failure counts as a failure to validate (500).
using TokenVerifier = std::function<Result<TokenInfo>(std::string_view token, const net::HttpRequest& request)>;

inline constexpr std::string_view kInvalidTokenCode = "MCP_INVALID_TOKEN";
Error InvalidTokenError(std::string message = "invalid token");
bool IsInvalidTokenError(const Error& error);

struct BearerOptions {
  // Named in the "WWW-Authenticate" challenge of 401 answers when set.
  std::string resource_metadata_url;
  // Scopes every token must carry (403 "insufficient scope" otherwise); none by default.
  std::vector<std::string> required_scopes;
  Clock* clock = nullptr;  // for the expiry check; the system clock when null
};

// The middleware. Answers, each as plain text:
//   401 "no bearer token"          no "Authorization: Bearer <token>" header
//   401 <the verifier's text>      the verifier refused the token (InvalidTokenError)
//   500 "token validation failed"  the verifier failed otherwise
//   401 "token missing expiration" the token information carries no expiration
//   401 "token expired"            the expiration has passed
//   403 "insufficient scope"       a required scope is missing
// and otherwise hands a copy of the request, with the token information attached, on.
net::Middleware RequireBearerToken(TokenVerifier verifier, BearerOptions options = {});

// The token information a bearer middleware attached to the request, or nullptr.
const TokenInfo* TokenInfoFromRequest(const net::HttpRequest& request);

// The token of an "Authorization" header of exactly two words whose first is "Bearer" in any
// letter case; empty otherwise.
std::string BearerTokenFromHeader(std::string_view authorization);

}  // namespace quarnel::mcp
