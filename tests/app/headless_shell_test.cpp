// The headless shell over real loopback HTTP: the lock (secret, Host, Origin), the
// operation binding, the event stream and the interface files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/headless_shell.h"
#include "base/net/http_client.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Sends bytes as they are and reads the whole answer (the request asks to close).
std::string RawRequest(int port, const std::string& request) {
  // Host and path go out exactly as the caller wrote them, which a URL-based client would not
  // promise. Any failure gives a short or empty string rather than an error, so callers that
  // compare the first 12 characters simply see a mismatch.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A silent server makes read() return -1 after five seconds; the loop below then ends with what
  // has arrived so far instead of hanging the test.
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

// Gives each test its own folder, app and running shell. Requests go through Call() when a normal
// client will do, and through RawRequest() when the exact bytes matter.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(tmp_.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
    WriteFileOrDie(tmp_.Sub("frontend/js/app.js"), "console.log('hi');");
    // Lies directly beside the served folder, so a single ".." from the interface root would reach
    // it.
    WriteFileOrDie(tmp_.Sub("secret.txt"), "outside the interface folder");
    app_ = NewApp("", {}, AppOptions{[](std::string, EventSink*) -> Result<std::unique_ptr<engine::Engine>> {
      return std::make_unique<engine::Engine>();
    }});
    OperationTable ops = app_->Bindings();
    // Two extra operations make the binding visible from outside: Echo returns the arguments as
    // they were parsed, and Refuse fails with a known code and message.
    ops["Echo"] = [](const json& args) -> Result<json> { return args; };
    ops["Refuse"] = [](const json&) -> Result<json> { return Fail("BAD_THING", "refused on purpose"); };
    HeadlessShellOptions options;
    options.frontend_dir = tmp_.Sub("frontend");
    auto shell = HeadlessShell::Start(options, ops);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks both pointers.
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    base_ = "http://127.0.0.1:" + std::to_string(shell_->port());
  }

  // The app goes first because startup() may have handed it a raw pointer to the shell, which
  // therefore has to stay alive until shutdown() is done.
  void TearDown() override {
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
  }

  // Only a transport failure is reported here. Refusals such as 403 or 500 come back as ordinary
  // responses for the caller to check, and after a transport failure the caller gets a default
  // response.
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

  // Members are destroyed in reverse order, so the folder declared first outlives the shell that
  // serves files from it.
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
  // The expected locale is read from the app, so the test does not depend on the language of the
  // machine.
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", app_->currentLocale()}}));

  // The body's JSON array is the argument list, and the answer wraps the returned value under
  // "result", nested null included.
  r = Call("Echo", R"([1,"a",{"b":null}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", json::parse(R"([1,"a",{"b":null}])")}}));

  r = Call("Echo", "");  // no body: no arguments
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", json::array()}}));

  // A failing operation answers 500, with both parts of the Fail() call carried over as "code" and
  // "message".
  r = Call("Refuse", "[]");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"error", {{"message", "refused on purpose"}, {"code", "BAD_THING"}}}}));

  // A wrong argument type is also a 500, and the message counts arguments from 1.
  r = Call("WindowSetTitle", "[7]");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ParseJSON(r.body).value()["error"]["message"], "WindowSetTitle: argument 1 must be a string, got number");

  // A body that is valid JSON but no array, and one that is cut short, are both 400: the request
  // itself is malformed, unlike the 500 of an operation that ran and refused.
  r = Call("Echo", "{\"a\":1}");
  EXPECT_EQ(r.status, 400);
  r = Call("Echo", "[1,");
  EXPECT_EQ(r.status, 400);
  r = Call("NoSuchOperation", "[]");
  EXPECT_EQ(r.status, 404);

  net::ClientRequest get;
  get.url = base_ + "/bind/ResourceLocale";
  get.headers.Set(kShellTokenHeader, shell_->token());
  // The secret and the operation name are right, so the method alone causes the refusal.
  EXPECT_EQ(net::DoRequest(get).value().status, 405);
}

