#include "base/net/websocket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/net/ip_address.h"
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
      // Frames go out as they are written: a message Beast writes in several pieces (the
      // masked payload goes out in buffer-sized writes) must not wait for the peer's delayed
      // acknowledgement of the first piece before the rest is sent.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

// A proxy the environment names, with the variable that names it (for messages).
struct ProxySetting {
  std::string variable;
  URL url;
};

// The proxy for a connection to the host: HTTPS_PROXY / https_proxy for wss, HTTP_PROXY /
// http_proxy for ws, then ALL_PROXY / all_proxy as libcurl falls back to it; none for
// loopback hosts and hosts NO_PROXY / no_proxy exempts. A value without "://" names an
// http:// proxy. A value that does not parse, has no host or names a scheme other than the
// ones libcurl's requests here use (http, https, socks5, socks5h) fails, naming the variable.
Result<std::optional<ProxySetting>> environmentProxy(bool secure, const std::string& host) {
  if (loopbackHost(host) || noProxyMatches(host)) return std::optional<ProxySetting>{};
  const std::vector<const char*> names = secure ? std::vector<const char*>{"HTTPS_PROXY", "https_proxy"}
                                                : std::vector<const char*>{"HTTP_PROXY", "http_proxy"};
  std::string variable;
  std::string text;
  for (const char* name : {names[0], names[1], "ALL_PROXY", "all_proxy"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || TrimSpace(raw).empty()) continue;
    variable = name;
    text = TrimSpace(raw);
    break;
  }
  if (variable.empty()) return std::optional<ProxySetting>{};
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  // The parser's message quotes the value, whose credentials must not reach a log.
  if (!u) return Fail("websocket: proxy " + variable + " is not a valid URL");
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" && u->scheme != "socks5h") {
    return Fail("websocket: proxy " + variable + " has the scheme " + quote(u->scheme) +
                ", which is not supported (http, https, socks5 or socks5h)");
  }
  if (u->Hostname().empty()) return Fail("websocket: proxy " + variable + " names no host");
  return std::optional<ProxySetting>(ProxySetting{variable, std::move(*u)});
}

// Writes all of data to the connected socket; `what` begins the error's text.
Status sendAllBefore(int fd, std::string_view data, const CancelToken& cancel, Steady::time_point deadline,
                     const std::string& what) {
  for (size_t sent = 0; sent < data.size();) {
    if (cancel.Done()) return Fail(cancel.Err());
    auto left = leftUntil(deadline);
    if (left.count() == 0) return Fail(timedOut());
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) <= 0) continue;
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return Fail(Error::System(what, errno).MarkNetwork());
    sent += static_cast<size_t>(n);
  }
  return Ok();
}

// Reads exactly n bytes from the connected socket, nothing beyond them.
Result<std::string> recvExactBefore(int fd, size_t n, const CancelToken& cancel, Steady::time_point deadline,
                                    const std::string& what) {
  std::string got;
  while (got.size() < n) {
    if (cancel.Done()) return Fail(cancel.Err());
    auto left = leftUntil(deadline);
    if (left.count() == 0) return Fail(timedOut());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) <= 0) continue;
    char buf[512];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (r < 0) return Fail(Error::System(what, errno).MarkNetwork());
    if (r == 0) return Fail(Error(what + ": the proxy closed the connection").MarkNetwork());
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string hostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The CONNECT request for host:port, with the proxy's credentials when its URL has any.
std::string connectRequest(const URL& proxy, const std::string& host, const std::string& port) {
  const std::string target = hostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasUser) {
    req += "Proxy-Authorization: Basic " + Base64Encode(proxy.username + ":" + proxy.password) + "\r\n";
  }
  return req + "\r\n";
}

// The proxy's answer head to CONNECT: anything but a 2xx status fails with its status line.
Status checkConnectAnswer(std::string_view head) {
  const size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp + 1 >= head.size() || head[sp + 1] != '2') {
    return Fail(Error("proxyconnect: " + TrimSpace(head.substr(0, head.find("\r\n")))).MarkNetwork());
  }
  return Ok();
}

// Asks an http:// proxy, already connected on fd, for a tunnel to host:port.
Status connectThroughHTTPProxy(int fd, const URL& proxy, const std::string& host, const std::string& port,
                               const CancelToken& cancel, Steady::time_point deadline) {
  if (auto st = sendAllBefore(fd, connectRequest(proxy, host, port), cancel, deadline, "proxyconnect"); !st) {
    return st;
  }
  // The answer head, read byte by byte so that nothing of the tunnel is consumed.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) return Fail(Error("proxyconnect: the proxy's answer is too long").MarkNetwork());
    auto c = recvExactBefore(fd, 1, cancel, deadline, "proxyconnect");
    if (!c) return Fail(c.error());
    head += *c;
  }
  return checkConnectAnswer(head);
}

