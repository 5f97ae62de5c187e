// The interface of the running program in headless Chromium: the page's runtime makes
// window.go.desktopapp.App from the bound operations, and calls resolve with results and
// reject with the operations' error texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/json.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Starts the built program as a child process, reads the address it prints as its first line of
// output, and opens that address in headless Chromium. From there each check is a piece of
// JavaScript that calls an operation and turns the settled promise into a plain value, which the
// test compares as JSON. The browser lives in an inner block, so it is gone before the program
// gets SIGTERM and has to exit with success. The program is found through QUARNEL_TEST_BINARY_DIR,
// or relative to the working directory when that is unset.
std::string programPath() {
  const char* dir = std::getenv("QUARNEL_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "..") + "/src/app/quarnel";
}

TEST(InterfaceBinding, PageCallsBoundOperations) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  TempDir tmp;
  // The Canvas MCP server stays off: the fixed default port is not the test's.
  WriteFileOrDie(tmp.Sub("home/.quar-nel/canvas/state.json"), R"({"schemaVersion":2,"config":{"enabled":false}})");
  proc::SpawnOptions so;
  so.path = programPath();
  so.argv = {so.path, "--headless"};
  // HOME is the folder that holds the state file written above, and the zh-CN locale goes with the
  // Chinese error text expected below.
  so.env = std::vector<std::string>{"HOME=" + tmp.Sub("home"), "PATH=/usr/bin:/bin", "QUARNEL_LOCALE=zh-CN", "QUARNEL_SKIP_DESKTOP_REGISTRATION=1"};
  so.stderr_mode = proc::Stdio::kNull;
  auto program = proc::Spawn(so);
  ASSERT_TRUE(program.has_value()) << program.error().text();
  quarnel::testing::EndsWithScope endProgram(*program);
  // Read byte by byte up to the newline. End of output or a read error ends the loop as well, and
  // the prefix check then reports whatever arrived.
  std::string url;
  char c;
  while (::read(program->stdout_fd(), &c, 1) == 1 && c != '\n') url.push_back(c);
  ASSERT_TRUE(HasPrefix(url, "http://127.0.0.1:")) << url;

  {
    auto browser = quarnel::testing::HeadlessChromium::Start();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    auto tab = (*browser)->OpenTab(url);
    ASSERT_TRUE(tab.has_value()) << tab.error().text();
    // The operations exist only once the page's runtime has built them, so a call made right after
    // opening the tab could come too early.
    ASSERT_TRUE((*browser)->WaitUntil(*tab, "!!(window.go && window.go.desktopapp && window.go.desktopapp.App && "
                                            "window.go.desktopapp.App.CanvasGetBootstrap)"));
    // The new project's id is kept and must come back as the current project of the next call,
    // which shows that both calls reach the same state.
    auto created = (*browser)->Evaluate(
        *tab, "window.go.desktopapp.App.CanvasCreateWebProject('html', 'en-US').then((p) => p.id)", 60s);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    ASSERT_TRUE(created->is_string()) << created->dump();
    auto current = (*browser)->Evaluate(
        *tab, "window.go.desktopapp.App.CanvasGetBootstrap().then((b) => b.currentProject.id)", 60s);
    ASSERT_TRUE(current.has_value()) << current.error().text();
    EXPECT_EQ(*current, *created);
    // Both outcomes become a string, so a call that wrongly resolves shows up as 'resolved' in the
    // comparison below.
    auto rejected = (*browser)->Evaluate(
        *tab, "window.go.desktopapp.App.CanvasOpenExternalPath('  ').then(() => 'resolved', (e) => e.message)", 60s);
    ASSERT_TRUE(rejected.has_value()) << rejected.error().text();
    EXPECT_EQ(*rejected, "路径不能为空");
    // An operation whose only result is its error resolves with no value.
    auto cleared = (*browser)->Evaluate(
        *tab, "window.go.desktopapp.App.CanvasClearLogs().then((v) => v === undefined ? 'none' : 'some')", 60s);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
    EXPECT_EQ(*cleared, "none");
  }
  ::kill(program->pid(), SIGTERM);
  auto st = program->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace
}  // namespace quarnel::app
