// Any bytes as an Excel workbook a dataset is read from: opened the way an import opens one
// (the archive, the workbook's sheet list, its relationships, styles and shared strings),
// then every sheet read row by row. Whatever the bytes: each step fails with a message or
// succeeds; row numbers rise by one from 1; no row has a trailing empty cell.
#include "data_bridge/xlsx_reader.h"
#include "fuzz_input.h"

namespace {

// More rows than a run should walk: a sheet may declare a last row far away, and every row
// up to it comes back (empty ones too).
constexpr int64_t kRowsPerSheet = 20000;
// Bigger inputs would let a small file inflate to far more than a run should read.
constexpr size_t kMaxInput = 256 * 1024;

}  // namespace

QUARNEL_FUZZ_TARGET(xlsx_reader) {
  using quarnel::fuzz::Broken;
  namespace db = quarnel::data_bridge;
  if (input.size() > kMaxInput) return;
  const std::string path = quarnel::fuzz::WriteScratchFile("in.xlsx", input);
  auto book = db::XlsxWorkbook::Open(path);
  if (!book) {
    if (book.error().text().empty()) Broken("open failure without a message");
    return;
  }
  for (const auto& name : (*book)->SheetNames()) {
    auto rows = (*book)->Rows(name);
    if (!rows) {
      if (rows.error().text().empty()) Broken("sheet failure without a message");
      continue;
    }
    int64_t expect = 1;
    for (; expect <= kRowsPerSheet; ++expect) {
      auto more = (*rows)->Next();
      if (!more) {
        if (more.error().text().empty()) Broken("row failure without a message");
        break;
      }
      if (!*more) break;
      if ((*rows)->RowNumber() != expect) Broken("row " + std::to_string((*rows)->RowNumber()) + " out of order");
      const auto& cells = (*rows)->Cells();
      if (!cells.empty() && cells.back().empty()) Broken("row with a trailing empty cell");
    }
    if (auto st = (*rows)->Close(); !st && st.error().text().empty()) Broken("close failure without a message");
  }
}
