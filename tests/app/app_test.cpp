// The application object: engine creation, locale, window operations, display sleep,
// launch intents and the operation table, driven through a recording shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/launch/open_arguments.h"
#include "app/shell/locale.h"
#include "app/support/test_shell.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "engine/engine.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// An engine factory that hands out empty engines and counts its calls.
struct CountingFactory {
  // Atomic because some tests call ensureEngine from two threads, so the factory may run off the
  // test's own thread.
  std::atomic<int> calls{0};
  // Read at each call, so a test can let creation fail first and succeed later with the same App.
  std::atomic<bool> fail{false};
  std::string last_base = "unset";
  EventSink* last_sink = nullptr;

  // The returned function keeps a pointer to this object. The CountingFactory must therefore
  // outlive the App, which holds when it is declared first.
  EngineFactory Get() {
    return [this](std::string base, EventSink* sink) -> Result<std::unique_ptr<engine::Engine>> {
      // Counted before the failure check, so failed attempts are included in `calls`.
      ++calls;
      last_base = base;
      last_sink = sink;
      if (fail) return Fail("engine exploded");
      return std::make_unique<engine::Engine>();
    };
  }
};

// Starts with no launch id and no import paths. With `sleep` left empty the App uses its own
// display sleep assertion in place of a test one.
std::unique_ptr<App> MakeApp(CountingFactory& f, displaySleepAssertionFactory sleep = {}) {
  return NewApp("", {}, AppOptions{f.Get(), std::move(sleep)});
}

// Holds the first creation open inside the factory while a second caller arrives. Both must
// succeed with a single factory call between them.
TEST(AppEngine, ConcurrentCallersShareOneCreation) {
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, so that a second factory call, if one wrongly happened, could wait on it too and show
  // up as a wrong count.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // Starts as "unset" so that the empty base the App passes on can be told apart from a factory
  // that did not run.
  std::string seen_base = "unset";
  EventSink* seen_sink = nullptr;
  auto app = NewApp("", {}, AppOptions{[&](std::string base, EventSink* sink) -> Result<std::unique_ptr<engine::Engine>> {
    // Only the first call may do this: setting a promise twice throws, which would hide the count
    // the test is after.
    if (calls++ == 0) entered.set_value();
    seen_base = base;
    seen_sink = sink;
    released.wait();
    return std::make_unique<engine::Engine>();
  }});

  auto first = std::async(std::launch::async, [&] { return app->ensureEngine(); });
  // Makes sure the first creation is under way before the second caller starts.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return app->ensureEngine(); });
  // This only makes the overlap likely. A second caller that comes later finds the finished
  // engine, and the test still passes.
  std::this_thread::sleep_for(50ms);  // let the second caller reach the lock
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen_base, "");
  // The App itself is the sink, so events from the engine pass through it on their way to the
  // window.
  EXPECT_EQ(seen_sink, app.get());

  auto eng = app->requireEngine();
  ASSERT_TRUE(eng.has_value());
  EXPECT_NE(eng->get(), nullptr);
  EXPECT_EQ(calls.load(), 1);
}

// A failed creation must not be remembered: later calls try again, and only a success is kept.
TEST(AppEngine, FailedCreationKeepsNothingAndIsRetried) {
  CountingFactory f;
  f.fail = true;
  auto app = MakeApp(f);
  auto a = std::async(std::launch::async, [&] { return app->ensureEngine(); });
  auto b = std::async(std::launch::async, [&] { return app->ensureEngine(); });
  Status ra = a.get();
  Status rb = b.get();
  ASSERT_FALSE(ra.has_value());
  ASSERT_FALSE(rb.has_value());
  EXPECT_EQ(ra.error().text(), "engine exploded");
  EXPECT_EQ(rb.error().text(), "engine exploded");
  int after_failures = f.calls.load();
  // Whether the two callers share one failed attempt or make one each depends on timing. The count
  // is therefore a baseline, not a fixed number.
  EXPECT_GE(after_failures, 1);

  f.fail = false;
  EXPECT_TRUE(app->ensureEngine().has_value());
  // Exactly one new attempt after the failure. The second call below adds none, because the engine
  // now exists.
  EXPECT_EQ(f.calls.load(), after_failures + 1);
  EXPECT_TRUE(app->ensureEngine().has_value());
  EXPECT_EQ(f.calls.load(), after_failures + 1);
}

