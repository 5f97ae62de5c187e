// The public endpoint check: URL normalisation, the refusals made before any request, the
// discovery documents read from a real HTTPS origin (python3 with a test CA), the warm-up
// wait on a clock of the test's own, and the classification and wording of failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "canvas/mcp/public_verify.h"
#include "mcp/oauth_discovery.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"
#include "testlib/tls_origin.h"

namespace quarnel::mcp {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::TlsOrigin;

// A clock whose sleeps return at once, moving its time on and recording each wait.
class SteppingClock : public Clock {
 public:
  SystemTime Now() override { return now_; }
  // Reports a full sleep without blocking and ignores the stop token. Moving now_ on by the whole
  // wait matters: a deadline measured with Now() then comes nearer as it would in real time, so a
  // loop that may wait 20 s ends here at once.
  bool SleepFor(Duration d, std::stop_token) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    now_ += d;
    return true;
  }
  std::vector<int64_t> sleeps;

 private:
  // A fixed start, 438,000 hours after the clock's epoch, so that a run does not depend on the
  // real time.
  SystemTime now_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
};

// Both normalisers drop outer blanks and a closing slash and turn an empty path into /mcp; the
// Gemini form then adds /gemini to a path ending in /mcp. A path with neither ending is kept,
// which leaves its refusal to the endpoint check.
TEST(PublicURLNormalisation, ChatGPTAndGeminiRules) {
  struct Case {
    const char* in;
    const char* chatgpt;
    const char* gemini;
  };
  const Case cases[] = {
      {"  https://h  ", "https://h/mcp", "https://h/mcp/gemini"},
      {"https://h/", "https://h/mcp", "https://h/mcp/gemini"},
      {"https://h/mcp/", "https://h/mcp", "https://h/mcp/gemini"},
      {"https://h/mcp/gemini", "https://h/mcp/gemini", "https://h/mcp/gemini"},
      {"https://h/x/mcp", "https://h/x/mcp", "https://h/x/mcp/gemini"},
      {"https://h:8443/other/", "https://h:8443/other", "https://h:8443/other"},
      {"", "", ""},
      {"   ", "", ""},
      {"ht tp://bad url\x01", "ht tp://bad url\x01", "ht tp://bad url\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCanvasPublicMCPURL(c.in), c.chatgpt) << c.in;
    EXPECT_EQ(normalizeCanvasGeminiPublicMCPURL(c.in), c.gemini) << c.in;
  }
}

// The documents this server serves for the MCP URL, with edits applied.
json documents(const std::string& mcpURL, const std::function<void(json& resource, json& server)>& edit = {}) {
  // A braced list with one value becomes a one-element JSON array, the form these fields need. The
  // resource, its authorization server and the issuer below are the same URL, so the check can
  // follow one document to the other and find them in agreement.
  json resource = {{"resource", mcpURL}, {"authorization_servers", {mcpURL}}, {"scopes_supported", {"canvas"}}};
  json server = {{"issuer", mcpURL},
                 {"authorization_endpoint", mcpURL + "/oauth/authorize"},
                 {"token_endpoint", mcpURL + "/oauth/token"},
                 {"registration_endpoint", mcpURL + "/oauth/register"},
                 {"code_challenge_methods_supported", {"S256"}},
                 {"token_endpoint_auth_methods_supported", {"none"}},
                 {"client_id_metadata_document_supported", true}};
  // Runs last, so that an edit can overwrite or erase a finished field. The test is needed because
  // calling an empty std::function throws std::bad_function_call.
  if (edit) edit(resource, server);
  return {{"resource", resource}, {"server", server}};
}

// Gives each test its own HTTPS origin and options that name its CA. A test sets routes, runs a
// check against mcpURL and can then read back what the origin recorded.
class PublicVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    origin = TlsOrigin::Start(dir.path(), error);
    if (!origin) {
      // Without an origin the test is skipped on a developer's machine but fails under CI, where a
      // skip would hide lost coverage. Both macros return from SetUp, and GoogleTest then leaves
      // out the test body, which dereferences origin.
      if (quarnel::testing::UnderCI()) FAIL() << error;
      GTEST_SKIP() << error;
    }
    // Has to follow the start, since the URL comes from the running origin. The tests pass it to
    // documents(), which is how resource and issuer match the address the check asks for.
    mcpURL = origin->URL("/mcp");
    options.caFile = origin->caFile();
    options.requestTimeout = std::chrono::seconds(20);
  }

  // Serves the documents at the first location of each (the protected resource below the MCP
  // URL, the server at "/.well-known/oauth-authorization-server/mcp").
  void serve(const json& docs, json extra = json::object()) {
    json routes = {{"/mcp/.well-known/oauth-protected-resource", {{"body", docs["resource"].dump()}}},
                   {"/.well-known/oauth-authorization-server/mcp", {{"body", docs["server"].dump()}}}};
    // An extra route replaces the default for its path as a whole; nothing is merged. An override
    // that should still deliver the document in the end must bring its own body, as the failFirst
    // routes in the warm-up test do.
    for (auto& [k, v] : extra.items()) routes[k] = v;
    origin->SetRoutes(routes);
    // Drops what earlier checks left behind, so that Requests() covers the calls made since these
    // routes were set.
    origin->ClearRequests();
  }

  // Runs one discovery and flattens the result to "ok" or the error text, so that passes and
  // failures fit the same comparison. Each call sends new requests, which count against a route's
  // failFirst.
  std::string discover(canvasPublicClient client = canvasPublicClient::ChatGPT) {
    auto r = verifyCanvasPublicOAuthDiscovery(mcpURL, client, options);
    return r ? std::string("ok") : r.error().text();
  }

  // Keeps the recorded order and any repeats, so a test can check the sequence of lookups and not
  // just which paths were asked for.
  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    for (const auto& r : origin->Requests()) paths.push_back(r["path"]);
    return paths;
  }

  // Must stay above origin: members are destroyed in reverse order, so the server goes before the
  // directory it was started in.
  TempDir dir;
  std::unique_ptr<TlsOrigin> origin;
  std::string mcpURL;
  canvasPublicVerifyOptions options;
};

