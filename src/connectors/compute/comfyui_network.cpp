/*
 * Checks where a ComfyUI server may be reached and opens TCP connections to plain-HTTP ones. A
 * base URL is first checked for form, then its host for private addresses. The dial does not rely
 * on that earlier check: it splits the address, looks the host up again, tests what it finds and
 * hands only IP literals to the connecting step, so no second lookup can slip in between test and
 * connection. No state is kept between calls, and each result depends on the resolver's current
 * answer.
 */
#include "connectors/compute/comfyui_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/net/ip_address.h"
#include "base/strings.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComfyuiNetworkComputeID = "compute";
constexpr const char* kInvalidBaseURL = "COMPUTE_INVALID_BASE_URL";
constexpr const char* kComfyuiNetworkServerUnreachable = "COMPUTE_SERVER_UNREACHABLE";
constexpr const char* kInsecurePublicHTTP = "COMPUTE_INSECURE_PUBLIC_HTTP";

// The host's addresses: an IP literal is its own, anything else goes to the resolver.
Result<std::vector<std::string>> lookup(const CancelToken& cancel, const std::string& host,
                                        const canvasComputeResolver& resolver) {
  // A literal needs no resolver and is answered even when the token has already ended.
  if (net::IsIPLiteral(host)) return std::vector<std::string>{host};
  if (cancel.Done()) return Fail(cancel.Err());
  return resolver ? resolver(cancel, host) : canvasComputeSystemResolver()(cancel, host);
}

// Connects one socket to one address within the time-out; the socket or the error.
Result<int> connectOne(const CancelToken& cancel, const std::string& ip, const std::string& port,
                       std::chrono::milliseconds timeout, std::chrono::seconds keepAlive) {
  // Names are refused here, so a resolver that returned one could not cause a further, untested
  // lookup.
  if (!net::IsIPLiteral(ip)) return Fail("dial tcp " + ip + ": not an IP address");
  sockaddr_storage ss{};
  socklen_t len = 0;
  const int portNum = std::atoi(port.c_str());
  // inet_pton does not accept a zone, so it is cut off here and applied separately as the scope:
  // "fe80::1%eth0" becomes address fe80::1 with the index of eth0.
  std::string zoneless = ip.substr(0, ip.find('%'));
  if (zoneless.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(portNum));
    inet_pton(AF_INET, zoneless.c_str(), &sin->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(portNum));
    inet_pton(AF_INET6, zoneless.c_str(), &sin6->sin6_addr);
    if (auto pct = ip.find('%'); pct != std::string::npos) {
      sin6->sin6_scope_id = if_nametoindex(ip.substr(pct + 1).c_str());
    }
    len = sizeof(sockaddr_in6);
  }
  const std::string where = "dial tcp " + (zoneless.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + port;
  // Non-blocking mode lets connect return at once, so the wait can obey the time-out and the
  // token; close-on-exec keeps the socket out of programs started later.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::System(where, errno).MarkNetwork());
  // Zero or less leaves probing off. The option results are ignored, so a system that refuses them
  // still gets a connection.
  if (keepAlive.count() > 0) {
    int on = 1;
    int secs = static_cast<int>(keepAlive.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  // The descriptor is owned here until it is returned, so every failure from this point must go
  // through this helper or it leaks.
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) return fail(Error::System(where, errno).MarkNetwork());
    // One fixed deadline covers all the slices, so interrupted or empty polls do not extend the
    // wait, and a steady clock is immune to changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (cancel.Done()) return fail(cancel.Err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Error(where + ": i/o timeout").WithRetryable(true).MarkNetwork());
      // Short slices so that a cancelled token ends the wait promptly.
      pollfd p{fd, POLLOUT, 0};
      // With 30 seconds left the slice is 200 ms, with 50 ms left it is 50 ms. A slice that ends
      // empty or is interrupted by a signal goes round again, which rechecks token and deadline.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
      if (n < 0 && errno != EINTR) return fail(Error::System(where, errno).MarkNetwork());
      if (n > 0) break;
    }
    // Being writable only means the attempt has ended; a refused connection also wakes the poll,
    // and SO_ERROR tells the two apart.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(Error::System(where, soerr).MarkNetwork());
  }
  // Hand the socket over in blocking mode.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<net::URL> validCanvasComputeBaseURL(std::string_view text) {
  const std::string raw = TrimSpace(text);
  auto parsed = net::ParseURL(raw);
  // The parse result is tested first because the other conditions read through it.
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    std::optional<Error> cause;
    if (!parsed) cause = parsed.error();
    return Fail(newCanvasConnectorError(kInvalidBaseURL, "Base URL 必须是有效的 http 或 https 地址", kComfyuiNetworkComputeID, true,
                                        cause));
  }
  if (parsed->hasUser || parsed->forceQuery || !parsed->rawQuery.empty() || raw.find('#') != std::string::npos) {
    return Fail(
        newCanvasConnectorError(kInvalidBaseURL, "Base URL 不能包含账号、查询参数或片段", kComfyuiNetworkComputeID, true));
  }
  return *parsed;
}

