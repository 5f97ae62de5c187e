// Endpoint URLs derived from requests, the discovery documents, request locality and the
// public-host rule.
#include "canvas/mcp/oauth_urls.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnel::mcp {
namespace {

// Checks how OAuth endpoint URLs and discovery documents follow from a request or a public MCP
// URL, and which hosts count as local or public. Request() builds the input by hand, so no server
// is started. Three of the tests run a table of cases through one loop and print the path or host
// of a failing row. The public-host table uses a scripted resolver that counts its calls, while a
// separate test asks the system's resolver.
net::HttpRequest Request(std::string path, std::string host = "127.0.0.1:20777",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  // The host goes into both the field and the header, so code that reads either one sees the same
  // value.
  r.host = host;
  r.headers.Set("Host", host);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(CanvasOAuthURLs, EndpointInfoFromRequests) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    // Doubles as the expected resource URL: the loop compares both with it.
    std::string issuer;
    // When empty, the metadata URL of that row is not checked.
    std::string resourceMetadata;
  };
  const std::vector<Case> cases = {
      {"/.well-known/oauth-authorization-server", {}, "http://127.0.0.1:20777/mcp",
       "http://127.0.0.1:20777/mcp/.well-known/oauth-protected-resource"},
      {"/mcp", {}, "http://127.0.0.1:20777/mcp", "http://127.0.0.1:20777/mcp/.well-known/oauth-protected-resource"},
      {"/mcp/gemini", {}, "http://127.0.0.1:20777/mcp/gemini",
       "http://127.0.0.1:20777/mcp/gemini/.well-known/oauth-protected-resource"},
      {"/mcp/gemini/", {}, "http://127.0.0.1:20777/mcp/gemini",
       "http://127.0.0.1:20777/mcp/gemini/.well-known/oauth-protected-resource"},
      {"/.well-known/openid-configuration/mcp/gemini", {}, "http://127.0.0.1:20777/mcp/gemini", ""},
      {"/mcp/gemini/health", {}, "http://127.0.0.1:20777/mcp/gemini", ""},
      {"/mcp/gemini/oauth/clients/other", {}, "http://127.0.0.1:20777/mcp", ""},
      // A path prefix in front of a known route stays in the base.
      {"/relay/abc/.well-known/oauth-authorization-server", {}, "http://127.0.0.1:20777/relay/abc/mcp", ""},
      {"/.well-known/jwks.json",
       {{"X-Forwarded-Proto", " https , http"}, {"X-Forwarded-Host", "a.example, b.example"}},
       "https://a.example/mcp", "https://a.example/mcp/.well-known/oauth-protected-resource"},
      {"/mcp/gemini",
       {{"X-Quarnel-External-MCP-Base", " https://x.example/mcp/ "}},
       "https://x.example/mcp", "https://x.example/mcp/.well-known/oauth-protected-resource"},
      {"/mcp", {{"X-Quarnel-External-MCP-Base", "x.example"}}, "http://127.0.0.1:20777/mcp", ""},
      {"/mcp", {{"X-Quarnel-External-MCP-Base", "HTTPS://Y.example"}}, "https://Y.example", ""},
  };
  for (const auto& c : cases) {
    auto req = Request(c.path, "127.0.0.1:20777", c.headers);
    auto info = canvasOAuthEndpointInfo(req);
    EXPECT_EQ(info.issuerURL(), c.issuer) << c.path;
    EXPECT_EQ(info.resourceURL(), c.issuer) << c.path;
    if (!c.resourceMetadata.empty()) {
      EXPECT_EQ(canvasOAuthResourceMetadataURL(req), c.resourceMetadata) << c.path;
    }
  }
}

