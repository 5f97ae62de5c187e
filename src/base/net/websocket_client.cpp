#include "base/net/websocket_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using Steady = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Error timedOut() { return Error("websocket: handshake timed out").WithRetryable(true).MarkNetwork(); }

// Connects to one of the host's addresses before the deadline; a blocking socket.
Result<int> dialDirect(const CancelToken& cancel, const std::string& host, const std::string& port,
                       Steady::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Error("dial tcp: lookup " + host + ": " + gai_strerror(rc)).MarkNetwork());
  }
  Error last("dial tcp " + host + ":" + port + ": no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      while (true) {
        if (cancel.Done()) break;
        auto left = leftUntil(deadline);
        if (left.count() == 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        if (n > 0) {
          int soerr = 0;
          socklen_t sl = sizeof soerr;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
          ok = soerr == 0;
          if (!ok) last = Error::System("dial tcp " + host + ":" + port, soerr).MarkNetwork();
          break;
        }
      }
    } else if (!ok) {
      last = Error::System("dial tcp " + host + ":" + port, errno).MarkNetwork();
    }
    if (ok) {
      freeaddrinfo(list);
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (cancel.Done()) {
      freeaddrinfo(list);
      return Fail(cancel.Err());
    }
    if (leftUntil(deadline).count() == 0) {
      freeaddrinfo(list);
      return Fail(timedOut());
    }
  }
  freeaddrinfo(list);
  return Fail(std::move(last));
}

bool loopbackHost(const std::string& host) {
  return host == "localhost" || HasSuffix(host, ".localhost") || HasPrefix(host, "127.") || host == "::1";
}

// Whether NO_PROXY / no_proxy exempts the host: "*", a host name, or a domain suffix
// (".example.com" or "example.com" covering its sub-domains); ports are ignored.
bool noProxyMatches(const std::string& host) {
  const char* raw = std::getenv("NO_PROXY");
  if (raw == nullptr || *raw == '\0') raw = std::getenv("no_proxy");
  if (raw == nullptr) return false;
  const std::string h = ToLower(host);
  for (auto entry : Split(raw, ",")) {
    std::string e = ToLower(TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                   e.find(':') == colon) {
      e.resize(colon);
    }
    if (HasPrefix(e, ".")) e = e.substr(1);
    if (h == e || HasSuffix(h, "." + e)) return true;
  }
  return false;
}