TEST_F(PublicVerifyTest, RefusalsComeBeforeAnyRequest) {
  // The loopback cases use the live origin's port, so a request that slipped past the refusals
  // would be recorded there and caught by the last check of this test.
  const std::string port = std::to_string(origin->port());
  // Turns a lookup into a test failure, so "LOCALHOST" and "printer.local" have to be refused by
  // name alone. ADD_FAILURE does not return, hence the error result after it.
  auto noResolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    ADD_FAILURE() << "resolved " << host;
    return Fail("no resolver here");
  };
  options.resolve = noResolve;
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/mcp", "公网 URL 必须使用 HTTPS"},
      {"https://127.0.0.1:" + port + "/other", "公网 URL 必须以 /mcp 或 /mcp/gemini 结尾"},
      {"https://127.0.0.1:" + port + "/mcp", "公网 URL 不能指向 localhost"},
      {"https://LOCALHOST:" + port, "公网 URL 不能指向 localhost"},
      {"https://printer.local:" + port + "/mcp", "公网 URL 不能使用本地域名"},
      {"https://10.1.2.3:" + port + "/mcp", "公网 URL 不能指向内网地址"},
      {"https://[fc00::1]:" + port + "/mcp", "公网 URL 不能指向内网地址"},
      {"https://[::1]:" + port + "/mcp/gemini", "公网 URL 不能指向 localhost"},
      {"https://0.0.0.0:" + port + "/mcp", "公网 URL 不能指向内网地址"},
      {"https://169.254.1.1:" + port + "/mcp", "公网 URL 不能指向内网地址"},
  };
  for (const auto& c : cases) {
    // The wording must be the same with the warm-up on, because waiting cannot mend a bad URL.
    for (bool warmup : {false, true}) {
      auto st = verifyCanvasPublicEndpoint(c.url, canvasPublicClient::ChatGPT, warmup, options);
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().text(), c.error) << c.url;
    }
  }
  // A Gemini URL that ends in neither path keeps it and is refused the same way.
  auto gemini = verifyCanvasPublicEndpoint(normalizeCanvasGeminiPublicMCPURL("https://203.0.113.10/other"),
                                           canvasPublicClient::Gemini, false, options);
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().text(), "公网 URL 必须以 /mcp 或 /mcp/gemini 结尾");
  EXPECT_TRUE(origin->Requests().empty());
}

