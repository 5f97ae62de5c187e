/*
 * Feeds literal inputs to the free functions of phone_bridge/rules.h and compares their answers,
 * with no service, fixture or server behind them. Mostly a table pairs an input with the wanted
 * output and a loop runs the rows through one function, printing the input on failure so that the
 * broken row can be found. The pair code generator has no fixed answer, so its digits are counted
 * over many codes and judged statistically. The tests share no state and can run in any order.
 */
#include "phone_bridge/rules.h"

#include <gtest/gtest.h>

#include <array>

#include "base/strings.h"

namespace quarnel::phone_bridge {
namespace {

// Languages other than English and Chinese are passed over, so "fr;q=0.9, en-us" gives en-US.
// Regional forms fold into the two supported locales, case and blanks around an entry do not
// matter, and zh-CN is the answer when nothing fits.
TEST(PhoneBridgeRules, PreferredLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en-GB,en;q=0.9,zh;q=0.8", "en-US"},
      {"fr-FR,fr;q=0.9,zh-TW;q=0.5", "zh-CN"},
      {"de", "zh-CN"},
      {"", "zh-CN"},
      {"   ", "zh-CN"},
      {"EN", "en-US"},
      {" zh-Hant ; q=1 , en", "zh-CN"},
      {"fr;q=0.9, en-us", "en-US"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(phoneBridgePreferredLocale(in), want) << quote(in);
}

// Trimming comes before the comparison, so " a" and "a" are one entry. The first appearance sets
// the order, and strings that trim to nothing are dropped.
TEST(PhoneBridgeRules, UniqueTrimmedStrings) {
  EXPECT_EQ(uniqueTrimmedStrings({" a", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(uniqueTrimmedStrings({"image", " image ", ""}), (std::vector<std::string>{"image"}));
  EXPECT_TRUE(uniqueTrimmedStrings({"  ", ""}).empty());
}

// Whatever is not an ASCII digit is dropped first, then exactly six digits must remain. Seven
// digits give "" rather than being cut to six, and full-width digits count as no digits at all.
TEST(PhoneBridgeRules, PairCodeNormaliser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 123-456 ", "123456"},
      {"123 456", "123456"},
      {"12345", ""},
      {"1234567", ""},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", ""},  // full-width digits
      {"a1b2c3d4e5f6", "123456"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePhoneBridgePairCode(in), want) << quote(in);
}

// Each digit of the pair code must be uniform: 100,000 codes give 600,000 digits whose
// counts pass a chi-square test (9 degrees of freedom; 27.88 is the 0.1% critical value).
// A plain "byte % 10" without rejection would favour 0 to 5 by 26 to 25 and fail it.
TEST(PhoneBridgeRules, PairCodeDigitsAreUniform) {
  std::array<int64_t, 10> counts{};
  constexpr int kCodes = 100000;
  for (int i = 0; i < kCodes; ++i) {
    auto code = generatePhoneBridgePairCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) {
      // Also guards the next line: another character would index outside the ten counters.
      ASSERT_TRUE(c >= '0' && c <= '9');
      counts[static_cast<size_t>(c - '0')]++;
    }
  }
  // 600,000 digits over ten values, so 60,000 of each. A digit seen 60,600 times would add 600 *
  // 600 / 60,000 = 6 to the sum.
  const double expected = kCodes * 6 / 10.0;
  double chi = 0;
  for (auto n : counts) chi += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi, 27.88) << "digit counts are not uniform";
}

// An unknown type gives "" instead of a guess, while an unknown user agent still gets a
// displayable name.
TEST(PhoneBridgeRules, DeviceTypesAndNames) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"PC", "desktop"}, {" desktop ", "desktop"}, {"Computer", "desktop"}, {"phone", "phone"},
      {"Mobile", "phone"}, {"Tablet", "phone"},   {"laptop", ""},          {"", ""},
  };
  for (const auto& [in, want] : types) EXPECT_EQ(normalizePhoneBridgeDeviceType(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> agents = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Android Phone"},
      {"curl/7.88", "Mobile Browser"},
      {"", "Mobile Browser"},
  };
  for (const auto& [in, want] : agents) EXPECT_EQ(phoneBridgeDeviceNameFromUserAgent(in), want) << in;
  // The name depends on the machine running the test, so no exact text can be expected.
  EXPECT_FALSE(phoneBridgeLocalDeviceName().empty());
}

// The second argument is the receiver's own id, which a message may not carry. The length limit is
// inclusive at 100, and a non-ASCII letter is refused just as a space is.
TEST(PhoneBridgeRules, MessageDeviceIDs) {
  EXPECT_TRUE(acceptableMessageDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e", ""));
  EXPECT_TRUE(acceptableMessageDeviceID("a_b-C9", "own"));
  EXPECT_FALSE(acceptableMessageDeviceID("own", "own"));
  EXPECT_FALSE(acceptableMessageDeviceID(std::string(101, 'a'), ""));
  EXPECT_TRUE(acceptableMessageDeviceID(std::string(100, 'a'), ""));
  EXPECT_FALSE(acceptableMessageDeviceID("has space", ""));
  EXPECT_FALSE(acceptableMessageDeviceID("", ""));
  EXPECT_FALSE(acceptableMessageDeviceID("ümlaut", ""));
}

}  // namespace
}  // namespace quarnel::phone_bridge
