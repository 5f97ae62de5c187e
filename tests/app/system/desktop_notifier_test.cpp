// The desktop notifier against a private session bus with a fake notification server, and
// without any bus or server.
#include "app/system/desktop_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/support/session_bus.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;

// Collects the notifier's warnings.
struct WarningLog {
  // The callback captures this object, so a log must outlive the notifier that holds its sink. The
  // tests declare the log first, and reverse destruction then ends the notifier before the log.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  // Returns a copy made under the lock, so a test can index the lines while the notifier's thread
  // may still add more.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Waits until the notifier has handled n toasts; its statistics then.
DesktopNotifierStats waitHandled(DesktopNotifier& n, uint64_t count) {
  // The wait is bounded: after 60 seconds the current statistics are returned as they are, and a
  // stuck notifier shows up as a failed expectation in the caller instead of a hanging test.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (n.stats().handled() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return n.stats();
}

json toast(std::string title, std::string content, std::string level) {
  return {{"title", title}, {"content", content}, {"level", level}, {"sourceType", "system"}};
}

TEST(DesktopNotifierText, BodyEscapesAndUrgency) {
  // Only &, < and > are escaped, as the body may be read as markup. Double quotes and non-ASCII
  // text pass unchanged.
  EXPECT_EQ(desktopNotificationBody("a <b> & \"c\" 中"), "a &lt;b&gt; &amp; \"c\" 中");
  // Only "error" and "urgent" give 2 (critical). An empty or unknown level falls back to 1
  // (normal), like "info".
  const std::vector<std::pair<std::string, int>> cases = {
      {"info", 1}, {"success", 1}, {"warning", 1}, {"error", 2}, {"urgent", 2}, {"", 1}, {"other", 1}};
  for (const auto& [level, urgency] : cases) EXPECT_EQ(desktopNotificationUrgency(level), urgency) << level;
}

TEST(DesktopNotifier, PostsEachToastAsOneNotifyCall) {
  QUARNEL_REQUIRE_SESSION_BUS_TOOLS();
  auto bus = PrivateSessionBus::Start(true);
  ASSERT_TRUE(bus) << bus.error().text();
  WarningLog warnings;
  DesktopNotifier notifier({.warn = warnings.sink(), .busAddress = (*bus)->address()});
  notifier.Post(toast("Build done", "3 <files> & more", "success"));
  notifier.Post(toast("Disk", "almost full", "urgent"));
  const auto calls = (*bus)->waitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["appName"], "Quarnel");
  // In the notification protocol 0 means a new notification that replaces none, and the timeout of
  // -1 below leaves the expiry to the server.
  EXPECT_EQ(calls[0]["replacesId"], 0);
  EXPECT_EQ(calls[0]["summary"], "Build done");
  EXPECT_EQ(calls[0]["body"], "3 &lt;files&gt; &amp; more");
  EXPECT_EQ(calls[0]["actions"], json::array());
  EXPECT_EQ(calls[0]["hints"], json({{"urgency", 1}}));
  // The protocol wants the urgency as a byte. The JSON number above would look the same for any
  // integer type, so the wire type is checked on its own.
  EXPECT_EQ(calls[0]["hintTypes"]["urgency"], "Byte");
  EXPECT_EQ(calls[0]["timeout"], -1);
  EXPECT_EQ(calls[1]["summary"], "Disk");
  EXPECT_EQ(calls[1]["hints"]["urgency"], 2);
  // The server can record a call before the notifier has counted its reply, so the count is
  // awaited rather than read at once.
  EXPECT_EQ(waitHandled(notifier, 2).delivered, 2u);
  EXPECT_TRUE(warnings.get().empty());
}

TEST(DesktopNotifier, WithoutABusOneWarningAndAnAttemptAtMostEveryMinute) {
  // The clock moves only through Advance, so all ten toasts fall into the same minute however
  // slowly the test runs.
  FakeClock clock(std::chrono::system_clock::now());
  WarningLog warnings;
  DesktopNotifier notifier(
      {.clock = &clock, .warn = warnings.sink(), .busAddress = "unix:path=/nonexistent/quarnel-no-bus"});
  for (int i = 0; i < 10; ++i) notifier.Post(toast("t" + std::to_string(i), "c", "info"));
  // Failed and skipped toasts both count as handled: 1 attempt + 9 skipped = 10.
  auto stats = waitHandled(notifier, 10);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.skipped, 9u);
  const auto lines = warnings.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasPrefix(lines[0], "desktop notifications unavailable: no session bus: ")) << lines[0];
  EXPECT_TRUE(HasSuffix(lines[0], "; notifications stay in the window and the notification log")) << lines[0];

  // A minute later the next toast tries again; the failure is not reported twice.
  clock.Advance(61s);
  notifier.Post(toast("again", "c", "info"));
  stats = waitHandled(notifier, 11);
  EXPECT_EQ(stats.failed, 2u);
  EXPECT_EQ(warnings.get().size(), 1u);
}