TEST_F(PublicVerifyTest, DiscoveryDocumentsAreCheckedForWhatTheClientNeeds) {
  const std::string resourceFailed = "公网 OAuth 资源元数据检查失败: ";
  struct Case {
    const char* name;
    std::function<void(json&, json&)> edit;
    std::string chatgpt;  // the error's start, "ok" for a pass
    std::string gemini;
  };
  // The two clients differ in one row: ChatGPT passes without a registration endpoint, Gemini does
  // not, and the blank " " counts as missing. An empty list of challenge methods fails as a broken
  // server document, while a list without S256 gets the PKCE message.
  const std::vector<Case> cases = {
      {"as served", {}, "ok", "ok"},
      {"resource names loopback", [](json& r, json&) { r["resource"] = "http://127.0.0.1:20777/mcp"; },
       resourceFailed + "resource", resourceFailed + "resource"},
      {"no authorization servers", [](json& r, json&) { r.erase("authorization_servers"); },
       "公网 OAuth 资源元数据缺少 authorization_servers", "公网 OAuth 资源元数据缺少 authorization_servers"},
      {"plain-HTTP authorization server", [](json& r, json&) { r["authorization_servers"] = {"http://example.com/mcp"}; },
       resourceFailed + "authorization server", resourceFailed + "authorization server"},
      {"no S256", [](json&, json& s) { s["code_challenge_methods_supported"] = {"plain"}; },
       "公网 OAuth 未声明 PKCE S256 支持", "公网 OAuth 未声明 PKCE S256 支持"},
      {"empty challenge methods", [](json&, json& s) { s["code_challenge_methods_supported"] = json::array(); },
       "公网 OAuth 授权服务器发现失败: ", "公网 OAuth 授权服务器发现失败: "},
      {"other issuer", [](json&, json& s) { s["issuer"] = "https://elsewhere.example/mcp"; },
       "公网 OAuth 授权服务器发现失败: issuer", "公网 OAuth 授权服务器发现失败: issuer"},
      {"no client documents", [](json&, json& s) { s.erase("client_id_metadata_document_supported"); },
       "公网 OAuth 未声明 client_id metadata document 支持", "公网 OAuth 未声明 client_id metadata document 支持"},
      {"no registration endpoint", [](json&, json& s) { s["registration_endpoint"] = " "; }, "ok",
       "公网 OAuth 未声明 Dynamic Client Registration endpoint"},
      {"no none auth", [](json&, json& s) { s["token_endpoint_auth_methods_supported"] = {"client_secret_basic"}; },
       "公网 OAuth token endpoint 未声明 none 认证方式", "公网 OAuth token endpoint 未声明 none 认证方式"},
  };
  for (const auto& c : cases) {
    serve(documents(mcpURL, c.edit));
    // Compares the start only, because some expected texts stop before the detail. The second
    // discover() is evaluated only when the expectation fails, so a passing case sends no extra
    // requests for its message.
    EXPECT_TRUE(HasPrefix(discover(canvasPublicClient::ChatGPT), c.chatgpt)) << c.name << ": " << discover();
    EXPECT_TRUE(HasPrefix(discover(canvasPublicClient::Gemini), c.gemini))
        << c.name << ": " << discover(canvasPublicClient::Gemini);
  }
  // No request carried credentials.
  serve(documents(mcpURL));
  ASSERT_EQ(discover(), "ok");
  const auto requests = origin->Requests();
  // Without this, an empty record would let the loop below pass without checking anything.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
}

