// A streaming reverse proxy: the request goes to a replaceable transport with its body as a
// stream, a rewrite step shapes the outgoing request, a response step may change or refuse
// the answer (its error goes to the error handler), every chunk of the answer is passed on
// as soon as it arrives, hop-by-hop headers are dropped both ways, and a protocol upgrade
// (101) hands the two connections to a byte pump until either side closes.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/net/http1_wire.h"

namespace quarnel::net {

// A request as the streaming server received it.
struct ProxyRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string host;    // the Host header
  std::string remote_addr;
  Headers headers;
  // The body as it arrives; null when the request declared none.
  std::shared_ptr<BodySource> body;
  // The declared length of the body; none for a chunked body.
  std::optional<uint64_t> content_length;
  // Ends when the client goes away or the server stops.
  CancelToken cancel;

  std::string Path() const;      // raw path (before "?")
  std::string RawQuery() const;  // after "?", as sent
};

// How a handler answers on the streaming server.
class ProxyResponseWriter {
 public:
  virtual ~ProxyResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and the headers. Without Content-Length the body is chunked.
  virtual Status WriteHead(int status) = 0;
  // Sends a piece of the body at once (WriteHead(200) first when not yet done).
  virtual Status Write(std::string_view data) = 0;
  virtual bool HeadWritten() const = 0;
  // Takes the raw connection over (nothing may have been written).
  virtual Result<TakenConnection> Takeover() = 0;
  // Cuts the connection: an answer already begun ends as a failure, not as a whole body.
  virtual void Abort() = 0;
};

// A plain-text answer: the message and a line feed, "text/plain; charset=utf-8".
void WriteTextError(ProxyResponseWriter& w, int status, std::string_view message);

// A request on its way to the backend.
struct OutRequest {
  std::string method;
  // "host:port" of the backend (a numeric address).
  std::string address;
  std::string target;
  std::string host;  // the Host header sent
  Headers headers;
  std::shared_ptr<BodySource> body;
  std::optional<uint64_t> content_length;
  // The exchange ends, with the token's error, once the token is done (its deadline
  // included).
  CancelToken cancel;
  // Values the rewrite step leaves for the response step (and a caching transport).
  std::map<std::string, std::any, std::less<>> values;

  std::string Path() const;
  std::string RawQuery() const;
  void SetQuery(std::string_view raw_query);
};

// A connection that switched protocols: its socket (owned) and what was read past the 101.
struct UpgradedConnection {
  UpgradedConnection() = default;
  UpgradedConnection(int fd, std::string buffered) : fd(fd), buffered(std::move(buffered)) {}
  ~UpgradedConnection();
  UpgradedConnection(const UpgradedConnection&) = delete;
  UpgradedConnection& operator=(const UpgradedConnection&) = delete;
  int fd = -1;
  std::string buffered;
};

struct BackendResponse {
  int status = 0;
  Headers headers;
  // Never null; closing it lets the connection go.
  std::unique_ptr<BodySource> body;
  // Set for 101 Switching Protocols.
  std::unique_ptr<UpgradedConnection> upgraded;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<BackendResponse> RoundTrip(OutRequest& request) = 0;
  virtual void CloseIdleConnections() {}
};

struct ReverseProxyOptions {
  RoundTripper* transport = nullptr;
  // The backend's "host:port".
  std::string address;
  // Runs after the outgoing request was made from the incoming one (target, headers
  // without hop-by-hop fields, body, the incoming Host kept).
  std::function<void(OutRequest& out, const ProxyRequest& in)> rewrite;
  // Runs on every answer (101 included) before it is passed on; an error goes to
  // error_handler and nothing of the answer is sent.
  std::function<Status(BackendResponse& response, const OutRequest& out)> modify_response;
  // Transport and response-step errors; default: 502 with "Bad Gateway".
  std::function<void(ProxyResponseWriter& w, const ProxyRequest& in, const Error& err)> error_handler;
};

// Serves one request through the proxy.
void ServeReverseProxy(const ReverseProxyOptions& options, const ProxyRequest& in, ProxyResponseWriter& w);

// Copies bytes both ways between two sockets until either side closes; `a_buffered` and
// `b_buffered` are sent to the other side first.
void PumpBothWays(int a, std::string a_buffered, int b, std::string b_buffered);

}  // namespace quarnel::net
