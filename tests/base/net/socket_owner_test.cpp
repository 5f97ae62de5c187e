// Which process group holds a listening socket, found through /proc while processes start and
// end around the scan.
#include "base/net/socket_owner.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "testlib/loopback_port.h"

extern char** environ;

namespace quarnel::net {
namespace {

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