TEST_F(PublicVerifyTest, DocumentsMustBeSmallJSONServedWith200) {
  const json docs = documents(mcpURL);
  const std::string prm = "/mcp/.well-known/oauth-protected-resource";
  struct Case {
    const char* name;
    json route;
    std::string contains;
  };
  // The oversized body is 1024 * 1025 = 1,049,600 bytes, 1,024 above the limit of 1,048,576. The
  // redirect case has to fail on the target's scheme, before port 1 is tried, or the error would
  // not say "non-HTTPS".
  const std::vector<Case> cases = {
      {"html", {{"body", docs["resource"].dump()}, {"type", "text/html"}}, "content type"},
      {"over 1 MiB", {{"body", std::string(1024, ' ')}, {"repeat", 1025}}, "exceeds 1048576 bytes"},
      {"530", {{"failFirst", 5}, {"failStatus", 530}}, "unexpected status 530 from " + origin->URL(prm)},
      {"not an object", {{"body", "[1,2]"}}, "not a JSON object"},
      {"redirect to http", {{"status", 302}, {"location", "http://127.0.0.1:1" + prm}}, "non-HTTPS"},
  };
  for (const auto& c : cases) {
    serve(docs, {{prm, c.route}});
    // Keeps the one answer for both checks and their messages; asking again would use up more of
    // the 530 route's five failures.
    const std::string got = discover();
    EXPECT_TRUE(HasPrefix(got, "公网 OAuth 资源元数据检查失败: ")) << c.name << ": " << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << c.name << ": " << got;
  }
  // An HTTPS redirect is followed.
  serve(docs, {{prm, {{"status", 302}, {"location", "/moved"}}}, {"/moved", {{"body", docs["resource"].dump()}}}});
  // The location is a bare path, so it resolves against the origin and stays HTTPS. "ok" also
  // needs the server document, which serve() still provides at its default location.
  EXPECT_EQ(discover(), "ok");
}

TEST_F(PublicVerifyTest, AuthorizationServerLocationsAreTriedInOrder) {
  const json docs = documents(mcpURL);
  const std::string prm = "/mcp/.well-known/oauth-protected-resource";
  // Only the last location serves the document; the first two answer 404.
  origin->SetRoutes({{prm, {{"body", docs["resource"].dump()}}},
                     {"/mcp/.well-known/openid-configuration", {{"body", docs["server"].dump()}}}});
  origin->ClearRequests();
  EXPECT_EQ(discover(), "ok");
  // For an issuer with the path /mcp, the well-known part is first put in front of the path, for
  // OAuth and then for OpenID, and last behind it. Comparing the whole list also proves that no
  // location is asked twice.
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{prm, "/.well-known/oauth-authorization-server/mcp",
                                                        "/.well-known/openid-configuration/mcp",
                                                        "/mcp/.well-known/openid-configuration"}));
  // Every location 4xx.
  origin->SetRoutes({{prm, {{"body", docs["resource"].dump()}}}});
  // SetRoutes replaces the earlier table, so the OpenID location is gone too. When all three
  // answer 404, the message speaks of missing metadata and names no status.
  EXPECT_EQ(discover(), "公网 OAuth 授权服务器元数据不可用");
  // A 5xx ends the search.
  origin->SetRoutes({{prm, {{"body", docs["resource"].dump()}}},
                     {"/.well-known/oauth-authorization-server/mcp", {{"failFirst", 9}, {"failStatus", 503}}},
                     {"/mcp/.well-known/openid-configuration", {{"body", docs["server"].dump()}}}});
  // The last location holds a good document, so a search that went on after the 503 would end in
  // "ok" and hide a server in trouble.
  EXPECT_NE(discover().find("unexpected status 503"), std::string::npos) << discover();
  // An issuer without a path: the two root locations.
  EXPECT_EQ(authServerMetadataURLs("https://h.example"),
            (std::vector<std::string>{"https://h.example/.well-known/oauth-authorization-server",
                                      "https://h.example/.well-known/openid-configuration"}));
}

