// An HTTP/1.1 server for proxies: it serves one or more already bound listeners with one
// handler and one set of connections, hands request bodies to the handler as streams (an
// upload passes through without being held), sends every written piece of an answer at
// once, lets a handler take a connection over (protocol upgrades), reports each
// connection's state, and can refuse a connection before reading anything from it. There is
// no body deadline: a request's head must arrive in time, a kept-alive connection may idle
// for a while, and then the handler decides. A pool of workers serves the connections; one
// waiting for its next request holds no thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/net/reverse_proxy.h"

namespace quarnel::net {

struct StreamConnInfo {
  uint64_t id = 0;
  int fd = -1;  // for lookups only; the server owns it
  std::string local_addr;
  std::string remote_addr;
};

enum class StreamConnState { kNew, kClosed, kTakenOver };

struct StreamServerOptions {
  // Largest request head (431 beyond it).
  size_t max_head_bytes = 65536;
  // Time to read a request's head once it began (the first request's from the accept).
  std::chrono::milliseconds read_head_timeout{5000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Called on the worker serving a connection when it is new, when a handler took it over
  // and when it is closed (on the closing thread for one closed by Close while it waited
  // for a request).
  std::function<void(const StreamConnInfo&, StreamConnState)> on_conn_state;
  // Runs before anything is read; false closes the connection without an answer.
  std::function<bool(const StreamConnInfo&)> admit;
  // Accepting failed for good (not after Close).
  std::function<void(const Error&)> on_serve_error;
};

using StreamHandler = std::function<void(const ProxyRequest&, ProxyResponseWriter&)>;

// Listens on TCP at a numeric host ("127.0.0.1", "::1") and port (0: any free one).
Result<UniqueFD> ListenTCP(const std::string& host, int port);
// The port a bound socket has.
int BoundPort(int fd);
// A free loopback port for a child process to bind itself. Chosen below the kernel's
// ephemeral range: a port the kernel hands out for port 0 is also what it gives outgoing
// connections as their local port, so between our check and the child's bind a busy machine
// could take it again. Never the same port twice within a minute from this program; port 0's
// answer when no port outside the ephemeral range is free.
Result<int> PickChildPort(const std::string& host = "127.0.0.1");

class StreamServer {
 public:
  // Serves the listeners (taken over) from now on.
  static Result<std::unique_ptr<StreamServer>> Serve(std::vector<UniqueFD> listeners, StreamServerOptions options,
                                                     StreamHandler handler);
  // Close, then waits for every connection and worker to end.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Closes the listeners and every open connection (taken-over ones included) at once,
  // without waiting for handlers. Idempotent; callable from any thread.
  void Close();
  size_t OpenConnections() const;

  struct State;

 private:
  explicit StreamServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::net
