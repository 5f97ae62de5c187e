// A CSV source read in parts by several threads gives what the one reader of the whole file
// gives: the same column types, the same rows in the same order, and the same failures with
// the same line numbers, wherever the parts are cut (also inside quoted fields that span
// lines, and between a carriage return and the line feed after it).
#include <gtest/gtest.h>

#include "base/files.h"
#include "data_bridge/source_readers.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

struct Outcome {
  std::string error;  // of the typing pass or of the stream; empty when both succeeded
  std::vector<DataBridgeColumn> columns;
  std::vector<ValueList> rows;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Value& v) { return std::to_string(v.storage().index()) + ":" + defaultText(v); }

std::string describe(const Outcome& o) {
  std::string out = "error=" + o.error + "\n";
  for (const auto& c : o.columns) out += c.name + " " + c.type + "\n";
  for (const auto& r : o.rows) {
    for (const auto& v : r) out += describe(v) + " | ";
    out += "\n";
  }
  return out;
}

Outcome readWith(const std::string& path, const CsvPartsOptions& options, bool typed) {
  Outcome out;
  auto data = streamCSVData({}, path, options);
  if (!data) {
    out.error = data.error().text();
    return out;
  }
  out.columns = data->columns;
  auto st = (typed ? data->typedStream : data->stream)([&](const ValueList& row) -> Status {
    out.rows.push_back(row);
    return Ok();
  });
  EXPECT_TRUE(data->close());
  if (!st) out.error = st.error().text();
  return out;
}

// Compares the kinds too: 1 and 1.0 are equal Values, but not the same cell.
void expectSame(const Outcome& serial, const Outcome& parts, const std::string& what) {
  EXPECT_EQ(describe(parts), describe(serial)) << what;
}

const CsvPartsOptions kSerial{.minBytes = INT64_MAX};

TEST(CsvParts, EveryCutGivesTheSerialReadersRowsAndFailures) {
  TempDir dir;
  const std::string cells =
      "1,name 1,0.25,true,2024-01-31,+7,\n"
      "2, spaced ,1e3,F,2024-02-01 08:30:00.75,-8, x \n";
  const std::string files[] = {
      // Every kind of cell, blank lines, and CRLF, CR and LF line ends mixed.
      "id,name,amount,ok,at,signed,note\n" + cells + "\n\n" + cells + "3,c,inf,t,2024-02-01T08:30:00+08:00,0,\r\n"
          "4,d,NaN,FALSE,2024-03-01T00:00:00Z,9,y\r5,e,2,1,2024-03-02,1,z\n",
      // Quoted fields with commas, doubled quotes and line ends inside.
      "k,v\n\"a,b\",\"say \"\"hi\"\"\"\n\"multi\nline\nvalue\",2\n\"x\r\ny\",3\n\"\",\"\"\n" + std::string(40, 'q') +
          ",\"" + std::string(30, '\n') + "\"\n",
      // A column that stops being an integer late, one that stops being a time late, a
      // boolean column with 0/1 that stays BIGINT, an integer beyond 64 bits (a DOUBLE).
      "a,b,c,d\n1,2024-01-01,0,1\n2,2024-01-02,1,2\n3,2024-01-03,1,99999999999999999999\n3.5,soon,0,4\n",
      // Failures late in the file: a bare quote, a stray quote after a closing one, a record
      // with too many fields, one with too few, a quoted field open at the end.
      "a,b\n1,2\n3,4\n5,6\n7,x\"y\n8,9\n",
      "a,b\n1,2\n3,4\n\"5\"x,6\n",
      "a,b\n1,2\n\"3\n\",4\n5,6,7\n",
      "a,b\n1,2\n3,4\n5\n",
      "a,b\n1,2\n3,\"open\nstill\n",
      // A lone carriage return ends records too; a cut never falls between CR and LF.
      "a,b\r1,2\r\n3,4\r5,\"6\r\n7\"\r\n",
  };
  int i = 0;
  for (const auto& content : files) {
    const std::string p = dir.Sub("f" + std::to_string(i++) + ".csv");
    WriteFileOrDie(p, content);
    const Outcome serial = readWith(p, kSerial, false);
    for (bool typed : {false, true}) {
      const Outcome serialTyped = readWith(p, kSerial, typed);
      for (int64_t partBytes : {1, 2, 3, 5, 8, 13, 64}) {
        for (unsigned workers : {1u, 3u}) {
          const Outcome parts = readWith(p, {.minBytes = 0, .partBytes = partBytes, .workers = workers}, typed);
          expectSame(serialTyped, parts,
                     content + "\npart bytes " + std::to_string(partBytes) + ", workers " + std::to_string(workers) +
                         (typed ? ", typed" : ""));
        }
      }
    }
    // The typed stream differs from the plain one only in how times are handed over.
    const Outcome typed = readWith(p, kSerial, true);
    ASSERT_EQ(typed.rows.size(), serial.rows.size());
    for (size_t r = 0; r < typed.rows.size(); ++r) {
      for (size_t c = 0; c < typed.rows[r].size(); ++c) {
        const Value& t = typed.rows[r][c];
        EXPECT_EQ(describe(t.get<TimeValue>() ? Value(defaultText(t)) : t), describe(serial.rows[r][c])) << content;
      }
    }
  }
}