TEST_F(PublicVerifyTest, WarmupWaitsOnlyForTunnelFailures) {
  const json docs = documents(mcpURL);
  const std::string prm = "/mcp/.well-known/oauth-protected-resource";
  // One check without any waiting, which the wait function repeats. Everything is captured by
  // reference, and the answer changes with the routes set before each part below.
  auto attempt = [&] { return verifyCanvasPublicEndpointOnce(mcpURL, canvasPublicClient::ChatGPT, options); };

  // 530 for the first three requests: passes after waits of 150, 300 and 600 ms.
  serve(docs, {{prm, {{"body", docs["resource"].dump()}, {"failFirst", 3}, {"failStatus", 530}}}});
  SteppingClock clock;
  auto st = waitForCanvasPublicEndpointReady(clock, attempt);
  EXPECT_TRUE(st) << st.error().text();
  // Three waits mean four attempts, the last of which gets the document. Each wait doubles the one
  // before, 1,050 ms in all.
  EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{150, 300, 600}));

  // Without the wait the same answer fails at once, worded for the user.
  serve(docs, {{prm, {{"body", docs["resource"].dump()}, {"failFirst", 3}, {"failStatus", 530}}}});
  auto once = attempt();
  ASSERT_FALSE(once);
  EXPECT_NE(once.error().text().find("status 530"), std::string::npos);
  // Two separate judgements on the same error: whether waiting may help, and what the user gets to
  // read. The raw text keeps the status, while the user's message leaves it out.
  EXPECT_TRUE(isCanvasTunnelWarmupFailure(once.error()));
  EXPECT_EQ(canvasPublicVerifyUserMessage(once.error()), "公网地址校验失败，请确认域名已正确指向当前 Tunnel 后重试。");

  // Always 530: waits until the next wait would pass 20 s.
  serve(docs, {{prm, {{"failFirst", 1000}, {"failStatus", 530}}}});
  SteppingClock always;
  EXPECT_FALSE(waitForCanvasPublicEndpointReady(always, attempt));
  // Doubling 1,200 would give 2,400, so the cap of 2,000 ms applies from the fifth wait. The waits
  // add up to 2,250 + 8 * 2,000 = 18,250 ms; one more would reach 20,250 and pass the limit. The
  // failFirst of 1000 is far above the 13 attempts made.
  EXPECT_EQ(always.sleeps, (std::vector<int64_t>{150, 300, 600, 1200, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}));

  // A failure that is not the tunnel's ends the wait at once.
  origin->SetRoutes({{prm, {{"body", docs["resource"].dump()}}}});
  SteppingClock notWarmup;
  auto missing = waitForCanvasPublicEndpointReady(notWarmup, attempt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "公网 OAuth 授权服务器元数据不可用");
  // The resource document is served but the server's locations answer 404. That is a fault of
  // configuration, so the first attempt's error is returned without a single sleep.
  EXPECT_TRUE(notWarmup.sleeps.empty());
}