// The shutdown check comes before the use of an existing engine, so even a ready engine is not
// handed out once the App is closing.
TEST(AppEngine, RefusedAfterShutdownEvenWithAnEngine) {
  CountingFactory f;
  auto app = MakeApp(f);
  ASSERT_TRUE(app->ensureEngine().has_value());
  app->shutdown();
  Status st = app->ensureEngine();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "Quarnel 正在退出");
  EXPECT_FALSE(app->requireEngine().has_value());
  EXPECT_TRUE(app->isShuttingDown());
  EXPECT_EQ(f.calls.load(), 1);
}

// Runs the real engine in a temporary folder instead of an empty one, to see that startup brings a
// service up and shutdown closes it.
TEST(AppEngine, StartupMakesTheEngineAndShutdownClosesIt) {
  TempDir tmp;
  // The engine's first start makes the local bridge database in the home folder.
  ScopedEnv home("HOME", tmp.Sub("home"));
  // Guards `closed`, which the hook may fill from another thread.
  std::mutex mu;
  std::vector<std::string> closed;
  engine::EngineHooks hooks;
  hooks.on_close = [&](std::string_view service) -> Status {
    std::lock_guard lock(mu);
    closed.emplace_back(service);
    return Ok();
  };
  // The Canvas MCP server is configured on a free port, never the fixed default.
  const int mcpPort = quarnel::testing::FreeLoopbackPort();
  // Written before startup, because the server takes its port from this state when it comes up.
  quarnel::testing::WriteFileOrDie(
      tmp.Sub("base/canvas/state.json"),
      R"({"schemaVersion":2,"config":{"enabled":true,"preferredPort":)" + std::to_string(mcpPort) + "}}");
  // Ignores the base the App passes in and uses the temporary folder, so the test stays away from
  // the user's own data.
  auto app = NewApp("", {}, AppOptions{[&](std::string, EventSink* sink) {
    return engine::New(tmp.Sub("base"), sink, hooks);
  }});
  TestShell shell;
  app->startup(&shell);
  auto eng = app->requireEngine();
  ASSERT_TRUE(eng.has_value()) << eng.error().text();
  EXPECT_EQ((*eng)->BaseDir, tmp.Sub("base"));
  EXPECT_TRUE(closed.empty());

  // Start-up brings the Canvas MCP server up on its configured port.
  net::ClientRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(mcpPort) + "/health";
  int status = 0;
  // The server may not answer yet when startup returns. The loop tries every 20 ms for up to 20
  // seconds; a refused connection just leaves the status as it was.
  for (auto until = std::chrono::steady_clock::now() + 20s; status != 200 && std::chrono::steady_clock::now() < until;) {
    if (auto res = net::DoRequest(health)) status = res->status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);

  app->shutdown();
  std::lock_guard lock(mu);
  ASSERT_FALSE(closed.empty());
  // Looks for the name anywhere in the list, so the order in which services close is left open.
  EXPECT_NE(std::find(closed.begin(), closed.end(), "canvas"), closed.end());
  // A resource warning about the test machine's own disk reaches the desktop notifier, which
  // has no session bus here; any other warning is a fault.
  std::vector<std::string> warnings;
  for (const auto& w : shell.warnings)
    if (!w.starts_with("desktop notifications unavailable")) warnings.push_back(w);
  // `front()` on an empty vector would be undefined, but gtest evaluates the streamed text only
  // when the check fails, and then there is an entry.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// startup returns no status, so a failed engine shows up as one logged error. The App stays
// usable, and ensureEngine can still make the engine later.
TEST(AppEngine, StartupFailureIsLoggedAndLaterCallsRetry) {
  CountingFactory f;
  f.fail = true;
  auto app = MakeApp(f);
  TestShell shell;
  app->startup(&shell);
  {
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0], "engine exploded");
  }
  // Events still reach the window without an engine.
  app->Emit("canvas:test", json{{"n", 1}});
  EXPECT_TRUE(shell.WaitEvent("canvas:test").has_value());
  f.fail = false;
  EXPECT_TRUE(app->ensureEngine().has_value());
  app->shutdown();
}

