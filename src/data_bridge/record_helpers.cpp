/*
 * Converts loosely typed values to doubles, text, records and SQL names, and runs SQLite
 * statements that take such values as parameters. SqliteRows::Query and QuerySingle prepare a
 * statement, hand it to an object that owns it and bind the parameters through bindValue. A reader
 * then calls Next before Scan for a row; rowsToMaps repeats this on a RowSource, normalizes the
 * values and keys them by column name. execSQL takes the same path but discards the rows. Failures
 * to bind or step pass through sqliteError.
 */
#include "data_bridge/record_helpers.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/sqlite.h"
#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// The connection's message describes its latest failed call, so this must run before another call
// on the same connection. Without a connection only the general text for `rc` is available.
Error sqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte of a result code is its primary code, so extended codes count too:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, which is SQLITE_BUSY.
  return Error("SQLITE_ERROR", std::move(msg), (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED);
}

Status bindValue(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
  int rc = SQLITE_OK;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          rc = sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, bool>) {
          rc = sqlite3_bind_int64(stmt, index, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          rc = sqlite3_bind_int64(stmt, index, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // SQLite has no unsigned 64-bit integer: values beyond the signed range go as text.
          if (x <= static_cast<uint64_t>(INT64_MAX)) {
            rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(x));
          } else {
            // 9223372036854775808, one past INT64_MAX, is bound as those 19 digits. The string
            // dies at the end of this block, so SQLITE_TRANSIENT makes SQLite take its own copy.
            const std::string t = std::to_string(x);
            rc = sqlite3_bind_text(stmt, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(stmt, index, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // data() of an empty std::string is not null, so empty bytes become a zero-length blob;
          // a null pointer would bind NULL instead.
          rc = sqlite3_bind_blob64(stmt, index, x.data.data(), x.data.size(), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, std::string>) {
          rc = sqlite3_bind_text64(stmt, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // Times, numbers kept as text, lists and objects go as their text form.
          const std::string t = defaultText(Value(x));
          rc = sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      v.storage());
  if (rc != SQLITE_OK) return Fail(sqliteError(db, rc));
  return Ok();
}

}  // namespace

// The standard float syntax: an optional sign, then decimal digits with an optional point
// and exponent, hexadecimal digits after "0x" with a "p" exponent, or inf, infinity, nan.
bool parseFloatText(std::string_view text, double* out) {
  std::string_view s(text);
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign comes off here and is applied to the result
  // at the end.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars accepts a minus itself, so without this check "+-1" would pass as -1.
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars reads hexadecimal digits without their "0x". The exponent is required: "0x1p4"
    // gives 16, while "0x10" is refused.
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return false;
    format = std::chars_format::hex;
  }
  // "nan(...)" is a C extension the standard syntax does not have.
  if (s.find('(') != std::string_view::npos) return false;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, format);
  // The whole text must be used up: "1.5kg" stops at the k and is refused.
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero (still a number); too large is out of range.
    std::string c(s);
    if (format == std::chars_format::hex) c = "0x" + c;
    errno = 0;
    // from_chars does not tell which end of the range was missed, so strtod decides: "1e400" gives
    // infinity and fails, "1e-400" gives zero and passes.
    value = std::strtod(c.c_str(), nullptr);
    if (std::isinf(value)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = negative ? -value : value;
  return true;
}

bool stringSliceContains(const std::vector<std::string>& values, std::string_view want) {
  const std::string w = TrimSpace(want);
  for (const auto& v : values) {
    if (TrimSpace(v) == w) return true;
  }
  return false;
}

std::string asString(const Value& v) {
  if (v.isNull()) return "";
  if (auto s = v.get<std::string>()) return *s;
  return defaultText(v);
}

// An empty list also comes back with true, so only the flag tells it from a value of another kind.
std::pair<ValueList, bool> anySlice(const Value& v) {
  if (auto list = v.get<ValueList>()) return {*list, true};
  return {{}, false};
}

// Whole numbers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::pair<double, bool> toFloat64(const Value& v) {
  if (auto p = v.get<int64_t>()) return {static_cast<double>(*p), true};
  if (auto p = v.get<uint64_t>()) return {static_cast<double>(*p), true};
  if (auto p = v.get<double>()) return {*p, true};
  // The text-like kinds share one parse. The pointer refers into `v` and stays null for the kinds
  // that are not numeric.
  const std::string* text = nullptr;
  if (auto p = v.get<std::string>()) text = p;
  if (auto p = v.get<Bytes>()) text = &p->data;
  if (auto p = v.get<NumberText>()) text = &p->text;
  if (text == nullptr) return {0, false};
  double d = 0;
  if (!parseFloatText(TrimSpace(*text), &d)) return {0, false};
  return {d, true};
}

Result<ValueMap> decodeJSONMap(std::string_view text) {
  if (TrimSpace(text).empty()) return ValueMap{};
  auto parsed = parseJSONValue(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->isNull()) return ValueMap{};
  if (auto map = parsed->get<ValueMap>()) return std::move(*map);
  // "[1]" is reported as an array; a number, a boolean or a quoted text is reported as a value.
  return Fail("json: cannot unmarshal " + std::string(parsed->get<ValueList>() ? "array" : "value") +
              " into an object");
}

namespace {

// The message leaves out the value received; a mismatch that belongs to no field gives an empty
// key.
Error requestMismatch(const JSONReadPlace& p, const json&) {
  return Error(std::string(p.record->name) + "字段类型错误: " + (p.field != nullptr ? p.field->key : ""));
}

// A null element of a list is not text either.
constexpr JSONReadRules kRequestRules{&requestMismatch, /*nullTextItems=*/false};

}  // namespace

// `record` must point to the type the table was made for; the typed overload in the header ties
// the two together.
Status readRequestFields(const JSONRecordType& table, const json& j, void* record) {
  return ReadJSONFields(table, j, record, kRequestRules);
}

Value nullableString(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return Value();
  return Value(std::move(t));
}

// The name a"b comes out as "a""b", so a quote inside it cannot end the identifier early. A blank
// name gives just the two quotes.
std::string quoteIdentifier(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  std::string out = "\"";
  for (char c : trimmed) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quoteQualifiedIdentifier(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return "";
  std::vector<std::string> parts;
  // The split comes before the quoting, so a dot cannot be part of a name. The text main..t gives
  // "main"."t".
  for (const std::string& part : Split(trimmed, ".")) {
    const std::string p = TrimSpace(part);
    if (!p.empty()) parts.push_back(quoteIdentifier(p));
  }
  return JoinStrings(parts, ".");
}

Value normalizeScannedValue(Value v) {
  if (auto b = v.get<Bytes>()) return Value(std::move(b->data));
  if (auto t = v.get<TimeValue>()) return Value(formatTimeValue(*t));
  return v;
}

Result<std::vector<ValueMap>> rowsToMaps(RowSource& rows) { return rowsToMaps(rows, nullptr); }

Result<std::vector<ValueMap>> rowsToMaps(RowSource& rows, const std::function<Status(const ValueMap&)>& onRow) {
  auto columns = rows.Columns();
  if (!columns) return Fail(columns.error());
  std::vector<ValueMap> out;
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto values = rows.Scan();
    if (!values) return Fail(values.error());
    ValueMap record;
    // The shorter length bounds the loop, so a row with fewer values than columns leaves the
    // remaining names out of the record.
    for (size_t i = 0; i < columns->size() && i < values->size(); ++i) {
      record[(*columns)[i]] = normalizeScannedValue(std::move((*values)[i]));
    }
    // The callback sees the record before it is kept. When it fails, the rows gathered so far are
    // dropped and the caller gets only the error.
    if (onRow) {
      if (auto st = onRow(record); !st) return Fail(st.error());
    }
    out.push_back(std::move(record));
  }
  return out;
}

// One empty name per column keeps the result aligned with Columns().
Result<std::vector<std::string>> RowSource::ColumnTypes() {
  auto names = Columns();
  if (!names) return Fail(names.error());
  return std::vector<std::string>(names->size());
}

// ---- SqliteRows ----

Result<std::unique_ptr<SqliteRows>> SqliteRows::Query(sqlite::Database& db, std::string_view sql,
                                                       const ValueList& params) {
  sqlite3* handle = db.handle();
  if (handle == nullptr) return Fail("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in `sql` is compiled; QuerySingle is the way to insist on exactly
  // one.
  const int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the finalize call, since a further SQLite call may replace it.
    Error err = sqliteError(handle, rc);
    sqlite3_finalize(stmt);
    return Fail(std::move(err));
  }
  // The object owns the statement from here on, so a failed bind below finalizes it when `rows` is
  // destroyed.
  std::unique_ptr<SqliteRows> rows(new SqliteRows(handle, stmt));
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto st = bindValue(handle, stmt, static_cast<int>(i + 1), params[i]); !st) return Fail(st.error());
  }
  return rows;
}

