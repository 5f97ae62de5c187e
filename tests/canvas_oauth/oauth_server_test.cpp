// The Canvas OAuth endpoints on the real MCP server, driven with curl on loopback: dynamic
// registration and the server's own client documents, the consent page and the desktop's
// confirmation, the decision's redirect, the token grants and the bearer gate. Client
// documents are served by a real HTTPS server with a test CA; expiry runs on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "base/process.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "base/net/url.h"
#include "canvas/mcp/oauth_authorize.h"
#include "canvas/mcp/oauth_clients.h"
#include "canvas/mcp/oauth_token.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "server_test_peer.h"
#include "testlib/https_fixture.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

// Opens the pending-authorization table to the tests. Both helpers hold oauthMu_, because curl's
// requests are served while the test runs, and an unlocked read or insert could race with one of
// them.
struct OAuthTestPeer {
  static size_t pending(CanvasService& s) {
    std::lock_guard lock(s.oauth().oauthMu_);
    return s.oauth().oauth_.pendingAuthorizations.size();
  }
  static void addPending(CanvasService& s, mcp::canvasOAuthPendingAuthorization p) {
    std::lock_guard lock(s.oauth().oauthMu_);
    // std::move is just a cast here, so p.ID is still whole when operator[] looks up the key; the
    // move itself happens in the assignment that follows. An entry already stored under the same
    // ID is replaced.
    s.oauth().oauth_.pendingAuthorizations[p.ID] = std::move(p);
  }
};

namespace {

using namespace std::chrono_literals;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using Peer = MCPServerTestPeer;

// A matched PKCE pair for the S256 method: the challenge is the unpadded base64url form of the
// verifier's SHA-256. Change one and the other must be recomputed, or each code exchange that
// should succeed fails with "PKCE verification failed".
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Carries a query of its own so the redirect checks can show that keep=1 survives next to code or
// error. Nothing has to listen on this port, since curl is not told to follow redirects.
constexpr const char* kRedirect = "http://127.0.0.1:9/cb?keep=1";

// status stays 0 when curl cannot run or sends back no HTTP response, so a caller's status check
// fails along with the failure Curl records.
struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// curl -si with the arguments; the last head (after interim answers) and the body.
Reply Curl(std::vector<std::string> args) {
  ProcessOptions opts;
  opts.program = "curl";
  // -i prints the response head before the body on standard output, which the parser below relies
  // on. Curl's own 60 seconds end before the 90 given to the process, so a hung request normally
  // ends with curl's message in error_output.
  opts.args = {"-si", "--max-time", "60"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.error_output = ErrorOutputMode::kSeparate;
  opts.timeout = 90s;
  Reply out;
  auto run = RunProcess(opts);
  if (!run) {
    ADD_FAILURE() << run.error().text();
    return out;
  }
  std::string raw = run->output;
  // Each round cuts one head off the front of raw. An interim 100 reply is dropped and the next
  // head is read; with another status the loop ends and what is left in raw is the body.
  for (;;) {
    const size_t end = raw.find("\r\n\r\n");
    if (!HasPrefix(raw, "HTTP/") || end == std::string::npos) {
      ADD_FAILURE() << "curl: no response: " << run->error_output;
      return out;
    }
    const auto lines = Split(raw.substr(0, end), "\r\n");
    raw = raw.substr(end + 4);
    // Takes the three characters after the first space: "HTTP/1.1 201 Created" has that space at
    // index 8, so "201" is read from index 9.
    out.status = std::stoi(lines[0].substr(lines[0].find(' ') + 1, 3));
    if (out.status == 100) continue;
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon != std::string::npos) out.headers.Add(lines[i].substr(0, colon), TrimSpace(lines[i].substr(colon + 1)));
    }
    break;
  }
  out.body = raw;
  return out;
}

// Returns what lies between the first before and the next after, or "" when either is missing. An
// error reply without the consent form therefore gives empty fields instead of an exception:
// Between("<b>x</b>", "<b>", "<") is "x", and on plain text it is "".
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t a = text.find(before);
  if (a == std::string::npos) return "";
  const size_t b = text.find(after, a + before.size());
  return b == std::string::npos ? "" : text.substr(a + before.size(), b - a - before.size());
}

