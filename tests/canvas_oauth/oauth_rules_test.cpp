// The pure rules of the Canvas OAuth authorization server: client slugs and redirect URIs,
// client-id checks, client documents fetched from a real HTTPS server, authentication
// methods and assertions, authorize checks, locales, redirects and PKCE.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "canvas/mcp/oauth_authorize.h"
#include "canvas/mcp/oauth_clients.h"
#include "canvas/mcp/oauth_token.h"
#include "canvas/mcp/oauth_urls.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::mcp {
namespace {

using quarnel::testing::TempDir;

// Feeds fixed inputs to the OAuth rule functions and compares exact results or error texts, mostly
// through tables in which a success becomes an empty string, so accepted and refused inputs share
// one comparison. An authorize request passes through several of them in turn: the raw query is
// split into parameters, those become authorize parameters, which are checked on their own and
// then against the client's metadata document. Only the document fetch test opens connections, to
// an HTTPS fixture on this machine; client-id checks get a resolver with fixed answers. The tests
// share no state.
TEST(CanvasOAuthRulesTest, SlugsAndRedirectURIs) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"gemini", "gemini"}, {" /OpenAI/ ", "openai"}, {"chatgpt/extra", "chatgpt"},
           {"QUARNEL", "quarnel"}, {"SOMETHING", "quarnel"}, {"", "quarnel"}}) {
    EXPECT_EQ(normalizeCanvasOAuthDCRClientSlug(in), want) << in;
  }
  // The registration body's list: duplicates, non-strings, other schemes, hosts missing and
  // plain HTTP to anything but this machine are dropped.
  const json body = json::parse(R"({"redirect_uris": ["https://a.example/cb", " https://a.example/cb ", 7,
      "ftp://a.example/cb", "https://", "http://a.example/cb", "http://127.0.0.1:9/cb", "http://[::1]/cb",
      "http://LOCALHOST:3/cb"]})");
  // Four of the nine entries remain, in their original order. The second is trimmed first and then
  // recognised as a duplicate. The host comparison ignores letter case, but the URI is kept as
  // written, so LOCALHOST stays in capitals.
  const std::vector<std::string> want = {"https://a.example/cb", "http://127.0.0.1:9/cb", "http://[::1]/cb",
                                         "http://LOCALHOST:3/cb"};
  EXPECT_EQ(canvasOAuthDCRRedirectURIs(body), want);
  // A bare string in place of the array is not taken as a list of one; it yields no URIs.
  EXPECT_TRUE(canvasOAuthDCRRedirectURIs(json::parse(R"({"redirect_uris": "https://a.example/cb"})")).empty());

  // Encoding round trip; an absent list encodes null; the decoded list is filtered again.
  EXPECT_EQ(decodeCanvasOAuthDCRRedirectURIs(encodeCanvasOAuthDCRRedirectURIs(want)), want);
  EXPECT_EQ(encodeCanvasOAuthDCRRedirectURIs({}), "bnVsbA");
  EXPECT_TRUE(decodeCanvasOAuthDCRRedirectURIs(canvasBase64URLEncode(R"(["http://a.example/cb"])")).empty());
  // Decoding is stricter than reading the registration body: there the number 7 was dropped and
  // the rest kept, here a single non-string empties the whole list.
  EXPECT_TRUE(decodeCanvasOAuthDCRRedirectURIs(canvasBase64URLEncode(R"(["https://a.example/cb", 1])")).empty());
  EXPECT_TRUE(decodeCanvasOAuthDCRRedirectURIs("not base64!").empty());
  // A query whose "=" arrived percent-encoded still carries the list.
  const std::string enc = encodeCanvasOAuthDCRRedirectURIs({"https://a.example/cb"});
  // The encoded list is unpadded base64url and brings no "=" of its own, so the only "=" in
  // question is the one after the key. Both spellings must give the same list.
  EXPECT_EQ(canvasGeminiOAuthDCRRedirectURIsFromQuery(canvasOAuthQueryParams("redirect_uris%3D" + enc)),
            std::vector<std::string>{"https://a.example/cb"});
  EXPECT_EQ(canvasGeminiOAuthDCRRedirectURIsFromQuery(canvasOAuthQueryParams("redirect_uris=" + enc)),
            std::vector<std::string>{"https://a.example/cb"});
}

TEST(CanvasOAuthRulesTest, ClientIDChecks) {
  // A resolver of our own: "loop.example" points at loopback, "public.example" outside.
  const canvasHostResolver resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    // Fixed answers keep the test independent of DNS. The name localhost is not listed and would
    // fail with "no such host", yet its row expects the localhost message, so that name is refused
    // without relying on the resolver's answer.
    if (host == "loop.example") return std::vector<std::string>{"127.0.0.1"};
    if (host == "public.example") return std::vector<std::string>{"203.0.113.7"};
    return Fail("no such host");
  };
  struct Case {
    std::string id;
    bool local;
    std::string error;  // "" passes
  };
  const std::vector<Case> cases = {
      {"http://public.example/client.json", false, "client_id metadata document must use HTTPS"},
      {"HTTPS://public.example/client.json", false, ""},
      {"https://public.example/", false, "client_id metadata document must be a non-root HTTPS URL"},
      {"https://public.example", false, "client_id metadata document must be a non-root HTTPS URL"},
      {"https://10.0.0.5/c.json", false, "client_id metadata document cannot point to a local or private address"},
      {"https://169.254.169.254/c.json", false,
       "client_id metadata document cannot point to a local or private address"},
      {"https://100.64.1.1/c.json", false, "client_id metadata document cannot point to a local or private address"},
      {"https://[fe80::1]/c.json", false, "client_id metadata document cannot point to a local or private address"},
      {"https://203.0.113.9/c.json", false, ""},
      {"https://loop.example/c.json", false, "client_id metadata host is not allowed: 公网 URL 解析到了内网地址"},
      {"https://localhost/c.json", false, "client_id metadata host is not allowed: 公网 URL 不能指向 localhost"},
      // A local request skips the address rules only.
      {"https://10.0.0.5/c.json", true, ""},
      {"https://loop.example/c.json", true, ""},
      {"http://127.0.0.1/c.json", true, "client_id metadata document must use HTTPS"},
      {"https://127.0.0.1/", true, "client_id metadata document must be a non-root HTTPS URL"},
      {"%zz", true, "client_id must be a valid URL"},
  };
  for (const auto& c : cases) {
    auto st = validateCanvasOAuthClientMetadataURL(c.id, c.local, resolve);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.id << " local=" << c.local;
  }
}

TEST(CanvasOAuthRulesTest, AuthenticationMethodsAndAssertions) {
  // Sets only the two fields about authentication methods, so no other part of the document can
  // influence the answer. The validator takes a pointer, which lets the null case below be tested
  // as an ordinary error.
  auto method = [](std::string m, std::vector<std::string> supported) {
    canvasOAuthClientMetadata doc;
    doc.token_endpoint_auth_method = std::move(m);
    doc.token_endpoint_auth_methods_supported = std::move(supported);
    auto st = validateCanvasOAuthClientTokenEndpointAuthMethod(&doc);
    return st ? std::string() : st.error().text();
  };
  EXPECT_EQ(method("", {}), "");
  EXPECT_EQ(method(" none ", {}), "");
  EXPECT_EQ(method("client_secret_basic", {}), "unsupported token_endpoint_auth_method \"client_secret_basic\"");
  EXPECT_EQ(method("private_key_jwt", {}), "unsupported token_endpoint_auth_method \"private_key_jwt\"");
  // private_key_jwt alone is refused just above. It passes here because the supported list also
  // offers "none", which is recognised after trimming and in any letter case.
  EXPECT_EQ(method("private_key_jwt", {"private_key_jwt", " NONE "}), "");
  EXPECT_EQ(validateCanvasOAuthClientTokenEndpointAuthMethod(nullptr).error().text(), "missing client metadata document");

  // Builds the three dot-separated parts of a JWT. The last part is just the word "sig", so the
  // checks below show how the id is extracted from the payload, not how a signature is verified.
  auto jwt = [](const std::string& payload) { return "e30." + canvasBase64URLEncode(payload) + ".sig"; };
  EXPECT_EQ(canvasOAuthClientIDFromAssertion(jwt(R"({"iss":"https://c.example/a","sub":"https://c.example/a"})")),
            "https://c.example/a");
  // When both iss and sub are present they must agree, otherwise no id is returned. One of them
  // alone is enough, as the sub-only and iss-only cases show.
  EXPECT_EQ(canvasOAuthClientIDFromAssertion(jwt(R"({"iss":"https://c.example/a","sub":"https://c.example/b"})")), "");
  EXPECT_EQ(canvasOAuthClientIDFromAssertion(jwt(R"({"sub":" https://c.example/s "})")), "https://c.example/s");
  // This payload is 12 bytes long and encodes to exactly 16 characters, so it needs no padding;
  // the appended "=" makes the part invalid and no id comes out.
  EXPECT_EQ(canvasOAuthClientIDFromAssertion("e30." + canvasBase64URLEncode(R"({"sub":"x1"})") + "=.sig"), "");
  EXPECT_EQ(canvasOAuthClientIDFromAssertion("onlyonepart"), "");
  EXPECT_EQ(canvasOAuthClientIDFromForm({{"client_assertion", jwt(R"({"iss":"a"})")}}), "a");
  // An explicit client_id, trimmed, wins over the assertion; the assertion is used only when the
  // field is absent, as in the line above.
  EXPECT_EQ(canvasOAuthClientIDFromForm({{"client_id", " b "}, {"client_assertion", jwt(R"({"iss":"a"})")}}), "b");
  // The display name is the host alone, without port or path. An id that yields no host gets the
  // fixed name checked next.
  EXPECT_EQ(canvasOAuthClientNameFromID("https://203.0.113.4:8443/c.json"), "203.0.113.4");
  EXPECT_EQ(canvasOAuthClientNameFromID("::"), "OAuth Client");
}

TEST(CanvasOAuthRulesTest, AuthorizeChecksInOrder) {
  const std::string resource = "https://h.example/mcp";
  auto params = [&](std::string query) { return canvasAuthorizeParamsFromQuery(canvasOAuthQueryParams(query)); };
  // Holds the four required parameters and none of the optional ones, so a row that appends one
  // parameter tests that parameter alone, and the bare row shows that response_type,
  // code_challenge_method and resource may be left out.
  const std::string base = "client_id=https://c.example/c.json&redirect_uri=https://c.example/cb&state=s&code_challenge=x";
  struct Case {
    std::string query;
    std::string error;
  };
  // The first row lacks state and its redirect_uri is no absolute URL either; the missing
  // parameter is what gets reported, so presence is checked before form. The PKCE method ignores
  // letter case, while the resource must match exactly: one trailing slash is enough to refuse it.
  const std::vector<Case> first = {
      {"client_id=a&redirect_uri=b&code_challenge=x", "missing required OAuth authorization parameters"},
      {base + "&response_type=token", "unsupported response_type"},
      {base + "&code_challenge_method=plain", "only PKCE S256 is supported"},
      {base + "&code_challenge_method=s256", ""},
      {base, ""},
      {base + "&resource=https://h.example/mcp/", "resource does not match this Canvas MCP endpoint"},
      {base + "&resource=https://h.example/mcp", ""},
      {"client_id=c&redirect_uri=/cb&state=s&code_challenge=x", "invalid redirect_uri"},
  };
  for (const auto& c : first) {
    auto st = checkCanvasAuthorizeParams(params(c.query), resource);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.query;
  }
  canvasOAuthClientMetadata doc;
  // Grant types, response types and the authentication method stay unset, and the plain request
  // still passes: a document that doesn't mention them does not restrict them.
  doc.redirect_uris = {"https://c.example/cb"};
  auto client = [&](const std::string& extra, const canvasOAuthClientMetadata& d) {
    auto st = checkCanvasAuthorizeClient(params(base + extra), d);
    return st ? std::string() : st.error().text();
  };
  EXPECT_EQ(client("", doc), "");
  // The scope decodes to two spaces. A blank scope is accepted, and canvasAuthorizeScope then
  // supplies "canvas" in its place.
  EXPECT_EQ(client("&scope=%20%20", doc), "");
  EXPECT_EQ(canvasAuthorizeScope(params(base + "&scope=%20%20")), "canvas");
  EXPECT_EQ(client("&scope=canvas%20canvas", doc), "");
  // In a query "+" stands for a space, so this asks for two scopes, and the message names the one
  // that is not supported.
  EXPECT_EQ(client("&scope=canvas+files", doc), "unsupported scope \"files\"");
  // Letter case counts in a redirect URI.
  auto upper = params("client_id=https://c.example/c.json&redirect_uri=https://c.example/CB&state=s&code_challenge=x");
  EXPECT_EQ(checkCanvasAuthorizeClient(upper, doc).error().text(),
            "redirect_uri is not allowlisted by the client metadata document");
  // Each variant starts as a copy of the accepted document and changes one field, so the redirect
  // URI still matches and the error can only come from that field.
  canvasOAuthClientMetadata refreshOnly = doc;
  refreshOnly.grant_types = {"refresh_token"};
  EXPECT_EQ(client("", refreshOnly), "client metadata does not allow authorization_code grant");
  canvasOAuthClientMetadata tokenOnly = doc;
  tokenOnly.response_types = {"token"};
  EXPECT_EQ(client("", tokenOnly), "client metadata does not allow code responses");
  canvasOAuthClientMetadata secret = doc;
  secret.token_endpoint_auth_method = "client_secret_post";
  EXPECT_EQ(client("", secret), "unsupported token_endpoint_auth_method \"client_secret_post\"");
  // Unlike unset grant types, an empty redirect list does not mean "anything goes": without a
  // listed URI no redirect is accepted.
  EXPECT_EQ(client("", canvasOAuthClientMetadata{}), "redirect_uri is not allowlisted by the client metadata document");
}

TEST(CanvasOAuthRulesTest, LocalesRedirectsAndPKCE) {
  auto locale = [](std::string query, std::string accept) {
    net::HttpRequest r;
    r.raw_query = std::move(query);
    // The header is left out altogether when no value is given, so that case tests a request
    // without it.
    if (!accept.empty()) r.headers.Set("Accept-Language", accept);
    return canvasOAuthRequestLocale(r);
  };
  // French is not supported, so the next entry in the header decides, and plain "en" maps to
  // en-US. Japanese has no such second choice and ends at the default, zh-CN.
  EXPECT_EQ(locale("", "fr-FR, en;q=0.5"), "en-US");
  EXPECT_EQ(locale("", "ja"), "zh-CN");
  // The query outranks the header, and the underscore form en_GB is understood. In the next check
  // ui_locales decides although lang asks for English.
  EXPECT_EQ(locale("lang=en_GB", "zh-CN"), "en-US");
  EXPECT_EQ(locale("ui_locales=zh-TW&lang=en", ""), "zh-CN");
  EXPECT_EQ(locale("", ""), "zh-CN");

  // Existing query keys stay; every key sorted; code replaced, state added.
  EXPECT_EQ(canvasOAuthRedirectCodeURL("https://c.example/cb?z=1&code=old&a=2#frag", "s t", "C1"),
            "https://c.example/cb?a=2&code=C1&state=s+t&z=1#frag");
  EXPECT_EQ(canvasOAuthRedirectErrorURL("http://127.0.0.1:9/cb", "st", "access_denied", "The user denied the request."),
            "http://127.0.0.1:9/cb?error=access_denied&error_description=The+user+denied+the+request.&state=st");
  // A redirect URI that cannot be parsed comes back unchanged, with no code added and no error
  // raised.
  EXPECT_EQ(canvasOAuthRedirectCodeURL("%zz", "", "c"), "%zz");

  // RFC 7636 Appendix B.
  EXPECT_EQ(canvasOAuthCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // The code differs from call to call, so several are sampled. Each has the shape of three
  // characters, a hyphen and three characters; the length is asserted first because the positions
  // are indexed afterwards.
  for (int i = 0; i < 20; ++i) {
    auto code = newCanvasOAuthConfirmationCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 7u);
    EXPECT_EQ((*code)[3], '-');
    for (size_t k = 0; k < code->size(); ++k) {
      if (k != 3) {
        EXPECT_NE(std::string_view("23456789ABCDEFGHJKLMNPQRSTUVWXYZ").find((*code)[k]), std::string::npos);
      }
    }
  }
}

TEST(CanvasOAuthRulesTest, DocumentFetchOutcomes) {
  QUARNEL_REQUIRE_PROGRAM("openssl");
  QUARNEL_REQUIRE_PROGRAM("node");
  TempDir dir;
  // The word after the closing brace is deliberate: the first JSON value is decoded and what
  // follows it is ignored, so this document must still load.
  quarnel::testing::WriteFileOrDie(dir.Sub("files/client.json"),
                                   R"({"client_name":"Doc","redirect_uris":["https://c.example/cb"]} trailing)");
  quarnel::testing::WriteFileOrDie(dir.Sub("files/text.txt"), "not json");
  quarnel::testing::WriteFileOrDie(dir.Sub("files/typed.json"), R"({"redirect_uris":"https://c.example/cb"})");
  std::string why;
  auto server = quarnel::testing::HttpsFixtureServer::Start(dir.Sub("tls"), dir.Sub("files"), why);
  ASSERT_TRUE(server) << why;
  canvasOAuthClientFetchOptions options;
  // The fixture listens on a loopback address, which the address rule refuses unless the request
  // counts as local. The CA file is needed as well, so that the fixture's certificate verifies.
  options.requestIsLocal = true;
  options.caFile = server->caFile();
  // Captures options by reference, so the later changes to the timeout and to requestIsLocal take
  // effect in the next call of fetch.
  auto fetch = [&](const std::string& path) {
    return fetchCanvasOAuthClientMetadataWith(CancelToken(), server->URL(path), options);
  };
  auto ok = fetch("/files/client.json");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->client_name, "Doc");
  EXPECT_EQ(ok->redirect_uris, std::vector<std::string>{"https://c.example/cb"});
  // Three redirects are followed to the document; the table below asks for eleven, one more than
  // the limit of ten.
  ASSERT_TRUE(fetch("/chain/3/files/client.json"));

  struct Case {
    std::string path;
    std::string prefix;
  };
  // The size limit is 64 KiB, or 65536 bytes; 71680 bytes are 70 KiB and exceed it by 6144, and
  // both ways of sending them must hit the same limit. Only prefixes are listed, because some
  // messages end in details from the parser.
  const std::vector<Case> cases = {
      {"/status/404", "client metadata document returned 404"},
      {"/files/text.txt", "failed to decode client metadata document: "},
      {"/files/typed.json", "failed to decode client metadata document: json: cannot unmarshal string"},
      {"/bytes/71680", "client metadata document exceeds 65536 bytes"},
      {"/chunked/71680", "client metadata document exceeds 65536 bytes"},
      {"/to-http/files/client.json", "failed to fetch client metadata document: redirect to a non-HTTPS URL refused"},
      {"/chain/11/files/client.json", "failed to fetch client metadata document: stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(HasPrefix(r.error().text(), c.prefix)) << c.path << ": " << r.error().text();
  }
  // A server that stays silent past the fetch's time limit (shortened here: the server
  // never answers in time either way).
  options.timeout = std::chrono::milliseconds(400);
  auto silent = fetch("/slow/60000");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(HasPrefix(silent.error().text(), "failed to fetch client metadata document: ")) << silent.error().text();
  // A request that is not local refuses the loopback fixture before connecting.
  options.requestIsLocal = false;
  // Puts the normal limit back, so the 400 ms set above cannot cause the failure expected here.
  options.timeout = kCanvasOAuthClientFetchTimeout;
  auto outside = fetch("/files/client.json");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "client_id metadata document cannot point to a local or private address");
  // A stopped request ends the fetch.
  std::stop_source stop;
  // The stop comes before the fetch starts, so the token is already cancelled on entry and the
  // slow path is never waited out. requestIsLocal must be true again, or the address rule would
  // answer instead.
  stop.request_stop();
  options.requestIsLocal = true;
  auto cancelled = fetchCanvasOAuthClientMetadataWith(CancelToken(stop.get_token()), server->URL("/slow/60000"), options);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(HasPrefix(cancelled.error().text(), "failed to fetch client metadata document: context canceled"))
      << cancelled.error().text();
}

}  // namespace
}  // namespace quarnel::mcp
