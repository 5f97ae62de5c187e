/*
 * Wraps DuckDB's C interface in owning C++ objects and translates between its column vectors and
 * Value. A database opens under a fixed, locked configuration and hands out connections; a
 * connection prepares statements or makes an appender for bulk rows; an executed statement gives a
 * result that is walked with Next and read with Scan. Handles are kept as untyped pointers, cast
 * back here and released by the destructors. Failures come back as Result or Status, with the
 * engine's own message where it gives one. Reading goes through readValue, which recurses into
 * nested types; writing dispatches on the alternative a Value holds, in much the same way in Bind
 * and AppendRow.
 */
#include "data_bridge/duckdb_db.h"

#include <duckdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// DuckDB's handles are themselves pointers, so the void* kept by the wrappers converts back
// without loss.
duckdb_database asDB(void* p) { return static_cast<duckdb_database>(p); }
duckdb_connection asConn(void* p) { return static_cast<duckdb_connection>(p); }
duckdb_prepared_statement asStmt(void* p) { return static_cast<duckdb_prepared_statement>(p); }
duckdb_appender asApp(void* p) { return static_cast<duckdb_appender>(p); }

// The settings every instance starts with; lock_configuration comes last, after which no
// statement can change them.
constexpr std::pair<const char*, const char*> kLockedDown[] = {
    {"enable_external_access", "false"},
    {"autoinstall_known_extensions", "false"},
    {"autoload_known_extensions", "false"},
    {"allow_community_extensions", "false"},
    {"lock_configuration", "true"},
};

// Owns a char* that DuckDB allocated.
struct DuckText {
  char* p = nullptr;
  // The memory comes from DuckDB's allocator, so duckdb_free has to release it.
  ~DuckText() {
    if (p != nullptr) duckdb_free(p);
  }
  // Copies, so the string outlives this owner; a null pointer reads as empty text.
  std::string str() const { return p != nullptr ? std::string(p) : std::string(); }
};

// Move-only owner of a logical type. The child types that DuckDB returns for lists, arrays,
// structs and maps are new handles the caller must destroy, so the nested readers wrap each one in
// this.
struct LogicalType {
  duckdb_logical_type t = nullptr;
  LogicalType() = default;
  explicit LogicalType(duckdb_logical_type x) : t(x) {}
  // Nulling the source leaves one owner, so a vector of these can grow without destroying a handle
  // twice.
  LogicalType(LogicalType&& o) noexcept : t(o.t) { o.t = nullptr; }
  // After the swap the old handle belongs to the moved-from object and goes when that is
  // destroyed.
  LogicalType& operator=(LogicalType&& o) noexcept {
    std::swap(t, o.t);
    return *this;
  }
  ~LogicalType() {
    if (t != nullptr) duckdb_destroy_logical_type(&t);
  }
};