// The proxy URL the environment names for the scheme, when one applies to the host.
std::optional<URL> environmentProxy(bool secure, const std::string& host) {
  if (loopbackHost(host) || noProxyMatches(host)) return std::nullopt;
  const char* raw = std::getenv(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (raw == nullptr || *raw == '\0') raw = std::getenv(secure ? "https_proxy" : "http_proxy");
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string text(raw);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return std::nullopt;
  return *u;
}

// Opens a tunnel to host:port through an http:// proxy with CONNECT.
Result<int> dialThroughProxy(const CancelToken& cancel, const URL& proxy, const std::string& host,
                             const std::string& port, Steady::time_point deadline) {
  if (proxy.scheme != "http") return Fail("proxyconnect: proxy scheme " + quote(proxy.scheme) + " is not supported");
  std::string pport = proxy.Port().empty() ? "80" : proxy.Port();
  auto fd = dialDirect(cancel, proxy.Hostname(), pport, deadline);
  if (!fd) return Fail(Error::Wrap("proxyconnect tcp: ", fd.error()));
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasUser) {
    req += "Proxy-Authorization: Basic " + Base64Encode(proxy.username + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto fail = [&](Error e) -> Result<int> {
    ::close(*fd);
    return Fail(std::move(e));
  };
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(*fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return fail(Error::System("proxyconnect", errno).MarkNetwork());
    sent += static_cast<size_t>(n);
  }
  // The proxy's answer head, read byte by byte so that nothing of the tunnel is consumed.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (cancel.Done()) return fail(cancel.Err());
    auto left = leftUntil(deadline);
    if (left.count() == 0 || head.size() > 16384) return fail(timedOut());
    pollfd p{*fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (n <= 0) continue;
    char c;
    ssize_t r = ::recv(*fd, &c, 1, 0);
    if (r <= 0) return fail(Error("proxyconnect: the proxy closed the connection").MarkNetwork());
    head += c;
  }
  auto sp = head.find(' ');
  if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
    return fail(Error("proxyconnect: " + TrimSpace(head.substr(0, head.find("\r\n")))).MarkNetwork());
  }
  return *fd;
}

// Runs the context until the operation ends, the deadline passes or the token ends; the
// latter two cancel the socket's operations and report which.
template <class Lowest>
std::optional<Error> runUntil(asio::io_context& ioc, Lowest& lowest, bool& done, const CancelToken& cancel,
                              Steady::time_point deadline) {
  ioc.restart();
  while (!done) {
    if (cancel.Done() || leftUntil(deadline).count() == 0) {
      Error why = cancel.Done() ? cancel.Err() : timedOut();
      beast::error_code ignored;
      lowest.socket().cancel(ignored);
      lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      while (!done) ioc.run_one_for(std::chrono::milliseconds(200));
      return why;
    }
    ioc.run_one_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// One write of the full-duplex mode: a message, a ping or the closing frame.
struct WriteOp {
  enum Kind { kData, kPing, kClose } kind = kData;
  std::string data;
  bool binary = false;
  std::chrono::milliseconds timeout{10000};
  uint16_t code = 0;
  std::string reason;
  std::function<void(Status)> done;
};

Error connectionClosed() { return Error("websocket: connection closed"); }

template <class Stream>
class Connection final : public WebSocketConnection {
 public:
  // A plain stream on the connection's own context.
  Connection() requires std::is_same_v<Stream, beast::tcp_stream> : ws_(ioc_) {}
  // A TLS stream; the context is kept as long as the stream.
  explicit Connection(std::unique_ptr<asio::ssl::context> tls)
    requires(!std::is_same_v<Stream, beast::tcp_stream>)
      : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  ws::stream<Stream>& stream() { return ws_; }
  asio::io_context& ioc() { return ioc_; }
  void setSubprotocol(std::string p) { subprotocol_ = std::move(p); }
  void setFd(int fd) { fd_ = fd; }

  Result<WebSocketMessage> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (closed_) return Fail(Error("websocket: connection closed"));
      return Fail(Error("websocket: read: " + ec.message()).MarkNetwork());
    }
    WebSocketMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    return m;
  }

  Status WriteText(std::string_view text) override { return write(text, false); }
  Status WriteBinary(std::string_view data) override { return write(data, true); }

  void Close() override {
    bool was = closed_.exchange(true);
    if (!was && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  Status Serve(const WebSocketServeHandlers& handlers, std::chrono::milliseconds read_timeout) override {
    readTimeout_ = read_timeout;
    ws_.control_callback([this, &handlers](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::pong) return;
      renewReadDeadline();
      if (handlers.on_pong) handlers.on_pong();
    });
    Status result = Ok();
    beast::flat_buffer buffer;
    std::function<void()> readNext = [&] {
      ws_.async_read(buffer, [&](beast::error_code ec, size_t) {
        if (ec) {
          result = Fail(readFailure(ec));
          endServing();
          return;
        }
        WebSocketMessage m;
        m.binary = ws_.got_binary();
        m.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        renewReadDeadline();
        if (handlers.on_message) handlers.on_message(std::move(m));
        readNext();
      });
    };
    ioc_.restart();
    renewReadDeadline();
    readNext();
    ioc_.run();
    ws_.control_callback();
    return result;
  }

  Status Send(std::string_view data, bool binary, std::chrono::milliseconds timeout) override {
    WriteOp op;
    op.kind = WriteOp::kData;
    op.data.assign(data);
    op.binary = binary;
    op.timeout = timeout;
    return submitAndWait(std::move(op));
  }

  Status Ping(std::chrono::milliseconds timeout) override {
    WriteOp op;
    op.kind = WriteOp::kPing;
    op.timeout = timeout;
    return submitAndWait(std::move(op));
  }

  void CloseWith(uint16_t code, std::string reason, std::chrono::milliseconds timeout) override {
    if (closeRequested_.exchange(true)) return;
    WriteOp op;
    op.kind = WriteOp::kClose;
    op.code = code;
    op.reason = std::move(reason);
    op.timeout = timeout;
    op.done = [](Status) {};
    submit(std::move(op));
  }

  ~Connection() override { Close(); }

 private:
  // Hands a write to the I/O thread; fails it at once when serving has ended.
  void submit(WriteOp op) {
    std::unique_lock lock(opMu_);
    if (ended_) {
      lock.unlock();
      op.done(Fail(connectionClosed()));
      return;
    }
    asio::post(ioc_, [this, op = std::move(op)]() mutable {
      queue_.push_back(std::move(op));
      startNextWrite();
    });
  }

  Status submitAndWait(WriteOp op) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    op.done = [promise](Status st) { promise->set_value(std::move(st)); };
    submit(std::move(op));
    return future.get();
  }

  // I/O thread: starts the next queued write when none runs.
  void startNextWrite() {
    if (writing_ || queue_.empty()) return;
    if (readEnded_) {
      while (!queue_.empty()) {
        auto op = std::move(queue_.front());
        queue_.pop_front();
        op.done(Fail(connectionClosed()));
      }
      return;
    }
    writing_ = true;
    current_ = std::make_shared<WriteOp>(std::move(queue_.front()));
    queue_.pop_front();
    writeTimer_.expires_after(current_->timeout);
    writeTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      writeTimedOut_ = true;
      dropSocket();
    });
    auto finish = [this](beast::error_code ec, size_t = 0) {
      writeTimer_.cancel();
      auto op = std::move(current_);
      writing_ = false;
      if (op->kind == WriteOp::kClose) {
        dropSocket();
        op->done(Ok());
      } else if (ec) {
        op->done(Fail(Error(writeTimedOut_ ? "websocket: write deadline exceeded"
                                           : "websocket: write: " + ec.message())
                          .MarkNetwork()));
      } else {
        op->done(Ok());
      }
      startNextWrite();
    };
    switch (current_->kind) {
      case WriteOp::kData:
        ws_.binary(current_->binary);
        ws_.async_write(asio::buffer(current_->data.data(), current_->data.size()), finish);
        break;
      case WriteOp::kPing:
        ws_.async_ping({}, [finish](beast::error_code ec) { finish(ec); });
        break;
      case WriteOp::kClose:
        ws_.async_close(ws::close_reason(static_cast<ws::close_code>(current_->code), current_->reason),
                        [finish](beast::error_code ec) { finish(ec); });
        break;
    }
  }

  // I/O thread: the read deadline moves to now + the read time-out.
  void renewReadDeadline() {
    if (readTimeout_.count() <= 0 || readEnded_) return;
    readTimer_.expires_after(readTimeout_);
    readTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      readTimedOut_ = true;
      dropSocket();
    });
  }

  // I/O thread: the read has ended; later writes fail at once, queued ones fail now.
  void endServing() {
    {
      std::lock_guard lock(opMu_);
      ended_ = true;
    }
    readEnded_ = true;
    readTimer_.cancel();
    dropSocket();
    startNextWrite();
  }

  void dropSocket() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  Error readFailure(const beast::error_code& ec) const {
    if (readTimedOut_) return Error("websocket: read deadline exceeded").MarkNetwork();
    if (ec == ws::error::closed) {
      const auto& why = ws_.reason();
      return Error("websocket: closed by the peer (" + std::to_string(why.code) + " " + std::string(why.reason.data(), why.reason.size()) + ")");
    }
    if (closed_ || closeRequested_) return connectionClosed();
    return Error("websocket: read: " + ec.message()).MarkNetwork();
  }

  Status write(std::string_view data, bool binary) {
    std::lock_guard lock(writeMu_);
    if (closed_) return Fail(Error("websocket: connection closed"));
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(Error("websocket: write: " + ec.message()).MarkNetwork());
    return Ok();
  }

  asio::io_context ioc_;                     // declared before the stream that uses it
  std::unique_ptr<asio::ssl::context> tls_;  // TLS settings of a secure stream
  ws::stream<Stream> ws_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  int fd_ = -1;
  std::string subprotocol_;

  // Full-duplex mode. opMu_ guards ended_; the rest belongs to the I/O thread.
  std::mutex opMu_;
  bool ended_ = false;
  std::atomic<bool> closeRequested_{false};
  std::deque<WriteOp> queue_;
  std::shared_ptr<WriteOp> current_;
  bool writing_ = false, readEnded_ = false, readTimedOut_ = false, writeTimedOut_ = false;
  std::chrono::milliseconds readTimeout_{0};
  asio::steady_timer readTimer_{ioc_};
  asio::steady_timer writeTimer_{ioc_};
};

