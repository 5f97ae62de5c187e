// Any bytes as the answer of an OAuth discovery fetch an MCP client makes: the first line is
// the URL asked (a resource's or an issuer's), the rest the answer's body. The body goes
// through the document check and both metadata checks, the URL through the rule that allows
// discovery URLs and the list of an issuer's metadata locations. Whatever the bytes: each
// check passes or fails with a message, an accepted resource document names the URL asked and
// only allowed servers, and every metadata location of an issuer is itself allowed when the
// issuer is.
#include "base/json.h"
#include "base/strings.h"
#include "fuzz_input.h"
#include "mcp/oauth_discovery.h"

QUARNEL_FUZZ_TARGET(oauth_discovery) {
  using quarnel::fuzz::Broken;
  namespace mcp = quarnel::mcp;
  const size_t nl = input.find('\n');
  const std::string url = input.substr(0, nl);
  const std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);

  const bool allowed = mcp::oauthDiscoveryURLAllowed(url);
  for (const auto& location : mcp::authServerMetadataURLs(url)) {
    if (allowed && quarnel::TrimSpace(url) == url && !mcp::oauthDiscoveryURLAllowed(location)) {
      Broken("metadata location " + quarnel::quote(location) + " of an allowed issuer is not allowed");
    }
  }
  auto doc = mcp::parseOAuthDiscoveryDocument(url, body);
  if (!doc) {
    if (doc.error().text().empty()) Broken("document failure without a message");
    return;
  }
  if (!doc->is_object()) Broken("document accepted that is not an object");
  if (auto st = mcp::checkProtectedResourceMetadata(*doc, url); st) {
    if (doc->value("resource", std::string()) != url) Broken("resource accepted for another URL");
    if (auto servers = doc->find("authorization_servers"); servers != doc->end() && servers->is_array()) {
      for (const auto& s : *servers) {
        if (!s.is_string() || !mcp::oauthDiscoveryURLAllowed(s.get<std::string>())) Broken("server not allowed");
      }
    }
  } else if (st.error().text().empty()) {
    Broken("resource check failure without a message");
  }
  if (auto st = mcp::checkAuthServerMetadata(*doc, url); !st && st.error().text().empty()) {
    Broken("issuer check failure without a message");
  }
}