// Digits come out least significant first and the sign is pushed last, then the reversed copy puts
// them in order: a negative 120 builds "021-" and returns "-120".
std::string int128Text(bool negative, unsigned __int128 magnitude) {
  // Zero would pass the loop without producing a digit.
  if (magnitude == 0) return "0";
  std::string digits;
  while (magnitude > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Gives an int64_t when the number fits and decimal text otherwise. 2^63 is one past the signed
// range, so it becomes the text "9223372036854775808".
Value hugeValue(duckdb_hugeint h) {
  // The upper half carries the sign and the lower half is plain bits: upper -1 with all lower bits
  // set is -1.
  const __int128 v = (static_cast<__int128>(h.upper) << 64) | static_cast<__int128>(h.lower);
  if (v >= INT64_MIN && v <= INT64_MAX) return Value(static_cast<int64_t>(v));
  // The lowest __int128 has no positive counterpart, so negating it directly would overflow. For
  // -2^127, adding 1 first and negating gives 2^127 - 1, and the last 1 is added back in unsigned
  // arithmetic.
  const bool negative = v < 0;
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  return Value(int128Text(negative, magnitude));
}

// Numbers up to UINT64_MAX stay a uint64_t, small ones included; above that they turn into decimal
// text, starting with 2^64 as "18446744073709551616".
Value uhugeValue(duckdb_uhugeint h) {
  const unsigned __int128 v = (static_cast<unsigned __int128>(h.upper) << 64) | h.lower;
  if (v <= static_cast<unsigned __int128>(UINT64_MAX)) return Value(static_cast<uint64_t>(v));
  return Value(int128Text(false, v));
}

// UUIDs are stored as a HUGEINT with the top bit flipped, so that they sort as their text.
std::string uuidText(duckdb_hugeint h) {
  // Undoes the flip: a stored upper half of 0x8000000000000000 becomes 0, the start of a UUID
  // whose first 16 hex digits are zeros.
  const uint64_t upper = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  // Padding both halves to 16 digits keeps the text at 32 characters, which the fixed cuts at 8,
  // 12, 16 and 20 depend on.
  const std::string hex = fmt::format("{:016x}{:016x}", upper, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Callers pass days, seconds, milliseconds or microseconds, which chrono widens to nanoseconds by
// itself; the cast then reduces them to the resolution of SystemTime.
Value timeOf(std::chrono::nanoseconds sinceEpoch) {
  return Value(TimeValue{SystemTime(std::chrono::duration_cast<SystemTime::duration>(sinceEpoch)), 0});
}

// DuckDB's own text of a value it builds from the raw one (TIME, TIMETZ, INTERVAL).
Value ownText(duckdb_value v) {
  // Takes ownership of v and destroys it before returning; the text is a separate allocation, so
  // it stays readable until DuckText frees it.
  if (v == nullptr) return Value();
  DuckText text{duckdb_get_varchar(v)};
  duckdb_destroy_value(&v);
  return Value(text.str());
}

std::string stringAt(const duckdb_string_t* data, idx_t row) {
  // Short strings are stored inside the struct itself, so the data pointer may point into this
  // local and must be copied from before it goes. The explicit length keeps embedded NUL bytes.
  duckdb_string_t s = data[row];
  const uint32_t len = duckdb_string_t_length(s);
  return std::string(duckdb_string_t_data(&s), len);
}

// Declared ahead because the nested readers call back into it for their elements.
Value readValue(duckdb_vector vec, duckdb_logical_type type, idx_t row);

// A decimal is stored as an integer scaled by a power of ten, in a width that depends on its
// precision: 12.34 in a DECIMAL(9,2) is the int32_t 1234. The result is a double, so digits beyond
// a double's precision are rounded.
Value readDecimal(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  duckdb_decimal d{};
  d.width = duckdb_decimal_width(type);
  d.scale = duckdb_decimal_scale(type);
  void* data = duckdb_vector_get_data(vec);
  switch (duckdb_decimal_internal_type(type)) {
    case DUCKDB_TYPE_SMALLINT: d.value.lower = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t*>(data)[row])); break;
    case DUCKDB_TYPE_INTEGER: d.value.lower = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t*>(data)[row])); break;
    case DUCKDB_TYPE_BIGINT: d.value.lower = static_cast<uint64_t>(static_cast<int64_t*>(data)[row]); break;
    // Fills both halves itself, so it returns before the sign extension below would overwrite the
    // upper one.
    case DUCKDB_TYPE_HUGEINT: d.value = static_cast<duckdb_hugeint*>(data)[row]; return Value(duckdb_decimal_to_double(d));
    default: return Value();
  }
  // Extends the sign into the upper half: -15 leaves the top bit of lower set, so upper must be
  // -1, or the pair would read as a huge positive number.
  d.value.upper = static_cast<int64_t>(d.value.lower) < 0 ? -1 : 0;
  return Value(duckdb_decimal_to_double(d));
}

// The row holds only an index into the type's dictionary, in an integer just wide enough for the
// dictionary's size; the text is looked up from the type.
Value readEnum(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  void* data = duckdb_vector_get_data(vec);
  idx_t index = 0;
  switch (duckdb_enum_internal_type(type)) {
    case DUCKDB_TYPE_UTINYINT: index = static_cast<uint8_t*>(data)[row]; break;
    case DUCKDB_TYPE_USMALLINT: index = static_cast<uint16_t*>(data)[row]; break;
    case DUCKDB_TYPE_UINTEGER: index = static_cast<uint32_t*>(data)[row]; break;
    default: return Value();
  }
  DuckText text{duckdb_enum_dictionary_value(type, index)};
  return Value(text.str());
}

// The elements of all rows lie end to end in one child vector, and each row's entry says where its
// part starts. With entries {0, 2} and {2, 3}, row 1 reads child rows 2, 3 and 4. A NULL element
// is caught by readValue through the child's own validity mask.
Value readList(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  const auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vec));
  duckdb_vector child = duckdb_list_vector_get_child(vec);
  LogicalType childType(duckdb_list_type_child_type(type));
  ValueList out;
  out.reserve(entries[row].length);
  for (idx_t i = 0; i < entries[row].length; ++i) out.push_back(readValue(child, childType.t, entries[row].offset + i));
  return Value(std::move(out));
}

