// The CSV reader and the CSV source: records split as python3's csv module splits them
// (strict), the reader's own errors with line and column, and the two passes of the source
// with typing, change detection and cancellation.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "data_bridge/csv_reader.h"
#include "data_bridge/source_readers.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Collects records until Read() succeeds with an empty optional, which marks the end of the input.
// An error at any point drops the records gathered so far, so a caller gets either the whole file
// or the failure.
Result<std::vector<std::vector<std::string>>> readAll(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail("open");
  CsvReader reader(fd.get());
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto rec = reader.Read();
    if (!rec) return Fail(rec.error());
    if (!*rec) return out;
    out.push_back(**rec);
  }
}

// The records python3's csv module reads (strict), empty lines left out as the reader skips them.
std::vector<std::vector<std::string>> pythonRecords(const std::string& path) {
  // newline="" stops Python from translating line ends before its csv module sees them. Plain
  // utf-8, not utf-8-sig, leaves a byte order mark in the first cell, so the reader is held to
  // keeping it too. The path stands in single quotes and must contain none itself.
  auto r = RunShell("python3 -c 'import csv,json,sys\n"
                    "rows=[r for r in csv.reader(open(sys.argv[1],newline=\"\",encoding=\"utf-8\"),strict=True) if r]\n"
                    "print(json.dumps(rows))' '" + path + "'");
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_TRUE(r.ok()) << r.output;
  return json::parse(r.output).get<std::vector<std::vector<std::string>>>();
}

TEST(CsvReader, SplitsAsPythonsCsvModule) {
  TempDir dir;
  // A line holding just "" is a record with one empty field, not an empty line, so neither side
  // may skip it. In the buffer cases, "h\n" plus kBufferSize - 3 letters makes kBufferSize - 1
  // bytes, which puts the carriage return at byte kBufferSize; the quoted case spends one more
  // byte on its opening quote and so has one letter fewer.
  const std::string files[] = {
      "a,b,c\n1,2,3\n",
      "name,note\n\"Smith, J\",\"said \"\"hi\"\"\"\n\"multi\nline\",x\n",
      "\xEF\xBB\xBFid,v\r\n1,2\r\n3,4",
      "a,b\n\n\n1,2\n\n",
      " a , b \n  1,\"\"\n",
      "only\n\"\"\n",
      "a,b\n\"x\n\ny\",2\n",
      "k,v\n\"\xE4\xB8\xAD\xE6\x96\x87\",\xF0\x9F\x98\x80\n",
      // Carriage returns alone end records as old spreadsheet exports write them, also
      // mixed with the other line ends; inside quotes one stays in the value.
      "a,b\r1,2\r3,4",
      "a,b\r\r1,2\r\r",
      "a,b\r1,2\n3,4\r\n5,6\r",
      "k,v\r\"x\ry\",2\r\"\r\",\"\"\r",
      // A line end whose carriage return is the last byte of one read of the buffer.
      "h\n" + std::string(CsvReader::kBufferSize - 3, 'x') + "\r\ny\n",
      "h\n" + std::string(CsvReader::kBufferSize - 3, 'x') + "\ry\n",
      "h\n" + std::string(CsvReader::kBufferSize - 3, 'x') + "\r",
      "h\n\"" + std::string(CsvReader::kBufferSize - 4, 'x') + "\ry\"\n",
  };
  int i = 0;
  for (const auto& content : files) {
    const std::string p = dir.Sub("f" + std::to_string(i++) + ".csv");
    WriteFileOrDie(p, content);
    auto ours = readAll(p);
    ASSERT_TRUE(ours) << ours.error().text() << "\n" << content;
    EXPECT_EQ(*ours, pythonRecords(p)) << content;
  }
}

