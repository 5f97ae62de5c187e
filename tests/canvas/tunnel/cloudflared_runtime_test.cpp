#include "canvas/tunnel/cloudflared_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/fake_cloudflared.h"
#include "testlib/test_support.h"

namespace quarnel::mcp {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFakeCloudflared;

constexpr const char* kToken = "eyJhIjoiYWJjIiwidCI6IjEyMyJ9.tok+/=_~-";

// Waits up to 20 s for a file to have content.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    std::string s = ReadFileOrEmpty(path);
    if (!TrimSpace(s).empty()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits up to 20 s for the process to be gone.
bool waitGone(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class CloudflaredRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::EnableSubreaper();
    binary = tmp.Sub("cloudflared");
    WriteFakeCloudflared(binary);
  }

  TempDir tmp;
  std::string binary;
};

TEST(CloudflaredOutputTest, LastLineAndBoundedRing) {
  struct LineCase {
    std::string output, fallback, want;
  };
  const std::vector<LineCase> lines = {
      {"a\nb\n", "x", "b"},
      {"a\n  last one  \n \n\t\n", "x", "last one"},
      {"  \n\n", " exit status 1 ", "exit status 1"},
      {"", "", ""},
  };
  for (const auto& c : lines) EXPECT_EQ(canvasCloudflareLastLine(c.output, c.fallback), c.want) << c.output;

  canvasCloudflareOutputRing ring(16);
  ring.Append("first line\n");
  EXPECT_EQ(ring.Contents(), "first line\n");
  ring.Append("second\nthird\n");  // 24 bytes in all: the oldest go, with the broken line
  EXPECT_EQ(ring.Contents(), "second\nthird\n");
  std::string big(100, 'z');
  big += "\nend";
  ring.Append(big);
  EXPECT_EQ(ring.Contents(), "end");
}

TEST_F(CloudflaredRuntimeTest, TheTokenTravelsInTheEnvironmentOnly) {
  ScopedEnv record("FAKE_CLOUDFLARED_RECORD", tmp.Sub("record"));
  ScopedEnv stale("TUNNEL_TOKEN", "stale-token-from-the-parent");
  ScopedEnv color("NO_COLOR", "0");
  auto rt = canvasCloudflareRuntime::Start(binary, kToken);
  ASSERT_TRUE(rt.has_value()) << rt.error().text();
  std::jthread watcher([r = *rt](std::stop_token stop) { (void)r->Watch(stop); });

  const std::string rec = waitForFile(tmp.Sub("record"));
  EXPECT_EQ(rec, fmt::format("tunnel\n--no-autoupdate\nrun\n--\nTUNNEL_TOKEN={}\nNO_COLOR=1\nPID={}\n", kToken, (*rt)->pid()));
  // The fake execs its last program right after writing the record; while the kernel swaps
  // the image the command line reads empty for a moment.
  std::string cmdline;
  for (int i = 0; i < 100 && cmdline.empty(); ++i) {
    cmdline = ReadFileOrEmpty(fmt::format("/proc/{}/cmdline", (*rt)->pid()));
    if (cmdline.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(kToken), std::string::npos);
  EXPECT_EQ(::getpgid((*rt)->pid()), (*rt)->pid());  // a process group of its own

  (*rt)->Cancel();
  watcher.join();
  EXPECT_TRUE((*rt)->Exited());
}

TEST_F(CloudflaredRuntimeTest, HowTheProcessEnded) {
  struct Case {
    const char* mode;
    bool cancel;
    bool wantOk;
    std::string wantWait;
    std::string wantLastLine;
  };
  const std::vector<Case> cases = {
      {"fail", false, false, "exit status 1", "ERR Unauthorized: Invalid tunnel secret"},
      {"exit0", false, true, "", "INF Tunnel server stopped"},
      {"sleep", true, false, "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_CLOUDFLARED_MODE", c.mode);
    auto rt = canvasCloudflareRuntime::Start(binary, kToken);
    ASSERT_TRUE(rt.has_value()) << rt.error().text();
    if (c.cancel) (*rt)->Cancel();
    CanvasCloudflareExit exit = (*rt)->Watch({});
    EXPECT_EQ(exit.canceled, c.cancel);
    EXPECT_EQ(exit.wait.has_value(), c.wantOk);
    if (!c.wantOk) {
      EXPECT_EQ(exit.wait.error().text(), c.wantWait);
    }
    EXPECT_EQ(canvasCloudflareLastLine(exit.output, ""), c.wantLastLine);
    EXPECT_TRUE((*rt)->WaitCompleted());
  }
}

TEST_F(CloudflaredRuntimeTest, StopWaitsForTheWholeGroup) {
  // A member that ignores the terminate signal ends only with the forced kill of the group.
  {
    ScopedEnv mode("FAKE_CLOUDFLARED_MODE", "trapterm");
    ScopedEnv child("FAKE_CLOUDFLARED_CHILD_PID", tmp.Sub("member.pid"));
    auto rt = canvasCloudflareRuntime::Start(binary, kToken);
    ASSERT_TRUE(rt.has_value()) << rt.error().text();
    std::jthread watcher([r = *rt](std::stop_token stop) { (void)r->Watch(stop); });
    const pid_t member = std::stoi(waitForFile(tmp.Sub("member.pid")));
    ASSERT_TRUE(proc::SignalGroup((*rt)->pid(), SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(processAlive(member));
    EXPECT_FALSE((*rt)->WaitCompleted());
    // The wait's own time-out passes, the group is killed, and the stop completes.
    EXPECT_TRUE(waitForCanvasCloudflareRuntimeStop(*rt, std::chrono::milliseconds(200), std::chrono::seconds(10)));
    EXPECT_TRUE(waitGone(member));
  }
  // A process that left the group keeps the output open: the stop does not complete.
  {
    ScopedEnv mode("FAKE_CLOUDFLARED_MODE", "escape");
    ScopedEnv child("FAKE_CLOUDFLARED_CHILD_PID", tmp.Sub("escaped.pid"));
    auto rt = canvasCloudflareRuntime::Start(binary, kToken);
    ASSERT_TRUE(rt.has_value()) << rt.error().text();
    std::jthread watcher([r = *rt](std::stop_token stop) { (void)r->Watch(stop); });
    const pid_t escaped = std::stoi(waitForFile(tmp.Sub("escaped.pid")));
    (*rt)->Cancel();
    Status st = waitForCanvasCloudflareRuntimeStop(*rt, std::chrono::milliseconds(200), std::chrono::milliseconds(200));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), kCanvasCloudflareNotClosed);
    EXPECT_FALSE((*rt)->Exited());
    ::kill(escaped, SIGKILL);
    watcher.join();  // the output closes with the escaped process
    EXPECT_TRUE((*rt)->Exited());
  }
  // No runtime: done at once.
  EXPECT_TRUE(waitForCanvasCloudflareRuntimeStop(nullptr, std::chrono::milliseconds(0)));
}

TEST_F(CloudflaredRuntimeTest, AStartThatCannotRunFails) {
  auto rt = canvasCloudflareRuntime::Start(tmp.Sub("missing/cloudflared"), kToken);
  ASSERT_FALSE(rt.has_value());
  EXPECT_NE(rt.error().text().find("fork/exec"), std::string::npos) << rt.error().text();
}

}  // namespace
}  // namespace quarnel::mcp
