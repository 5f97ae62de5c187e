/*
 * Fetches OAuth metadata documents over HTTP and returns them only once they match the URL the
 * caller expects. Both get functions share one path: fetchDocument vets the URL, follows
 * redirects, limits type and size, and has parseOAuthDiscoveryDocument read the body; the matching
 * check function then judges the JSON. The fetch returns a status other than 200 as a result, not
 * an error, because the search through an issuer's locations goes on after a 4xx.
 */
#include "mcp/oauth_discovery.h"

#include <arpa/inet.h>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/net/media_type.h"
#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::mcp {

namespace {

// Works on the text alone, with no name lookup, so a name that merely resolves to a loopback
// address does not count. Any IPv4 literal whose first byte is 127 passes, not just the usual one.
bool loopbackHost(std::string host) {
  host = ToLower(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// "application/json" or any "+json" type.
bool jsonMediaType(std::string_view value) {
  auto media = net::ParseMediaType(value);
  if (!media) return false;
  return media->type == "application/json" || HasSuffix(media->type, "+json");
}

// One discovery document: its status, and for a 200 the decoded object.
struct fetchedDocument {
  int status = 0;
  std::string finalURL;
  json document;
};

Result<fetchedDocument> fetchDocument(const std::string& url, const OAuthDiscoveryOptions& options) {
  if (!oauthDiscoveryURLAllowed(url)) return Fail(fmt::format("URL {} is neither HTTPS nor loopback", quote(url)));
  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", "application/json");
  req.timeout = options.timeout;
  req.connect_timeout = options.timeout;
  req.ca_file = options.caFile;
  // Stricter than the test of the first URL: a redirect to plain HTTP is refused even when its
  // host is loopback. With the limit of 10, a requestsMade of 10 passes and 11 stops the chain.
  auto check = [](const std::string& next, int requestsMade) -> Status {
    if (requestsMade > kOAuthDiscoveryMaxRedirects) {
      return Fail(fmt::format("stopped after {} redirects", kOAuthDiscoveryMaxRedirects));
    }
    auto u = net::ParseURL(next);
    if (!u || u->scheme != "https" || TrimSpace(u->Hostname()).empty()) {
      return Fail("redirect to a non-HTTPS URL refused");
    }
    return Ok();
  };

  // The callbacks can only answer go on or stop, so they leave the reason here, and it becomes an
  // error once the request has returned.
  int status = 0;
  bool wrongType = false;
  bool tooLarge = false;
  std::string contentType;
  std::string body;
  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    if (head.status != 200) return false;
    contentType = head.headers.Get("Content-Type");
    if (!jsonMediaType(contentType)) {
      wrongType = true;
      return false;
    }
    // A declared length lets an oversized body be refused before onChunk takes any of it. Text
    // that is not all digits is ignored and left to onChunk. More than 12 digits counts as too
    // large without calling std::stoull, which throws when a number is out of range.
    const std::string declared = TrimSpace(head.headers.Get("Content-Length"));
    if (!declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos &&
        (declared.size() > 12 || std::stoull(declared) > kOAuthDiscoveryMaxBytes)) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  // Counts what really arrives, so the limit holds when Content-Length is missing or too small.
  // Testing before the append keeps body at or under 1 MiB.
  auto onChunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kOAuthDiscoveryMaxBytes) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  const CancelToken token = options.cancel.WithTimeout(options.timeout);
  auto chain = net::RequestFollowingRedirects(token, req, check, onHead, onChunk);
  if (!chain) return Fail(chain.error());
  fetchedDocument out;
  out.finalURL = chain->finalURL.empty() ? url : chain->finalURL;
  // The local status is still 0 if onHead never ran; the chain's own response then supplies it.
  out.status = status != 0 ? status : chain->response.status;
  if (out.status != 200) return out;
  if (wrongType) return Fail(fmt::format("unexpected content type {} from {}", quote(contentType), url));
  if (tooLarge) return Fail(fmt::format("response from {} exceeds {} bytes", url, kOAuthDiscoveryMaxBytes));
  auto doc = parseOAuthDiscoveryDocument(url, body);
  if (!doc) return Fail(doc.error());
  out.document = std::move(*doc);
  return out;
}

// Gives an empty string both for a missing member and for one of another type, so a document of
// unexpected shape does not make get throw.
std::string stringField(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<json> parseOAuthDiscoveryDocument(std::string_view url, std::string_view body) {
  if (body.size() > kOAuthDiscoveryMaxBytes) {
    return Fail(fmt::format("response from {} exceeds {} bytes", url, kOAuthDiscoveryMaxBytes));
  }
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(fmt::format("response from {} is not a JSON object", url));
  return doc;
}

Status checkProtectedResourceMetadata(const json& doc, std::string_view resourceURL) {
  if (auto it = doc.find("resource"); it == doc.end() || !it->is_string() || it->get<std::string>() != resourceURL) {
    return Fail(fmt::format("resource {} does not match {}", quote(stringField(doc, "resource")), quote(resourceURL)));
  }
  // The list is optional: absent or null passes, and so does an empty array. One bad entry fails
  // the whole document.
  if (auto it = doc.find("authorization_servers"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("authorization_servers is not a list");
    for (const auto& server : *it) {
      if (!server.is_string() || !oauthDiscoveryURLAllowed(server.get<std::string>())) {
        return Fail(fmt::format("authorization server {} is neither HTTPS nor loopback",
                                server.is_string() ? quote(server.get<std::string>()) : server.dump()));
      }
    }
  }
  return Ok();
}

Status checkAuthServerMetadata(const json& doc, std::string_view issuerURL) {
  // The comparison is exact, so an issuer that differs only by a trailing slash is refused,
  // although authServerMetadataURLs drops that slash when it builds the locations.
  if (stringField(doc, "issuer") != issuerURL) {
    return Fail(fmt::format("issuer {} does not match {}", quote(stringField(doc, "issuer")), quote(issuerURL)));
  }
  auto methods = doc.find("code_challenge_methods_supported");
  if (methods == doc.end() || !methods->is_array() || methods->empty()) {
    return Fail("code_challenge_methods_supported is missing or empty");
  }
  return Ok();
}

bool oauthDiscoveryURLAllowed(std::string_view url) {
  auto u = net::ParseURL(TrimSpace(url));
  if (!u) return false;
  const std::string host = u->Hostname();
  if (host.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && loopbackHost(host);
}

Result<json> getProtectedResourceMetadata(std::string_view metadataURL, std::string_view resourceURL,
                                          const OAuthDiscoveryOptions& options) {
  const std::string url(metadataURL);
  auto fetched = fetchDocument(url, options);
  if (!fetched) return Fail(fetched.error());
  if (fetched->status != 200) return Fail(fmt::format("unexpected status {} from {}", fetched->status, url));
  if (auto st = checkProtectedResourceMetadata(fetched->document, resourceURL); !st) return Fail(st.error());
  return fetched->document;
}

std::vector<std::string> authServerMetadataURLs(std::string_view issuerURL) {
  auto u = net::ParseURL(TrimSpace(issuerURL));
  if (!u || u->Hostname().empty()) return {};
  // Trailing slashes go so that the suffixes join cleanly: the path "/tenant/" becomes "/tenant"
  // and gives three locations, while "/" becomes empty and gives two.
  std::string path = u->EscapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string origin = u->scheme + "://" + u->host;
  if (path.empty()) {
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  }
  return {origin + "/.well-known/oauth-authorization-server" + path, origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

Result<std::optional<json>> getAuthServerMetadata(std::string_view issuerURL, const OAuthDiscoveryOptions& options) {
  const std::vector<std::string> locations = authServerMetadataURLs(issuerURL);
  if (locations.empty()) return Fail(fmt::format("issuer {} is not a URL with a host", quote(issuerURL)));
  for (const std::string& url : locations) {
    auto fetched = fetchDocument(url, options);
    if (!fetched) return Fail(fetched.error());
    // A 4xx is taken to mean that nothing is published here. A 5xx is not, so it ends the search
    // instead of letting a later location answer.
    if (fetched->status >= 400 && fetched->status < 500) continue;
    if (fetched->status != 200) return Fail(fmt::format("unexpected status {} from {}", fetched->status, url));
    const json& doc = fetched->document;
    if (auto st = checkAuthServerMetadata(doc, issuerURL); !st) return Fail(st.error());
    return std::optional<json>(doc);
  }
  return std::optional<json>();
}

}  // namespace quarnel::mcp
