// The workbook reader and the Excel source against workbooks written by python3-openpyxl,
// with zipfile edits for what openpyxl does not write (shared and rich strings, a cached
// formula value, a workbook without sheets) and for hostile archives.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/dataset_fixture.h"
#include "data_bridge/source_readers.h"
#include "data_bridge/xlsx_reader.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// An absolute path, so PATH does not choose the interpreter that runs the script below.
constexpr const char* kPython = "/usr/bin/python3";

// Writes every fixture workbook into the folder.
constexpr const char* kFixtures = R"PY(
import sys, re, zipfile, datetime, openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
d = sys.argv[1]
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'

def edit(src, dst, changes=None, add=None):
    zin = zipfile.ZipFile(src)
    zout = zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED)
    for item in zin.infolist():
        data = zin.read(item.filename)
        if changes and item.filename in changes:
            data = changes[item.filename](data.decode()).encode()
        zout.writestr(item.filename, data)
    for name, data in (add or {}).items():
        zout.writestr(name, data)
    zout.close()

# The data sheet: blank rows between data rows, blank rows (styled empty cells) after them.
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
ws.append(['id', 'name', 'amount', 'when', 'ok', 'err'])
ws.append([1, 'alpha', 1.5, datetime.date(2024, 1, 31), True, '#N/A'])
ws.append([])
ws.append([3, ' gamma ', 2, datetime.date(2024, 2, 1), False, None])
ws.cell(row=6, column=1).number_format = '0.00'
ws.cell(row=7, column=2).number_format = '0.00'
other = wb.create_sheet('Other'); other.append(['x']); other.append(['y'])
wb.save(d + '/data.xlsx')

# Number formats, one value per row of column A.
wb = openpyxl.Workbook(); ws = wb.active
cases = [(1234.5, '#,##0'), (0.256, '0.0%'), (1234.5678, '0.00'), (45322, 'mm-dd-yy'),
         (datetime.datetime(2024, 1, 31, 8, 30), 'yyyy-mm-dd hh:mm:ss'), (0.5, 'h:mm:ss'),
         (datetime.date(2024, 1, 31), 'dd/mm/yyyy'), (12345678901, 'General'), (0.1, 'General'),
         (-1234.5, '#,##0.00'), (1234.5, '0.00E+00'), (42, '@'), (datetime.datetime(2024, 1, 31, 20, 5), 'h:mm AM/PM')]
for i, (v, f) in enumerate(cases, start=1):
    c = ws.cell(row=i, column=1, value=v); c.number_format = f
wb.save(d + '/formats.xlsx')

# The 1904 date system.
wb = openpyxl.Workbook(); wb.epoch = CALENDAR_MAC_1904; ws = wb.active
ws.append(['d']); ws.append([datetime.date(2024, 1, 31)])
wb.save(d + '/mac.xlsx')

# Shared and rich strings and a cached formula value.
wb = openpyxl.Workbook(); ws = wb.active
ws.append(['k', 'v']); ws.append(['S0', '=1+1']); ws.append(['S1', 'inline'])
wb.save(d + '/plain.xlsx')
def shared(xml):
    xml = re.sub(r'<c r="A(\d)" t="inlineStr"><is><t>S(\d)</t></is></c>', r'<c r="A\1" t="s"><v>\2</v></c>', xml)
    return xml.replace('<f>1+1</f><v></v>', '<f>1+1</f><v>2</v>').replace('<f>1+1</f><v/>', '<f>1+1</f><v>2</v>')
def rels(xml):
    return xml.replace('</Relationships>', '<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
sst = ('<sst ' + NS + ' count="2" uniqueCount="2"><si><t xml:space="preserve"> shared one </t></si>'
       '<si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh sb="0" eb="1"><t>X</t></rPh></si></sst>')
edit(d + '/plain.xlsx', d + '/strings.xlsx', {'xl/worksheets/sheet1.xml': shared, 'xl/_rels/workbook.xml.rels': rels},
     {'xl/sharedStrings.xml': sst})

# No sheets at all.
edit(d + '/plain.xlsx', d + '/nosheets.xlsx', {'xl/workbook.xml': lambda x: re.sub(r'<sheet [^>]*/>', '', x)})

# An empty sheet, and a blank header row over data rows.
openpyxl.Workbook().save(d + '/empty.xlsx')
wb = openpyxl.Workbook(); ws = wb.active
ws.cell(row=1, column=1).number_format = '0.00'
ws.cell(row=2, column=1, value='a'); ws.cell(row=3, column=1, value='b')
wb.save(d + '/blankheader.xlsx')

# A sheet that inflates far beyond its stored size, and one with a document type declaration.
edit(d + '/plain.xlsx', d + '/bomb.xlsx',
     {'xl/worksheets/sheet1.xml': lambda x: '<worksheet ' + NS + '><sheetData>' + ' ' * 20000000 + '</sheetData></worksheet>'})
edit(d + '/plain.xlsx', d + '/dtd.xlsx',
     {'xl/worksheets/sheet1.xml': lambda x: '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "boom">]><worksheet ' + NS +
      '><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&a;</t></is></c></row></sheetData></worksheet>'})
)PY";

