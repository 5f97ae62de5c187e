// A reader of XLSX workbooks: the sheet list, and each sheet's rows as the texts Excel
// displays (the cell's number format applied), read as a stream so that memory does not
// grow with the rows.
//
// The workbook, its relationships and styles are read whole (pugixml); the shared strings
// and a sheet are parsed as they are inflated (expat), the shared strings into one text
// (xlsx_shared_strings.h). Archive bounds: a part over 1 GiB inflated, or inflating more than
// 200 times its stored size, is refused, as is a shared-strings part over 256 MiB;
// relationships to outside targets and document type declarations are never followed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data_bridge/xlsx_number_format.h"
#include "data_bridge/xlsx_shared_strings.h"

namespace quarnel::packages {
class ZipArchive;
struct ZipEntry;
}

namespace quarnel::data_bridge {

inline constexpr const char* kXlsxTooLarge = "Excel 文件过大或已损坏";
inline constexpr uint64_t kXlsxPartLimit = uint64_t{1} << 30;
inline constexpr uint64_t kXlsxSharedStringsLimit = uint64_t{256} << 20;
inline constexpr uint64_t kXlsxMaxRatio = 200;

class XlsxRows;

class XlsxWorkbook {
 public:
  // Opens the workbook and reads its sheet list, styles and shared strings.
  static Result<std::unique_ptr<XlsxWorkbook>> Open(const std::string& path);
  ~XlsxWorkbook();
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

  // The sheets' names in the workbook's order.
  std::vector<std::string> SheetNames() const;
  bool date1904() const { return date1904_; }
  // The rows of the named sheet; a name the workbook does not have fails.
  Result<std::unique_ptr<XlsxRows>> Rows(std::string_view sheet);

 private:
  friend class XlsxRows;
  XlsxWorkbook() = default;
  Result<std::string> readPart(const std::string& name, uint64_t limit) const;
  // The part's entry when the archive has it within the bounds (the part's own limit and the
  // ratio to its stored size): nullptr for a missing part, kXlsxTooLarge past the bounds.
  Result<const packages::ZipEntry*> boundedEntry(const std::string& name, uint64_t limit) const;
  // The cell text of a number under the style index.
  std::string displayNumber(double v, int style) const;

  struct Sheet {
    std::string name;
    std::string part;  // entry name in the archive
  };
  std::unique_ptr<packages::ZipArchive> zip_;
  std::map<std::string, size_t> entries_;  // entry name -> position in the archive's list
  std::vector<Sheet> sheets_;
  XlsxSharedStrings sharedStrings_;
  std::vector<int> xfNumFmt_;                // cell style -> number format id
  std::map<int, std::string> customFormats_;  // number format id -> code
  bool date1904_ = false;
};

// One pass over a sheet's rows, from row 1 to the last row in the sheet; a row missing from
// the file comes as a row without cells.
class XlsxRows {
 public:
  ~XlsxRows();
  // Moves to the next row: false after the last.
  Result<bool> Next();
  // The current row's cell texts by column, trailing empty cells dropped; a row whose
  // cells are all empty has none.
  const std::vector<std::string>& Cells() const { return cells_; }
  // The current row's number, from 1.
  int64_t RowNumber() const { return current_; }
  Status Close();

  struct Parser;

 private:
  friend class XlsxWorkbook;
  XlsxRows() = default;
  Status feed();

  std::unique_ptr<Parser> parser_;
  std::vector<std::string> cells_;
  int64_t current_ = 0;
};

}  // namespace quarnel::data_bridge
