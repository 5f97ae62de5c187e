// Long strings read beforehand must give the library's document, or its error, exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_exact.h"
#include "base/json_long_strings.h"

namespace quarnel {
namespace {

// The library's own reading of `text`: its document, or its message without the tag.
std::pair<std::optional<json>, std::string> LibraryParse(const std::string& text) {
  try {
    return {json::parse(text), ""};
  } catch (const json::exception& e) {
    std::string msg = e.what();
    if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != std::string::npos) {
      msg.erase(0, close + 2);
    }
    return {std::nullopt, msg};
  }
}

// `piece` (JSON string text, escapes as written) repeated past the long-string size, after
// `lead` plain bytes so that multi-byte characters and escapes fall across block boundaries.
std::string LongToken(const std::string& piece, size_t lead) {
  std::string s = "\"" + std::string(lead, 'a');
  while (s.size() < kLongJSONStringBytes + 64) s += piece;
  return s + "\"";
}

// Both readings, from a view of the text and from a text given up (whose largest long string
// is decoded over the text's own bytes), against the library's.
void ExpectSameAsLibrary(const std::string& text, const std::string& label) {
  const auto [want, wantError] = LibraryParse(text);
  for (const bool taking : {false, true}) {
    const std::string how = label + (taking ? " (taken)" : " (viewed)");
    auto got = taking ? ParseJSONTaking(std::string(text)) : ParseJSON(text);
    if (want) {
      ASSERT_TRUE(got) << how << ": " << got.error().message();
      EXPECT_TRUE(*got == *want) << how;
    } else {
      ASSERT_FALSE(got) << how;
      EXPECT_EQ(got.error().message(), wantError) << how;
    }
  }
}

TEST(JSONLongStrings, ReadLikeTheLibraryInEveryPlaceAndAlignment) {
  const std::vector<std::pair<const char*, std::string>> pieces = {
      {"plain", "0123456789abcdef"},
      {"escapes", R"(\"\\\/\b\f\n\r\t)"},
      {"escaped backslash before quote", R"(x\\\"y)"},
      {"unicode escapes", R"(\u0000\u00e9\u4E2D\ud83d\ude00\uD83D\uDE00)"},
      {"multi-byte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\x7F"},
      {"mixed", "a\xE4\xB8\xAD\\n\xF0\x9F\x98\x80\\u00e9b"},
      // Refused by the library, so the text goes to it as it is and its message stands.
      {"raw control character", "ab\x01"},
      {"raw newline", "ab\n"},
      {"unknown escape", R"(ab\x)"},
      {"short unicode escape", R"(ab\u12G4)"},
      {"lone high surrogate", R"(\ud800x)"},
      {"high surrogate without low", R"(\ud800\u0041)"},
      {"lone low surrogate", R"(\udc00)"},
      {"overlong", "\xC0\x80"},
      {"overlong three bytes", "\xE0\x80\x80"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"invalid lead byte", "\xF5\x80"},
      {"lone continuation byte", "a\x80"},
      {"cut sequence", "a\xE4\xB8"},
  };
  for (const auto& [name, piece] : pieces) {
    for (size_t lead = 0; lead < 17; ++lead) {
      const std::string token = LongToken(piece, lead);
      const std::string label = std::string(name) + " lead " + std::to_string(lead);
      ExpectSameAsLibrary(R"({"before":"x","big":)" + token + R"(,"after":[1,2.5,"y"]})", label + " (value)");
      ExpectSameAsLibrary("[" + token + "," + token + "]", label + " (array)");
      ExpectSameAsLibrary("{" + token + R"(:{"k":)" + token + "}}", label + " (key)");
      ExpectSameAsLibrary(token, label + " (alone)");
    }
  }
}

// The plain run ends at the first byte a string's reader must look at, wherever it falls
// among the sixteen-byte blocks; printable ASCII and DEL run on.
TEST(JSONLongStrings, PlainRunEndsAtTheFirstByteThatNeedsALook) {
  std::vector<std::string> stops = {"\"", "\\", "\x80", "\xBF", "\xC3\xA9", "\xFF"};
  for (int c = 0; c < 0x20; ++c) stops.push_back(std::string(1, static_cast<char>(c)));
  const std::string plain = " ~\x7F/<>&'azAZ09";
  for (const auto& stop : stops) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string text;
      for (size_t i = 0; i < at; ++i) text += plain[i % plain.size()];
      const std::string full = text + stop + std::string(20, 'b');
      EXPECT_EQ(JSONStringPlainRun(full.data(), full.size()), at) << "stop " << static_cast<int>(stop[0]) << " at " << at;
      // Cut before the stop: the whole text runs.
      EXPECT_EQ(JSONStringPlainRun(full.data(), at), at) << at;
    }
  }
}

