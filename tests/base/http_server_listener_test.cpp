// Binding before serving (TcpListener, HttpServer::Serve) and the report of an accept loop
// that fails for good.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/strings.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

Handler Hello() {
  return [](const HttpRequest&, ResponseWriter& w) { (void)w.Send(HttpResponse::Text(200, "hello")); };
}

TEST(TcpListenerTest, BindsFirstThenServes) {
  // Port 0 lets the system pick a free port, which port() then reports; a fixed number could
  // collide with another process.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  const int port = listener->port();
  ASSERT_GT(port, 0);

  // The first listener still holds the port, so this bind must fail. The errno stays available
  // beside the text, so callers need not parse the message.
  auto again = TcpListener::Listen("127.0.0.1", port);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().HasErrno(EADDRINUSE));
  EXPECT_EQ(again.error().text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  auto server = HttpServer::Serve(std::move(*listener), HttpServerOptions{}, Hello());
  ASSERT_TRUE(server.has_value()) << server.error().text();
  EXPECT_FALSE(listener->valid()) << "the server took the listener over";
  EXPECT_EQ((*server)->port(), port);
  (*server)->Start();
  auto resp = DoRequest(ClientRequest{.url = (*server)->BaseURL() + "/x"});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "hello");

  // A default-constructed listener holds no socket, and Serve answers it with an error value.
  EXPECT_FALSE(HttpServer::Serve(TcpListener{}, HttpServerOptions{}, Hello()).has_value());
}

TEST(TcpListenerTest, ClosingFreesThePort) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  const int port = listener->port();
  listener->Close();
  // Binding the same number again succeeds only if Close has really released the socket.
  EXPECT_TRUE(TcpListener::Listen("127.0.0.1", port).has_value());
}

TEST(TcpListenerTest, AcceptFailureIsReportedButNotAStop) {
  std::promise<std::string> failed;
  HttpServerOptions options;
  // The callback holds a reference to the promise, which is declared before the server and so
  // outlives it. A second set_value would throw, so the error may be reported only once.
  options.on_serve_error = [&failed](const Error& err) { failed.set_value(err.text()); };
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  // The descriptor stays open (the server owns it); shutting it down fails accept for good.
  const int port = listener->port();
  auto server = HttpServer::Serve(std::move(*listener), options, Hello());
  ASSERT_TRUE(server.has_value());
  (*server)->Start();
  int fd = -1;
  // Finds the server's socket by trying descriptor numbers, starting after the three standard
  // streams and stopping at the first match.
  for (int candidate = 3; candidate < 1024 && fd < 0; ++candidate) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t llen = sizeof listening;
    // getsockopt fails for numbers that are closed or not sockets, and SO_ACCEPTCONN is nonzero
    // only for listening ones, which rules out connected sockets. The port is stored in network
    // byte order, hence ntohs before comparing.
    if (::getsockopt(candidate, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) == 0 && listening &&
        ::getsockname(candidate, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) {
      fd = candidate;
    }
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto reported = failed.get_future();
  // The bounded wait turns a missing report into a test failure instead of a hang.
  ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(HasPrefix(reported.get(), "accept tcp 127.0.0.1:" + std::to_string(port)));

  // A server that is closed on purpose reports nothing.
  bool called = false;
  HttpServerOptions quiet;
  quiet.on_serve_error = [&called](const Error&) { called = true; };
  auto other = HttpServer::Listen(quiet, Hello());
  ASSERT_TRUE(other.has_value());
  (*other)->Start();
  (*other)->Close();
  // Resets the unique_ptr inside the result, destroying the server before the plain bool is read,
  // so a late report would still be noticed.
  other->reset();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quarnel::net
