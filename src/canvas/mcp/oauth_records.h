// The records the Canvas OAuth authorization server keeps in memory: authorize requests that
// wait for the user's decision, issued authorization codes and refresh tokens. A restart
// ends every one of them.
#pragma once

#include <string>

#include "base/time.h"

namespace quarnel::mcp {

// What the desktop interface decided about a waiting authorize request.
enum class canvasOAuthDesktopDecision { kNone, kApproved, kDenied };

// An authorize request waiting for the user's decision; valid for 10 minutes.
struct canvasOAuthPendingAuthorization {
  std::string ID;           // "oauth-auth-" and 32 hex digits; the consent form's request_id
  std::string ClientID;     // an HTTPS URL
  std::string ClientName;   // the document's client_name, else the client id's host
  std::string RedirectURI;  // as received
  std::string Resource;     // the resource URL of the request
  std::string Scope;        // as requested, "canvas" when none
  std::string State;
  std::string CodeChallenge;  // the PKCE S256 challenge as received
  SystemTime CreatedAt{};
  SystemTime ExpiresAt{};
  // The short code shown on the consent page and in the desktop prompt ("XXX-XXX"), so the
  // user can tell that both name the same request.
  std::string ConfirmationCode;
  canvasOAuthDesktopDecision DesktopDecision = canvasOAuthDesktopDecision::kNone;
};

// An issued, not yet redeemed authorization code; valid for 10 minutes.
struct canvasOAuthAuthorizationCode {
  std::string Code;  // "oauth-code-" and 32 hex digits
  std::string ClientID;
  std::string ClientName;
  std::string RedirectURI;
  std::string Resource;
  std::string Scope;
  std::string CodeChallenge;
  SystemTime CreatedAt{};
  SystemTime ExpiresAt{};
};

// A refresh token; valid for 30 days or until it is used once.
struct canvasOAuthRefreshToken {
  std::string Token;  // "oauth-rt-" and 32 hex digits
  std::string ClientID;
  std::string ClientName;
  std::string Resource;
  std::string Scope;
  SystemTime CreatedAt{};
  SystemTime ExpiresAt{};
};

}  // namespace quarnel::mcp
