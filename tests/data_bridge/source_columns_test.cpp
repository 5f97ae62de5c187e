// Column typing of untyped sources: the observer's verdicts over whole columns, the
// conversions, the accepted time forms, header names and declared SQL types.
#include "data_bridge/source_columns.h"

#include <gtest/gtest.h>

namespace quarnel::data_bridge {
namespace {

// Feeds one observer the whole column and asks for the verdict only after the last value, since a
// late value can still rule a type out.
std::string typeOf(const std::vector<std::string>& values) {
  dataBridgeStringType t;
  for (const auto& v : values) t.observe(v);
  return t.columnType();
}

TEST(SourceColumns, ColumnTypeFromItsValues) {
  struct Case {
    std::vector<std::string> values;
    std::string type;
  };
  // Each value rules out the types it does not fit, and BIGINT wins if it is still possible. That
  // is why blanks alone, and a column of 0 and 1, give BIGINT. In "1", "2.5" the second value
  // rules out whole numbers and leaves DOUBLE. A column without rows is VARCHAR.
  const Case cases[] = {
      {{}, "VARCHAR"},                                  // header only
      {{"", "  ", ""}, "BIGINT"},                       // blank values clear no flag
      {{"0", "1", "1", "0"}, "BIGINT"},                 // not BOOLEAN
      {{"t", "F", "TRUE", "false"}, "BOOLEAN"},
      {{"1", "2.5"}, "DOUBLE"},
      {{"1e3", "-inf", "NaN", "+7"}, "DOUBLE"},
      {{"9223372036854775807", "-9223372036854775808"}, "BIGINT"},
      {{"9223372036854775808"}, "DOUBLE"},              // beyond 64 bits
      {{"2024-01-31", "2024-02-01 08:30:00", "2024-02-01T08:30:00+08:00"}, "TIMESTAMP"},
      {{"2024-02-30"}, "VARCHAR"},
      {{"1", "x"}, "VARCHAR"},
      {{" 12 ", "+3"}, "BIGINT"},
      {{"1_000"}, "VARCHAR"},
      {{"yes"}, "VARCHAR"},
  };
  for (const auto& c : cases) EXPECT_EQ(typeOf(c.values), c.type) << ::testing::PrintToString(c.values);
}

TEST(SourceColumns, ObserveStringsCountsMissingValuesAsBlank) {
  // Three columns are observed. The first row has two values, so the third column counts a blank;
  // the second row has four, and the fourth is dropped. The third column has thus seen a blank and
  // "3": two rows, BIGINT.
  std::vector<dataBridgeStringType> obs(3);
  dataBridgeObserveStrings(obs, {"1", "x"});
  dataBridgeObserveStrings(obs, {"2", "y", "3", "ignored"});
  EXPECT_EQ(obs[2].rows, 2);
  EXPECT_EQ(obs[2].columnType(), "BIGINT");
  EXPECT_EQ(obs[1].columnType(), "VARCHAR");
}

TEST(SourceColumns, ConvertStringByType) {
  struct Case {
    std::string value, type;
    Value want;
  };
  // A value that does not fit its column's type is not an error: it stays as trimmed text, as
  // "4.5" does under BIGINT. A blank becomes an empty Value even for VARCHAR. Times without a zone
  // are written with Z and lose their fraction, while a given offset is kept.
  const Case cases[] = {
      {"  ", "BIGINT", Value()},
      {"", "VARCHAR", Value()},
      {" 42 ", "bigint", Value(int64_t{42})},
      {"+42", "BIGINT", Value(int64_t{42})},
      {"4.5", "BIGINT", Value("4.5")},
      {"2.5", "DOUBLE", Value(2.5)},
      {"abc", "DOUBLE", Value("abc")},
      {"TRUE", "BOOLEAN", Value(true)},
      {"f", "BOOLEAN", Value(false)},
      {"2024-01-31", "TIMESTAMP", Value("2024-01-31T00:00:00Z")},
      {"2024-01-31 08:30:15.75", "TIMESTAMP", Value("2024-01-31T08:30:15Z")},
      {"2024-01-31T08:30:15+08:00", "TIMESTAMP", Value("2024-01-31T08:30:15+08:00")},
      {"  hello ", "VARCHAR", Value("hello")},
      {"x", "JSON", Value("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertStringByType(c.value, c.type), c.want) << c.value << " " << c.type;
    // Also compares which alternative is held, so a value of the wrong kind cannot pass on
    // equality alone.
    EXPECT_EQ(convertStringByType(c.value, c.type).storage().index(), c.want.storage().index()) << c.value;
  }
  const std::vector<DataBridgeColumn> columns = {{"a", "BIGINT"}, {"b", "VARCHAR"}};
  // A row shorter than the column list is filled up with empty values.
  EXPECT_EQ(dataBridgeConvertStrings(columns, {" 7 "}), (ValueList{Value(int64_t{7}), Value()}));
}

TEST(SourceColumns, FlexibleTimeForms) {
  // A space between date and time goes without a zone, and a "T" requires one.
  const char* good[] = {"2024-01-31", "2024-01-31 23:59:59", "2024-01-31 23:59:59.123456789",
                        "2024-01-31T10:00:00Z", "2024-01-31T10:00:00.5-05:30"};
  for (const char* s : good) EXPECT_TRUE(parseFlexibleTime(s)) << s;
  // Each form breaks one rule, such as two digits for every part, a zone after "T", or a colon
  // inside the offset.
  const char* bad[] = {"2024-1-31", "2024-01-31T10:00:00", "2024-01-31 24:00:00", "31/01/2024", "2024-01-31 8:00:00",
                       "2024-01-31Z", "2024-01-31T10:00:00+0800", ""};
  for (const char* s : bad) {
    auto t = parseFlexibleTime(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().text(), "invalid time");
  }
  auto t = parseFlexibleTime("2024-01-31T10:00:00+08:00");
  ASSERT_TRUE(t);
  // Eight hours are 28800 seconds. Keeping the offset lets the formatter give back the text that
  // was read.
  EXPECT_EQ(t->offsetSeconds, 8 * 3600);
  EXPECT_EQ(formatTimeValue(*t), "2024-01-31T10:00:00+08:00");
}

TEST(SourceColumns, HeaderNamesAndDeclaredTypes) {
  // A blank name takes its position counted from 1, here column_2. Repeated names stay repeated,
  // and a byte order mark is not taken for white space.
  EXPECT_EQ(normalizeHeaders({" id ", "", "\xEF\xBB\xBFname", "id"}),
            (std::vector<std::string>{"id", "column_2", "\xEF\xBB\xBFname", "id"}));
  // The declared type is searched for known pieces, not compared whole: "POINT" and "INTERVAL"
  // contain "INT" and so become BIGINT, and "numeric(10,2)" matches despite its arguments.
  // Anything unknown or empty is VARCHAR.
  const std::pair<const char*, const char*> types[] = {
      {"TINYINT", "BIGINT"},   {"unsigned int", "BIGINT"}, {"POINT", "BIGINT"},     {"INTERVAL", "BIGINT"},
      {"DECIMAL", "DOUBLE"},   {"numeric(10,2)", "DOUBLE"}, {"REAL", "DOUBLE"},     {"BOOLEAN", "BOOLEAN"},
      {"DATETIME", "TIMESTAMP"}, {"time", "TIMESTAMP"},   {"VARCHAR", "VARCHAR"},  {"BLOB", "VARCHAR"},
      {"", "VARCHAR"}};
  for (const auto& [declared, want] : types) EXPECT_EQ(mapDatabaseType(declared), want) << declared;
}

TEST(SourceColumns, OnceCloseRunsOnceAndRepeatsItsResult) {
  // The counter is captured by reference. It shows that the second call hands back the remembered
  // error without running the function again.
  int runs = 0;
  auto close = dataBridgeOnceClose([&]() -> Status {
    ++runs;
    return Fail("boom");
  });
  EXPECT_EQ(close().error().text(), "boom");
  EXPECT_EQ(close().error().text(), "boom");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quarnel::data_bridge
