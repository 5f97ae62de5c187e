// Source files as the user has them, synced into datasets through the service and read back
// from the dataset file by the independent DuckDB reader: CSV files with every kind of line
// end, and the refusal of a header whose column name holds a line end, both in the source
// test and in the sync; workbooks written by python3-openpyxl with durations in elapsed-time
// formats, custom and built-in, in both date systems.
#include <gtest/gtest.h>

#include "data_bridge/data_bridge_error.h"
#include "data_bridge/dataset_fixture.h"

namespace quarnel::data_bridge {
namespace {

class SourceFileSyncTest : public DatasetTest {};

TEST_F(SourceFileSyncTest, CSVLineEndsOfEveryKindSyncTheSameRows) {
  REQUIRE_COMPONENT(missingReaders());
  struct Case {
    std::string name;
    std::string content;
    std::string rows;  // the dataset's rows as the reader gives them
  };
  const Case cases[] = {
      {"lf", "id,name\n1,x\n2,y\n", R"([["1","x"],["2","y"]])"},
      {"crlf", "id,name\r\n1,x\r\n2,y\r\n", R"([["1","x"],["2","y"]])"},
      {"cr", "id,name\r1,x\r2,y\r", R"([["1","x"],["2","y"]])"},
      {"cr-no-end", "id,name\r1,x\r2,y", R"([["1","x"],["2","y"]])"},
      {"mixed", "id,name\r1,x\n\r\r2,y\r\n", R"([["1","x"],["2","y"]])"},
      // Inside quotes a carriage return alone stays in the value; a pair is a line feed.
      {"quoted", "id,name\r1,\"x\ry\"\r2,\"p\r\nq\"\r", R"([["1","x\ry"],["2","p\nq"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = csvSource(c.name, c.content);
    auto job = sync({.SourceID = src, .DatasetID = c.name});
    ASSERT_EQ(job.Status, "completed") << job.Error;
    EXPECT_EQ(job.RowsSynced, 2);
    auto d = svc_->datasetByID(c.name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"id", "BIGINT"}, {"name", "VARCHAR"}}));
    auto r = readDuck(*d, "SELECT id, name FROM snapshot ORDER BY id");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.names, (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(r.rows.dump(), c.rows);
  }
}

TEST_F(SourceFileSyncTest, CSVHeaderWithALineEndInAColumnNameIsRefused) {
  REQUIRE_COMPONENT(missingReaders());
  struct Case {
    std::string name;
    std::string content;
    int column;
  };
  const Case cases[] = {
      {"lf-in-first", "\"a\nb\",c\n1,2\n", 1},
      {"cr-in-second", "a,\"b\rc\"\r1,2\r", 2},
      {"crlf-in-third", "a,b,\" c\r\nd \"\r\n1,2,3\r\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        "CSV 表头第 " + std::to_string(c.column) + " 列的列名含有换行符，请去掉列名中的换行后重试";
    const std::string src = csvSource(c.name, c.content);
    auto stored = svc_->sourceByID(src);
    ASSERT_TRUE(stored) << stored.error().text();

    auto tested = svc_->TestSource(stored->source);
    ASSERT_FALSE(tested.result);
    EXPECT_EQ(tested.result.error().code(), kDataSourceInvalid);
    EXPECT_EQ(dataBridgeErrorMessage(tested.result.error()), message);
    EXPECT_EQ(tested.source.LastStatus, "failed");
    EXPECT_EQ(tested.source.LastError, std::string(kDataSourceInvalid) + ": " + message);

    auto job = sync({.SourceID = src, .DatasetID = c.name});
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Error, std::string(kDataSourceInvalid) + ": " + message);
    EXPECT_EQ(job.RowsSynced, 0);
    auto after = svc_->sourceByID(src);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->source.LastStatus, "failed");
    EXPECT_EQ(after->source.LastError, job.Error);
  }
  // Line ends at the ends of a quoted name are trimmed away with the other white space.
  const std::string src = csvSource("trimmed", "\"\r\nid\n\",name\n1,x\n");
  auto job = sync({.SourceID = src, .DatasetID = "trimmed"});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  EXPECT_EQ(svc_->datasetByID("trimmed")->Schema,
            (std::vector<DataBridgeColumn>{{"id", "BIGINT"}, {"name", "VARCHAR"}}));
}

