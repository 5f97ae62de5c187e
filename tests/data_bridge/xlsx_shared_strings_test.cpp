// The shared strings of workbooks: entries of every form (runs, phonetic runs, preserved
// spaces, character references, CDATA, empty entries) read by the workbook reader and synced
// through the service into a dataset, and a workbook of a million distinct strings whose
// reading, measured in a child process, stays within a small multiple of the part's size.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "data_bridge/dataset_fixture.h"
#include "data_bridge/xlsx_reader.h"

namespace quarnel::data_bridge {
namespace {

// Writes a workbook with one sheet "S" and its shared strings: the entries below, then
// `count` generated ones ("s0000000", "s0000001", ...). Row 1 is the header idx, text; each
// further row holds an entry's index and a cell that refers to the entry: every entry below,
// then the generated ones at 0, 1, count/2 and count-1. Prints the shared-strings part's
// inflated size.
constexpr const char* kSharedStringsBook = R"PY(
import sys, zipfile
path, count = sys.argv[1], int(sys.argv[2])
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
entries = [
    '<si><t>plain</t></si>',
    '<si><t xml:space="preserve">  padded  </t></si>',
    '<si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh sb="0" eb="1"><t>X</t></rPh></si>',
    '<si><t>a &amp; b &lt;c&gt; &#x4E2D;&#25991;</t></si>',
    '<si><t><![CDATA[x<y]]></t></si>',
    '<si/>',
    '<si><t/></si>',
    '<si><t>two\r\nlines</t></si>',
    '<si><rPh sb="0" eb="1"><t>reading</t></rPh><t>base</t></si>',
    '<si>\n  <t>pretty</t>\n  <phoneticPr fontId="1"/>\n</si>',
]
special = len(entries)
refs = list(range(special)) + sorted({special + k for k in (0, 1, count // 2, count - 1)} if count else [])
total = special + count
sst = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst ' + NS +
       f' count="{total}" uniqueCount="{total}">' + ''.join(entries) +
       ''.join(f'<si><t>s{i:07d}</t></si>' for i in range(count)) + '</sst>').encode()
rows = ['<row r="1"><c r="A1" t="inlineStr"><is><t>idx</t></is></c><c r="B1" t="inlineStr"><is><t>text</t></is></c></row>']
for n, i in enumerate(refs, start=2):
    rows.append(f'<row r="{n}"><c r="A{n}"><v>{i}</v></c><c r="B{n}" t="s"><v>{i}</v></c></row>')
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('xl/workbook.xml', f'<workbook {NS} {R}><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels',
               '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               f'<Relationship Id="rId1" Type="{REL}worksheet" Target="worksheets/sheet1.xml"/>'
               f'<Relationship Id="rId2" Type="{REL}sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    z.writestr('xl/worksheets/sheet1.xml', f'<worksheet {NS}><sheetData>' + ''.join(rows) + '</sheetData></worksheet>')
    z.writestr('xl/sharedStrings.xml', sst)
print(len(sst))
)PY";

std::string missingPython3() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "" : "Debian's python3 is not installed";
}

// The texts of the entries of kSharedStringsBook, as the reader gives them.
const std::vector<std::string>& entryTexts() {
  static const std::vector<std::string> texts = {
      "plain", "  padded  ", "rich", "a & b <c> \xE4\xB8\xAD\xE6\x96\x87", "x<y", "", "", "two\nlines", "base",
      "pretty"};
  return texts;
}

// Writes the workbook; the shared-strings part's inflated size, 0 on failure.
uint64_t writeSharedStringsBook(const quarnel::testing::TempDir& dir, const std::string& book, int count) {
  quarnel::testing::WriteFileOrDie(dir.Sub("sst.py"), kSharedStringsBook);
  auto r = quarnel::testing::RunShell("/usr/bin/python3 " + datasetsShellQuote(dir.Sub("sst.py")) + " " +
                                          datasetsShellQuote(book) + " " + std::to_string(count),
                                      quarnel::testing::ShellErrors::kCombine);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.ok() ? std::stoull(TrimSpace(r.output)) : 0;
}

TEST(XlsxSharedStrings, EntriesOfEveryFormAndTheGeneratedOnes) {
  REQUIRE_COMPONENT(missingPython3());
  quarnel::testing::TempDir dir;
  const std::string book = dir.Sub("sst.xlsx");
  ASSERT_GT(writeSharedStringsBook(dir, book, 5), 0u);
  auto wb = XlsxWorkbook::Open(book);
  ASSERT_TRUE(wb) << wb.error().text();
  auto rows = (*wb)->Rows("S");
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<std::string>> got;
  for (;;) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().text();
    if (!*more) break;
    got.push_back((*rows)->Cells());
  }
  std::vector<std::vector<std::string>> want = {{"idx", "text"}};
  const auto& texts = entryTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    want.push_back(texts[i].empty() ? std::vector<std::string>{std::to_string(i)}
                                    : std::vector<std::string>{std::to_string(i), texts[i]});
  }
  const size_t n = texts.size();
  for (int k : {0, 1, 2, 4}) want.push_back({std::to_string(n + k), fmt::format("s{:07d}", k)});
  EXPECT_EQ(got, want);
}

TEST(XlsxSharedStrings, PartsThatAreRefused) {
  REQUIRE_COMPONENT(missingPython3());
  quarnel::testing::TempDir dir;
  const std::string book = dir.Sub("sst.xlsx");
  ASSERT_GT(writeSharedStringsBook(dir, book, 1), 0u);
  // The part replaced by one with a document type declaration and by one that is not well
  // formed.
  const std::string edit = R"PY(
import sys, zipfile
src, dst, kind = sys.argv[1], sys.argv[2], sys.argv[3]
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
parts = {
    'dtd': '<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "boom">]><sst ' + NS + '><si><t>&a;</t></si></sst>',
    'broken': '<sst ' + NS + '><si><t>open</si></sst>',
}
zin = zipfile.ZipFile(src)
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as zout:
    for item in zin.infolist():
        data = zin.read(item.filename)
        if item.filename == 'xl/sharedStrings.xml':
            data = parts[kind].encode()
        zout.writestr(item.filename, data)
)PY";
  quarnel::testing::WriteFileOrDie(dir.Sub("edit.py"), edit);
  const std::pair<const char*, const char*> cases[] = {
      {"dtd", "Excel 共享字符串包含不支持的文档类型声明"},
      {"broken", "Excel 共享字符串无法解析: "},
  };
  for (const auto& [kind, error] : cases) {
    SCOPED_TRACE(kind);
    const std::string out = dir.Sub(std::string(kind) + ".xlsx");
    auto r = quarnel::testing::RunShell("/usr/bin/python3 " + datasetsShellQuote(dir.Sub("edit.py")) + " " +
                                            datasetsShellQuote(book) + " " + datasetsShellQuote(out) + " " + kind,
                                        quarnel::testing::ShellErrors::kCombine);
    ASSERT_TRUE(r.ok()) << r.output;
    auto wb = XlsxWorkbook::Open(out);
    ASSERT_FALSE(wb);
    EXPECT_TRUE(HasPrefix(wb.error().text(), error)) << wb.error().text();
  }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long selfStatusKiB(std::string_view field) {
  for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty("/proc/self/status"), "\n")) {
    if (HasPrefix(line, std::string(field) + ":")) return std::stol(TrimSpace(line.substr(field.size() + 1)));
  }
  return -1;
}