// Every row has the same number of elements, so the position is computed rather than stored: with
// size 3, row 2 starts at child row 6.
Value readArray(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  const idx_t size = duckdb_array_type_array_size(type);
  duckdb_vector child = duckdb_array_vector_get_child(vec);
  LogicalType childType(duckdb_array_type_child_type(type));
  ValueList out;
  out.reserve(size);
  for (idx_t i = 0; i < size; ++i) out.push_back(readValue(child, childType.t, row * size + i));
  return Value(std::move(out));
}

// Each field is a child vector running parallel to the parent, so the row number carries over
// unchanged.
Value readStruct(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  ValueMap out;
  const idx_t n = duckdb_struct_type_child_count(type);
  for (idx_t i = 0; i < n; ++i) {
    DuckText name{duckdb_struct_type_child_name(type, i)};
    LogicalType childType(duckdb_struct_type_child_type(type, i));
    out[name.str()] = readValue(duckdb_struct_vector_get_child(vec, i), childType.t, row);
  }
  return Value(std::move(out));
}

// A MAP is a list of {key, value} records: a record of its entries, keyed by each key's
// text form.
Value readMap(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  const auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vec));
  duckdb_vector child = duckdb_list_vector_get_child(vec);
  // In the record vector under a MAP, child 0 holds the keys and child 1 the values, matched by
  // position.
  duckdb_vector keys = duckdb_struct_vector_get_child(child, 0);
  duckdb_vector values = duckdb_struct_vector_get_child(child, 1);
  LogicalType keyType(duckdb_map_type_key_type(type));
  LogicalType valueType(duckdb_map_type_value_type(type));
  ValueMap out;
  for (idx_t i = 0; i < entries[row].length; ++i) {
    const idx_t at = entries[row].offset + i;
    Value key = readValue(keys, keyType.t, at);
    // A ValueMap is keyed by strings, so a text key is used as it stands and a key of another kind
    // goes through defaultText.
    out[key.get<std::string>() != nullptr ? *key.get<std::string>() : defaultText(key)] =
        readValue(values, valueType.t, at);
  }
  return Value(std::move(out));
}