canvasComputeResolver canvasComputeSystemResolver() {
  // The token is unused because getaddrinfo cannot be interrupted; lookup checks it before
  // calling.
  return [](const CancelToken&, const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return Fail(Error("lookup " + host + ": " + gai_strerror(rc)).MarkNetwork());
    std::vector<std::string> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (a->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (a->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      std::string ip(buf);
      // Keeps the first occurrence, so the resolver's order of preference survives and no address
      // is dialled twice.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    freeaddrinfo(list);
    return out;
  };
}

bool canvasComputePrivateAddress(std::string_view text) { return net::IsPrivateIP(text); }

Status validateCanvasComputeNetworkTarget(const CancelToken& cancel, const net::URL& url,
                                          const canvasComputeResolver& resolver) {
  // Returns before any lookup, so an https host that does not resolve still passes here.
  if (url.scheme == "https") return Ok();
  auto addrs = lookup(cancel, url.Hostname(), resolver);
  if (!addrs) {
    return Fail(newCanvasConnectorError(kComfyuiNetworkServerUnreachable, "无法解析 ComfyUI 主机", kComfyuiNetworkComputeID, true, addrs.error()));
  }
  if (addrs->empty()) {
    return Fail(newCanvasConnectorError(kComfyuiNetworkServerUnreachable, "ComfyUI 主机没有可用地址", kComfyuiNetworkComputeID, true));
  }
  for (const auto& a : *addrs) {
    if (!canvasComputePrivateAddress(a)) {
      return Fail(newCanvasConnectorError(kInsecurePublicHTTP, "公网算力服务器必须使用 HTTPS", kComfyuiNetworkComputeID, false));
    }
  }
  return Ok();
}

// Unlike the check above, this returns the tested list, and the caller must connect to those
// literals and not to the name. It is all or nothing: a public address fails the call instead of
// being filtered out, so a successful result is non-empty and wholly private.
Result<std::vector<std::string>> canvasComputeVettedAddresses(const CancelToken& cancel, const std::string& host,
                                                              const canvasComputeResolver& resolver) {
  auto addrs = lookup(cancel, host, resolver);
  if (!addrs || addrs->empty()) {
    std::optional<Error> cause;
    if (!addrs) cause = addrs.error();
    return Fail(newCanvasConnectorError(kComfyuiNetworkServerUnreachable, "无法解析 ComfyUI 主机", kComfyuiNetworkComputeID, true, cause));
  }
  for (const auto& a : *addrs) {
    if (!canvasComputePrivateAddress(a)) {
      return Fail(newCanvasConnectorError(kInsecurePublicHTTP, "HTTP 算力服务器只能使用回环或私有局域网地址",
                                          kComfyuiNetworkComputeID, false));
    }
  }
  return std::move(*addrs);
}

Result<std::pair<std::string, std::string>> splitCanvasComputeHostPort(std::string_view address) {
  const std::string a(address);
  auto bad = [&](std::string_view why) { return Fail("address " + a + ": " + std::string(why)); };
  // "[::1]:8188" gives "::1" and "8188"; the brackets must go, or the host would not be recognised
  // as an IP literal.
  if (HasPrefix(a, "[")) {
    auto close = a.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= a.size() || a[close + 1] != ':') return bad("missing port in address");
    return std::make_pair(a.substr(1, close - 1), a.substr(close + 2));
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  // An IPv6 address without brackets, such as "::1:8188", is refused because its port cannot be
  // told from its last group.
  if (a.find(':') != colon) return bad("too many colons in address");
  return std::make_pair(a.substr(0, colon), a.substr(colon + 1));
}

Result<int> canvasComputePrivateDialContext(const CancelToken& cancel, std::string_view network,
                                            std::string_view address, const canvasComputeResolver& resolver,
                                            std::chrono::milliseconds connectTimeout, std::chrono::seconds keepAlive) {
  (void)network;
  auto hp = splitCanvasComputeHostPort(address);
  if (!hp) return Fail(hp.error());
  auto addrs = canvasComputeVettedAddresses(cancel, hp->first, resolver);
  if (!addrs) return Fail(addrs.error());
  // Only a starting value: the vetted list is never empty, so a failed attempt replaces it.
  Error last("dial tcp " + std::string(address) + ": no address");
  for (const auto& ip : *addrs) {
    // The time-out applies to each address, not to the whole dial: two silent addresses at 30
    // seconds each can take a minute.
    auto fd = connectOne(cancel, ip, hp->second, connectTimeout, keepAlive);
    if (fd) return *fd;
    last = fd.error();
    // Without this the remaining addresses would still be tried after the caller has given up.
    if (cancel.Done()) break;
  }
  return Fail(std::move(last));
}

}  // namespace quarnel::connectors
