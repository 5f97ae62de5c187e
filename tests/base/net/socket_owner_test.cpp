// Who owns the ends of a loopback connection, asked of the kernel through real sockets: this
// program's own clients over IPv4, IPv6 and IPv4 on a dual-stack listener, clients run as
// another user (refused by a server that admits only this user's programs), and a client end
// already gone. Then which process group holds a listening socket, found through /proc while
// processes start and end around the scan.
#include "base/net/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/net/reverse_proxy.h"
#include "base/net/stream_server.h"
#include "base/process.h"
#include "base/spawn.h"
#include "testlib/loopback_port.h"
#include "testlib/ready_child.h"

extern char** environ;

namespace quarnel::net {
namespace {

// A user other than this program's (the system's "nobody").
constexpr uid_t kOtherUser = 65534;

struct Endpoint {
  const char* name;
  int family;        // of the listener
  const char* bind;  // the listener's address
  int clientFamily;
  const char* connect;  // the client's destination
};

// A listener on `e`'s address at a free port (a dual-stack one for "::").
UniqueFD listenOn(const Endpoint& e, int* port) {
  UniqueFD fd(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (e.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, e.bind, &a->sin_addr);
    len = sizeof *a;
  } else {
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, e.bind, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) return UniqueFD();
  *port = BoundPort(fd.get());
  return fd;
}

UniqueFD connectTo(const Endpoint& e, int port) {
  UniqueFD fd(::socket(e.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (e.clientFamily == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, e.connect, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, e.connect, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFD();
  return fd;
}

// The next connection of `listener`, waiting up to 60 s.
UniqueFD acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return UniqueFD();
  return UniqueFD(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

const Endpoint kEndpoints[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    {"IPv4 on a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
};

TEST(SocketOwnerTest, BothEndsOfThisProgramsConnectionAreItsUsers) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    int port = 0;
    UniqueFD l = listenOn(e, &port);
    ASSERT_TRUE(l.ok()) << std::strerror(errno);
    UniqueFD c = connectTo(e, port);
    ASSERT_TRUE(c.ok()) << std::strerror(errno);
    UniqueFD s = acceptOne(l.get());
    ASSERT_TRUE(s.ok());
    auto client = ClientEndOwner(s.get());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_EQ(*client, ::geteuid());
    auto server = ServerEndOwner(s.get());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    EXPECT_EQ(*server, ::geteuid());
    EXPECT_TRUE(PeerIsCurrentUser(s.get()));
  }
}

TEST(SocketOwnerTest, AClientEndNoLongerInTheKernelIsRefused) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    int port = 0;
    UniqueFD l = listenOn(e, &port);
    ASSERT_TRUE(l.ok());
    UniqueFD c = connectTo(e, port);
    ASSERT_TRUE(c.ok());
    UniqueFD s = acceptOne(l.get());
    ASSERT_TRUE(s.ok());
    // Closed with a reset: the client's socket leaves the kernel's tables at once, with no
    // closing state left behind.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    c.reset();
    auto client = ClientEndOwner(s.get());
    EXPECT_FALSE(client.has_value()) << *client;
    EXPECT_FALSE(PeerIsCurrentUser(s.get()));
  }
}

// A program run as `uid` (setpriv, which needs root).
ProcessOutcome runAs(uid_t uid, std::vector<std::string> argv) {
  ProcessOptions o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  o.args.insert(o.args.end(), argv.begin(), argv.end());
  o.timeout = std::chrono::seconds(120);
  return RunProcessOutput(o);
}

TEST(SocketOwnerTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    // The kernel's own answer: the owner of a client that another user's program holds open.
    {
      int port = 0;
      UniqueFD l = listenOn(e, &port);
      ASSERT_TRUE(l.ok());
      proc::SpawnOptions o;
      o.path = "/usr/bin/setpriv";
      o.argv = {o.path, "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c",
                "import socket,sys\n"
                "s=socket.create_connection(('" + std::string(e.connect) + "'," + std::to_string(port) + "))\n"
                "print('connected',flush=True)\nsys.stdin.read()\n"};
      o.stdin_mode = proc::Stdio::kPipe;
      o.stderr_mode = proc::Stdio::kInherit;
      auto spawned = proc::Spawn(o);
      ASSERT_TRUE(spawned) << spawned.error().text();
      auto child = std::make_unique<proc::Child>(std::move(*spawned));
      std::string line;
      ASSERT_EQ(testing::readReadyLine(*child, line, "the other user's client"), "");
      UniqueFD s = acceptOne(l.get());
      ASSERT_TRUE(s.ok());
      auto owner = ClientEndOwner(s.get());
      ASSERT_TRUE(owner.has_value()) << owner.error().text();
      EXPECT_EQ(*owner, kOtherUser);
      EXPECT_FALSE(PeerIsCurrentUser(s.get()));
      testing::stopChild(child);
    }
    // A server that admits only this user's programs: curl run by this user gets the answer,
    // the same curl run as the other user a connection closed before any answer (an empty
      // reply or a reset, as the closing meets its request).
    {
      int port = 0;
      UniqueFD l = listenOn(e, &port);
      ASSERT_TRUE(l.ok());
      std::vector<UniqueFD> ls;
      ls.push_back(std::move(l));
      StreamServerOptions so;
      so.admit = [](const StreamConnInfo& c) { return PeerIsCurrentUser(c.fd); };
      auto server = StreamServer::Serve(std::move(ls), so, [](const ProxyRequest&, ProxyResponseWriter& w) {
        (void)w.Write("hello from the server\n");
      });
      ASSERT_TRUE(server) << server.error().text();
      const std::string host = e.clientFamily == AF_INET6 ? std::string("[") + e.connect + "]" : e.connect;
      const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
      ProcessOptions mine;
      mine.program = "/usr/bin/curl";
      mine.args = {"-q", "-sS", "--max-time", "60", url};
      mine.timeout = std::chrono::seconds(120);
      auto ours = RunProcessOutput(mine);
      EXPECT_TRUE(ours.status) << ours.output;
      EXPECT_EQ(ours.output, "hello from the server\n");
      auto theirs = runAs(kOtherUser, {"/usr/bin/curl", "-q", "-sS", "--max-time", "60", url});
      EXPECT_FALSE(theirs.status);
      EXPECT_EQ(theirs.output.find("hello"), std::string::npos) << theirs.output;
    }
  }
}

TEST(SocketOwnerTest, TheHoldingGroupIsFoundWhileProcessesComeAndGo) {
  quarnel::testing::SilentListener listener;
  const int port = listener.port();
  auto inode = ListeningInodeIPv4Loopback(port);
  ASSERT_TRUE(inode.has_value()) << inode.error().text();
  ASSERT_NE(*inode, 0u);

  // Short-lived children, started and reaped all along: the scan meets processes whose files
  // stop being readable between their opening and their reading.
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([&] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      while (!stop.load()) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
      }
    });
  }
  constexpr int kScans = 1000;
  int found = 0;
  int elsewhere = 0;
  std::string thrown;
  try {
    for (int i = 0; i < kScans; ++i) {
      if (ProcessGroupHoldsSocket(::getpgrp(), *inode)) ++found;
      if (ProcessGroupHoldsSocket(1 << 22, *inode)) ++elsewhere;  // above pid_max: no such group
    }
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(thrown, "");
  EXPECT_EQ(found, kScans);
  EXPECT_EQ(elsewhere, 0);
}

}  // namespace
}  // namespace quarnel::net