std::string socks5ReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "reply code " + std::to_string(code);
  }
}

// The SOCKS5 exchange (RFC 1928, with the user name and password of RFC 1929 when the
// proxy's URL has a user) on fd, asking for a connection to host:port. With socks5h the
// proxy resolves a host name; with socks5 it is resolved here and the address is sent, as
// libcurl does. IP literals are sent as addresses either way.
Status connectThroughSOCKS5(int fd, const URL& proxy, const std::string& host, const std::string& port,
                            const CancelToken& cancel, Steady::time_point deadline) {
  const std::string what = "socks5";
  auto send = [&](const std::string& bytes) { return sendAllBefore(fd, bytes, cancel, deadline, what); };
  auto recv = [&](size_t n) { return recvExactBefore(fd, n, cancel, deadline, what); };

  // The destination, as an address when one is known here.
  std::string address;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    address = std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    address = std::string("\x04", 1) + std::string(reinterpret_cast<const char*>(&v6), 16);
  } else if (proxy.scheme == "socks5h") {
    if (host.size() > 255) return Fail("socks5: the host name " + quote(host) + " is longer than 255 bytes");
    address = std::string("\x03", 1) + static_cast<char>(host.size()) + host;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
      return Fail(Error("socks5: lookup " + host + ": " + gai_strerror(rc)).MarkNetwork());
    }
    for (addrinfo* a = list; a != nullptr && address.empty(); a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        address = std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(&sa->sin_addr), 4);
      } else if (a->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        address = std::string("\x04", 1) + std::string(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
      }
    }
    freeaddrinfo(list);
    if (address.empty()) return Fail(Error("socks5: lookup " + host + ": no address").MarkNetwork());
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(port);
  } catch (const std::exception&) {
  }
  if (portNumber == 0 || portNumber > 65535) return Fail("socks5: invalid port " + quote(port));

  // Methods: none, or user name and password when the URL has a user.
  if (auto st = send(proxy.hasUser ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3)); !st) {
    return st;
  }
  auto chosen = recv(2);
  if (!chosen) return Fail(chosen.error());
  if ((*chosen)[0] != '\x05') return Fail(Error("socks5: the proxy does not speak SOCKS5").MarkNetwork());
  const unsigned char method = static_cast<unsigned char>((*chosen)[1]);
  if (method == 0x02 && proxy.hasUser) {
    if (proxy.username.size() > 255 || proxy.password.size() > 255) {
      return Fail("socks5: the proxy's user name or password is longer than 255 bytes");
    }
    std::string auth("\x01", 1);
    auth += static_cast<char>(proxy.username.size());
    auth += proxy.username;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    if (auto st = send(auth); !st) return st;
    auto verdict = recv(2);
    if (!verdict) return Fail(verdict.error());
    if ((*verdict)[1] != '\x00') return Fail(Error("socks5: the proxy refused the user name and password"));
  } else if (method != 0x00) {
    return Fail(Error(proxy.hasUser ? "socks5: the proxy accepts none of the offered methods"
                                    : "socks5: the proxy requires authentication")
                    .MarkNetwork());
  }

  std::string request("\x05\x01\x00", 3);
  request += address;
  request += static_cast<char>(portNumber >> 8);
  request += static_cast<char>(portNumber & 0xff);
  if (auto st = send(request); !st) return st;
  auto reply = recv(4);
  if (!reply) return Fail(reply.error());
  const unsigned char code = static_cast<unsigned char>((*reply)[1]);
  if ((*reply)[0] != '\x05') return Fail(Error("socks5: the proxy does not speak SOCKS5").MarkNetwork());
  if (code != 0) {
    return Fail(Error("socks5: connect " + hostPort(host, port) + ": " + socks5ReplyText(code)).MarkNetwork());
  }
  // The bound address and port that end the reply.
  size_t rest = 0;
  switch ((*reply)[3]) {
    case '\x01': rest = 4 + 2; break;
    case '\x04': rest = 16 + 2; break;
    case '\x03': {
      auto len = recv(1);
      if (!len) return Fail(len.error());
      rest = static_cast<unsigned char>((*len)[0]) + 2;
      break;
    }
    default:
      return Fail(Error("socks5: the proxy's reply has an unknown address type").MarkNetwork());
  }
  auto bound = recv(rest);
  if (!bound) return Fail(bound.error());
  return Ok();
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


