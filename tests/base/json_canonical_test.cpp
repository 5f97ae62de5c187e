/*
 * Checks the one-pass compact writer against a second route to the same bytes: parse the text
 * exactly into a tree, then encode the tree compactly. Fixed texts and seeded generated documents
 * must come out equal by both routes, and malformed texts must be refused by both. The string
 * rewrite has no counterpart in the tree route, so its expected outputs are written by hand.
 */
#include "base/json_canonical.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "base/json_exact.h"

namespace quarnel {
namespace {

// The tree form the one-pass writer stands in for.
Result<std::string> treeForm(std::string_view text) {
  auto doc = ParseJSONExact(text);
  if (!doc) return Fail(doc.error());
  return TryEncodeJSON(*doc, -1);
}

// Documents whose members come in every order, repeat, nest and hold every kind of value.
std::string randomDocument(std::mt19937& rng, int depth) {
  // Below depth 4 the draw stops at 5, which reaches the scalar default, so the recursion ends:
  // the deepest container is at depth 4 and its items at depth 5.
  const int kind = depth > 4 ? static_cast<int>(rng() % 6) : static_cast<int>(rng() % 8);
  static const char* const kScalars[] = {"null", "true", "false", "0", "-0", "17", "-42", "1.50", "2e3",
                                         "18446744073709551616", "-9223372036854775809", "\"<&>\"",
                                         "\"\\u2028x\\n\\t\\\"\"", "\"\xe4\xbd\xa0\xe5\xa5\xbd\"", "\"\""};
  switch (kind) {
    case 6: {
      std::string out = "[";
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) out += (i ? ", " : "") + randomDocument(rng, depth + 1);
      return out + "]";
    }
    case 7: {
      // "b" stands twice and an object has up to six members, so repeated names are common. "A"
      // sorts before "a" by bytes.
      static const char* const kNames[] = {"b", "a", "c", "", "aa", "\xc3\xa9", "A", "b"};
      std::string out = "{";
      const int n = static_cast<int>(rng() % 7);
      for (int i = 0; i < n; ++i) {
        out += (i ? " , " : " ") + std::string("\"") + kNames[rng() % 8] + "\" : " + randomDocument(rng, depth + 1);
      }
      return out + "}";
    }
    default:
      return kScalars[rng() % (sizeof kScalars / sizeof kScalars[0])];
  }
}

TEST(CompactJSONExact, SameBytesAsTheTreeForm) {
  const char* const cases[] = {
      "{}", "[]", "0", "-0", "\"x\"", " \t\n{\"b\":1,\"a\":2}\r\n",
      R"({"z":{"y":[3,{"d":1,"c":[]}],"x":null},"a":[{"q":1.0,"p":-2.5e-3}]})",
      R"({"a":1,"a":2,"b":{"k":1},"b":[1]})",                // a repeated name keeps its last value
      R"({"b":1,"a":2,"b":3,"a":4})",
      R"(["<script>&", "\u2028\u2029", "\u0000\u001f", "\ud83d\ude00", "é"])",
      R"({"n":12345678901234567890,"m":-9223372036854775808,"big":123456789012345678901234567890})",
      "\xef\xbb\xbf{\"bom\":true}",
  };
  for (const char* c : cases) {
    auto want = treeForm(c);
    ASSERT_TRUE(want) << c;
    auto got = WriteCompactJSONExact(c);
    ASSERT_TRUE(got) << c << ": " << got.error().text();
    EXPECT_EQ(*got, *want) << c;
  }
  // The fixed seed brings a failing document back on the next run of the same build.
  std::mt19937 rng(75);
  for (int i = 0; i < 2000; ++i) {
    const std::string doc = randomDocument(rng, 0);
    auto want = treeForm(doc);
    ASSERT_TRUE(want) << doc;
    auto got = WriteCompactJSONExact(doc);
    ASSERT_TRUE(got) << doc;
    ASSERT_EQ(*got, *want) << doc;
  }
}

TEST(CompactJSONExact, RefusesWhatTheParserRefuses) {
  const char* const cases[] = {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "\"\\ud800\"", "{'a':1}",
                               "[1 2]", "nul", "01", "\"a\nb\"", "// c\n1"};
  for (const char* c : cases) {
    EXPECT_FALSE(ParseJSONExact(c)) << c;
    EXPECT_FALSE(WriteCompactJSONExact(c)) << c;
  }
}

TEST(CompactJSONExact, RewrittenNamesAreOrderedAndTheLaterOriginalWins) {
  // Names "s1" and "s2" both become "*"; "s2" comes later in byte order, so its value stays,
  // whichever came first in the text.
  const JSONStringRewrite star = [](std::string& s) {
    // Values pass through here as well as names: in the first case the value "s" becomes "*" while
    // the name "a" stays.
    if (s.starts_with("s")) s = "*";
  };
  struct Case {
    const char* in;
    const char* out;
  };
  // In the third case the repeated "s2" first settles on 3, which then beats "s1". In the fourth,
  // "*" (0x2A) comes before "+" (0x2B), though "s" would sort last: order follows the rewritten
  // names.
  const Case cases[] = {
      {R"({"s2":2,"s1":1,"a":"s"})", R"({"*":2,"a":"*"})"},
      {R"({"s1":1,"s2":2})", R"({"*":2})"},
      {R"({"s2":2,"s1":1,"s2":3})", R"({"*":3})"},
      {R"({"+":1,"s":{"s":"s"},"-":[]})", R"({"*":{"*":"*"},"+":1,"-":[]})"},
  };
  for (const auto& c : cases) {
    auto got = WriteCompactJSONExact(c.in, star);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace quarnel
