// OAuth clients of the Canvas authorization server. Every client is named by an HTTPS URL,
// its client id, where its metadata document can be fetched; clients that register
// dynamically (the Gemini resource only) get a client id that points back at this server's
// own client-document route and carries their redirect URIs, encoded, in its query, so that
// registration stores nothing. Here: the client slugs, the redirect-URI filter and encoding,
// the server's own client documents, the checks of a client id and the fetch of a client's
// document, and how a client names itself at the token endpoint.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "canvas/mcp/oauth_urls.h"

namespace quarnel::mcp {

// The four slugs of the server's own client documents.
inline constexpr std::string_view kCanvasOAuthSlugGemini = "gemini";
inline constexpr std::string_view kCanvasOAuthSlugQuarnel = "quarnel";

// The largest client document the server reads.
inline constexpr size_t kCanvasOAuthClientDocumentMaxBytes = 65536;
// The overall time a client document fetch may take.
inline constexpr std::chrono::milliseconds kCanvasOAuthClientFetchTimeout{8000};

// A fetched client metadata document; keys not listed are ignored.
struct canvasOAuthClientMetadata {
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method;
  std::vector<std::string> grant_types;
  std::vector<std::string> response_types;
  std::string client_name;
  std::string client_uri;
  std::string logo_uri;
  std::string scope;
  std::vector<std::string> contacts;
  std::string tos_uri;
  std::string policy_uri;
  std::string jwks_uri;
  std::string jwks;
  std::string software_id;
  std::string software_version;
  std::string software_statement;
  std::string application_type;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

// Reads one JSON value from the front of `body` (text after it is not read) into the record:
// each listed key must be of its type (text, or list of texts) or null. Fails with the
// decoder's reason.
Result<canvasOAuthClientMetadata> decodeCanvasOAuthClientMetadata(std::string_view body);

// Trimmed, lower-cased, "/" removed at both ends and cut at the next "/": "gemini", "openai",
// "chatgpt" and "quarnel" stay, anything else becomes "quarnel".
std::string normalizeCanvasOAuthDCRClientSlug(std::string_view text);
// The normalised text after the last "/oauth/clients/" of the trimmed path without trailing
// "/"; "" when the path has none.
std::string canvasOAuthDCRClientSlugFromRequest(const net::HttpRequest& request);

// A redirect URI that may be registered: an absolute URL with a non-blank host whose scheme
// is "https", or "http" with a loopback host (127.0.0.1, [::1], localhost).
bool isValidCanvasOAuthDCRRedirectURI(std::string_view uri);
// The redirect-URI filter over the value under `redirect_uris` of a decoded object: an array
// whose elements (non-strings count as "") are trimmed, kept when valid, without repeats.
std::vector<std::string> canvasOAuthDCRRedirectURIs(const json& object);
// The list as compact JSON (an empty list is absent: null), unpadded base64url.
std::string encodeCanvasOAuthDCRRedirectURIs(const std::vector<std::string>& uris);
// The reverse followed by the filter; any failure gives an empty list.
std::vector<std::string> decodeCanvasOAuthDCRRedirectURIs(std::string_view text);
// The redirect URIs of a Gemini client-document request: the first "redirect_uris" query
// value decoded; else a key that begins with "redirect_uris=" and has one empty value (its "="
// arrived percent-encoded): the rest of that key decoded; else none.
std::vector<std::string> canvasGeminiOAuthDCRRedirectURIsFromQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The server's own client document for the request, slug and redirect URIs (nine keys,
// sorted; an empty list is written as null), issued at `now`.
json canvasOAuthDCRClientMetadata(const net::HttpRequest& request, std::string_view slug,
                                  const std::vector<std::string>& redirectURIs, SystemTime now);

// The checks of a client id in their order: a URL ("client_id must be a valid URL"), HTTPS
// ("client_id metadata document must use HTTPS"), a host and a non-root path ("client_id
// metadata document must be a non-root HTTPS URL"), and unless the request is local the
// address rules: an internal IP literal ("client_id metadata document cannot point to a local
// or private address") or a host name failing the public-host rule ("client_id metadata host
// is not allowed: <reason>").
Status validateCanvasOAuthClientMetadataURL(std::string_view clientID, bool requestIsLocal,
                                            const canvasHostResolver& resolve = canvasSystemResolveHost);

// How a client document is fetched.
struct canvasOAuthClientFetchOptions {
  bool requestIsLocal = false;
  std::string caFile;  // extra CA file to trust; empty: the system's trust
  std::chrono::milliseconds timeout = kCanvasOAuthClientFetchTimeout;
  canvasHostResolver resolve = canvasSystemResolveHost;
};

// Checks the client id, then GETs it directly (no proxy) with "Accept: application/json",
// following at most 10 redirects one hop at a time, each target on HTTPS and, unless the
// request is local, passing the address rules; every address connected to passes them too.
// Failures: the check's message; "failed to fetch client metadata document: <cause>";
// "client metadata document returned <status>"; "client metadata document exceeds 65536
// bytes"; "failed to decode client metadata document: <cause>". `cancel` ends the fetch.
Result<canvasOAuthClientMetadata> fetchCanvasOAuthClientMetadataWith(const CancelToken& cancel,
                                                                    std::string_view clientID,
                                                                    const canvasOAuthClientFetchOptions& options);

// Some element equals the value, both trimmed, without regard to letter case.
bool canvasOAuthStringSliceContains(const std::vector<std::string>& list, std::string_view value);
// Empty or "none" passes; "private_key_jwt" passes when the supported list names "none";
// anything else: "unsupported token_endpoint_auth_method <quoted>". No record: "missing client
// metadata document".
Status validateCanvasOAuthClientTokenEndpointAuthMethod(const canvasOAuthClientMetadata* metadata);

// The client id named by a JWT client assertion's payload (iss and sub; both set and
// different names none); "" on any failure.
std::string canvasOAuthClientIDFromAssertion(std::string_view assertion);
// The first client_id form value trimmed, else the client named by the first
// client_assertion value; "".
std::string canvasOAuthClientIDFromForm(const std::vector<std::pair<std::string, std::string>>& form);
// The host (without port) of the client id, else "OAuth Client".
std::string canvasOAuthClientNameFromID(std::string_view clientID);

// Unpadded base64url (RFC 4648 section 5) and its strict reverse ("=" and the standard
// alphabet's "+" and "/" refused).
std::string canvasBase64URLEncode(std::string_view bytes);
Result<std::string> canvasBase64URLDecode(std::string_view text);

}  // namespace quarnel::mcp
