// Prepared launch and remote pages in headless Chromium, each in a sandboxed frame of a parent
// page, as the interface shows them: the launch page in an opaque origin at its route address
// under its capability, talking to the parent over the bridge channel in page mode.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/launch/assets.h"
#include "app/launch/launch_html.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Fixture that serves a parent page with two frames from a local server and opens it in the
// browser. The launch page is prepared once in SetUp, and the tests then read what the parent has
// collected in its two message lists.
class LaunchPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    // An app folder whose path holds a double quote.
    appDir_ = tmp_.Sub("apps/say \"hi\" app");
    // The script and the style leave values the page can report back, 42 and rgb(1, 2, 3), which
    // proves that they took effect and were not merely present in the text.
    WriteFileOrDie(appDir_ + "/main.js", "window.inlinedValue = 42;");
    WriteFileOrDie(appDir_ + "/style.css", "#after { color: rgb(1, 2, 3); }");
    instance_ = newLaunchInstanceID("notes").value();
    // A quote, a backslash and a closing script tag: the icon arrives whole only if it was escaped
    // as a script string.
    icon_ = "ic\"on\\</script>";
    base_ = appAssetLaunchBase("notes", instance_);

    // The page reports what it sees to the window around it once its bridge has answered.
    const std::string launch = prepareLaunchHTML(
        "<!doctype html><html><head><title>app</title><script src=\"main.js\"></script>"
        "<link rel=\"stylesheet\" href=\"style.css\"></head><body><p id=\"after\">after</p><img id=\"pic\" src=\"pic.svg\">"
        "<script>\n"
        "window.addEventListener('load', async () => {\n"
        "  let parentBlocked = false;\n"
        "  try { void parent.document.title; } catch (_) { parentBlocked = true; }\n"
        "  let version = null, error = '';\n"
        "  try { version = await window.Quarnel.getHostVersion(); } catch (e) { error = e.message; }\n"
        "  parent.postMessage({ type: 'report', origin: window.origin, instance: window.__QUARNEL_INSTANCE_ID__,\n"
        "    icon: window.__QUARNEL_APP_ICON__, inlined: window.inlinedValue,\n"
        "    color: getComputedStyle(document.getElementById('after')).color,\n"
        "    bases: document.querySelectorAll('base').length, base: document.querySelector('base').getAttribute('href'),\n"
        "    picture: document.getElementById('pic').naturalWidth, frozen: Object.isFrozen(window.Quarnel),\n"
        "    parentBlocked, version, error, cookies: typeof window.Quarnel.web, locale: window.Quarnel.getLocale() }, '*');\n"
        "});\n"
        "</script></body></html>",
        appDir_, base_, icon_, launchPageBridge{instance_, "bridge-token", "en-US"});
    // The handler runs after SetUp has returned, so it keeps its own copy of the page. The members
    // it reads live as long as the fixture.
    auto server = net::HttpServer::Listen({}, [this, launch](const net::HttpRequest& req, net::ResponseWriter& w) {
      std::string body;
      std::string type = "text/html; charset=utf-8";
      if (req.path == "/parent.html") {
        // A frame host of the least kind: it starts the channel and answers every request.
        body = "<!doctype html><html><head><script>\n"
               "window.messages = [];\n"
               "window.appMessages = [];\n"
               "window.addEventListener('message', (e) => {\n"
               "  const d = e.data;\n"
               "  const frame = document.getElementById('app');\n"
               "  if (frame && e.source === frame.contentWindow && d && d.type === 'request') {\n"
               "    e.source.postMessage({ channel: d.channel, instanceId: d.instanceId, token: d.token, type: 'response',\n"
               "      id: d.id, result: { method: d.method, origin: e.origin } }, '*');\n"
               "  }\n"
               "  (d && d.type === 'quarnel-remote-link' ? window.messages : window.appMessages).push(d);\n"
               "});\n"
               "function started() {\n"
               "  document.getElementById('app').contentWindow.postMessage({ channel: 'quarnel:web:v1', instanceId: " +
               EncodeJSON(json(instance_), -1) + ", token: 'bridge-token', type: 'init', locale: 'en-US' }, '*');\n"
               "}\n"
               "</script></head><body>\n"
               "<iframe id=\"app\" sandbox=\"allow-scripts allow-forms\" src=\"" + base_ + "index.html\" onload=\"started()\"></iframe>\n"
               "<iframe id=\"remote\" src=\"/pages/remote.html\"></iframe>\n"
               "</body></html>";
      } else if (req.path == base_ + "index.html") {
        // Served from the folder that base_ names, under the capability, so the page's relative
        // "pic.svg" leads to the branch below.
        body = launch;
      } else if (req.path == base_ + "pic.svg") {
        // The width of 7 is what the page later reports as the picture's naturalWidth.
        body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"3\"></svg>";
        type = "image/svg+xml";
      } else if (req.path == "/pages/remote.html") {
        // Prepared per request because the base needs the server's own address, which is known
        // only once it is listening. The upper-case HEAD also exercises the case-insensitive
        // match.
        body = prepareRemoteHTML(
            "<!doctype html><html><HEAD><title>remote</title></HEAD><body>\n"
            "<a id=\"pdf\" href=\"/a.pdf\">pdf</a>\n"
            "<a id=\"dl\" href=\"page\" download>download</a>\n"
            "<a id=\"plain\" href=\"other.html\"><span id=\"inner\">plain</span></a>\n"
            "<a id=\"mail\" href=\"mailto:someone@example.invalid\">mail</a>\n"
            "<a id=\"top\" href=\"#top\">top</a>\n"
            "<form id=\"search\" action=\"/search\"><input name=\"q\" value=\"a b\"><input name=\"n\" value=\"1\"></form>\n"
            "</body></html>",
            origin() + "/pages/remote.html");
      } else {
        (void)w.Send(net::HttpResponse::Text(404, "not found\n"));
        // Leaves before the shared 200 reply below, so that one request doesn't get two answers.
        return;
      }
      (void)w.Send(net::HttpResponse::Text(200, body, type));
    });
    ASSERT_TRUE(server.has_value());
    // The handler reaches server_ through origin(), so the member has to be set before the server
    // starts taking requests.
    server_ = std::move(*server);
    server_->Start();

    auto browser = quarnel::testing::HeadlessChromium::Start();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
    auto tab = browser_->OpenTab(origin() + "/parent.html");
    ASSERT_TRUE(tab.has_value()) << tab.error().text();
    tab_ = *tab;
    // The remote test clicks right away, so SetUp waits until that document is complete and its
    // form exists. The script can look inside because this frame has no sandbox attribute and
    // shares the parent's origin.
    ASSERT_TRUE(browser_->WaitUntil(tab_, "(() => { const r = document.getElementById('remote'); "
                                          "return r && r.contentDocument && "
                                          "r.contentDocument.readyState === 'complete' && "
                                          "!!r.contentDocument.getElementById('search'); })()")
                    .has_value());
  }

  // Also runs when SetUp stopped halfway, so either pointer may still be null. The browser goes
  // first, so no page is still making requests when the server closes.
  void TearDown() override {
    browser_.reset();
    if (server_) server_->Close();
  }

  std::string origin() const { return server_ ? server_->BaseURL() : std::string(); }

  // A failed evaluation is recorded without ending the test, and the null JSON returned lets the
  // comparisons that follow fail in their turn.
  json Eval(const std::string& expr) {
    auto v = browser_->Evaluate(tab_, expr);
    EXPECT_TRUE(v.has_value()) << expr << ": " << (v ? "" : v.error().text());
    return v ? *v : json();
  }

  // Members are destroyed in reverse order, so the folder with the app's files outlives the server
  // and the browser.
  TempDir tmp_;
  std::string appDir_;
  std::string instance_;
  std::string icon_;
  std::string base_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<quarnel::testing::HeadlessChromium> browser_;
  std::string tab_;
};