TEST(CanvasOAuthURLs, DocumentsKeepTheirKeyOrder) {
  auto local = canvasOAuthEndpointInfo(Request("/.well-known/oauth-authorization-server"));
  // Compared as text because the order of the keys is part of what is checked. The plain /mcp
  // document has no registration_endpoint.
  EXPECT_EQ(EncodeJSON(canvasAuthorizationServerMetadata(local), -1),
            R"({"issuer":"http://127.0.0.1:20777/mcp",)"
            R"("authorization_endpoint":"http://127.0.0.1:20777/mcp/oauth/authorize",)"
            R"("token_endpoint":"http://127.0.0.1:20777/mcp/oauth/token",)"
            R"("jwks_uri":"http://127.0.0.1:20777/mcp/.well-known/jwks.json",)"
            R"("scopes_supported":["canvas"],"response_types_supported":["code"],)"
            R"("response_modes_supported":["query"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],)"
            R"("token_endpoint_auth_methods_supported":["none"],"code_challenge_methods_supported":["S256"],)"
            R"("client_id_metadata_document_supported":true})");

  auto gemini = canvasAuthorizationServerMetadata(
      canvasOAuthEndpointInfo(Request("/mcp/gemini/.well-known/oauth-authorization-server")));
  EXPECT_EQ(gemini["issuer"], "http://127.0.0.1:20777/mcp/gemini");
  EXPECT_EQ(gemini["registration_endpoint"], "http://127.0.0.1:20777/mcp/gemini/oauth/register");
  // Index 4 is the fifth key, directly after jwks_uri in the order shown above.
  EXPECT_EQ(std::next(gemini.begin(), 4).key(), "registration_endpoint");

  // An external base names no registration endpoint even on a Gemini path.
  auto external = canvasAuthorizationServerMetadata(canvasOAuthEndpointInfo(
      Request("/mcp/gemini/.well-known/oauth-authorization-server", "127.0.0.1:1",
              {{"X-Quarnel-External-MCP-Base", "https://x.example/mcp/"}})));
  // The external base also replaces the Gemini part of the path, so the endpoint lies under /mcp
  // and not /mcp/gemini.
  EXPECT_EQ(external["token_endpoint"], "https://x.example/mcp/oauth/token");
  EXPECT_FALSE(external.contains("registration_endpoint"));

  // The well-known suffix is dropped from the path, and the resource names itself as its
  // authorization server.
  auto resource = canvasProtectedResourceMetadata(
      canvasOAuthEndpointInfo(Request("/mcp/gemini/.well-known/oauth-protected-resource")));
  EXPECT_EQ(EncodeJSON(resource, -1),
            R"({"resource":"http://127.0.0.1:20777/mcp/gemini",)"
            R"("authorization_servers":["http://127.0.0.1:20777/mcp/gemini"],)"
            R"("scopes_supported":["canvas"],"bearer_methods_supported":["header"],)"
            R"("resource_name":"Quarnel Canvas MCP"})");
}