TEST(JSONLongStrings, FaultsOutsideTheLongStringsKeepTheLibrarysMessage) {
  const std::string token = LongToken("abc", 0);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trailing comma", R"({"a":)" + token + ",}"},
      {"unclosed object", R"({"a":)" + token},
      {"bad literal after", "[" + token + ",tru]"},
      {"unclosed long string", "[\"" + std::string(kLongJSONStringBytes + 10, 'a')},
      {"bad short string before", "[\"\x01\"," + token + "]"},
      {"garbage after", "[" + token + "] x"},
  };
  for (const auto& [name, text] : cases) ExpectSameAsLibrary(text, name);
}

TEST(JSONLongStrings, ExactNumbersAndOrderedDocumentsKeepTheirForm) {
  const std::string token = LongToken(R"(\u00e9x)", 3);
  const std::string text = R"({"z":1.50,"a":)" + token + R"(,"n":12345678901234567890123})";
  auto exact = ParseJSONExact(text);
  ASSERT_TRUE(exact);
  auto shortForm = ParseJSONExact(R"({"z":1.50,"a":"v","n":12345678901234567890123})");
  ASSERT_TRUE(shortForm);
  EXPECT_EQ((*exact)["z"], (*shortForm)["z"]);
  EXPECT_EQ((*exact)["n"], (*shortForm)["n"]);
  std::string value;
  ASSERT_TRUE(DecodeJSONStringToken(token, value));
  EXPECT_EQ((*exact)["a"].get<std::string>(), value);
  auto ordered = ParseOrderedJSON(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "z");
  EXPECT_EQ((*ordered)["a"].get<std::string>(), value);
}

TEST(JSONLongStrings, OnlyLongStringsAreTakenOut) {
  const std::string token = LongToken("x", 0);
  auto found = ExtractLongJSONStrings(R"({"s":"short","l":)" + token + R"(,"t":"a\"b"})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->skeleton, R"({"s":"short","l":"","t":"a\"b"})");
  ASSERT_EQ(found->values.size(), 1u);
  EXPECT_EQ(found->values[0].first, 3u);  // "s", "short", "l", then the long one
  EXPECT_EQ(found->values[0].second, token.substr(1, token.size() - 2));
  EXPECT_FALSE(ExtractLongJSONStrings(R"({"s":"short"})"));
  // Checked only: the same skeleton and places, no values; a faulty long string still refused.
  auto checked = ExtractLongJSONStrings(R"({"s":"short","l":)" + token + R"(,"t":"a\"b"})", kLongJSONStringBytes, false);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->skeleton, found->skeleton);
  ASSERT_EQ(checked->values.size(), 1u);
  EXPECT_EQ(checked->values[0].first, 3u);
  EXPECT_EQ(checked->values[0].second, "");
  EXPECT_FALSE(ExtractLongJSONStrings("[" + LongToken("\x01", 0) + "]", kLongJSONStringBytes, false));
  EXPECT_FALSE(ExtractLongJSONStrings("[" + LongToken("\xC0\x80", 0) + "]", kLongJSONStringBytes, false));
}

// A text given up: its largest long string keeps the text's memory, the others are copied
// out; a fault anywhere (in a long string or elsewhere) leaves the text as it was, for the
// library to read and report.
TEST(JSONLongStrings, TakenTextLendsItsMemoryToTheLargestString) {
  const std::string small = LongToken(R"(a\n)", 0);
  std::string large = "\"";
  while (large.size() < 2 * kLongJSONStringBytes) large += R"(\u4e2d\ud83d\ude00\"x)";
  large += "\"";
  std::string text = "[" + small + R"(,{"big":)" + large + "}]";
  const char* memory = text.data();
  auto taken = TakeLongJSONStrings(text);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(taken->skeleton, R"(["",{"big":""}])");
  ASSERT_EQ(taken->values.size(), 2u);
  std::string want;
  ASSERT_TRUE(DecodeJSONStringToken(small, want));
  EXPECT_EQ(taken->values[0].first, 0u);
  EXPECT_TRUE(taken->values[0].second == want);
  ASSERT_TRUE(DecodeJSONStringToken(large, want));
  EXPECT_EQ(taken->values[1].first, 2u);  // the first string, "big", then its value
  EXPECT_TRUE(taken->values[1].second == want);
  EXPECT_EQ(taken->values[1].second.data(), memory) << "the largest value was copied";

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no long string", R"({"a":"short"})"},
      {"faulty long string", "[" + LongToken("\x01", 0) + "]"},
      {"fault after", "[" + large + ",]"},
      {"fault before", "[tru," + large + "]"},
  };
  for (const auto& [name, original] : refused) {
    std::string kept = original;
    EXPECT_FALSE(TakeLongJSONStrings(kept)) << name;
    EXPECT_TRUE(kept == original) << name << ": the text was changed";
  }
}

}  // namespace
}  // namespace quarnel
