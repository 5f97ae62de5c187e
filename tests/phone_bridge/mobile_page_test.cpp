// The phone page's scripts served from the program's embedded copies, before any pairing.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "phone_bridge/assets.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

TEST_F(BridgeFixture, ThePageScriptsAreServedFromTheirEmbeddedCopies) {
  enable();
  for (const std::string name : {"hash-worker.js", "transfer-client.js"}) {
    const std::string source =
        quarnel::testing::ReadFileOrEmpty(quarnel::testing::TestSourceDir() + "/src/phone_bridge/assets/" + name);
    ASSERT_FALSE(source.empty()) << name;
    ASSERT_TRUE(phoneBridgeAsset(name).has_value()) << name;
    EXPECT_EQ(*phoneBridgeAsset(name), source) << name << ": the embedded bytes are the file's";

    auto got = http("GET", "/phone-bridge/assets/" + name);
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_EQ(got.body, source) << name;
    EXPECT_EQ(got.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(got.headers.Get("Referrer-Policy"), "no-referrer");

    auto head = http("HEAD", "/phone-bridge/assets/" + name);
    EXPECT_EQ(head.status, 200) << name;
    EXPECT_EQ(head.body, "") << name;
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(source.size())) << name;
  }

  for (const char* name : {"app.js", "assets.h", "../phone_bridge_service.cpp", "hash-worker.js/x", ""}) {
    auto missing = http("GET", std::string("/phone-bridge/assets/") + name);
    EXPECT_TRUE(missing.status == 404 || missing.status == 301) << name << ": " << missing.status;
    if (missing.status == 404) EXPECT_EQ(missing.body, "404 page not found\n") << name;
  }
  auto post = http("POST", "/phone-bridge/assets/hash-worker.js");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
}

}  // namespace
}  // namespace quarnel::phone_bridge