// The workbooks are built once for the suite and shared by the tests, which read them and never
// write them. dir_ stays null when openpyxl is missing, and file() dereferences it, so no test
// body may run in that case; SetUp hands the same reason text to REQUIRE_COMPONENT before each
// test for that purpose.
class ExcelSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!missingOpenpyxl().empty()) return;
    dir_ = new TempDir();
    // The script lands in the folder it fills: its first argument, d in the Python text, is this
    // same directory.
    WriteFileOrDie(dir_->Sub("fixtures.py"), kFixtures);
    // The single quotes keep a folder name with spaces together as one argument. Errors are
    // combined into the output so that a Python traceback can show up in the assertion below.
    auto r = RunShell(std::string(kPython) + " '" + dir_->Sub("fixtures.py") + "' '" + dir_->path() + "'",
                      quarnel::testing::ShellErrors::kCombine);
    ASSERT_TRUE(r.ok()) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Back to null, so that a repeated run of the suite in one process starts from the same state
    // as the first.
    dir_ = nullptr;
  }
  void SetUp() override { REQUIRE_COMPONENT(missingOpenpyxl()); }
  static std::string file(const std::string& name) { return dir_->Sub(name); }

  // Every row's cells of a sheet as the reader gives them.
  static std::vector<std::vector<std::string>> sheetRows(const std::string& name, const std::string& sheet = "") {
    auto wb = XlsxWorkbook::Open(file(name));
    // A function that returns a value cannot use ASSERT, so each failure is recorded with EXPECT
    // and followed by an explicit return. The caller then sees an empty list and fails its own
    // comparison too.
    EXPECT_TRUE(wb) << wb.error().text();
    if (!wb) return {};
    // An empty name picks the first sheet. at(0) throws when the workbook has no sheets, so
    // nosheets.xlsx must not go through this helper.
    auto rows = (*wb)->Rows(sheet.empty() ? (*wb)->SheetNames().at(0) : sheet);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return {};
    std::vector<std::vector<std::string>> out;
    for (;;) {
      // Next has three outcomes: an error, false at the end of the sheet, or true with the row
      // ready in Cells(). An error ends the loop and keeps the rows read so far.
      auto more = (*rows)->Next();
      EXPECT_TRUE(more) << more.error().text();
      if (!more || !*more) break;
      out.push_back((*rows)->Cells());
    }
    return out;
  }

  static TempDir* dir_;
};

TempDir* ExcelSourceTest::dir_ = nullptr;

// What a fully drained source gave, copied out so that the tests can compare it after the source
// is closed.
struct ExcelSourceStreamed {
  std::vector<DataBridgeColumn> columns;
  std::vector<ValueList> rows;
};

// Opens the sheet as the service's Excel source, drains it and closes it. A failure at any of the
// three steps becomes the result, and the rows collected until then are dropped.
Result<ExcelSourceStreamed> excelSourceStreamAll(const std::string& path, const std::string& sheet = "") {
  auto data = streamExcelData({}, path, sheet);
  if (!data) return Fail(data.error());
  ExcelSourceStreamed out;
  out.columns = data->columns;
  auto st = data->stream([&](const ValueList& row) -> Status {
    out.rows.push_back(row);
    return Ok();
  });
  // Closed before either status is looked at, so a failed stream does not leave the source open.
  // When both fail, the stream's error is the one reported, since it came first.
  auto closed = data->close();
  if (!st) return Fail(st.error());
  if (!closed) return Fail(closed.error());
  return out;
}