// Gives each test a running service on a free port, with its own home folder, a clock that moves
// when the test says so, and one client document on an HTTPS server. The helpers follow the order
// of the flow: OpenConsent, a decision on the desktop or through Decide, then Token.
class CanvasOAuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("curl")) {
      if (quarnel::testing::UnderCI()) FAIL() << "curl is required under CI";
      GTEST_SKIP() << "curl is not installed";
    }
    QUARNEL_REQUIRE_PROGRAM("openssl");
    QUARNEL_REQUIRE_PROGRAM("node");
    // The name holds markup so the consent test can tell escaped output from raw, and the single
    // redirect URI is the one AuthorizeQuery sends.
    quarnel::testing::WriteFileOrDie(
        files_.Sub("client.json"),
        json{{"client_name", "Test <b>x</b>"}, {"redirect_uris", {kRedirect}}}.dump());
    std::string why;
    docs_ = quarnel::testing::HttpsFixtureServer::Start(files_.Sub("tls"), files_.path(), why);
    ASSERT_TRUE(docs_) << why;
    CanvasServiceOptions options;
    options.clock = &clock_;
    // The client document is fetched over HTTPS from the fixture, whose certificate comes from a
    // test CA; without this file the service has no reason to accept it.
    options.oauthCAFile = docs_->caFile();
    auto made = NewCanvasService(home_.Sub("base"), &sink_, options);
    ASSERT_TRUE(made) << made.error().text();
    service_ = std::move(*made);
    // The port is picked here because Base() builds the server's URLs from it. With PreferredPort
    // at 0 the server is expected on this default, so both settings must be in place before
    // ensure() starts it.
    port_ = mcp::testing::FreeLoopbackPort();
    Peer::setDefaultPort(*service_, port_);
    Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
    });
    settingsToken_ = Peer::config(*service_).Token;
    // Installed before ensure() brings the server up, so the tool is there for the first session.
    // The SDK test calls it to prove that an OAuth token reaches a real tool; a missing text
    // argument answers "".
    service_->mcpServer().SetMCPToolRegistrar([](mcp::Server& server) {
      mcp::Tool echo;
      echo.name = "canvas_echo";
      echo.description = "Answers with its text";
      echo.input_schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
      echo.handler = [](mcp::ToolCallContext&, const json& args) -> Result<mcp::ToolResult> {
        return mcp::ToolResult::Text(args.value("text", ""));
      };
      (void)server.AddTools({echo});
    });
    auto st = Peer::ensure(*service_);
    ASSERT_TRUE(st) << st.error().text();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so service_ may still be null
    // here.
    if (service_) (void)service_->Close();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The client id is itself the URL of the client's metadata document, so the server learns the
  // name and the redirect list by fetching it.
  std::string ClientID() const { return docs_->URL("/files/client.json"); }

  // The URLs are escaped because they become values inside another query; the challenge needs no
  // escaping, as it holds letters, digits, "-" and "_". extra must start with "&". No resource is
  // sent, and the request then stands for Base() + "/mcp", as the event check in the consent test
  // shows.
  std::string AuthorizeQuery(const std::string& extra = "") const {
    return "client_id=" + net::QueryEscape(ClientID()) + "&redirect_uri=" + net::QueryEscape(kRedirect) +
           "&response_type=code&state=st-1&code_challenge=" + kChallenge + "&code_challenge_method=S256" + extra;
  }

  struct Consent {
    Reply reply;
    std::string requestID;
    std::string code;
  };
  // Sends the authorize request and reads the request id and the confirmation code out of the
  // returned page. Both are "" when the reply is not a consent page, such as the 429 of a full
  // table, so callers check reply.status first. Extra curl arguments go before the URL.
  Consent OpenConsent(const std::string& extra = "", std::vector<std::string> curlArgs = {}) {
    curlArgs.push_back(Base() + "/mcp/oauth/authorize?" + AuthorizeQuery(extra));
    Consent c;
    c.reply = Curl(curlArgs);
    c.requestID = Between(c.reply.body, "name=\"request_id\" value=\"", "\"");
    c.code = Between(c.reply.body, "id=\"confirmation-code\">", "<");
    return c;
  }

  // Posts the fields the page's own form would send. An empty token leaves settings_token out
  // altogether, and escaping matters for decisions with spaces, such as " APPROVE ".
  Reply Decide(const std::string& requestID, const std::string& decision, const std::string& token = "") {
    std::string form = "request_id=" + net::QueryEscape(requestID) + "&decision=" + net::QueryEscape(decision);
    if (!token.empty()) form += "&settings_token=" + net::QueryEscape(token);
    return Curl({"-X", "POST", "--data", form, Base() + "/mcp/oauth/authorize"});
  }

  // The form goes out exactly as given, so callers escape their own values; that also lets a test
  // send a broken escape like "%zz". With --data and no header, curl labels the body as a
  // URL-encoded form.
  Reply Token(const std::string& form, const std::string& path = "/mcp/oauth/token") {
    return Curl({"-X", "POST", "--data", form, Base() + path});
  }

  // An approved code for the loopback origin's "/mcp" resource.
  std::string ApprovedCode() {
    // The desktop approves first, since the browser's post spends the request and takes whatever
    // decision stands at that moment. EXPECT is used because ASSERT cannot be used in a function
    // that returns a value; after a failure the caller may get "".
    Consent c = OpenConsent();
    EXPECT_EQ(c.reply.status, 200) << c.reply.body;
    EXPECT_TRUE(service_->oauth().DecideOAuthConsent(c.requestID, "approve"));
    Reply r = Decide(c.requestID, "approve");
    EXPECT_EQ(r.status, 302);
    auto u = net::ParseURL(r.headers.Get("Location"));
    return u ? mcp::canvasOAuthParam(mcp::canvasOAuthQueryParams(u->rawQuery), "code") : "";
  }

  // Repeats the client, redirect and verifier that match AuthorizeQuery. Most refusal cases start
  // from this form and spoil one field, so the error can be tied to that field.
  std::string CodeGrantForm(const std::string& code) const {
    return "grant_type=authorization_code&code=" + code + "&client_id=" + net::QueryEscape(ClientID()) +
           "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier;
  }

  // The order of the members matters. homeEnv_ reads home_, so home_ comes first; service_ was
  // given the addresses of clock_ and sink_, so it is declared after them and destroyed before
  // them.
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  TempDir files_;
  FakeClock clock_{std::chrono::system_clock::now()};
  RecordingSink sink_;
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> docs_;
  std::unique_ptr<CanvasService> service_;
  int port_ = 0;
  std::string settingsToken_;
};

