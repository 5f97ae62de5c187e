// A local delivery of the engine's notification bridge reaches a client of the headless
// shell's event stream as "notification-bridge:toast" and the session bus's notification
// server as one Notify call; without a session bus the event still arrives and the program's
// log has one warning.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "app/support/session_bus.h"
#include "app/support/test_shell.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/support/resource_warning.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kToastMarker = "event: notification-bridge:toast\ndata: ";

bool IsResourceWarningEvent(const std::string& event) {
  auto payload = ParseJSON(event.substr(std::string_view(kToastMarker).size()));
  return payload && quarnel::testing::IsResourceWarning(*payload);
}

// The program with its engine in `tmp`, the headless shell, and a reader of its event
// stream that returns once a toast has come.
struct RunningProgram {
  explicit RunningProgram(TempDir& tmp)
      : home("HOME", tmp.Sub("home")), dataHome("XDG_DATA_HOME", tmp.Sub("home/.local/share")) {
    WriteFileOrDie(tmp.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
    app = NewApp("", {}, AppOptions{[&tmp](std::string, EventSink* sink) { return engine::New(tmp.Sub("base"), sink); }});
    HeadlessShellOptions options;
    options.frontend_dir = tmp.Sub("frontend");
    auto started = HeadlessShell::Start(options, app->Bindings());
    if (!started) throw std::runtime_error(started.error().text());
    shell = std::move(*started);
    logShell = std::make_unique<TestShell>(shell.get());
    reader = std::async(std::launch::async, [this] {
      net::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(shell->port()) + "/events";
      req.timeout = 120s;
      req.headers.Set(kShellTokenHeader, shell->token());
      std::string seen;
      std::string ours;
      (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
        seen.append(chunk);
        // Toasts other than the program's own resource warnings (a nearly full disk on the
        // test machine) end the read.
        for (size_t at; (at = seen.find(kToastMarker)) != std::string::npos;) {
          const size_t end = seen.find("\n\n", at);
          if (end == std::string::npos) return true;
          std::string event = seen.substr(at, end + 2 - at);
          seen.erase(0, end + 2);
          if (!IsResourceWarningEvent(event)) {
            ours = std::move(event);
            return false;
          }
        }
        return true;
      });
      return ours;
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (shell->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  ~RunningProgram() {
    app->shutdown();
    shell->Close();
  }

  // Delivers one notification over the bridge's local channel.
  void deliverLocal(const std::string& title, const std::string& content) {
    auto eng = app->requireEngine();
    ASSERT_TRUE(eng) << eng.error().text();
    auto& bridge = *(*eng)->NotificationBridge;
    notify_bridge::NotificationSendRequest request;
    request.Title = title;
    request.Content = content;
    request.Level = "error";
    notify_bridge::notificationFeatureRecord feature;
    feature.SourceType = "qnapp";
    feature.SourceAppID = "app1";
    const auto local = bridge.settingsPersisted().Channels.at(0);
    ASSERT_EQ(local.ID, "local");
    ASSERT_TRUE(bridge.deliverChannel(true, local, request, feature));
  }

  // The toast's payload as the stream carried it.
  json streamedToast() {
    const std::string seen = reader.get();
    const size_t at = seen.find(kToastMarker);
    if (at == std::string::npos) return nullptr;
    const size_t begin = at + std::string_view(kToastMarker).size();
    auto payload = ParseJSON(seen.substr(begin, seen.find("\n\n", begin) - begin));
    return payload ? *payload : json(nullptr);
  }

  ScopedEnv home;
  ScopedEnv dataHome;
  std::unique_ptr<App> app;
  std::unique_ptr<HeadlessShell> shell;
  // What the program is started with: the headless shell, with the program's log lines recorded.
  std::unique_ptr<TestShell> logShell;
  std::future<std::string> reader;
};

TEST(DesktopNotifications, ALocalDeliveryReachesTheStreamAndTheNotificationServer) {
  QUARNEL_REQUIRE_SESSION_BUS_TOOLS();
  auto bus = PrivateSessionBus::Start(true);
  ASSERT_TRUE(bus) << bus.error().text();
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  TempDir tmp;
  RunningProgram program(tmp);
  ASSERT_EQ(program.shell->EventStreams(), 1u);
  program.app->startup(program.logShell.get());
  program.deliverLocal("Backup finished", "12 files <copied> & checked");

  const json toast = program.streamedToast();
  ASSERT_TRUE(toast.is_object());
  EXPECT_EQ(toast["title"], "Backup finished");
  EXPECT_EQ(toast["content"], "12 files <copied> & checked");
  EXPECT_EQ(toast["level"], "error");
  EXPECT_EQ(toast["sourceAppId"], "app1");

  // The program's own resource warnings (a nearly full disk on the test machine) may come too.
  std::vector<json> ours;
  for (size_t n = 1; n <= 4 && ours.empty(); ++n) {
    const auto calls = (*bus)->waitCalls(n);
    if (calls.size() < n) break;
    ours.clear();
    for (const auto& c : calls)
      if (c["summary"] != "Quarnel资源提醒") ours.push_back(c);
  }
  ASSERT_EQ(ours.size(), 1u) << json(ours).dump();
  EXPECT_EQ(ours[0]["appName"], "Quarnel");
  EXPECT_EQ(ours[0]["summary"], "Backup finished");
  EXPECT_EQ(ours[0]["body"], "12 files &lt;copied&gt; &amp; checked");
  EXPECT_EQ(ours[0]["hints"]["urgency"], 2);
}

TEST(DesktopNotifications, WithoutASessionBusTheEventArrivesAndOneWarningIsLogged) {
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-no-bus");
  TempDir tmp;
  RunningProgram program(tmp);
  ASSERT_EQ(program.shell->EventStreams(), 1u);
  program.app->startup(program.logShell.get());
  program.deliverLocal("First", "one");
  program.deliverLocal("Second", "two");
  const json toast = program.streamedToast();
  ASSERT_TRUE(toast.is_object());
  EXPECT_EQ(toast["title"], "First");
  // The notifier has tried once by the time the second toast is skipped; wait for the line.
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto notifierLines = [&] {
    std::vector<std::string> out;
    for (const auto& w : program.logShell->Warnings()) {
      if (HasPrefix(w, "desktop notifications unavailable: ")) out.push_back(w);
    }
    return out;
  };
  while (notifierLines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  program.deliverLocal("Third", "three");
  const auto lines = notifierLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasSuffix(lines[0], "; notifications stay in the window and the notification log")) << lines[0];
}

}  // namespace
}  // namespace quarnel::app
