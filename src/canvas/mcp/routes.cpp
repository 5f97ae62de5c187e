/*
 * Builds the routing table of the MCP server. Each handler is settled once, as the one supplied or
 * a fallback, and then registered under all its paths, so the aliases of a document cannot drift
 * apart. The metadata and key-set routes fall back to working handlers, while health,
 * authorization, token, client-document, registration and MCP routes fall back to a 404. The
 * discovery documents are repeated at the root, under "/mcp" and under "/mcp/gemini", since
 * clients derive their addresses from the MCP URL in different ways.
 */
#include "canvas/mcp/routes.h"

#include "canvas/mcp/oauth_urls.h"

namespace quarnel::mcp {

namespace {

// Replaces an unset handler, so the route stays registered and a request to it never calls an
// empty function.
net::Handler OrNotFound(const net::Handler& handler) {
  if (handler) return handler;
  return [](const net::HttpRequest&, net::ResponseWriter& w) { writeCanvasPlainError(w, 404, "not found"); };
}

}  // namespace

void handleCanvasJWKS(const net::HttpRequest& request, net::ResponseWriter& w) {
  // A well-formed key set with no keys: the client gets a readable answer instead of a 404.
  writeCanvasPublicJSON(w, request, ordered_json{{"keys", ordered_json::array()}});
}

net::Router canvasMCPRouter(const canvasMCPRouteHandlers& h) {
  const net::Handler health = OrNotFound(h.health);
  const net::Handler resource =
      h.protectedResourceMetadata ? h.protectedResourceMetadata : net::Handler(handleCanvasProtectedResourceMetadata);
  const net::Handler server = h.authorizationServerMetadata ? h.authorizationServerMetadata
                                                            : net::Handler(handleCanvasAuthorizationServerMetadata);
  const net::Handler jwks = h.jwks ? h.jwks : net::Handler(handleCanvasJWKS);
  const net::Handler authorize = OrNotFound(h.authorize);
  const net::Handler token = OrNotFound(h.token);
  const net::Handler clients = OrNotFound(h.clientDocuments);
  const net::Handler registration = OrNotFound(h.registration);
  const net::Handler mcp = OrNotFound(h.mcp);

  net::Router r;
  r.Handle("/health", health);
  r.Handle("/mcp/health", health);
  r.Handle("/mcp/gemini/health", health);
  // For an MCP URL ending in "/mcp/gemini", one client puts the well-known part before that path
  // and another appends it after; both forms are registered.
  r.Handle("/.well-known/oauth-protected-resource", resource);
  r.Handle("/.well-known/oauth-protected-resource/mcp", resource);
  r.Handle("/.well-known/oauth-protected-resource/mcp/gemini", resource);
  r.Handle("/mcp/.well-known/oauth-protected-resource", resource);
  r.Handle("/mcp/.well-known/oauth-protected-resource/mcp", resource);
  r.Handle("/mcp/gemini/.well-known/oauth-protected-resource", resource);
  r.Handle("/mcp/gemini/.well-known/oauth-protected-resource/mcp", resource);
  r.Handle("/.well-known/oauth-authorization-server", server);
  r.Handle("/.well-known/oauth-authorization-server/mcp", server);
  r.Handle("/.well-known/oauth-authorization-server/mcp/gemini", server);
  // OpenID discovery is answered by the same handler as OAuth server metadata.
  r.Handle("/.well-known/openid-configuration", server);
  r.Handle("/.well-known/openid-configuration/mcp", server);
  r.Handle("/.well-known/openid-configuration/mcp/gemini", server);
  r.Handle("/.well-known/jwks.json", jwks);
  r.Handle("/oauth/authorize", authorize);
  r.Handle("/oauth/token", token);
  r.Handle("/mcp/.well-known/oauth-authorization-server", server);
  r.Handle("/mcp/.well-known/openid-configuration", server);
  r.Handle("/mcp/.well-known/jwks.json", jwks);
  r.Handle("/mcp/oauth/authorize", authorize);
  r.Handle("/mcp/oauth/token", token);
  r.Handle("/mcp/oauth/clients/", clients);
  r.Handle("/mcp/gemini/.well-known/oauth-authorization-server", server);
  r.Handle("/mcp/gemini/.well-known/openid-configuration", server);
  r.Handle("/mcp/gemini/.well-known/jwks.json", jwks);
  r.Handle("/mcp/gemini/oauth/authorize", authorize);
  r.Handle("/mcp/gemini/oauth/token", token);
  // Registration exists under the Gemini prefix alone, in line with the public check, which
  // demands a registration endpoint only for Gemini.
  r.Handle("/mcp/gemini/oauth/register", registration);
  r.Handle("/mcp/gemini/oauth/clients/", clients);
  // Unlike the handlers above, mcpHead is passed on as given, without the 404 fallback.
  r.Handle("", "/mcp", mcp, h.mcpHead);
  r.Handle("", "/mcp/gemini", mcp, h.mcpHead);
  return r;
}

}  // namespace quarnel::mcp
