#include "base/json_exact.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(JSONExact, NumbersKeepTheirDigitsThroughDecodeAndEncode) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-0.0", "-0.0"},
      {"1.10", "1.10"},
      {"1e5", "1e5"},
      {"0.1", "0.1"},
      {"1E-7", "1E-7"},
      {"-12345678901234567890123", "-12345678901234567890123"},
      {"18446744073709551615", "18446744073709551615"},  // fits 64 bits: a plain integer
      {"-9223372036854775808", "-9223372036854775808"},
      {"42", "42"},
      {R"({"a":[1.50,2],"b":{"c":3.0e+2}})", R"({"a":[1.50,2],"b":{"c":3.0e+2}})"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSONExact(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(EncodeJSON(*v, -1), c.out) << c.in;
    auto strict = TryEncodeJSON(*v, -1);
    ASSERT_TRUE(strict) << c.in;
    EXPECT_EQ(*strict, c.out);
  }
  // Integers that fit stay plain numbers; decimals and huge integers become exact nodes.
  EXPECT_TRUE(ParseJSONExact("42")->is_number_integer());
  EXPECT_TRUE(IsExactJSONNumber(*ParseJSONExact("1.10")));
  EXPECT_TRUE(IsExactJSONNumber(*ParseJSONExact("12345678901234567890123")));
  EXPECT_EQ(ExactJSONNumberText(*ParseJSONExact("1e5")), "1e5");
  // Indented output places the digits like any number.
  EXPECT_EQ(EncodeJSON(*ParseJSONExact(R"({"n":1.10})"), 2), "{\n  \"n\": 1.10\n}");
}

TEST(JSONExact, NumberValuesAndFailures) {
  EXPECT_DOUBLE_EQ(*JSONNumberAsDouble(*ParseJSONExact("2.5")), 2.5);
  EXPECT_DOUBLE_EQ(*JSONNumberAsDouble(json(7)), 7.0);
  EXPECT_FALSE(JSONNumberAsDouble(json("7")).has_value());
  EXPECT_TRUE(IsJSONNumber(*ParseJSONExact("1e300")));
  EXPECT_FALSE(ParseJSONExact("[1.0,").has_value());
  EXPECT_FALSE(ParseJSONExact("1 2").has_value());
  // The standard parser is untouched: decimals are doubles there.
  EXPECT_TRUE(ParseJSON("1.10")->is_number_float());
  // Other binary values still fail the strict writer.
  EXPECT_FALSE(TryEncodeJSON(json::binary({1, 2, 3})).has_value());
}

}  // namespace
}  // namespace quarnel