TEST(CsvParts, ALargeFileIsTypedAndStreamedInPartsLikeTheSerialReader) {
  TempDir dir;
  const std::string p = dir.Sub("big.csv");
  // 200,000 rows with quoted multi-line notes every 97th row; a row 150,000 holds a time
  // that is no time, so the column ends as VARCHAR only at the very end of the typing.
  ASSERT_TRUE(RunShell("/usr/bin/python3 - '" + p +
                       "' <<'PY'\n"
                       "import sys\n"
                       "with open(sys.argv[1], 'w', newline='') as f:\n"
                       "    f.write('id,note,at\\n')\n"
                       "    for i in range(200000):\n"
                       "        note = f'\"line {i}\\nnext, \"\"q\"\"\"' if i % 97 == 0 else f'n{i}'\n"
                       "        at = 'later' if i == 150000 else f'2024-01-{i % 28 + 1:02d}T08:00:00Z'\n"
                       "        f.write(f'{i},{note},{at}\\r\\n')\n"
                       "PY")
                  .ok());
  const Outcome serial = readWith(p, kSerial, false);
  ASSERT_EQ(serial.error, "");
  ASSERT_EQ(serial.rows.size(), 200000u);
  EXPECT_EQ(serial.columns, (std::vector<DataBridgeColumn>{{"id", "BIGINT"}, {"note", "VARCHAR"}, {"at", "VARCHAR"}}));
  const Outcome parts = readWith(p, {.minBytes = 0, .partBytes = 64 << 10, .workers = 4}, false);
  EXPECT_TRUE(parts == serial);

  // The same file with a ragged record near its end fails with the serial reader's line.
  ASSERT_TRUE(RunShell("printf '1,2\\n' >> '" + p + "'").ok());
  const Outcome ragged = readWith(p, {.minBytes = 0, .partBytes = 64 << 10, .workers = 4}, false);
  EXPECT_EQ(ragged.error, readWith(p, kSerial, false).error);
  EXPECT_EQ(ragged.error, "CSV 第 202064 行: 有 2 个字段，与第一条记录的 3 个不同");
}

TEST(CsvParts, CancellationAndCallbackFailuresStopThePartedStream) {
  TempDir dir;
  std::string content = "n\n";
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + "\n";
  WriteFileOrDie(dir.Sub("n.csv"), content);
  const CsvPartsOptions options{.minBytes = 0, .partBytes = 512, .workers = 3};
  std::stop_source stop;
  auto data = streamCSVData(CancelToken(stop.get_token()), dir.Sub("n.csv"), options);
  ASSERT_TRUE(data) << data.error().text();
  int rows = 0;
  auto st = data->stream([&](const ValueList&) -> Status {
    if (++rows == 3000) stop.request_stop();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCancelled(st.error()));
  EXPECT_EQ(rows, 3000);
  EXPECT_TRUE(data->close());

  auto second = streamCSVData({}, dir.Sub("n.csv"), options);
  ASSERT_TRUE(second);
  rows = 0;
  st = second->stream([&](const ValueList&) -> Status { return ++rows == 5000 ? Fail("sink full") : Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sink full");
  EXPECT_EQ(rows, 5000);
}

}  // namespace
}  // namespace quarnel::data_bridge