// A CONNECT tunnel inside a TLS session with an https:// proxy. The WebSocket stream (with
// the site's own TLS, for wss) runs over one end of a socket pair; a thread of the tunnel's
// own copies bytes between the pair's other end and the proxy's session until either side
// ends, and ends then with both.
class TlsProxyTunnel {
 public:
  // Takes the socket connected to the proxy (closed on failure), makes TLS with the proxy
  // (its name checked against its certificate; authorities from caFile, else the system's),
  // asks it for host:port and starts copying. *local receives the caller's end of the pair.
  static Result<std::unique_ptr<TlsProxyTunnel>> open(int proxyFd, const URL& proxy, const std::string& caFile,
                                                       const std::string& host, const std::string& port,
                                                       const CancelToken& cancel, Steady::time_point deadline,
                                                       int* local) {
    std::unique_ptr<TlsProxyTunnel> t(new TlsProxyTunnel());
    auto& lowest = beast::get_lowest_layer(t->proxy_);
    beast::error_code ec;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(proxyFd, reinterpret_cast<sockaddr*>(&ss), &sl);
    lowest.socket().assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), proxyFd, ec);
    if (ec) {
      ::close(proxyFd);
      return Fail(Error("proxyconnect: " + ec.message()));
    }
    if (!caFile.empty()) {
      t->tls_.load_verify_file(caFile, ec);
    } else {
      t->tls_.set_default_verify_paths(ec);
    }
    if (ec) return Fail(Error("proxyconnect: certificate authorities: " + ec.message()));
    const std::string name = proxy.Hostname();
    // Server names are sent for host names only; an address is checked against the
    // certificate's addresses.
    if (!IsIPLiteral(name) && !SSL_set_tlsext_host_name(t->proxy_.native_handle(), name.c_str())) {
      return Fail(Error("proxyconnect: cannot set the TLS server name"));
    }
    t->proxy_.set_verify_mode(asio::ssl::verify_peer);
    t->proxy_.set_verify_callback(asio::ssl::host_name_verification(name));

    bool done = false;
    beast::error_code result;
    auto finished = [&](beast::error_code e, size_t = 0) {
      result = e;
      done = true;
    };
    t->proxy_.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { finished(e); });
    if (auto why = runUntil(t->ioc_, lowest, done, cancel, deadline)) return Fail(*why);
    if (result) return Fail(Error("proxyconnect: tls: " + result.message()).MarkNetwork());

    const std::string request = connectRequest(proxy, host, port);
    done = false;
    asio::async_write(t->proxy_, asio::buffer(request), finished);
    if (auto why = runUntil(t->ioc_, lowest, done, cancel, deadline)) return Fail(*why);
    if (result) return Fail(Error("proxyconnect: " + result.message()).MarkNetwork());

    std::string answer;
    done = false;
    asio::async_read_until(t->proxy_, asio::dynamic_buffer(answer, 16384), "\r\n\r\n", finished);
    if (auto why = runUntil(t->ioc_, lowest, done, cancel, deadline)) return Fail(*why);
    if (result) return Fail(Error("proxyconnect: " + result.message()).MarkNetwork());
    const size_t headEnd = answer.find("\r\n\r\n") + 4;
    if (auto st = checkConnectAnswer(std::string_view(answer).substr(0, headEnd)); !st) return Fail(st.error());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return Fail(Error::System("proxyconnect: socketpair", errno));
    }
    t->local_.assign(asio::local::stream_protocol(), pair[0], ec);
    if (ec) {
      ::close(pair[0]);
      ::close(pair[1]);
      return Fail(Error("proxyconnect: " + ec.message()));
    }
    // What the site sent right behind the proxy's answer goes first.
    if (answer.size() > headEnd) {
      asio::write(t->local_, asio::buffer(answer.data() + headEnd, answer.size() - headEnd), ec);
      if (ec) {
        ::close(pair[1]);
        return Fail(Error("proxyconnect: " + ec.message()));
      }
    }
    t->copyFromProxy();
    t->copyToProxy();
    t->thread_ = std::thread([raw = t.get()] {
      raw->ioc_.restart();
      raw->ioc_.run();
    });
    *local = pair[1];
    return t;
  }

  ~TlsProxyTunnel() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsProxyTunnel(const TlsProxyTunnel&) = delete;
  TlsProxyTunnel& operator=(const TlsProxyTunnel&) = delete;

 private:
  TlsProxyTunnel() = default;

  // Tunnel thread: the proxy's bytes to the caller's end, and the other way round.
  void copyFromProxy() {
    proxy_.async_read_some(asio::buffer(fromProxy_), [this](beast::error_code ec, size_t n) {
      if (ec) return endBoth();
      asio::async_write(local_, asio::buffer(fromProxy_.data(), n), [this](beast::error_code ec, size_t) {
        if (ec) return endBoth();
        copyFromProxy();
      });
    });
  }
  void copyToProxy() {
    local_.async_read_some(asio::buffer(toProxy_), [this](beast::error_code ec, size_t n) {
      if (ec) return endBoth();
      asio::async_write(proxy_, asio::buffer(toProxy_.data(), n), [this](beast::error_code ec, size_t) {
        if (ec) return endBoth();
        copyToProxy();
      });
    });
  }
  void endBoth() {
    beast::error_code ignored;
    local_.close(ignored);
    beast::get_lowest_layer(proxy_).socket().close(ignored);
  }

  asio::io_context ioc_;  // declared before everything that uses it
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> proxy_{ioc_, tls_};
  asio::local::stream_protocol::socket local_{ioc_};
  std::array<char, 16384> fromProxy_{};
  std::array<char, 16384> toProxy_{};
  std::thread thread_;  // runs ioc_ once the tunnel is open
};

