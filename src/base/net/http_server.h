// A small HTTP/1.1 server over Boost.Beast: routes, middleware, checks on a request's head
// before its body is read, JSON bodies, streamed responses (server-sent events), time limits
// on reading the header and the body, a cap on open connections, and two ways to stop.
//
// Each connection is served on a thread of its own with blocking I/O, so a handler may take
// its time (wait for a child process, stream events) without holding up other clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"

namespace quarnel::net {

// What a handler answers with. Either Send one whole response, or StartStream and then
// Write chunks (each sent at once, chunked transfer encoding) until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status Send(const HttpResponse& response) = 0;
  // Send with the parts of a response given apart, so that a writer that wraps another and
  // changes only the header fields passes the body on without copying it. By default it
  // makes the response and calls Send.
  virtual Status SendParts(int status, const Headers& headers, std::string_view body);
  virtual Status StartStream(int status, const Headers& headers) = 0;
  virtual Status Write(std::string_view chunk) = 0;
  // Writes [offset, offset+length) of the open file `fd` to the stream started by
  // StartStream, as Write would. The server's own writer hands a body of declared length to
  // the kernel (sendfile), so the bytes never pass through a user buffer; by default it reads
  // pieces and Writes them. Fails when the peer goes or the file ends or fails early.
  virtual Status WriteFile(int fd, int64_t offset, int64_t length);
  // Sends one server-sent event ("event: <name>\n" when name is set, "data: ..." lines,
  // blank line). StartStream must have been called with Content-Type text/event-stream.
  Status WriteEvent(std::string_view name, std::string_view data);
  // True once the peer has gone or the server is stopping; streaming handlers poll it (or
  // wait on Done) to end.
  virtual bool Closed() const = 0;
  // Blocks up to `timeout` for the connection to close; true when it has.
  virtual bool WaitClosed(std::chrono::milliseconds timeout) = 0;
  // True once Send or StartStream has been called.
  virtual bool Started() const = 0;
  // Takes the raw connection over (nothing may have been sent): the server neither reads
  // nor writes it afterwards, no longer counts it among the requests Shutdown waits for, and
  // closes it once the handler returns; Close still ends it. Writers that cannot hand their
  // connection over refuse.
  virtual Result<TakenConnection> Takeover() { return Fail("http: this answer cannot take its connection over"); }
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

// A check on a request whose header has arrived and whose body has not been read (the body
// of `head` is empty). It either answers through `w` (Send only), and the body is then never
// read: the connection closes after the answer unless the request declared no body; or it
// lets the request go on, returning the largest body the request may carry (std::nullopt:
// the server's max_body_bytes). A gate that refuses most callers answers here, so that what
// they send costs the server nothing.
using HeadCheck = std::function<std::optional<size_t>(const HttpRequest& head, ResponseWriter& w)>;

// Routes by method and path. A pattern that ends in "/" matches every path below it (the
// longest such prefix wins); any other pattern matches exactly. An empty method matches
// every method. No match answers 404; a path that matches with another method only, 405.
class Router {
 public:
  // `head_check`, when set, runs on the route's requests before their bodies are read; the
  // server runs it when given AsHeadCheck (HttpServerOptions::head_check).
  void Handle(std::string method, std::string pattern, Handler handler, HeadCheck head_check = nullptr);
  void Handle(std::string pattern, Handler handler) { Handle("", std::move(pattern), std::move(handler)); }
  // Wraps every route's handler (outermost first added); head checks are not wrapped.
  void Use(Middleware middleware);
  // The handler that dispatches to the routes through the middleware.
  Handler AsHandler() const;
  // The head check that runs the check of the route a request goes to; a request whose route
  // has none (or that no route takes) goes on with the server's body limit.
  HeadCheck AsHeadCheck() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    HeadCheck head_check;
  };
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
};