// Events are not queued for a window that does not exist yet: what is emitted before startup is
// lost, as is what comes after shutdown.
TEST(AppEvents, DroppedBeforeStartupAndAfterShutdown) {
  CountingFactory f;
  auto app = MakeApp(f);
  TestShell shell;
  app->Emit("early:event", json::object());
  app->startup(&shell);
  app->Emit("live:event", json{{"k", "v"}});
  auto live = shell.WaitEvent("live:event");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, (json{{"k", "v"}}));
  app->shutdown();
  app->Emit("late:event", json::object());
  std::lock_guard lock(shell.mu);
  for (const auto& [name, payload] : shell.events) {
    EXPECT_NE(name, "early:event");
    EXPECT_NE(name, "late:event");
  }
}

// Only two results are possible in this table. After trimming, text that begins with "en" in any
// case gives "en-US", which is why "English" counts; the rest, including "e", "C.UTF-8", "" and
// "zh-TW", falls back to "zh-CN".
TEST(AppLocale, NormalizeTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" EN ", "en-US"}, {"e", "zh-CN"},     {"en", "en-US"}, {"en_GB.UTF-8", "en-US"},
      {"C.UTF-8", "zh-CN"}, {"", "zh-CN"},   {"zh-TW", "zh-CN"}, {"English", "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAppLocale(c.in), c.want) << c.in;
}

// The order is QUARNEL_LOCALE, LC_ALL, LC_MESSAGES, LANG, and the first one that is not blank
// decides. In the fourth row the app's own variable holds only spaces, so LC_ALL gives "en-US"
// although LANG is Chinese.
TEST(AppLocale, DetectFromEnvironmentInOrder) {
  struct Case {
    const char* quarnel;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "en_GB.UTF-8", "en-US"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "zh-CN"},
      {nullptr, nullptr, nullptr, nullptr, "zh-CN"},
      {"  ", "en_US.UTF-8", nullptr, "zh_CN.UTF-8", "en-US"},
      {"zh-CN", "en_US.UTF-8", nullptr, nullptr, "zh-CN"},
      {nullptr, nullptr, "en_US", "zh_CN", "en-US"},
  };
  for (const auto& c : cases) {
    // Keeps a variable that is not set apart from one set to an empty string. A std::string must
    // not be built from a null pointer either.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv a("QUARNEL_LOCALE", opt(c.quarnel));
    ScopedEnv b("LC_ALL", opt(c.lc_all));
    ScopedEnv d("LC_MESSAGES", opt(c.lc_messages));
    ScopedEnv e("LANG", opt(c.lang));
    // Streaming a null `const char*` is not allowed, so "-" is printed for a LANG that is not set.
    EXPECT_EQ(detectInitialLocale(), c.want) << (c.lang ? c.lang : "-");
  }
}

TEST(AppLocale, SyncLocaleStoresTheNormalisedValue) {
  // Set before the App is made, because the first locale comes from the environment. Clearing the
  // three stronger variables keeps the machine's own settings out.
  ScopedEnv a("QUARNEL_LOCALE", std::nullopt), b("LC_ALL", std::nullopt), c("LC_MESSAGES", std::nullopt),
      d("LANG", "en_GB.UTF-8");
  CountingFactory f;
  auto app = MakeApp(f);
  EXPECT_EQ(app->currentLocale(), "en-US");
  app->SyncLocale("e");
  EXPECT_EQ(app->ResourceLocale(), "zh-CN");
  app->SyncLocale(" EN ");
  EXPECT_EQ(app->currentLocale(), "en-US");
  EXPECT_EQ(f.calls.load(), 0);  // locale operations never make the engine
}

