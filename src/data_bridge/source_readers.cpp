/*
 * Opens CSV files, workbooks and SQL queries as a DataBridgeSourceData with columns, a row stream
 * and a close. CSV and Excel sources are read twice: the first pass, during opening, types the
 * columns, and the stream reads the file again and converts by those types. An SQL source runs its
 * query once, takes the types from the declared names and streams the rows of that same result.
 * The stream and close closures share ownership of the resource, and a stream called after close
 * fails instead of touching it. An opening that fails releases what it had acquired before
 * returning.
 */
#include "data_bridge/source_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/cancel_watcher.h"
#include "base/files.h"
#include "base/strings.h"
#include "data_bridge/csv_reader.h"
#include "data_bridge/data_bridge_error.h"
#include "data_bridge/mysql_client.h"
#include "data_bridge/xlsx_reader.h"

namespace quarnel::data_bridge {

namespace {

// Couples a query with a watcher that interrupts the connection when the job's token ends. The
// rows belong to the connection, so they must be released before Close, as streamSQLData does.
class SqliteSourceHandle : public SqlSourceHandle {
 public:
  explicit SqliteSourceHandle(sqlite::Database db) : db_(std::move(db)) {}
  Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const CancelToken& ctx) override {
    if (ctx.Done()) return Fail(ctx.Err());
    auto rows = SqliteRows::Query(db_, sql);
    if (!rows) return Fail(rows.error());
    // A step blocked in SQLite (a lock wait, a long scan) ends once the job's token ends.
    sqlite3* handle = db_.handle();
    watcher_ = std::make_unique<CancelWatcher>(ctx, [handle] { sqlite3_interrupt(handle); });
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  Status Close() override {
    watcher_.reset();  // gone before the connection it acts on
    db_.Close();
    return Ok();
  }

 private:
  sqlite::Database db_;
  // Declared after db_ and so destroyed before it, which keeps the order of Close even when Close
  // was not called.
  std::unique_ptr<CancelWatcher> watcher_;
};

// Here the token goes to the connection's own Query, so no watcher is kept.
class MySQLSourceHandle : public SqlSourceHandle {
 public:
  explicit MySQLSourceHandle(std::unique_ptr<MySQLConnection> conn) : conn_(std::move(conn)) {}
  Result<std::unique_ptr<RowSource>> Query(std::string_view sql, const CancelToken& ctx) override {
    auto rows = conn_->Query(sql, ctx);
    if (!rows) return Fail(rows.error());
    return std::unique_ptr<RowSource>(std::move(*rows));
  }
  Status Close() override {
    conn_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<MySQLConnection> conn_;
};

// Size and modification time to the nanosecond stand for the content between the two passes over a
// CSV file.
struct FileStamp {
  off_t size = 0;
  struct timespec mtime {};
};

// Asks the descriptor, not the path: if another file is renamed onto the path, the stamp still
// describes the file being read. The path serves the error text only.
Result<FileStamp> stampOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", path, errno));
  return FileStamp{st.st_size, st.st_mtim};
}

Status checkUnchanged(int fd, const std::string& path, const FileStamp& before) {
  auto now = stampOf(fd, path);
  if (!now) return Fail(now.error());
  if (now->size != before.size || now->mtime.tv_sec != before.mtime.tv_sec ||
      now->mtime.tv_nsec != before.mtime.tv_nsec) {
    return Fail(kCSVChanged);
  }
  return Ok();
}

// Needs an observer for each name; streamCSVData and streamExcelData create them from
// names.size().
std::vector<DataBridgeColumn> typedColumns(const std::vector<std::string>& names,
                                           const std::vector<dataBridgeStringType>& observers) {
  std::vector<DataBridgeColumn> columns;
  for (size_t i = 0; i < names.size(); ++i) columns.push_back({names[i], observers[i].columnType()});
  return columns;
}

}  // namespace

std::unique_ptr<SqlSourceHandle> sqliteSourceHandle(sqlite::Database db) {
  return std::make_unique<SqliteSourceHandle>(std::move(db));
}

std::unique_ptr<SqlSourceHandle> mysqlSourceHandle(std::unique_ptr<MySQLConnection> conn) {
  return std::make_unique<MySQLSourceHandle>(std::move(conn));
}

// Reading must leave the source as it is: a missing file is an error and is not created. A lock
// held by another connection is waited for up to 5000 ms.
Result<sqlite::Database> openSQLiteSource(const std::string& path) {
  return sqlite::Database::Open(path, {.wal = false, .busy_timeout_ms = 5000, .read_only = true, .create = false});
}

// ---- CSV ----

Result<std::vector<std::string>> csvColumnNames(const std::vector<std::string>& header) {
  std::vector<std::string> names = normalizeHeaders(header);
  for (size_t i = 0; i < names.size(); ++i) {
    // The check follows the normalisation, so it sees the names as the columns will carry them.
    // The message counts columns from 1.
    if (names[i].find_first_of("\r\n") != std::string::npos) {
      return Fail(dataBridgeError(kDataSourceInvalid,
                                  fmt::format("CSV 表头第 {} 列的列名含有换行符，请去掉列名中的换行后重试", i + 1)));
    }
  }
  return names;
}

Result<DataBridgeSourceData> streamCSVData(const CancelToken& ctx, const std::string& path) {
  return streamCSVData(ctx, path, CsvPartsOptions{});
}

Result<DataBridgeSourceData> streamCSVData(const CancelToken& ctx, const std::string& path,
                                           const CsvPartsOptions& options) {
  // Held by a shared_ptr because the closures are copyable while a descriptor has a single owner.
  // The plain fd taken below is valid only while file->ok() holds.
  auto file = std::make_shared<UniqueFD>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file->ok()) return Fail(Error::System("open", path, errno));
  auto close = dataBridgeOnceClose([file]() -> Status {
    file->reset();
    return Ok();
  });
  const int fd = file->get();
  // Taken before the first byte is read, so a change during the typing pass is noticed when the
  // stream starts.
  auto stamp = stampOf(fd, path);
  if (!stamp) {
    (void)close();
    return Fail(stamp.error());
  }
  CsvReader reader(fd);
  auto header = reader.Read();
  // Two cases meet here: the read failed, or it succeeded without finding a record. The second is
  // reported as an empty file.
  if (!header || !*header) {
    (void)close();
    return Fail(header ? Error(kCSVEmpty) : header.error());
  }
  auto columnNames = csvColumnNames(**header);
  if (!columnNames) {
    (void)close();
    return Fail(columnNames.error());
  }
  const std::vector<std::string> names = std::move(*columnNames);
  std::vector<dataBridgeStringType> observers(names.size());
  // A large file is typed in parts by several threads (positioned reads: the serial
  // reader's place is kept); when a part fails, the serial reader types the whole file.
  auto parts = std::make_shared<CsvParts>();
  // The parts begin behind the header, at the serial reader's offset and line count. Without a
  // cut, parts stays empty and the serial loop below does the typing.
  if (auto cut = cutCsvParts(fd, reader.offset(), stamp->size, reader.lines(), (*header)->size(), options)) {
    *parts = std::move(*cut);
  }
  if (!parts->parts.empty()) {
    auto observed = observeCsvParts(ctx, fd, *parts, observers, options);
    if (!observed) {
      (void)close();
      return Fail(observed.error());
    }
    // An error has already returned; false means the parts cannot be used. Clearing them sends
    // both the typing below and the later streaming down the serial path.
    if (!*observed) parts->parts.clear();
  }
  if (parts->parts.empty()) {
    std::vector<std::string> record;
    for (;;) {
      // The token is tested per record, so cancelling takes effect within a long file and not just
      // at its end.
      if (ctx.Done()) {
        (void)close();
        return Fail(ctx.Err());
      }
      auto got = reader.ReadInto(record);
      if (!got) {
        (void)close();
        return Fail(got.error());
      }
      if (!*got) break;
      dataBridgeObserveStrings(observers, record);
    }
  }
  DataBridgeSourceData data;
  data.columns = typedColumns(names, observers);
  data.close = close;
  std::vector<ColumnKind> kinds;
  for (const auto& c : data.columns) kinds.push_back(columnKindOf(c.type));
  // Captures copies, since the stream runs after this function has returned. The stamp is compared
  // before the first row and after the last, because the column types hold for the content of the
  // first pass only. The second comparison can fail after rows were delivered, so a consumer may
  // treat them as complete only once the stream returns success.
  auto streamRows = [file, fd, path, ctx, kinds, parts, options, before = *stamp](
                        bool timeAsValue, const DataBridgeRowCallback& row) -> Status {
    if (!file->ok()) return Fail("CSV 文件已关闭");
    if (auto st = checkUnchanged(fd, path, before); !st) return st;
    if (!parts->parts.empty()) {
      if (auto st = streamCsvParts(ctx, fd, *parts, kinds, timeAsValue, row, options); !st) return st;
      return checkUnchanged(fd, path, before);
    }
    // The typing pass left the descriptor somewhere behind the header, so the new reader needs it
    // back at the start.
    if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(Error::System("seek", path, errno));
    CsvReader again(fd);
    // The header is read to get past it; its names are already in data.columns.
    auto head = again.Read();
    if (!head) return Fail(head.error());
    std::vector<std::string> record;
    ValueList values;
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      auto got = again.ReadInto(record);
      if (!got) return Fail(got.error());
      if (!*got) break;
      // record and values are reused from row to row, so a callback that wants to keep a row has
      // to copy it.
      convertCsvRecord(record, kinds, timeAsValue, values);
      if (auto st = row(values); !st) return st;
    }
    return checkUnchanged(fd, path, before);
  };
  data.stream = [streamRows](const DataBridgeRowCallback& row) { return streamRows(false, row); };
  data.typedStream = [streamRows](const DataBridgeRowCallback& row) { return streamRows(true, row); };
  return data;
}