// Defaults of the body read limits (HttpServerOptions): a body must begin within 30 s and then
// arrive at 32 KiB/s on average, which any working link manages while a client that trickles
// or stalls loses its connection.
inline constexpr std::chrono::milliseconds kDefaultBodyReadTimeout{30000};
inline constexpr size_t kDefaultMinBodyBytesPerSecond = 32 * 1024;
// Default of the longest wait for the next byte of a streamed body.
inline constexpr std::chrono::milliseconds kDefaultBodyIdleTimeout{90000};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // Time allowed to read a request's header fields; 0 means none. Unless idle_timeout is set,
  // it also bounds how long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds read_header_timeout{10000};
  // How long a kept-alive connection may wait for the first byte of its next request before it
  // is closed; read_header_timeout then counts from that byte. 0: read_header_timeout alone.
  std::chrono::milliseconds idle_timeout{0};
  // Largest accepted request body (413 beyond it), unless the head check says otherwise.
  size_t max_body_bytes = 64 * 1024 * 1024;
  // Runs on every request once its header is read (see HeadCheck); none when empty.
  HeadCheck head_check;
  // Time limit of a body read: the read is cut off, answered 408 and the connection closed,
  // once it has taken longer than body_read_timeout plus the time the bytes received so far
  // take at min_body_bytes_per_second. A zero timeout means no limit; a zero rate, a fixed
  // limit of body_read_timeout.
  std::chrono::milliseconds body_read_timeout = kDefaultBodyReadTimeout;
  size_t min_body_bytes_per_second = kDefaultMinBodyBytesPerSecond;
  // Streamed bodies: the handler gets the body through HttpRequest::body_reader as it
  // arrives (HttpRequest::body stays empty), with the head check's limit as its first byte
  // cap. body_read_timeout and min_body_bytes_per_second do not apply to such a body: its
  // reads fail once no byte arrived for body_idle_timeout (0: no limit) or past the deadline
  // the handler sets. A body the handler leaves unread is not kept: the answer then says
  // "Connection: close" and the connection ends after it.
  bool stream_bodies = false;
  std::chrono::milliseconds body_idle_timeout = kDefaultBodyIdleTimeout;
  // Most connections served at once; a connection beyond them is answered 503 and closed
  // without reading its request. 0 means no cap.
  size_t max_connections = 0;
  // Called once, on the accept thread, when accepting fails for good and the server stops
  // taking connections (never after Close or Shutdown). It must not wait for anything that
  // a caller of Close may hold, since Close waits for the accept thread.
  std::function<void(const Error&)> on_serve_error;
  // Added to the server's own refusals (400, 408, 413, 431 and the 503 of max_connections),
  // which no handler writes.
  Headers refusal_headers;
  // Largest request header block (request line and fields); a larger one is answered 431.
  uint32_t max_header_bytes = 1u << 20;
  // Time allowed to write one response, counted from the end of its request's header; a
  // write still blocked past it fails and the connection closes. 0 means no limit.
  std::chrono::milliseconds write_timeout{0};
};

// A bound, listening TCP socket that no server serves yet: bind first, decide, then serve
// (HttpServer::Serve) or drop it. Closing it (or destroying it) frees the port.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens on host:port (port 0 picks a free one), failing with the system's
  // error worded as HttpServer::Listen words it ("listen tcp 127.0.0.1:20777: bind: address
  // already in use", errno kept).
  static Result<TcpListener> Listen(const std::string& host, int port);

  bool valid() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  void Close();

 private:
  friend class HttpServer;
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
};

class HttpServer {
 public:
  // Binds and listens at once (so the port is known and taken before Start), failing with
  // the system's error, e.g. "listen tcp 127.0.0.1:20777: bind: address already in use".
  static Result<std::unique_ptr<HttpServer>> Listen(HttpServerOptions options, Handler handler);
  // Serves an already bound listener, which it takes over (options.host and options.port
  // are ignored). Fails only when the listener is not valid or a system resource is short.
  static Result<std::unique_ptr<HttpServer>> Serve(TcpListener listener, HttpServerOptions options,
                                                   Handler handler);
  // Close(), then waits for running handlers to return (a streaming handler must end once
  // ResponseWriter::Closed() turns true) and joins every thread. Not to be called from a
  // handler of this server.
  ~HttpServer();

  // Starts accepting on a thread of its own.
  void Start();
  int port() const;
  std::string host() const;
  // "http://<host>:<port>"
  std::string BaseURL() const;

  // Graceful stop: stops accepting, closes idle connections, waits up to `timeout` for
  // running requests to finish, then closes what is left. True when all finished in time.
  // Running handlers see Closed() turn true at once, so streams can end early; the answers
  // they still write go out, with "Connection: close".
  bool Shutdown(std::chrono::milliseconds timeout);
  // Immediate stop: closes the listener and every open connection at once, without waiting
  // for running handlers (their writes fail and ResponseWriter::Closed turns true).
  // Idempotent; may be called from any thread, a handler included.
  void Close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::net
