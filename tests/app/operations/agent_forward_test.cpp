// Forwarding a prompt to a desktop AI program: the target table, the order of prompt and
// target errors, the delivery's steps and waits over a recording desktop and a clock that
// records every wait, forwards delivered one at a time, and the Linux desktop's own parts
// (desktop entries, "gio launch", the clipboard under Xvfb, no accessibility bus).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "app/app.h"
#include "app/operations/agent_desktop.h"
#include "app/operations/agent_forward.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/clipboard.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/tools/tool_operations.h"
#include "testlib/test_support.h"
#include "testlib/x_display.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// A clock whose waits return at once, each recorded and moving the time on by its length.
class recordingClock : public Clock {
 public:
  // Locked like the other methods, because two forwards on different threads share one clock in
  // the test of their order.
  SystemTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The wait is recorded and the time moved on even when a stop has already been requested; only
  // the result differs. False tells the caller that the wait was broken off.
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    // Rounded down to whole milliseconds, so a wait shorter than one would be recorded as 0.
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    // Code that waits for a deadline by reading Now() therefore also gets there, without real time
    // passing.
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    return !stop.stop_requested();
  }
  std::vector<int64_t> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  int64_t total() {
    // The sum goes over the copy that sleeps() returns. Holding mu_ here as well would lock it
    // twice on one thread, which std::mutex does not allow.
    int64_t sum = 0;
    for (int64_t s : sleeps()) sum += s;
    return sum;
  }

 private:
  std::mutex mu_;
  SystemTime now_{};
  std::vector<int64_t> sleeps_;
};

// A desktop that records each call ("copy <prompt>", "open <key>", "trusted", "paste <key>")
// and answers from scripts.
class recordingDesktop : public agentDesktop {
 public:
  bool copyPrompt(std::string_view prompt) override {
    std::lock_guard lock(mu);
    // The call is recorded before its result is chosen, so a copy scripted to fail appears in the
    // list too. Results are used up from the front, and once they run out each copy succeeds.
    calls.push_back("copy " + std::string(prompt));
    if (copies.empty()) return true;
    bool ok = copies.front();
    copies.pop_front();
    return ok;
  }
  std::optional<std::string> openTarget(const agentForwardTarget& target) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("open " + target.key);
    }
    // The callback runs without the lock. In the test with two forwards it blocks here while the
    // main thread polls count(), which needs the same mutex.
    if (onOpen) onOpen(target);
    std::lock_guard lock(mu);
    // An empty optional means the target opened; a text is the reason it did not.
    return openFailure;
  }
  bool accessibilityTrusted() override {
    std::lock_guard lock(mu);
    calls.push_back("trusted");
    return trusted;
  }
  int pastePrompt(const agentForwardTarget& target, std::string_view, Clock&, std::stop_token) override {
    std::lock_guard lock(mu);
    calls.push_back("paste " + target.key);
    // Without a script the answer is statusAfterScript, which starts as 1, the status for a target
    // not in front. A paste thus succeeds only in a test that asks for it with 0.
    if (statuses.empty()) return statusAfterScript;
    int s = statuses.front();
    statuses.pop_front();
    return s;
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu);
    // The list is emptied as it is handed out, so the next check sees only the calls made since.
    return std::exchange(calls, {});
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The members below are open to the tests, which set them before a forward starts, since setting
  // them takes no lock.
  std::mutex mu;
  std::vector<std::string> calls;
  std::deque<bool> copies;
  std::optional<std::string> openFailure;
  bool trusted = true;
  std::deque<int> statuses;
  int statusAfterScript = 1;
  std::function<void(const agentForwardTarget&)> onOpen;
};

const agentForwardTarget& claude() {
  // The lookup's result is used unchecked, so "claude" must stay in the target table. The static
  // copy lets the reference outlive the call.
  static const agentForwardTarget t = *lookupAgentForwardTarget("claude");
  return t;
}

