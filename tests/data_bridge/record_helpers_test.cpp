// The data bridge's record helpers: text forms, numbers, JSON records, quoting, result rows
// from a real SQLite file, and the bridges' shared text rules.
#include "data_bridge/record_helpers.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_exact.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "data_bridge/data_bridge_error.h"
#include "data_bridge/dataset_find.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// The table checks defaultText, and the four checks after it pin where asString agrees with it and
// where it differs. A double keeps the digits it needs but gains an exponent between 123456 and
// 1e6, so 1234567.0 reads 1.234567e+06.
TEST(RecordHelpers, DefaultTextForm) {
  // Map entries print in key order whatever the order given. NumberText prints its own digits, so
  // 1000000 stays plain there while the double 1e6 becomes 1e+06.
  const std::pair<Value, std::string> cases[] = {
      {Value(1e6), "1e+06"},
      {Value(1e-5), "1e-05"},
      {Value(123456.0), "123456"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.0001), "0.0001"},
      {Value(1.5), "1.5"},
      {Value(12.0), "12"},
      {Value(-0.5), "-0.5"},
      {Value(int64_t{-42}), "-42"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(true), "true"},
      {Value(), "<nil>"},
      {Value(ValueList{Value("a"), Value("b")}), "[a b]"},
      {Value(ValueMap{{"b", Value(int64_t{2})}, {"a", Value(int64_t{1})}}), "map[a:1 b:2]"},
      {Value(ValueList{}), "[]"},
      {Value(NumberText{"1000000"}), "1000000"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(defaultText(v), want) << want;
  // Null is the one value here on which the two text forms part: asString gives empty text,
  // defaultText gives <nil>.
  EXPECT_EQ(asString(Value()), "");
  EXPECT_EQ(asString(Value(" x ")), " x ");
  EXPECT_EQ(asString(Value(1e6)), "1e+06");
  EXPECT_EQ(asString(Value(NumberText{"1000000"})), "1000000");
}

TEST(RecordHelpers, SharedTextRules) {
  // The choice is made after trimming, and the trimmed text is what comes back. U+00A0 counts as
  // white space, so the second entry is skipped as blank.
  EXPECT_EQ(firstNonEmptyString({" ", "\u00A0", " b "}), "b");
  EXPECT_EQ(firstNonEmptyString({}), "");
  // U+200B and U+FEFF are not white space.
  EXPECT_EQ(firstNonEmptyString({"\u200B"}), "\u200B");
  // Trimming comes before the comparison, so " a" and "a " are one entry. Case still separates "a"
  // from "A", blanks are dropped, and first appearances keep their order.
  EXPECT_EQ(uniqueTrimmedStringsLocal({" a", "a ", "A", "", "b"}), (std::vector<std::string>{"a", "A", "b"}));
  EXPECT_TRUE(uniqueTrimmedStringsLocal({}).empty());
  EXPECT_TRUE(stringSliceContains({" x "}, "x"));
  EXPECT_FALSE(stringSliceContains({"X"}, "x"));
  EXPECT_FALSE(stringSliceContains({}, ""));
  // A blank element trims to empty text and so matches an empty search, while the empty list above
  // matches nothing.
  EXPECT_TRUE(stringSliceContains({" "}, ""));

  // The bridges' stamp is UTC with whole seconds whatever the machine's zone.
  ScopedEnv tz("TZ", "Asia/Shanghai");
  ::tzset();
  // Local time in the zone just set would read 18:13:20, so a formatter using it would be caught.
  // The 999 milliseconds must be cut, since rounding would give second 21.
  const SystemTime t = SystemTime(std::chrono::seconds(1781000000)) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatRFC3339UTC(t), "2026-06-09T10:13:20Z");
}