// ---- Excel ----

Result<DataBridgeSourceData> streamExcelData(const CancelToken& ctx, const std::string& path,
                                             std::string_view worksheet) {
  auto opened = XlsxWorkbook::Open(path);
  if (!opened) return Fail(opened.error());
  // The outer pointer is shared by the closures, the inner one owns the workbook. Closing empties
  // the inner one, which the stream recognises as closed.
  auto book = std::make_shared<std::unique_ptr<XlsxWorkbook>>(std::move(*opened));
  auto close = dataBridgeOnceClose([book]() -> Status {
    book->reset();
    return Ok();
  });
  auto failWith = [&](Error e) -> Result<DataBridgeSourceData> {
    (void)close();
    return Fail(std::move(e));
  };
  std::string sheet = TrimSpace(worksheet);
  if (sheet.empty()) {
    const auto names = (*book)->SheetNames();
    if (names.empty()) return failWith(Error(kExcelNoSheets));
    sheet = names.front();
  }
  auto rows = (*book)->Rows(sheet);
  if (!rows) return failWith(rows.error());
  auto first = (*rows)->Next();
  if (!first) return failWith(first.error());
  if (!*first) return failWith(Error(kSheetEmpty));
  const std::vector<std::string> names = normalizeHeaders((*rows)->Cells());
  std::vector<dataBridgeStringType> observers(names.size());
  // Row numbers count from 1 with the header as row 1. lastNonBlank starts at 0 when the header
  // has no cells, so that a sheet of blank rows is still recognised as empty.
  int64_t rowNumber = 1;
  int64_t lastNonBlank = (*rows)->Cells().empty() ? 0 : 1;
  int64_t pending = 0;
  for (;;) {
    if (ctx.Done()) return failWith(ctx.Err());
    auto more = (*rows)->Next();
    if (!more) return failWith(more.error());
    if (!*more) break;
    ++rowNumber;
    const auto& cells = (*rows)->Cells();
    // A blank row is only held in pending until a row with cells follows, because blank rows at
    // the end of a sheet are not data. Header in row 1, data in 2 and 5, blanks in 3, 4 and 6: at
    // row 5 pending is 2, the observers reach 1 + 2 + 1 = 4 rows, and lastNonBlank is 5.
    if (cells.empty()) {
      ++pending;
      continue;
    }
    // Blank rows in the middle raise the row count alone, which is what observing blank values
    // would do.
    for (auto& o : observers) o.rows += pending;
    dataBridgeObserveStrings(observers, cells);
    lastNonBlank = rowNumber;
    pending = 0;
  }
  if (auto st = (*rows)->Close(); !st) return failWith(st.error());
  rows->reset();
  if (lastNonBlank == 0) return failWith(Error(kSheetEmpty));
  DataBridgeSourceData data;
  data.columns = typedColumns(names, observers);
  data.close = close;
  // Delivers rows 2 to lastNonBlank, the same rows the observers counted. Blank rows between them
  // arrive as rows of nulls, trailing ones are left out. typedStream is not set for this source,
  // so a consumer has to test it before use.
  data.stream = [book, sheet, ctx, lastNonBlank, columns = data.columns](const DataBridgeRowCallback& row) -> Status {
    if (!*book) return Fail("Excel 文件已关闭");
    auto again = (*book)->Rows(sheet);
    if (!again) return Fail(again.error());
    auto& it = **again;
    auto head = it.Next();
    if (!head) return Fail(head.error());
    for (int64_t n = 2; n <= lastNonBlank; ++n) {
      if (ctx.Done()) return Fail(ctx.Err());
      auto more = it.Next();
      if (!more) return Fail(more.error());
      if (!*more) break;
      if (auto st = row(dataBridgeConvertStrings(columns, it.Cells())); !st) return st;
    }
    return it.Close();
  };
  return data;
}