TEST(AgentForwardRules, TargetsAndPasteStatuses) {
  // A key is trimmed and compared without regard to case, but it must match as a whole:
  // "\tAntigravity\n" is found and "claude desktop" is not.
  struct {
    const char* key;
    const char* name;  // nullptr: unsupported
  } keys[] = {{" Claude ", "Claude"}, {"CODEX", "Codex"}, {"workbuddy", "WorkBuddy"}, {"\tAntigravity\n", "Antigravity"},
              {"chatgpt", nullptr}, {"", nullptr}, {"claude desktop", nullptr}};
  for (const auto& k : keys) {
    auto t = lookupAgentForwardTarget(k.key);
    if (k.name == nullptr) {
      ASSERT_FALSE(t) << k.key;
      EXPECT_EQ(t.error().text(), kAgentTargetUnsupported);
    } else {
      ASSERT_TRUE(t) << k.key;
      EXPECT_EQ(t->displayName, k.name);
    }
  }
  EXPECT_EQ(claude().bundleID, "com.anthropic.claudefordesktop");

  // Only status 1 asks for another attempt, and only status 2 points to the missing accessibility
  // permission. The others end the delivery with advice for pasting by hand. Numbers without a
  // meaning of their own, here 7 and -1, get the same advice as 3.
  struct {
    int status;
    bool pasted, retry, needsAccessibility;
    const char* detail;
  } statuses[] = {
      {0, true, false, false, ""},
      {1, false, true, false, "目标应用未处于前台"},
      {2, false, false, true, kAgentNotTrusted},
      {3, false, false, false, "无法自动粘贴，请在目标应用按 Ctrl+V"},
      {4, false, false, false, "无法安全定位或聚焦目标应用的输入框；请点击输入框后按 Ctrl+V 粘贴"},
      {5, false, false, false, "无法验证系统剪贴板内容；请点击“复制并打开”重试"},
      {6, false, false, false, "已向目标应用发送粘贴指令，但无法确认文本进入输入框。请先检查目标应用；如果仍为空，再按 Ctrl+V 粘贴。"},
      {7, false, false, false, "无法自动粘贴，请在目标应用按 Ctrl+V"},
      {-1, false, false, false, "无法自动粘贴，请在目标应用按 Ctrl+V"},
  };
  for (const auto& s : statuses) {
    const auto a = pasteAttemptFromStatus(s.status);
    EXPECT_EQ(a.pasted, s.pasted) << s.status;
    EXPECT_EQ(a.retry, s.retry) << s.status;
    EXPECT_EQ(a.needsAccessibility, s.needsAccessibility) << s.status;
    EXPECT_EQ(a.detail, s.detail) << s.status;
  }
  // The result's JSON leaves an empty detail out.
  EXPECT_EQ(json(WeChatAgentForwardResult{"Claude", true, true, false, ""}).dump(),
            R"({"needsAccessibility":false,"opened":true,"pasted":true,"target":"Claude"})");
}

// Each case fixes the exact waits and the number of pastes as well as the result, which shows at
// which step the delivery ended. Only a failed copy is an error; a target that cannot be opened or
// pasted into still gives a result with a detail.
TEST(AgentForwardDelivery, OutcomesAndTheirWaits) {
  struct Case {
    const char* name;
    std::function<void(recordingDesktop&)> script;
    bool error = false;
    std::string errorText;
    bool opened = false, pasted = false, needsAccessibility = false;
    std::string detail;
    std::vector<int64_t> sleeps;
    int pastes = 0;
  };
  // One wait of 600 ms follows the opening, and one of 200 ms follows each paste that found the
  // target not in front, the 25th and last included. Statuses 1, 1, 0 therefore give 600, 200, 200
  // and three pastes.
  std::vector<int64_t> allAttempts = {600};
  for (int i = 0; i < 25; ++i) allAttempts.push_back(200);
  // An opening that fails ends the delivery without a wait or a paste, and its reason is trimmed
  // before it joins the detail. Missing trust is noticed after the 600 ms and before the first
  // paste, while trust lost later comes back as status 2 from the paste itself.
  const Case cases[] = {
      {"pasted on the third attempt", [](auto& d) { d.statuses = {1, 1, 0}; }, false, "", true, true, false, "",
       {600, 200, 200}, 3},
      {"opening fails", [](auto& d) { d.openFailure = " no entry\n"; }, false, "", false, false, false,
       "无法打开目标应用 com.anthropic.claudefordesktop（请确认已安装）: no entry", {}, 0},
      {"not trusted", [](auto& d) { d.trusted = false; }, false, "", true, false, true, kAgentPasteByHand, {600}, 0},
      {"never in front", [](auto&) {}, false, "", true, false, false, kAgentNotFrontmostAfterAttempts, allAttempts, 25},
      {"no single input", [](auto& d) { d.statuses = {1, 4}; }, false, "", true, false, false,
       pasteAttemptFromStatus(4).detail, {600, 200}, 2},
      {"trust lost", [](auto& d) { d.statuses = {2}; }, false, "", true, false, true, kAgentNotTrusted, {600}, 1},
      {"first copy fails", [](auto& d) { d.copies = {false}; }, true, kAgentClipboardFailed},
      {"second copy fails", [](auto& d) { d.copies = {true, false}; }, true, kAgentClipboardFailed, false, false, false,
       "", {600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Desktop and clock are new for each case, so no scripted answers or recorded waits are left
    // over from the one before.
    auto desktop = std::make_shared<recordingDesktop>();
    c.script(*desktop);
    recordingClock clock;
    agentForwarder f(desktop, clock);
    auto r = f.forwardCanvasAgentPrompt(claude(), "do it", {});
    // Checked for the failing cases too: no wait means the first copy failed, and a single 600
    // means the second one did, after the opening.
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_EQ(desktop->count("paste"), c.pastes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.errorText);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->target, "Claude");
    EXPECT_EQ(r->opened, c.opened);
    EXPECT_EQ(r->pasted, c.pasted);
    EXPECT_EQ(r->needsAccessibility, c.needsAccessibility);
    EXPECT_EQ(r->detail, c.detail);
  }
  // The whole wait of a target kept out of the front: 600 ms and 25 times 200 ms.
  EXPECT_EQ(std::accumulate(allAttempts.begin(), allAttempts.end(), int64_t{0}), 5600);

  // The clipboard holds the prompt before the target opens; an empty prompt copies nothing.
  auto desktop = std::make_shared<recordingDesktop>();
  // Without trust the forward stops before any paste, which keeps the recorded calls to the steps
  // of interest.
  desktop->trusted = false;
  recordingClock clock;
  agentForwarder f(desktop, clock);
  ASSERT_TRUE(f.forwardCanvasAgentPrompt(claude(), "p", {}));
  // The prompt is copied twice, before the opening and again after it, and trust is asked for only
  // then.
  EXPECT_EQ(desktop->takeCalls(), (std::vector<std::string>{"copy p", "open claude", "copy p", "trusted"}));
  auto empty = f.forwardCanvasAgentPrompt(claude(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), kAgentPromptEmpty);
  // The empty prompt is refused before the desktop is touched at all.
  EXPECT_TRUE(desktop->takeCalls().empty());

  // A stop during a wait ends the forward.
  std::stop_source stop;
  // The stop is already requested when the forward begins, so a SleepFor given this token returns
  // false and the forward must report the shutdown instead of a result.
  stop.request_stop();
  auto stopped = f.forwardCanvasAgentPrompt(claude(), "p", stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), kAppShuttingDown);
}

