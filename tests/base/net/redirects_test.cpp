/*
 * Drives the redirect-following request loop against a local HTTPS fixture server whose paths
 * spell out the redirects to perform, then calls one ready-made hop rule directly. A test builds a
 * request from a fixture path and passes it to the loop with a check callback, which sees the next
 * URL and a running count before that hop is requested. The callback's status decides whether the
 * chain goes on or ends with its error. The cases cover counting, refusal, the absence of a check,
 * a deadline across hops, and the external-file limits on hop count and scheme.
 */
#include "base/net/redirects.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

class RedirectLoopTest : public ::testing::Test {
 protected:
  // Start reports failure through a null pointer and err. The fatal assertion then keeps the test
  // body from running, so request() can dereference server_ unchecked.
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    std::string err;
    server_ = testing::HttpsFixtureServer::Start(tmp_.Sub("tls"), tmp_.Sub("files"), err);
    ASSERT_NE(server_, nullptr) << err;
  }
  ClientRequest request(const std::string& path) const {
    ClientRequest r;
    r.url = server_->URL(path);
    r.ca_file = server_->caFile();
    return r;
  }
  // Declared before server_ so that it is destroyed after it: the server's directories lie under
  // this one and must outlive it.
  testing::TempDir tmp_;
  std::unique_ptr<testing::HttpsFixtureServer> server_;
};

TEST_F(RedirectLoopTest, EveryHopIsCheckedBeforeItIsRequested) {
  std::vector<std::pair<std::string, int>> seen;
  auto check = [&](const std::string& next, int made) -> Status {
    seen.emplace_back(next, made);
    return Ok();
  };
  // The number after /chain/ is the redirects still to come: 2 leads to 1, then to 0, which
  // answers with the 10 bytes. That makes two redirects but three requests.
  auto chain = RequestFollowingRedirects(CancelToken(), request("/chain/2/bytes/10"), check);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->response.status, 200);
  EXPECT_EQ(chain->response.body.size(), 10u);
  EXPECT_EQ(chain->redirects, 2);
  EXPECT_EQ(chain->requests, 3);
  EXPECT_EQ(chain->finalURL, server_->URL("/chain/0/bytes/10"));
  // Fatal, because the lines below index into seen. The count passed is 1 at the first redirect
  // and 2 at the second, so it includes the hop being judged.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(server_->URL("/chain/1/bytes/10"), 1));
  EXPECT_EQ(seen[1], std::make_pair(server_->URL("/chain/0/bytes/10"), 2));

  // A refused hop ends the chain with the check's error, before the hop is requested.
  auto refuse = [](const std::string& next, int) -> Status {
    if (!HasPrefix(next, "https://")) return Fail("redirect must remain HTTPS");
    return Ok();
  };
  auto toHTTP = RequestFollowingRedirects(CancelToken(), request("/to-http/bytes/3"), refuse);
  ASSERT_FALSE(toHTTP);
  EXPECT_EQ(toHTTP.error().text(), "redirect must remain HTTPS");

  // Without a check the redirect answer itself is the answer.
  auto unfollowed = RequestFollowingRedirects(CancelToken(), request("/chain/1/bytes/3"), nullptr);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->response.status, 302);
  EXPECT_EQ(unfollowed->redirects, 0);
}

TEST_F(RedirectLoopTest, TheTokenDeadlineBoundsTheWholeChain) {
  // One 300 ms budget is shared by the redirect and the slow answer behind it; the check accepts
  // every hop, so only the token can end this chain.
  const CancelToken token = CancelToken::WithTimeout(std::stop_token(), std::chrono::milliseconds(300));
  auto slow = RequestFollowingRedirects(token, request("/chain/1/slow/60000"),
                                        [](const std::string&, int) { return Ok(); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), kContextDeadlineExceeded);
}

}  // namespace
}  // namespace quarnel::net

namespace quarnel::net {
namespace {

// The external-download rule as the loop applies it, hop by hop, over real HTTPS redirects.
TEST_F(RedirectLoopTest, ExternalFileRuleBoundsTheChainAndKeepsHTTPS) {
  // The first request and four redirects pass; a fifth redirect ends the chain.
  auto four = RequestFollowingRedirects(CancelToken(), request("/chain/4/bytes/7"), ExternalFileRedirectCheck);
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(four->response.status, 200);
  EXPECT_EQ(four->response.body.size(), 7u);
  EXPECT_EQ(four->redirects, 4);
  // The fifth redirect reaches the check with a count of 5, the first value it refuses; the chain
  // of four above stopped at 4.
  auto five = RequestFollowingRedirects(CancelToken(), request("/chain/5/bytes/7"), ExternalFileRedirectCheck);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text(), "too many redirects");

  // A scheme written in capitals is still HTTPS.
  auto upper = RequestFollowingRedirects(CancelToken(), request("/upper-https/bytes/5"), ExternalFileRedirectCheck);
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(upper->response.status, 200);
  EXPECT_EQ(upper->response.body.size(), 5u);
  EXPECT_EQ(upper->redirects, 1);

  // A hop to plain HTTP is refused before it is requested, even one whose own answer would
  // lead back to HTTPS.
  auto toHTTP =
      RequestFollowingRedirects(CancelToken(), request("/to-http/upper-https/bytes/5"), ExternalFileRedirectCheck);
  ASSERT_FALSE(toHTTP);
  EXPECT_EQ(toHTTP.error().text(), "external file redirect must remain HTTPS");
}

// Calls the rule without a server, so count and URL vary independently. Plain HTTP at count 5
// reports too many redirects, while at count 1 it reports the scheme, which fixes the order of the
// two tests. An empty URL and one lacking the colon count as not HTTPS.
TEST(ExternalFileRedirectCheckTest, CountComesBeforeScheme) {
  struct Case {
    std::string url;
    int made;
    std::string want;  // "" passes
  } cases[] = {
      {"https://a.example/x", 1, ""},
      {"HTTPS://a.example/x", 4, ""},
      {"HttpS://a.example/x", 2, ""},
      {"https://a.example/x", 5, "too many redirects"},
      {"http://a.example/x", 5, "too many redirects"},
      {"http://a.example/x", 1, "external file redirect must remain HTTPS"},
      {"ftp://a.example/x", 1, "external file redirect must remain HTTPS"},
      {"", 1, "external file redirect must remain HTTPS"},
      {"https//no-scheme", 1, "external file redirect must remain HTTPS"},
  };
  for (const auto& c : cases) {
    Status st = ExternalFileRedirectCheck(c.url, c.made);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.url << " " << c.made << ": " << st.error().text();
    } else {
      // Fatal, since error() is read next; a case that wrongly passes therefore ends the test and
      // leaves later rows unchecked.
      ASSERT_FALSE(st) << c.url << " " << c.made;
      EXPECT_EQ(st.error().text(), c.want) << c.url << " " << c.made;
    }
  }
}

}  // namespace
}  // namespace quarnel::net
