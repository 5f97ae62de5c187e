// The headless shell over real loopback HTTP: the lock (secret, Host, Origin), the
// operation binding, the event stream and the interface files; and its built-in interface
// in headless Chromium, beside other loopback ports that must never see the secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/shell/binding_status.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "engine/engine.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The longest wait for the interface page: a loaded machine may take long to bring it up.
constexpr std::chrono::milliseconds kPageWait = 90s;

// Sends bytes as they are and reads the whole answer (the request asks to close).
std::string RawRequest(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(tmp_.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
    WriteFileOrDie(tmp_.Sub("frontend/js/app.js"), "console.log('hi');");
    WriteFileOrDie(tmp_.Sub("secret.txt"), "outside the interface folder");
    app_ = NewApp("", {}, AppOptions{emptyEngine()});
    OperationTable ops = app_->Bindings();
    ops["Echo"] = [](const json& args) -> Result<json> { return args; };
    ops["Refuse"] = [](const json&) -> Result<json> { return Fail("BAD_THING", "refused on purpose"); };
    ops["Cancelled"] = [](const json&) -> Result<json> { return Fail(userCancelled(kCancelledChoose)); };
    ops["Blocked"] = [](const json&) -> Result<json> {
      return Fail(Error::Wrap("save a.txt: ", Error("PATH_TRAVERSAL_BLOCKED", "path leaves the project")));
    };
    ops["Missing"] = [](const json&) -> Result<json> { return Fail("CANVAS_NOT_FOUND", "no such canvas"); };
    ops["Uncoded"] = [](const json&) -> Result<json> { return Fail("disk went away"); };
    ops["Throws"] = [](const json&) -> Result<json> { throw std::runtime_error("boom"); };
    HeadlessShellOptions options;
    options.frontend_dir = tmp_.Sub("frontend");
    auto shell = HeadlessShell::Start(options, ops);
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    base_ = "http://127.0.0.1:" + std::to_string(shell_->port());
  }

  void TearDown() override {
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
  }

  net::ClientResponse Call(const std::string& op, const std::string& body, bool with_token = true) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/bind/" + op;
    req.body = body;
    req.timeout = 10s;
    req.headers.Set("Content-Type", "application/json");
    if (with_token) req.headers.Set(kShellTokenHeader, shell_->token());
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : net::ClientResponse{};
  }

  TempDir tmp_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::string base_;
};

TEST_F(HeadlessShellTest, URLNamesLoopbackPortAndSecret) {
  EXPECT_EQ(shell_->token().size(), 64u);
  EXPECT_EQ(shell_->URL(), base_ + "/?token=" + shell_->token());
}

TEST_F(HeadlessShellTest, BoundOperationsAnswerJSON) {
  auto r = Call("ResourceLocale", "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", app_->currentLocale()}}));

  r = Call("Echo", R"([1,"a",{"b":null}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", json::parse(R"([1,"a",{"b":null}])")}}));

  r = Call("Echo", "");  // no body: no arguments
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", json::array()}}));

  r = Call("Refuse", "[]");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"error", {{"message", "refused on purpose"}, {"code", "BAD_THING"}}}}));

  r = Call("WindowSetTitle", "[7]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ParseJSON(r.body).value()["error"]["message"], "WindowSetTitle: argument 1 must be a string, got number");

  r = Call("Echo", "{\"a\":1}");
  EXPECT_EQ(r.status, 400);
  r = Call("Echo", "[1,");
  EXPECT_EQ(r.status, 400);
  r = Call("NoSuchOperation", "[]");
  EXPECT_EQ(r.status, 404);

  net::ClientRequest get;
  get.url = base_ + "/bind/ResourceLocale";
  get.headers.Set(kShellTokenHeader, shell_->token());
  EXPECT_EQ(net::DoRequest(get).value().status, 405);
}