TEST(CsvReader, ErrorsNameLineAndColumn) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"", "CSV 文件为空"},
      {"\n\r\n\n", "CSV 文件为空"},
      {"a,b\n1,x\"y\n", "CSV 第 2 行第 4 列: 未加引号的字段中出现了引号"},
      {"a,b\n\"1\"x,2\n", "CSV 第 2 行第 4 列: 引号字段的引号多余或缺失"},
      {"a,b\n1,\"open\nstill open", "CSV 第 2 行第 3 列: 引号字段的引号多余或缺失"},
      {"a,b\n1,2,3\n", "CSV 第 2 行: 有 3 个字段，与第一条记录的 2 个不同"},
      {"a,b\n1\n", "CSV 第 2 行: 有 1 个字段，与第一条记录的 2 个不同"},
      {"a,b\r1,x\"y\r", "CSV 第 2 行第 4 列: 未加引号的字段中出现了引号"},
      {"a,b\r\"1\r\"x,2\r", "CSV 第 3 行第 2 列: 引号字段的引号多余或缺失"},
      {"a,b\r\r1,2,3\r", "CSV 第 3 行: 有 3 个字段，与第一条记录的 2 个不同"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = dir.Sub("e" + std::to_string(i++) + ".csv");
    WriteFileOrDie(p, c.content);
    auto r = readAll(p);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().text(), c.error) << c.content;
  }
}

TEST(CsvReader, LongLinesCrossTheBuffer) {
  TempDir dir;
  // Each run of letters is longer than three buffers, and the extra 17 bytes keep its length from
  // being a multiple of the buffer size. The first field holds two such runs inside quotes, the
  // second one run without quotes.
  const std::string big(3 * CsvReader::kBufferSize + 17, 'x');
  WriteFileOrDie(dir.Sub("big.csv"), "h1,h2\n\"" + big + "\n" + big + "\"," + big + "\n");
  auto r = readAll(dir.Sub("big.csv"));
  ASSERT_TRUE(r) << r.error().text();
  // The header and one row: the line end inside the quotes must not start a third record.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1][0], big + "\n" + big);
  EXPECT_EQ((*r)[1][1], big);
}

struct Streamed {
  std::vector<DataBridgeColumn> columns;
  std::vector<ValueList> rows;
};

// Runs both passes: streamCSVData settles the columns, then stream() delivers the converted rows.
// Rows are copied out of the callback.
Result<Streamed> streamAll(const std::string& path, const CancelToken& ctx = {}) {
  auto data = streamCSVData(ctx, path);
  if (!data) return Fail(data.error());
  Streamed out;
  out.columns = data->columns;
  auto st = data->stream([&](const ValueList& row) -> Status {
    out.rows.push_back(row);
    return Ok();
  });
  // Closed before the stream's result is looked at, so the source is closed on failure too. The
  // stream's error is then reported ahead of one from closing.
  auto closed = data->close();
  if (!st) return Fail(st.error());
  if (!closed) return Fail(closed.error());
  return out;
}