// The order of events matters: the frame's load starts the channel from the parent, the page asks
// for the host version, and only when that call has settled does it post its report.
TEST_F(LaunchPageBrowserTest, LaunchPageTalksToItsHostFromAnOpaqueOrigin) {
  // Anything other than a remote link lands in appMessages, bridge traffic included, so the report
  // has to be picked out by its type.
  ASSERT_TRUE(browser_->WaitUntil(tab_, "window.appMessages.some((m) => m && m.type === 'report')").has_value());
  const json report = Eval("window.appMessages.find((m) => m && m.type === 'report')");
  // A sandbox without allow-same-origin gives the frame an opaque origin, which is written as the
  // string "null", not as a JSON null.
  EXPECT_EQ(report["origin"], "null");
  EXPECT_EQ(report["parentBlocked"], true);
  EXPECT_EQ(report["instance"], instance_);
  EXPECT_EQ(report["icon"], icon_);
  // The local script and stylesheet were inlined and ran; a relative image loads from the
  // route folder under the capability.
  EXPECT_EQ(report["inlined"], 42);
  EXPECT_EQ(report["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(report["picture"], 7);
  // One whole base element, whatever the folder's name holds.
  EXPECT_EQ(report["bases"], 1);
  EXPECT_EQ(report["base"], base_);
  // The bridge in page mode: frozen, the host API without the web app's parts, its call
  // answered through the channel from the frame's opaque origin.
  EXPECT_EQ(report["frozen"], true);
  // Despite its key, this field holds the typeof of Quarnel.web, so "undefined" means that part is
  // absent in page mode.
  EXPECT_EQ(report["cookies"], "undefined");
  EXPECT_EQ(report["locale"], "en-US");
  // An empty error means the call was resolved; a rejection would have left its message here and
  // version at null.
  EXPECT_EQ(report["error"], "");
  // The parent answers with the method it was asked for and the origin the browser gave for the
  // message, so this one value confirms both directions of the channel.
  EXPECT_EQ(report["version"], (json{{"method", "getHostVersion"}, {"origin", "null"}}));
  // Its messages carry the launch's instance id and token on the channel.
  const json ready = Eval("window.appMessages.find((m) => m && m.type === 'ready')");
  EXPECT_EQ(ready["channel"], "quarnel:web:v1");
  EXPECT_EQ(ready["instanceId"], instance_);
  EXPECT_EQ(ready["token"], "bridge-token");
}

// Navigation attempts inside the remote frame must become messages to the parent. Eight actions
// are tried and five lead outwards; the mail link, the jump to "#top" and the empty open() must
// send nothing.
TEST_F(LaunchPageBrowserTest, RemotePageHandsNavigationToTheParent) {
  const std::string doc = "document.getElementById('remote').contentDocument";
  const std::string win = "document.getElementById('remote').contentWindow";
  // The click on the inner span checks that the enclosing link is found from a child element.
  // requestSubmit() is used because, unlike submit(), it fires the submit event that a page script
  // can intercept.
  Eval("(() => { const d = " + doc + ";"
       " d.getElementById('pdf').click();"
       " d.getElementById('dl').click();"
       " d.getElementById('inner').click();"
       " d.getElementById('mail').click();"
       " d.getElementById('top').click();"
       " " + win + ".open('x');"
       " " + win + ".open('');"
       " d.getElementById('search').requestSubmit();"
       " return true; })()");
  // The form is submitted last and messages from one window arrive in order, so a stray message
  // from an earlier action would already be in the list and break the comparison below.
  ASSERT_TRUE(browser_->WaitUntil(tab_, "window.messages.length >= 5").has_value());
  const std::string pages = origin() + "/pages/";
  auto link = [](const std::string& url, bool download) {
    return json{{"type", "quarnel-remote-link"}, {"url", url}, {"download", download}};
  };
  // The PDF counts as a download without a download attribute, the second link because it has one.
  // Relative addresses resolve against /pages/remote.html, so "page" becomes /pages/page, and the
  // form's fields become a query in which "a b" is written a+b.
  EXPECT_EQ(Eval("window.messages"), (json::array({link(origin() + "/a.pdf", true), link(pages + "page", true),
                                                   link(pages + "other.html", false), link(pages + "x", false),
                                                   link(origin() + "/search?q=a+b&n=1", false)})));
  // The frame stayed where it was.
  EXPECT_EQ(Eval(win + ".location.pathname"), json("/pages/remote.html"));
}

}  // namespace
}  // namespace quarnel::app