// ---- SQL ----

Result<DataBridgeSourceData> streamSQLData(const CancelToken& ctx, std::unique_ptr<SqlSourceHandle> handle,
                                           std::string_view query) {
  // rows is declared after handle and thus destroyed first, the same order the close below
  // follows.
  struct Open {
    std::unique_ptr<SqlSourceHandle> handle;
    std::unique_ptr<RowSource> rows;
  };
  auto open = std::make_shared<Open>();
  open->handle = std::move(handle);
  // The query runs here, at opening, and not when the stream is called. Its result is a forward
  // reader, so a second call of the stream goes on where the first one stopped.
  auto rows = open->handle->Query(query, ctx);
  if (!rows) {
    (void)open->handle->Close();
    return Fail(rows.error());
  }
  open->rows = std::move(*rows);
  auto close = dataBridgeOnceClose([open]() -> Status {
    // The rows go before the connection they read from.
    open->rows.reset();
    return open->handle->Close();
  });
  auto names = open->rows->Columns();
  if (!names) {
    (void)close();
    return Fail(names.error());
  }
  auto declared = open->rows->ColumnTypes();
  if (!declared) {
    (void)close();
    return Fail(declared.error());
  }
  DataBridgeSourceData data;
  for (size_t i = 0; i < names->size(); ++i) {
    // A column without a declared type, such as an SQLite expression, comes out as an empty name
    // and becomes VARCHAR.
    const std::string type = i < declared->size() ? ToUpper(TrimSpace((*declared)[i])) : std::string();
    data.columns.push_back({normalizeHeaderName((*names)[i], i), type.empty() ? std::string(kColumnVarchar) : mapDatabaseType(type)});
  }
  data.close = close;
  data.stream = [open, ctx](const DataBridgeRowCallback& row) -> Status {
    if (!open->rows) return Fail("sql: Rows are closed");
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      auto more = open->rows->Next();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      auto values = open->rows->Scan();
      if (!values) return Fail(values.error());
      // Values are normalised in place, so the callback gets the bridge's form and not the
      // driver's. They are not converted to the column type chosen above.
      for (auto& v : *values) v = normalizeScannedValue(std::move(v));
      if (auto st = row(*values); !st) return st;
    }
  };
  return data;
}

}  // namespace quarnel::data_bridge