// A failure the caller brought about is answered 4xx and a fault 5xx, by the error's code
// (its own, else the first in its chain), with the same error record either way.
TEST_F(HeadlessShellTest, FailuresAreAnsweredByWhoseDoingTheyAre) {
  struct Case {
    const char* op;
    const char* body;
    int status;
    json error;
  };
  const Case cases[] = {
      {"WindowSetTitle", "[7]", 400,
       {{"message", "WindowSetTitle: argument 1 must be a string, got number"}, {"code", kInvalidArgumentCode}}},
      {"WindowSetTitle", "[]", 400, {{"message", "WindowSetTitle: expected 1 argument, got 0"}, {"code", kInvalidArgumentCode}}},
      {"Cancelled", "[]", 409, {{"message", kCancelledChoose}, {"code", kCancelledCode}}},
      {"Blocked", "[]", 403, {{"message", "save a.txt: path leaves the project"}}},
      {"Missing", "[]", 404, {{"message", "no such canvas"}, {"code", "CANVAS_NOT_FOUND"}}},
      {"Refuse", "[]", 500, {{"message", "refused on purpose"}, {"code", "BAD_THING"}}},
      {"Uncoded", "[]", 500, {{"message", "disk went away"}}},
      {"Throws", "[]", 500, {{"message", "Throws: boom"}}},
  };
  for (const auto& c : cases) {
    auto r = Call(c.op, c.body);
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.body;
    EXPECT_EQ(ParseJSON(r.body).value_or(json()), (json{{"error", c.error}})) << c.op << " " << c.body;
  }
}

// Numbers through the binding as the operation receives them and as the answer writes them:
// whole numbers of any length keep their digits; a decimal is read as the double it spells.
TEST_F(HeadlessShellTest, LongWholeNumbersKeepTheirDigitsThroughTheBinding) {
  struct Case {
    const char* sent;
    const char* answered;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},  // beyond uint64
      {"-9223372036854775809", "-9223372036854775809"},  // below int64
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},
      {"42", "42"},
      {"2.5", "2.5"},
      {"1.10", "1.1"},
      {"1e3", "1000"},
  };
  for (const auto& c : cases) {
    const std::string sent = std::string(R"([{"record":{"n":)") + c.sent + "}}]";
    auto r = Call("Echo", sent);
    EXPECT_EQ(r.status, 200) << c.sent;
    EXPECT_EQ(r.body, std::string(R"({"result":[{"record":{"n":)") + c.answered + "}}]}") << c.sent;
  }
  // A long number where a text is wanted is refused as the number it is.
  auto r = Call("WindowSetTitle", "[123456789012345678901234567890]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ParseJSON(r.body).value()["error"]["message"], "WindowSetTitle: argument 1 must be a string, got number");
}

TEST_F(HeadlessShellTest, WindowOperationsWithoutAWindow) {
  app_->startup(shell_.get());
  auto r = Call("WindowIsFullscreen", "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", false}}));

  for (const char* op : {"WindowToggleFullscreen", "WindowPrint"}) {
    r = Call(op, "[]");
    EXPECT_EQ(r.status, 500) << op;
    std::string msg = ParseJSON(r.body).value()["error"]["message"];
    EXPECT_NE(msg.find("无窗口模式"), std::string::npos) << msg;
  }

  r = Call("WindowSetTitle", R"(["  Canvas 1  "])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(shell_->title(), "Canvas 1");
  Call("WindowSetTitle", R"(["   "])");
  EXPECT_EQ(shell_->title(), "Quarnel");
}