// Here the target is opened first and the prompt copied once afterwards, the reverse of a
// forward's start. The whole list of calls is compared, so a question about trust or a paste would
// fail the test.
TEST(AgentForwardDelivery, CopyAndOpenNeverPastes) {
  struct {
    const char* name;
    std::optional<std::string> openFailure;
    bool copyOK;
    bool opened;
    std::vector<int64_t> sleeps;
  } cases[] = {{"opened", std::nullopt, true, true, {600}},
               {"not opened", std::string("gone"), true, false, {}},
               {"copy fails after opening", std::nullopt, false, true, {600}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<recordingDesktop>();
    desktop->openFailure = c.openFailure;
    desktop->copies = {c.copyOK};
    recordingClock clock;
    agentForwarder f(desktop, clock);
    auto r = f.copyAgentPromptAndOpen(claude(), "p", {});
    // The same two calls are expected in all cases: the prompt is still copied when the target did
    // not open.
    EXPECT_EQ(desktop->takeCalls(), (std::vector<std::string>{"open claude", "copy p"}));
    // The 600 ms are for a target that has just opened, so a failed opening skips them.
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    // A failed copy makes the whole operation an error, even though the target is already open by
    // then.
    if (!c.copyOK) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), kAgentClipboardFailed);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->opened, c.opened);
    EXPECT_FALSE(r->pasted);
    EXPECT_FALSE(r->needsAccessibility);
    EXPECT_EQ(r->detail, c.opened ? "" : "无法打开目标应用 com.anthropic.claudefordesktop（请确认已安装）: gone");
  }
}