// Without a shell these calls return an error instead of failing hard, so the frontend can show
// the message. None of them needs startup to be called first.
TEST(AppWindow, OperationsBeforeStartupAreNotReady) {
  CountingFactory f;
  auto app = MakeApp(f);
  auto expectNotReady = [](const Error& e) { EXPECT_EQ(e.text(), "窗口尚未就绪"); };
  expectNotReady(app->WindowToggleFullscreen().error());
  expectNotReady(app->WindowIsFullscreen().error());
  expectNotReady(app->WindowPrint().error());
  expectNotReady(app->WindowSetTitle("x").error());
  app->restoreMainWindow();  // nothing to restore, no failure
}

TEST(AppWindow, OperationsReachTheShell) {
  CountingFactory f;
  auto app = MakeApp(f);
  TestShell shell;
  app->startup(&shell);

  // The toggle answers with the new state, not the one before it.
  EXPECT_EQ(app->WindowToggleFullscreen().value(), true);
  EXPECT_EQ(app->WindowIsFullscreen().value(), true);
  EXPECT_EQ(app->WindowToggleFullscreen().value(), false);
  EXPECT_EQ(app->WindowIsFullscreen().value(), false);
  EXPECT_TRUE(app->WindowPrint().has_value());

  struct Case {
    const char* in;
    // A blank title falls back to the product name, so the window does not lose its caption; other
    // titles are trimmed.
    const char* want;
  } titles[] = {{"   ", "Quarnel"}, {"", "Quarnel"}, {"  我的画布  ", "我的画布"}};
  for (const auto& c : titles) {
    ASSERT_TRUE(app->WindowSetTitle(c.in).has_value());
    std::lock_guard lock(shell.mu);
    EXPECT_EQ(shell.title, c.want);
  }
  app->restoreMainWindow();
  app->shutdown();
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.prints, 1);
  // The one show comes from restoreMainWindow, so startup itself does not ask the shell to show
  // the window.
  EXPECT_EQ(shell.shows, 1);
}

// Counts the assertions a factory makes and releases; a release may be made to fail.
struct AssertionLedger {
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  std::atomic<bool> fail_create{false};
  std::atomic<bool> fail_release{false};

  // Points back to the ledger without owning it. The ledger must therefore outlive the App, which
  // may hold an assertion to its end.
  class Assertion : public displaySleepAssertion {
   public:
    explicit Assertion(AssertionLedger* l) : l_(l) {}
    Status Release() override {
      // A refused release is not counted, so `released` stands for assertions that were really let
      // go.
      if (l_->fail_release) return Fail("release refused");
      ++l_->released;
      return Ok();
    }

   private:
    AssertionLedger* l_;
  };

  displaySleepAssertionFactory Factory() {
    return [this]() -> Result<std::unique_ptr<displaySleepAssertion>> {
      // Checked before the count, so `created` leaves out refused attempts.
      if (fail_create) return Fail("create refused");
      ++created;
      return std::make_unique<Assertion>(this);
    };
  }
};

// Switching on twice must not stack: the second call finds an assertion held and makes none, so a
// single off is enough to release it.
TEST(AppDisplaySleep, OnOnOffHoldsOneAssertion) {
  CountingFactory f;
  AssertionLedger ledger;
  auto app = MakeApp(f, ledger.Factory());
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(false).has_value());  // none held: fine
  EXPECT_EQ(ledger.released.load(), 0);
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(true).has_value());
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(true).has_value());
  EXPECT_TRUE(app->displaySleepHeld());
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(false).has_value());
  EXPECT_EQ(ledger.created.load(), 1);
  EXPECT_EQ(ledger.released.load(), 1);
  EXPECT_FALSE(app->displaySleepHeld());
  EXPECT_EQ(f.calls.load(), 0);
}

