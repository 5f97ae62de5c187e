// The bytes a client (or a backend) sends on a connection of the streaming proxy, read as the
// proxy reads them: request heads with a small size limit, their framing (declared length,
// chunked with trailers, none) and the bodies, request after request on one connection; and
// the same bytes read as a backend's response. Whatever the bytes, each read either fails with
// a message or gives a head and a body that keep to what the framing declared.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/net/http1_wire.h"
#include "base/strings.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::net;

constexpr size_t kMaxHead = 1024;
constexpr std::chrono::milliseconds kWait{2000};

// A connection whose peer sends `bytes` and then ends its side.
struct FedConn {
  std::unique_ptr<WireConn> conn;
  int peer = -1;
  std::thread writer;

  explicit FedConn(const std::string& bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) Broken("socketpair failed");
    conn = std::make_unique<WireConn>(fds[0]);
    peer = fds[1];
    writer = std::thread([this, &bytes] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the reader gave up
        off += static_cast<size_t>(n);
      }
      ::shutdown(peer, SHUT_WR);
    });
  }
  ~FedConn() {
    conn->Shutdown();
    writer.join();
    ::close(peer);
  }
};

void checkHeaders(const Headers& h) {
  for (const auto& [name, value] : h.fields()) {
    if (name.empty()) Broken("empty header name");
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == 0) Broken("control byte kept in a header value");
    }
  }
  Headers copy = h;
  RemoveHopByHop(copy);
  if (copy.Has("Connection") || copy.Has("Transfer-Encoding") || copy.Has("Upgrade")) {
    Broken("hop-by-hop field left after RemoveHopByHop");
  }
}

// Reads the body with its framing; false when the connection cannot go on.
bool readBody(WireConn& conn, const BodyFraming& framing) {
  WireBody body(&conn, framing, WireClock::now() + kWait);
  uint64_t total = 0;
  char buf[512];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      if (n.error().text().empty()) Broken("body read failure without a message");
      if (body.Complete()) Broken("failed body reported complete");
      return false;
    }
    if (*n > sizeof buf) Broken("read more than asked");
    if (*n == 0) break;
    total += *n;
    if (framing.kind == BodyFraming::kLength && total > framing.length) Broken("body longer than its length");
  }
  if (!body.Complete()) Broken("body ended without being complete");
  if (framing.kind == BodyFraming::kLength && total != framing.length) Broken("body shorter than its length");
  return framing.kind != BodyFraming::kUntilClose;
}

void asRequests(const std::string& input) {
  FedConn fed(input);
  WireConn& conn = *fed.conn;
  for (int i = 0; i < 8; ++i) {
    auto raw = conn.ReadHead(kMaxHead, kWait, kWait);
    if (!raw) return;
    if (raw->size() > kMaxHead) Broken("head over its limit");
    auto head = ParseRequestHead(*raw);
    if (!head) return;
    if (head->method.empty() || head->target.empty()) Broken("request without method or target");
    for (unsigned char c : head->target) {
      if (c <= 32 || c == 127) Broken("control byte in the target");
    }
    checkHeaders(head->headers);
    auto framing = RequestFraming(head->headers);
    if (!framing) return;
    if (framing->kind == BodyFraming::kUntilClose) Broken("a request framed until close");
    (void)ConnectionHas(head->headers, "close");
    if (!readBody(conn, *framing)) return;
  }
}

void asResponse(const std::string& input, std::string_view method) {
  FedConn fed(input);
  WireConn& conn = *fed.conn;
  auto raw = conn.ReadHead(kMaxHead, kWait, kWait);
  if (!raw) return;
  auto head = ParseResponseHead(*raw);
  if (!head) return;
  if (head->status < 100 || head->status > 999) Broken("status out of range");
  checkHeaders(head->headers);
  auto framing = ResponseFraming(head->headers, method, head->status);
  if (!framing) return;
  (void)readBody(conn, *framing);
}

}  // namespace

QUARNEL_FUZZ_TARGET(http1_wire) {
  asRequests(input);
  asResponse(input, "GET");
  asResponse(input, "HEAD");
}
