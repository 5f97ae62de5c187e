// Bearer verification of the Canvas MCP endpoints and the sweep of expired OAuth entries.
#include "canvas/mcp/bearer.h"

#include <gtest/gtest.h>

#include "base/net/http_client.h"

namespace quarnel::mcp {
namespace {

using namespace std::chrono_literals;

// A fixed time handed to the verification calls, so an entry can expire exactly now or one second
// ago without depending on the real clock.
const SystemTime kNow = SystemTime(std::chrono::seconds(1893456000));
constexpr const char* kSettings = "canvas-token-0123456789abcdef0123456789abcdef";
constexpr const char* kMCPResource = "http://127.0.0.1:20777/mcp";

// The client id and name are built from the token, which is why the tables below expect a user
// such as "client-oauth-at-live".
canvasOAuthAccessToken Access(std::string token, std::string resource, SystemTime expires,
                              std::string scope = "canvas files") {
  canvasOAuthAccessToken t;
  t.Token = std::move(token);
  t.ClientID = "client-" + t.Token;
  t.ClientName = "Client " + t.Token;
  t.Resource = std::move(resource);
  t.Scope = std::move(scope);
  t.CreatedAt = expires - 12h;
  t.ExpiresAt = expires;
  return t;
}

// Four entries cover the cases: one bound to the MCP resource, one with no resource, one expired a
// second ago and one expiring exactly at kNow. The map is keyed by the token text, so a lookup
// needs the whole token.
canvasOAuthState State() {
  canvasOAuthState s;
  for (auto t : {Access("oauth-at-live", kMCPResource, kNow + 1h), Access("oauth-at-any", "", kNow + 1h),
                 Access("oauth-at-old", kMCPResource, kNow - 1s), Access("oauth-at-now", kMCPResource, kNow)}) {
    s.accessTokens[t.Token] = t;
  }
  return s;
}

TEST(CanvasBearer, VerificationTable) {
  struct Case {
    std::string settings;
    std::string presented;
    std::string resource;
    std::string user;  // "" refused
  };
  // The settings token is compared after trimming the stored value and is accepted for a foreign
  // resource too, but one character more or less is refused. A blank setting must not match an
  // empty presented token. OAuth tokens work without a settings token; a bound one needs its exact
  // resource, so "/mcp" doesn't cover "/mcp/gemini", while an entry with no resource passes for
  // another host.
  const std::vector<Case> cases = {
      {kSettings, kSettings, kMCPResource, "canvas-local-token"},
      {std::string("  ") + kSettings + "\n", kSettings, kMCPResource, "canvas-local-token"},
      {kSettings, kSettings, "https://elsewhere.example/mcp/gemini", "canvas-local-token"},
      {kSettings, std::string(kSettings) + "0", kMCPResource, ""},
      {kSettings, std::string(kSettings).substr(1), kMCPResource, ""},
      {"   ", "", kMCPResource, ""},
      {"", "oauth-at-live", kMCPResource, "client-oauth-at-live"},
      {kSettings, "oauth-at-live", "http://127.0.0.1:20777/mcp/gemini", ""},
      {kSettings, "oauth-at-live", "https://tunnel.example/mcp", ""},
      {kSettings, "oauth-at-any", "https://tunnel.example/mcp", "client-oauth-at-any"},
      {kSettings, "oauth-at-old", kMCPResource, ""},
      {kSettings, "oauth-at-now", kMCPResource, ""},
      {kSettings, "oauth-at-unknown", kMCPResource, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case because verification removes expired entries from the state it is
    // given, which would otherwise carry over into later rows.
    canvasOAuthState state = State();
    auto info = verifyCanvasBearerTokenIn(state, c.settings, c.presented, c.resource, kNow);
    if (c.user.empty()) {
      ASSERT_FALSE(info.has_value()) << c.presented;
      // The error's kind matters as well as its text: the gate tested further down turns this kind
      // into 401 and other failures into 500.
      EXPECT_TRUE(IsInvalidTokenError(info.error()));
      EXPECT_EQ(info.error().text(), "invalid bearer token");
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.presented << ": " << info.error().text();
    EXPECT_EQ(info->user_id, c.user);
    EXPECT_GT(info->expiration, kNow);
  }
}

TEST(CanvasBearer, TokenInformation) {
  canvasOAuthState state = State();
  auto local = verifyCanvasBearerTokenIn(state, kSettings, kSettings, kMCPResource, kNow);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->scopes, std::vector<std::string>{"canvas"});
  // The settings token has no stored expiry, so its end is counted from the time of the call, 365
  // days ahead.
  EXPECT_EQ(local->expiration, kNow + std::chrono::hours(24 * 365));
  EXPECT_EQ(local->extra, (json{{"client_name", "Quarnel local token"}}));

  auto oauth = verifyCanvasBearerTokenIn(state, kSettings, "oauth-at-live", kMCPResource, kNow);
  ASSERT_TRUE(oauth.has_value());
  // The stored scope is the single string "canvas files", split at the space into two scopes.
  EXPECT_EQ(oauth->scopes, (std::vector<std::string>{"canvas", "files"}));
  EXPECT_EQ(oauth->expiration, kNow + 1h);
  EXPECT_EQ(oauth->extra, (json{{"client_id", "client-oauth-at-live"},
                                {"client_name", "Client oauth-at-live"},
                                {"resource", kMCPResource}}));
}

TEST(CanvasBearer, ExpiredEntriesAreSweptAndRefusedTokensKept) {
  canvasOAuthState state = State();
  // Any verification sweeps: the entry expiring exactly now and the expired one go.
  (void)verifyCanvasBearerTokenIn(state, kSettings, kSettings, kMCPResource, kNow);
  EXPECT_FALSE(state.accessTokens.contains("oauth-at-now"));
  EXPECT_FALSE(state.accessTokens.contains("oauth-at-old"));
  // A token refused for another resource stays.
  EXPECT_FALSE(verifyCanvasBearerTokenIn(state, kSettings, "oauth-at-live", "http://x/mcp/gemini", kNow));
  EXPECT_TRUE(state.accessTokens.contains("oauth-at-live"));
  // The two entries left both expire at kNow + 1h. Sweeping at that very moment empties the map,
  // which shows that an entry is already expired at its expiry time.
  cleanupCanvasOAuth(state, kNow + 1h);
  EXPECT_TRUE(state.accessTokens.empty());
}

// The gate on a real loopback server, with a verifier that can fail in other ways than by
// refusing a token: as middleware alone, and also as the head check, which answers the same
// before the body is read and lets an admitted request's body pass the server's small limit.
TEST(CanvasBearer, GateAnswersWithoutLeakingVerifierFailures) {
  // The token text picks the outcome: "broken" is a plain failure whose message holds a path,
  // "good" is admitted and anything else is an invalid token. The path must not show up in the
  // response, so the expected 500 body is a fixed sentence.
  TokenVerifier verifier = [](std::string_view token, const net::HttpRequest&) -> Result<TokenInfo> {
    if (token == "broken") return Fail("token store at /secret/path unavailable");
    if (token != "good") return Fail(InvalidTokenError("invalid bearer token"));
    TokenInfo info;
    info.scopes = {"canvas"};
    // The gate is given no fixed time here, so the expiry has to lie ahead of the real clock
    // instead of kNow.
    info.expiration = SystemClock().Now() + 1h;
    info.user_id = "u";
    return info;
  };
  // The handler dereferences the token info without a check, so it relies on the gate having
  // stored it before passing the request on. Its public Cache-Control is set on purpose, to show
  // below that the gate's value replaces it.
  net::Handler inner = [](const net::HttpRequest& req, net::ResponseWriter& w) {
    net::HttpResponse resp = net::HttpResponse::Text(200, "user " + TokenInfoFromRequest(req)->user_id);
    resp.headers.Set("Cache-Control", "public, max-age=600");
    (void)w.Send(resp);
  };
  for (const bool onHead : {false, true}) {
    SCOPED_TRACE(onHead ? "with the head check" : "middleware only");
    net::Router router;
    router.Handle("", "/mcp", canvasAuthMiddleware(verifier)(inner),
                  onHead ? canvasAuthHeadCheck(verifier, 64 * 1024) : nullptr);
    net::HttpServerOptions options;
    // The server's limit is 1 KiB while the head check allows 64 KiB, so a body between the two
    // gets through only if the head check raises the limit.
    options.max_body_bytes = 1024;
    options.head_check = router.AsHeadCheck();
    auto server = net::HttpServer::Listen(options, router.AsHandler());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    (*server)->Start();

    struct Case {
      std::string token;
      int status;
      std::string body;
    };
    for (const Case& c : std::vector<Case>{{"good", 200, "user u"},
                                            {"broken", 500, "bearer token verification failed\n"},
                                            {"other", 401, "invalid bearer token\n"}}) {
      net::ClientRequest req;
      req.method = "POST";
      req.url = (*server)->BaseURL() + "/mcp";
      req.headers.Set("Authorization", "Bearer " + c.token);
      // With the head check the body is 4096 bytes, over the server's 1024 but under 65536.
      // Without it nothing raises the limit, so 10 bytes keep the size from deciding the answer.
      req.body = std::string(onHead ? 4096 : 10, 'b');
      auto resp = net::DoRequest(req);
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(resp->status, c.status) << c.token;
      EXPECT_EQ(resp->body, c.body) << c.token;
      // Comparing the whole list of values proves there is a single Cache-Control header, with the
      // handler's value gone and not merely joined by a second one.
      EXPECT_EQ(resp->headers.Values("Cache-Control"),
                std::vector<std::string>{"no-store, no-cache, max-age=0, must-revalidate"})
          << c.token;
      // The challenge header must be present for 401 and absent for 200 and 500, as a failing
      // token store says nothing about the caller's token.
      EXPECT_EQ(resp->headers.Get("WWW-Authenticate").empty(), c.status != 401) << c.token;
    }
    (*server)->Close();
  }
}

}  // namespace
}  // namespace quarnel::mcp