// In a child process, so that nothing else of the test program moves its peak: the resident
// size before the workbook is opened and the peak while it is opened, in KiB, or the
// failure's text.
struct OpenPeak {
  long beforeKiB = -1;
  long peakKiB = -1;
  std::string error;
};

OpenPeak measureOpen(const std::string& book) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.error = "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {.error = "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // VmHWM starts again from the current resident size
      reset.flush();
      if (!reset.good()) report = "error: /proc/self/clear_refs cannot be written";
    }
    if (report.empty()) {
      const long before = selfStatusKiB("VmRSS");
      auto wb = XlsxWorkbook::Open(book);
      const long peak = selfStatusKiB("VmHWM");
      report = wb ? fmt::format("{} {}", before, peak) : "error: " + wb.error().text();
    }
    const char* p = report.data();
    size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {.error = "the child did not end normally"};
  if (HasPrefix(report, "error: ")) return {.error = report};
  OpenPeak out;
  if (std::sscanf(report.c_str(), "%ld %ld", &out.beforeKiB, &out.peakKiB) != 2) out.error = "report: " + report;
  return out;
}

TEST(XlsxSharedStrings, AMillionDistinctStringsStayWithinASmallMultipleOfThePart) {
  REQUIRE_COMPONENT(missingPython3());
  quarnel::testing::TempDir dir;
  const std::string book = dir.Sub("million.xlsx");
  const uint64_t partBytes = writeSharedStringsBook(dir, book, 1000000);
  ASSERT_GT(partBytes, 20u << 20);
  const OpenPeak peak = measureOpen(book);
  ASSERT_TRUE(peak.error.empty()) << peak.error;
  ASSERT_GT(peak.beforeKiB, 0);
  const long growthKiB = peak.peakKiB - peak.beforeKiB;
  const long partKiB = static_cast<long>(partBytes / 1024);
  std::printf("shared strings part %ld KiB: resident %ld KiB before opening, peak %ld KiB, growth %ld KiB (%.2fx)\n",
              partKiB, peak.beforeKiB, peak.peakKiB, growthKiB, static_cast<double>(growthKiB) / partKiB);
  EXPECT_LT(growthKiB, 3 * partKiB) << "part " << partKiB << " KiB";
}

class XlsxSharedStringsSyncTest : public DatasetTest {};

TEST_F(XlsxSharedStringsSyncTest, EntriesOfAMillionReachTheDataset) {
  REQUIRE_COMPONENT(missingReaders());
  REQUIRE_COMPONENT(missingPython3());
  const std::string book = files_.Sub("million.xlsx");
  ASSERT_GT(writeSharedStringsBook(files_, book, 1000000), 0u);
  DataBridgeSource s;
  s.Name = "strings";
  s.SourceType = "excel";
  s.Config.Path = book;
  auto saved = svc_->SaveSource(s);
  ASSERT_TRUE(saved) << saved.error().text();
  auto job = sync({.SourceID = saved->SourceID, .DatasetID = "strings"});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  auto d = svc_->datasetByID("strings");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"idx", "BIGINT"}, {"text", "VARCHAR"}}));
  auto r = readDuck(*d, "SELECT idx, text FROM snapshot ORDER BY idx");
  ASSERT_TRUE(r.ok) << r.error;
  json want = json::array();
  const auto& texts = entryTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Stored trimmed; an empty text is NULL.
    const std::string t = TrimSpace(texts[i]);
    want.push_back({std::to_string(i), t.empty() ? json(nullptr) : json(t)});
  }
  for (int k : {0, 1, 500000, 999999}) {
    want.push_back({std::to_string(texts.size() + k), fmt::format("s{:07d}", k)});
  }
  EXPECT_EQ(r.rows.dump(), want.dump());
}

}  // namespace
}  // namespace quarnel::data_bridge
