// The page's own dialogs of the headless program in headless Chromium: an operation that asks
// for a file waits while the page browses the user's folders, the file picked there is staged,
// a dialog closed without a choice ends its operation as cancelled, and a page opened later
// gets the dialogs still waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

std::string pageDialogsBrowserProgramPath() {
  const char* dir = std::getenv("QUARNEL_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "..") + "/src/app/quarnel";
}

// A page of the program with its event stream open (only then are dialogs asked of it).
Result<std::string> openPage(quarnel::testing::HeadlessChromium& browser, const std::string& url) {
  auto tab = browser.OpenTab(url);
  if (!tab) return tab;
  if (auto st = browser.WaitUntil(*tab, "document.getElementById('status').className === 'ok' && "
                                  "document.getElementById('status').dataset.events === 'open' && !!window.quarnelDialogs",
                                  60s);
      !st) {
    return Fail(st.error().text() + "\n" + browser.PageState(*tab));
  }
  return tab;
}

constexpr const char* kShownDialog = "document.querySelector('dialog.shell-dialog[open]')";

// What a failed wait shows: the page's state, its dialogs and what they were asked.
std::string dialogState(quarnel::testing::HeadlessChromium& browser, const std::string& tab) {
  auto dialogs = browser.Evaluate(tab,
                                  "[...document.querySelectorAll('dialog.shell-dialog')].map((d) => (d.open ? 'open ' : 'closed ') + "
                                  "JSON.stringify(d.dataset) + ' ' + d.textContent.slice(0, 300)).join(' | ')");
  auto pending = browser.Evaluate(tab, "window.go.desktopapp.App.ShellPendingDialogs().then((l) => JSON.stringify(l))", 10s);
  return browser.PageState(tab) + "\ndialogs: " + (dialogs ? dialogs->dump() : dialogs.error().text()) +
         "\npending: " + (pending ? pending->dump() : pending.error().text());
}

TEST(PageDialogs, FilePickedInThePageIsStagedAndCancelEndsTheOperation) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  TempDir tmp;
  const std::string home = tmp.Sub("home");
  WriteFileOrDie(tmp.Sub("home/.quar-nel/canvas/state.json"), R"({"schemaVersion":2,"config":{"enabled":false}})");
  WriteFileOrDie(tmp.Sub("home/pics/photo.png"), "\x89PNG\r\n\x1a\nnot really an image");
  WriteFileOrDie(tmp.Sub("home/pics/notes.txt"), "not an image");
  WriteFileOrDie(tmp.Sub("home/pics/.hidden.png"), "hidden");
  proc::SpawnOptions so;
  so.path = pageDialogsBrowserProgramPath();
  so.argv = {so.path, "--headless"};
  so.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "QUARNEL_LOCALE=zh-CN", "QUARNEL_SKIP_DESKTOP_REGISTRATION=1"};
  so.stderr_mode = proc::Stdio::kNull;
  auto program = proc::Spawn(so);
  ASSERT_TRUE(program.has_value()) << program.error().text();
  quarnel::testing::EndsWithScope endProgram(*program);
  std::string url;
  char c;
  while (::read(program->stdout_fd(), &c, 1) == 1 && c != '\n') url.push_back(c);
  ASSERT_TRUE(HasPrefix(url, "http://127.0.0.1:")) << url;

  {
    auto browser = quarnel::testing::HeadlessChromium::Start();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    auto& b = **browser;
    auto tab = openPage(b, url);
    ASSERT_TRUE(tab.has_value()) << tab.error().text();

    // The operation waits while the page's dialog is open, starting in the home folder.
    ASSERT_TRUE(b.Evaluate(*tab,
                           "window.__staged = window.go.desktopapp.App.FilesStageDialog('com.example.viewer')"
                           ".then((r) => ({ ok: r }), (e) => ({ err: e.message })); 'asked'")
                    .has_value());
    ASSERT_TRUE(b.WaitUntil(*tab,
                            std::string(kShownDialog) + "?.dataset.kind === 'open-file' && " + kShownDialog +
                                ".dataset.folder === " + json(home).dump(),
                            60s)) << dialogState(b, *tab);
    auto title = b.Evaluate(*tab, std::string(kShownDialog) + ".querySelector('.shell-dialog-title').textContent");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, "选择输入图片");
    // The folder opens with a click; the image filter hides the text file, and hidden entries
    // stay hidden.
    ASSERT_TRUE(b.Evaluate(*tab, "document.querySelector('.shell-dialog-entry[data-name=\"pics\"]').click(); 1").has_value());
    ASSERT_TRUE(b.WaitUntil(*tab, std::string(kShownDialog) + ".dataset.folder === " + json(home + "/pics").dump(), 60s)) << dialogState(b, *tab);
    ASSERT_TRUE(b.WaitUntil(*tab, "document.querySelectorAll('.shell-dialog-entry').length === 1", 30s)) << dialogState(b, *tab);
    auto names = b.Evaluate(*tab, "[...document.querySelectorAll('.shell-dialog-entry')].map((e) => e.dataset.name).join(',')");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, "photo.png");

    ASSERT_TRUE(b.Evaluate(*tab, "document.querySelector('.shell-dialog-entry[data-name=\"photo.png\"]').click();"
                                 "document.querySelector('.shell-dialog-pick').click(); 1")
                    .has_value());
    auto staged = b.Evaluate(*tab, "window.__staged", 60s);
    ASSERT_TRUE(staged.has_value()) << staged.error().text();
    ASSERT_TRUE(staged->contains("ok")) << staged->dump();
    const json& file = (*staged)["ok"];
    EXPECT_EQ(file.value("appId", ""), "com.example.viewer");
    EXPECT_EQ(file.value("name", ""), "photo.png");
    const std::string stagedPath = file.value("path", "");
    EXPECT_TRUE(HasPrefix(stagedPath, home + "/.quar-nel/staging/com.example.viewer/")) << stagedPath;
    EXPECT_TRUE(fileExists(stagedPath)) << stagedPath;
    ASSERT_TRUE(b.WaitUntil(*tab, std::string("!") + kShownDialog, 30s)) << dialogState(b, *tab);

    // A second dialog closed without a choice ends its operation as cancelled.
    ASSERT_TRUE(b.Evaluate(*tab,
                           "window.__second = window.go.desktopapp.App.FilesStageDialog('com.example.viewer')"
                           ".then((r) => ({ ok: r }), (e) => ({ err: e.message })); 'asked'")
                    .has_value());
    ASSERT_TRUE(b.WaitUntil(*tab, std::string(kShownDialog) + "?.dataset.kind === 'open-file'", 60s)) << dialogState(b, *tab);
    ASSERT_TRUE(b.Evaluate(*tab, "document.querySelector('.shell-dialog-cancel').click(); 1").has_value());
    auto second = b.Evaluate(*tab, "window.__second", 60s);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(second->value("err", ""), "已取消选择") << second->dump();

    // A page opened while a dialog waits (a reload with the printed address) gets it too; an
    // answer there closes it on the first page as well.
    ASSERT_TRUE(b.Evaluate(*tab,
                           "window.__third = window.go.desktopapp.App.CanvasOpenProject('', 'folder')"
                           ".then((r) => ({ ok: r }), (e) => ({ err: e.message })); 'asked'")
                    .has_value());
    ASSERT_TRUE(b.WaitUntil(*tab, std::string(kShownDialog) + "?.dataset.kind === 'open-directory'", 60s)) << dialogState(b, *tab);
    auto later = openPage(b, url);
    ASSERT_TRUE(later.has_value()) << later.error().text();
    ASSERT_TRUE(b.WaitUntil(*later, std::string(kShownDialog) + "?.dataset.kind === 'open-directory'", 60s)) << dialogState(b, *later);
    ASSERT_TRUE(b.Evaluate(*later, "document.querySelector('.shell-dialog-cancel').click(); 1").has_value());
    auto third = b.Evaluate(*tab, "window.__third", 60s);
    ASSERT_TRUE(third.has_value()) << third.error().text();
    EXPECT_EQ(third->value("err", ""), "已取消选择") << third->dump();
    ASSERT_TRUE(b.WaitUntil(*tab, std::string("!") + kShownDialog, 30s)) << dialogState(b, *tab);
    auto pending = b.Evaluate(*tab, "window.go.desktopapp.App.ShellPendingDialogs().then((l) => l.length)");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, 0);
  }
  ::kill(program->pid(), SIGTERM);
  auto st = program->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace
}  // namespace quarnel::app
