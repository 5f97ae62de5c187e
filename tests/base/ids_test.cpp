/*
 * These tests pin down the form of random identifiers and tokens and the result of the
 * constant-time comparison. Form is checked by length, by characters at fixed positions and by a
 * shared lowercase-hex test. Uniqueness is checked by putting many results in a set, whose final
 * size equals the number of draws if none repeated.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/constant_time.h"
#include "base/ids.h"

namespace quarnel {
namespace {

bool IsLowerHex(std::string_view s) {
  // An empty string passes too, so callers also check the length.
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RandomIDTest, PrefixHyphenAnd32HexDigits) {
  struct Case {
    std::string prefix;
    size_t size;
  };
  // Each size is the prefix length plus one hyphen plus 32 digits: "job" gives 3 + 1 + 32 = 36,
  // and an empty prefix still keeps its hyphen.
  const Case cases[] = {{"job", 36}, {"", 33}, {"pb_sess", 40}, {" odd prefix ", 45}};
  for (const auto& c : cases) {
    auto id = randomID(c.prefix);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->size(), c.size) << *id;
    EXPECT_EQ(id->substr(0, c.prefix.size() + 1), c.prefix + "-");
    EXPECT_TRUE(IsLowerHex(id->substr(c.prefix.size() + 1))) << *id;
  }
}

TEST(RandomIDTest, IdentifiersDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(*randomID("job"));
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomIDTest, VersionFourUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto id = RandomUUIDv4();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u) << *id;
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[at], '-') << *id;
    std::string digits = *id;
    std::erase(digits, '-');
    EXPECT_TRUE(IsLowerHex(digits)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    // Index 19 opens the fourth group; its top two bits are the fixed variant 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(RandomBytesTest, SizesAndTokens) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  // Larger than one getrandom call is guaranteed to return.
  auto big = RandomBytes(100000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 100000u);
  EXPECT_NE(big->find_first_not_of('\0'), std::string::npos);

  auto token = RandomHexToken(24);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 48u);
  EXPECT_TRUE(IsLowerHex(*token));
  EXPECT_NE(*token, *RandomHexToken(24));
}

TEST(ConstantTimeEqualTest, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "a" and
  // compare equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace quarnel
