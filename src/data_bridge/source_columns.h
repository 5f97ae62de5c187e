// What the source readers hand a sync: the columns with their types, the row stream and the
// release of the source; and the rules that type the columns of untyped sources (CSV,
// workbooks) from their texts and of SQL sources from their declared type names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "data_bridge/bridge_value.h"

namespace quarnel::data_bridge {

// The only column types the readers give.
inline constexpr std::string_view kColumnVarchar = "VARCHAR";
inline constexpr std::string_view kColumnBigint = "BIGINT";
inline constexpr std::string_view kColumnDouble = "DOUBLE";
inline constexpr std::string_view kColumnBoolean = "BOOLEAN";
inline constexpr std::string_view kColumnTimestamp = "TIMESTAMP";

struct DataBridgeColumn {
  std::string name;
  std::string type;
  bool operator==(const DataBridgeColumn&) const = default;
};

// Called once per row with one value per column; a failure stops the stream.
using DataBridgeRowCallback = std::function<Status(const ValueList&)>;

// An opened source. `stream` reads the rows in source order (once) and returns the first
// failure of the reading or of the callback; `close` releases the source, at most once,
// and every call returns the result of that one release.
struct DataBridgeSourceData {
  std::vector<DataBridgeColumn> columns;
  std::function<Status(const DataBridgeRowCallback&)> stream;
  std::function<Status()> close;
  // Where a source has it: the same rows as `stream`, but TIMESTAMP cells as times (whole
  // seconds, their offset kept) instead of their RFC 3339 text, so that a writer binds the
  // time without a round trip through text. The writers store the same either way.
  std::function<Status(const DataBridgeRowCallback&)> typedStream;
};

// Wraps a release so that it runs at most once; every call returns its one result.
std::function<Status()> dataBridgeOnceClose(std::function<Status()> release);

// The type observer of one column during the first pass over an untyped source.
struct dataBridgeStringType {
  int64_t rows = 0;        // data rows observed, blank values included
  bool integer = true;     // every non-blank value so far was an integer
  bool number = true;      // ... a number
  bool boolean = true;     // ... a boolean word
  bool timestamp = true;   // ... a time

  void observe(std::string_view value);
  // Takes in the observations of another part of the same column (any order of parts gives
  // the same flags: every integer text is also a number text).
  void merge(const dataBridgeStringType& other);
  // VARCHAR without rows, else the first of BIGINT, DOUBLE, BOOLEAN, TIMESTAMP that holds,
  // else VARCHAR.
  std::string columnType() const;
};

// A column type name (trimmed, any case) as the conversion it picks.
enum class ColumnKind { kText, kBigint, kDouble, kBoolean, kTimestamp };
ColumnKind columnKindOf(std::string_view typeName);
// convertStringByType of a value already trimmed, by kind; a TIMESTAMP cell as a time with
// whole seconds when `timeAsValue`, else as its RFC 3339 text.
Value convertTrimmedCell(std::string_view trimmed, ColumnKind kind, bool timeAsValue);

// Observes the record's i-th value with the i-th observer: a missing value counts as blank,
// values beyond the observers are ignored.
void dataBridgeObserveStrings(std::vector<dataBridgeStringType>& observers, const std::vector<std::string>& record);
// One value per column: the i-th value trimmed (blank when missing) converted by the i-th
// column's type.
ValueList dataBridgeConvertStrings(const std::vector<DataBridgeColumn>& columns,
                                   const std::vector<std::string>& record);
// Blank gives null whatever the type; BIGINT, DOUBLE, BOOLEAN and TIMESTAMP (RFC 3339 text
// with whole seconds) convert the trimmed text; any other type, and a value its type's
// conversion refuses, gives the trimmed text.
Value convertStringByType(std::string_view value, std::string_view type);

// RFC 3339 with seconds and a zone; "2006-01-02 15:04:05"; "2006-01-02" (both UTC), a
// fraction of a second allowed after the seconds. Otherwise the failure "invalid time".
Result<TimeValue> parseFlexibleTime(std::string_view text);

// The trimmed name; a blank one becomes "column_<position counted from 1>". Not made unique.
std::string normalizeHeaderName(std::string_view name, size_t index);
std::vector<std::string> normalizeHeaders(const std::vector<std::string>& header);

// A declared database type name as one of the five column types (contained text, first
// match: INT, then DECIMAL/NUMERIC/DOUBLE/FLOAT/REAL, BOOL, DATE/TIME, else VARCHAR).
std::string mapDatabaseType(std::string_view declared);

// The text forms the observer accepts (tested on the trimmed value).
bool isIntegerText(std::string_view trimmed);
bool isNumberText(std::string_view trimmed);
bool isBooleanWord(std::string_view lowered);

}  // namespace quarnel::data_bridge