// A connected socket for the WebSocket stream, with the tunnel behind it when there is one.
struct DialedSocket {
  int fd = -1;
  std::unique_ptr<TlsProxyTunnel> tunnel;
};

// Connects to host:port through the proxy: CONNECT on a plain connection (http), the same
// inside TLS with the proxy (https), or SOCKS5 (socks5, socks5h). Without a port in its URL
// the proxy is on 443 (https) or 1080 (the others), as with libcurl.
Result<DialedSocket> dialThroughProxy(const CancelToken& cancel, const URL& proxy, const std::string& proxyCAFile,
                                      const std::string& host, const std::string& port, Steady::time_point deadline) {
  const bool https = proxy.scheme == "https";
  const std::string pport = !proxy.Port().empty() ? proxy.Port() : https ? "443" : "1080";
  auto fd = dialDirect(cancel, proxy.Hostname(), pport, deadline);
  if (!fd) return Fail(Error::Wrap("proxyconnect tcp: ", fd.error()));
  DialedSocket out;
  if (https) {
    int local = -1;
    auto tunnel = TlsProxyTunnel::open(*fd, proxy, proxyCAFile, host, port, cancel, deadline, &local);
    if (!tunnel) return Fail(tunnel.error());
    out.fd = local;
    out.tunnel = std::move(*tunnel);
    return out;
  }
  Status st = proxy.scheme == "http" ? connectThroughHTTPProxy(*fd, proxy, host, port, cancel, deadline)
                                     : connectThroughSOCKS5(*fd, proxy, host, port, cancel, deadline);
  if (!st) {
    ::close(*fd);
    return Fail(st.error());
  }
  out.fd = *fd;
  return out;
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
  // Takes a descriptor of its own for the stream's socket `fd`, through which Close and the
  // I/O thread shut the socket down (see shutdownFd_).
  Status keepShutdownHandle(int fd) {
    shutdownFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (shutdownFd_ < 0) return Fail(Error::System("websocket: dup", errno));
    return Ok();
  }
  void setTunnel(std::unique_ptr<TlsProxyTunnel> tunnel) { tunnel_ = std::move(tunnel); }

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
    if (!was && shutdownFd_ >= 0) ::shutdown(shutdownFd_, SHUT_RDWR);
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  Status Serve(const WebSocketServeHandlers& handlers, std::chrono::milliseconds read_timeout) override {
    readTimeout_ = read_timeout;
    ws_.control_callback([this, &handlers](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) {
        if (handlers.pings_renew_deadline) renewReadDeadline();
        if (handlers.on_ping) handlers.on_ping();
        return;
      }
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
        if (handlers.messages_renew_deadline) renewReadDeadline();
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

  ~Connection() override {
    Close();
    if (shutdownFd_ >= 0) ::close(shutdownFd_);
  }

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
    if (shutdownFd_ >= 0) ::shutdown(shutdownFd_, SHUT_RDWR);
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

  // The https:// proxy's tunnel the socket runs through, if any; it ends once the socket is
  // shut down and is joined when the connection goes.
  std::unique_ptr<TlsProxyTunnel> tunnel_;
  asio::io_context ioc_;                     // declared before the stream that uses it
  std::unique_ptr<asio::ssl::context> tls_;  // TLS settings of a secure stream
  ws::stream<Stream> ws_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  // The connection's own descriptor of the stream's socket, used for shutdown(2) only and
  // closed with the connection. Beast closes the stream's descriptor by itself once a
  // closing handshake or a failed connection is torn down, and the process may reuse that
  // number for any new socket at once: a shutdown through it could end another connection.
  // This copy keeps naming this socket until the connection is destroyed.
  int shutdownFd_ = -1;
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
    // Beast fills `res` only once the answer has been read, and then fails with an error of
    // its WebSocket category (a refusal or a faulty 101); when writing the request or reading
    // the answer failed, `res` is still as constructed and its status reads "200 OK".
    if (result.category() == ws::make_error_code(ws::error::upgrade_declined).category()) {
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

Result<std::unique_ptr<WebSocketConnection>> AcceptWebSocket(const HttpRequest& req, const TakenConnection& taken,
                                                             const WebSocketAcceptOptions& options) {
  if (taken.fd < 0) return Fail(Error("websocket: no connection to upgrade"));
  const int fd = ::fcntl(taken.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::System("websocket: dup", errno));
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  auto conn = std::make_unique<Connection<beast::tcp_stream>>();
  beast::error_code ec;
  beast::get_lowest_layer(conn->stream()).socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error("websocket: " + ec.message()));
  }
  if (auto st = conn->keepShutdownHandle(fd); !st) return Fail(st.error());
  auto& wsStream = conn->stream();
  if (options.max_message_size > 0) wsStream.read_message_max(options.max_message_size);
  wsStream.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.set(beast::http::field::server, "Quarnel"); }));
  // The head as it came (the server parsed it already), then whatever followed it.
  std::string raw = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : req.headers.fields()) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  raw += taken.buffered;
  bool done = false;
  beast::error_code result;
  wsStream.async_accept(asio::buffer(raw), [&](beast::error_code e) {
    result = e;
    done = true;
  });
  const auto deadline = Steady::now() + options.handshake_timeout;
  if (auto why = runUntil(conn->ioc(), beast::get_lowest_layer(wsStream), done, CancelToken(), deadline)) {
    return Fail(*why);
  }
  if (result) return Fail(Error("websocket: handshake: " + result.message()).MarkNetwork());
  beast::get_lowest_layer(wsStream).expires_never();
  return std::unique_ptr<WebSocketConnection>(std::move(conn));
}

Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const CancelToken& cancel, std::string_view url,
                                                           const WebSocketDialOptions& options,
                                                           WebSocketHandshakeAnswer* answer) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") return Fail("websocket: bad scheme " + quote(u->scheme));
  if (u->host.empty()) return Fail("websocket: the URL has no host");
  // A placeholder host is never looked up or connected to (not through a proxy either).
  if (auto configured = CheckConfiguredURL(url, "该服务"); !configured) {
    return Fail(Error::Wrap("websocket: ", configured.error()).WithCode(kNotConfiguredCode));
  }
  const bool secure = u->scheme == "wss";
  const std::string host = u->Hostname();
  const std::string port = u->Port().empty() ? (secure ? "443" : "80") : u->Port();
  std::string target = u->EscapedPath();
  if (target.empty()) target = "/";
  if (!u->rawQuery.empty()) target += "?" + u->rawQuery;
  Steady::time_point deadline = Steady::now() + options.handshake_timeout;
  if (auto left = cancel.Remaining(); left && Steady::now() + *left < deadline) deadline = Steady::now() + *left;

  Result<int> fd = Fail("websocket: not connected");
  std::unique_ptr<TlsProxyTunnel> tunnel;
  if (options.connect) {
    fd = options.connect(cancel, host, port);
  } else {
    std::optional<ProxySetting> proxy;
    if (options.use_environment_proxy) {
      auto chosen = environmentProxy(secure, host);
      if (!chosen) return Fail(chosen.error());
      proxy = std::move(*chosen);
    }
    if (proxy) {
      auto dialed = dialThroughProxy(cancel, proxy->url, options.proxy_ca_file, host, port, deadline);
      if (!dialed) return Fail(dialed.error());
      fd = dialed->fd;
      tunnel = std::move(dialed->tunnel);
    } else {
      fd = dialDirect(cancel, host, port, deadline);
    }
  }
  if (!fd) return Fail(fd.error());

  // A tunnel's end of a socket pair is a Unix socket: the TCP stream uses it all the same.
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
    conn->setTunnel(std::move(tunnel));
    if (auto st = adopt(beast::get_lowest_layer(conn->stream())); !st) return Fail(st.error());
    if (auto st = conn->keepShutdownHandle(*fd); !st) return Fail(st.error());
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
  conn->setTunnel(std::move(tunnel));
  if (auto st = adopt(beast::get_lowest_layer(conn->stream())); !st) return Fail(st.error());
  if (auto st = conn->keepShutdownHandle(*fd); !st) return Fail(st.error());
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
