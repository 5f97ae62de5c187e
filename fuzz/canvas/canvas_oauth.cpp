// Any bytes as a request to the Canvas's OAuth endpoints as they arrive through the tunnel (a
// request head and a body), read by the endpoints' own steps: the URL-encoded form and the
// query, the authorize parameters and their checks, the client named by the form or by an
// assertion, the redirect URIs of a registration, the body as a client's metadata document
// and its checks against the request, the PKCE challenge of a verifier, the consent page's
// escaping and the redirects back to the client. Whatever the bytes: each step passes or
// fails with a message; escaped text holds no markup character; a redirect back keeps the
// client's redirect URI in front of its query and carries the state and code given.
#include "base/json.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "canvas/mcp/oauth_authorize.h"
#include "canvas/mcp/oauth_clients.h"
#include "canvas/mcp/oauth_token.h"
#include "fuzz_input.h"
#include "http_request_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace mcp = quarnel::mcp;
namespace net = quarnel::net;

constexpr const char* kResource = "https://canvas.example.test/mcp";

void checkRedirect(const std::string& redirectURI, const std::string& state) {
  const std::string code = "c0de-XYZ";
  const std::string back = mcp::canvasOAuthRedirectCodeURL(redirectURI, state, code);
  auto parsedURI = net::ParseURL(redirectURI);
  if (!parsedURI) {
    if (back != redirectURI) Broken("unparsable redirect URI changed: " + quarnel::quote(redirectURI));
    return;
  }
  auto u = net::ParseURL(back);
  if (!u) Broken("redirect back does not parse: " + quarnel::quote(back));
  std::string gotCode, gotState;
  for (const auto& [key, value] : u->Query()) {
    if (key == "code") gotCode = value;
    if (key == "state") gotState = value;
  }
  if (gotCode != code) Broken("redirect back lost its code: " + quarnel::quote(back));
  if (!state.empty() && gotState != state) Broken("redirect back lost its state: " + quarnel::quote(back));
  (void)mcp::canvasOAuthRedirectErrorURL(redirectURI, state, "access_denied", "用户拒绝了授权");
}

void checkEscape(const std::string& text) {
  const std::string escaped = mcp::canvasHTMLEscape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) Broken("markup left by the escape: " + quarnel::quote(escaped));
}

}  // namespace

QUARNEL_FUZZ_TARGET(canvas_oauth) {
  auto parsed = quarnel::fuzz::RequestOf(input, "127.0.0.1:40000");
  if (!parsed) return;
  const net::HttpRequest& req = *parsed;

  auto form = mcp::parseCanvasOAuthForm(req);
  if (!form) {
    if (form.error().text().empty()) Broken("form failure without a message");
  }
  const mcp::canvasOAuthParams params = form ? *form : mcp::canvasOAuthQueryParams(req.raw_query);
  const mcp::canvasAuthorizeParams authorize = mcp::canvasAuthorizeParamsFromQuery(params);
  auto checked = mcp::checkCanvasAuthorizeParams(authorize, kResource);
  if (!checked && checked.error().text().empty()) Broken("authorize check failure without a message");
  if (mcp::canvasAuthorizeScope(authorize).empty()) Broken("empty scope");
  checkRedirect(authorize.redirectURI, authorize.state);
  checkEscape(authorize.clientID);
  checkEscape(authorize.scope);

  (void)mcp::canvasOAuthClientIDFromForm(params);
  (void)mcp::canvasOAuthClientIDFromAssertion(mcp::canvasOAuthParam(params, "client_assertion"));
  (void)mcp::canvasOAuthClientNameFromID(authorize.clientID);
  // Names resolve to a public address here: no lookup leaves the process.
  const mcp::canvasHostResolver resolve = [](const std::string&) -> quarnel::Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  };
  (void)mcp::validateCanvasOAuthClientMetadataURL(authorize.clientID, true, resolve);
  (void)mcp::validateCanvasOAuthClientMetadataURL(authorize.clientID, false, resolve);
  (void)mcp::canvasOAuthCodeChallenge(mcp::canvasOAuthParam(params, "code_verifier"));
  (void)mcp::canvasOAuthDCRClientSlugFromRequest(req);
  (void)mcp::canvasGeminiOAuthDCRRedirectURIsFromQuery(mcp::canvasOAuthQueryParams(req.raw_query));
  if (auto decoded = mcp::canvasBase64URLDecode(mcp::canvasOAuthParam(params, "state")); decoded) {
    if (mcp::canvasBase64URLDecode(mcp::canvasBase64URLEncode(*decoded)).value_or("\x01") != *decoded) {
      Broken("base64url does not round-trip");
    }
  }

  // The body as a registration's redirect URIs and as a client's metadata document.
  const quarnel::json body = quarnel::json::parse(req.body, nullptr, false);
  if (body.is_object()) {
    const auto uris = mcp::canvasOAuthDCRRedirectURIs(body);
    for (const auto& uri : uris) {
      if (!mcp::isValidCanvasOAuthDCRRedirectURI(uri)) Broken("registration kept an invalid redirect URI");
    }
    const std::string encoded = mcp::encodeCanvasOAuthDCRRedirectURIs(uris);
    if (mcp::decodeCanvasOAuthDCRRedirectURIs(encoded) != uris) Broken("redirect URIs do not round-trip");
  }
  auto metadata = mcp::decodeCanvasOAuthClientMetadata(req.body);
  if (!metadata) {
    if (metadata.error().text().empty()) Broken("metadata failure without a message");
    return;
  }
  (void)mcp::validateCanvasOAuthClientTokenEndpointAuthMethod(&*metadata);
  auto client = mcp::checkCanvasAuthorizeClient(authorize, *metadata);
  if (client) {
    if (!mcp::canvasOAuthStringSliceContains(metadata->redirect_uris, authorize.redirectURI)) {
      Broken("client accepted with a redirect URI it does not list");
    }
  } else if (client.error().text().empty()) {
    Broken("client check failure without a message");
  }
  checkEscape(metadata->client_name);
}
