// The pure parts of the Canvas OAuth token endpoint: the PKCE S256 challenge and the JSON
// answers of the endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/net/http_server.h"
#include "base/time.h"
#include "canvas/mcp/bearer.h"
#include "canvas/mcp/oauth_records.h"

namespace quarnel::mcp {

inline constexpr auto kCanvasOAuthCodeLifetime = std::chrono::minutes(10);
inline constexpr auto kCanvasOAuthAccessTokenLifetime = std::chrono::hours(12);
inline constexpr auto kCanvasOAuthRefreshTokenLifetime = std::chrono::hours(24 * 30);

// SHA-256 of the verifier's bytes, unpadded base64url (RFC 7636).
std::string canvasOAuthCodeChallenge(std::string_view verifier);

// The CORS headers every answer of the token endpoint carries.
void setCanvasTokenEndpointCORS(net::Headers& headers);

// 200 {access_token, expires_in, refresh_token, scope, token_type "Bearer"} with no-store;
// expires_in counts whole seconds from `now` to the access token's expiry, rounded toward zero.
void writeCanvasOAuthTokenResponse(net::ResponseWriter& w, const canvasOAuthAccessToken& access,
                                   const canvasOAuthRefreshToken& refresh, SystemTime now);
// {error, error_description} with the status.
void writeCanvasOAuthError(net::ResponseWriter& w, int status, std::string_view error, std::string_view description);

}  // namespace quarnel::mcp