TEST(AgentForwardDelivery, TwoForwardsAreDeliveredOneAfterTheOther) {
  auto desktop = std::make_shared<recordingDesktop>();
  // Each paste succeeds at the first attempt, so neither forward adds retries to the list of
  // calls.
  desktop->statusAfterScript = 0;
  recordingClock clock;
  agentForwarder f(desktop, clock);
  // The first forward waits inside its opening until the second one has been started.
  std::mutex mu;
  std::condition_variable cv;
  bool secondStarted = false;
  // Only the opening of "claude" blocks, which holds the first forward in the middle of its
  // delivery. The limit of 30 seconds keeps the test from hanging if the second thread does not
  // start.
  desktop->onOpen = [&](const agentForwardTarget& t) {
    if (t.key != "claude") return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return secondStarted; });
  };
  std::jthread first([&] { EXPECT_TRUE(f.forwardCanvasAgentPrompt(claude(), "A", {})); });
  while (desktop->count("open claude") == 0) std::this_thread::yield();
  // Started only after "open claude" was recorded, so the first forward is certain to be under
  // way.
  std::jthread second([&] {
    {
      // The flag is set under the mutex that the waiting side holds while it tests the flag.
      // Otherwise the notification could fall between that test and the wait and be lost.
      std::lock_guard lock(mu);
      secondStarted = true;
    }
    cv.notify_all();
    EXPECT_TRUE(f.forwardCanvasAgentPrompt(*lookupAgentForwardTarget("codex"), "B", {}));
  });
  // Both threads must have ended before the calls are read, or the list could still be growing.
  first.join();
  second.join();
  // The calls of B follow those of A without mixing. If B had been let in during A's opening,
  // "copy B" could stand before "paste claude", and the clipboard would hold the wrong prompt for
  // that target. A trusted delivery asks about trust twice before its paste.
  EXPECT_EQ(desktop->takeCalls(), (std::vector<std::string>{"copy A", "open claude", "copy A", "trusted", "trusted",
                                                            "paste claude", "copy B", "open codex", "copy B", "trusted",
                                                            "trusted", "paste codex"}));
}

// The operations through the table: which error wins, and the prompts each family builds.
class AgentForwardOperationsTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    AppOptions o;
    // The test keeps its own share of the desktop, so it can script answers and read calls after
    // the application has been made.
    o.agent_desktop = desktop_;
    o.agent_clock = &clock_;
    makeApp(std::move(o));
    app_->startup(&shell_);
  }
  // Members are set up before SetUp runs, so both variables already hold when the application is
  // made.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv noTool_{"QUARNEL_CLI_PATH", std::string("/nonexistent/quarnel-cli")};
  std::shared_ptr<recordingDesktop> desktop_ = std::make_shared<recordingDesktop>();
  recordingClock clock_;
  TestShell shell_;
};

TEST_F(AgentForwardOperationsTest, PromptAndTargetErrorsInTheirOrder) {
  ASSERT_TRUE(call("CanvasCreateBlankProject", json::array({"en-US"})));
  const json noIDs = json::array();
  // Each call is wrong in two ways or one, and the expected text shows which check comes first.
  // For the canvas operations a blank prompt is reported before the unknown target; for the chat
  // operations the unknown target is reported before the unknown canvas.
  struct {
    const char* op;
    json args;
    std::string error;
  } cases[] = {
      {"CanvasForwardToAgent", json::array({"", "chatgpt", " ", noIDs, "en-US"}), "请输入 1–12000 字的任务指令"},
      {"CanvasCopyAgentPromptAndOpen", json::array({"", "chatgpt", " ", noIDs, "en-US"}), "请输入 1–12000 字的任务指令"},
      {"CanvasForwardToAgent", json::array({"", "chatgpt", "Fix it", noIDs, "en-US"}), kAgentTargetUnsupported},
      {"WeChatForwardToAgent", json::array({"no-such-canvas", "chatgpt", "总结"}), kAgentTargetUnsupported},
      {"WeChatCopyForwardPrompt", json::array({"no-such-canvas", "chatgpt", "总结"}), kAgentTargetUnsupported},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().text(), c.error) << c.op << " " << c.args.dump();
  }
  // A known target with a canvas that is no chat canvas: the builder's error.
  auto notChat = call("WeChatForwardToAgent", json::array({"no-such-canvas", "claude", "总结"}));
  ASSERT_FALSE(notChat);
  // The builder's text is not fixed here; it is enough that the target was accepted and the call
  // failed later.
  EXPECT_NE(notChat.error().text(), kAgentTargetUnsupported);
  EXPECT_TRUE(desktop_->takeCalls().empty()) << "nothing reaches the desktop";

  // The web canvas's prompt in the locale given, forwarded to " Claude ".
  desktop_->statuses = {0};
  // Built with the same arguments as the forward below, so the copied text can be compared without
  // writing the prompt out here.
  auto built = call("CanvasBuildAgentPrompt", json::array({"", "Fix it", noIDs, "en-US"}));
  ASSERT_TRUE(built) << built.error().text();
  auto forwarded = call("CanvasForwardToAgent", json::array({"", " Claude ", "Fix it", noIDs, "en-US"}));
  ASSERT_TRUE(forwarded) << forwarded.error().text();
  // The object has no "detail" key, because an empty detail is left out of the JSON.
  EXPECT_EQ(*forwarded, (json{{"target", "Claude"}, {"opened", true}, {"pasted", true}, {"needsAccessibility", false}}));
  const auto calls = desktop_->takeCalls();
  ASSERT_FALSE(calls.empty());
  // The first call must be the copy of exactly the prompt the builder returned.
  EXPECT_EQ(calls[0], "copy " + built->get<std::string>());
}

