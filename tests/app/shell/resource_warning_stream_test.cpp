// A resource warning of the staged-file maintenance travels from the engine through the
// application object's paced queue to a client of the headless shell's event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr uint64_t kGiB = 1ULL << 30;

// Order matters here: the shell serves and a client is subscribed before startup makes the engine,
// so the warning of the first pass has a stream to arrive on.
TEST(ResourceWarningStream, TheFirstPassDiskWarningReachesTheEventStream) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  WriteFileOrDie(tmp.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
  FakeClock clock(std::chrono::system_clock::now());
  engine::EngineHooks hooks;
  hooks.file_maintenance.clock = &clock;
  // The first value is the free space and the second the total: 3 of 100 GiB is 3.0%, under both
  // the 5 GiB and the 5% limit that the message names.
  hooks.file_maintenance.diskSpace = [](const std::string&) -> Result<DiskSpace> {
    return DiskSpace{3 * kGiB, 100 * kGiB};
  };
  // The factory holds tmp and hooks by reference, so both are declared before the app and outlive
  // it.
  auto app = NewApp("", {}, AppOptions{[&](std::string, EventSink* sink) {
    return engine::New(tmp.Sub("base"), sink, hooks);
  }});
  HeadlessShellOptions options;
  options.frontend_dir = tmp.Sub("frontend");
  auto shell = HeadlessShell::Start(options, app->Bindings());
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*shell)->port());

  const std::string marker = "event: notification-bridge:toast\ndata: ";
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base + "/events";
    req.timeout = 120s;
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    std::string seen;
    (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
      // A chunk may end anywhere, even inside the marker, so the search runs over all the text so
      // far. Returning false ends the request once a blank line closes the event.
      seen.append(chunk);
      size_t at = seen.find(marker);
      return at == std::string::npos || seen.find("\n\n", at) == std::string::npos;
    });
    return seen;
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*shell)->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ((*shell)->EventStreams(), 1u);

  app->startup(shell->get());  // makes the engine, whose maintenance runs its first pass
  // Blocks until the callback stops the request or its 120 seconds run out; in the latter case the
  // marker check below prints what did arrive.
  const std::string seen = reader.get();
  const size_t at = seen.find(marker);
  ASSERT_NE(at, std::string::npos) << seen;
  const size_t begin = at + marker.size();
  auto payload = ParseJSON(seen.substr(begin, seen.find("\n\n", begin) - begin));
  ASSERT_TRUE(payload) << seen;
  ASSERT_TRUE(payload->is_object());
  // The exact count makes an added field fail here, even though the checks below would pass.
  EXPECT_EQ(payload->size(), 6u) << payload->dump();
  EXPECT_EQ((*payload)["title"], "Quarnel资源提醒");
  EXPECT_EQ((*payload)["content"], "磁盘剩余3.00GiB（3.0%），低于5GiB或5%。");
  EXPECT_EQ((*payload)["level"], "warning");
  EXPECT_EQ((*payload)["sourceType"], "system");
  EXPECT_EQ((*payload)["sourceAppName"], "Quarnel");
  EXPECT_TRUE(ParseRFC3339((*payload)["createdAt"].get<std::string>()).has_value());

  // The app was given a bare pointer to the shell, so it stops before the shell closes.
  app->shutdown();
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
