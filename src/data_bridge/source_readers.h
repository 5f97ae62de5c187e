// The three readers a sync opens its source with. CSV files and workbooks carry no types:
// their readers read the source twice, a first pass that only observes every value to type
// the columns, and the stream, which reads the rows again and converts each value. SQL
// sources are typed from their declared types and streamed in one pass. Every reader checks
// the job's token before each record or row, so a cancelled job stops within one row; a
// reader that fails has released its source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "data_bridge/csv_parts.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/source_columns.h"

namespace quarnel::data_bridge {

class MySQLConnection;

inline constexpr const char* kCSVChanged = "CSV 在同步期间发生变化，请重试";
inline constexpr const char* kExcelNoSheets = "Excel 中没有工作表";
inline constexpr const char* kSheetEmpty = "工作表为空";

// An open database that a SQL source is read from.
class SqlSourceHandle {
 public:
  virtual ~SqlSourceHandle() = default;
  // Runs the query; its rows are released before the handle closes.
  virtual Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const CancelToken& ctx) = 0;
  virtual Status Close() = 0;
};

std::unique_ptr<SqlSourceHandle> sqliteSourceHandle(sqlite::Database db);
std::unique_ptr<SqlSourceHandle> mysqlSourceHandle(std::unique_ptr<MySQLConnection> conn);

// A SQLite source file opened read-only: never created, never switched to another journal.
Result<sqlite::Database> openSQLiteSource(const std::string& path);

// Column names from a CSV header, or a DATA_SOURCE_INVALID failure naming the first column
// whose name still holds a line end after trimming: a quoted header cell that spans lines
// would name a column no one can address.
Result<std::vector<std::string>> csvColumnNames(const std::vector<std::string>& header);

Result<DataBridgeSourceData> streamCSVData(const CancelToken& ctx, const std::string& path);
// The same with the parts a large file is read in chosen by `options`.
Result<DataBridgeSourceData> streamCSVData(const CancelToken& ctx, const std::string& path,
                                           const CsvPartsOptions& options);
// The sheet is the trimmed worksheet name, or the workbook's first sheet when blank.
Result<DataBridgeSourceData> streamExcelData(const CancelToken& ctx, const std::string& path,
                                             std::string_view worksheet);
// Owns the handle from here on (also on failure) and closes it with the query's rows.
Result<DataBridgeSourceData> streamSQLData(const CancelToken& ctx, std::unique_ptr<SqlSourceHandle> handle,
                                           std::string_view query);

}  // namespace quarnel::data_bridge