// Reads one cell. The type must be that of the vector, since it decides how the raw data is cast;
// the row is a position in this vector, which for list and array elements is not the row of the
// result. A type without a case reads as an empty Value, just as NULL does.
Value readValue(duckdb_vector vec, duckdb_logical_type type, idx_t row) {
  // DuckDB may leave the validity mask out when no row is NULL, so a null mask means that every
  // row is valid. The test comes before the data is read because the slot of a NULL row holds
  // nothing meaningful.
  uint64_t* validity = duckdb_vector_get_validity(vec);
  if (validity != nullptr && !duckdb_validity_row_is_valid(validity, row)) return Value();
  void* data = duckdb_vector_get_data(vec);
  using namespace std::chrono;
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return Value(static_cast<bool*>(data)[row]);
    case DUCKDB_TYPE_TINYINT: return Value(static_cast<int8_t*>(data)[row]);
    case DUCKDB_TYPE_SMALLINT: return Value(static_cast<int16_t*>(data)[row]);
    case DUCKDB_TYPE_INTEGER: return Value(static_cast<int32_t*>(data)[row]);
    case DUCKDB_TYPE_BIGINT: return Value(static_cast<int64_t*>(data)[row]);
    // The narrower unsigned types always fit an int64_t, so they share the signed alternative of
    // Value.
    case DUCKDB_TYPE_UTINYINT: return Value(static_cast<int64_t>(static_cast<uint8_t*>(data)[row]));
    case DUCKDB_TYPE_USMALLINT: return Value(static_cast<int64_t>(static_cast<uint16_t*>(data)[row]));
    case DUCKDB_TYPE_UINTEGER: return Value(static_cast<int64_t>(static_cast<uint32_t*>(data)[row]));
    // Only numbers above INT64_MAX use the unsigned alternative: 9223372036854775807 is still an
    // int64_t, and the next one up is a uint64_t.
    case DUCKDB_TYPE_UBIGINT: {
      const uint64_t v = static_cast<uint64_t*>(data)[row];
      if (v <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(v));
      return Value(v);
    }
    case DUCKDB_TYPE_HUGEINT: return hugeValue(static_cast<duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_UHUGEINT: return uhugeValue(static_cast<duckdb_uhugeint*>(data)[row]);
    case DUCKDB_TYPE_FLOAT: return Value(static_cast<double>(static_cast<float*>(data)[row]));
    case DUCKDB_TYPE_DOUBLE: return Value(static_cast<double*>(data)[row]);
    case DUCKDB_TYPE_DECIMAL: return readDecimal(vec, type, row);
    case DUCKDB_TYPE_VARCHAR: return Value(stringAt(static_cast<duckdb_string_t*>(data), row));
    // A BLOB has the same in-memory layout as a VARCHAR; wrapping it in Bytes is what keeps the
    // two apart later.
    case DUCKDB_TYPE_BLOB: return Value(Bytes{stringAt(static_cast<duckdb_string_t*>(data), row)});
    case DUCKDB_TYPE_UUID: return Value(uuidText(static_cast<duckdb_hugeint*>(data)[row]));
    case DUCKDB_TYPE_ENUM: return readEnum(vec, type, row);
    // Dates count days from 1970-01-01, so day 1 becomes the instant 1970-01-02 at midnight UTC.
    case DUCKDB_TYPE_DATE: return timeOf(days(static_cast<duckdb_date*>(data)[row].days));
    // Both kinds hold microseconds since the epoch, so one reading serves them.
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return timeOf(microseconds(static_cast<duckdb_timestamp*>(data)[row].micros));
    case DUCKDB_TYPE_TIMESTAMP_S: return timeOf(seconds(static_cast<duckdb_timestamp_s*>(data)[row].seconds));
    case DUCKDB_TYPE_TIMESTAMP_MS: return timeOf(milliseconds(static_cast<duckdb_timestamp_ms*>(data)[row].millis));
    case DUCKDB_TYPE_TIMESTAMP_NS: return timeOf(nanoseconds(static_cast<duckdb_timestamp_ns*>(data)[row].nanos));
    case DUCKDB_TYPE_TIME: return ownText(duckdb_create_time(static_cast<duckdb_time*>(data)[row]));
    case DUCKDB_TYPE_TIME_TZ: return ownText(duckdb_create_time_tz_value(static_cast<duckdb_time_tz*>(data)[row]));
    case DUCKDB_TYPE_INTERVAL: return ownText(duckdb_create_interval(static_cast<duckdb_interval*>(data)[row]));
    case DUCKDB_TYPE_LIST: return readList(vec, type, row);
    case DUCKDB_TYPE_ARRAY: return readArray(vec, type, row);
    case DUCKDB_TYPE_STRUCT: return readStruct(vec, type, row);
    case DUCKDB_TYPE_MAP: return readMap(vec, type, row);
    default: return Value();
  }
}

// Names a type as SQL writes it, recursing for element types: a list of integer lists is
// "INTEGER[][]" and an array of three is "INTEGER[3]". Enums, structs, maps and unions give the
// bare keyword without their members, and an unlisted type gives an empty name.
std::string typeName(duckdb_logical_type type) {
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("DECIMAL({},{})", duckdb_decimal_width(type), duckdb_decimal_scale(type));
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_LIST: {
      LogicalType child(duckdb_list_type_child_type(type));
      return typeName(child.t) + "[]";
    }
    case DUCKDB_TYPE_ARRAY: {
      LogicalType child(duckdb_array_type_child_type(type));
      return fmt::format("{}[{}]", typeName(child.t), duckdb_array_type_array_size(type));
    }
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UNION: return "UNION";
    default: return "";
  }
}

// DuckDB's TIMESTAMP counts microseconds since the epoch, so any finer part of the instant is
// dropped.
duckdb_timestamp toTimestamp(SystemTime t) {
  return duckdb_timestamp{
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()};
}

}  // namespace

// Accepts blanks around the text, and writes to out only on success.
bool parseInstant(std::string_view text, SystemTime* out) {
  auto t = ParseRFC3339(TrimSpace(text));
  if (!t) return false;
  *out = *t;
  return true;
}

// ---- database ----

