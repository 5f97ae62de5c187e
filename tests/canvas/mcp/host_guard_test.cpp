// The Canvas MCP server's guard against DNS rebinding and foreign web pages: the Host and
// Origin rules as pure functions, then the running server asked directly (a rebinding domain
// pointed at 127.0.0.1, a page of another origin) and through a real nginx that passes the
// configured public host on as Host, the way a tunnel does.
#include "canvas/mcp/host_guard.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "server_test_peer.h"
#include "testlib/nginx_proxy.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using quarnel::testing::NginxProxy;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// The server tests configure this URL and then send kPublicHost as the Host header, so the two
// constants have to keep naming the same host.
constexpr const char* kPublicURL = "https://mcp.example.test/mcp";
constexpr const char* kPublicHost = "mcp.example.test";
// No test puts this name into the configuration, so a request carrying it must be refused even
// while kPublicURL is configured.
constexpr const char* kRebindHost = "rebind.attacker.test";

// ---- The rules ----

TEST(CanvasHostGuardRules, HostHeaderNames) {
  struct Case {
    std::string host;
    // Holds no value when the header must yield no name at all, which is a different outcome from
    // an empty name.
    std::optional<std::string> name;
  };
  // Accepted names come out trimmed, lowercased and without port or brackets: " LocalHost:80 "
  // gives "localhost" and "[::1]:20777" gives "::1". A colon promises a port, so "localhost:" and
  // "localhost:80x" yield nothing instead of falling back to the part before the colon.
  const std::vector<Case> cases = {
      {"127.0.0.1:20777", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {" LocalHost:80 ", "localhost"},
      {"[::1]:20777", "::1"},
      {"[::1]", "::1"},
      {"MCP.Example.Test", "mcp.example.test"},
      {"mcp.example.test:443", "mcp.example.test"},
      {"", std::nullopt},
      {":20777", std::nullopt},
      {"localhost:", std::nullopt},
      {"localhost:80x", std::nullopt},
      {"::1", std::nullopt},             // unbracketed IPv6
      {"[::1", std::nullopt},            // bracket without its pair
      {"[::1]x", std::nullopt},          // junk after the bracket
      {"[::1]:", std::nullopt},
      {"[localhost]", std::nullopt},     // not an IPv6 literal
      {"a b", std::nullopt},
      {"user@localhost", std::nullopt},
      {"localhost/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::canvasHostHeaderName(c.host), c.name) << quote(c.host);
}

TEST(CanvasHostGuardRules, ConfiguredPublicHostsComeFromTheConfiguredURLs) {
  mcp::CanvasMCPConfig config;
  EXPECT_TRUE(mcp::canvasConfiguredPublicHosts(config).empty());
  // Surrounding blanks, capitals and the path must all drop out, leaving "tunnel.example.test".
  config.PublicURL = " https://Tunnel.Example.test/mcp/ ";
  // Only the port and path differ from PublicURL, so this adds no second entry to the list.
  config.CustomGeminiPublicURL = "https://tunnel.example.test:8443/mcp/gemini";  // same host
  // User info, port, brackets and path are all stripped here, leaving the bare address
  // 2001:db8::5, the same form canvasHostHeaderName gives for a bracketed Host.
  config.OfficialServerURL = "https://user@[2001:db8::5]:443/relay";
  // Comparing vectors also fixes the order: the host from PublicURL comes before the one from
  // OfficialServerURL.
  EXPECT_EQ(mcp::canvasConfiguredPublicHosts(config),
            (std::vector<std::string>{"tunnel.example.test", "2001:db8::5"}));
  config.PublicURL = "tunnel.example.test";  // no scheme: not a URL
  config.OfficialServerURL.clear();
  // CustomGeminiPublicURL still holds its value from above, and its host alone accounts for this
  // single entry.
  EXPECT_EQ(mcp::canvasConfiguredPublicHosts(config), (std::vector<std::string>{"tunnel.example.test"}));
}

TEST(CanvasHostGuardRules, RequestsAreJudgedByHostAndEveryOrigin) {
  struct Case {
    std::string host;
    std::vector<std::string> origins;
    // Empty means the request is let through; otherwise this is the exact reason expected.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:20777", {}, ""},
      {"localhost:20777", {"http://localhost:6274"}, ""},  // a local browser client
      {"[::1]:20777", {"http://[::1]:3000"}, ""},
      {"mcp.example.test", {"https://MCP.example.test"}, ""},
      {"mcp.example.test:443", {}, ""},
      {"rebind.attacker.test:20777", {}, "forbidden host"},
      {"127.0.0.2:20777", {}, "forbidden host"},
      {"127.0.0.1.attacker.test", {}, "forbidden host"},
      {"", {}, "forbidden host"},
      {"127.0.0.1:20777", {"https://attacker.test"}, "forbidden origin"},
      {"127.0.0.1:20777", {"null"}, "forbidden origin"},
      {"127.0.0.1:20777", {"http://127.0.0.1:8080", "https://attacker.test"}, "forbidden origin"},
      {"rebind.attacker.test", {"http://rebind.attacker.test"}, "forbidden host"},
  };
  const std::vector<std::string> publicHosts = {kPublicHost};
  for (const auto& c : cases) {
    net::HttpRequest r;
    r.method = "GET";
    r.path = "/health";
    r.host = c.host;
    // Add, not Set, because one row needs two Origin headers on the same request.
    for (const auto& o : c.origins) r.headers.Add("Origin", o);
    EXPECT_EQ(mcp::canvasHostRefusal(r, publicHosts), c.refusal) << c.host << " " << JoinStrings(c.origins, ",");
  }
}

// ---- The running server ----

class CanvasHostGuardServerTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory before the constructor body creates the service, so
  // anything that looks up HOME from then on finds the test's own directory.
  CanvasHostGuardServerTest() : homeEnv_("HOME", home_.path()), clock_(std::chrono::system_clock::now()) {
    CanvasServiceOptions options;
    options.clock = &clock_;
    auto made = NewCanvasService(home_.Sub("base"), &sink_, options);
    if (!made) ADD_FAILURE() << made.error().text();
    service_ = std::move(*made);
    // Each fixture picks a free port, so the tests do not depend on one fixed port being
    // available.
    Peer::setDefaultPort(*service_, mcp::testing::FreeLoopbackPort());
    Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
    });
    // Copied once, after the configuration is set. The tests later change only PublicURL, so Send
    // can keep using this copy.
    token_ = Peer::config(*service_).Token;
  }
  ~CanvasHostGuardServerTest() override {
    // Closing happens in the destructor body, while the clock and sink that the service was given
    // by address still exist.
    if (service_) (void)service_->Close();
  }

  // Both tests call this only after Peer::ensure, when the server has been started and its port is
  // settled.
  int Port() { return Peer::config(*service_).CurrentPort; }

  // A request to base + path with the Host (and Origin) given; "" keeps curl's own Host.
  Result<net::ClientResponse> Send(const std::string& base, const std::string& method, const std::string& path,
                                   const std::string& host, const std::string& origin = "",
                                   const std::string& body = "", const std::string& session = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.timeout = 60s;
    // The connection goes to the address in base while the header names another host. This
    // reproduces what a rebound domain sends without needing any DNS setup.
    if (!host.empty()) req.headers.Set("Host", host);
    if (!origin.empty()) req.headers.Set("Origin", origin);
    // Only POST carries the bearer token; the GET and OPTIONS requests go out without credentials.
    if (method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
      req.headers.Set("Authorization", "Bearer " + token_);
      req.body = body;
    }
    if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
    return net::DoRequest(req);
  }
  std::string Direct() { return fmt::format("http://127.0.0.1:{}", Port()); }

  // Opens an MCP session at base with the Host given; the session id, or "".
  std::string Initialize(const std::string& base, const std::string& host) {
    const json params = {{"protocolVersion", "2025-11-25"},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "guard-test"}, {"version", "1"}}}};
    auto r = Send(base, "POST", "/mcp", host, "", mcp::testing::RpcRequest(1, "initialize", params));
    if (!r || r->status != 200) return "";
    // The server assigns the session in this response header, and the later calls of the same
    // session have to send it back.
    const std::string session = r->headers.Get("Mcp-Session-Id");
    (void)Send(base, "POST", "/mcp", host, "", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
    return session;
  }

  // Declaration order matters: homeEnv_ takes its value from home_, and clock_ and sink_ stand
  // before service_ so that they are destroyed after it.
  TempDir home_;
  ScopedEnv homeEnv_;
  FakeClock clock_;
  RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
  std::string token_;
};