TEST_F(HeadlessShellTest, RefusesRequestsWithoutTheLock) {
  // No secret.
  auto r = Call("ResourceLocale", "[]", /*with_token=*/false);
  EXPECT_EQ(r.status, 403);

  // A wrong secret of the right length.
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/bind/ResourceLocale";
  req.body = "[]";
  std::string wrong = shell_->token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  req.headers.Set(kShellTokenHeader, wrong);
  EXPECT_EQ(net::DoRequest(req).value().status, 403);

  // The right secret from a foreign page.
  req.headers.Set(kShellTokenHeader, shell_->token());
  req.headers.Set("Origin", "http://evil.example");
  EXPECT_EQ(net::DoRequest(req).value().status, 403);
  req.headers.Set("Origin", "http://localhost:" + std::to_string(shell_->port()));
  EXPECT_EQ(net::DoRequest(req).value().status, 200);
  // The browser's mark of a request from another site (an app's frame on another port of
  // this host is "same-site"): refused even with the secret and this server's Origin.
  for (const char* site : {"same-site", "cross-site"}) {
    req.headers.Set("Sec-Fetch-Site", site);
    EXPECT_EQ(net::DoRequest(req).value().status, 403) << site;
  }
  for (const char* site : {"same-origin", "none"}) {
    req.headers.Set("Sec-Fetch-Site", site);
    EXPECT_EQ(net::DoRequest(req).value().status, 200) << site;
  }
  req.headers.Del("Sec-Fetch-Site");

  // The right secret with a Host that is not this server (DNS rebinding).
  const std::string port = std::to_string(shell_->port());
  auto raw = [&](const std::string& host) {
    return RawRequest(shell_->port(), "POST /bind/ResourceLocale HTTP/1.1\r\nHost: " + host +
                                          "\r\nX-Quarnel-Token: " + shell_->token() +
                                          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  };
  EXPECT_EQ(raw("evil.example:" + port).substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(raw("127.0.0.1").substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(raw("127.0.0.1:" + port).substr(0, 12), "HTTP/1.1 200");

  // The interface files hold no secret and are served without it, but only to this server's
  // own Host and Origin.
  auto file = [&](const std::string& host, const std::string& extra) {
    return RawRequest(shell_->port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
  };
  EXPECT_EQ(file("127.0.0.1:" + port, "").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(file("evil.example:" + port, "").substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(file("127.0.0.1:" + port, "Origin: http://127.0.0.1:1\r\n").substr(0, 12), "HTTP/1.1 403");
}

// The secret unlocks the operations and the event stream in the X-Quarnel-Token header only:
// neither the cookie that earlier versions set (a browser sends it to every port of the host)
// nor the address's query parameter is taken.
TEST_F(HeadlessShellTest, OnlyTheHeaderCarriesTheSecret) {
  const std::string cookie = "quarnel_shell_token=" + shell_->token();
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string header;  // one extra header field, "Name: value"
  } cases[] = {
      {"operation, old cookie", "POST", "/bind/ResourceLocale", "Cookie: " + cookie},
      {"operation, cookie among others", "POST", "/bind/ResourceLocale", "Cookie: a=1; " + cookie + "; b=2"},
      {"operation, query secret", "POST", "/bind/ResourceLocale?token=" + shell_->token(), ""},
      {"events, old cookie", "GET", "/events", "Cookie: " + cookie},
      {"events, query secret", "GET", "/events?token=" + shell_->token(), ""},
  };
  const std::string port = std::to_string(shell_->port());
  for (const auto& c : cases) {
    std::string out = RawRequest(shell_->port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                     "\r\n" + (c.header.empty() ? "" : c.header + "\r\n") +
                                                     "Content-Length: 2\r\nConnection: close\r\n\r\n[]");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 403") << c.what << "\n" << out;
    EXPECT_NE(out.find("the shell secret is missing or wrong"), std::string::npos) << c.what;
  }
}

TEST_F(HeadlessShellTest, PageLoadSetsNoCookie) {
  net::ClientRequest page;
  page.url = shell_->URL();
  auto r = net::DoRequest(page).value();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><title>Quarnel</title>");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  // Nothing may frame the interface, its page runs only this server's scripts, and it shows
  // pictures of this server, of its own blob: addresses and of loopback servers (the chat
  // attachment server, whose port is known only once it runs).
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' blob: data: http://127.0.0.1:*; media-src 'self' data: http://127.0.0.1:*; "
            "frame-src 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");

  net::ClientRequest asset;
  asset.url = base_ + "/js/app.js";
  auto a = net::DoRequest(asset).value();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(a.headers.Has("Set-Cookie"));

  asset.url = base_ + "/missing.css";
  EXPECT_EQ(net::DoRequest(asset).value().status, 404);

  // A path that climbs out of the interface folder is never served.
  const std::string port = std::to_string(shell_->port());
  std::string out = RawRequest(shell_->port(), "GET /%2e%2e/secret.txt?token=" + shell_->token() +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(out.find("outside the interface folder"), std::string::npos);
}

TEST_F(HeadlessShellTest, EmittedEventsReachTheStream) {
  app_->startup(shell_.get());
  std::promise<std::string> got;
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base_ + "/events";
    req.timeout = 10s;
    req.headers.Set(kShellTokenHeader, shell_->token());
    std::string seen;
    auto res = net::DoStreamingRequest(req, [&](std::string_view chunk) {
      seen.append(chunk);
      size_t at = seen.find("event: shell:launch-app");
      return at == std::string::npos || seen.find("\n\n", at) == std::string::npos;
    });
    got.set_value(seen);
    return res.has_value() ? res->status : -1;
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (shell_->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(shell_->EventStreams(), 1u);

  ASSERT_TRUE(app_->HandleSecondInstanceLaunch({"--launch-app=notes-app"}).has_value());
  std::string seen = got.get_future().get();
  EXPECT_EQ(reader.get(), 200);
  EXPECT_NE(seen.find("event: shell:launch-app\ndata: {\"appId\":\"notes-app\"}\n\n"), std::string::npos) << seen;

  // The stream is dropped once its client has gone.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (shell_->EventStreams() != 0 && std::chrono::steady_clock::now() < deadline) {
    app_->Emit("tick:event", json::object());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shell_->EventStreams(), 0u);
}

// ---- in a real browser ----

// A server on a loopback port of its own that records every request it gets: what a
// sandboxed command or another user of the machine could have listening there. It may also
// serve one page.
class RecordingServer {
 public:
  struct Request {
    std::string target;
    net::Headers headers;
  };

  explicit RecordingServer(std::string page = "") : page_(std::move(page)) {}

  void Start() {
    auto server = net::HttpServer::Listen({}, [this](const net::HttpRequest& req, net::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.target, req.headers});
        cv_.notify_all();
      }
      if (req.path == "/page.html" && !page_.empty()) {
        (void)w.Send(net::HttpResponse::Text(200, page_, "text/html; charset=utf-8"));
      } else {
        (void)w.Send(net::HttpResponse::Text(200, "ok"));
      }
    });
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    server_->Start();
  }

  std::string BaseURL() const { return server_->BaseURL(); }

  // Waits until a request for each of the paths has arrived; false at the deadline.
  bool WaitForPaths(const std::vector<std::string>& paths) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const std::string& p : paths) {
        bool seen = false;
        for (const Request& r : requests_) seen = seen || r.target.substr(0, r.target.find('?')) == p;
        if (!seen) return false;
      }
      return true;
    });
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const std::string page_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
};