// The held state follows what really happened. A failed create leaves nothing held; a failed
// release keeps the assertion, so that it can be tried again.
TEST(AppDisplaySleep, FailuresKeepTheRightState) {
  CountingFactory f;
  AssertionLedger ledger;
  auto app = MakeApp(f, ledger.Factory());
  ledger.fail_create = true;
  auto st = app->CanvasSetPreventDisplaySleep(true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "create refused");
  EXPECT_FALSE(app->displaySleepHeld());

  ledger.fail_create = false;
  ASSERT_TRUE(app->CanvasSetPreventDisplaySleep(true).has_value());
  ledger.fail_release = true;
  EXPECT_FALSE(app->CanvasSetPreventDisplaySleep(false).has_value());
  EXPECT_TRUE(app->displaySleepHeld());

  // Shutdown switches it off and logs a failed release as a warning.
  TestShell shell;
  app->startup(&shell);
  app->shutdown();
  {
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.warnings.size(), 1u);
    EXPECT_EQ(shell.warnings[0], "release display sleep assertion failed: release refused");
  }
  ledger.fail_release = false;
  // The retry works even after shutdown, because the assertion was kept when its release failed
  // there. This is the first release that counts.
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(false).has_value());
  EXPECT_EQ(ledger.released.load(), 1);
}

// Uses the App's own assertion, as no factory is given, and checks only the on and off state.
TEST(AppDisplaySleep, PlatformAssertionOnlyRecordsItsState) {
  CountingFactory f;
  auto app = MakeApp(f);
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(true).has_value());
  EXPECT_TRUE(app->displaySleepHeld());
  EXPECT_TRUE(app->CanvasSetPreventDisplaySleep(false).has_value());
  EXPECT_FALSE(app->displaySleepHeld());
}

// Intents given at construction are there before the window can listen, so they wait to be fetched
// and are not announced as events.
TEST(AppIntents, StartupIntentsWaitWithoutEvents) {
  CountingFactory f;
  // The id is trimmed. "./a.ZIP" and "a.ZIP" name the same file once the path is cleaned, so one
  // entry remains, and the extension check ignores case.
  auto app = NewApp(" notes-app ", {"a.ZIP", "./a.ZIP", "b.zip"}, AppOptions{f.Get()});
  TestShell shell;
  app->startup(&shell);
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "notes-app");
  // Consuming clears the intent, so a reloaded window does not open the app again. The import list
  // behaves the same way and reads as null the second time.
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "");
  EXPECT_EQ(json(app->ShellConsumeWeChatImportIntent()), (json{{"paths", {"a.ZIP", "b.zip"}}}));
  EXPECT_EQ(json(app->ShellConsumeWeChatImportIntent()), (json{{"paths", nullptr}}));
  app->Emit("marker:event", json::object());
  ASSERT_TRUE(shell.WaitEvent("marker:event").has_value());
  app->shutdown();
  std::lock_guard lock(shell.mu);
  for (const auto& [name, payload] : shell.events) {
    EXPECT_NE(name, kEventLaunchApp);
    EXPECT_NE(name, kEventImportWeChat);
  }
}

// "Bad_ID" is not an acceptable app id and "chat.rar" is not a ZIP, so both are dropped without an
// error the caller could see.
TEST(AppIntents, InvalidIntentsAreNeverStored) {
  CountingFactory f;
  auto app = NewApp("Bad_ID", {"chat.rar"}, AppOptions{f.Get()});
  app->queueWeChatImportIntent({"ok.zip", "bad.txt"});  // one bad path drops the list
  app->queueWeChatImportIntent({});
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "");
  EXPECT_FALSE(app->ShellConsumeWeChatImportIntent().paths.has_value());
}

// New paths are added to the pending list instead of replacing it, in the order first seen.
// "a.zip" is already there and "dir/../b.zip" cleans to "b.zip", so only "c.zip" is added.
TEST(AppIntents, OverlappingImportsArePendingOnceInOrder) {
  CountingFactory f;
  auto app = MakeApp(f);
  app->queueWeChatImportIntent({"b.zip", "a.zip"});
  app->dispatchWeChatImportIntent({"a.zip", "c.zip", "dir/../b.zip"});
  auto got = app->ShellConsumeWeChatImportIntent();
  ASSERT_TRUE(got.paths.has_value());
  EXPECT_EQ(*got.paths, (std::vector<std::string>{"b.zip", "a.zip", "c.zip"}));
  EXPECT_FALSE(app->ShellConsumeWeChatImportIntent().paths.has_value());
}

