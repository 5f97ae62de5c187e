// The phone page's scripts served from the program's embedded copies, before any pairing.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "phone_bridge/assets.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

TEST_F(BridgeFixture, TheHashWorkerIsServedFromItsEmbeddedCopy) {
  enable();
  const std::string source =
      quarnel::testing::ReadFileOrEmpty(quarnel::testing::TestSourceDir() + "/src/phone_bridge/assets/hash-worker.js");
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(phoneBridgeAsset("hash-worker.js").has_value());
  EXPECT_EQ(*phoneBridgeAsset("hash-worker.js"), source) << "the embedded bytes are the file's";

  auto got = http("GET", "/phone-bridge/assets/hash-worker.js");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, source);
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(got.headers.Get("Referrer-Policy"), "no-referrer");

  auto head = http("HEAD", "/phone-bridge/assets/hash-worker.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(source.size()));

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