TEST_F(ExcelSourceTest, StreamsTypedColumnsWithBlankRowsBetweenAndNoneAfter) {
  auto got = excelSourceStreamAll(file("data.xlsx"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->columns, (std::vector<DataBridgeColumn>{{"id", "BIGINT"},
                                                         {"name", "VARCHAR"},
                                                         {"amount", "DOUBLE"},
                                                         {"when", "TIMESTAMP"},
                                                         {"ok", "BOOLEAN"},
                                                         {"err", "VARCHAR"}}));
  // Sheet rows 2 to 4. The blank row 3 counts because data follows it; rows 6 and 7 hold nothing
  // but styled empty cells and give no rows.
  ASSERT_EQ(got->rows.size(), 3u);
  EXPECT_EQ(got->rows[0], (ValueList{int64_t{1}, "alpha", 1.5, "2024-01-31T00:00:00Z", true, "#N/A"}));
  // Six default values: a blank row in the middle keeps the full width of the header, with each
  // cell null.
  EXPECT_EQ(got->rows[1], ValueList(6));
  // The source trims text, so ' gamma ' loses its spaces. The 2 comes as 2.0 because its column is
  // DOUBLE, and the missing err cell is null.
  EXPECT_EQ(got->rows[2], (ValueList{int64_t{3}, "gamma", 2.0, "2024-02-01T00:00:00Z", false, Value()}));
  // get returns a null pointer when another type is held. These two lines pin the stored type
  // itself, so the test does not rest on how Value compares an integer with a double.
  EXPECT_NE(got->rows[0][0].get<int64_t>(), nullptr);
  EXPECT_NE(got->rows[2][2].get<double>(), nullptr);

  // The sheet is found although the given name has spaces around it. Its first row, x, is taken as
  // the header, which leaves y as the single data row.
  auto other = excelSourceStreamAll(file("data.xlsx"), " Other ");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->columns, (std::vector<DataBridgeColumn>{{"x", "VARCHAR"}}));
  ASSERT_EQ(other->rows.size(), 1u);
  EXPECT_EQ(other->rows[0], (ValueList{"y"}));
}

// The reader hands out cells as displayed text, so each number is checked together with its
// format. Expected texts stand in the order of the cases list in the script.
TEST_F(ExcelSourceTest, DisplayedTextsOfNumberFormats) {
  const auto rows = sheetRows("formats.xlsx");
  std::vector<std::string> texts;
  // A row without cells becomes an empty text, so it shows up as a mismatch at its position
  // instead of an out-of-range access.
  for (const auto& r : rows) texts.push_back(r.empty() ? "" : r[0]);
  // Not every format is followed literally. The built-in date mm-dd-yy comes out as 2024-01-31 and
  // the built-in h:mm AM/PM as 20:05:00, while the custom dd/mm/yyyy keeps its own order. 1234.5
  // under #,##0 rounds up to 1,235.
  EXPECT_EQ(texts, (std::vector<std::string>{"1,235", "25.6%", "1234.57", "2024-01-31", "2024-01-31 08:30:00",
                                             "12:00:00", "31/01/2024", "12345678901", "0.1", "-1,234.50",
                                             "1.23E+03", "42", "20:05:00"}));
  // The same day has a serial number 1462 lower in the 1904 system, 43860 instead of 45322.
  // Reading it without the workbook's date flag would give a day four years too early.
  EXPECT_EQ(sheetRows("mac.xlsx"), (std::vector<std::vector<std::string>>{{"d"}, {"2024-01-31"}}));
}

