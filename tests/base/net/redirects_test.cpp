#include "base/net/redirects.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::net {
namespace {

class RedirectLoopTest : public ::testing::Test {
 protected:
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
  testing::TempDir tmp_;
  std::unique_ptr<testing::HttpsFixtureServer> server_;
};

TEST_F(RedirectLoopTest, EveryHopIsCheckedBeforeItIsRequested) {
  std::vector<std::pair<std::string, int>> seen;
  auto check = [&](const std::string& next, int made) -> Status {
    seen.emplace_back(next, made);
    return Ok();
  };
  auto chain = RequestFollowingRedirects(CancelToken(), request("/chain/2/bytes/10"), check);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->response.status, 200);
  EXPECT_EQ(chain->response.body.size(), 10u);
  EXPECT_EQ(chain->redirects, 2);
  EXPECT_EQ(chain->requests, 3);
  EXPECT_EQ(chain->finalURL, server_->URL("/chain/0/bytes/10"));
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
  const CancelToken token = CancelToken::WithTimeout(std::stop_token(), std::chrono::milliseconds(300));
  auto slow = RequestFollowingRedirects(token, request("/chain/1/slow/60000"),
                                        [](const std::string&, int) { return Ok(); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), kContextDeadlineExceeded);
}

}  // namespace
}  // namespace quarnel::net
