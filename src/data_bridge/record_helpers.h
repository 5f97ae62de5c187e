// Small pure rules of the data bridge: loosely typed values turned into texts, numbers, lists
// and records; names quoted for SQL; result rows turned into records.
//
// firstNonEmptyString and uniqueTrimmedStringsLocal live in base/strings (every bridge
// uses them), dirSize in base/dir_size, the bridges' time stamp is FormatRFC3339UTC on the
// service's clock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "data_bridge/bridge_value.h"

namespace quarnel::sqlite {
class Database;
}

namespace quarnel::data_bridge {

// True when some trimmed element equals the trimmed wanted text exactly (case-sensitive).
bool stringSliceContains(const std::vector<std::string>& values, std::string_view want);

// Null gives ""; text gives itself (untrimmed); anything else its default text form (a
// number kept as text gives its digits as written; the double 1e6 gives "1e+06").
std::string asString(const Value& v);

// The elements of a list, and whether the value was a list at all.
std::pair<ValueList, bool> anySlice(const Value& v);

// The value as a double and whether it was numeric. Whole numbers of any kind and doubles
// are numeric; text is trimmed and numeric only when it parses whole (decimal or
// hexadecimal with a "p" exponent, inf, infinity, nan in any case) and is in range; a
// number kept as text is read the same way; bytes are read as their text; times, booleans,
// null, lists and objects are not numeric and give 0.
std::pair<double, bool> toFloat64(const Value& v);
// The standard float syntax: an optional sign, then decimal digits with an optional point
// and exponent, hexadecimal digits after "0x" with a "p" exponent, or inf, infinity, nan
// (any case). Out of range: too small is zero, too large is no number.
bool parseFloatText(std::string_view text, double* out);

// A JSON object text as a record: blank text and "null" give an empty record; anything but
// an object fails, as does text that does not parse (the parser's failure).
Result<ValueMap> decodeJSONMap(std::string_view text);

// A key of a record's field table left out of its JSON while the field is empty or zero.
inline constexpr JSONOmit kIfEmpty = JSONOmit::kIfEmpty;

// Reads a request object through its field table (base/json_fields.h), in table order: a
// missing or null member leaves its field as it is; the first member of another type, or a
// list holding anything but text, fails with "<table name>字段类型错误: <key>" (a table named
// "授权请求" gives "授权请求字段类型错误: appId").
Status readRequestFields(const JSONRecordType& table, const json& j, void* record);
template <class R>
Status readRequestFields(const JSONTable<R>& table, const json& j, R& record) {
  return readRequestFields(static_cast<const JSONRecordType&>(table), j, &record);
}

// A statement parameter for a nullable text column: null for blank text, else the trimmed
// text.
Value nullableString(std::string_view text);

// The name trimmed, its double quotes doubled, between double quotes.
std::string quoteIdentifier(std::string_view name);
// Each non-blank dotted part quoted by quoteIdentifier, joined with "."; blank gives "".
std::string quoteQualifiedIdentifier(std::string_view name);

// A value read from a row as it goes into a record: bytes become text, a time becomes
// RFC 3339 text with whole seconds and its own offset; everything else stays.
Value normalizeScannedValue(Value v);

// The rows of one query result, as the SQLite, DuckDB and MySQL layers give them.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // The result's column names, in order.
  virtual Result<std::vector<std::string>> Columns() = 0;
  // The declared type name of each column, "" where the database declares none (the
  // default: none for every column).
  virtual Result<std::vector<std::string>> ColumnTypes();
  // Moves to the next row: true with a row to read, false after the last; a failure of
  // the result itself.
  virtual Result<bool> Next() = 0;
  // The current row's values, one per column.
  virtual Result<ValueList> Scan() = 0;
};

// Every row as a record from column name to normalizeScannedValue of its value; of two
// columns with one name the later wins. The first failure is returned.
Result<std::vector<ValueMap>> rowsToMaps(RowSource& rows);
// The same, called back with each record as it is made: a failure of the callback ends the
// reading and is returned (a cap on the rows read stops the query that makes them).
Result<std::vector<ValueMap>> rowsToMaps(RowSource& rows, const std::function<Status(const ValueMap&)>& onRow);

// A query on a SQLite connection as a RowSource: INTEGER as a signed whole number, REAL as
// a double, TEXT as text, BLOB as bytes, NULL as null. The statement lives as long as the
// object; the connection must outlive it.
class SqliteRows : public RowSource {
 public:
  // Prepares `sql` and binds `params` (1-based, in order); the first failure is returned.
  static Result<std::unique_ptr<SqliteRows>> Query(sqlite::Database& db, std::string_view sql,
                                                    const ValueList& params = {});
  // As Query for a text that must be exactly one statement (sqlite::PrepareSingleStatement:
  // its refusal carries the code sqlite::kNotOneStatement).
  static Result<std::unique_ptr<SqliteRows>> QuerySingle(sqlite::Database& db, std::string_view sql,
                                                          const ValueList& params = {});
  ~SqliteRows() override;
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;

  Result<std::vector<std::string>> Columns() override;
  // The column's declared type in its table ("" for an expression or an undeclared type).
  Result<std::vector<std::string>> ColumnTypes() override;
  Result<bool> Next() override;
  Result<ValueList> Scan() override;
  // Makes the statement ready to run again with `params` bound in their place: a statement
  // prepared once and run per row.
  Status Rebind(const ValueList& params);
  // Whether the statement leaves the database as it is (sqlite3_stmt_readonly).
  bool readOnly() const;

 private:
  SqliteRows(void* db, void* stmt) : db_(db), stmt_(stmt) {}
  void* db_;    // sqlite3*
  void* stmt_;  // sqlite3_stmt*
};

// Runs a statement that returns no rows, with `params` bound in order.
Status execSQL(sqlite::Database& db, std::string_view sql, const ValueList& params = {});

}  // namespace quarnel::data_bridge