// Writes one workbook with a sheet "Durations": a label and the same value under a custom
// "[h]:mm:ss" code (openpyxl writes that code as the built-in 46, so the test writes
// "[hh]:mm:ss" and then edits the stored code) and the built-in formats 46, 45 and 47.
constexpr const char* kDurationsBook = R"PY(
import sys, zipfile, openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
path, mac = sys.argv[1], sys.argv[2] == '1904'
wb = openpyxl.Workbook()
if mac:
    wb.epoch = CALENDAR_MAC_1904
ws = wb.active; ws.title = 'Durations'
ws.append(['label', 'custom', 'builtin46', 'builtin45', 'builtin47'])
for label, v in [('30h', 1.25), ('zero', 0), ('negative', -1.25), ('two days', 2 + 754.2 / 86400)]:
    ws.append([label, v, v, v, v])
    for col, code in [(2, '[hh]:mm:ss'), (3, '[h]:mm:ss'), (4, 'mm:ss'), (5, 'mmss.0')]:
        ws.cell(row=ws.max_row, column=col).number_format = code
wb.save(path + '.tmp')
zin = zipfile.ZipFile(path + '.tmp')
zout = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename == 'xl/styles.xml':
        for want in [b'formatCode="[hh]:mm:ss"', b'numFmtId="46"', b'numFmtId="45"', b'numFmtId="47"']:
            assert want in data, want
        assert data.count(b'<numFmt ') == 1
        data = data.replace(b'formatCode="[hh]:mm:ss"', b'formatCode="[h]:mm:ss"')
    zout.writestr(item, data)
zout.close()
)PY";

TEST_F(SourceFileSyncTest, WorkbookDurationsInElapsedTimeFormats) {
  REQUIRE_COMPONENT(missingReaders());
  REQUIRE_COMPONENT(missingOpenpyxl());
  quarnel::testing::WriteFileOrDie(files_.Sub("durations.py"), kDurationsBook);
  struct Case {
    std::string system;
    std::string rows;  // ordered by label
  };
  const Case cases[] = {
      {"1900", R"([["30h","30:00:00","30:00:00","00:00","00:00.0"],)"
               R"(["negative","-1.25","-1.25","-1.25","-1.25"],)"
               R"(["two days","48:12:34","48:12:34","12:34","12:34.2"],)"
               R"(["zero","0:00:00","0:00:00","00:00","00:00.0"]])"},
      {"1904", R"([["30h","30:00:00","30:00:00","00:00","00:00.0"],)"
               R"(["negative","-30:00:00","-30:00:00","-1.25","-1.25"],)"
               R"(["two days","48:12:34","48:12:34","12:34","12:34.2"],)"
               R"(["zero","0:00:00","0:00:00","00:00","00:00.0"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    const std::string book = files_.Sub("durations-" + c.system + ".xlsx");
    auto wrote = quarnel::testing::RunShell("/usr/bin/python3 " + datasetsShellQuote(files_.Sub("durations.py")) + " " +
                                                datasetsShellQuote(book) + " " + c.system,
                                            quarnel::testing::ShellErrors::kCombine);
    ASSERT_TRUE(wrote.ok()) << wrote.output;
    DataBridgeSource s;
    s.Name = "durations " + c.system;
    s.SourceType = "excel";
    s.Config.Path = book;
    s.Config.Worksheet = "Durations";
    auto saved = svc_->SaveSource(s);
    ASSERT_TRUE(saved) << saved.error().text();
    const std::string id = "durations-" + c.system;
    auto job = sync({.SourceID = saved->SourceID, .DatasetID = id});
    ASSERT_EQ(job.Status, "completed") << job.Error;
    EXPECT_EQ(job.RowsSynced, 4);
    auto d = svc_->datasetByID(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"label", "VARCHAR"},
                                                        {"custom", "VARCHAR"},
                                                        {"builtin46", "VARCHAR"},
                                                        {"builtin45", "VARCHAR"},
                                                        {"builtin47", "VARCHAR"}}));
    auto r = readDuck(*d, "SELECT * FROM snapshot ORDER BY label");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows.dump(), c.rows);
  }
}

}  // namespace
}  // namespace quarnel::data_bridge