// The built-in interface served by the headless shell, loaded by headless Chromium, with
// other loopback ports listening beside it.
class HeadlessShellBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    app_ = NewApp("", {}, AppOptions{emptyEngine()});
    // Every operation the page gets through is recorded.
    OperationTable ops;
    for (auto& [name, op] : app_->Bindings()) {
      ops[name] = [this, name, op](const json& args) -> Result<json> {
        {
          std::lock_guard lock(calls_mu_);
          calls_.push_back(name);
          calls_cv_.notify_all();
        }
        return op(args);
      };
    }
    HeadlessShellOptions options;
    options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
    auto shell = HeadlessShell::Start(options, ops);
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    base_ = "http://127.0.0.1:" + std::to_string(shell_->port());
    app_->startup(shell_.get());

    ASSERT_NO_FATAL_FAILURE(listener_.Start());
    // A page of another port, as a Canvas preview of untrusted HTML: it makes the browser
    // request the listener's port, with credentials, and tries to pass on a secret stored
    // in its tab.
    const std::string other = listener_.BaseURL();
    preview_ = std::make_unique<RecordingServer>(
        "<!doctype html><title>preview</title>\n"
        "<img src=\"" + other + "/from-preview.png\">\n"
        "<script>\n"
        "let stored = '';\n"
        "try { stored = sessionStorage.getItem('quarnel.shellToken') || ''; } catch (_) {}\n"
        "fetch('" + other + "/from-preview-fetch?stored=' + encodeURIComponent(stored),\n"
        "      { mode: 'no-cors', credentials: 'include' });\n"
        "</script>\n");
    ASSERT_NO_FATAL_FAILURE(preview_->Start());

    auto browser = quarnel::testing::HeadlessChromium::Start();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    browser_ = std::move(*browser);
  }

  void TearDown() override {
    browser_.reset();
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
  }

  size_t Calls(const std::string& name) {
    std::lock_guard lock(calls_mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), name));
  }

  // The operations called so far, in order (those that began, whether or not they answered).
  std::string CallsMade() {
    std::lock_guard lock(calls_mu_);
    std::string out = "operations called:";
    for (const auto& c : calls_) out += " " + c;
    return out;
  }

  bool WaitForCall(const std::string& name) {
    std::unique_lock lock(calls_mu_);
    return calls_cv_.wait_for(lock, 30s, [&] { return std::count(calls_.begin(), calls_.end(), name) > 0; });
  }

  // The page shows the interface's locale once its first operation call has succeeded.
  std::string LocaleShown() const {
    return "document.getElementById('locale').textContent === " + EncodeJSON(json(app_->currentLocale()), -1);
  }

  static std::string EventShown(const std::string& app_id) {
    return "[...document.querySelectorAll('#events li.event')].some((li) => li.dataset.kind === 'shell:launch-app' "
           "&& li.textContent.includes('" + app_id + "'))";
  }

  // Emits a launch event until the page shows it: a reloaded page's stream connects at a
  // moment of its own, and an event sent before that is not for it.
  bool EmitUntilShown(const std::string& tab, const std::string& app_id) {
    for (auto until = std::chrono::steady_clock::now() + kPageWait; std::chrono::steady_clock::now() < until;) {
      shell_->EmitEvent("shell:launch-app", json{{"appId", app_id}});
      if (browser_->WaitUntil(tab, EventShown(app_id), 1s)) return true;
    }
    return false;
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::string base_;
  RecordingServer listener_;
  std::unique_ptr<RecordingServer> preview_;
  std::unique_ptr<quarnel::testing::HeadlessChromium> browser_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::vector<std::string> calls_;  // guarded by calls_mu_
};

