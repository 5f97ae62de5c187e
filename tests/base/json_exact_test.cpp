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

// The encoder writes an exact node as its digits; whole mode keeps only the integers that 64
// bits cannot hold, and reads every other number as ParseJSON does.
TEST(JSONExact, BigNumbersThroughWholeModeAndTheEncoder) {
  struct Case {
    const char* in;
    bool wholeKeeps;        // whole mode holds it as an exact node
    const char* wholeOut;   // EncodeJSON after whole mode
    const char* exactOut;   // EncodeJSON after exact mode
  };
  const Case cases[] = {
      {"123456789012345678901234567890", true, "123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", true, "-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"9223372036854775808", false, "9223372036854775808", "9223372036854775808"},  // beyond int64: unsigned
      {"-9223372036854775809", true, "-9223372036854775809", "-9223372036854775809"},  // below int64
      {"18446744073709551615", false, "18446744073709551615", "18446744073709551615"},  // uint64's largest
      {"18446744073709551616", true, "18446744073709551616", "18446744073709551616"},   // beyond uint64
      {"9007199254740993", false, "9007199254740993", "9007199254740993"},  // beyond 2^53, within 64 bits
      {"1.10", false, "1.1", "1.10"},
      {"123456789012345678901234567890.5", false, "1.2345678901234568e+29", "123456789012345678901234567890.5"},
      {"1e5", false, "100000", "1e5"},
      {"-2.5E+300", false, "-2.5e+300", "-2.5E+300"},
      {"42", false, "42", "42"},
      {"-7", false, "-7", "-7"},
      {"0.5", false, "0.5", "0.5"},
      {"0", false, "0", "0"},
  };
  for (const auto& c : cases) {
    auto whole = ParseJSONExactWhole(c.in);
    ASSERT_TRUE(whole) << c.in;
    EXPECT_EQ(IsExactJSONNumber(*whole), c.wholeKeeps) << c.in;
    EXPECT_EQ(EncodeJSON(*whole, -1), c.wholeOut) << c.in;
    auto exact = ParseJSONExact(c.in);
    ASSERT_TRUE(exact) << c.in;
    EXPECT_EQ(EncodeJSON(*exact, -1), c.exactOut) << c.in;
    // A node made from the text writes the same digits, in a document too.
    const json doc = {{"n", MakeExactJSONNumber(c.in)}, {"list", json::array({MakeExactJSONNumber(c.in)})}};
    EXPECT_EQ(EncodeJSON(doc, -1), std::string("{\"list\":[") + c.in + "],\"n\":" + c.in + "}") << c.in;
    EXPECT_EQ(*TryEncodeJSON(doc, -1), EncodeJSON(doc, -1)) << c.in;
    // An ordered document (as records are answered) keeps the node through the conversion.
    const ordered_json ordered(doc);
    EXPECT_EQ(EncodeJSON(ordered, -1), EncodeJSON(doc, -1)) << c.in;
  }
  // Whole mode in a document: the long integer is exact, its neighbours are as ParseJSON reads them.
  auto args = ParseJSONExactWhole(R"(["s",{"record":{"amount":123456789012345678901234567890,"rate":1.25,"n":3}}])");
  ASSERT_TRUE(args);
  const json& record = (*args)[1]["record"];
  EXPECT_EQ(ExactJSONNumberText(record["amount"]), "123456789012345678901234567890");
  EXPECT_TRUE(record["rate"].is_number_float());
  EXPECT_TRUE(record["n"].is_number_integer());
  EXPECT_FALSE(ParseJSONExactWhole("[1,").has_value());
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