// The list includes an unknown path and an OPTIONS request, so the guard has to answer before
// routing, method handling or the MCP endpoint gets a say: /no/such/path must give 403 here, not
// 404.
TEST_F(CanvasHostGuardServerTest, RebindingHostsAndForeignOriginsAreRefusedOnEveryRoute) {
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string port = std::to_string(Port());
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/health"},
      {"GET", "/.well-known/oauth-authorization-server"},
      {"GET", "/mcp/gemini/.well-known/oauth-protected-resource"},
      {"OPTIONS", "/.well-known/oauth-protected-resource"},
      {"POST", "/mcp"},
      {"GET", "/no/such/path"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // A domain of the attacker's that resolves to 127.0.0.1: refused, and never echoed.
    auto rebound = Send(Direct(), method, path, std::string(kRebindHost) + ":" + port);
    ASSERT_TRUE(rebound.has_value()) << rebound.error().text();
    EXPECT_EQ(rebound->status, 403);
    // Matching the whole body also proves that the refused name is not repeated in it.
    EXPECT_EQ(rebound->body, "forbidden host\n");
    // A page of another origin calling the loopback address.
    auto foreign = Send(Direct(), method, path, "", "https://attacker.test");
    ASSERT_TRUE(foreign.has_value()) << foreign.error().text();
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "forbidden origin\n");
    // The loopback names pass the guard (whatever the route answers then).
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, "localhost"}) {
      auto local = Send(Direct(), method, path, host, "http://localhost:6274");
      ASSERT_TRUE(local.has_value()) << local.error().text();
      // Only 403 is ruled out, since the unknown path and the POST with an empty body may well
      // fail for reasons of their own.
      EXPECT_NE(local->status, 403) << host;
    }
  }

  // A discovery document never names a foreign host; a configured public host is named at
  // once, and refused again once the configuration drops it.
  auto discovery = [&](const std::string& host) { return Send(Direct(), "GET", "/.well-known/oauth-authorization-server", host); };
  auto before = discovery(kPublicHost);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->status, 403);
  // The server is already running and is not started again here, so the guard must pick up the new
  // configuration between two requests.
  Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) { c.PublicURL = kPublicURL; });
  auto configured = discovery(kPublicHost);
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->status, 200);
  // The host comes from the request, but the scheme is http although the configured URL says
  // https: this request reached the server directly over plain HTTP. An unparsable body becomes a
  // null value and fails the comparison.
  EXPECT_EQ(ParseJSON(configured->body).value_or(json())["issuer"], "http://mcp.example.test/mcp");
  auto stillForeign = discovery(kRebindHost);
  ASSERT_TRUE(stillForeign.has_value());
  EXPECT_EQ(stillForeign->status, 403);
  EXPECT_EQ(stillForeign->body.find(kRebindHost), std::string::npos);
  Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) { c.PublicURL.clear(); });
  auto dropped = discovery(kPublicHost);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 403);
}

