// The desktop side of an OAuth client's authorization on a real engine: the Canvas MCP server
// on loopback asks the desktop through the headless shell's event stream, the interface's
// binding `CanvasDecideOAuthConsent` records the answer, and the consent page's "Allow access"
// then issues a code or not. The client documents come from a real HTTPS server with a test
// CA. The interface's prompt runs in headless Chromium with the built-in interface files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/oauth_authorize.h"
#include "engine/engine.h"
#include "testlib/loopback_port.h"
#include "testlib/headless_chromium.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kRedirect = "http://127.0.0.1:9/cb?keep=1";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kEvent = "canvas:oauth-consent-requested";
constexpr auto kWait = 60s;

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t a = text.find(before);
  if (a == std::string::npos) return "";
  const size_t b = text.find(after, a + before.size());
  return b == std::string::npos ? "" : text.substr(a + before.size(), b - a - before.size());
}

// Polls a condition until it holds or the wait is over.
template <class F>
bool Eventually(F&& f, std::chrono::milliseconds wait = kWait) {
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// One connection to the headless shell's event stream, read as server-sent events.
class EventStream {
 public:
  EventStream(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Quarnel-Token: " + token + "\r\nAccept: text/event-stream\r\n\r\n";
    ok_ = ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~EventStream() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

  // The payload of the next event of that name naming the request (others are skipped: an
  // event emitted before the stream connected may still arrive on it); null when none came.
  json Next(const std::string& name, const std::string& requestID) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Whole events end with a blank line (chunk framing lines are ignored: they are
      // neither "event:" nor "data:" lines).
      for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
        const std::string block = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        std::string event, data;
        for (const std::string& raw : Split(block, "\n")) {
          const std::string line = TrimSpace(raw);
          if (HasPrefix(line, "event:")) event = TrimSpace(line.substr(6));
          if (HasPrefix(line, "data:")) data += TrimSpace(line.substr(5));
        }
        if (event != name) continue;
        json payload = ParseJSON(data).value_or(json());
        if (payload.is_object() && payload.value("requestId", "") == requestID) return payload;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return json();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return json();
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return json();
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') buffer_.push_back(buf[i]);
      }
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

class OAuthConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("openssl");
    QUARNEL_REQUIRE_PROGRAM("node");
    WriteFileOrDie(tmp_.Sub("docs/client.json"),
                   json{{"client_name", "Sketch Client"}, {"redirect_uris", {kRedirect}}}.dump());
    std::string why;
    docs_ = quarnel::testing::HttpsFixtureServer::Start(tmp_.Sub("tls"), tmp_.Sub("docs"), why);
    ASSERT_TRUE(docs_) << why;

    // The Canvas MCP server on a free loopback port, never the fixed default.
    mcpPort_ = quarnel::testing::FreeLoopbackPort();
    WriteFileOrDie(tmp_.Sub("base/canvas/state.json"),
                   R"({"schemaVersion":2,"config":{"enabled":true,"preferredPort":)" + std::to_string(mcpPort_) + "}}");
    app_ = NewApp("", {}, AppOptions{realEngineAt(tmp_.Sub("base"))});
    HeadlessShellOptions options;
    options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
    auto shell = HeadlessShell::Start(options, app_->Bindings());
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    app_->startup(shell_.get());
    auto eng = app_->requireEngine();
    ASSERT_TRUE(eng.has_value()) << eng.error().text();
    engine_ = *eng;
    engine_->Canvas->oauth().SetOAuthDocumentCAFile(docs_->caFile());
    settingsToken_ = engine_->Canvas->mcpConfig().Token;
    ASSERT_FALSE(settingsToken_.empty());
    ASSERT_TRUE(Eventually([&] {
      net::ClientRequest health;
      health.url = MCPBase() + "/health";
      health.timeout = 5s;
      auto res = net::DoRequest(health);
      return res && res->status == 200;
    }));
  }

  void TearDown() override {
    engine_.reset();
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
  }

  std::string MCPBase() const { return "http://127.0.0.1:" + std::to_string(mcpPort_); }

  struct Consent {
    int status = 0;
    std::string body;
    std::string requestID;
    std::string code;
    bool tokenField = false;
  };
  // Loads the consent page as the client's browser does.
  Consent OpenConsent() {
    net::ClientRequest req;
    req.url = MCPBase() + "/mcp/oauth/authorize?client_id=" + net::QueryEscape(docs_->URL("/files/client.json")) +
              "&redirect_uri=" + net::QueryEscape(kRedirect) + "&response_type=code&state=st-" +
              std::to_string(++states_) + "&code_challenge=" + kChallenge + "&code_challenge_method=S256";
    req.headers.Set("Accept-Language", "en-US");
    req.timeout = kWait;
    Consent c;
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    if (!res) return c;
    c.status = res->status;
    c.body = res->body;
    c.requestID = Between(c.body, "name=\"request_id\" value=\"", "\"");
    c.code = Between(c.body, "id=\"confirmation-code\">", "<");
    c.tokenField = c.body.find("name=\"settings_token\"") != std::string::npos;
    return c;
  }

  // Posts the page's form; the query of the redirect it answers with ("" when none).
  mcp::canvasOAuthParams Post(const std::string& requestID, const std::string& token = "") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = MCPBase() + "/mcp/oauth/authorize";
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = "request_id=" + net::QueryEscape(requestID) + "&decision=approve";
    if (!token.empty()) req.body += "&settings_token=" + net::QueryEscape(token);
    req.timeout = kWait;
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    if (!res) return {};
    EXPECT_EQ(res->status, 302) << res->body;
    auto u = net::ParseURL(res->headers.Get("Location"));
    return u ? mcp::canvasOAuthQueryParams(u->rawQuery) : mcp::canvasOAuthParams{};
  }

  // Calls an operation through the shell's binding as the interface does.
  net::ClientResponse Bind(const std::string& op, const json& args, int port = 0) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port != 0 ? port : shell_->port()) + "/bind/" + op;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set(kShellTokenHeader, shell_->token());
    req.body = args.dump();
    req.timeout = kWait;
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : net::ClientResponse{};
  }

  static std::string ErrorOf(const net::ClientResponse& r) {
    auto j = ParseJSON(r.body);
    return j && j->contains("error") ? (*j)["error"].value("message", "") : "";
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> docs_;
  int mcpPort_ = 0;
  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::shared_ptr<engine::Engine> engine_;
  std::string settingsToken_;
  int states_ = 0;
};

