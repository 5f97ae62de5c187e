// Prepared launch and remote pages in headless Chromium, each in a frame of a parent page
// of the same origin, as the interface shows them.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/launch/app_assets.h"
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

class LaunchPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    // An app folder whose path holds a double quote.
    appDir_ = tmp_.Sub("apps/say \"hi\" app");
    WriteFileOrDie(appDir_ + "/main.js", "window.inlinedValue = 42;");
    WriteFileOrDie(appDir_ + "/style.css", "#after { color: rgb(1, 2, 3); }");
    instance_ = newLaunchInstanceID("notes").value();
    icon_ = "ic\"on\\</script>";

    const std::string launch = prepareLaunchHTML(
        "<!doctype html><html><head><title>app</title><script src=\"main.js\"></script>"
        "<link rel=\"stylesheet\" href=\"style.css\"></head><body><p id=\"after\">after</p></body></html>",
        appDir_, icon_, instance_);
    auto server = net::HttpServer::Listen({}, [this, launch](const net::HttpRequest& req, net::ResponseWriter& w) {
      std::string body;
      if (req.path == "/parent.html") {
        body = "<!doctype html><html><head><script>\n"
               "window.__QUARNEL_APP_BRIDGES__ = {" + EncodeJSON(json(instance_), -1) + ": {name: 'bridge'}};\n"
               "window.messages = [];\n"
               "window.addEventListener('message', (e) => window.messages.push(e.data));\n"
               "</script></head><body>\n"
               "<iframe id=\"app\" src=\"/launch.html\"></iframe>\n"
               "<iframe id=\"remote\" src=\"/pages/remote.html\"></iframe>\n"
               "</body></html>";
      } else if (req.path == "/launch.html") {
        body = launch;
      } else if (req.path == "/pages/remote.html") {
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
        return;
      }
      (void)w.Send(net::HttpResponse::Text(200, body, "text/html; charset=utf-8"));
    });
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->Start();

    auto browser = quarnel::testing::HeadlessChromium::Start();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
    auto tab = browser_->OpenTab(origin() + "/parent.html");
    ASSERT_TRUE(tab.has_value()) << tab.error().text();
    tab_ = *tab;
    ASSERT_TRUE(browser_->WaitUntil(tab_, "(() => { const a = document.getElementById('app'); "
                                          "const r = document.getElementById('remote'); "
                                          "return a && r && a.contentDocument && r.contentDocument && "
                                          "a.contentDocument.readyState === 'complete' && "
                                          "r.contentDocument.readyState === 'complete' && "
                                          "!!r.contentDocument.getElementById('search'); })()")
                    .has_value());
  }

  void TearDown() override {
    browser_.reset();
    if (server_) server_->Close();
  }

  std::string origin() const { return server_ ? server_->BaseURL() : std::string(); }

  json Eval(const std::string& expr) {
    auto v = browser_->Evaluate(tab_, expr);
    EXPECT_TRUE(v.has_value()) << expr << ": " << (v ? "" : v.error().text());
    return v ? *v : json();
  }

  TempDir tmp_;
  std::string appDir_;
  std::string instance_;
  std::string icon_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<quarnel::testing::HeadlessChromium> browser_;
  std::string tab_;
};

TEST_F(LaunchPageBrowserTest, LaunchPageAdoptsItsBridgeFromTheParent) {
  const std::string app = "document.getElementById('app').contentWindow";
  EXPECT_EQ(Eval(app + ".Quarnel === window.__QUARNEL_APP_BRIDGES__[" + EncodeJSON(json(instance_), -1) + "]"),
            json(true));
  EXPECT_EQ(Eval(app + ".Quarnel && " + app + ".Quarnel.name"), json("bridge"));
  EXPECT_EQ(Eval(app + ".__QUARNEL_INSTANCE_ID__"), json(instance_));
  EXPECT_EQ(Eval(app + ".__QUARNEL_APP_ICON__"), json(icon_));
  // The local script and stylesheet were inlined and ran.
  EXPECT_EQ(Eval(app + ".inlinedValue"), json(42));
  EXPECT_EQ(Eval(app + ".getComputedStyle(" + app + ".document.getElementById('after')).color"),
            json("rgb(1, 2, 3)"));
  // One whole base element, whatever the folder's name holds.
  EXPECT_EQ(Eval(app + ".document.querySelectorAll('base').length"), json(1));
  EXPECT_EQ(Eval(app + ".document.querySelector('base').getAttribute('href')"), json(fileURL(appDir_) + "/"));
  EXPECT_EQ(Eval(app + ".document.querySelectorAll('head > title').length"), json(1));
}

TEST_F(LaunchPageBrowserTest, RemotePageHandsNavigationToTheParent) {
  const std::string doc = "document.getElementById('remote').contentDocument";
  const std::string win = "document.getElementById('remote').contentWindow";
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
  ASSERT_TRUE(browser_->WaitUntil(tab_, "window.messages.length >= 5").has_value());
  const std::string pages = origin() + "/pages/";
  auto link = [](const std::string& url, bool download) {
    return json{{"type", "quarnel-remote-link"}, {"url", url}, {"download", download}};
  };
  EXPECT_EQ(Eval("window.messages"), (json::array({link(origin() + "/a.pdf", true), link(pages + "page", true),
                                                   link(pages + "other.html", false), link(pages + "x", false),
                                                   link(origin() + "/search?q=a+b&n=1", false)})));
  // The frame stayed where it was.
  EXPECT_EQ(Eval(win + ".location.pathname"), json("/pages/remote.html"));
}

}  // namespace
}  // namespace quarnel::app
