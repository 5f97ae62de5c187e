// The quick reader of a stored object's fields against the full decoder: on every text,
// valid or not, the same success or the same failure text, and the same value (kind and
// content) for each field read. Texts are written by hand for the corners of the grammar and
// made by cutting and replacing bytes of valid objects.
#include "data_bridge/record_fields.h"

#include <cmath>

#include <gtest/gtest.h>

#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {
namespace {

// The same kind and content, a double's sign included.
bool sameValue(const Value& a, const Value& b) {
  if (a.storage().index() != b.storage().index()) return false;
  if (const auto* x = a.get<double>()) {
    const double y = *b.get<double>();
    return std::signbit(*x) == std::signbit(y) && (*x == y || (std::isnan(*x) && std::isnan(y)));
  }
  if (const auto* x = a.get<ValueList>()) {
    const auto& y = *b.get<ValueList>();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!sameValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.get<ValueMap>()) {
    const auto& y = *b.get<ValueMap>();
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
      if (i->first != j->first || !sameValue(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

const std::vector<std::string> kNames = {"k", "a", "é", "", "missing"};

// Checks one text; gives whether the decoder accepted it.
bool agreesWithDecoder(const std::string& text) {
  const RecordFieldReader reader(kNames);
  std::vector<Value> values;
  const Status got = reader.read(text, values);
  auto whole = decodeJSONMap(text);
  EXPECT_EQ(got.has_value(), whole.has_value()) << "text: " << text;
  if (!whole) {
    if (!got) {
      EXPECT_EQ(got.error().message(), whole.error().message()) << "text: " << text;
    }
    return false;
  }
  if (!got) return true;
  EXPECT_EQ(values.size(), kNames.size());
  for (size_t i = 0; i < kNames.size() && i < values.size(); ++i) {
    auto it = whole->find(kNames[i]);
    const Value expected = it == whole->end() ? Value() : it->second;
    EXPECT_TRUE(sameValue(values[i], expected))
        << "text: " << text << " field " << kNames[i] << ": " << defaultText(values[i]) << " against "
        << defaultText(expected);
  }
  return true;
}

TEST(RecordFieldReader, AgreesWithTheFullDecoderOnWrittenCases) {
  const std::string cases[] = {
      // values the reader reads itself and ones it hands to the parser
      R"({"k": 7, "a": "plain", "pad": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
      R"({"k": -0, "a": -0.0})",
      R"({"k": 123456789012345678, "a": 1234567890123456789})",
      R"({"k": 18446744073709551615, "a": 18446744073709551616})",
      R"({"k": -9223372036854775808, "a": -9223372036854775809})",
      R"({"k": 1.5e3, "a": 2E-400, "b": 1e308, "c": 0.5e308})",
      R"({"k": 1e309})",   // overflows: the decoder refuses it
      R"({"k": 1, "x": 1e999})",
      R"({"k": "tab\tnew\nquote\" slash\/ \u00e9 \ud83d\ude00 \u0000"})",
      R"({"k": "\ud83d"})",          // a high surrogate alone
      R"({"k": "\ude00"})",          // a low surrogate alone
      R"({"k": "\ud83d\u0041"})",    // a high surrogate with no low half
      R"({"k": "\x"})",
      R"({"k": "\u12G4"})",
      "{\"k\": \"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"}",
      "{\"k\": \"\xc0\xaf\"}",       // an overlong form
      "{\"k\": \"\xed\xa0\x80\"}",   // a surrogate in UTF-8
      "{\"k\": \"\xf4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"k\": \"\xe4\xb8\"}",       // cut short
      "{\"k\": \"\xff\"}",
      "{\"k\": \"a\x01z\"}",         // a control character
      "{\"k\": \"a\x7fz\"}",
      std::string("{\"k\": \"a\0z\"}", 12),
      R"({"k": 1, "k": 2, "a": [1, {"k": 3}], "a": {"x": [true, false, null]}})",  // the later wins
      R"({"\u006b": 5, "k": 6})",     // an escaped key spelling a wanted name
      R"({"k": 6, "\u006b": 5})",
      R"({"é": "accent", "": "empty key"})",
      R"({"k": {"deep": [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}})",
      R"({"k": true, "a": false, "b": null})",
      R"({"k": tru})",
      R"({"k": nul})",
      R"({"k": truex})",
      R"({"k": 01})",
      R"({"k": 1.})",
      R"({"k": .5})",
      R"({"k": -})",
      R"({"k": +1})",
      R"({"k": 1e})",
      R"({"k": 1.5.3})",
      R"({"k": 0x10})",
      R"({"k": 1,})",
      R"({"k": [1,]})",
      R"({"k": [1 2]})",
      R"({"k" 1})",
      R"({k: 1})",
      R"({"k": 1} x)",
      R"({"k": 1}{})",
      "  {\"k\" :\t1 ,\n\"a\"\r:\"x\"}  \n",
      "{}",
      "  ",
      "",
      "null",
      " null ",
      "[1, 2]",
      "\"text\"",
      "7",
      "{\"k\": 1",
      "{\"k\": \"open",
      "\xef\xbb\xbf{\"k\": 1}",  // a byte order mark
      "\xc2\xa0{\"k\": 1}",      // a no-break space before the object
      "{\"k\": 1}\xc2\xa0",
      "// comment\n{\"k\": 1}",
  };
  int accepted = 0;
  for (const auto& text : cases) accepted += agreesWithDecoder(text) ? 1 : 0;
  EXPECT_GT(accepted, 15);  // the table is not all failures

  // Nesting far deeper than the reader follows by itself.
  std::string deep = "{\"k\": " + std::string(200, '[') + "1" + std::string(200, ']') + ", \"a\": 2}";
  EXPECT_TRUE(agreesWithDecoder(deep));
  std::string unclosed = "{\"k\": " + std::string(200, '[') + "1" + std::string(199, ']') + ", \"a\": 2}";
  EXPECT_FALSE(agreesWithDecoder(unclosed));
}

TEST(RecordFieldReader, AgreesWithTheFullDecoderOnDamagedObjects) {
  const std::string samples[] = {
      R"({"k": 12, "a": "Ab\u00e9\"c", "n": [1, -2.5e-3, true, null, {"x": "y"}], "é": 0})",
      "{\"a\": \"\xe4\xb8\xad\xe6\x96\x87\", \"k\": -7.25, \"pad\": \"xxxxxxxxxxxxxxxxxxxxxxxxx\"}",
  };
  const char replacements[] = {'"', '\\', ',', ':', '{', '}', '[', ']', '0', 'e', '-', ' ', '\x01', '\x80', '\xc3'};
  int texts = 0;
  int accepted = 0;
  for (const auto& sample : samples) {
    for (size_t at = 0; at < sample.size(); ++at) {
      std::string cut = sample;
      cut.erase(at, 1);
      accepted += agreesWithDecoder(cut) ? 1 : 0;
      accepted += agreesWithDecoder(sample.substr(0, at)) ? 1 : 0;
      texts += 2;
      for (char c : replacements) {
        std::string changed = sample;
        changed[at] = c;
        accepted += agreesWithDecoder(changed) ? 1 : 0;
        ++texts;
      }
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, texts);
}

}  // namespace
}  // namespace quarnel::data_bridge