Result<std::unique_ptr<DuckDBDatabase>> DuckDBDatabase::Open(const std::string& path, const Options& options) {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return Fail("duckdb: configuration could not be made");
  // Destroys the configuration on every return below, the successful one included, because the
  // opened database no longer needs it.
  struct ConfigOwner {
    duckdb_config* c;
    ~ConfigOwner() { duckdb_destroy_config(c); }
  } owner{&config};
  std::vector<std::pair<const char*, const char*>> settings;
  // Goes ahead of the fixed settings so that lock_configuration stays last.
  if (options.readOnly) settings.emplace_back("access_mode", "READ_ONLY");
  for (const auto& s : kLockedDown) settings.push_back(s);
  for (const auto& [name, value] : settings) {
    if (duckdb_set_config(config, name, value) != DuckDBSuccess) {
      return Fail(fmt::format("duckdb: setting {} could not be applied", name));
    }
  }
  // The engine would create a missing file on a writable open, so a caller who asked for neither
  // create nor readOnly needs this check. Only ENOENT counts here; other stat failures are left
  // for the real open to report.
  if (!options.create && !options.readOnly) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      // The engine words the failure: a read-only open of a missing file refuses it.
      auto probe = Open(path, Options{.create = false, .readOnly = true});
      // The probe is read-only and so skips this block, which stops the recursion after one level.
      if (!probe) return Fail(probe.error());
      // Reached only if the file appeared after the stat; the read-only instance must close before
      // the writable open of the same path.
      probe->reset();
    }
  }
  duckdb_database db = nullptr;
  char* err = nullptr;
  if (duckdb_open_ext(path.c_str(), &db, config, &err) != DuckDBSuccess) {
    // Copied before the engine's buffer is freed.
    std::string message = err != nullptr ? err : "duckdb: database could not be opened";
    if (err != nullptr) duckdb_free(err);
    if (db != nullptr) duckdb_close(&db);
    return Fail(std::move(message));
  }
  return std::unique_ptr<DuckDBDatabase>(new DuckDBDatabase(db, path));
}

DuckDBDatabase::~DuckDBDatabase() {
  duckdb_database db = asDB(db_);
  if (db != nullptr) duckdb_close(&db);
}

Result<std::unique_ptr<DuckDBConnection>> DuckDBDatabase::Connect() {
  duckdb_connection conn = nullptr;
  if (duckdb_connect(asDB(db_), &conn) != DuckDBSuccess) return Fail("duckdb: connection could not be opened");
  return std::unique_ptr<DuckDBConnection>(new DuckDBConnection(conn));
}

// ---- connection ----

DuckDBConnection::~DuckDBConnection() {
  kept_.clear();  // the statements go before their connection
  duckdb_connection conn = asConn(conn_);
  if (conn != nullptr) duckdb_disconnect(&conn);
}

// Meant to be called from another thread while a statement runs on this connection; the running
// call then fails, and a streaming result reports it through Next.
void DuckDBConnection::Interrupt() { duckdb_interrupt(asConn(conn_)); }

// Runs the text without parameters and discards any rows. duckdb_query accepts several statements
// in one text, unlike PrepareSingle.
Status DuckDBConnection::Exec(std::string_view sql) {
  duckdb_result result;
  std::memset(&result, 0, sizeof result);
  // A string_view need not end in a NUL, which the C call requires.
  const std::string text(sql);
  const bool ok = duckdb_query(asConn(conn_), text.c_str(), &result) == DuckDBSuccess;
  std::string message;
  if (!ok) {
    // The message belongs to the result, so it is copied before the result is destroyed; a failed
    // query has to be destroyed too.
    const char* e = duckdb_result_error(&result);
    message = e != nullptr ? e : "duckdb: statement failed";
  }
  duckdb_destroy_result(&result);
  if (!ok) return Fail(std::move(message));
  return Ok();
}

Result<std::unique_ptr<DuckDBPreparedStatement>> DuckDBConnection::Prepare(std::string_view sql) {
  duckdb_prepared_statement stmt = nullptr;
  const std::string text(sql);
  const bool ok = duckdb_prepare(asConn(conn_), text.c_str(), &stmt) == DuckDBSuccess;
  // A failed prepare still leaves a statement that carries the error, so the owner takes it before
  // the outcome is checked. The message is copied out before the owner destroys it.
  std::unique_ptr<DuckDBPreparedStatement> owner(new DuckDBPreparedStatement(stmt));
  if (!ok) {
    const char* e = duckdb_prepare_error(stmt);
    return Fail(e != nullptr ? std::string(e) : std::string("duckdb: statement could not be prepared"));
  }
  return owner;
}