TEST_F(ExcelSourceTest, SharedRichAndInlineStringsAndCachedFormulaValues) {
  // Shared string 0 keeps its outer spaces here. Shared string 1 is rich text: its runs 'ri' and
  // 'ch' join to rich, and the phonetic X is left out. The cell with =1+1 shows its cached value
  // 2.
  EXPECT_EQ(sheetRows("strings.xlsx"),
            (std::vector<std::vector<std::string>>{{"k", "v"}, {" shared one ", "2"}, {"rich", "inline"}}));
  // The source trims what the reader left alone, so " shared one " loses its spaces. Column v
  // mixes 2 with inline and is therefore VARCHAR, which keeps "2" a text.
  auto got = excelSourceStreamAll(file("strings.xlsx"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->columns, (std::vector<DataBridgeColumn>{{"k", "VARCHAR"}, {"v", "VARCHAR"}}));
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(got->rows[0], (ValueList{"shared one", "2"}));
}

// Three refusals with separate messages: no sheet in the workbook, a sheet without rows, and a
// name that matches no sheet, which is repeated in the message.
TEST_F(ExcelSourceTest, SheetsThatGiveNothing) {
  auto none = streamExcelData({}, file("nosheets.xlsx"), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Excel 中没有工作表");
  auto empty = streamExcelData({}, file("empty.xlsx"), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "工作表为空");
  auto unknown = streamExcelData({}, file("data.xlsx"), "Nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Excel 工作表不存在: Nope");

  // A blank header row over data rows gives no columns.
  auto blank = streamExcelData({}, file("blankheader.xlsx"), "");
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_TRUE(blank->columns.empty());
  // Closing works on a source whose stream was never run.
  EXPECT_TRUE(blank->close());
}

TEST_F(ExcelSourceTest, HostileArchivesAreRefused) {
  auto bomb = XlsxWorkbook::Open(file("bomb.xlsx"));
  // Opening succeeds: the size limit strikes when the sheet itself is read. Its 20,000,000 spaces
  // deflate to a small entry, so the stored size alone gives no hint.
  ASSERT_TRUE(bomb) << bomb.error().text();
  auto rows = (*bomb)->Rows("Sheet");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Excel 文件过大或已损坏");

  // The declaration is reason enough to refuse the sheet; the cell is not read with its entity
  // expanded to boom.
  auto dtd = streamExcelData({}, file("dtd.xlsx"), "");
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().text(), "Excel 工作表包含不支持的文档类型声明");

  TempDir dir;
  WriteFileOrDie(dir.Sub("not.xlsx"), "id,name\n1,x\n");
  auto notZip = XlsxWorkbook::Open(dir.Sub("not.xlsx"));
  ASSERT_FALSE(notZip);
  // The opening words are pinned and the detail after them is left open.
  EXPECT_TRUE(HasPrefix(notZip.error().text(), "zip: ")) << notZip.error().text();
}

TEST_F(ExcelSourceTest, CancellationStopsTheStream) {
  std::stop_source stop;
  auto data = streamExcelData(CancelToken(stop.get_token()), file("data.xlsx"), "");
  ASSERT_TRUE(data) << data.error().text();
  int rows = 0;
  // The callback asks for the stop during the first of three rows and still returns Ok, so the
  // error must come from the stream's own check of the token. A count of 1 shows that the check
  // comes before the second row is delivered.
  auto st = data->stream([&](const ValueList&) -> Status {
    ++rows;
    stop.request_stop();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCancelled(st.error()));
  EXPECT_EQ(rows, 1);
  // A cancelled source still has to be closed, and closing it reports success.
  EXPECT_TRUE(data->close());
}

TEST_F(ExcelSourceTest, ConnectionTestsOfWorkbooks) {
  TempDir base, home;
  // HOME is redirected before the service is made, so that nothing the service looks up there
  // touches the real home folder.
  quarnel::testing::ScopedEnv homeEnv("HOME", home.path());
  auto svc = NewDataBridgeService(base.path(), std::make_shared<const BridgeSealingSecret>(SecretStore(home.Sub("s"))),
                                  nullptr, nullptr);
  ASSERT_TRUE(svc) << svc.error().text();
  // File name and the expected start of the error; an empty text means that the test of the source
  // must succeed. For the missing file just "open" is pinned, as the rest depends on the path and
  // the system.
  const std::pair<const char*, const char*> cases[] = {
      {"data.xlsx", ""}, {"nosheets.xlsx", "Excel 中没有可用工作表"}, {"empty.xlsx", "工作表为空"},
      {"missing.xlsx", "open"}};
  for (const auto& [name, error] : cases) {
    DataBridgeSource s;
    s.Name = "book";
    s.SourceType = "Excel";
    s.Config.Path = file(name);
    // The answer holds both the outcome and a source whose LastStatus follows it: ready on
    // success, failed otherwise.
    auto t = (*svc)->TestSource(s);
    if (std::string(error).empty()) {
      EXPECT_TRUE(t.result) << name << ": " << t.result.error().text();
      EXPECT_EQ(t.source.LastStatus, "ready");
    } else {
      ASSERT_FALSE(t.result) << name;
      EXPECT_TRUE(HasPrefix(t.result.error().text(), error)) << t.result.error().text();
      EXPECT_EQ(t.source.LastStatus, "failed");
    }
  }
}

// Needs no workbook and so no fixture: the formatter is called directly and this test also runs
// where openpyxl is missing.
TEST(XlsxNumberFormat, RulesOfTheDisplayedText) {
  struct Case {
    double v;
    int id;
    std::string code;
    bool mac;
    std::string want;
  };
  // Some traces: 2 + 754.2 / 86400 is two days, 12 minutes and 34.2 seconds, so format 46 gives
  // 48:12:34. 59.96 seconds in tenths rounds to 60.0 and must carry into the minutes, 01:00.0. The
  // trailing comma of #,##0, divides by a thousand, so 1234567 shows as 1,235. 3e6 lies past
  // 2958465, the serial of 9999-12-31, and stays a plain number.
  const Case cases[] = {
      {3, 0, "", false, "3"},
      {-0.25, 0, "", false, "-0.25"},
      {1e20, 0, "", false, "1e+20"},
      {1234.5, 1, "", false, "1235"},
      {1234.5, 2, "", false, "1234.50"},
      {1234567, 3, "", false, "1,234,567"},
      {-1234.5, 4, "", false, "-1,234.50"},
      {0.5, 9, "", false, "50%"},
      {0.12345, 10, "", false, "12.35%"},
      {0.000123, 11, "", false, "1.23E-04"},
      {45322, 14, "", false, "2024-01-31"},
      {45322.5, 22, "", false, "2024-01-31 12:00:00"},
      {0.75, 20, "", false, "18:00:00"},
      {43860, 14, "", true, "2024-01-31"},
      {1, 14, "", false, "1900-01-01"},
      {45322, 0, "yy/m/d", false, "24/1/31"},
      {45322.0416666667, 0, "d-mmm-yyyy h:mm", false, "31-Jan-2024 1:00"},
      {45322.5, 0, "hh:mm:ss AM/PM", false, "12:00:00 PM"},
      {45322, 0, "dddd, mmmm dd", false, "Wednesday, January 31"},
      {1234.5, 0, "\"$\"#,##0.00", false, "$1,234.50"},
      {-5, 0, "0.0;(0.0)", false, "(5.0)"},
      {0, 0, "0.0;(0.0);\"zero\"", false, "zero"},
      {0.5, 0, "#.##", false, ".5"},
      {1234567, 0, "#,##0,", false, "1,235"},
      {0.5, 0, "[Red]0.0%", false, "50.0%"},
      {1.5, 0, "# ?/?", false, "1.5"},
      {7, 49, "", false, "7"},
      {7, 0, "@", false, "7"},
      {7, 12, "", false, "7"},
      // Elapsed hours, minutes and seconds count past a day; the time of day does not.
      {1.25, 0, "[h]:mm:ss", false, "30:00:00"},
      {1.25, 0, "[H]:MM:SS", false, "30:00:00"},
      {1.25, 0, "h:mm:ss", false, "6:00:00"},
      {1.25, 46, "", false, "30:00:00"},
      {1.25, 46, "", true, "30:00:00"},
      {0, 46, "", false, "0:00:00"},
      {2 + 754.2 / 86400, 46, "", false, "48:12:34"},
      {2.5 / 24, 0, "[hh]:mm", false, "02:30"},
      {1.25, 0, "[h]", false, "30"},
      {1.25, 0, "[mm]:ss", false, "1800:00"},
      {1.25, 0, "[s]", false, "108000"},
      {2 + 754.2 / 86400, 0, "[h]:mm:ss.00", false, "48:12:34.20"},
      {90.25 / 86400, 0, "[ss].000", false, "90.250"},
      // A negative duration: the number in the 1900 date system, signed in the 1904 one.
      {-1.25, 46, "", false, "-1.25"},
      {-1.25, 46, "", true, "-30:00:00"},
      {-1.25, 0, "[h]:mm:ss", true, "-30:00:00"},
      {-0.25, 21, "", true, "-0.25"},
      {3e6, 46, "", false, "3000000"},
      // 45 and 47 show minutes and seconds of the time of day, 47 with tenths, rounded.
      {1.25, 45, "", false, "00:00"},
      {754.2 / 86400, 45, "", false, "12:34"},
      {754.2 / 86400, 47, "", false, "12:34.2"},
      {59.96 / 86400, 47, "", false, "01:00.0"},
      {2 + 754.2 / 86400, 47, "", false, "12:34.2"},
      {0, 47, "", false, "00:00.0"},
      {-1.25, 45, "", false, "-1.25"},
      {45322.5 + 754.2 / 86400, 0, "yyyy-mm-dd hh:mm:ss.0", false, "2024-01-31 12:12:34.2"},
      // An escape, a fill and a padding take the whole character after them, never half of it.
      {5, 0, "0\\元", false, "5元"},
      {5, 0, "0*·", false, "5"},
      {5, 0, "_€0", false, " 5"},
      {5, 0, "0 ¥", false, "5 ¥"},
      {45322, 0, "yyyy年m月d日", false, "2024年1月31日"},
  };
  for (const auto& c : cases) {
    // All cases share this line, so the value, id and code in the message tell which one failed.
    EXPECT_EQ(formatXlsxNumber(c.v, {c.id, c.code}, c.mac), c.want) << c.v << " " << c.id << " " << c.code;
  }
}

}  // namespace
}  // namespace quarnel::data_bridge