// An intent that arrives while the window is open is sent as an event and also stays pending, so a
// window that missed the event can still fetch it.
TEST(AppIntents, SecondStartAnnouncesAndKeepsPending) {
  CountingFactory f;
  auto app = MakeApp(f);
  TestShell shell;
  app->startup(&shell);
  // Covers both ways to give a value: as the next argument and after "=". Two intents in one
  // launch still show the window once.
  ASSERT_TRUE(app->HandleSecondInstanceLaunch({"--launch-app", "notes-app", "--import-wechat=x.zip"}).has_value());
  auto launch = shell.WaitEvent(kEventLaunchApp);
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(*launch, (json{{"appId", "notes-app"}}));
  auto import = shell.WaitEvent(kEventImportWeChat);
  ASSERT_TRUE(import.has_value());
  EXPECT_EQ(*import, (json{{"paths", {"x.zip"}}}));
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "notes-app");
  {
    std::lock_guard lock(shell.mu);
    EXPECT_EQ(shell.shows, 1);
  }

  // A parse error still brings the window forward, is returned, and dispatches nothing.
  Status st = app->HandleSecondInstanceLaunch({"--launch-app", "other-app", "--import-wechat", "chat.rar"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "--import-wechat 仅支持 ZIP 文件: chat.rar");
  // "other-app" was valid, but the bad import path stops the whole launch: arguments are parsed
  // completely before anything is dispatched.
  EXPECT_EQ(app->ShellConsumeLaunchIntent().appId, "");
  std::lock_guard lock(shell.mu);
  EXPECT_EQ(shell.shows, 2);
  app->shutdown();
}

// Opening a file or URL counts only for a ZIP or the app's own scheme. Anything else is ignored
// without bringing the window forward.
TEST(AppIntents, FileAndURLOpen) {
  CountingFactory f;
  auto app = MakeApp(f);
  TestShell shell;
  app->startup(&shell);
  app->HandleFileOpen("/tmp/report.pdf");
  app->HandleFileOpen("");
  // The path has the right word but the scheme is https, so it does not count as a share link.
  app->HandleURLOpen("https://example.com/wechat-share");
  app->HandleURLOpen("not a url");
  {
    std::lock_guard lock(shell.mu);
    EXPECT_EQ(shell.shows, 0);
  }
  EXPECT_FALSE(app->ShellConsumeWeChatImportIntent().paths.has_value());

  app->HandleFileOpen(" /tmp/chats/export.ZIP ");
  auto import = shell.WaitEvent(kEventImportWeChat);
  ASSERT_TRUE(import.has_value());
  EXPECT_EQ(*import, (json{{"paths", {"/tmp/chats/export.ZIP"}}}));
  EXPECT_EQ(*app->ShellConsumeWeChatImportIntent().paths, (std::vector<std::string>{"/tmp/chats/export.ZIP"}));

  app->HandleURLOpen(" QUARNEL://WeChat-Share?delivery=1 ");
  app->shutdown();
  std::lock_guard lock(shell.mu);
  // One show for the ZIP and one for the link. The link is trimmed, matched without regard to
  // case, and accepted with a query.
  EXPECT_EQ(shell.shows, 2);
}