// Splits the text before preparing, to insist on exactly one statement. "SELECT 1; SELECT 2" and a
// blank text both fail with kDuckDBNotOneStatement, while text that does not parse fails with the
// engine's message and without that code.
Result<std::unique_ptr<DuckDBPreparedStatement>> DuckDBConnection::PrepareSingle(std::string_view sql) {
  duckdb_extracted_statements extracted = nullptr;
  const std::string text(sql);
  const idx_t count = duckdb_extract_statements(asConn(conn_), text.c_str(), &extracted);
  struct Guard {
    duckdb_extracted_statements* e;
    ~Guard() { duckdb_destroy_extracted(e); }
  } guard{&extracted};
  if (count == 0) {
    // A count of zero means either a parse error or nothing to run; only the error text tells them
    // apart.
    const char* e = extracted != nullptr ? duckdb_extract_statements_error(extracted) : nullptr;
    if (e != nullptr && *e != '\0') return Fail(std::string(e));
    return Fail(Error(kDuckDBNotOneStatement, "no statement"));
  }
  if (count != 1) return Fail(Error(kDuckDBNotOneStatement, "more than one statement"));
  duckdb_prepared_statement stmt = nullptr;
  const bool ok = duckdb_prepare_extracted_statement(asConn(conn_), extracted, 0, &stmt) == DuckDBSuccess;
  std::unique_ptr<DuckDBPreparedStatement> owner(new DuckDBPreparedStatement(stmt));
  if (!ok) {
    const char* e = duckdb_prepare_error(stmt);
    return Fail(e != nullptr ? std::string(e) : std::string("duckdb: statement could not be prepared"));
  }
  return owner;
}

// Keeps prepared statements by their exact text. The pointer is borrowed: it lasts until a later
// call empties the store or the connection goes, so it should not be held across calls for other
// texts.
Result<DuckDBPreparedStatement*> DuckDBConnection::PrepareSingleKept(std::string_view sql) {
  if (auto it = kept_.find(sql); it != kept_.end()) {
    // Values bound in the previous use must not carry over into this one.
    it->second->ClearBindings();
    return it->second.get();
  }
  auto stmt = PrepareSingle(sql);
  if (!stmt) return Fail(stmt.error());
  // At the limit all statements are dropped, not just the oldest, which ends every pointer handed
  // out before. It happens after a successful prepare, so a text that fails leaves the store as it
  // was.
  if (kept_.size() >= kKeptStatements) kept_.clear();
  return kept_.emplace(std::string(sql), std::move(*stmt)).first->second.get();
}

Result<std::unique_ptr<DuckDBResult>> DuckDBConnection::Query(std::string_view sql, const ValueList& params) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  for (size_t i = 0; i < params.size(); ++i) {
    // DuckDB numbers parameters from 1, the list from 0.
    if (auto st = (*stmt)->Bind(i + 1, params[i]); !st) return Fail(st.error());
  }
  // The statement is destroyed on return, so the result is the fully materialised kind, which does
  // not depend on it.
  return (*stmt)->Execute();
}

Result<std::unique_ptr<DuckDBAppender>> DuckDBConnection::Appender(std::string_view table) {
  duckdb_appender app = nullptr;
  const std::string name(table);
  // The null schema leaves the table to be found in the default one. A failed creation can still
  // leave an appender that holds the error, so it is owned first and asked for its message after.
  const bool ok = duckdb_appender_create(asConn(conn_), nullptr, name.c_str(), &app) == DuckDBSuccess;
  std::unique_ptr<DuckDBAppender> owner(new DuckDBAppender(app));
  if (!ok) return Fail(owner->lastError("duckdb: appender could not be made"));
  return owner;
}

// ---- prepared statement ----

DuckDBPreparedStatement::~DuckDBPreparedStatement() {
  duckdb_prepared_statement stmt = asStmt(stmt_);
  if (stmt != nullptr) duckdb_destroy_prepare(&stmt);
}

void DuckDBPreparedStatement::ClearBindings() { (void)duckdb_clear_bindings(asStmt(stmt_)); }

Status DuckDBPreparedStatement::BindTimestamp(size_t index, SystemTime instant) {
  if (duckdb_bind_timestamp(asStmt(stmt_), index, toTimestamp(instant)) != DuckDBSuccess) {
    return Fail(fmt::format("duckdb: parameter {} could not be bound", index));
  }
  return Ok();
}

