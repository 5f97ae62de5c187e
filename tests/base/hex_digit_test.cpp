/*
 * Checks that hex digits of either case give their value and that other characters give -1, among
 * them the ASCII neighbours of the digit and letter ranges.
 */
#include "base/hex_digit.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndNothingElse) {
  struct Case {
    char c;
    int want;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
      {' ', -1}, {'\0', -1}, {static_cast<char>(0xB0), -1}, {static_cast<char>(0xFF), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.want) << static_cast<int>(c.c);
}

}  // namespace
}  // namespace quarnel
