// The fixed MCP port and its listeners, with real listening processes: another program holds
// the port and is left alone; a free port lists nobody; the preview range stops at 65535.
#include "canvas/mcp/port_listeners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "port_holder.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {
namespace {

TEST(CanvasPortListeners, AnotherProgramKeepsThePort) {
  REQUIRE_COMPONENT(PortToolsUnavailable());
  const int port = FreeLoopbackPort();
  auto holder = PortHolder::Python(port);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();

  auto pids = canvasListenerPIDs(port);
  ASSERT_TRUE(pids.has_value()) << pids.error().text();
  EXPECT_EQ(*pids, std::vector<int>{holder->pid()});
  EXPECT_FALSE(canvasProcessLooksLikeQuarnel(holder->pid()));
  EXPECT_TRUE(canvasKillPortListeners(port).empty());

  auto listener = listenCanvasMCPFixedLocal(port);
  ASSERT_FALSE(listener.has_value());
  EXPECT_TRUE(listener.error().HasCode("MCP_PORT_IN_USE"));
  EXPECT_EQ(listener.error().text(), "Canvas 本地 MCP 固定端口 " + std::to_string(port) + " 已被其他程序占用");
  auto inUse = asCanvasPortInUseError(Error::Wrap("start: ", listener.error()));
  ASSERT_TRUE(inUse.has_value()) << "found also when wrapped";
  EXPECT_EQ(inUse->Port, port);
  EXPECT_EQ(inUse->PIDs, std::vector<int>{holder->pid()});
  EXPECT_TRUE(holder->Running()) << "another program is never ended";
}

// Two profiles of one program: a copy of this executable under another HOME holds the port.
// It is not a stale copy of this one: it keeps running and this start reports the port taken,
// as for any other program. The same executable under this HOME is a stale copy.
TEST(CanvasPortListeners, AnotherProfileOfThisProgramKeepsThePort) {
  REQUIRE_COMPONENT(PortToolsUnavailable());
  quarnel::testing::TempDir otherHome;
  const int port = FreeLoopbackPort();
  auto other = PortHolder::SelfCopy(port, otherHome.path());
  ASSERT_TRUE(other.has_value()) << other.error().text();
  // Listening before it is looked at: lsof lists it once its listener is up.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       canvasListenerPIDs(port).value_or(std::vector<int>{}).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(canvasProcessLooksLikeQuarnel(other->pid()));
  EXPECT_FALSE(canvasProcessIsStaleCopy(other->pid()));
  EXPECT_TRUE(canvasKillPortListeners(port).empty());
  auto listener = listenCanvasMCPFixedLocal(port);
  ASSERT_FALSE(listener.has_value());
  EXPECT_TRUE(listener.error().HasCode("MCP_PORT_IN_USE"));
  auto inUse = asCanvasPortInUseError(listener.error());
  ASSERT_TRUE(inUse.has_value());
  EXPECT_EQ(inUse->PIDs, std::vector<int>{other->pid()});
  EXPECT_TRUE(other->Running()) << "another profile's copy is never ended";

  auto same = PortHolder::SelfCopy(FreeLoopbackPort());
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_TRUE(canvasProcessIsStaleCopy(same->pid()));
}

TEST(CanvasPortListeners, FreePortListsNobodyAndBinds) {
  REQUIRE_COMPONENT(PortToolsUnavailable());
  const int port = FreeLoopbackPort();
  auto pids = canvasListenerPIDs(port);
  ASSERT_TRUE(pids.has_value()) << pids.error().text();
  EXPECT_TRUE(pids->empty());
  auto listener = listenCanvasMCPFixedLocal(port);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  EXPECT_EQ(listener->port(), port);
  // Our own listener shows up, and this process is never among the ended ones.
  auto own = canvasListenerPIDs(port);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, std::vector<int>{::getpid()});
  EXPECT_TRUE(canvasProcessLooksLikeQuarnel(::getpid()));
  EXPECT_TRUE(canvasKillPortListeners(port).empty());
}

TEST(CanvasPortListeners, PortInUseTexts) {
  EXPECT_EQ(canvasPortInUseError{}.text(), "Canvas 本地 MCP 固定端口已被占用");
  EXPECT_EQ((canvasPortInUseError{-1, {}}).text(), "Canvas 本地 MCP 固定端口已被占用");
  EXPECT_FALSE(asCanvasPortInUseError(Error("MCP_PORT_IN_USE", "text only")).has_value());
  auto joined = Error::Join({Error("other"), canvasPortInUseError{7, {3, 4}}.toError()});
  auto found = asCanvasPortInUseError(joined);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->PIDs, (std::vector<int>{3, 4}));
}

TEST(CanvasPortListeners, KillingAGoneProcessSucceeds) {
  auto child = proc::Spawn(proc::SpawnOptions{.path = "true", .argv = {"true"}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  const int pid = child->pid();
  ASSERT_TRUE(child->Wait().has_value());
  EXPECT_TRUE(killCanvasPID(pid).has_value());
}

TEST(CanvasPortListeners, PreviewRangeStopsAt65535) {
  // Hold what we can of 65530-65535; whatever we cannot hold is taken by someone else.
  std::vector<net::TcpListener> held;
  for (int p = 65530; p <= 65535; ++p) {
    if (auto l = net::TcpListener::Listen("127.0.0.1", p)) held.push_back(std::move(*l));
  }
  auto none = listenCanvasLocal(65530);
  ASSERT_FALSE(none.has_value()) << "bound " << none->port();
  EXPECT_EQ(none.error().text(), "Canvas 本地 MCP 没有可用端口");

  // The first free port of the range from the base.
  const int base = FreeLoopbackPort();
  auto taken = net::TcpListener::Listen("127.0.0.1", base);
  ASSERT_TRUE(taken.has_value());
  auto next = listenCanvasLocal(base);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_GT(next->port(), base);
  EXPECT_LT(next->port(), base + 20);
}

}  // namespace
}  // namespace quarnel::mcp::testing