TEST_F(CanvasOAuthServerTest, RegistrationAndClientDocuments) {
  const std::string proxied = "X-Forwarded-Proto: https";
  // Seven entries go in and two come out, in their order: the repeat, the number, the ftp URL, the
  // URL without a host and plain HTTP on a public host are dropped, while plain HTTP on loopback
  // is kept. The client's own name is replaced by the server's.
  Reply reg = Curl({"-H", proxied, "-H", "Content-Type: application/json", "--data",
                    R"({"redirect_uris":["https://a.example/cb","https://a.example/cb",5,"ftp://a.example/x","https://",)"
                    R"("http://a.example/cb","http://127.0.0.1:9/cb"],"client_name":"ignored"})",
                    Base() + "/mcp/gemini/oauth/register"});
  ASSERT_EQ(reg.status, 201) << reg.body;
  const json doc = json::parse(reg.body);
  EXPECT_EQ(doc["client_name"], "Quarnel Gemini MCP");
  EXPECT_EQ(doc["redirect_uris"], json({"https://a.example/cb", "http://127.0.0.1:9/cb"}));
  const std::string id = doc["client_id"];
  // The id is the URL of a document that carries the accepted redirect list in its query, so the
  // fetch below can return the same list from the URL it is given.
  const std::string expectPrefix = "https://127.0.0.1:" + std::to_string(port_) + "/mcp/gemini/oauth/clients/gemini?redirect_uris=";
  ASSERT_TRUE(HasPrefix(id, expectPrefix)) << id;
  EXPECT_EQ(id.substr(expectPrefix.size()),
            mcp::encodeCanvasOAuthDCRRedirectURIs({"https://a.example/cb", "http://127.0.0.1:9/cb"}));
  EXPECT_EQ(reg.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // The count catches a field added to or dropped from the registration answer that no check here
  // names.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 9u);

  // The registered id fetched through the same origin is the document itself.
  const std::string path = id.substr(id.find("/mcp/"));
  Reply fetched = Curl({"-H", proxied, Base() + path});
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(json::parse(fetched.body)["client_id"], id);
  EXPECT_EQ(json::parse(fetched.body)["redirect_uris"], doc["redirect_uris"]);
  // Its "=" percent-encoded: the list still comes through and the id echoes the query.
  const std::string escaped = path.substr(0, path.find('?')) + "?redirect_uris%3D" + path.substr(path.find('=') + 1);
  Reply echoed = Curl({"-H", proxied, Base() + escaped});
  ASSERT_EQ(echoed.status, 200);
  EXPECT_EQ(json::parse(echoed.body)["client_id"], "https://127.0.0.1:" + std::to_string(port_) + escaped);
  EXPECT_EQ(json::parse(echoed.body)["redirect_uris"], doc["redirect_uris"]);

  struct Case {
    std::string path;
    int status;
    std::string idSuffix;  // "" for no check
  };
  // The name at the end decides the id's path, not the path it was asked under: openai below
  // /mcp/gemini gets an id below /mcp/oauth, and gemini below /mcp/oauth gets one below
  // /mcp/gemini. An unknown name falls back to quarnel and an empty one is 404. Without a list in
  // the request, redirect_uris is null.
  const std::vector<Case> cases = {
      {"/mcp/gemini/oauth/clients/openai", 200, "/mcp/oauth/clients/openai?redirect_uris=bnVsbA"},
      {"/mcp/oauth/clients/gemini", 200, "/mcp/gemini/oauth/clients/gemini?redirect_uris=bnVsbA"},
      {"/mcp/oauth/clients/WHATEVER", 200, "/mcp/oauth/clients/quarnel?redirect_uris=bnVsbA"},
      {"/mcp/oauth/clients/", 404, ""},
      {"/mcp/gemini/oauth/clients/", 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = Curl({Base() + c.path});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) {
      // The 404 is plain text, so the case ends here, before the JSON parse, which would throw on
      // it.
      EXPECT_EQ(r.body, "404 page not found\n");
      continue;
    }
    const json d = json::parse(r.body);
    EXPECT_TRUE(HasSuffix(d["client_id"].get<std::string>(), c.idSuffix)) << d["client_id"];
    EXPECT_TRUE(d["redirect_uris"].is_null());
  }

  // Registration refusals.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "redirect_uris is required"},
           {R"({"redirect_uris":"https://a.example/cb"})", "redirect_uris is required"},
           {R"({"redirect_uris":["http://a.example/cb"]})", "redirect_uris is required"},
           {"[]", "invalid client metadata"},
           {"{oops", "invalid client metadata"}}) {
    // An empty --data still makes curl send a POST, and the answer is about the missing list, not
    // about broken JSON. A string in place of the list, or a list whose entries are all refused,
    // counts as missing too. "[]" parses but is not an object, so it gets the same answer as
    // malformed text.
    Reply r = Curl({"-H", "Content-Type: application/json", "--data", body, Base() + "/mcp/gemini/oauth/register"});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, message + "\n") << body;
  }
  // A client id of the loopback origin (plain HTTP) cannot authorize.
  Reply plain = Curl({"--data", R"({"redirect_uris":["https://a.example/cb"]})", Base() + "/mcp/gemini/oauth/register"});
  const std::string plainID = json::parse(plain.body)["client_id"];
  Reply refused = Curl({Base() + "/mcp/gemini/oauth/authorize?client_id=" + net::QueryEscape(plainID) +
                        "&redirect_uri=https://a.example/cb&state=s&code_challenge=x"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "client_id metadata document must use HTTPS\n");
}

TEST_F(CanvasOAuthServerTest, ConsentPageEventAndTokenField) {
  bool attached = false;
  // The probe reads attached by reference, so setting it to true further down changes the next
  // page without installing another probe.
  service_->oauth().SetInterfaceAttachedProbe([&] { return attached; });

  // English is asked for because the texts matched below are English; a request without the header
  // gets the Chinese page, as the second half shows.
  Consent c = OpenConsent("&scope=canvas", {"-H", "Accept-Language: en-US"});
  ASSERT_EQ(c.reply.status, 200) << c.reply.body;
  EXPECT_EQ(c.reply.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.reply.headers.Get("Content-Language"), "en-US");
  EXPECT_EQ(c.reply.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(c.reply.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.reply.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(c.reply.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(c.reply.headers.Get("Vary").find("Accept-Language"), std::string::npos);
  // The name comes from the client's document, which the client controls, so its markup must
  // arrive escaped. The next check makes sure the raw form appears nowhere else on the page.
  EXPECT_NE(c.reply.body.find("Test &lt;b&gt;x&lt;/b&gt; wants to access your canvas"), std::string::npos);
  EXPECT_EQ(c.reply.body.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(c.reply.body.find("<dd>Current canvas</dd>"), std::string::npos);
  EXPECT_NE(c.reply.body.find("action=\"" + Base() + "/mcp/oauth/authorize\""), std::string::npos);
  // No interface listens: the settings token stands in for the desktop's confirmation.
  EXPECT_NE(c.reply.body.find("name=\"settings_token\""), std::string::npos);
  EXPECT_NE(c.reply.body.find("No Quarnel window is open"), std::string::npos);
  ASSERT_TRUE(HasPrefix(c.requestID, "oauth-auth-"));

  // The event names the request and carries the page's code.
  const auto events = sink_.payloads("canvas:oauth-consent-requested");
  // One page raises one event, so a repeated notification would fail here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["requestId"], c.requestID);
  // The same code appears on the page and in the event, which lets the user compare the two before
  // approving on the desktop.
  EXPECT_EQ(events[0]["code"], c.code);
  EXPECT_EQ(events[0]["clientId"], ClientID());
  // The name is raw here, unlike on the page: the event is data, and escaping belongs to whatever
  // displays it.
  EXPECT_EQ(events[0]["clientName"], "Test <b>x</b>");
  EXPECT_EQ(events[0]["redirectUri"], kRedirect);
  EXPECT_EQ(events[0]["resource"], Base() + "/mcp");
  EXPECT_EQ(events[0]["scope"], "canvas");
  // An exact match works because the clock has not moved since the page was opened.
  EXPECT_EQ(events[0]["expiresAt"], FormatRFC3339(clock_.Now() + 10min));

  // With an interface attached: the instruction instead, in the default language.
  attached = true;
  Consent zh = OpenConsent();
  ASSERT_EQ(zh.reply.status, 200);
  EXPECT_EQ(zh.reply.body.find("name=\"settings_token\""), std::string::npos);
  EXPECT_NE(zh.reply.body.find("请在这台电脑上的 Quarnel 中确认此确认码"), std::string::npos);
  EXPECT_EQ(zh.reply.headers.Get("Content-Language"), "zh-CN");

  // A full table answers 429 without fetching.
  const size_t open = OAuthTestPeer::pending(*service_);
  // open is 2 here, for the two undecided pages above, so the loop adds the limit minus 2 and the
  // table ends up exactly full. Counting from open keeps that true if this test opens more pages
  // earlier.
  for (size_t i = open; i < mcp::kCanvasOAuthMaxPendingAuthorizations; ++i) {
    mcp::canvasOAuthPendingAuthorization p;
    p.ID = "oauth-auth-filler-" + std::to_string(i);
    // The same lifetime as the real entries, so a single advance of the clock lapses the whole
    // table.
    p.ExpiresAt = clock_.Now() + 10min;
    OAuthTestPeer::addPending(*service_, p);
  }
  Reply full = OpenConsent().reply;
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "too many pending authorization requests\n");
  // Once they lapse the endpoint serves again.
  clock_.Advance(10min);
  EXPECT_EQ(OpenConsent().reply.status, 200);
  // The count is back to the new request alone, so lapsed entries are removed from the table and
  // not merely passed over.
  EXPECT_EQ(OAuthTestPeer::pending(*service_), 1u);
}

TEST_F(CanvasOAuthServerTest, DecisionOutcomes) {
  struct Case {
    std::string name;
    std::string desktop;  // "" none, else approve/deny
    std::string decision;
    std::string token;    // "good" for the settings token
    bool code;
  };
  // The rules the rows pin down: a grant needs "approve" from the browser, in any case and with
  // spaces around it, plus either a desktop approval or the right settings token. A desktop denial
  // wins over a good token, and an empty or "deny" decision from the browser refuses even what the
  // desktop approved.
  const std::vector<Case> cases = {
      {"desktop approved", "approve", "approve", "", true},
      {"desktop approved, capitals", "APPROVE", " APPROVE ", "", true},
      {"desktop denied beats the token", "deny", "approve", "good", false},
      {"no desktop decision, no token", "", "approve", "", false},
      {"settings token", "", "approve", "good", true},
      {"wrong settings token", "", "approve", "wrong", false},
      {"desktop approved, browser denies", "approve", "deny", "", false},
      {"no decision word", "approve", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, since the first decision spends it.
    Consent consent = OpenConsent();
    ASSERT_EQ(consent.reply.status, 200) << consent.reply.body;
    if (!c.desktop.empty()) {
      ASSERT_TRUE(service_->oauth().DecideOAuthConsent(consent.requestID, c.desktop));
    }
    const std::string token = c.token == "good" ? settingsToken_ : c.token;
    Reply r = Decide(consent.requestID, c.decision, token);
    // Grants and denials both answer 302 to the client, so the outcome can be read from Location
    // alone.
    ASSERT_EQ(r.status, 302) << r.body;
    const std::string location = r.headers.Get("Location");
    // The query parameters come out sorted by name, with the redirect's own keep=1 merged in:
    // code, keep, state for a grant and error, error_description, keep, state for a denial. state
    // returns as it was sent, so the client can match the answer to its request.
    if (c.code) {
      EXPECT_TRUE(std::regex_match(location, std::regex(R"(http://127\.0\.0\.1:9/cb\?code=oauth-code-[0-9a-f]{32}&keep=1&state=st-1)")))
          << location;
    } else {
      EXPECT_EQ(location, "http://127.0.0.1:9/cb?error=access_denied&error_description=The+user+denied+the+request.&keep=1&state=st-1");
    }
    // A second post finds nothing.
    Reply again = Decide(consent.requestID, "approve", settingsToken_);
    // This post carries an approval and the right token, so the refusal comes from the request
    // being gone: the first decision removed it, whether it granted or denied.
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "authorization request expired\n");
  }

  // Ten minutes after the page: expired for the desktop and the browser alike.
  Consent late = OpenConsent();
  // Ten minutes exactly lands on the expiry time itself, which already counts as expired.
  clock_.Advance(10min);
  auto st = service_->oauth().DecideOAuthConsent(late.requestID, "approve");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "authorization request expired");
  EXPECT_EQ(Decide(late.requestID, "approve", settingsToken_).body, "authorization request expired\n");

  Consent other = OpenConsent();
  EXPECT_EQ(service_->oauth().DecideOAuthConsent(other.requestID, "maybe").error().text(), "decision must be approve or deny");
  EXPECT_EQ(service_->oauth().DecideOAuthConsent("oauth-auth-unknown", "approve").error().text(), "authorization request expired");
  EXPECT_EQ(Decide("", "approve").body, "missing request_id\n");
  // "%zz" is not a valid escape, so the form fails as a whole before request_id is looked at; that
  // is why the text differs from the missing id above.
  EXPECT_EQ(Curl({"-X", "POST", "--data", "request_id=%zz", Base() + "/mcp/oauth/authorize"}).body, "invalid form\n");
  EXPECT_EQ(Curl({"-X", "PUT", Base() + "/mcp/oauth/authorize"}).status, 405);
}

TEST_F(CanvasOAuthServerTest, GrantsAndBearer) {
  // Code exchange on a standing fake clock: the full 12 hours are left.
  Reply granted = Token(CodeGrantForm(ApprovedCode()));
  ASSERT_EQ(granted.status, 200) << granted.body;
  const json tokens = json::parse(granted.body);
  // 12 hours × 3600 seconds. The checks below keep this moment as the start: 1 hour to the
  // refresh, then 11 more to the end of this access token.
  EXPECT_EQ(tokens["expires_in"], 43200);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["scope"], "canvas");
  EXPECT_EQ(granted.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(granted.headers.Get("Pragma"), "no-cache");
  const std::string access = tokens["access_token"];
  const std::string refresh = tokens["refresh_token"];

  // The access token works on the resource it was issued for only.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})";
  // Sends a complete initialize request, so no earlier session is needed and a 401 comes from the
  // bearer check. It keeps using the first access token, also after the refresh further down.
  auto mcpCall = [&](const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + access, "-H", "Content-Type: application/json",
                                     "-H", "Accept: application/json, text/event-stream", "--data", init};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Base() + path);
    return Curl(args);
  };
  EXPECT_EQ(mcpCall("/mcp").status, 200);
  // The token was issued for Base() + "/mcp", and the path is part of that resource.
  EXPECT_EQ(mcpCall("/mcp/gemini").status, 401);
  // With the forwarded header the server sees itself as https, so the same path is another
  // resource and the token no longer fits.
  EXPECT_EQ(mcpCall("/mcp", {"-H", "X-Forwarded-Proto: https"}).status, 401);

  // Refresh: a wrong client leaves the token valid; rotation refuses the old one afterwards.
  const std::string client = net::QueryEscape(ClientID());
  // Both wrong attempts must come before the real refresh: that one succeeds with the same token,
  // which proves the refusals did not spend it.
  Reply wrongClient = Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=https%3A%2F%2Fother.example%2Fc");
  EXPECT_EQ(json::parse(wrongClient.body)["error_description"], "client_id does not match the refresh token");
  Reply wrongResource = Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client +
                              "&resource=https%3A%2F%2Fother.example%2Fmcp");
  EXPECT_EQ(json::parse(wrongResource.body)["error"], "invalid_target");
  clock_.Advance(1h);
  Reply rotated = Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_NE(json::parse(rotated.body)["refresh_token"], refresh);
  Reply old = Token("grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client);
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(json::parse(old.body)["error_description"], "refresh token is invalid or expired");
  EXPECT_EQ(mcpCall("/mcp").status, 200);  // the earlier access token stays valid
  // With the hour already passed this makes exactly 12, so the token ends at its twelfth hour and
  // not after it.
  clock_.Advance(11h);
  EXPECT_EQ(mcpCall("/mcp").status, 401);  // 12 hours after its grant

  // The code grant's refusals: each spends the code.
  struct Case {
    std::string name;
    // A function and not a string, because the code it goes into does not exist until the case
    // runs.
    std::function<std::string(const std::string& code)> form;
    std::string error, description;
  };
  const std::vector<Case> cases = {
      {"wrong redirect_uri",
       [&](const std::string& code) {
         std::string f = CodeGrantForm(code);
         const std::string redirect = net::QueryEscape(kRedirect);
         // Just the path's letter case differs, /cb against /CB, so the comparison has to be
         // exact.
         return f.replace(f.find(redirect), redirect.size(), net::QueryEscape("http://127.0.0.1:9/CB?keep=1"));
       },
       "invalid_grant", "redirect_uri does not match the authorization code"},
      {"wrong verifier",
       [&](const std::string& code) {
         std::string f = CodeGrantForm(code);
         return f.replace(f.find(kVerifier), std::string(kVerifier).size(), "wrong-verifier");
       },
       "invalid_grant", "PKCE verification failed"},
      {"wrong client",
       [&](const std::string& code) {
         return "grant_type=authorization_code&code=" + code + "&client_id=https%3A%2F%2Fx.example%2Fc&redirect_uri=" +
                net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier;
       },
       "invalid_grant", "client_id does not match the authorization code"},
      {"wrong resource", [&](const std::string& code) { return CodeGrantForm(code) + "&resource=https%3A%2F%2Fx.example%2Fmcp"; },
       "invalid_target", "resource does not match the authorization code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = ApprovedCode();
    Reply r = Token(c.form(code));
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
    EXPECT_EQ(json::parse(r.body)["error_description"], c.description);
    // The retry uses the correct form, so its refusal shows that the failed attempt already
    // consumed the code. A refresh token behaves differently: above, it survived a wrong client
    // and a wrong resource.
    Reply spent = Token(CodeGrantForm(code));
    EXPECT_EQ(json::parse(spent.body)["error_description"], "authorization code is invalid or expired");
  }

  // A code redeemed more than 10 minutes after approval.
  const std::string late = ApprovedCode();
  clock_.Advance(10min + 1s);
  EXPECT_EQ(json::parse(Token(CodeGrantForm(late)).body)["error_description"], "authorization code is invalid or expired");

  // A client that names itself through an assertion only.
  const std::string assertion =
      "e30." + mcp::canvasBase64URLEncode(json{{"iss", ClientID()}, {"sub", ClientID()}}.dump()) + ".sig";
  const std::string named = ApprovedCode();
  // The form has no client_id, so the id has to come from the middle part of the assertion, where
  // iss and sub both name the client.
  Reply viaAssertion = Token("grant_type=authorization_code&code=" + named + "&client_assertion=" + assertion +
                             "&redirect_uri=" + net::QueryEscape(kRedirect) + "&code_verifier=" + kVerifier);
  EXPECT_EQ(viaAssertion.status, 200) << viaAssertion.body;

  // The endpoint's own refusals.
  EXPECT_EQ(json::parse(Token("grant_type=authorization_code").body)["error_description"],
            "missing required authorization_code grant parameters");
  EXPECT_EQ(json::parse(Token("grant_type=refresh_token").body)["error_description"],
            "missing required refresh_token grant parameters");
  // The grant type sits in a JSON body, which is not read as form fields, so the answer is an
  // unsupported grant type and not missing parameters.
  Reply jsonBody = Curl({"-H", "Content-Type: application/json", "--data", R"({"grant_type":"authorization_code"})",
                         Base() + "/mcp/oauth/token"});
  EXPECT_EQ(json::parse(jsonBody.body)["error"], "unsupported_grant_type");
  Reply get = Curl({Base() + "/mcp/gemini/oauth/token"});
  EXPECT_EQ(get.status, 405);
  // Errors of the token endpoint are JSON objects even for a wrong method, while the authorize
  // endpoint answers in plain text.
  EXPECT_EQ(json::parse(get.body), json({{"error", "invalid_request"}, {"error_description", "method not allowed"}}));
  // The token endpoint also answers at the root path, and a preflight request gets its 204 with
  // the allowed methods.
  Reply options = Curl({"-X", "OPTIONS", Base() + "/oauth/token"});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(json::parse(Token("grant_type=refresh_token&refresh_token=x&client_id=%zz").body)["error_description"],
            "failed to parse form body");
}

// The official TypeScript SDK client through the whole flow with the URL-based client id: the
// consent page confirmed with the settings token (no interface is attached), the code
// exchanged, tools listed and called with the access token, then a refresh that rotates.
TEST_F(CanvasOAuthServerTest, SDKClientAuthorizesCallsAndRefreshes) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  const json connect = {{"op", "oauthConnect"},        {"client", "o"},
                        {"url", Base() + "/mcp"},     {"redirectUrl", kRedirect},
                        {"clientMetadataUrl", ClientID()}, {"settingsToken", settingsToken_}};
  const json scenario = {{"timeoutMs", 60000},
                         {"steps", json::array({connect,
                                                {{"op", "listTools"}, {"client", "o"}},
                                                {{"op", "callTool"}, {"client", "o"}, {"name", "canvas_echo"},
                                                 {"arguments", {{"text", "via oauth"}}}},
                                                {{"op", "oauthRefresh"}, {"client", "o"}}})}};
  auto out = mcp::testing::RunDriver(scenario);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE((*out)["ok"].get<bool>()) << out->dump();
  // Results follow the order of the steps: 0 connects, 1 lists the tools, 2 calls the echo and 3
  // refreshes. Inserting a step shifts the indexes below.
  const json& steps = (*out)["results"];
  EXPECT_EQ(steps[0]["clientId"], ClientID());
  EXPECT_TRUE(steps[0]["pageHasTokenField"].get<bool>());
  EXPECT_TRUE(HasPrefix(steps[0]["tokens"]["access_token"].get<std::string>(), "oauth-at-"));
  EXPECT_EQ(steps[2]["result"]["content"][0]["text"], "via oauth");
  EXPECT_EQ(steps[3]["result"], "AUTHORIZED");
  const std::string oldRefresh = steps[3]["before"]["refresh_token"];
  const std::string newRefresh = steps[3]["after"]["refresh_token"];
  EXPECT_NE(oldRefresh, newRefresh);
  // Asks the server directly, so the rotation is proved by the old token being refused and not
  // just by the driver reporting a new one.
  Reply old = Token("grant_type=refresh_token&refresh_token=" + oldRefresh + "&client_id=" + net::QueryEscape(ClientID()));
  EXPECT_EQ(json::parse(old.body)["error_description"], "refresh token is invalid or expired");

  // The same flow posted without any confirmation is denied and gets no token.
  json denied = connect;
  // The copy differs from connect in the token alone, so that is what separates this denial from
  // the grant above.
  denied.erase("settingsToken");
  auto refused = mcp::testing::RunDriver({{"timeoutMs", 60000}, {"steps", json::array({denied})}});
  // The driver's run itself succeeds; the denial is data in the step's result, not an error of the
  // run.
  ASSERT_TRUE(refused) << refused.error().text();
  const json& step = (*refused)["results"][0];
  EXPECT_EQ(step["denied"], "access_denied") << refused->dump();
  EXPECT_FALSE(step.contains("tokens"));
}

}  // namespace
}  // namespace quarnel::canvas