TEST(CanvasOAuthURLs, RequestLocality) {
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
  };
  // The host is compared without regard to case and without its port, and all of 127.x.x.x counts,
  // not just 127.0.0.1. A forwarded host makes the request remote even when it says localhost,
  // since its presence alone shows that a proxy passed the request on.
  const std::vector<Case> cases = {
      {"LOCALHOST:20777", {}, true},
      {"localhost", {}, true},
      {"127.0.0.1:20777", {}, true},
      {"127.9.9.9", {}, true},
      {"[::1]:20777", {}, false},  // the text before the first ":" is "["
      {"", {}, false},
      {"example.com", {}, false},
      {"10.0.0.1:20777", {}, false},
      {"localhost:20777", {{"X-Forwarded-Host", "localhost"}}, false},
      {"example.com", {{"X-Forwarded-Host", "localhost"}}, false},
      // A request the hosted relay replays arrives on loopback but comes from elsewhere.
      {"127.0.0.1:20777", {{"X-Quarnel-Relayed", "1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasRequestIsLocal(Request("/mcp", c.host, c.headers)), c.local) << c.host;
  }
  // Spaces and trailing slashes are ignored, but only the Gemini root itself matches. This is
  // narrower than the endpoint table, where /mcp/gemini/health still gets the Gemini base.
  EXPECT_TRUE(canvasOAuthIsGeminiPath(" /mcp/gemini// "));
  EXPECT_FALSE(canvasOAuthIsGeminiPath("/mcp/gemini/health"));
}

TEST(CanvasOAuthURLs, PublicHostRule) {
  int lookups = 0;
  // Scripted answers instead of DNS. inner.example mixes a public and a private address, to show
  // that a single internal one is enough for refusal. The names are compared exactly, so
  // "Public.Example" is found only if it is lower-cased before the lookup.
  canvasHostResolver resolver = [&lookups](const std::string& host) -> Result<std::vector<std::string>> {
    ++lookups;
    if (host == "inner.example") return std::vector<std::string>{"93.184.216.34", "192.168.1.20"};
    if (host == "empty.example") return std::vector<std::string>{};
    if (host == "public.example") return std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"};
    return Fail("lookup " + host + ": no such host");
  };
  struct Case {
    std::string host;
    std::string error;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"", "公网 URL 缺少主机名"},
      {"  ", "公网 URL 缺少主机名"},
      {"LOCALHOST", "公网 URL 不能指向 localhost"},
      {"localhost", "公网 URL 不能指向 localhost"},
      {"127.0.0.1", "公网 URL 不能指向 localhost"},
      {"::1", "公网 URL 不能指向 localhost"},
      {"x.local", "公网 URL 不能使用本地域名"},
      {"Printer.LOCAL", "公网 URL 不能使用本地域名"},
      {"127.0.0.2", "公网 URL 不能指向内网地址"},
      {"10.1.2.3", "公网 URL 不能指向内网地址"},
      {"172.16.0.1", "公网 URL 不能指向内网地址"},
      {"172.31.255.255", "公网 URL 不能指向内网地址"},
      {"192.168.1.1", "公网 URL 不能指向内网地址"},
      {"fc00::1", "公网 URL 不能指向内网地址"},
      {"fdff::1", "公网 URL 不能指向内网地址"},
      {"0.0.0.0", "公网 URL 不能指向内网地址"},
      {"::", "公网 URL 不能指向内网地址"},
      {"::ffff:10.0.0.1", "公网 URL 不能指向内网地址"},
      {"::ffff:8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"8.8.8.8", ""},
      {"2001:4860:4860::8888", ""},
      {"inner.example", "公网 URL 解析到了内网地址"},
      {"empty.example", "公网主机名没有可用解析结果"},
      {"nowhere.example", "无法解析公网主机名: lookup nowhere.example: no such host"},
      {"Public.Example", ""},
  };
  for (const auto& c : cases) {
    auto st = validateCanvasPublicHost(c.host, resolver);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.host << ": " << st.error().text();
    } else {
      // Fatal, because the next line reads the error, which exists only when the host was refused.
      ASSERT_FALSE(st.has_value()) << c.host;
      EXPECT_EQ(st.error().text(), c.error) << c.host;
    }
  }
  // The four are inner.example, empty.example, nowhere.example and Public.Example.
  EXPECT_EQ(lookups, 4) << "IP literals and refused names never reach the resolver";
}

TEST(CanvasOAuthURLs, SystemResolver) {
  auto local = canvasSystemResolveHost("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(canvasIPIsInternal(a)) << a;
  // The reserved top-level domain never resolves.
  auto st = validateCanvasPublicHost("quarnel-test.invalid");
  ASSERT_FALSE(st.has_value());
  // Only the beginning is compared, since the reason after it comes from the system and can differ
  // between machines.
  EXPECT_TRUE(HasPrefix(st.error().text(), "无法解析公网主机名: lookup quarnel-test.invalid: ")) << st.error().text();
}

TEST(CanvasOAuthURLs, URLSetOfAPublicMCPURL) {
  // Refused in turn for a missing scheme, for being blank and for a missing host.
  EXPECT_FALSE(canvasOAuthURLsFromMCPURL("x.example/mcp").has_value());
  EXPECT_FALSE(canvasOAuthURLsFromMCPURL("   ").has_value());
  EXPECT_FALSE(canvasOAuthURLsFromMCPURL("https:///mcp").has_value());
  auto set = canvasOAuthURLsFromMCPURL(" https://x.example/mcp/ ");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->at("issuer"), "https://x.example/mcp");
  EXPECT_EQ(set->at("mcp"), "https://x.example/mcp");
  EXPECT_EQ(set->at("jwks"), "https://x.example/mcp/.well-known/jwks.json");
  EXPECT_EQ(set->at("oidc"), "https://x.example/mcp/.well-known/openid-configuration");
  EXPECT_EQ(set->at("resourceMetadata"), "https://x.example/mcp/.well-known/oauth-protected-resource");
  EXPECT_EQ(set->at("authorize"), "https://x.example/mcp/oauth/authorize");
  EXPECT_EQ(set->at("token"), "https://x.example/mcp/oauth/token");
  // The exact size makes an added key fail here, so the list above stays complete.
  EXPECT_EQ(set->size(), 7u);
}

}  // namespace
}  // namespace quarnel::mcp
