// The streamable HTTP transport of an MCP server, in its stateful form: initialize opens a
// session whose id travels in "Mcp-Session-Id"; POST carries JSON-RPC messages and is
// answered with plain application/json; GET with "Accept: text/event-stream" opens the
// session's server-to-client stream (not resumable: there is no event store); DELETE ends
// the session.
//
// One handler may be mounted on several paths of a router: every path reaches the same
// server and its one session table. A bearer middleware (auth.h) in front binds each session
// to the token user that opened it. The handler checks no Host or Origin header; the bearer
// check in front protects it.
#pragma once

#include <memory>

#include "base/net/http_server.h"
#include "mcp/server.h"

namespace quarnel::mcp {

class StreamableHttpHandler {
 public:
  explicit StreamableHttpHandler(std::shared_ptr<Server> server);
  ~StreamableHttpHandler();
  StreamableHttpHandler(const StreamableHttpHandler&) = delete;
  StreamableHttpHandler& operator=(const StreamableHttpHandler&) = delete;

  // The handler to mount; it keeps what it needs alive by itself.
  net::Handler AsHandler() const;
  void Serve(const net::HttpRequest& request, net::ResponseWriter& writer) const;

  const std::shared_ptr<Server>& server() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarnel::mcp