Result<std::unique_ptr<SqliteRows>> SqliteRows::QuerySingle(sqlite::Database& db, std::string_view sql,
                                                             const ValueList& params) {
  sqlite3* handle = db.handle();
  auto stmt = sqlite::PrepareSingleStatement(handle, sql);
  if (!stmt) return Fail(stmt.error());
  std::unique_ptr<SqliteRows> rows(new SqliteRows(handle, *stmt));
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto st = bindValue(handle, *stmt, static_cast<int>(i + 1), params[i]); !st) return Fail(st.error());
  }
  return rows;
}

// SQLite settles this while preparing, so it can be asked before the first Next().
bool SqliteRows::readOnly() const { return sqlite3_stmt_readonly(static_cast<sqlite3_stmt*>(stmt_)) != 0; }

SqliteRows::~SqliteRows() {
  if (stmt_ != nullptr) sqlite3_finalize(static_cast<sqlite3_stmt*>(stmt_));
}

// The names come from the prepared statement, so no row is needed. A statement that returns no
// data gives an empty list.
Result<std::vector<std::string>> SqliteRows::Columns() {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  std::vector<std::string> names;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

Result<std::vector<std::string>> SqliteRows::ColumnTypes() {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  std::vector<std::string> types;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* t = sqlite3_column_decltype(stmt, i);
    types.emplace_back(t != nullptr ? t : "");
  }
  return types;
}

