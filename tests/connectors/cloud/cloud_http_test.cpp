#include "connectors/cloud/cloud_http.h"

#include <gtest/gtest.h>

#include "base/net/http.h"
#include "cloud_test_support.h"

namespace quarnel::connectors {
namespace {

using testing::EchoServer;
using testing::Recorded;

class CloudHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    ASSERT_EQ(server_.Start(tmp_.Sub("record.jsonl")), "");
  }

  CloudHTTPClient exampleClient(bool follow, std::string redirectMethod = "") const {
    CanvasCloudRequestExample ex;
    ex.FollowRedirects = follow;
    ex.RedirectMethod = std::move(redirectMethod);
    return cloudExampleHTTPClient(std::chrono::seconds(120), ex);
  }

  net::ClientRequest request(const std::string& method, const std::string& url, const std::string& body = "") const {
    net::ClientRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.headers.Set("X-Test", "carried");
    if (!body.empty()) r.headers.Set("Content-Type", "text/plain");
    return r;
  }

  // "/redirect/<status>?to=<target>"
  std::string redirect(int status, const std::string& target) const {
    return server_.URL("/redirect/" + std::to_string(status) + "?to=" + net::QueryEscape(target));
  }

  quarnel::testing::TempDir tmp_;
  EchoServer server_;
};

TEST_F(CloudHTTPTest, OneRequestPerConnection) {
  auto client = cloudHTTPClient(std::chrono::seconds(120));
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(CancelToken(), request("GET", server_.URL("/ok")));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].conn, reqs[1].conn);
  EXPECT_NE(reqs[1].conn, reqs[2].conn);
}

TEST_F(CloudHTTPTest, PlainClientNeverFollows) {
  auto resp = cloudHTTPClient(std::chrono::seconds(120)).Do(CancelToken(), request("GET", redirect(302, "/ok")));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "redirect-body");
  EXPECT_EQ(server_.Requests().size(), 1u);
  // An example that does not follow redirects behaves the same.
  resp = exampleClient(false).Do(CancelToken(), request("GET", redirect(302, "/ok")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
}

TEST_F(CloudHTTPTest, RedirectPolicyOfExamples) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string target;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"/ok", true},
      {"http://127.0.0.1:" + port + "/ok", true},
      {"HTTP://127.0.0.1:" + port + "/ok", true},
      {"http://127.0.0.1:" + std::to_string(server_.secondPort()) + "/ok", false},
      {"http://localhost:" + port + "/ok", false},
      {"https://127.0.0.1:" + port + "/ok", false},
      {"http://user@127.0.0.1:" + port + "/ok", false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    auto resp = exampleClient(true).Do(CancelToken(), request("GET", redirect(302, c.target)));
    ASSERT_TRUE(resp) << c.target << ": " << resp.error().text();
    auto reqs = server_.Requests();
    const size_t made = reqs.size() - seen;
    seen = reqs.size();
    if (c.followed) {
      EXPECT_EQ(resp->status, 200) << c.target;
      ASSERT_EQ(made, 2u) << c.target;
      EXPECT_EQ(reqs.back().target, "/ok");
      EXPECT_EQ(reqs.back().Header("X-Test"), "carried");
    } else {
      EXPECT_EQ(resp->status, 302) << c.target;
      EXPECT_EQ(resp->body, "redirect-body") << c.target;
      EXPECT_EQ(made, 1u) << c.target;
    }
  }

  // Ten redirects are followed; the 11th answer comes back as it is.
  auto loop = exampleClient(true).Do(CancelToken(), request("GET", server_.URL("/loop/0")));
  ASSERT_TRUE(loop) << loop.error().text();
  EXPECT_EQ(loop->status, 302);
  EXPECT_EQ(loop->headers.Get("Location"), "/loop/11");
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs.size() - seen, 11u);
  EXPECT_EQ(reqs.back().target, "/loop/10");
}

TEST(CloudRedirectRule, HostAsWritten) {
  auto first = net::ParseURL("https://api.example.com/v1/x");
  ASSERT_TRUE(first);
  struct Case {
    std::string next;
    int made;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://API.Example.com/v2", 1, true},
      {"https://api.example.com:443/v2", 1, false},
      {"http://api.example.com/v2", 1, false},
      {"https://other.example.com/v2", 1, false},
      {"https://u:p@api.example.com/v2", 1, false},
      {"https://api.example.com/v2", 10, true},
      {"https://api.example.com/v2", 11, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloudExampleRedirectAllowed(*first, c.next, c.made), c.allowed) << c.next << " after " << c.made;
  }
  auto withPort = net::ParseURL("https://api.example.com:443/v1");
  ASSERT_TRUE(withPort);
  EXPECT_FALSE(cloudExampleRedirectAllowed(*withPort, "https://api.example.com/v2", 1));
}