TEST(DesktopNotifier, AFailedToastCountsAsHandledOnlyAfterItsWarning) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied, and so can the lambda that captures it by value; a plain future
  // could only be moved.
  std::shared_future<void> released = release.get_future().share();
  DesktopNotifier notifier({.warn = [&, released](std::string_view) {
                              // A promise can be set only once and a second call would throw, so
                              // this test must cause just one warning.
                              entered.set_value();
                              released.wait();
                            },
                            .busAddress = "unix:path=/nonexistent/quarnel-no-bus"});
  notifier.Post(toast("t", "c", "info"));
  entered.get_future().wait();
  // The warning is being given: the toast is not handled yet.
  EXPECT_EQ(notifier.stats().handled(), 0u);
  // The check before this is an EXPECT, so the callback is released even when it fails. An early
  // return would destroy the notifier while its callback still waits.
  release.set_value();
  EXPECT_EQ(waitHandled(notifier, 1).failed, 1u);
}

TEST(DesktopNotifier, AMissingServerWarnsAgainOnlyAfterASuccess) {
  QUARNEL_REQUIRE_SESSION_BUS_TOOLS();
  // The bus runs but nobody owns the notification service: connecting works, and the Notify call
  // itself is answered with an error.
  auto bus = PrivateSessionBus::Start(false);
  ASSERT_TRUE(bus) << bus.error().text();
  FakeClock clock(std::chrono::system_clock::now());
  WarningLog warnings;
  DesktopNotifier notifier({.clock = &clock, .warn = warnings.sink(), .busAddress = (*bus)->address()});

  notifier.Post(toast("first", "c", "info"));
  waitHandled(notifier, 1);
  auto lines = warnings.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << lines[0];

  ASSERT_TRUE((*bus)->startNotificationServer());
  // Without this step the second toast would still fall within the minute after the failure and be
  // skipped.
  clock.Advance(61s);
  notifier.Post(toast("second", "c", "info"));
  EXPECT_EQ(waitHandled(notifier, 2).delivered, 1u);
  ASSERT_EQ((*bus)->waitCalls(1).size(), 1u);

  (*bus)->stopNotificationServer();
  // No clock step is needed here: the pause follows a failure, and the last attempt succeeded.
  notifier.Post(toast("third", "c", "info"));
  auto stats = waitHandled(notifier, 3);
  EXPECT_EQ(stats.failed, 2u);
  // The success in between armed the warning again, so the first and third toasts each gave one.
  EXPECT_EQ(stats.warnings, 2u);
  EXPECT_EQ(warnings.get().size(), 2u);
}

TEST(DesktopNotifier, TheOutcomeOfAToastIsAwaitedByItsNumber) {
  QUARNEL_REQUIRE_SESSION_BUS_TOOLS();
  auto bus = PrivateSessionBus::Start(false);
  ASSERT_TRUE(bus) << bus.error().text();
  FakeClock clock(std::chrono::system_clock::now());
  DesktopNotifier notifier({.clock = &clock, .busAddress = (*bus)->address()});
  // Numbers start at 1, which leaves 0 free to mean that nothing was posted or, after Stop, that a
  // toast was not queued.
  EXPECT_EQ(notifier.lastPosted(), 0u);

  // No server: not shown, with the bus's reason; a toast within the minute after is not tried
  // and answers the same reason.
  const uint64_t first = notifier.Post(toast("first", "c", "info"));
  EXPECT_EQ(first, 1u);
  auto missed = notifier.WaitHandled(first, 60s);
  ASSERT_TRUE(missed.has_value());
  EXPECT_FALSE(missed->delivered);
  EXPECT_NE(missed->reason.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << missed->reason;
  auto skipped = notifier.WaitHandled(notifier.Post(toast("second", "c", "info")), 60s);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->delivered);
  EXPECT_EQ(skipped->reason, missed->reason);

  // With the server: shown.
  ASSERT_TRUE((*bus)->startNotificationServer());
  clock.Advance(61s);
  const uint64_t third = notifier.Post(toast("third", "c", "info"));
  EXPECT_EQ(third, notifier.lastPosted());
  auto shown = notifier.WaitHandled(third, 60s);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->delivered);
  EXPECT_EQ(shown->reason, "");

  // After Stop nothing is queued and a wait for a later number ends at once without an answer.
  notifier.Stop();
  EXPECT_EQ(notifier.Post(toast("late", "c", "info")), 0u);
  EXPECT_FALSE(notifier.WaitHandled(third + 1, 60s).has_value());
}

TEST(DesktopNotifier, AFullQueueDropsItsOldestToasts) {
  QUARNEL_REQUIRE_SESSION_BUS_TOOLS();
  auto bus = PrivateSessionBus::Start(true);
  ASSERT_TRUE(bus) << bus.error().text();
  DesktopNotifier notifier({.busAddress = (*bus)->address(), .queueLimit = 2, .callTimeout = 30s});
  // The server holds the first call, so the thread is busy while the rest arrive.
  notifier.Post(toast("slow", "c", "info"));
  // Once the server has the first call, that toast has left the queue and takes none of its two
  // places.
  ASSERT_EQ((*bus)->waitCalls(1).size(), 1u);
  // With room for two, t1 and t2 wait; t3 pushes out t1, t4 pushes out t2 and t5 pushes out t3.
  // That leaves t4 and t5, with three dropped.
  for (int i = 1; i <= 5; ++i) notifier.Post(toast("t" + std::to_string(i), "c", "info"));
  const auto calls = (*bus)->waitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["summary"], "t4");
  EXPECT_EQ(calls[2]["summary"], "t5");
  const auto stats = waitHandled(notifier, 3);
  EXPECT_EQ(stats.dropped, 3u);
  EXPECT_EQ(stats.delivered, 3u);
}

}  // namespace
}  // namespace quarnel::app