TEST_F(AgentForwardOperationsTest, ChatForwardSendsTheChinesePromptOnAnEnglishInterface) {
  // The interface and the project are both English, so a Chinese prompt cannot come from either of
  // those settings.
  app_->SyncLocale("en-US");
  auto made = call("CanvasCreateWhatsAppProject", json::array({"en-US"}));
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = (*made)["id"];
  // A chat to analyse, exported as WhatsApp writes it.
  const std::string zip = tmp_.Sub("chat.zip");
  // Python writes a real ZIP with one chat line in "_chat.txt", so the import below has a message
  // to work on.
  auto made_zip = quarnel::testing::RunShell(
      "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
      "z.writestr('_chat.txt', '[13/02/2024, 10:00:05] Alice: hello\\n'); z.close()\" '" + zip + "'");
  ASSERT_TRUE(made_zip.ok()) << made_zip.output;
  // The archive goes in as a base64 data URL next to its file name, so the operation needs no path
  // to the file.
  auto filled = call("WhatsAppImportArchiveData",
                     json::array({id, "Family.zip", "data:application/zip;base64," + Base64Encode(ReadFileOrEmpty(zip))}));
  ASSERT_TRUE(filled) << filled.error().text();
  // The last argument chooses the language: false gives the Chinese prompt and true the English
  // one.
  auto chinese = canvas::canvasToolOperations::buildWeChatForwardPrompt(canvas(), id, "Summarise", false);
  ASSERT_TRUE(chinese) << chinese.error().text();
  auto english = canvas::canvasToolOperations::buildWeChatForwardPrompt(canvas(), id, "Summarise", true);
  ASSERT_TRUE(english);
  // If both were the same text, the comparisons below could not tell which language was sent.
  ASSERT_NE(*chinese, *english);

  // Ends the delivery before the paste, so no paste status has to be scripted.
  desktop_->trusted = false;
  auto r = call("WeChatForwardToAgent", json::array({id, "codex", "Summarise"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["target"], "Codex");
  EXPECT_EQ((*r)["needsAccessibility"], true);
  EXPECT_EQ((*r)["detail"], kAgentPasteByHand);
  EXPECT_EQ(desktop_->takeCalls()[0], "copy " + *chinese);
  auto copied = call("WeChatCopyForwardPrompt", json::array({id, "codex", "Summarise"}));
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ((*copied)["pasted"], false);
  // The list was emptied by the check above, so these are the calls of the copying operation
  // alone, opening before copying.
  EXPECT_EQ(desktop_->takeCalls(), (std::vector<std::string>{"open codex", "copy " + *chinese}));
}

// ---- the Linux desktop ----

std::string desktopEntry(const std::string& exec, const std::string& extra = "") {
  // The extra text follows directly on the main group, so it can add keys to that group or begin
  // another group with its own heading.
  return "[Desktop Entry]\nType=Application\nName=Target\nExec=" + exec + "\n" + extra;
}

// Folders are searched with the user's own data folder first and then the system ones in their
// given order. Within them, an entry named after the bundle identifier is preferred to one named
// after the key.
TEST(LinuxAgentDesktop, EntriesAreFoundByBundleIdentifierThenKey) {
  TempDir tmp;
  ScopedEnv dataHome("XDG_DATA_HOME", tmp.Sub("home-data"));
  // The relative folder must be left out, as the list expected below shows.
  ScopedEnv dataDirs("XDG_DATA_DIRS", "relative/share:" + tmp.Sub("sys1") + ":" + tmp.Sub("sys2"));
  EXPECT_EQ(agentDesktopEntryFolders(), (std::vector<std::string>{tmp.Sub("home-data") + "/applications",
                                                                   tmp.Sub("sys1") + "/applications",
                                                                   tmp.Sub("sys2") + "/applications"}));
  EXPECT_FALSE(findAgentDesktopEntry(claude()));
  // The window class stands in a group other than "[Desktop Entry]" and must therefore not be
  // read.
  WriteFileOrDie(tmp.Sub("sys2/applications/claude.desktop"), desktopEntry("true", "[Other]\nStartupWMClass=No\n"));
  // A folder with the entry's name lies in sys1, which is searched before sys2. The lookup has to
  // pass over it and go on to the real file.
  ASSERT_TRUE(fs::create_directories(tmp.Sub("sys1/applications/claude.desktop")));
  auto byKey = findAgentDesktopEntry(claude());
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->path, tmp.Sub("sys2/applications/claude.desktop"));
  EXPECT_EQ(byKey->startupWMClass, "");
  // Written beside claude.desktop, which still exists, so finding this one shows the preference.
  // The spaces around "=" do not belong to the value.
  WriteFileOrDie(tmp.Sub("sys2/applications/com.anthropic.claudefordesktop.desktop"),
                 desktopEntry("true", "StartupWMClass = Claude-Desktop\n"));
  auto byBundle = findAgentDesktopEntry(claude());
  ASSERT_TRUE(byBundle);
  EXPECT_EQ(byBundle->id, "com.anthropic.claudefordesktop.desktop");
  EXPECT_EQ(byBundle->startupWMClass, "Claude-Desktop");

  // Without a StartupWMClass, the entry's name without ".desktop" is compared with the window's
  // name and class, ignoring case and as a whole: "claude-desktop" does not match "claude". Once a
  // StartupWMClass is given it replaces that name, so a window called "claude" no longer matches.
  struct {
    agentDesktopEntry entry;
    const char* name;
    const char* cls;
    bool match;
  } classes[] = {
      {{"", "claude.desktop", ""}, "claude", "Claude", true},
      {{"", "claude.desktop", ""}, "x", "CLAUDE", true},
      {{"", "claude.desktop", ""}, "claude-desktop", "Other", false},
      {{"", "claude.desktop", "Claude-Desktop"}, "x", "claude-desktop", true},
      {{"", "claude.desktop", "Claude-Desktop"}, "claude", "Claude", false},
  };
  for (const auto& c : classes) {
    EXPECT_EQ(agentWindowClassMatches(c.entry, c.name, c.cls), c.match) << c.name << " " << c.cls;
  }
}

// Why a real X session with its clipboard cannot be had here ("" when it can).
std::string clipboardUnavailable() {
  if (!LookPath("xclip")) return "xclip is not installed";
  if (!LookPath("gio")) return "gio is not installed (Debian libglib2.0-bin)";
  return "";
}

TEST(LinuxAgentDesktop, ForwardWithoutTheAccessibilityBusOpensAndLeavesThePromptOnTheClipboard) {
  REQUIRE_COMPONENT(clipboardUnavailable());
  quarnel::testing::XDisplay x;
  REQUIRE_COMPONENT(x.Start());
  TempDir tmp;
  // Both data folders are empty or missing at first, so entries installed on the machine cannot be
  // found.
  ScopedEnv dataHome("XDG_DATA_HOME", tmp.Sub("data"));
  ScopedEnv dataDirs("XDG_DATA_DIRS", tmp.Sub("none"));
  // Both bus addresses lead nowhere, so the forward cannot reach the session or accessibility bus
  // of whoever runs the test.
  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-test-no-session-bus");
  ScopedEnv noAccessibilityBus("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-test-no-a11y-bus");
  // The desktop is the real one but the clock still only records, so the waits cost no time.
  recordingClock clock;
  agentForwarder f(newLinuxAgentDesktop(), clock);

  // No entry: not opened, the prompt on the clipboard all the same.
  const std::string prompt = "请处理：第一行\nsecond line ✓";
  auto missing = f.forwardCanvasAgentPrompt(claude(), prompt, {});
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->opened);
  EXPECT_EQ(missing->detail,
            "无法打开目标应用 com.anthropic.claudefordesktop（请确认已安装）: 找不到桌面入口 "
            "com.anthropic.claudefordesktop.desktop 或 claude.desktop");
  auto back = clipboard::Read("");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, prompt);
  // The 600 ms wait belongs to a target that opened, and none did.
  EXPECT_TRUE(clock.sleeps().empty());

  // An entry the desktop launches with gio; without the accessibility bus nothing is pasted.
  const std::string marker = tmp.Sub("launched.txt");
  // The entry appears after the forwarder was made and used, so it must be looked up anew for each
  // forward.
  WriteFileOrDie(tmp.Sub("data/applications/claude.desktop"),
                 desktopEntry("sh -c \"echo launched > " + marker + "\""));
  EXPECT_FALSE(f.checkWeChatForwardAccessibility());
  // The added " 2" makes this prompt differ from the first, which is still on the clipboard and
  // would otherwise satisfy the check below.
  auto opened = f.forwardCanvasAgentPrompt(claude(), prompt + " 2", {});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->opened);
  EXPECT_FALSE(opened->pasted);
  EXPECT_TRUE(opened->needsAccessibility);
  EXPECT_EQ(opened->detail, kAgentPasteByHand);
  EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{600}));
  EXPECT_EQ(*clipboard::Read(""), prompt + " 2");
  // The launched program runs on its own and may finish after the forward has returned. This waits
  // in real time, at most 600 times 100 ms, or one minute.
  for (int i = 0; i < 600 && ReadFileOrEmpty(marker).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadFileOrEmpty(marker), "launched\n");
}

