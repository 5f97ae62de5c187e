// The program's WebSocket client (ws and wss) on Boost.Beast: the opening handshake under a
// time-out and the caller's cancellation, TLS with server-name indication and certificate
// verification, an optional caller-supplied connect function (which then decides the
// addresses), and the environment's proxy otherwise. Beast stays inside the .cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/http.h"

namespace quarnel::net {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

struct WebSocketDialOptions {
  // Extra header fields of the opening request.
  Headers headers;
  // The subprotocol to ask for; empty asks for none.
  std::string subprotocol;
  // Connecting, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{45000};
  // A PEM file of certificate authorities to trust in place of the system's (tests).
  std::string ca_file;
  // The same for the certificate of an https:// proxy (libcurl's proxy CA file).
  std::string proxy_ca_file;
  // Opens the TCP connection to host and port and returns the connected socket (the
  // connection then owns it). When set, it alone decides the addresses and no proxy is
  // used. When empty, the host is looked up and connected to directly, or through the
  // environment's proxy (see use_environment_proxy).
  std::function<Result<int>(const CancelToken& cancel, const std::string& host, const std::string& port)> connect;
  // With no connect function: go through the proxy that HTTPS_PROXY / https_proxy (wss) or
  // HTTP_PROXY / http_proxy (ws), else ALL_PROXY / all_proxy names, unless NO_PROXY /
  // no_proxy matches the host or the host is a loopback name or address. The proxy forms are
  // libcurl's: http:// (CONNECT), https:// (CONNECT inside TLS with the proxy, the site's
  // own TLS inside that), socks5:// (names resolved here) and socks5h:// (names resolved by
  // the proxy), with credentials from the URL; a value without scheme is http://. Any other
  // scheme, or a value that does not parse, fails the dial naming the variable.
  bool use_environment_proxy = true;
  // Offers per-message compression (permessage-deflate, context takeover kept). Once the
  // server accepts it, every message is compressed.
  bool permessage_deflate = false;
  // The largest message a read accepts; 0 keeps the library's default. A larger message
  // fails the read.
  size_t max_message_size = 0;
};

// The server's answer to a refused opening handshake (status 0 when no HTTP answer came).
struct WebSocketHandshakeAnswer {
  int status = 0;
  std::string reason;  // "Not Found"
};

// What Serve reports while it runs (all on the Serve thread).
struct WebSocketServeHandlers {
  std::function<void(WebSocketMessage)> on_message;
  // A WebSocket-level pong arrived.
  std::function<void()> on_pong;
  // A WebSocket-level ping arrived (its pong goes out by itself with the same payload, on
  // the read's own write path).
  std::function<void()> on_ping;
  // Whether the peer's pings renew the read deadline (a client kept alive by its server's
  // pings).
  bool pings_renew_deadline = false;
  // Whether a message renews the read deadline (a pong always does); false keeps a peer
  // that talks but never answers pings from staying.
  bool messages_renew_deadline = true;
};

// One open WebSocket connection. One thread reads; Close may be called from any thread and
// makes a blocked Read fail, so a reader task can be ended and joined.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next whole message; an error once the connection is closed or broken.
  virtual Result<WebSocketMessage> Read() = 0;
  // Sends one message; writes are serialised among themselves.
  virtual Status WriteText(std::string_view text) = 0;
  virtual Status WriteBinary(std::string_view data) = 0;
  // Shuts the connection down (no closing handshake). Idempotent.
  virtual void Close() = 0;
  // The subprotocol the server chose ("" for none).
  virtual const std::string& Subprotocol() const = 0;

  // ---- Full-duplex use: one thread runs Serve, which owns all I/O of the connection on its
  // own I/O context; other threads only hand it writes (Send, Ping) and the close
  // (CloseWith), so the stream sees one reader and one writer at a time. Not to be mixed
  // with Read/WriteText/WriteBinary.
  //
  // Reads messages until the connection ends and reports each; every message and every
  // pong renews the read deadline of read_timeout (0: none). Returns the read's failure
  // ("websocket: read deadline exceeded" when it ran out). Writes still pending or handed in
  // later then fail at once.
  virtual Status Serve(const WebSocketServeHandlers& handlers, std::chrono::milliseconds read_timeout) = 0;
  // Writes one message, waiting until it is written; the connection is dropped (no closing
  // frame) when the write does not finish within timeout. Never call from the Serve thread.
  virtual Status Send(std::string_view data, bool binary, std::chrono::milliseconds timeout) = 0;
  // Sends a ping with an empty payload, waiting as Send does.
  virtual Status Ping(std::chrono::milliseconds timeout) = 0;
  // Starts the closing handshake with the code and reason, without waiting: the closing
  // frame goes out after writes already handed in, and the connection is dropped once it is
  // sent or timeout has passed. Safe from any thread, Serve's included; later calls do
  // nothing.
  virtual void CloseWith(uint16_t code, std::string reason, std::chrono::milliseconds timeout) = 0;
};

struct WebSocketAcceptOptions {
  // The handshake answer must be written within this time.
  std::chrono::milliseconds handshake_timeout{5000};
  // The largest message a read accepts; 0 keeps the library's default.
  size_t max_message_size = 0;
};

// The server role: answers the opening handshake of `req` (already read by the HTTP server,
// whose connection the handler took over) with no subprotocol and no compression, and
// returns the connection for full-duplex use. A request that is no valid handshake is
// answered by the upgrade itself (400 or 426) and fails ("websocket: handshake: ..."), as
// does an answer not written in time ("websocket: handshake timed out"). The connection
// works on its own copy of the socket; the server still closes the original.
Result<std::unique_ptr<WebSocketConnection>> AcceptWebSocket(const HttpRequest& req, const TakenConnection& taken,
                                                             const WebSocketAcceptOptions& options);

// Opens a connection to a "ws://" or "wss://" URL. Failures: a URL that is not ws or wss,
// the connect function's or the lookup's error, the proxy's refusal, the TLS or opening
// handshake error ("websocket: bad handshake" with the status for a non-101 answer), the
// cancellation's error, or "websocket: handshake timed out".
Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const CancelToken& cancel, std::string_view url,
                                                           const WebSocketDialOptions& options);
// The same; a refused handshake also fills `answer` with the HTTP status and reason.
Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const CancelToken& cancel, std::string_view url,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketHandshakeAnswer* answer);

}  // namespace quarnel::net