TEST_F(HeadlessShellBrowserTest, InterfaceWorksAndNoOtherPortGetsTheSecret) {
  auto tab = browser_->OpenTab(shell_->URL());
  ASSERT_TRUE(tab.has_value()) << tab.error().text();

  // The operations answer the page, and the secret has left its address.
  ASSERT_TRUE(browser_->WaitUntil(*tab, LocaleShown(), kPageWait)) << browser_->PageState(*tab) << "\n" << CallsMade();
  EXPECT_EQ(browser_->Evaluate(*tab, "location.href").value_or(json()), base_ + "/");
  EXPECT_TRUE(WaitForCall("ShellConsumeLaunchIntent"));
  EXPECT_TRUE(WaitForCall("ShellConsumeWeChatImportIntent"));

  // The page's event stream is open and its events reach the page.
  for (auto until = std::chrono::steady_clock::now() + kPageWait;
       shell_->EventStreams() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(shell_->EventStreams(), 1u);
  shell_->EmitEvent("shell:launch-app", json{{"appId", "notes-app"}});
  EXPECT_TRUE(browser_->WaitUntil(*tab, EventShown("notes-app"), kPageWait)) << browser_->PageState(*tab);

  // The interface's own page cannot fetch from another loopback port: its content policy
  // refuses the request before anything is sent (pictures and media of loopback servers are
  // allowed, for the chat attachment server; a site name other than 127.0.0.1 is refused).
  const std::string other = listener_.BaseURL();
  auto refused = browser_->Evaluate(
      *tab, "new Promise((done) => { const seen = []; document.addEventListener('securitypolicyviolation', (e) => { "
            "seen.push(e.violatedDirective + ' ' + e.blockedURI.split('/').pop()); if (seen.length === 2) done(seen.sort()); }); fetch('" +
                other +
                "/from-interface-fetch', { mode: 'no-cors', credentials: 'include' }).catch(() => null); "
                "const i = new Image(); i.src = '" +
                other + "/from-interface.png'.replace('127.0.0.1', 'localhost'); })");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(*refused, json::parse(R"(["connect-src from-interface-fetch", "img-src from-interface.png"])"));

  // A page of another port opened in the same tab requests the listener's port freely.
  auto nav = browser_->Command("Page.navigate", {{"url", preview_->BaseURL() + "/page.html"}}, *tab);
  ASSERT_TRUE(nav.has_value()) << nav.error().text();
  ASSERT_TRUE(listener_.WaitForPaths({"/from-preview.png", "/from-preview-fetch"}));
  for (const auto& r : listener_.Requests()) EXPECT_EQ(r.target.find("/from-interface"), std::string::npos) << r.target;

  // Neither port got a cookie or the secret, in any field or in the address.
  auto requests = listener_.Requests();
  for (const auto& r : preview_->Requests()) requests.push_back(r);
  for (const auto& r : requests) {
    EXPECT_FALSE(r.headers.Has("Cookie")) << r.target << ": " << r.headers.Get("Cookie");
    EXPECT_EQ(r.target.find(shell_->token()), std::string::npos) << r.target;
    for (const auto& [name, value] : r.headers.fields()) {
      EXPECT_EQ(value.find(shell_->token()), std::string::npos) << r.target << " " << name << ": " << value;
    }
  }
}

TEST_F(HeadlessShellBrowserTest, SecretLivesOnlyInThePageAndABareAddressCallsNothing) {
  auto tab = browser_->OpenTab(shell_->URL());
  ASSERT_TRUE(tab.has_value()) << tab.error().text();
  ASSERT_TRUE(browser_->WaitUntil(*tab, LocaleShown(), kPageWait)) << browser_->PageState(*tab) << "\n" << CallsMade();
  EXPECT_EQ(Calls("ResourceLocale"), 1u);
  EXPECT_TRUE(EmitUntilShown(*tab, "in-memory"));

  // Nothing of the secret is kept where another page of this origin could find it.
  auto kept = browser_->Evaluate(*tab, "JSON.stringify([sessionStorage.length, localStorage.length, document.cookie])");
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(*kept, "[0,0,\"\"]");

  // The reloaded page (its address no longer holds the secret) asks for the printed address
  // and calls nothing.
  const std::string missing =
      "document.getElementById('status').className === 'error' && "
      "document.getElementById('status').textContent.includes('The secret is missing')";
  ASSERT_TRUE(browser_->Evaluate(*tab, "window.beforeReload = true").has_value());
  ASSERT_TRUE(browser_->Command("Page.reload", json::object(), *tab).has_value());
  ASSERT_TRUE(browser_->WaitUntil(*tab, "!window.beforeReload && " + missing, kPageWait)) << browser_->PageState(*tab);
  EXPECT_EQ(browser_->Evaluate(*tab, "location.href").value_or(json()), base_ + "/");

  // So does a tab of its own opened at the bare address.
  auto bare = browser_->OpenTab(base_ + "/");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_TRUE(browser_->WaitUntil(*bare, missing, kPageWait)) << browser_->PageState(*bare);
  EXPECT_EQ(Calls("ResourceLocale"), 1u);
}

TEST(HeadlessShellStart, MissingInterfaceFolderFails) {
  TempDir tmp;
  HeadlessShellOptions options;
  options.frontend_dir = tmp.Sub("nowhere");
  auto shell = HeadlessShell::Start(options, {});
  ASSERT_FALSE(shell.has_value());
  EXPECT_NE(shell.error().text().find("nowhere"), std::string::npos);
}

// The renderers' folder is served under /vendor/ with the interface's headers; a path that
// climbs out of it (into the interface folder or beyond) is never served, and a shell without
// such a folder finds nothing there.
TEST_F(HeadlessShellTest, RenderersComeFromTheirOwnFolder) {
  WriteFileOrDie(tmp_.Sub("web/katex/katex.min.css"), ".katex{font:normal 1.21em KaTeX_Main}");
  WriteFileOrDie(tmp_.Sub("web/mermaid/mermaid.esm.min.mjs"), "export default {};");
  WriteFileOrDie(tmp_.Sub("frontend/vendor/katex/katex.min.css"), "shadowed by the renderers' folder");
  auto raw = [&](HeadlessShell& shell, const std::string& target) {
    return RawRequest(shell.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port()) +
                                        "\r\nConnection: close\r\n\r\n");
  };
  // This fixture's shell has no renderers' folder.
  EXPECT_EQ(raw(*shell_, "/vendor/katex/katex.min.css").substr(0, 12), "HTTP/1.1 404");

  HeadlessShellOptions options;
  options.frontend_dir = tmp_.Sub("frontend");
  options.vendor_dir = tmp_.Sub("web");
  auto shell = HeadlessShell::Start(options, {});
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*shell)->port());
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/vendor/katex/katex.min.css", 200, "text/css; charset=utf-8", ".katex{font:normal 1.21em KaTeX_Main}"},
      {"/vendor/mermaid/mermaid.esm.min.mjs", 200, "text/javascript; charset=utf-8", "export default {};"},
      {"/vendor/katex/missing.woff2", 404, nullptr, nullptr},
      {"/js/app.js", 200, "text/javascript; charset=utf-8", "console.log('hi');"},
  };
  for (const auto& c : cases) {
    net::ClientRequest req;
    req.url = base + c.path;
    auto r = net::DoRequest(req).value();
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kShellContentSecurityPolicy) << c.path;
    EXPECT_EQ(r.headers.Get("Cross-Origin-Resource-Policy"), "same-origin") << c.path;
  }
  for (const char* target : {"/vendor/%2e%2e/frontend/index.html", "/vendor/%2e%2e/%2e%2e/secret.txt"}) {
    const std::string out = raw(**shell, target);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 404") << target;
    EXPECT_EQ(out.find("outside the interface folder"), std::string::npos) << target;
    EXPECT_EQ(out.find("<title>Quarnel</title>"), std::string::npos) << target;
  }
  (*shell)->Close();
}