// ---- a real target under X11 with a window manager and the accessibility bus ----

namespace {

std::string envOr(const char* name) {
  // A std::string must not be made from a null pointer, so an unset variable becomes an empty
  // string, the same as one set to nothing.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Run by the test below inside its session (dbus-run-session, Xvfb, openbox, the GTK target
// started and listed on the accessibility bus); skipped everywhere else.
class AgentForwardInnerTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    // No desktop or clock is passed in here, unlike in the fixture above, so the forward works on
    // the session's real windows and with real waits.
    makeApp();
    app_->startup(&shell_);
  }
  ScopedEnv noTool_{"QUARNEL_CLI_PATH", std::string("/nonexistent/quarnel-cli")};
  TestShell shell_;
};

// The DISABLED_ prefix keeps this out of ordinary runs; the outer test starts it by name with the
// flag that also runs disabled tests.
TEST_F(AgentForwardInnerTest, DISABLED_ForwardIntoTheRunningTarget) {
  const std::string mode = envOr("QUARNEL_AGENT_FIXTURE_MODE");
  const std::string out = envOr("QUARNEL_AGENT_FIXTURE_OUT");
  ASSERT_FALSE(mode.empty() || out.empty()) << "run by AgentForwardDesktop.PastesIntoTheTarget";
  // The test program keeps off every session bus; this one is the session's own.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", envOr("QUARNEL_AGENT_SESSION_BUS"));
  ASSERT_TRUE(call("CanvasCreateBlankProject", json::array({"en-US"})));
  const json args = json::array({"", " Claude ", "Fix the header", json::array(), "en-US"});
  // Built separately from the forward, as the text expected in the view and on the clipboard.
  auto prompt = call("CanvasBuildAgentPrompt", json::array({"", "Fix the header", json::array(), "en-US"}));
  ASSERT_TRUE(prompt) << prompt.error().text();
  auto r = call("CanvasForwardToAgent", args);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["target"], "Claude");
  EXPECT_EQ((*r)["opened"], true) << r->dump();
  EXPECT_EQ((*r)["needsAccessibility"], false) << r->dump();
  if (mode == "one") {
    ASSERT_EQ((*r)["pasted"], true) << r->dump();
    EXPECT_EQ(ReadFileOrEmpty(out), prompt->get<std::string>());
    // The view already holds the prompt: pasted, and no second copy typed into it.
    auto again = call("CanvasForwardToAgent", args);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["pasted"], true) << again->dump();
    // The file still holds the prompt exactly once; a second paste would have added to it.
    EXPECT_EQ(ReadFileOrEmpty(out), prompt->get<std::string>());
  } else {
    EXPECT_EQ((*r)["pasted"], false) << r->dump();
    // Status 4 stands for an input that could not be determined, here because two views are open
    // and neither has the focus.
    EXPECT_EQ((*r)["detail"], pasteAttemptFromStatus(4).detail) << r->dump();
    // One zero byte is expected, not an empty file, so a file that was never written fails the
    // check too. The count and character are given because the literal "\0" would make an empty
    // string.
    EXPECT_EQ(ReadFileOrEmpty(out), std::string(1, '\0')) << "nothing was typed into either view";
  }
  // In both modes the prompt stays on the clipboard, so the user can still paste it by hand.
  auto back = clipboard::Read("");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, prompt->get<std::string>());
}