TEST(RecordHelpers, NumbersFromValues) {
  struct Case {
    Value in;
    // Compared only when numeric is true; for refused inputs the 0 is a filler.
    double want;
    bool numeric;
  };
  // Text is trimmed and must then be a number to its end. Overflow such as 1e400 is refused, but
  // underflow such as 1e-400 is accepted as 0. Hexadecimal needs a binary exponent: 0x1p-2 is 1
  // times 2 to the power -2, or 0.25, while 0x10 is refused.
  const Case cases[] = {
      {Value(" 12.5 "), 12.5, true},
      {Value("12abc"), 0, false},
      {Value(true), 0, false},
      {Value("1e400"), 0, false},
      {Value("-1e400"), 0, false},
      {Value("1e-400"), 0, true},
      {Value("0x1p-2"), 0.25, true},
      {Value("0x10"), 0, false},
      {Value("Infinity"), std::numeric_limits<double>::infinity(), true},
      {Value("+inf"), std::numeric_limits<double>::infinity(), true},
      {Value("--1"), 0, false},
      {Value(""), 0, false},
      {Value(int64_t{7}), 7, true},
      {Value(uint64_t{9}), 9, true},
      {Value(NumberText{"123456789012345678901234"}), 123456789012345678901234.0, true},
      {Value(Bytes{"3"}), 3, true},
      {Value(TimeValue{}), 0, false},
      {Value(ValueList{}), 0, false},
      {Value(), 0, false},
  };
  for (const auto& c : cases) {
    auto [got, numeric] = toFloat64(c.in);
    EXPECT_EQ(numeric, c.numeric) << defaultText(c.in);
    if (numeric) {
      EXPECT_EQ(got, c.want) << defaultText(c.in);
    }
  }
  // NaN is unequal to itself, so it can't go through the EXPECT_EQ of the table and is checked
  // with isnan.
  auto [nan, numeric] = toFloat64(Value("nan"));
  EXPECT_TRUE(numeric);
  EXPECT_TRUE(std::isnan(nan));
  // The C library's strtod takes this spelling, so a plain call to it would not give this refusal.
  EXPECT_FALSE(toFloat64(Value("nan(1)")).second);

  // Numbers compare by value across kinds.
  EXPECT_EQ(Value(int64_t{7}), Value(7.0));
  EXPECT_EQ(Value(uint64_t{7}), Value(int64_t{7}));
  // Converting -1 to unsigned would yield exactly the 64-bit maximum, so mixed signs can't be
  // compared by a plain cast.
  EXPECT_NE(Value(int64_t{-1}), Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_NE(Value("7"), Value(int64_t{7}));

  // The flag, not the list's size, tells a list from another kind of value.
  auto [list, isList] = anySlice(Value(ValueList{Value(1.0), Value("x")}));
  EXPECT_TRUE(isList);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(anySlice(Value("text")).second);
  EXPECT_FALSE(anySlice(Value()).second);
}

TEST(RecordHelpers, JSONRecordsKeepNumberKinds) {
  // Null and blank texts are a successful read of an empty record, unlike the other non-object
  // texts below, which fail.
  for (const char* empty : {"null", "   ", ""}) {
    auto m = decodeJSONMap(empty);
    ASSERT_TRUE(m) << empty;
    EXPECT_TRUE(m->empty());
  }
  EXPECT_FALSE(decodeJSONMap("[1]"));
  EXPECT_FALSE(decodeJSONMap("{"));
  EXPECT_FALSE(decodeJSONMap("7"));

  // Each number takes a kind that holds it: 9007199254740993 is 2^53 + 1, which a double would
  // round to ...992, and the 24-digit one exceeds 64 bits, so its digits are kept as text.
  auto m = decodeJSONMap(R"({"id": 1000000, "big": 9007199254740993, "huge": 123456789012345678901234,
                             "ratio": 1.5, "neg": -3, "nested": {"a": [1, "x"]}})");
  ASSERT_TRUE(m) << m.error().text();
  // Had the id been read as a double, this text would be 1e+06.
  EXPECT_EQ(asString(m->at("id")), "1000000");
  ASSERT_TRUE(m->at("big").get<int64_t>());
  EXPECT_EQ(*m->at("big").get<int64_t>(), 9007199254740993);
  ASSERT_TRUE(m->at("huge").get<NumberText>());
  EXPECT_EQ(asString(m->at("huge")), "123456789012345678901234");
  EXPECT_TRUE(m->at("ratio").get<double>());
  EXPECT_EQ(defaultText(m->at("nested")), "map[a:[1 x]]");
  // Back to JSON an id beyond 2^53 stays exact.
  EXPECT_EQ(valueToJSON(Value(*m)).at("big").dump(), "9007199254740993");
  // This is 2^64 - 1, too large for int64_t, so the unsigned kind must take it.
  auto beyond = decodeJSONMap(R"({"u": 18446744073709551615})");
  ASSERT_TRUE(beyond);
  ASSERT_TRUE(beyond->at("u").get<uint64_t>());
  EXPECT_EQ(valueToJSON(beyond->at("u")).dump(), "18446744073709551615");
}

