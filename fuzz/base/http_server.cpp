// Any bytes a client sends to the program's HTTP server (the operation binding, the asset and
// MCP routes, the phone bridge): a real server on loopback with small limits (1 KiB of head,
// 256 bytes of body, 64 on the route whose head check says so, 2 s to read) and routes with a
// head check that refuses and one whose head check lowers the body limit. The
// bytes go over a real connection; whatever they are, the server answers with status lines of
// its own (or closes), never hands a handler more body than its limit, and keeps serving.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/net/http_server.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace net = quarnel::net;

const net::Router& routes() {
  static net::Router router;
  static bool made = false;
  if (!made) {
    made = true;
    router.Handle("GET", "/", [](const net::HttpRequest&, net::ResponseWriter& w) {
      (void)w.Send(net::HttpResponse::Text(200, "ok"));
    });
    router.Handle(
        "POST", "/small/",
        [](const net::HttpRequest& req, net::ResponseWriter& w) {
          if (req.body.size() > 64) Broken("body past the head check's limit reached the handler");
          (void)w.Send(net::HttpResponse::Text(200, std::to_string(req.body.size())));
        },
        [](const net::HttpRequest&, net::ResponseWriter&) -> std::optional<size_t> { return 64; });
    router.Handle(
        "", "/gate",
        [](const net::HttpRequest& req, net::ResponseWriter& w) {
          if (req.headers.Get("X-Pass") != "yes") Broken("a refused request reached its handler");
          if (req.body.size() > 16) Broken("body past the head check's limit reached the handler");
          (void)w.Send(net::HttpResponse::Text(200, "passed"));
        },
        [](const net::HttpRequest& head, net::ResponseWriter& w) -> std::optional<size_t> {
          if (head.headers.Get("X-Pass") == "yes") return 16;
          (void)w.Send(net::HttpResponse::Text(403, "no"));
          return std::nullopt;
        });
    router.Handle("POST", "/echo", [](const net::HttpRequest& req, net::ResponseWriter& w) {
      if (req.body.size() > 256) Broken("body past the server's limit reached the handler");
      (void)w.Send(net::HttpResponse::Text(200, req.body));
    });
  }
  return router;
}

std::string exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Broken("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Broken("connect failed");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, as it may
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1500) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > (1u << 20)) break;
  }
  ::close(fd);
  return answer;
}

// One server for every input this process runs: it keeps nothing from one connection to the
// next, and starting one (a listening socket and its threads) would cost more than an input.
net::HttpServer& server() {
  static net::HttpServer* running = [] {
    net::HttpServerOptions options;
    options.port = 0;
    options.max_header_bytes = 1024;
    options.max_body_bytes = 256;
    options.read_header_timeout = std::chrono::milliseconds(1000);
    options.body_read_timeout = std::chrono::milliseconds(1000);
    options.write_timeout = std::chrono::milliseconds(1000);
    options.head_check = routes().AsHeadCheck();
    auto listening = net::HttpServer::Listen(options, routes().AsHandler());
    if (!listening) Broken("cannot listen: " + listening.error().text());
    (*listening)->Start();
    return listening->release();  // serves until the process ends
  }();
  return *running;
}

}  // namespace

QUARNEL_FUZZ_TARGET(http_server) {
  const int port = server().port();
  const std::string answer = exchange(port, input);
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) {
    Broken("answer without a status line: " + answer.substr(0, 64));
  }
  // The server still takes a plain request after whatever came before.
  const std::string again = exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  if (!again.starts_with("HTTP/1.1 200")) Broken("server stopped serving: " + again.substr(0, 64));
}
