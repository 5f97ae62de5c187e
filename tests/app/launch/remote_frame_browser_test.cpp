// The interface's frame for prepared remote pages, in headless Chromium on the real interface
// files served by the headless shell: the page's scripts run, its links reach the interface,
// and it cannot reach the bound operations of the window around it.
#include <gtest/gtest.h>

#include "app/launch/launch_html.h"
#include "app/shell/headless_shell.h"
#include "base/json.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;

TEST(RemoteFrameBrowser, SandboxedPageReportsLinksAndCannotReachTheOperations) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  HeadlessShellOptions options;
  options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
  OperationTable ops;
  ops["Echo"] = [](const json& args) -> Result<json> { return args; };
  auto shell = HeadlessShell::Start(options, ops);
  ASSERT_TRUE(shell) << shell.error().text();

  const std::string pageURL = "http://example.invalid/dir/p.html";
  // The page clicks its own link, then tries the parent's operations and says what it found.
  const std::string html = prepareRemoteHTML(
      "<!doctype html><html><head><title>remote</title></head><body><a id='l' href='x.html'>x</a><script>\n"
      "document.getElementById('l').click();\n"
      "let reached;\n"
      "try { reached = typeof window.parent.go.desktopapp.App.Echo; } catch (e) { reached = 'blocked'; }\n"
      "setTimeout(() => parent.postMessage({type: 'probe', reached: reached}, '*'), 0);\n"
      "</script></body></html>",
      pageURL);

  auto browser = quarnel::testing::HeadlessChromium::Start();
  ASSERT_TRUE(browser) << browser.error().text();
  auto tab = (*browser)->OpenTab((*shell)->URL());
  ASSERT_TRUE(tab) << tab.error().text();
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "!!(window.quarnelRemoteFrame && window.go && window.go.desktopapp && "
                                          "window.go.desktopapp.App && window.go.desktopapp.App.Echo)"));
  auto got = (*browser)->Evaluate(
      *tab,
      "new Promise((resolve) => {\n"
      "  const links = [];\n"
      "  window.addEventListener('message', (e) => {\n"
      "    if (e.data && e.data.type === 'probe') resolve({reached: e.data.reached, links: links,\n"
      "      sandbox: document.querySelector('#remote-box iframe').getAttribute('sandbox')});\n"
      "  });\n"
      "  const box = document.createElement('div');\n"
      "  box.id = 'remote-box';\n"
      "  document.body.appendChild(box);\n"
      "  window.quarnelRemoteFrame.show(box, {url: " + EncodeJSON(json(pageURL), -1) + ", html: " +
          EncodeJSON(json(html), -1) + "}, (link) => links.push(link));\n"
      "})",
      60s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["reached"], "blocked") << got->dump();
  EXPECT_EQ((*got)["sandbox"], "allow-scripts allow-forms allow-popups");
  ASSERT_EQ((*got)["links"].size(), 1u) << got->dump();
  EXPECT_EQ((*got)["links"][0]["url"], "http://example.invalid/dir/x.html");
  EXPECT_EQ((*got)["links"][0]["download"], false);
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
