// Which process group holds a listening socket, found through /proc while processes start and
// end around the scan.
#include "base/net/socket_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace quarnel::net {
namespace {

// A loopback socket listening on a free port; its port, or 0.
int listenOnLoopback(UniqueFD& fd) {
  fd = UniqueFD(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

TEST(SocketOwnerTest, TheHoldingGroupIsFoundWhileProcessesComeAndGo) {
  UniqueFD fd;
  const int port = listenOnLoopback(fd);
  ASSERT_GT(port, 0);
  auto inode = ListeningInodeIPv4Loopback(port);
  ASSERT_TRUE(inode.has_value()) << inode.error().text();
  ASSERT_NE(*inode, 0u);

  // Short-lived children, started and reaped all along: the scan meets processes whose files
  // stop being readable between their opening and their reading.
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      while (!stop.load()) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
      }
    });
  }
  constexpr int kScans = 300;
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