// The table is what the frontend calls by name with a JSON array. It works here without startup,
// and none of these operations makes the engine.
TEST(AppBindings, ArgumentsAreCheckedAndResultsAreJSON) {
  CountingFactory f;
  AssertionLedger ledger;
  auto app = MakeApp(f, ledger.Factory());
  OperationTable ops = app->Bindings();
  for (const char* name : {"CanvasSetPreventDisplaySleep", "SyncLocale", "ResourceLocale", "WindowToggleFullscreen",
                           "WindowIsFullscreen", "WindowPrint", "WindowSetTitle", "ShellConsumeLaunchIntent",
                           "ShellConsumeWeChatImportIntent"}) {
    EXPECT_TRUE(ops.contains(name)) << name;
  }

  // An operation with no value of its own answers null, so the frontend gets valid JSON in each
  // case.
  EXPECT_EQ(ops["SyncLocale"](json::array({"en"})).value(), json(nullptr));
  EXPECT_EQ(ops["ResourceLocale"](json::array()).value(), json("en-US"));
  EXPECT_EQ(ops["CanvasSetPreventDisplaySleep"](json::array({true})).value(), json(nullptr));
  EXPECT_EQ(ledger.created.load(), 1);
  EXPECT_EQ(ops["ShellConsumeWeChatImportIntent"](json::array()).value(), (json{{"paths", nullptr}}));
  EXPECT_EQ(ops["ShellConsumeLaunchIntent"](json::array()).value(), (json{{"appId", ""}}));
  // An error from the operation itself is passed on unchanged, unlike the argument errors below,
  // which start with the operation's name.
  EXPECT_EQ(ops["WindowIsFullscreen"](json::array()).error().text(), "窗口尚未就绪");

  // A count or type mismatch is reported before the operation runs. Positions start at 1, a null
  // is not taken as an empty string, and an object in place of the array is refused even for an
  // operation without arguments.
  struct Bad {
    const char* op;
    json args;
    const char* want;
  } bad[] = {
      {"CanvasSetPreventDisplaySleep", json::array({"yes"}),
       "CanvasSetPreventDisplaySleep: argument 1 must be a boolean, got string"},
      {"CanvasSetPreventDisplaySleep", json::array(), "CanvasSetPreventDisplaySleep: expected 1 argument, got 0"},
      {"SyncLocale", json::array({42}), "SyncLocale: argument 1 must be a string, got number"},
      {"WindowSetTitle", json::array({nullptr}), "WindowSetTitle: argument 1 must be a string, got null"},
      {"ResourceLocale", json::array({1}), "ResourceLocale: expected 0 arguments, got 1"},
      {"ResourceLocale", json::object(), "ResourceLocale: arguments must be a JSON array"},
  };
  for (const auto& b : bad) {
    auto r = ops[b.op](b.args);
    ASSERT_FALSE(r.has_value()) << b.op;
    EXPECT_EQ(r.error().text(), b.want);
  }
  EXPECT_EQ(f.calls.load(), 0);
}

// Options that need a value take the next word whatever it looks like, so "x.zip" after
// --launch-app is not a file. --import-wechat takes one word, which leaves "b.zip" as a file. A
// leading dash makes "-x.zip" an option, and "notes.pdf" stays among the options because it is
// neither a ZIP nor an app URL. --headless is removed and only sets the flag.
TEST(OpenArguments, SplitTable) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> options, files, urls;
    bool headless;
  } cases[] = {
      {{"--headless", "chat.ZIP", "quarnel://wechat-share?x=1", "--launch-app", "notes"},
       {"--launch-app", "notes"}, {"chat.ZIP"}, {"quarnel://wechat-share?x=1"}, true},
      {{"--import-wechat", "a.zip", "b.zip"}, {"--import-wechat", "a.zip"}, {"b.zip"}, {}, false},
      {{"--launch-app", "x.zip"}, {"--launch-app", "x.zip"}, {}, {}, false},
      {{"--import-wechat=c.zip", "-x.zip", "QUARNEL://wechat-share"},
       {"--import-wechat=c.zip", "-x.zip"}, {}, {"QUARNEL://wechat-share"}, false},
      {{"notes.pdf", " /tmp/d.Zip "}, {"notes.pdf"}, {"/tmp/d.Zip"}, {}, false},
  };
  for (const auto& c : cases) {
    OpenArguments got = splitOpenArguments(c.in);
    EXPECT_EQ(got.options, c.options);
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(got.urls, c.urls);
    EXPECT_EQ(got.headless, c.headless);
  }
}

}  // namespace
}  // namespace quarnel::app
