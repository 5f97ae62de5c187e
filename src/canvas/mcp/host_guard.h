// The guard of the Canvas MCP server against DNS rebinding and foreign web pages. The server
// listens on loopback, but a web page can still reach it: through a domain of its own that
// resolves to 127.0.0.1 (the browser then sends that domain as Host), or by calling the
// loopback address from another origin (the browser sends that Origin). The guard lets a
// request through only when its Host names the loopback host or a public address configured
// for the server (a tunnel or reverse proxy passes the public host on as Host), and its
// Origin, when it carries one, names such a host too; anything else is answered 403 before
// any route runs, so no answer (the unauthenticated discovery documents included) ever echoes
// a foreign host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_server.h"
#include "canvas/mcp/config.h"

namespace quarnel::mcp {

// The host name of a Host header value ("name", "name:port", "[v6]" or "[v6]:port", blanks
// around it ignored) in lower case, without port and brackets; nullopt when it is malformed:
// empty, a port that is not all digits, a bracket without its pair, an unbracketed name with
// more than one ":", or a character that no host name or IP literal has.
std::optional<std::string> canvasHostHeaderName(std::string_view host);

// True for the loopback names "127.0.0.1", "localhost" and "::1" (as canvasHostHeaderName and
// canvasURLHostName give them: lower case, without brackets).
bool canvasLoopbackHostName(std::string_view name);

// The host names of the public addresses configured for the server, lower case, without
// duplicates: the custom public URL (the tunnel's or the user's own), the custom Gemini URL
// and the hosted relay's URL. Blank and malformed URLs are left out.
std::vector<std::string> canvasConfiguredPublicHosts(const CanvasMCPConfig& config);

// Why the request may not reach the server, or "" when it may: "forbidden host" unless its
// Host names a loopback name (any port) or one of the public hosts (any port);
// "forbidden origin" when it carries an Origin (each one, when repeated) whose host is neither.
std::string canvasHostRefusal(const net::HttpRequest& request, const std::vector<std::string>& publicHosts);

// Answers a refused request 403 with the reason as plain text and passes every other one to
// the next handler. The public hosts are asked for on every request, so a changed
// configuration holds from the next request on.
net::Middleware canvasHostGuardMiddleware(std::function<std::vector<std::string>()> publicHosts);

}  // namespace quarnel::mcp