// A request read by the interface's binding holds a long whole number as an exact node; the
// record keeps its digits, and the answers of records and find rows write them back.
TEST(RecordHelpers, ExactNumbersFromRequestsAndBackInAnswers) {
  struct Case {
    const char* literal;
    const char* kind;  // what the record holds
  };
  // The boundary rows sit one step outside the 64-bit ranges: 2^64 and -2^63 - 1 become text,
  // while 2^64 - 1 still fits unsigned.
  const Case cases[] = {
      {"123456789012345678901234567890", "text"},
      {"-123456789012345678901234567890", "text"},
      {"18446744073709551616", "text"},
      {"-9223372036854775809", "text"},
      {"18446744073709551615", "unsigned"},
      {"9007199254740993", "signed"},
      {"-42", "signed"},
      {"1.25", "double"},
  };
  for (const auto& c : cases) {
    // The keys are in alphabetical order and there are no spaces, so encoding the record again can
    // be compared with this very text.
    const std::string text = std::string(R"({"id":"r1","n":)") + c.literal + "}";
    auto request = ParseJSONExactWhole(text);
    ASSERT_TRUE(request) << c.literal;
    const Value record = valueFromJSON(*request);
    ASSERT_TRUE(record.get<ValueMap>()) << c.literal;
    const Value& n = record.get<ValueMap>()->at("n");
    const std::string kind = n.get<NumberText>() ? "text"
                             : n.get<uint64_t>() ? "unsigned"
                             : n.get<int64_t>()  ? "signed"
                             : n.get<double>()   ? "double"
                                                 : "other";
    EXPECT_EQ(kind, c.kind) << c.literal;
    // As the record is parsed from its stored text, so it is from the request.
    EXPECT_EQ(n, decodeJSONMap(text)->at("n")) << c.literal;
    EXPECT_EQ(EncodeJSON(valueToExactJSON(record), -1), text) << c.literal;
    DataBridgeFindResult found;
    found.OK = true;
    found.Rows = {*record.get<ValueMap>()};
    found.Count = 1;
    // The request text is spliced in as the single row, so a digit lost on the way to the answer
    // breaks the match.
    EXPECT_EQ(EncodeJSON(json(toJSON(found)), -1), std::string(R"({"count":1,"ok":true,"rows":[)") + text + "]}")
        << c.literal;
  }
  // An exact node of a decimal (as exact mode reads one) is the double it spells.
  EXPECT_EQ(valueFromJSON(MakeExactJSONNumber("2.50")), Value(2.5));
  // Binary JSON has no matching record kind here and becomes null.
  EXPECT_TRUE(valueFromJSON(json::binary({1, 2})).isNull());
}

TEST(RecordHelpers, QuotingAndNullableText) {
  // Outer spaces go first, then the inner quote is doubled, which is how SQL escapes it: a"b
  // becomes "a""b".
  EXPECT_EQ(quoteIdentifier(" a\"b "), "\"a\"\"b\"");
  EXPECT_EQ(quoteQualifiedIdentifier("db.t"), "\"db\".\"t\"");
  EXPECT_EQ(quoteQualifiedIdentifier(" d\"b . t "), "\"d\"\"b\".\"t\"");
  // Empty parts between dots are dropped, and a blank name gives empty text rather than a pair of
  // quotes.
  EXPECT_EQ(quoteQualifiedIdentifier("a..b"), "\"a\".\"b\"");
  EXPECT_EQ(quoteQualifiedIdentifier("  "), "");
  // U+3000, the ideographic space, trims away too, and a text left empty becomes null.
  EXPECT_TRUE(nullableString(" \u3000 ").isNull());
  EXPECT_EQ(asString(nullableString(" x ")), "x");
}

