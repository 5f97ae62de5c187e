// The data bridge's source readers on large files: a CSV file and a workbook sheet of N rows
// read through both passes (typing, then the converted stream), beside python3's csv module
// reading the same CSV once. Prints seconds, rows per second and the peak resident size before
// and after each read: memory must not grow with the rows.
//
//   source_readers [work folder] [rows, default 1000000]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data_bridge/source_readers.h"

using namespace quarnel;
using namespace quarnel::data_bridge;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Generates both fixtures with an inline Python script, then passes each through run, which opens
// the source, streams its rows into a counter and prints the timings. The CSV goes first, then
// Python's own reader on the same file, then the workbook. Peak memory belongs to the whole
// process, so the order of the runs matters when reading it.
double since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. The workbook's "before"
// therefore includes the CSV run, and its growth shows only above that. The Python child processes
// are not counted.
long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A reader that cannot open is reported and skipped, and the caller carries on. The typing time is
// what open takes; the total also covers streaming and close.
void run(const char* what, Result<DataBridgeSourceData> (*open)(const std::string&), const std::string& path, long rows) {
  const long before = peakKiB();
  const auto t = SteadyClock::now();
  auto data = open(path);
  if (!data) {
    std::fprintf(stderr, "%s: %s\n", what, data.error().text().c_str());
    return;
  }
  const double typing = since(t);
  long seen = 0;
  auto st = data->stream([&](const ValueList&) {
    ++seen;
    return Ok();
  });
  (void)data->close();
  const double total = since(t);
  // The rate divides the requested rows by the time of both passes: 1000000 rows in 4 s give
  // 250000 rows/s. The streamed count is printed beside it to show whether all rows came through.
  std::printf("%s %ld rows: typing pass %.2fs, both passes %.2fs (%.0f rows/s), %ld rows streamed%s, peak %ld -> %ld KiB\n",
              what, rows, typing, total, rows / total, seen, st ? "" : (" FAILED: " + st.error().text()).c_str(),
              before, peakKiB());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/source_readers_bench";
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  // Whatever is at the work path is deleted here and again at the end, so it must be a folder kept
  // for this benchmark.
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str());
  // The quoted 'PY' marker keeps the shell from expanding anything in the script. CSV row 1 reads
  // 1,"name 1, quoted",1.5,2024-01-02,true, so the reader meets a comma inside quotes and several
  // column types.
  const std::string gen =
      "/usr/bin/python3 - '" + work + "' " + std::to_string(rows) + " <<'PY'\n"
      "import sys, zipfile\n"
      "d, n = sys.argv[1], int(sys.argv[2])\n"
      "with open(d + '/big.csv', 'w') as f:\n"
      "    f.write('id,name,amount,day,flag\\n')\n"
      "    for i in range(n):\n"
      "        f.write(f'{i},\"name {i}, quoted\",{i * 1.5},2024-01-{i % 28 + 1:02d},{\"true\" if i % 2 else \"false\"}\\n')\n"
      "NS = 'xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"'\n"
      "R = 'xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"'\n"
      "with zipfile.ZipFile(d + '/big.xlsx', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('xl/workbook.xml', f'<workbook {NS} {R}><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>')\n"
      "    z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>')\n"
      "    with z.open('xl/worksheets/sheet1.xml', 'w', force_zip64=True) as s:\n"
      "        s.write(f'<worksheet {NS}><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>id</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>name</t></is></c><c r=\"C1\" t=\"inlineStr\"><is><t>amount</t></is></c></row>'.encode())\n"
      "        for i in range(2, n + 2):\n"
      "            s.write(f'<row r=\"{i}\"><c r=\"A{i}\"><v>{i}</v></c><c r=\"B{i}\" t=\"inlineStr\"><is><t>name {i}</t></is></c><c r=\"C{i}\"><v>{i * 1.5}</v></c></row>'.encode())\n"
      "        s.write(b'</sheetData></worksheet>')\n"
      "PY";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "fixture generation failed (needs /usr/bin/python3)\n");
    return 1;
  }
  // The lambda captures nothing, so it converts to the plain function pointer that run takes.
  run("csv", [](const std::string& p) { return streamCSVData({}, p); }, work + "/big.csv", rows);
  const auto t = SteadyClock::now();
  // The newline after the import is needed, since Python does not accept a for statement after a
  // semicolon. The time includes starting the shell and the interpreter.
  std::system(("/usr/bin/python3 -c 'import csv,sys\nfor r in csv.reader(open(sys.argv[1],newline=\"\")): pass' '" +
               work + "/big.csv'")
                  .c_str());
  std::printf("python3 csv, one pass: %.2fs\n", since(t));
  run("xlsx", [](const std::string& p) { return streamExcelData({}, p, ""); }, work + "/big.xlsx", rows);
  std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