TEST_F(CloudHTTPTest, RedirectMethods) {
  struct Case {
    int status;
    std::string redirectMethod;
    std::string method;  // of the followed request
    bool body;           // whether it carries the body
  };
  const std::vector<Case> cases = {
      {307, "", "POST", true}, {308, "", "POST", true},   {301, "", "GET", false},
      {302, "", "GET", false}, {303, "", "GET", false},   {302, "POST", "POST", false},
      {307, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    auto resp = exampleClient(true, c.redirectMethod).Do(CancelToken(), request("POST", redirect(c.status, "/ok"), "payload"));
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    auto reqs = server_.Requests();
    ASSERT_GE(reqs.size(), 2u);
    const Recorded& last = reqs.back();
    EXPECT_EQ(last.method, c.method) << c.status << " " << c.redirectMethod;
    EXPECT_EQ(last.body, c.body ? "payload" : "") << c.status << " " << c.redirectMethod;
    EXPECT_EQ(last.Header("X-Test"), "carried");
  }
  // A HEAD stays a HEAD after a 301.
  auto resp = exampleClient(true).Do(CancelToken(), request("HEAD", redirect(301, "/ok")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(server_.Requests().back().method, "HEAD");
}

TEST_F(CloudHTTPTest, PlainHTTPBypassesTheProxy) {
  // The second port stands in for a proxy: a request sent through it would be recorded there.
  quarnel::testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(server_.secondPort()));
  quarnel::testing::ScopedEnv noProxy("no_proxy", std::nullopt);
  quarnel::testing::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  auto resp = cloudHTTPClient(std::chrono::seconds(120)).Do(CancelToken(), request("GET", server_.URL("/ok?key=T")));
  ASSERT_TRUE(resp) << resp.error().text();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].port, server_.port());
  EXPECT_EQ(reqs[0].target, "/ok?key=T");
}

TEST_F(CloudHTTPTest, ErrorDetailHoldsNeitherURLNorToken) {
  // The server's port, closed now: the connection is refused.
  const std::string token = "SECRET-TOKEN-42";
  server_.Stop();
  auto resp = cloudHTTPClient(std::chrono::seconds(120))
                  .Do(CancelToken(), request("GET", server_.URL("/x/" + token + "?key=" + token)));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find(token), std::string::npos);  // the full error names the URL
  const std::string detail = cloudHTTPErrorDetail(resp.error(), token);
  EXPECT_EQ(detail.find(token), std::string::npos) << detail;
  EXPECT_EQ(detail.find("/x/"), std::string::npos) << detail;
  EXPECT_NE(detail.find("connection refused"), std::string::npos) << detail;
  // Any other error keeps its text, the token masked.
  EXPECT_EQ(cloudHTTPErrorDetail(Error("bad " + token), token), "bad {{token}}");
}

// TLS: the client offers only HTTP/1.1; the probe verifies the certificate and sends nothing.
TEST(CloudHTTPTLS, HTTP11OnlyAndTheProbe) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  quarnel::testing::TempDir tmp;
  ASSERT_EQ(testing::MakeLoopbackCertificate(tmp.Sub("trusted")), "");
  ASSERT_EQ(testing::MakeLoopbackCertificate(tmp.Sub("untrusted")), "");
  const std::string ca = tmp.Sub("trusted/cert.pem");
  EchoServer trusted;
  ASSERT_EQ(trusted.Start(tmp.Sub("trusted.jsonl"),
                          {tmp.Sub("trusted/cert.pem"), tmp.Sub("trusted/key.pem"), "h2", "http/1.1"}),
            "");
  EchoServer untrusted;
  ASSERT_EQ(untrusted.Start(tmp.Sub("untrusted.jsonl"), {tmp.Sub("untrusted/cert.pem"), tmp.Sub("untrusted/key.pem")}),
            "");

  // The probe passes on the trusted certificate, fails on the other, and never sends a request.
  EXPECT_TRUE(cloudProbeTransport(CancelToken(), trusted.URL("/v1/x?key={{token}}", "https"), ca));
  auto refused = cloudProbeTransport(CancelToken(), untrusted.URL("/v1/x", "https"), ca);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(trusted.Requests().empty());
  EXPECT_TRUE(untrusted.Requests().empty());
  auto ruleFirst = cloudProbeTransport(CancelToken(), "http://example.com/", ca);
  ASSERT_FALSE(ruleFirst);
  EXPECT_EQ(ruleFirst.error().text(), "云端请求必须使用 HTTPS，本机测试地址可以使用 HTTP");

  CloudHTTPClient client = cloudHTTPClient(std::chrono::seconds(120));
  client.caFile = ca;
  net::ClientRequest r;
  r.url = trusted.URL("/ok", "https");
  auto ok = client.Do(CancelToken(), r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  auto reqs = trusted.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].alpn, "http/1.1");
}

}  // namespace
}  // namespace quarnel::connectors