// The opening handshake on a connected stream, with the request's extra fields.
template <class Conn>
Status openingHandshake(Conn& conn, const std::string& hostHeader, const std::string& target,
                        const WebSocketDialOptions& options, const CancelToken& cancel,
                        Steady::time_point deadline, WebSocketHandshakeAnswer* answer) {
  auto& wsStream = conn.stream();
  if (options.permessage_deflate) {
    ws::permessage_deflate pmd;
    pmd.client_enable = true;
    wsStream.set_option(pmd);
  }
  if (options.max_message_size > 0) wsStream.read_message_max(options.max_message_size);
  wsStream.set_option(ws::stream_base::decorator(
      [headers = options.headers, subprotocol = options.subprotocol](ws::request_type& req) {
        req.set(beast::http::field::user_agent, "Quarnel");
        for (const auto& [name, value] : headers.fields()) req.set(name, value);
        if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
  ws::response_type res;
  bool done = false;
  beast::error_code result;
  wsStream.async_handshake(res, hostHeader, target, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (auto why = runUntil(conn.ioc(), beast::get_lowest_layer(wsStream), done, cancel, deadline)) return Fail(*why);
  if (result) {
    if (result == ws::error::upgrade_declined || res.result_int() != 0) {
      if (answer != nullptr) {
        answer->status = static_cast<int>(res.result_int());
        answer->reason = std::string(res.reason());
      }
      std::string status = std::to_string(res.result_int());
      if (!res.reason().empty()) status += " " + std::string(res.reason());
      return Fail(Error("websocket: bad handshake (HTTP " + status + ")"));
    }
    return Fail(Error("websocket: handshake: " + result.message()).MarkNetwork());
  }
  conn.setSubprotocol(std::string(res[beast::http::field::sec_websocket_protocol]));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const CancelToken& cancel, std::string_view url,
                                                           const WebSocketDialOptions& options) {
  return DialWebSocket(cancel, url, options, nullptr);
}

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const CancelToken& cancel, std::string_view url,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketHandshakeAnswer* answer) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return Fail("websocket: bad scheme " + quote(u->scheme));
  if (u->host.empty()) return Fail("websocket: the URL has no host");
  const bool secure = u->scheme == "wss";
  const std::string host = u->Hostname();
  const std::string port = u->Port().empty() ? (secure ? "443" : "80") : u->Port();
  std::string target = u->EscapedPath();
  if (target.empty()) target = "/";
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  Steady::time_point deadline = Steady::now() + options.handshake_timeout;
  if (auto left = cancel.Remaining(); left && Steady::now() + *left < deadline) deadline = Steady::now() + *left;

  Result<int> fd = Fail("websocket: not connected");
  if (options.connect) {
    fd = options.connect(cancel, host, port);
  } else if (auto proxy = options.use_environment_proxy ? environmentProxy(secure, host) : std::nullopt) {
    fd = dialThroughProxy(cancel, *proxy, host, port, deadline);
  } else {
    fd = dialDirect(cancel, host, port, deadline);
  }
  if (!fd) return Fail(fd.error());

  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  // The Host field carries the port only when it is not the scheme's default.
  std::string hostHeader = u->host;
  if (!u->Port().empty() && u->Port() == (secure ? "443" : "80")) {
    hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }

  auto adopt = [&](auto& lowest) -> Status {
    beast::error_code ec;
    lowest.socket().assign(protocol, *fd, ec);
    if (ec) {
      ::close(*fd);
      return Fail(Error("websocket: " + ec.message()));
    }
    return Ok();
  };

  if (!secure) {
    auto conn = std::make_unique<Connection<beast::tcp_stream>>();
    if (auto st = adopt(beast::get_lowest_layer(conn->stream())); !st) return Fail(st.error());
    conn->setFd(*fd);
    if (auto st = openingHandshake(*conn, hostHeader, target, options, cancel, deadline, answer); !st) return Fail(st.error());
    beast::get_lowest_layer(conn->stream()).expires_never();
    return std::unique_ptr<WebSocketConnection>(std::move(conn));
  }

  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  if (!options.ca_file.empty()) {
    tls->load_verify_file(options.ca_file, ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  if (ec) {
    ::close(*fd);
    return Fail(Error("websocket: certificate authorities: " + ec.message()));
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  auto conn = std::make_unique<Connection<TLSStream>>(std::move(tls));
  if (auto st = adopt(beast::get_lowest_layer(conn->stream())); !st) return Fail(st.error());
  conn->setFd(*fd);
  auto& tlsStream = conn->stream().next_layer();
  if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), host.c_str())) {
    return Fail(Error("websocket: cannot set the TLS server name"));
  }
  tlsStream.set_verify_callback(asio::ssl::host_name_verification(host));
  bool done = false;
  beast::error_code result;
  tlsStream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    result = e;
    done = true;
  });
  if (auto why = runUntil(conn->ioc(), beast::get_lowest_layer(conn->stream()), done, cancel, deadline)) {
    return Fail(*why);
  }
  if (result) return Fail(Error("websocket: tls: " + result.message()).MarkNetwork());
  if (auto st = openingHandshake(*conn, hostHeader, target, options, cancel, deadline, answer); !st) return Fail(st.error());
  beast::get_lowest_layer(conn->stream()).expires_never();
  return std::unique_ptr<WebSocketConnection>(std::move(conn));
}

}  // namespace quarnel::net