TEST(CsvSource, TypesColumnsAndConvertsRows) {
  TempDir dir;
  using C = std::vector<DataBridgeColumn>;
  struct Case {
    std::string content;
    C columns;
    std::vector<ValueList> rows;
  };
  // A column without any rows is VARCHAR, while one whose cells are all blank is BIGINT holding
  // nulls. Zeros and ones stay BIGINT rather than BOOLEAN, and one fraction turns the whole column
  // into DOUBLE, so 1 arrives as 1.0. A bare date becomes midnight UTC. Names and cells are
  // trimmed; a blank name takes its position counted from 1, as column_2 shows, and the byte order
  // mark stays in the first name.
  const Case cases[] = {
      {"a,b\n", C{{"a", "VARCHAR"}, {"b", "VARCHAR"}}, {}},
      {"a,b\n,x\n ,y\n", C{{"a", "BIGINT"}, {"b", "VARCHAR"}}, {{Value(), Value("x")}, {Value(), Value("y")}}},
      {"flag\n0\n1\n", C{{"flag", "BIGINT"}}, {{Value(int64_t{0})}, {Value(int64_t{1})}}},
      {"ok\nt\nF\nTRUE\n", C{{"ok", "BOOLEAN"}}, {{Value(true)}, {Value(false)}, {Value(true)}}},
      {"n\n1\n2.5\n", C{{"n", "DOUBLE"}}, {{Value(1.0)}, {Value(2.5)}}},
      {"d\n2024-01-31\n", C{{"d", "TIMESTAMP"}}, {{Value("2024-01-31T00:00:00Z")}}},
      {"\xEF\xBB\xBFid, ,id\r\n1, x ,2\r\n", C{{"\xEF\xBB\xBFid", "BIGINT"}, {"column_2", "VARCHAR"}, {"id", "BIGINT"}},
       {{Value(int64_t{1}), Value("x"), Value(int64_t{2})}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = dir.Sub("t" + std::to_string(i++) + ".csv");
    WriteFileOrDie(p, c.content);
    auto got = streamAll(p);
    ASSERT_TRUE(got) << got.error().text() << "\n" << c.content;
    EXPECT_EQ(got->columns, c.columns) << c.content;
    ASSERT_EQ(got->rows.size(), c.rows.size()) << c.content;
    for (size_t r = 0; r < c.rows.size(); ++r) {
      EXPECT_EQ(got->rows[r], c.rows[r]) << c.content << " row " << r;
      // Compares which kind of value is stored as well, so an integer 1 cannot pass for a double
      // 1.0 whatever equality says.
      for (size_t k = 0; k < c.rows[r].size(); ++k) {
        EXPECT_EQ(got->rows[r][k].storage().index(), c.rows[r][k].storage().index()) << c.content;
      }
    }
  }
}

TEST(CsvSource, ReaderFailuresComeBackAsTheyAre) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("ragged.csv"), "a,b\n1,2\n3\n");
  WriteFileOrDie(dir.Sub("empty.csv"), "");
  // These failures come from streamCSVData itself, in the first pass, before a caller has been
  // given any row.
  auto ragged = streamCSVData({}, dir.Sub("ragged.csv"));
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().text(), "CSV 第 3 行: 有 1 个字段，与第一条记录的 2 个不同");
  auto empty = streamCSVData({}, dir.Sub("empty.csv"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "CSV 文件为空");
  auto missing = streamCSVData({}, dir.Sub("none.csv"));
  // Only the kind of error is checked here, so callers can tell a missing file from a malformed
  // one.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(CsvSource, AFileChangedBetweenThePassesFails) {
  TempDir dir;
  const std::string p = dir.Sub("grow.csv");
  WriteFileOrDie(p, "a\n1\n2\n");
  auto data = streamCSVData({}, p);
  ASSERT_TRUE(data) << data.error().text();
  // Appends after the first pass has settled the columns and before the second begins.
  ASSERT_TRUE(RunShell("printf '3\\n' >> '" + p + "'").ok());
  auto st = data->stream([](const ValueList&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "CSV 在同步期间发生变化，请重试");
  EXPECT_TRUE(data->close());

  // A change during the second pass is seen at its end.
  WriteFileOrDie(p, "a\n1\n2\n");
  auto again = streamCSVData({}, p);
  ASSERT_TRUE(again);
  int seen = 0;
  st = again->stream([&](const ValueList&) -> Status {
    // The callback appends once and still returns Ok, so the failure must come from the source's
    // own check. By then it has already handed out rows: a consumer may not treat them as final
    // until stream() succeeds.
    if (++seen == 1) {
      if (!RunShell("printf '9\\n' >> '" + p + "'").ok()) return Fail("append failed");
    }
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "CSV 在同步期间发生变化，请重试");
}

TEST(CsvSource, CancellationStopsWithinOneRowAndCallbackFailuresStop) {
  TempDir dir;
  std::string content = "n\n";
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + "\n";
  WriteFileOrDie(dir.Sub("n.csv"), content);
  std::stop_source stop;
  // The token given here also governs the later stream() call, which takes none of its own.
  auto data = streamCSVData(CancelToken(stop.get_token()), dir.Sub("n.csv"));
  ASSERT_TRUE(data);
  int rows = 0;
  auto st = data->stream([&](const ValueList&) -> Status {
    // The third call asks for the stop but returns Ok. A count of exactly 3 then shows that the
    // token is looked at before a fourth row is delivered.
    if (++rows == 3) stop.request_stop();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCancelled(st.error()));
  EXPECT_EQ(rows, 3);
  EXPECT_TRUE(data->close());
  // Closing a second time succeeds as well, so cleanup code need not track whether it already ran.
  EXPECT_TRUE(data->close());

  auto second = streamCSVData({}, dir.Sub("n.csv"));
  ASSERT_TRUE(second);
  // An error from the callback ends the stream and comes back with its text unchanged.
  st = second->stream([](const ValueList&) -> Status { return Fail("sink full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sink full");
}

}  // namespace
}  // namespace quarnel::data_bridge