// The port and secret handed over by the program an update replaced: the next shell listens
// there with that secret, under a run name of its own; the old secret opens nothing else.
TEST_F(HeadlessShellTest, TakesOverAHandedOverPortAndSecret) {
  const InterfaceHandover handed = *shell_->Handover();
  EXPECT_EQ(handed.port, shell_->port());
  EXPECT_EQ(handed.token, shell_->token());
  EXPECT_TRUE(handed.headless);
  const std::string before = shell_->launchId();
  EXPECT_EQ(shell_->WindowStatus()["launchId"], before);
  // While the port is held, a takeover fails (the program then starts on a new address).
  HeadlessShellOptions options;
  options.frontend_dir = tmp_.Sub("frontend");
  options.port = handed.port;
  options.token = handed.token;
  OperationTable ops;
  ops["Echo"] = [](const json& args) -> Result<json> { return args; };
  EXPECT_FALSE(HeadlessShell::Start(options, ops).has_value());
  shell_->Close();
  shell_.reset();
  auto next = HeadlessShell::Start(options, ops);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  shell_ = std::move(*next);
  EXPECT_EQ(shell_->URL(), base_ + "/?token=" + handed.token);
  EXPECT_NE(shell_->launchId(), before);
  EXPECT_EQ(Call("Echo", "[1]").status, 200);
  EXPECT_EQ(Call("Echo", "[1]", false).status, 403);
}

TEST(HeadlessShellHelpers, ContentTypesAndComparison) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/index.HTML", "text/html; charset=utf-8"}, {"a/b.css", "text/css; charset=utf-8"},
      {"x.svg", "image/svg+xml"},                 {"font.woff2", "font/woff2"},
      {"data.bin", "application/octet-stream"},   {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellContentType(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quarnel::app