TEST(PublicVerifyFailures, ClassificationAndUserWording) {
  struct Case {
    std::string text;
    bool warmup;
    std::string message;  // "" keeps the text
  };
  const std::string tunnel = "公网地址校验失败，请确认域名已正确指向当前 Tunnel 后重试。";
  // Being worth a wait and having the tunnel wording are independent. A 502 is waited for but
  // keeps its text; an unresolved host or error 1033 is not waited for but gets the tunnel
  // message; 530 has both. Among the statuses, 502, 503, 504 and 530 count as warm-up, 500 and 404
  // do not.
  const std::vector<Case> cases = {
      {"Get \"https://h/x\": connection refused: Failed to connect", true, ""},
      {"Get \"https://h/x\": connection reset by peer: Recv failure", true, ""},
      {"remote error: tls: handshake failure", true, ""},
      {"Get \"https://h/x\": unexpected EOF: Empty reply", true, ""},
      {"timeout: context deadline exceeded", true, ""},
      {"公网 OAuth 资源元数据检查失败: unexpected status 502 from https://h/x", true, ""},
      {"公网 OAuth 资源元数据检查失败: unexpected status 530 from https://h/x", true, tunnel},
      {"HTTP status 504", true, ""},
      {"返回 503", true, ""},
      {"unexpected status 500 from https://h/x", false, ""},
      {"unexpected status 404 from https://h/x", false, ""},
      {"could not resolve host: nowhere.example (no such host)", false, tunnel},
      {"Error code: 1033 from Cloudflare", false, tunnel},
      {"公网 OAuth 未声明 PKCE S256 支持", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCanvasTunnelWarmupFailure(Error(c.text)), c.warmup) << c.text;
    // An empty message in a row means that the error's own text must come through unchanged.
    EXPECT_EQ(canvasPublicVerifyUserMessage(Error(c.text)), c.message.empty() ? c.text : c.message) << c.text;
  }
  // A blank error has no text worth keeping, so a general message is shown, worded differently
  // from the tunnel one.
  EXPECT_EQ(canvasPublicVerifyUserMessage(Error("  ")), "公网地址校验失败，请确认域名和 Tunnel 配置后重试。");
}

TEST(PublicVerifyFailures, TransportFailuresCarryTheirWords) {
  // A port nobody listens on.
  net::ClientRequest refused;
  // The classification works on error text, so this test takes its errors from the real client: a
  // change of wording there would fail here and not just switch off the warm-up wait unnoticed.
  refused.url = "https://127.0.0.1:1/mcp";
  refused.timeout = std::chrono::seconds(20);
  auto r = net::DoRequest(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("connection refused"), std::string::npos) << r.error().text();
  EXPECT_TRUE(isCanvasTunnelWarmupFailure(r.error()));

  // A name that does not resolve (its first label is longer than DNS allows, so that no
  // resolver is ever asked; a placeholder ".invalid" host is not even looked up).
  net::ClientRequest unresolved;
  // DNS allows 63 bytes in a label; this one has 64.
  const std::string noSuchHost = std::string(64, 'n') + ".test";
  unresolved.url = "https://" + noSuchHost + "/mcp";
  unresolved.timeout = std::chrono::seconds(20);
  auto n = net::DoRequest(unresolved);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("could not resolve host: " + noSuchHost + " (no such host)"), std::string::npos)
      << n.error().text();
  EXPECT_EQ(canvasPublicVerifyUserMessage(n.error()), "公网地址校验失败，请确认域名已正确指向当前 Tunnel 后重试。");

  // A TLS alert from the server.
  TempDir dir;
  std::string error;
  TlsOrigin::Options o;
  // The origin accepts the connection but answers the handshake with an alert, so the failure
  // comes from the remote side and not from the client's own certificate check.
  o.alertEveryHandshake = true;
  auto origin = TlsOrigin::Start(dir.path(), error, o);
  ASSERT_NE(origin, nullptr) << error;
  net::ClientRequest alerted;
  alerted.url = origin->URL("/mcp");
  alerted.ca_file = origin->caFile();
  alerted.timeout = std::chrono::seconds(20);
  auto a = net::DoRequest(alerted);
  ASSERT_FALSE(a);
  // Checks the prefix alone and leaves open which alert was sent, since the warm-up rule needs no
  // more than that.
  EXPECT_NE(a.error().text().find("remote error: tls: "), std::string::npos) << a.error().text();
  EXPECT_TRUE(isCanvasTunnelWarmupFailure(a.error()));
}

}  // namespace
}  // namespace quarnel::mcp