TEST_F(HeadlessShellTest, WindowOperationsWithoutAWindow) {
  app_->startup(shell_.get());
  auto r = Call("WindowIsFullscreen", "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body).value(), (json{{"result", false}}));

  // These two need a real window, so they must fail with a text saying there is none, while the
  // fullscreen query above can truthfully answer false.
  for (const char* op : {"WindowToggleFullscreen", "WindowPrint"}) {
    r = Call(op, "[]");
    EXPECT_EQ(r.status, 500) << op;
    std::string msg = ParseJSON(r.body).value()["error"]["message"];
    EXPECT_NE(msg.find("无窗口模式"), std::string::npos) << msg;
  }

  // The title is trimmed before it is stored; one that is blank after trimming falls back to the
  // default name.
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
  // Changes one character and keeps the length: a leading 'a' becomes 'b', anything else becomes
  // 'a'. The result always differs from the real secret, so the refusal must come from comparing
  // contents.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  req.headers.Set(kShellTokenHeader, wrong);
  EXPECT_EQ(net::DoRequest(req).value().status, 403);

  // The right secret from a foreign page.
  req.headers.Set(kShellTokenHeader, shell_->token());
  req.headers.Set("Origin", "http://evil.example");
  EXPECT_EQ(net::DoRequest(req).value().status, 403);
  req.headers.Set("Origin", "http://localhost:" + std::to_string(shell_->port()));
  EXPECT_EQ(net::DoRequest(req).value().status, 200);

  // The right secret with a Host that is not this server (DNS rebinding).
  const std::string port = std::to_string(shell_->port());
  // Content-Length 2 matches the "[]" body, and "Connection: close" makes the server end the
  // connection, which is what ends the read loop in RawRequest().
  auto raw = [&](const std::string& host) {
    return RawRequest(shell_->port(), "POST /bind/ResourceLocale HTTP/1.1\r\nHost: " + host +
                                          "\r\nX-Quarnel-Token: " + shell_->token() +
                                          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  };
  EXPECT_EQ(raw("evil.example:" + port).substr(0, 12), "HTTP/1.1 403");
  // The right address without the port is still a foreign Host; only the last request, with
  // address and port together, passes.
  EXPECT_EQ(raw("127.0.0.1").substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(raw("127.0.0.1:" + port).substr(0, 12), "HTTP/1.1 200");

  // Files are locked too.
  net::ClientRequest page;
  page.url = base_ + "/";
  EXPECT_EQ(net::DoRequest(page).value().status, 403);
}

TEST_F(HeadlessShellTest, PageLoadSetsTheCookieThatUnlocksTheRest) {
  net::ClientRequest page;
  page.url = shell_->URL();
  auto r = net::DoRequest(page).value();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><title>Quarnel</title>");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  std::string cookie = r.headers.Get("Set-Cookie");
  EXPECT_EQ(cookie, std::string(kShellTokenCookie) + "=" + shell_->token() + "; Path=/; HttpOnly; SameSite=Strict");

  net::ClientRequest asset;
  asset.url = base_ + "/js/app.js";
  // The cookie is the only proof sent here, and it stands second in the list, so the shell has to
  // look through all the pairs and not just the start of the header.
  asset.headers.Set("Cookie", "other=1; " + std::string(kShellTokenCookie) + "=" + shell_->token());
  auto a = net::DoRequest(asset).value();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(a.headers.Has("Set-Cookie"));

  // The cookie is still set on this request, so 404 rather than 403 shows that it passed the lock
  // and the file is what is missing.
  asset.url = base_ + "/missing.css";
  EXPECT_EQ(net::DoRequest(asset).value().status, 404);

  // A path that climbs out of the interface folder is never served.
  const std::string port = std::to_string(shell_->port());
  // "%2e%2e" decodes to "..", so the path would lead to the secret.txt written by SetUp. The token
  // is valid, which leaves the path as the only reason to refuse.
  std::string out = RawRequest(shell_->port(), "GET /%2e%2e/secret.txt?token=" + shell_->token() +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(out.find("outside the interface folder"), std::string::npos);
}

TEST_F(HeadlessShellTest, EmittedEventsReachTheStream) {
  app_->startup(shell_.get());
  std::promise<std::string> got;
  // The streaming request blocks until its callback returns false or it times out, so it needs a
  // thread of its own while the test emits events.
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base_ + "/events";
    req.timeout = 10s;
    req.headers.Set(kShellTokenHeader, shell_->token());
    std::string seen;
    auto res = net::DoStreamingRequest(req, [&](std::string_view chunk) {
      seen.append(chunk);
      // Searches everything received so far, because an event may be split over chunks. Returning
      // false ends the request, and that happens only once the blank line closing the launch event
      // has arrived too.
      size_t at = seen.find("event: shell:launch-app");
      return at == std::string::npos || seen.find("\n\n", at) == std::string::npos;
    });
    got.set_value(seen);
    return res.has_value() ? res->status : -1;
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The event must not be emitted before the shell has registered the stream, or the reader could
  // miss it and wait for nothing.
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
  // Each round emits another event, so the shell keeps having something to write towards the
  // client that has left.
  while (shell_->EventStreams() != 0 && std::chrono::steady_clock::now() < deadline) {
    app_->Emit("tick:event", json::object());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shell_->EventStreams(), 0u);
}

TEST(HeadlessShellStart, MissingInterfaceFolderFails) {
  TempDir tmp;
  HeadlessShellOptions options;
  // TempDir creates only its own folder, so this path does not exist. Start() has to report that
  // as an error naming the folder.
  options.frontend_dir = tmp.Sub("nowhere");
  auto shell = HeadlessShell::Start(options, {});
  ASSERT_FALSE(shell.has_value());
  EXPECT_NE(shell.error().text().find("nowhere"), std::string::npos);
}

TEST(HeadlessShellHelpers, ContentTypesAndComparison) {
  // The upper-case ".HTML" must match like the lower-case form, while an unknown extension and
  // none at all both fall back to the generic binary type.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/index.HTML", "text/html; charset=utf-8"}, {"a/b.css", "text/css; charset=utf-8"},
      {"x.svg", "image/svg+xml"},                 {"font.woff2", "font/woff2"},
      {"data.bin", "application/octet-stream"},   {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellContentType(c.path), c.want) << c.path;
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // An equal prefix is not enough: the lengths must match as well.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

}  // namespace
}  // namespace quarnel::app