TEST(RecordHelpers, RowsFromARealSQLiteFile) {
  TempDir dir;
  auto db = sqlite::Database::Open(dir.Sub("rows.db"));
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER, b TEXT, c BLOB, d REAL, e TEXT)"));
  // Each placeholder gets a different kind, the last one null, so binding and reading back are
  // both covered.
  ASSERT_TRUE(execSQL(*db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                      {Value(int64_t{9007199254740993}), Value("x"), Value(Bytes{"raw"}), Value(2.5), Value()}));
  auto rows = SqliteRows::Query(*db, "SELECT a, b AS a2, c, d, e, b AS a FROM t");
  ASSERT_TRUE(rows) << rows.error().text();
  auto maps = rowsToMaps(**rows);
  ASSERT_TRUE(maps) << maps.error().text();
  ASSERT_EQ(maps->size(), 1u);
  const ValueMap& r = maps->front();
  // Two columns named "a": the later one wins.
  EXPECT_EQ(asString(r.at("a")), "x");
  EXPECT_EQ(asString(r.at("c")), "raw");
  // The blob was bound as Bytes but comes back as a plain string.
  EXPECT_TRUE(r.at("c").get<std::string>());
  EXPECT_EQ(asString(r.at("d")), "2.5");
  EXPECT_TRUE(r.at("e").isNull());

  // No rows is a successful, empty result; the unknown column below already fails in Query.
  auto none = SqliteRows::Query(*db, "SELECT a FROM t WHERE 0");
  ASSERT_TRUE(none);
  auto empty = rowsToMaps(**none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(SqliteRows::Query(*db, "SELECT nope FROM t"));

  // A time value keeps its own offset with whole seconds.
  const SystemTime t = SystemTime(std::chrono::seconds(1781000000)) + std::chrono::milliseconds(700);
  // The offset is in seconds, so 28800 moves 10:13:20 UTC to 18:13:20 and prints as +08:00. The
  // 700 milliseconds are cut.
  EXPECT_EQ(asString(normalizeScannedValue(Value(TimeValue{t, 8 * 3600}))), "2026-06-09T18:13:20+08:00");
  EXPECT_EQ(asString(normalizeScannedValue(Value(TimeValue{t, 0}))), "2026-06-09T10:13:20Z");
  // A negative offset with minutes: 10:13:20 less 5:30 is 04:43:20.
  EXPECT_EQ(asString(normalizeScannedValue(Value(TimeValue{t, -(5 * 3600 + 30 * 60)}))),
            "2026-06-09T04:43:20-05:30");
}

TEST(RecordHelpers, BridgeErrorsKeepCodeAndMessageThroughWrapping) {
  Error e = dataBridgeError(kDataSessionInvalid, "Data Bridge session 无效");
  EXPECT_EQ(e.code(), "DATA_SESSION_INVALID");
  EXPECT_EQ(e.text(), "DATA_SESSION_INVALID: Data Bridge session 无效");
  Error wrapped = Error::Wrap("查询失败：", e);
  // The lookup goes through the wrapper, so neither the added prefix nor the code appears in the
  // message.
  EXPECT_EQ(dataBridgeErrorMessage(wrapped), "Data Bridge session 无效");
  DataBridgeError record;
  ASSERT_TRUE(findDataBridgeError(wrapped, &record));
  EXPECT_EQ(record.Code, "DATA_SESSION_INVALID");

  // A blank message leaves the code standing alone, without a colon, and the code then serves as
  // the message too.
  Error bare = dataBridgeError(kDataBridgeDisabled, "  ");
  EXPECT_EQ(bare.text(), "DATA_BRIDGE_DISABLED");
  EXPECT_EQ(dataBridgeErrorMessage(bare), "DATA_BRIDGE_DISABLED");
  EXPECT_EQ(dataBridgeErrorMessage(Error("plain")), "plain");
  EXPECT_EQ(toJSON(DataBridgeError{"DATA_X", "m"}).dump(), R"({"code":"DATA_X","message":"m"})");
}

}  // namespace
}  // namespace quarnel::data_bridge
