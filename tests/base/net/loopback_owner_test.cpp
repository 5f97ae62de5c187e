// The owner of a loopback connection's server end, asked of the kernel through real
// sockets: this user's servers on 127.0.0.1 and on a dual-stack "::" pass; another user's
// servers on either, a server on another loopback address and a connection already gone are
// refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/loopback_owner.h"
#include "base/net/stream_server.h"
#include "base/spawn.h"
#include "testlib/ready_child.h"

namespace quarnel::net {
namespace {

// A listener of this program on `host` ("::" dual-stack) at a free port.
UniqueFD listenOn(const std::string& host, int* port) {
  const bool v6 = host.find(':') != std::string::npos;
  UniqueFD fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) return UniqueFD();
  *port = BoundPort(fd.get());
  return fd;
}

// A client connected from 127.0.0.1 to `host`:port; its own port in *clientPort.
UniqueFD connectTo(const std::string& host, int port, int* clientPort) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFD();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  *clientPort = ntohs(local.sin_port);
  return fd;
}

std::string text(const Status& st) { return st ? "ok" : st.error().text(); }

TEST(LoopbackOwner, ThisUsersServersPassAndOthersAreRefused) {
  struct {
    const char* what;
    const char* listen;   // the server's address
    const char* connect;  // where the client goes
    bool reset;           // both ends closed with a reset before the check
    const char* refusal;  // "" when the check passes
  } cases[] = {
      {"ours on 127.0.0.1", "127.0.0.1", "127.0.0.1", false, ""},
      {"ours on a dual-stack listener", "::", "127.0.0.1", false, ""},
      {"ours on another loopback address", "127.0.0.2", "127.0.0.2", false, "was not found"},
      {"a connection already gone", "127.0.0.1", "127.0.0.1", true, "was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0, clientPort = 0;
    UniqueFD l = listenOn(c.listen, &port);
    ASSERT_TRUE(l.ok()) << std::strerror(errno);
    UniqueFD client = connectTo(c.connect, port, &clientPort);
    ASSERT_TRUE(client.ok()) << std::strerror(errno);
    pollfd p{l.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    UniqueFD server(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.ok());
    if (c.reset) {
      // A reset leaves no closing state behind on either end.
      const linger reset{1, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      client.reset();
      server.reset();
    }
    const Status st = checkLoopbackServerOwner(port, clientPort);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(st.has_value()) << text(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().text().find(c.refusal), std::string::npos) << st.error().text();
      EXPECT_NE(st.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << st.error().text();
    }
  }
}

TEST(LoopbackOwner, AnotherUsersServerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a server as another user needs root";
  for (const char* family : {"AF_INET", "AF_INET6"}) {
    SCOPED_TRACE(family);
    // Another user's python3 listening on 127.0.0.1 or dual-stack on "::"; it holds what it
    // accepts until its standard input closes.
    const std::string host = std::string(family) == "AF_INET" ? "127.0.0.1" : "::";
    proc::SpawnOptions o;
    o.path = "/usr/bin/setpriv";
    o.argv = {o.path, "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c",
              "import socket,sys\n"
              "s=socket.create_server(('" + host + "',0),family=socket." + family +
                  (host == "::" ? ",dualstack_ipv6=True" : "") + ")\n"
              "print('READY',s.getsockname()[1],flush=True)\nsys.stdin.read()\n"};
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto spawned = proc::Spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto child = std::make_unique<proc::Child>(std::move(*spawned));
    std::string line;
    ASSERT_EQ(testing::readReadyLine(*child, line, "the other user's server"), "");
    const int port = std::atoi(line.c_str() + line.find(' ') + 1);
    int clientPort = 0;
    UniqueFD client = connectTo("127.0.0.1", port, &clientPort);
    ASSERT_TRUE(client.ok()) << std::strerror(errno);
    // The server's end exists from the handshake on, accepted or not, and is the listener's user's.
    const Status st = checkLoopbackServerOwner(port, clientPort);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("belongs to another user (uid 65534)"), std::string::npos) << st.error().text();
    testing::stopChild(child);
  }
}

TEST(LoopbackOwner, ARealConnectionToOurOwnServerPasses) {
  auto server = HttpServer::Listen({}, [](const HttpRequest&, ResponseWriter& w) {
    (void)w.Send(HttpResponse::Text(200, "ok"));
  });
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->Start();
  const int port = (*server)->port();
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  int checked = 0;
  req.before_send = [&](const ConnectionEnds& ends) {
    ++checked;
    EXPECT_EQ(ends.remote_port, port);
    EXPECT_EQ(ends.remote_ip, "127.0.0.1");
    return checkLoopbackServerOwner(port, ends.local_port);
  };
  auto res = DoRequest(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(checked, 1);

  // A refusing hook sends nothing and fails the request.
  req.before_send = [](const ConnectionEnds&) -> Status { return Fail("not ours"); };
  auto refused = DoRequest(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("not ours"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace quarnel::net