// A window is always attached; the headless shell only while an event stream is connected,
// and the consent page offers the settings token only while none is.
TEST_F(OAuthConsentTest, InterfaceAttachedFollowsTheEventStreams) {
  TestShell window;
  EXPECT_TRUE(window.InterfaceAttached());

  EXPECT_EQ(shell_->EventStreams(), 0u);
  EXPECT_FALSE(shell_->InterfaceAttached());
  Consent alone = OpenConsent();
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_TRUE(alone.tokenField);
  EXPECT_TRUE(std::regex_match(alone.code, std::regex("[2-9A-HJ-NP-Z]{3}-[2-9A-HJ-NP-Z]{3}"))) << alone.code;

  {
    EventStream stream(shell_->port(), shell_->token());
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(Eventually([&] { return shell_->InterfaceAttached(); }));
    Consent watched = OpenConsent();
    ASSERT_EQ(watched.status, 200) << watched.body;
    EXPECT_FALSE(watched.tokenField);
    // The event names the page's request and shows the page's code.
    const json event = stream.Next(kEvent, watched.requestID);
    ASSERT_TRUE(event.is_object()) << "no consent event";
    EXPECT_EQ(event.value("code", ""), watched.code);
    EXPECT_EQ(event.value("clientId", ""), docs_->URL("/files/client.json"));
    EXPECT_EQ(event.value("clientName", ""), "Sketch Client");
    EXPECT_EQ(event.value("redirectUri", ""), kRedirect);
    EXPECT_EQ(event.value("resource", ""), MCPBase() + "/mcp");
    EXPECT_EQ(event.value("scope", ""), "canvas");
    EXPECT_TRUE(std::regex_match(event.value("expiresAt", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << event.dump();
  }
  ASSERT_TRUE(Eventually([&] { return !shell_->InterfaceAttached(); }));
  EXPECT_TRUE(OpenConsent().tokenField);
}

// The binding records the desktop's answer; only an approved request gets a code from the
// page's "Allow access", and a desktop "deny" wins over a correct settings token.
TEST_F(OAuthConsentTest, BindingDecidesTheRequest) {
  Consent c = OpenConsent();
  ASSERT_EQ(c.status, 200) << c.body;

  struct Refusal {
    json args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {json::array({"oauth-auth-unknown", "approve"}), "authorization request expired"},
      {json::array({"   ", "approve"}), "authorization request expired"},
      {json::array({c.requestID, "allow"}), "decision must be approve or deny"},
      {json::array({c.requestID, ""}), "decision must be approve or deny"},
  };
  for (const auto& r : refusals) {
    net::ClientResponse res = Bind("CanvasDecideOAuthConsent", r.args);
    EXPECT_EQ(res.status, 500) << r.args.dump();
    EXPECT_EQ(ErrorOf(res), r.message) << r.args.dump();
  }
  EXPECT_NE(Bind("CanvasDecideOAuthConsent", json::array({c.requestID})).status, 200);

  // The MCP server's own port has no such operation.
  net::ClientResponse onMCP = Bind("CanvasDecideOAuthConsent", json::array({c.requestID, "approve"}), mcpPort_);
  EXPECT_EQ(onMCP.status, 404);
  // Refused and foreign calls decided nothing: the page's approval alone is denied...
  Consent undecided = OpenConsent();
  EXPECT_EQ(mcp::canvasOAuthParam(Post(undecided.requestID), "error"), "access_denied");

  // ...and the desktop's approval (trimmed, any case) lets it through.
  net::ClientResponse approved = Bind("CanvasDecideOAuthConsent", json::array({"  " + c.requestID + " ", " APPROVE "}));
  EXPECT_EQ(approved.status, 200) << approved.body;
  const auto granted = Post(c.requestID);
  EXPECT_FALSE(mcp::canvasOAuthParam(granted, "code").empty());
  EXPECT_EQ(mcp::canvasOAuthParam(granted, "keep"), "1");
  EXPECT_EQ(mcp::canvasOAuthParam(granted, "state"), "st-1");
  // The request is spent.
  EXPECT_EQ(ErrorOf(Bind("CanvasDecideOAuthConsent", json::array({c.requestID, "approve"}))),
            "authorization request expired");

  Consent refused = OpenConsent();
  ASSERT_TRUE(refused.tokenField);
  EXPECT_EQ(Bind("CanvasDecideOAuthConsent", json::array({refused.requestID, "Deny"})).status, 200);
  const auto denied = Post(refused.requestID, settingsToken_);
  EXPECT_EQ(mcp::canvasOAuthParam(denied, "error"), "access_denied");
  EXPECT_TRUE(mcp::canvasOAuthParam(denied, "code").empty());
}

// The prompt of the built-in interface in headless Chromium: it shows the page's code and
// client, its Approve lets the page's "Allow access" through, its Deny does not, and an
// answer for a request that has gone shows the program's error.
TEST_F(OAuthConsentTest, InterfacePromptApprovesAndDenies) {
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  auto browser = quarnel::testing::HeadlessChromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto tab = (*browser)->OpenTab(shell_->URL());
  ASSERT_TRUE(tab.has_value()) << tab.error().text();
  ASSERT_TRUE(Eventually([&] { return shell_->EventStreams() > 0; }, 90s))
      << "the page opened no event stream: " << (*browser)->PageState(*tab);

  auto prompt = [](const std::string& id) {
    return "document.querySelector('[data-oauth-request=" + EncodeJSON(json(id), -1) + "]')";
  };
  auto answer = [&](const Consent& c, const std::string& button) {
    const std::string card = prompt(c.requestID);
    EXPECT_TRUE((*browser)->WaitUntil(*tab,
                                      "!!" + card + " && " + card +
                                          ".querySelector('.oauth-consent-code').textContent === " +
                                          EncodeJSON(json(c.code), -1),
                                      90s))
        << "no prompt with the page's code " << c.code;
    auto shown = (*browser)->Evaluate(*tab, card + ".textContent");
    ASSERT_TRUE(shown.has_value()) << shown.error().text();
    EXPECT_NE(shown->get<std::string>().find("Sketch Client"), std::string::npos) << *shown;
    EXPECT_NE(shown->get<std::string>().find(kRedirect), std::string::npos) << *shown;
    ASSERT_TRUE((*browser)->Evaluate(*tab, card + ".querySelector('." + button + "').click(), true").has_value());
    EXPECT_TRUE((*browser)->WaitUntil(*tab, card + ".querySelector('.oauth-consent-status').textContent !== ''", 60s));
  };

  Consent approve = OpenConsent();
  ASSERT_EQ(approve.status, 200) << approve.body;
  EXPECT_FALSE(approve.tokenField);
  answer(approve, "oauth-consent-approve");
  EXPECT_FALSE(mcp::canvasOAuthParam(Post(approve.requestID), "code").empty());

  Consent deny = OpenConsent();
  ASSERT_EQ(deny.status, 200) << deny.body;
  answer(deny, "oauth-consent-deny");
  EXPECT_EQ(mcp::canvasOAuthParam(Post(deny.requestID, settingsToken_), "error"), "access_denied");

  // A prompt whose request has lapsed on the program's side shows why the answer failed.
  const std::string gone = "oauth-auth-gone";
  const std::time_t lapse = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 10min);
  std::tm utc{};
  ::gmtime_r(&lapse, &utc);
  char expiresAt[32];
  std::strftime(expiresAt, sizeof expiresAt, "%Y-%m-%dT%H:%M:%SZ", &utc);
  app_->Emit(kEvent, json{{"requestId", gone},
                          {"code", "ABC-DEF"},
                          {"clientId", "https://docs.example/client.json"},
                          {"clientName", "Gone Client"},
                          {"redirectUri", kRedirect},
                          {"resource", MCPBase() + "/mcp"},
                          {"scope", "canvas"},
                          {"expiresAt", expiresAt}});
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "!!" + prompt(gone), 90s));
  ASSERT_TRUE((*browser)->Evaluate(*tab, prompt(gone) + ".querySelector('.oauth-consent-approve').click(), true"));
  EXPECT_TRUE((*browser)->WaitUntil(
      *tab, prompt(gone) + ".querySelector('.oauth-consent-status').textContent === 'authorization request expired'",
      60s));
}

}  // namespace
}  // namespace quarnel::app
