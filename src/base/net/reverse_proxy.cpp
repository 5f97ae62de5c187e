/*
 * Takes one incoming request to the backend and brings the answer back, all on the calling thread.
 * ServeReverseProxy builds an OutRequest, lets the rewrite hook finish it and hands it to the
 * transport. A 101 answer leads through Takeover to PumpBothWays; other answers go out as head,
 * then body pieces. Errors from the transport or the response hook become an error answer, but
 * once the head is written a failed body read can only be shown by Abort.
 */
#include "base/net/reverse_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/strings.h"

namespace quarnel::net {

namespace {

// The piece size of a large answer's body.
constexpr size_t kLargeCopy = 256 * 1024;

// Without a "?" find gives npos and substr keeps the whole target. The first "?" splits:
// "/a?b=1?c" gives "/a" here and "b=1?c" below.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }
std::string QueryOf(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks for an upgrade: "Connection: upgrade" and an Upgrade header.
std::string UpgradeType(const Headers& h) {
  // An Upgrade header alone does not count; callers read the empty result as no upgrade.
  if (!ConnectionHas(h, "upgrade")) return "";
  return h.Get("Upgrade");
}

}  // namespace

std::string ProxyRequest::Path() const { return PathOf(target); }
std::string ProxyRequest::RawQuery() const { return QueryOf(target); }
std::string OutRequest::Path() const { return PathOf(target); }
std::string OutRequest::RawQuery() const { return QueryOf(target); }
void OutRequest::SetQuery(std::string_view raw_query) {
  target = PathOf(target);
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
}

UpgradedConnection::~UpgradedConnection() {
  if (fd >= 0) ::close(fd);
}

void WriteTextError(ProxyResponseWriter& w, int status, std::string_view message) {
  std::string body = std::string(message) + "\n";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(body.size()));
  if (w.WriteHead(status)) (void)w.Write(body);
}

void PumpBothWays(int a, std::string a_buffered, int b, std::string b_buffered) {
  // These bytes were already read off their sockets, so poll will not report them; they go first
  // to keep the stream in order.
  if ((!a_buffered.empty() && !SendAll(b, a_buffered)) || (!b_buffered.empty() && !SendAll(a, b_buffered))) {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    return;
  }
  char buf[32 * 1024];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    bool end = false;
    for (int i = 0; i < 2 && !end; ++i) {
      // Hang-ups and errors set revents too; the recv below then reports them as 0 or -1.
      if (p[i].revents == 0) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // One side's end of stream ends both directions. Testing n first keeps -1 from becoming a
      // huge size.
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) end = true;
    }
    if (end) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

void ServeReverseProxy(const ReverseProxyOptions& options, const ProxyRequest& in, ProxyResponseWriter& w) {
  auto fail = [&](const Error& err) {
    if (options.error_handler) {
      options.error_handler(w, in, err);
    } else {
      WriteTextError(w, 502, "Bad Gateway");
    }
  };
  OutRequest out;
  out.method = in.method;
  out.address = options.address;
  out.target = in.target;
  out.host = in.host;
  out.headers = in.headers;
  out.body = in.body;
  out.content_length = in.content_length;
  out.cancel = in.cancel;
  const std::string upgrade = UpgradeType(in.headers);
  RemoveHopByHop(out.headers);
  // These two travel as out.host and out.content_length; copies left here could disagree with
  // them.
  out.headers.Del("Host");
  out.headers.Del("Content-Length");
  // Upgrade fields are hop-by-hop, so they are set anew after the stripping.
  if (!upgrade.empty()) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", upgrade);
  }
  if (options.rewrite) options.rewrite(out, in);

  auto res = options.transport->RoundTrip(out);
  if (!res) {
    fail(res.error());
    return;
  }
  BackendResponse& response = *res;
  if (response.status == 101) {
    // Case is ignored, so "WebSocket" answers "websocket". The empty test matters: with nothing
    // requested and nothing named, "" would equal "".
    if (!response.upgraded || !EqualFold(UpgradeType(response.headers), upgrade) || upgrade.empty()) {
      fail(Error("backend tried to switch protocol " + quote(response.headers.Get("Upgrade")) +
                 " when " + quote(upgrade) + " was requested"));
      return;
    }
    // Must run before Takeover, while an error answer can still be written through w.
    if (options.modify_response) {
      if (auto st = options.modify_response(response, out); !st) {
        fail(st.error());
        return;
      }
    }
    auto taken = w.Takeover();
    if (!taken) return;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    // Sent without the hop-by-hop stripping, since the client needs Connection and Upgrade to
    // accept the switch.
    for (const auto& [name, value] : response.headers.fields()) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!SendAll(taken->fd, head)) return;
    PumpBothWays(taken->fd, std::move(taken->buffered), response.upgraded->fd,
                 std::move(response.upgraded->buffered));
    return;
  }
  RemoveHopByHop(response.headers);
  if (options.modify_response) {
    if (auto st = options.modify_response(response, out); !st) {
      response.body->Close();
      fail(st.error());
      return;
    }
  }
  // Add rather than Set, so repeated fields such as Set-Cookie all survive.
  for (const auto& [name, value] : response.headers.fields()) w.header().Add(name, value);
  if (!w.WriteHead(response.status)) {
    response.body->Close();
    return;
  }
  // Small answers go through a buffer on the stack; once a read fills it, the rest of the
  // body moves in pieces of 256 KiB (fewer calls for large answers).
  char small[32 * 1024];
  std::unique_ptr<char[]> large;
  char* buf = small;
  size_t size = sizeof small;
  for (;;) {
    auto n = response.body->Read(buf, size);
    if (!n || *n == 0) {
      response.body->Close();
      if (!n) {
        // The answer is cut: the client must see it fail, not end.
        w.Abort();
      }
      return;
    }
    if (!w.Write(std::string_view(buf, *n))) {
      response.body->Close();
      return;
    }
    // A read of exactly 32768 bytes switches buffers, one of 5000 does not. The old piece is
    // already written, so nothing is lost.
    if (*n == size && !large) {
      large = std::make_unique_for_overwrite<char[]>(kLargeCopy);
      buf = large.get();
      size = kLargeCopy;
    }
  }
}

}  // namespace quarnel::net
