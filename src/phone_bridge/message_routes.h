// The message routes of the LAN server: pages and appends of a session's messages, and the
// live stream of change notices over a WebSocket.
#pragma once

#include "base/net/http.h"
#include "base/net/http_server.h"
#include "phone_bridge/lan_server.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService;

class PhoneBridgeMessageRoutes {
 public:
  // GET a page of the session's messages, POST one message; the request has passed its
  // access check (auth).
  static void handleMessages(PhoneBridgeService& s, const net::HttpRequest& req, const SessionAuthorization& auth,
                             net::ResponseWriter& w);
  // The WebSocket of change notices; runs until the stream ends.
  static void handleMessageStream(PhoneBridgeService& s, const net::HttpRequest& req,
                                  const SessionAuthorization& auth, net::ResponseWriter& w);
};

// Whether an Origin header value may open a stream of a request with this Host value:
// absent, or naming the same host and port (ASCII case ignored).
bool phoneBridgeOriginAllowed(std::string_view origin, std::string_view host);

}  // namespace quarnel::phone_bridge
