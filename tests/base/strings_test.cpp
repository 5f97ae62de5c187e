#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"

namespace quarnel {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesLikeTheStandardQuotedForm) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"' `", R"("' `")"},
      // Printable Unicode stays as it is, marks and symbols included.
      {"中文 路径", R"("中文 路径")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Non-printable runes: separators, format characters, private use, unassigned.
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << HexEncode(c.in);
  }
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  const QuoteCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\x89", "x"},
      // Zero-width space is not white space; invalid bytes stop the trim.
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},
      {" \xffx\x80 ", "\xffx\x80"},
      {"中文\xe3\x80\x80", "中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input bytes: " << HexEncode(c.in);
  }
}

TEST(StringsTest, SplitFollowsTheUsualRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("a中\xff", ""), (V{"a", "中", "\xff"}));
  EXPECT_EQ(JoinStrings({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(JoinStrings({}, ","), "");
}

TEST(StringsTest, CaseAndPrefixHelpers) {
  EXPECT_EQ(ToLower("MiXeD-Ä"), "mixed-Ä");
  EXPECT_EQ(ToUpper("MiXeD-ä"), "MIXED-ä");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(HasPrefix("prefix-rest", "prefix"));
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("file.json", ".json"));
  EXPECT_FALSE(HasSuffix("json", ".json"));
}

TEST(StringsTest, FirstNonEmptyStringTrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmptyString({"", "  \t", "  b  ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({"", " "}), "");
  EXPECT_EQ(firstNonEmptyString({}), "");
}

TEST(StringsTest, HexAndUtf8Helpers) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");

  EXPECT_TRUE(ValidUTF8("plain 中文 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("bad \xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate half

  auto d = DecodeRune("\xe4\xb8\xad!");
  EXPECT_EQ(d.rune, U'中');
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("");
  EXPECT_EQ(d.size, 0u);

  // Runes as typed; a byte that starts no valid sequence counts as one.
  EXPECT_EQ(CountRunes(""), 0u);
  EXPECT_EQ(CountRunes("六个汉字密码"), 6u);
  EXPECT_EQ(CountRunes("a\xf0\x9f\x98\x80" "b"), 3u);
  EXPECT_EQ(CountRunes("\xe4\xb8x"), 3u);

  std::string out;
  for (char32_t r : {U'a', U'é', U'中', U'\U0001F600', char32_t{0xD800}}) AppendRune(out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(StringsTest, ClipForMessageCutsLongCallerTextsAtACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},                                      // exactly the limit: whole
      {"abcde", 4, "abcd…"},                                    // one over: cut and marked
      {"中文中文中文", 4, "中文中文…"},                         // counted in characters, not bytes
      {"ab\xff\xfe" "cd", 3, "ab\xff…"},                      // a stray byte counts as one
      {"a\xf0\x9f\x98\x80" "b", 2, "a\xf0\x9f\x98\x80…"},  // never inside a sequence
  };
  for (const auto& c : cases) EXPECT_EQ(ClipForMessage(c.in, c.limit), c.want) << c.in;

  // The default quotes 256 characters of a 100,000-character id.
  const std::string huge(100000, 'x');
  const std::string kept = huge.substr(0, 256);
  EXPECT_EQ(ClipForMessage(huge), kept + "…");
  EXPECT_EQ(ClipForMessage(std::string(256, 'y')), std::string(256, 'y'));
}

// The in-place check agrees with decoding rune by rune on every kind of byte string.
TEST(StringsTest, ValidUTF8AgreesWithDecodeRune) {
  auto byRunes = [](std::string_view s) {
    while (!s.empty()) {
      auto d = DecodeRune(s);
      if (d.rune == 0xFFFD && d.size == 1) return false;
      s.remove_prefix(d.size);
    }
    return true;
  };
  std::mt19937 rng(8);
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                       0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) {
      s += rng() % 3 == 0 ? static_cast<char>(rng() % 256) : static_cast<char>(interesting[rng() % sizeof interesting]);
    }
    if (rng() % 2 == 0) s = std::string(rng() % 17, 'a') + s;  // behind a run of ASCII
    // Across the sixteen-byte blocks of the wide check: behind and before runs of characters
    // of one, two, three and four bytes, so the bytes above fall anywhere in a block.
    static const char* const kRuns[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
    if (rng() % 2 == 0) {
      std::string run;
      for (int k = static_cast<int>(rng() % 24); k > 0; --k) run += kRuns[rng() % 4];
      s = rng() % 2 == 0 ? run + s : s + run;
    }
    ASSERT_EQ(ValidUTF8(s), byRunes(s)) << HexEncode(s);
  }
}

// A fault in the byte just past a block of sixteen, or a sequence cut at the block's end.
TEST(StringsTest, ValidUTF8FindsFaultsAtBlockEdges) {
  const std::string block(16, 'a');
  const std::string cjk = "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\x61";  // 16 bytes
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {block + "\xff", false},
      {block + "\x80", false},
      {cjk + "\x80", false},
      {cjk + "\xe4\xb8", false},
      {cjk + "\xe4\xb8\xad", true},
      {block.substr(0, 15) + "\xe4" + "\xb8\xad", true},
      {block.substr(0, 15) + "\xe4" + "\xb8" + block, false},
      {block.substr(0, 14) + "\xf0\x9f" + "\x98\x80" + block, true},
      {block.substr(0, 14) + "\xf0\x9f" + block, false},
      {block.substr(0, 15) + "\xed" + "\xa0\x80", false},  // a surrogate half across the edge
      {block.substr(0, 15) + "\xc0" + "\x80", false},       // an overlong form across the edge
      {block + block.substr(0, 15) + "\xc3", false},
      {cjk + block + "\xf4\x90\x80\x80", false},  // above U+10FFFF
      {cjk + block + "\xf4\x8f\xbf\xbf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << HexEncode(c.text);
}

}  // namespace
}  // namespace quarnel