// The index starts at 1. The visitor compiles once for each alternative of Value, and if constexpr
// keeps only the branch whose bind call suits that type.
Status DuckDBPreparedStatement::Bind(size_t index, const Value& value) {
  duckdb_prepared_statement stmt = asStmt(stmt_);
  const duckdb_state st = std::visit(
      [&](const auto& x) -> duckdb_state {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return duckdb_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, bool>) {
          return duckdb_bind_boolean(stmt, index, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return duckdb_bind_int64(stmt, index, x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return duckdb_bind_uint64(stmt, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return duckdb_bind_double(stmt, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Binding by length keeps embedded NUL bytes.
          return duckdb_bind_varchar_length(stmt, index, x.data(), x.size());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return duckdb_bind_blob(stmt, index, x.data.data(), x.data.size());
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          return duckdb_bind_timestamp(stmt, index, toTimestamp(x.instant));
        } else {
          // Number texts are bound as their text and the remaining alternatives as JSON text. Both
          // arms work on value rather than x, so they compile for every type that lands here.
          const std::string text = std::is_same_v<T, NumberText> ? defaultText(value) : valueToJSON(value).dump();
          return duckdb_bind_varchar_length(stmt, index, text.data(), text.size());
        }
      },
      value.storage());
  if (st != DuckDBSuccess) return Fail(fmt::format("duckdb: parameter {} could not be bound", index));
  return Ok();
}

// For prepared statements whose rows are not wanted: the result is destroyed at once, after the
// error text has been copied from it.
Status DuckDBPreparedStatement::Run() {
  duckdb_result result;
  std::memset(&result, 0, sizeof result);
  const bool ok = duckdb_execute_prepared(asStmt(stmt_), &result) == DuckDBSuccess;
  std::string message;
  if (!ok) {
    const char* e = duckdb_result_error(&result);
    message = e != nullptr ? e : "duckdb: statement failed";
  }
  duckdb_destroy_result(&result);
  if (!ok) return Fail(std::move(message));
  return Ok();
}

// ---- result ----

struct DuckDBResult::State {
  duckdb_result result;
  // Set once an execution has filled result, whether or not it succeeded; until then there is
  // nothing to destroy.
  bool open = false;
  std::vector<std::string> names;
  std::vector<LogicalType> types;
  duckdb_data_chunk chunk = nullptr;
  idx_t chunkSize = 0;
  idx_t row = 0;  // the current row within the chunk, 1-based once Next has moved
  // Once set, Next returns false without fetching again from a finished or failed result.
  bool done = false;

  void dropChunk() {
    if (chunk != nullptr) duckdb_destroy_data_chunk(&chunk);
    chunk = nullptr;
  }
  ~State() {
    dropChunk();
    // Cleared by hand because members are destroyed after this body, which would put the types
    // after the result they came from.
    types.clear();
    if (open) duckdb_destroy_result(&result);
  }
};

DuckDBResult::DuckDBResult() : s_(std::make_unique<State>()) { std::memset(&s_->result, 0, sizeof s_->result); }
// Defaulted here, where State is complete, since deleting it through the pointer needs its full
// definition.
DuckDBResult::~DuckDBResult() = default;

// Asks the engine how it classified the parsed statement, so leading comments or a WITH clause do
// not mislead it.
bool DuckDBPreparedStatement::IsSelect() const {
  return duckdb_prepared_statement_type(asStmt(stmt_)) == DUCKDB_STATEMENT_TYPE_SELECT;
}

// Computes the whole result before returning; ExecuteStreaming instead produces chunks as Next
// asks for them, so memory stays low but an error can surface midway.
Result<std::unique_ptr<DuckDBResult>> DuckDBPreparedStatement::Execute() { return run(false); }
Result<std::unique_ptr<DuckDBResult>> DuckDBPreparedStatement::ExecuteStreaming() { return run(true); }

Result<std::unique_ptr<DuckDBResult>> DuckDBPreparedStatement::run(bool streaming) {
  std::unique_ptr<DuckDBResult> rows(new DuckDBResult());
  auto& s = *rows->s_;
  const bool ok = (streaming ? duckdb_execute_prepared_streaming(asStmt(stmt_), &s.result)
                             : duckdb_execute_prepared(asStmt(stmt_), &s.result)) == DuckDBSuccess;
  // Set before the check, because a failed execution also leaves a result that holds the error and
  // must be destroyed.
  s.open = true;
  if (!ok) {
    const char* e = duckdb_result_error(&s.result);
    return Fail(e != nullptr ? std::string(e) : std::string("duckdb: statement failed"));
  }
  const idx_t n = duckdb_column_count(&s.result);
  for (idx_t i = 0; i < n; ++i) {
    const char* name = duckdb_column_name(&s.result, i);
    s.names.emplace_back(name != nullptr ? name : "");
    s.types.emplace_back(duckdb_column_logical_type(&s.result, i));
  }
  return rows;
}

Result<std::vector<std::string>> DuckDBResult::Columns() { return s_->names; }

Result<std::vector<std::string>> DuckDBResult::ColumnTypes() {
  std::vector<std::string> out;
  for (const auto& t : s_->types) out.push_back(typeName(t.t));
  return out;
}

// Moves to the next row, fetching a chunk when the current one is used up. With a chunk of 2 rows,
// the fetch sets row to 1, the next call makes it 2, and the one after finds 2 < 2 false and
// fetches again. An error is returned once; later calls give false.
Result<bool> DuckDBResult::Next() {
  auto& s = *s_;
  if (s.done) return false;
  if (s.chunk != nullptr && s.row < s.chunkSize) {
    ++s.row;
    return true;
  }
  for (;;) {
    s.dropChunk();
    s.chunk = duckdb_fetch_chunk(s.result);
    if (s.chunk == nullptr) {
      // An interrupted or failed stream ends with the result's error.
      const char* e = duckdb_result_error(&s.result);
      s.done = true;
      if (e != nullptr && *e != '\0') return Fail(std::string(e));
      return false;
    }
    s.chunkSize = duckdb_data_chunk_get_size(s.chunk);
    // An empty chunk is not the end of the result, and setting row to 1 in it would point past its
    // data.
    if (s.chunkSize == 0) continue;
    s.row = 1;
    return true;
  }
}

// Reads the current row without moving, so it can be repeated. It fails before the first Next and
// after the last one, when no chunk is held.
Result<ValueList> DuckDBResult::Scan() {
  auto& s = *s_;
  if (s.chunk == nullptr || s.row == 0) return Fail("duckdb: no current row");
  ValueList values;
  values.reserve(s.types.size());
  for (idx_t c = 0; c < s.types.size(); ++c) {
    // row counts from 1 while the vectors count from 0.
    values.push_back(readValue(duckdb_data_chunk_get_vector(s.chunk, c), s.types[c].t, s.row - 1));
  }
  return values;
}

// ---- appender ----

DuckDBAppender::~DuckDBAppender() {
  duckdb_appender app = asApp(app_);
  if (app != nullptr) duckdb_appender_destroy(&app);
}

// Also serves an appender whose creation left no handle, where only the fallback text is
// available.
Error DuckDBAppender::lastError(std::string_view fallback) const {
  const char* e = app_ != nullptr ? duckdb_appender_error(asApp(app_)) : nullptr;
  return Error(e != nullptr && *e != '\0' ? std::string(e) : std::string(fallback));
}

// Values are appended in column order. timestampColumns marks the columns where text may stand for
// an instant; it may be shorter than the row, and positions past its end count as unmarked.
Status DuckDBAppender::AppendRow(const ValueList& values, const std::vector<bool>& timestampColumns) {
  duckdb_appender app = asApp(app_);
  if (duckdb_appender_begin_row(app) != DuckDBSuccess) return Fail(lastError("duckdb: row could not begin"));
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& value = values[i];
    const bool timestamp = i < timestampColumns.size() && timestampColumns[i];
    const duckdb_state st = std::visit(
        [&](const auto& x) -> duckdb_state {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return duckdb_append_null(app);
          } else if constexpr (std::is_same_v<T, bool>) {
            return duckdb_append_bool(app, x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return duckdb_append_int64(app, x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            return duckdb_append_uint64(app, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return duckdb_append_double(app, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            SystemTime instant;
            // In a marked column "2024-01-01T00:00:00+02:00" goes in as the instant 2023-12-31
            // 22:00 UTC. Text that does not parse is appended as text, leaving the conversion to
            // the column's type to the engine.
            if (timestamp && parseInstant(x, &instant)) return duckdb_append_timestamp(app, toTimestamp(instant));
            return duckdb_append_varchar_length(app, x.data(), x.size());
          } else if constexpr (std::is_same_v<T, Bytes>) {
            return duckdb_append_blob(app, x.data.data(), x.data.size());
          } else if constexpr (std::is_same_v<T, TimeValue>) {
            return duckdb_append_timestamp(app, toTimestamp(x.instant));
          } else {
            const std::string text = std::is_same_v<T, NumberText> ? defaultText(value) : valueToJSON(value).dump();
            return duckdb_append_varchar_length(app, text.data(), text.size());
          }
        },
        value.storage());
    if (st != DuckDBSuccess) return Fail(lastError("duckdb: value could not be appended"));
  }
  if (duckdb_appender_end_row(app) != DuckDBSuccess) return Fail(lastError("duckdb: row could not end"));
  return Ok();
}

// Flushes the rows still buffered, so an error in rows already accepted may show only here. The
// destructor drops that status, so call this to learn whether the data arrived; the handle itself
// is still released by the destructor.
Status DuckDBAppender::Close() {
  if (duckdb_appender_close(asApp(app_)) != DuckDBSuccess) return Fail(lastError("duckdb: appender could not close"));
  return Ok();
}

}  // namespace quarnel::data_bridge