TEST_F(CanvasHostGuardServerTest, ThroughAProxyPassingThePublicHostTheCallWorks) {
  REQUIRE_COMPONENT(quarnel::testing::NginxUnavailable());
  Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) { c.PublicURL = kPublicURL; });
  // The id of this project serves below as the mark that a tool call reached this very service.
  auto project = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(project.has_value()) << project.error().text();
  ASSERT_TRUE(Peer::ensure(*service_));
  quarnel::testing::NginxProxyOptions options;
  // The proxy needs the real port, so it can start only after Peer::ensure.
  options.upstream_port = Port();
  auto proxy = NginxProxy::Start(options);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().text();
  const std::string tunnel = (*proxy)->BaseURL();

  // The discovery document names the public origin the client used.
  auto doc = Send(tunnel, "GET", "/.well-known/oauth-protected-resource", kPublicHost);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->status, 200) << doc->body << (*proxy)->ErrorLog();
  // Unlike the direct request in the previous test, the address here is expected with https, as a
  // client outside the tunnel would see it.
  EXPECT_EQ(ParseJSON(doc->body).value_or(json())["resource"], "https://mcp.example.test/mcp");

  // A whole MCP call through the proxy.
  const std::string session = Initialize(tunnel, kPublicHost);
  ASSERT_FALSE(session.empty()) << (*proxy)->ErrorLog();
  // This Origin is not a loopback one; it passes because its host is the configured public host.
  auto call = Send(tunnel, "POST", "/mcp", kPublicHost, "https://mcp.example.test",
                   mcp::testing::RpcRequest(2, "tools/call", {{"name", "get_work_context"}, {"arguments", json::object()}}),
                   session);
  ASSERT_TRUE(call.has_value()) << call.error().text();
  EXPECT_EQ(call->status, 200) << call->body;
  // Status 200 alone would not show that the tool ran, so the answer must contain the id of the
  // project created above.
  EXPECT_NE(call->body.find(project->id), std::string::npos) << call->body;

  // The same proxy with a rebinding Host, or a foreign Origin, is refused.
  auto rebound = Send(tunnel, "GET", "/.well-known/oauth-protected-resource", kRebindHost);
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(rebound->status, 403);
  // The exact text shows that the refusal is the guard's own answer passed back through nginx, not
  // an error page made by the proxy.
  EXPECT_EQ(rebound->body, "forbidden host\n");
  // Host, token and session are the same as in the call that just succeeded, which leaves the
  // Origin as the reason for the 403.
  auto foreign = Send(tunnel, "POST", "/mcp", kPublicHost, "https://attacker.test",
                      mcp::testing::RpcRequest(3, "tools/list"), session);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "forbidden origin\n");
}

}  // namespace
}  // namespace quarnel::canvas
