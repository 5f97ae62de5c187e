/*
 * Checks the escaping helpers, Headers and StatusText as plain values, then runs the client
 * against a real server inside the test process. The fixture registers its routes first, builds
 * the server from the router and starts it; tests reach it through URL(). Some handlers put what
 * they received into the answer, so one response shows both directions of a transfer; others
 * answer with too much data, a redirect, nothing, or a body that stops half-way. A failed request
 * comes back as an error value, whose text and retryable flag are checked.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"

namespace quarnel::net {
namespace {

using namespace std::chrono_literals;

TEST(HttpRecordsTest, EscapingAndDecoding) {
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  };
  // A slash is escaped in both forms, so "my app/1" stays a single path segment. The forms differ
  // in the space (%20 or +) and in $&+:=@, which a path keeps and a query escapes. The one CJK
  // character is three UTF-8 bytes, hence three escapes.
  const std::vector<Case> cases = {
      {"my app/1", "my%20app%2F1", "my+app%2F1"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {",;?#%", "%2C%3B%3F%23%25", "%2C%3B%3F%23%25"},
      {"日", "%E6%97%A5", "%E6%97%A5"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    // The flag must match the escaper: a path keeps a literal "+", so decoding "$&+:=@" with true
    // would turn its plus into a space.
    EXPECT_EQ(PercentDecode(c.path, false), c.in);
    EXPECT_EQ(PercentDecode(c.query, true), c.in);
  }
  // "+" is a space only in queries; malformed escapes stay as written.
  EXPECT_EQ(PercentDecode("a+b%2b", false), "a+b+");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  EXPECT_EQ(PercentDecode("100%", false), "100%");
  // Two kinds of malformed escape: "zz" is not hexadecimal, and "%4" ends one digit short.
  EXPECT_EQ(PercentDecode("%zz%4", false), "%zz%4");
}

TEST(HttpRecordsTest, HeadersCompareNamesCaseInsensitively) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-One", "1");
  // With a repeated name, Get returns the first value added; Values returns them all in order.
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both earlier values, although the name is spelled differently from either.
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  // A missing header reads as an empty string, so only Has can tell it from one that is present
  // but empty.
  EXPECT_EQ(h.Get("X-One"), "");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(599), "");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/echo", [](const HttpRequest& req, ResponseWriter& w) {
      HttpResponse r = HttpResponse::Text(200, req.method + " " + req.body);
      // Joins three facts with "|": the custom value, whether X-Empty arrived at all, and the
      // content type. A request with X-Custom "v1", an empty X-Empty and no type yields
      // "v1|empty|".
      r.headers.Set("X-Got", req.headers.Get("X-Custom") + "|" + (req.headers.Has("X-Empty") ? "empty" : "absent") +
                                 "|" + req.headers.Get("Content-Type"));
      r.headers.Add("X-Multi", "1");
      r.headers.Add("X-Multi", "2");
      (void)w.Send(r);
    });
    router_.Handle("/big", [](const HttpRequest&, ResponseWriter& w) {
      (void)w.Send(HttpResponse::Text(200, std::string(10000, 'x')));
    });
    router_.Handle("/big-stream", [](const HttpRequest&, ResponseWriter& w) {
      (void)w.StartStream(200, Headers());
      // Ten writes of 1000 bytes give the same 10000 as /big, but as a stream, so the client
      // cannot learn the size in advance.
      for (int i = 0; i < 10; ++i) (void)w.Write(std::string(1000, 'y'));
    });
    router_.Handle("/redirect", [](const HttpRequest&, ResponseWriter& w) {
      HttpResponse r = HttpResponse::Text(302, "");
      r.headers.Set("Location", "/target");
      (void)w.Send(r);
    });
    router_.Handle("/target", [](const HttpRequest&, ResponseWriter& w) {
      (void)w.Send(HttpResponse::Text(200, "target"));
    });
    // Sends nothing while it waits, so a client with a shorter limit gives up before any answer.
    router_.Handle("/slow", [](const HttpRequest&, ResponseWriter& w) { w.WaitClosed(5s); });
    router_.Handle("/stall", [](const HttpRequest&, ResponseWriter& w) {
      (void)w.StartStream(200, Headers());
      (void)w.Write("first bytes");
      // Returning would end the stream normally, so the wait has to be far longer than the
      // client's inactivity limit.
      w.WaitClosed(60s);
    });
    auto server = HttpServer::Listen({}, router_.AsHandler());
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use server_ without a
    // null check.
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->Start();
  }

  std::string URL(std::string_view path) const { return server_->BaseURL() + std::string(path); }

  Router router_;
  // Declared after router_ and therefore destroyed before it, so the routes outlive the running
  // server.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpClientTest, MethodsBodiesAndHeadersTravelBothWays) {
  struct Case {
    std::string method;
    std::string body;
    std::string want_body;
  };
  // An empty body leaves the trailing space of "GET ". HEAD expects nothing, because a HEAD
  // response carries no body even though the handler writes one.
  for (const auto& c : std::vector<Case>{{"GET", "", "GET "},
                                         {"POST", "", "POST "},
                                         {"POST", "p=1", "POST p=1"},
                                         {"PUT", "data", "PUT data"},
                                         {"PATCH", "x", "PATCH x"},
                                         {"DELETE", "", "DELETE "},
                                         {"HEAD", "", ""}}) {
    SCOPED_TRACE(c.method);
    ClientRequest req{.method = c.method, .url = URL("/echo"), .body = c.body};
    req.headers.Add("X-Custom", "v1");
    req.headers.Add("X-Empty", "");
    auto resp = DoRequest(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body);
    // No form type is added on the caller's behalf.
    EXPECT_EQ(resp->headers.Get("X-Got"), "v1|empty|");
    EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"1", "2"}));
  }
}

TEST_F(HttpClientTest, ResponseLimitAbortsWithAnError) {
  for (std::string path : {"/big", "/big-stream"}) {
    SCOPED_TRACE(path);
    auto over = DoRequest({.url = URL(path), .max_response_bytes = 100});
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().message().find("response too large"), std::string::npos) << over.error().message();
    EXPECT_FALSE(over.error().retryable());
    // The limit is inclusive: a body of exactly 10000 bytes passes with a limit of 10000.
    auto within = DoRequest({.url = URL(path), .max_response_bytes = 10000});
    ASSERT_TRUE(within.has_value()) << within.error().message();
    EXPECT_EQ(within->body.size(), 10000u);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  // Without follow_redirects a 302 is an ordinary successful result, not an error, and the caller
  // reads Location itself.
  auto direct = DoRequest({.url = URL("/redirect")});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->headers.Get("Location"), "/target");

  auto followed = DoRequest({.url = URL("/redirect"), .follow_redirects = true});
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "target");
  // Only the final answer's fields are kept.
  EXPECT_FALSE(followed->headers.Has("Location"));
}

TEST_F(HttpClientTest, AStalledBodyEndsAtTheInactivityLimitWithoutAWholeRequestLimit) {
  std::string got;
  // A timeout of 0ms sets no limit on the whole request, leaving low_speed_time to end it after
  // about a second without data. Returning true from the callback keeps the transfer going.
  auto stalled = DoStreamingRequest({.url = URL("/stall"), .timeout = 0ms, .low_speed_time = 1s}, [&](std::string_view c) {
    got.append(c);
    return true;
  });
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(got, "first bytes");
  EXPECT_NE(stalled.error().message().find("timeout"), std::string::npos) << stalled.error().message();
  // Retryable even though the callback has already been given data, so a caller that retries must
  // cope with seeing those bytes again.
  EXPECT_TRUE(stalled.error().retryable());
}

TEST_F(HttpClientTest, TransportFailuresAreRetryableErrors) {
  auto slow = DoRequest({.url = URL("/slow"), .timeout = 200ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().retryable());
  // The message starts with the method in title case and the quoted URL; the request names no
  // method, so GET is the default.
  EXPECT_TRUE(slow.error().message().starts_with("Get \"" + URL("/slow") + "\": ")) << slow.error().message();

  const std::string url = server_->BaseURL() + "/";
  server_->Close();
  auto refused = DoRequest({.url = url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().retryable());
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(refused.error().message().find("onnect"), std::string::npos) << refused.error().message();

  // An unsupported scheme fails the same way on every attempt, so unlike the failures above it is
  // not retryable.
  auto bad = DoStreamingRequest({.method = "POST", .url = "ftp://127.0.0.1/x"}, [](std::string_view) { return true; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Post \"ftp://127.0.0.1/x\": ")) << bad.error().message();
  EXPECT_FALSE(bad.error().retryable());
}

}  // namespace
}  // namespace quarnel::net
