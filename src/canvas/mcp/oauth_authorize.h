// The pure rules of the Canvas OAuth authorize endpoint: the form and query parameters, the
// checks of an authorize request, the consent page in English or Chinese, the confirmation
// code shared by the page and the desktop prompt, and the redirects back to the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net/http_server.h"
#include "canvas/mcp/oauth_clients.h"
#include "canvas/mcp/oauth_records.h"

namespace quarnel::mcp {

// Most authorize requests waiting for a decision at once.
inline constexpr size_t kCanvasOAuthMaxPendingAuthorizations = 256;

// Decoded key and value pairs in arrival order.
using canvasOAuthParams = std::vector<std::pair<std::string, std::string>>;

// The query's pairs ("+" as space); malformed pairs are skipped.
canvasOAuthParams canvasOAuthQueryParams(std::string_view rawQuery);
// A URL-encoded form: the pairs of the body (only when the Content-Type is
// "application/x-www-form-urlencoded") followed by those of the query. A malformed escape or a
// ";" in either fails; so does a body above 1 MiB.
Result<canvasOAuthParams> parseCanvasOAuthForm(const net::HttpRequest& request);
// The first value of the key, "" when absent.
std::string canvasOAuthParam(const canvasOAuthParams& params, std::string_view key);

// ---- Authorize request checks ----

// The trimmed query parameters of an authorize request.
struct canvasAuthorizeParams {
  std::string clientID, redirectURI, responseType, state, codeChallenge, codeChallengeMethod, resource, scope;
};
canvasAuthorizeParams canvasAuthorizeParamsFromQuery(const canvasOAuthParams& query);
// Checks 1 to 5, before the client's document is fetched: the required parameters, the
// response type, PKCE S256 (any case, absent counts as S256), the resource against the
// request's resource URL, and a redirect URI with a scheme and a host.
Status checkCanvasAuthorizeParams(const canvasAuthorizeParams& params, std::string_view resourceURL);
// Checks 7 to 11 against the fetched document: the redirect URI listed byte for byte, the
// token-endpoint authentication method, the grant and response types, and the scope words.
Status checkCanvasAuthorizeClient(const canvasAuthorizeParams& params, const canvasOAuthClientMetadata& metadata);
// The requested scope text, "canvas" when blank.
std::string canvasAuthorizeScope(const canvasAuthorizeParams& params);

// ---- Confirmation codes ----

// Six characters of "23456789ABCDEFGHJKLMNPQRSTUVWXYZ" from the kernel's random source,
// written "XXX-XXX". Fails when the random source fails.
Result<std::string> newCanvasOAuthConfirmationCode();

// ---- Consent page ----

struct canvasOAuthConsentCopy {
  std::string languageTag;
  std::string pageTitle;
  std::string fallbackCanvasName;
  std::string headingTail;
  std::string questionHead;
  std::string questionTail;
  std::string clientLabel;
  std::string canvasLabel;
  std::string resourceLabel;
  std::string scopeLabel;
  std::string denyButton;
  std::string approveButton;
  std::string codeLabel;
  std::string instruction;
  std::string tokenLabel;
  std::string tokenHint;
};

// "en-US", "zh-CN" or "": the first piece (split at blanks, ",", ";" and "_", lower case)
// that is "en"/"en-…" or "zh"/"zh-…".
std::string supportedCanvasOAuthLocale(std::string_view text);
// ui_locales, locale, lang (first values), then Accept-Language; "zh-CN" when none names a
// supported language.
std::string canvasOAuthRequestLocale(const net::HttpRequest& request);
canvasOAuthConsentCopy canvasOAuthConsentCopyFor(std::string_view locale);
canvasOAuthConsentCopy canvasOAuthAuthorizeCopyForRequest(const net::HttpRequest& request);

// &, <, >, ' and " as character references.
std::string canvasHTMLEscape(std::string_view text);

// What the consent page shows.
struct canvasConsentPageInput {
  std::string formAction;  // the authorize URL of the request
  std::string canvasName;  // already resolved (fallback applied)
  const canvasOAuthPendingAuthorization* pending = nullptr;
  bool showTokenField = false;  // no interface is attached: the settings token stands in
};
std::string renderCanvasConsentPage(const canvasOAuthConsentCopy& copy, const canvasConsentPageInput& input);
// Writes the page: 200, text/html, Content-Language, no-store, Vary Accept-Language and the
// headers that keep it out of frames and keep its address out of Referer.
void writeCanvasConsentPage(net::ResponseWriter& w, const canvasOAuthConsentCopy& copy, std::string html);

// ---- Redirects back to the client ----

// The redirect URI with `code` set (and `state` when not empty); its query keys sorted; a
// redirect URI that does not parse comes back unchanged.
std::string canvasOAuthRedirectCodeURL(std::string_view redirectURI, std::string_view state, std::string_view code);
// The same with `error`, `error_description` (when not empty) and `state`.
std::string canvasOAuthRedirectErrorURL(std::string_view redirectURI, std::string_view state, std::string_view error,
                                        std::string_view description);

}  // namespace quarnel::mcp
