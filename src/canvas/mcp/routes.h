// The route table of the Canvas MCP server: health documents, OAuth discovery documents, key
// sets, the OAuth endpoints and the two MCP endpoints, all on one listener so that a tunnel or
// relay in front needs to forward one origin only. Paths match exactly, except the two
// client-document prefixes ending in "/", which take every path below them; methods are the
// handlers' business; any other path is answered 404.
#pragma once

#include <cstddef>

#include "base/net/http_server.h"

namespace quarnel::mcp {

// The largest inline file the Canvas tools accept, and the body limit of an MCP request whose
// bearer token the head check accepted: that file as base64 plus a margin for the JSON-RPC
// message around it.
inline constexpr size_t kCanvasMCPMaxInlineFileBytes = 209715200;
inline constexpr size_t kCanvasMCPMaxRequestBodyBytes = 4 * ((kCanvasMCPMaxInlineFileBytes + 2) / 3) + (16u << 20);
// The body limit of every request that the bearer check on the head has not admitted (the
// OAuth endpoints and other open routes): they never need more.
inline constexpr size_t kCanvasMCPOpenRequestBodyBytes = 1u << 20;
// Most connections the server serves at once; the next one is answered 503.
inline constexpr size_t kCanvasMCPMaxConnections = 128;

struct canvasMCPRouteHandlers {
  net::Handler health;
  net::Handler protectedResourceMetadata;
  net::Handler authorizationServerMetadata;
  net::Handler jwks;
  net::Handler authorize;
  net::Handler token;
  net::Handler clientDocuments;
  net::Handler registration;
  // "/mcp" and "/mcp/gemini": the bearer gate, the activity tracking and the MCP handler.
  net::Handler mcp;
  // The bearer check on the head of "/mcp" and "/mcp/gemini" requests, which answers refused
  // callers before their bodies are read; none when empty.
  net::HeadCheck mcpHead;
};

// The router over the handlers, in the table's registration order; its AsHeadCheck runs
// mcpHead. The discovery documents and key sets default to their public JSON answers; any
// other handler left empty answers 404 "not found", so that an endpoint that does not exist
// yet never pretends to work.
net::Router canvasMCPRouter(const canvasMCPRouteHandlers& handlers);

// The key-set document {"keys": []} as a public JSON answer.
void handleCanvasJWKS(const net::HttpRequest& request, net::ResponseWriter& w);

}  // namespace quarnel::mcp
