// OAuth discovery as an MCP client does it: the protected-resource metadata of a resource
// (RFC 9728) and the metadata of its authorization server (RFC 8414, with the OpenID Connect
// discovery locations), fetched and checked against what the caller expects.
//
// Every document is public, so no request carries credentials. Redirects are followed hop by
// hop (at most 10) and only to HTTPS URLs, so that no plain-HTTP hop can alter what is read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::mcp {

// Largest discovery document read.
inline constexpr size_t kOAuthDiscoveryMaxBytes = size_t{1} << 20;
// Redirects followed per document.
inline constexpr int kOAuthDiscoveryMaxRedirects = 10;

struct OAuthDiscoveryOptions {
  // Bounds each request (connection, redirects and body).
  std::chrono::milliseconds timeout{6000};
  // A PEM file of certificate authorities trusted in place of the system's; empty: the system's.
  std::string caFile;
  // Ends the requests early.
  CancelToken cancel;
};

// True for an https URL with a host, or an http URL whose host is "localhost" or a loopback
// address literal.
bool oauthDiscoveryURLAllowed(std::string_view url);

// The checks of a fetched document, apart from the fetch: the body of a 200 answer from `url`
// (at most 1 MiB, a JSON object); a protected resource's metadata (`resource` equal to
// `resourceURL`, every authorization server an allowed URL); an authorization server's
// metadata (`issuer` equal to `issuerURL`, a non-empty `code_challenge_methods_supported`).
Result<json> parseOAuthDiscoveryDocument(std::string_view url, std::string_view body);
Status checkProtectedResourceMetadata(const json& doc, std::string_view resourceURL);
Status checkAuthServerMetadata(const json& doc, std::string_view issuerURL);

// Fetches the protected-resource metadata at `metadataURL` and checks it: the URL allowed,
// the answer 200 with a JSON media type ("application/json" or "+json") and at most 1 MiB, a
// JSON object whose `resource` equals `resourceURL` exactly, and every entry of
// `authorization_servers` an allowed URL. A status other than 200 fails with "unexpected
// status <N> from <url>".
Result<json> getProtectedResourceMetadata(std::string_view metadataURL, std::string_view resourceURL,
                                          const OAuthDiscoveryOptions& options);

// The locations of an issuer's metadata, in the order they are tried: for an issuer with the
// path P, "/.well-known/oauth-authorization-server" + P, "/.well-known/openid-configuration"
// + P and P + "/.well-known/openid-configuration"; without a path the first two. Empty when
// the issuer does not parse or has no host.
std::vector<std::string> authServerMetadataURLs(std::string_view issuerURL);

// Fetches the issuer's metadata from the first location that does not answer 4xx, and checks
// it as above plus: its `issuer` equals `issuerURL`, and `code_challenge_methods_supported` is
// a non-empty list. nullopt when every location answered 4xx; any other failure (transport,
// status, document) ends the search with that failure.
Result<std::optional<json>> getAuthServerMetadata(std::string_view issuerURL, const OAuthDiscoveryOptions& options);

}  // namespace quarnel::mcp