// Why the real target session cannot run here ("" when it can).
std::string targetSessionUnavailable() {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/openbox", "/usr/bin/python3",
                           "/usr/bin/xprop", "/usr/bin/xclip", "/usr/bin/gio"}) {
    if (!fs::exists(tool)) return std::string(tool) + " is not installed (run scripts/setup.sh --test)";
  }
  // The tools can be present without the Python bindings, so the same modules and versions are
  // loaded once as a trial.
  if (!quarnel::testing::RunShell("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); "
                                  "gi.require_version('Atspi', '2.0')\"")
           .ok()) {
    return "python3-gi with gir1.2-gtk-3.0 and gir1.2-atspi-2.0 is not installed";
  }
  return "";
}

}  // namespace

// The GTK target is started first and listed on the accessibility bus; then the program
// brings it forward through its desktop entry ("gio launch": the second start activates the
// first) and pastes: one text view without focus receives the prompt; with two views and no
// focus nothing is guessed.
TEST(AgentForwardDesktop, PastesIntoTheTarget) {
  REQUIRE_COMPONENT(targetSessionUnavailable());
  const std::string support = envOr("QUARNEL_TEST_SOURCE_DIR") + "/tests/app/support";
  ASSERT_TRUE(fs::exists(support + "/agent_target_fixture.py")) << "QUARNEL_TEST_SOURCE_DIR names no source tree";
  // The running test program's own path, so that the session starts this same program for the
  // inner test.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string mode : {"one", "two"}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const std::string out = tmp.Sub("views.txt");
    // One command serves both as the entry's Exec line and for the first start in the script, so a
    // launch through the entry starts the very program that is already running.
    const std::string fixture = "/usr/bin/python3 '" + support + "/agent_target_fixture.py' " + mode + " '" + out + "'";
    WriteFileOrDie(tmp.Sub("data/applications/claude.desktop"),
                   desktopEntry(fixture, "StartupWMClass=claude\n"));
    ASSERT_TRUE(fs::create_directories(tmp.Sub("home")));
    // The script waits for the window manager (1200 times 0.1 s, then exit 3) and for the
    // accessibility bus and the target (exit 4). These exits come before "inner=" is printed, so
    // the outer check fails with the output. The session's bus address travels under a name of its
    // own, since the test program does not keep DBUS_SESSION_BUS_ADDRESS. Unsetting
    // WAYLAND_DISPLAY and NO_AT_BRIDGE keeps GTK on the X server and on the accessibility bus.
    WriteFileOrDie(tmp.Sub("session.sh"),
                   "export HOME='" + tmp.Sub("home") + "' XDG_DATA_HOME='" + tmp.Sub("data") + "' XDG_DATA_DIRS='" +
                       tmp.Sub("none") + "'\nunset WAYLAND_DISPLAY NO_AT_BRIDGE\n"
                       "openbox > '" + tmp.Sub("openbox.log") + "' 2>&1 &\n"
                       "i=0; until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; do "
                       "i=$((i+1)); [ $i -gt 1200 ] && { echo no-window-manager; exit 3; }; sleep 0.1; done\n"
                       "/usr/bin/python3 '" + support + "/wait_accessible.py' ready || exit 4\n" +
                       fixture + " > '" + tmp.Sub("fixture.log") + "' 2>&1 &\nfpid=$!\n"
                       "/usr/bin/python3 '" + support + "/wait_accessible.py' $fpid || exit 4\n"
                       "QUARNEL_AGENT_SESSION_BUS=\"$DBUS_SESSION_BUS_ADDRESS\" QUARNEL_AGENT_FIXTURE_MODE=" + mode + " QUARNEL_AGENT_FIXTURE_OUT='" + out + "' timeout -s KILL 300 '" + self +
                       "' --gtest_also_run_disabled_tests --gtest_filter='AgentForwardInnerTest.DISABLED_ForwardIntoTheRunningTarget'\n"
                       "echo inner=$?\nkill $fpid\n");
    // The session's services (the accessibility bus launcher among them) keep their sockets
    // in a runtime folder of this run's own, not under the shared $HOME/.cache.
    ASSERT_TRUE(fs::create_directories(tmp.Sub("run")));
    // A runtime folder has to belong to its user alone, with no access for others.
    fs::permissions(tmp.Sub("run"), fs::perms::owner_all);
    // The variables are set on the outermost command so that the bus and all it starts inherit
    // them. The option -a lets xvfb-run pick a free display number, so runs side by side do not
    // collide.
    auto r = quarnel::testing::RunShell("cd '" + tmp.path() + "' && HOME='" + tmp.Sub("home") + "' XDG_RUNTIME_DIR='" + tmp.Sub("run") +
                                        "' dbus-run-session -- xvfb-run -a -s '-screen 0 1024x768x24' sh '" +
                                        tmp.Sub("session.sh") + "' 2>&1");
    // The inner test's exit code arrives only through this printed line; its output and the
    // target's log are shown when it is not 0.
    EXPECT_NE(r.output.find("inner=0"), std::string::npos)
        << r.output << "\nfixture: " << ReadFileOrEmpty(tmp.Sub("fixture.log"));
  }
}

}  // namespace
}  // namespace quarnel::app