// Scan() has a row to read only after this has returned true.
Result<bool> SqliteRows::Next() {
  const int rc = sqlite3_step(static_cast<sqlite3_stmt*>(stmt_));
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(static_cast<sqlite3*>(db_), rc));
}

// Each value is read by its own storage class, not by the column's declared type, so one column
// can give different kinds in different rows.
Result<ValueList> SqliteRows::Scan() {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  ValueList values;
  const int n = sqlite3_column_count(stmt);
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, i)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The pointer is fetched before the byte count, because sqlite3_column_text may convert
        // the value and the count then refers to the converted form. Using the count also keeps
        // embedded zero bytes.
        values.emplace_back(std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        // SQLite gives a null pointer for a zero-length blob, so "" with a count of 0 stands in
        // for it.
        values.emplace_back(Bytes{std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))});
        break;
      }
      default: values.emplace_back(); break;
    }
  }
  return values;
}

Status SqliteRows::Rebind(const ValueList& params) {
  auto* stmt = static_cast<sqlite3_stmt*>(stmt_);
  // A statement that has been stepped refuses new bindings until it is reset. The code reset
  // returns repeats the failure of the last step, so it says nothing about this call.
  sqlite3_reset(stmt);
  // Reset keeps the old bindings. Without this line a shorter `params` would leave values of the
  // previous run in place; now they are NULL.
  sqlite3_clear_bindings(stmt);
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto st = bindValue(static_cast<sqlite3*>(db_), stmt, static_cast<int>(i + 1), params[i]); !st) return st;
  }
  return Ok();
}

Status execSQL(sqlite::Database& db, std::string_view sql, const ValueList& params) {
  auto rows = SqliteRows::Query(db, sql, params);
  if (!rows) return Fail(rows.error());
  // A statement that does give rows is not finished at the first one, so stepping goes on until it
  // is done.
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) return Fail(more.error());
    if (!*more) return Ok();
  }
}

}  // namespace quarnel::data_bridge
