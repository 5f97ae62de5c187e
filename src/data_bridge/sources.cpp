// Data sources: the records, their rules, the connection test and the service's operations
// on the table `sources`.
#include "data_bridge/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/csv_reader.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/source_readers.h"
#include "data_bridge/xlsx_reader.h"

namespace quarnel::data_bridge {

namespace {

// Column order is shared by position: scanDataBridgeSource reads by index, SaveSource binds its
// values in this order, and both SELECTs splice the list in. A new column needs an index there, a
// value and a placeholder in the INSERT, a line in its update list if it may change, and a higher
// loop bound.
constexpr const char* kSourceColumns =
    "source_id, name, source_type, note, config_json, secret_encrypted, created_at, updated_at, last_tested_at, "
    "last_status, last_error";

// Takes an unsigned char, so each byte of a non-ASCII UTF-8 character is 0x80 or above, fails
// these tests and gets replaced in normalizeDataBridgeID.
bool idChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// One row of `sources` in the column order of kSourceColumns.
Result<StoredDataBridgeSource> scanDataBridgeSource(sqlite::Statement& st) {
  StoredDataBridgeSource out;
  DataBridgeSource& s = out.source;
  s.SourceID = st.ColumnText(0);
  s.Name = st.ColumnText(1);
  s.SourceType = st.ColumnText(2);
  s.Note = st.ColumnText(3);
  // Text that does not parse, or is not an object, leaves the default config instead of failing
  // the row, so one damaged config does not make ListSources fail.
  if (auto j = ParseJSON(st.ColumnText(4)); j && j->is_object()) s.Config = sourceConfigFromJSON(*j);
  // The password state comes from secret_encrypted, whatever config_json says. The sealed text
  // travels beside the record, in `out.sealed`, so code that hands on only `out.source` hands on
  // neither form of the password.
  s.Config.Password.clear();
  out.sealed = TrimSpace(st.ColumnText(5));
  s.Config.PasswordConfigured = !out.sealed.empty();
  s.CreatedAt = st.ColumnText(6);
  s.UpdatedAt = st.ColumnText(7);
  s.LastTestedAt = TrimSpace(st.ColumnText(8));
  s.LastStatus = TrimSpace(st.ColumnText(9));
  s.LastError = TrimSpace(st.ColumnText(10));
  return out;
}

// Keeps a null Value as SQL NULL, so an unset test result stays distinct from a stored text.
Status bindText(sqlite::Statement& st, int index, const Value& v) {
  if (v.isNull()) return st.Bind(index, nullptr);
  return st.Bind(index, asString(v));
}

// Separates a missing row from a database failure. SaveSource reads the first as a free ID and
// must stop on the second.
bool isNotFound(const Error& e) { return e.code() == kDataResourceNotFound; }

// Passes when the chosen sheet has at least one row. A blank worksheet means the first sheet, the
// same choice streamExcelData makes.
Status testExcel(const DataBridgeSource& source) {
  auto wb = XlsxWorkbook::Open(source.Config.Path);
  if (!wb) return Fail(wb.error());
  std::string sheet = TrimSpace(source.Config.Worksheet);
  if (sheet.empty()) {
    const auto names = (*wb)->SheetNames();
    if (names.empty()) return Fail("Excel 中没有可用工作表");
    sheet = names.front();
  }
  auto rows = (*wb)->Rows(sheet);
  if (!rows) return Fail(rows.error());
  int64_t count = 0;
  // Reads to the end although one row would settle the count, so a row that cannot be read fails
  // the test wherever it stands. The test therefore takes as long as a full pass over the sheet.
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    ++count;
  }
  if (auto st = (*rows)->Close(); !st) return st;
  if (count == 0) return Fail(kSheetEmpty);
  return Ok();
}

// Only the header record is read, so the test stays quick on a large file and says nothing about
// the records below it.
Status testCSV(const DataBridgeSource& source) {
  UniqueFD fd(::open(source.Config.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", source.Config.Path, errno));
  CsvReader reader(fd.get());
  auto first = reader.Read();
  if (!first) return Fail(first.error());
  // Input that ends before a record and a record without fields both count as a missing header.
  if (!*first || (*first)->empty()) return Fail("CSV 缺少表头");
  if (auto names = csvColumnNames(**first); !names) return Fail(names.error());
  return Ok();
}

Status testMySQL(std::string_view password, const DataBridgeSource& source, const CancelToken& ctx) {
  auto params = dataBridgeMySQLDSN(password, source.Config);
  if (!params) return Fail(params.error());
  // Connect, ping and query share this one token, so the time limit covers the whole test and not
  // each step anew.
  const CancelToken limited = ctx.WithTimeout(kMySQLTestTimeout);
  auto conn = MySQLConnection::Connect(*params, limited);
  if (!conn) return Fail(conn.error());
  if (auto st = (*conn)->Ping(limited); !st) return st;
  // Without a table the ping is the whole test. With one, the query also shows that the name
  // resolves and that the account may read it.
  if (!TrimSpace(source.Config.Table).empty()) {
    auto rows = (*conn)->Query("SELECT * FROM " + quoteMySQLQualifiedIdentifier(source.Config.Table) + " LIMIT 1",
                               limited);
    if (!rows) return Fail(rows.error());
    // Reads past the single row to the end of the result, so an error that arrives after the row
    // is still reported. An empty table passes.
    for (;;) {
      auto more = (*rows)->Next();
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    if (auto st = (*rows)->Close(); !st) return st;
  }
  (*conn)->Close();
  return Ok();
}

Status testSQLite(const DataBridgeSource& source) {
  auto db = openSQLiteSource(source.Config.Path);
  if (!db) return Fail(db.error());
  if (TrimSpace(source.Config.Table).empty()) return Ok();
  auto rows = SqliteRows::Query(*db, "SELECT * FROM " + quoteQualifiedIdentifier(source.Config.Table) + " LIMIT 1");
  if (!rows) return Fail(rows.error());
  // Only an error matters here: no row is a pass, so an empty table or view is accepted. The step
  // is needed because SQLite can report a failure while running a statement that prepared without
  // one.
  if (auto more = (*rows)->Next(); !more) return Fail(more.error());
  return Ok();
}

}  // namespace

// ---- records ----

namespace {

// sourceConfigFromJSON and the type check in sourceFromJSON look these keys up by name. A key
// renamed only here would be written to config_json and then ignored when the row is read back. An
// empty password is left out but a filled one is written, so Password must be cleared before the
// record is serialized.
constexpr JSONField kSourceConfigFields[] = {
    JSONFieldOf<&DataBridgeSourceConfig::Path>("path", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Worksheet>("worksheet", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Table>("table", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Host>("host", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Port>("port", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Database>("database", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Username>("username", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Password>("password", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::PasswordConfigured>("passwordConfigured", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::SSLMode>("sslMode", kIfEmpty),
    JSONFieldOf<&DataBridgeSourceConfig::Params>("params", kIfEmpty),
};
constexpr auto kSourceConfig = JSONTableOf<DataBridgeSourceConfig>("DataBridgeSourceConfig", kSourceConfigFields);
// `config` is written even when its fields are empty, so the object is there for a reader. Its own
// fields follow the omission rules of kSourceConfig.
constexpr JSONField kSourceFields[] = {
    JSONFieldOf<&DataBridgeSource::SourceID>("sourceId"),
    JSONFieldOf<&DataBridgeSource::Name>("name"),
    JSONFieldOf<&DataBridgeSource::SourceType>("sourceType"),
    JSONFieldOf<&DataBridgeSource::Note>("note", kIfEmpty),
    JSONFieldOf<&DataBridgeSource::Config>("config", JSONOmit::kNever, &kSourceConfig),
    JSONFieldOf<&DataBridgeSource::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSource::UpdatedAt>("updatedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSource::LastTestedAt>("lastTestedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSource::LastStatus>("lastStatus", kIfEmpty),
    JSONFieldOf<&DataBridgeSource::LastError>("lastError", kIfEmpty),
};
constexpr auto kSource = JSONTableOf<DataBridgeSource>("DataBridgeSource", kSourceFields);

}  // namespace

ordered_json toJSON(const DataBridgeSourceConfig& c) { return WriteJSONRecord(kSourceConfig, c); }

ordered_json toJSON(const DataBridgeSource& s) { return WriteJSONRecord(kSource, s); }

// The lenient reader, used for stored rows: a key that is absent or of the wrong type keeps its
// default. For example, a port given as the text "3307" is ignored here, while sourceFromJSON
// refuses it.
DataBridgeSourceConfig sourceConfigFromJSON(const json& j) {
  DataBridgeSourceConfig c;
  if (!j.is_object()) return c;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("path", c.Path);
  text("worksheet", c.Worksheet);
  text("table", c.Table);
  text("host", c.Host);
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) c.Port = it->get<int64_t>();
  text("database", c.Database);
  text("username", c.Username);
  text("password", c.Password);
  if (auto it = j.find("passwordConfigured"); it != j.end() && it->is_boolean()) c.PasswordConfigured = it->get<bool>();
  text("sslMode", c.SSLMode);
  text("params", c.Params);
  return c;
}

// The strict reader, used for input: a listed key of the wrong type fails with the key's name in
// the message. Null counts as absent and leaves the field at its default.
Result<DataBridgeSource> sourceFromJSON(const json& j) {
  if (!j.is_object()) return Fail(dataBridgeError(kDataInvalidRequest, "数据源参数无效"));
  auto bad = [](std::string_view key) {
    return Fail(dataBridgeError(kDataInvalidRequest, "数据源参数无效: " + std::string(key)));
  };
  DataBridgeSource s;
  const std::pair<const char*, std::string*> texts[] = {
      {"sourceId", &s.SourceID},   {"name", &s.Name},       {"sourceType", &s.SourceType},
      {"note", &s.Note},           {"createdAt", &s.CreatedAt}, {"updatedAt", &s.UpdatedAt},
      {"lastTestedAt", &s.LastTestedAt}, {"lastStatus", &s.LastStatus}, {"lastError", &s.LastError}};
  for (const auto& [key, out] : texts) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(key);
    *out = it->get<std::string>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("config");
    // The types must be checked before the conversion, because sourceConfigFromJSON would drop a
    // wrong value without a word and the caller would believe it was taken.
    for (const char* key : {"path", "worksheet", "table", "host", "database", "username", "password", "sslMode", "params"}) {
      if (auto v = it->find(key); v != it->end() && !v->is_null() && !v->is_string()) return bad(key);
    }
    if (auto v = it->find("port"); v != it->end() && !v->is_null() && !v->is_number_integer()) return bad("port");
    s.Config = sourceConfigFromJSON(*it);
  }
  return s;
}

// ---- rules ----

Result<std::string> normalizeDataBridgeID(std::string_view text, std::string_view prefix) {
  const std::string trimmed = TrimSpace(text);
  // Blank text stays blank instead of getting a random ID. SaveSource relies on this to see that
  // no ID was given and to derive one from the name.
  if (trimmed.empty()) return std::string();
  std::string id;
  bool inRun = false;
  for (unsigned char c : trimmed) {
    // A run of refused characters becomes one underscore, but underscores in the input are kept as
    // they are: "a / b" gives a_b, while "a _b" gives a__b.
    if (idChar(c)) {
      id += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      id += '_';
      inRun = true;
    }
  }
  // Edge punctuation is cut, and an ID with nothing else left is replaced by a random one. "销售
  // 2024" first becomes _2024 and then 2024; "销售" becomes a lone underscore and so gets a random
  // ID.
  const size_t first = id.find_first_not_of("._-");
  if (first == std::string::npos) return randomID(prefix);
  const size_t last = id.find_last_not_of("._-");
  return id.substr(first, last - first + 1);
}

Result<DataBridgeSource> normalizeDataBridgeSource(DataBridgeSource s) {
  auto id = normalizeDataBridgeID(s.SourceID, "source");
  if (!id) return Fail(id.error());
  s.SourceID = *id;
  s.Name = TrimSpace(s.Name);
  s.Note = TrimSpace(s.Note);
  // Lower-casing comes before the comparisons below, and testSourceConnection later compares the
  // type exactly, so it depends on this step.
  s.SourceType = ToLower(TrimSpace(s.SourceType));
  if (s.Name.empty()) return Fail("数据源名称不能为空");
  DataBridgeSourceConfig& c = s.Config;
  if (s.SourceType == "excel" || s.SourceType == "csv" || s.SourceType == "sqlite") {
    auto p = ExpandHomePath(c.Path);
    if (!p) return Fail(p.error());
    c.Path = *p;
  } else if (s.SourceType == "mysql") {
    c.Host = TrimSpace(c.Host);
    c.Database = TrimSpace(c.Database);
    c.Username = TrimSpace(c.Username);
    c.SSLMode = TrimSpace(c.SSLMode);
    c.Params = TrimSpace(c.Params);
    if (c.Host.empty()) return Fail("MySQL host 不能为空");
    if (c.Database.empty()) return Fail("MySQL database 不能为空");
    // A port below 1 counts as not given and becomes MySQL's standard port.
    if (c.Port < 1) c.Port = 3306;
  } else {
    return Fail("不支持的数据源类型: " + s.SourceType);
  }
  c.Worksheet = TrimSpace(c.Worksheet);
  c.Table = TrimSpace(c.Table);
  // A password of spaces alone becomes empty here, which SaveSource and resolveSourceInput both
  // read as "use the stored one".
  c.Password = TrimSpace(c.Password);
  return s;
}

// Lays the given config over the stored one field by field. A blank text or a port of 0 or less
// means "not given", so this merge can change a stored value but cannot clear it. With db1 and
// 3307 stored, giving db2 and port 0 yields db2 and 3307. Taken texts are not trimmed here;
// normalizeDataBridgeSource does that afterwards.
DataBridgeSourceConfig mergeSourceConfig(const DataBridgeSourceConfig& stored, const DataBridgeSourceConfig& given) {
  DataBridgeSourceConfig out = stored;
  auto take = [](std::string& into, const std::string& v) {
    if (!TrimSpace(v).empty()) into = v;
  };
  take(out.Path, given.Path);
  take(out.Worksheet, given.Worksheet);
  take(out.Table, given.Table);
  take(out.Host, given.Host);
  take(out.Database, given.Database);
  take(out.Username, given.Username);
  take(out.Password, given.Password);
  take(out.SSLMode, given.SSLMode);
  take(out.Params, given.Params);
  if (given.Port > 0) out.Port = given.Port;
  out.PasswordConfigured = stored.PasswordConfigured || given.PasswordConfigured;
  return out;
}

// Quotes each part alone, so the dot separates database and table instead of becoming part of a
// name; a name that itself holds a dot cannot be expressed. A backtick inside a part is doubled,
// or it would end the quoting early. Empty parts are dropped, so shop..orders gives the same
// result as shop.orders.
std::string quoteMySQLQualifiedIdentifier(std::string_view name) {
  std::vector<std::string> parts;
  for (const std::string& raw : Split(TrimSpace(name), ".")) {
    const std::string part = TrimSpace(raw);
    if (part.empty()) continue;
    std::string quoted = "`";
    for (char c : part) {
      if (c == '`') quoted += '`';
      quoted += c;
    }
    parts.push_back(quoted + "`");
  }
  return JoinStrings(parts, ".");
}

Result<MySQLConnectParams> dataBridgeMySQLDSN(std::string_view password, const DataBridgeSourceConfig& config) {
  MySQLConnectParams p;
  p.user = config.Username;
  p.password = std::string(password);
  p.host = config.Host;
  // Repeats the default of normalizeDataBridgeSource, so a config that has not passed through it
  // still gets a usable port.
  p.port = config.Port < 1 ? 3306 : static_cast<int>(config.Port);
  p.database = config.Database;
  const std::string mode = ToLower(TrimSpace(config.SSLMode));
  // A blank or unknown mode falls back to preferred; it is not an error.
  p.tls = mode == "disabled" ? MySQLTLSMode::kDisabled
          : mode == "required" ? MySQLTLSMode::kRequired
                               : MySQLTLSMode::kPreferred;
  const std::string params = TrimSpace(config.Params);
  // These settings apply only when no params text is given. Otherwise applyMySQLParams works on
  // `p` with that text, and its second argument tells it whether an SSL mode was set.
  if (params.empty()) {
    p.charsets = {"utf8mb4", "utf8"};
    p.parseTime = true;
    p.localTime = false;
    return p;
  }
  if (auto st = applyMySQLParams(params, !mode.empty(), p); !st) return Fail(st.error());
  return p;
}

// Lists the names a user can pick as worksheet or table. Only workbooks and SQLite files have such
// a list; the other types fail. The path is checked first, so a blank path is reported before an
// unsupported type.
Result<std::vector<std::string>> sourceFileParts(std::string_view sourceType, const std::string& path) {
  const std::string type = ToLower(TrimSpace(sourceType));
  if (TrimSpace(path).empty()) return Fail("数据源路径不能为空");
  if (type == "excel") {
    auto wb = XlsxWorkbook::Open(path);
    if (!wb) return Fail(wb.error());
    return (*wb)->SheetNames();
  }
  if (type != "sqlite") return Fail(fmt::format("数据源类型 {} 没有可选的工作表或表", ClipForMessage(type)));
  auto db = openSQLiteSource(path);
  if (!db) return Fail(db.error());
  // In LIKE a bare underscore matches any character, so without the escape a user table such as
  // sqlite3data would be hidden along with SQLite's internal tables. The backslashes are doubled
  // for C++; SQL sees one.
  auto st = db->Prepare(
      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name");
  if (!st) return Fail(st.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    names.push_back(st->ColumnText(0));
  }
  return names;
}

// Expects a source that normalizeDataBridgeSource has accepted. Only the MySQL test uses the
// password and the token; the file tests do not watch for cancellation.
Status testSourceConnection(std::string_view password, const DataBridgeSource& source, const CancelToken& ctx) {
  if (source.SourceType == "excel") return testExcel(source);
  if (source.SourceType == "csv") return testCSV(source);
  if (source.SourceType == "mysql") return testMySQL(password, source, ctx);
  if (source.SourceType == "sqlite") return testSQLite(source);
  return Fail("不支持的数据源类型: " + source.SourceType);
}

// ---- the service's operations ----

Result<std::vector<DataBridgeSource>> DataBridgeService::ListSources() {
  return withDB([](sqlite::Database& db) -> Result<std::vector<DataBridgeSource>> {
    // TestSource also sets updated_at, so a source moves to the front of this list when it is
    // tested as well as when it is saved.
    auto st = db.Prepare(std::string("SELECT ") + kSourceColumns + " FROM sources ORDER BY updated_at DESC, name ASC");
    if (!st) return Fail(st.error());
    std::vector<DataBridgeSource> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto s = scanDataBridgeSource(*st);
      if (!s) return Fail(s.error());
      // Only the record is kept; the sealed password is dropped with the rest of the scanned row.
      out.push_back(std::move(s->source));
    }
    return out;
  });
}

Result<StoredDataBridgeSource> DataBridgeService::sourceByID(std::string_view sourceId) {
  const std::string id = TrimSpace(sourceId);
  auto notFound = [] { return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应数据源")); };
  // A blank ID fails with the same code as an unknown one, so callers have a single "not found"
  // case to handle.
  if (id.empty()) return notFound();
  return withDB([&](sqlite::Database& db) -> Result<StoredDataBridgeSource> {
    auto st = db.Prepare(std::string("SELECT ") + kSourceColumns + " FROM sources WHERE source_id = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return notFound();
    return scanDataBridgeSource(*st);
  });
}

// Normalizes the input, settles its ID, carries over what the stored row owns, seals a new
// password, writes the row and reads it back. An input with an ID updates or creates that row; one
// without an ID can only create.
Result<DataBridgeSource> DataBridgeService::SaveSource(const DataBridgeSource& given) {
  auto normalized = normalizeDataBridgeSource(given);
  if (!normalized) return Fail(normalized.error());
  DataBridgeSource s = std::move(*normalized);
  std::optional<StoredDataBridgeSource> stored;
  if (!s.SourceID.empty()) {
    auto found = sourceByID(s.SourceID);
    if (found) stored = std::move(*found);
  } else {
    // The name is not empty after normalization, so an ID always results. Different names can lead
    // to the same one: "Sales Q1" and "Sales/Q1" both give Sales_Q1, and the second is refused
    // below instead of overwriting the first.
    auto derived = normalizeDataBridgeID(s.Name, "source");
    if (!derived) return Fail(derived.error());
    auto clash = sourceByID(*derived);
    if (clash) return Fail("同名数据源已存在: " + *derived);
    if (!isNotFound(clash.error())) return Fail(clash.error());
    s.SourceID = *derived;
  }
  // The creation time and the last test outcome belong to the stored row. The upsert writes the
  // outcome columns, so without this copy a caller's stale or empty values would replace the
  // recorded result.
  if (stored) {
    s.CreatedAt = stored->source.CreatedAt;
    s.LastTestedAt = stored->source.LastTestedAt;
    s.LastStatus = stored->source.LastStatus;
    s.LastError = stored->source.LastError;
  }
  const std::string now = nowRFC3339();
  if (TrimSpace(s.CreatedAt).empty()) s.CreatedAt = now;
  s.UpdatedAt = now;
  // An empty password keeps the stored sealed text, so a client that never receives the password
  // can save other changes without losing it.
  std::string sealed = stored ? stored->sealed : std::string();
  if (!s.Config.Password.empty()) {
    auto made = encryptSecret(s.Config.Password);
    if (!made) return Fail(made.error());
    sealed = *made;
  }
  // Must come before toJSON and after the sealing above: a password still set here would be
  // written to config_json in plain text.
  s.Config.Password.clear();
  s.Config.PasswordConfigured = !TrimSpace(sealed).empty();
  const std::string config = toJSON(s.Config).dump();
  auto saved = withDB([&](sqlite::Database& db) -> Status {
    // One statement both creates and updates. created_at is missing from the update list, so an
    // existing row keeps its first creation time whatever value is bound.
    auto st = db.Prepare(std::string("INSERT INTO sources (") + kSourceColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(source_id) DO UPDATE SET "
                         "name = excluded.name, source_type = excluded.source_type, note = excluded.note, "
                         "config_json = excluded.config_json, secret_encrypted = excluded.secret_encrypted, "
                         "updated_at = excluded.updated_at, last_tested_at = excluded.last_tested_at, "
                         "last_status = excluded.last_status, last_error = excluded.last_error");
    if (!st) return Fail(st.error());
    const Value values[] = {s.SourceID, s.Name, s.SourceType, s.Note, config, sealed, s.CreatedAt, s.UpdatedAt,
                            nullableString(s.LastTestedAt), nullableString(s.LastStatus),
                            nullableString(s.LastError)};
    // Bind positions start at 1, while the column reads in scanDataBridgeSource start at 0.
    for (int i = 0; i < 11; ++i) {
      if (auto b = bindText(*st, i + 1, values[i]); !b) return b;
    }
    auto done = st->Step();
    if (!done) return Fail(done.error());
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  // The caller gets the record as the row now holds it, and emitState runs only after both the
  // write and this read succeed, so a failed save announces no change.
  auto back = sourceByID(s.SourceID);
  if (!back) return Fail(back.error());
  emitState();
  return std::move(back->source);
}

// Builds the source to use from a partial input: a stored row fills the gaps, the result is
// normalized, and the password is returned beside the record instead of inside it.
Result<ResolvedDataBridgeSource> DataBridgeService::resolveSourceInput(const DataBridgeSource& given) {
  DataBridgeSource merged = given;
  std::string sealed;
  if (!TrimSpace(given.SourceID).empty()) {
    auto found = sourceByID(given.SourceID);
    // A failed lookup ends the call only when the input names no type. With a type, the input is
    // taken as a complete description and judged on its own, as for a source tested before its
    // first save.
    if (!found) {
      if (TrimSpace(given.SourceType).empty()) return Fail(found.error());
    } else {
      const DataBridgeSource& stored = found->source;
      sealed = found->sealed;
      if (merged.SourceID.empty()) merged.SourceID = stored.SourceID;
      if (TrimSpace(merged.Name).empty()) merged.Name = stored.Name;
      if (TrimSpace(merged.SourceType).empty()) merged.SourceType = stored.SourceType;
      if (TrimSpace(merged.Note).empty()) merged.Note = stored.Note;
      // Rows are scanned with the password cleared, so a password in the merged config can only be
      // the caller's. That is why it takes precedence over the sealed one below.
      merged.Config = mergeSourceConfig(stored.Config, given.Config);
    }
  }
  auto normalized = normalizeDataBridgeSource(merged);
  if (!normalized) return Fail(normalized.error());
  ResolvedDataBridgeSource out;
  out.source = std::move(*normalized);
  out.password = out.source.Config.Password;
  if (out.password.empty() && !sealed.empty()) {
    // A stored password that does not open (another installation's key, damaged text)
    // fails here: the sealed text is never sent as a password.
    auto opened = decryptSecret(sealed);
    if (!opened) return Fail(opened.error());
    out.password = *opened;
  }
  // The password was copied out above, so it can be cleared now. PasswordConfigured here means
  // that a password is at hand for this use, typed or stored.
  out.source.Config.Password.clear();
  out.source.Config.PasswordConfigured = !out.password.empty();
  return out;
}

// Returns the tested source together with the outcome; a failed connection is a result like any
// other and is also recorded on the row.
DataBridgeSourceTest DataBridgeService::TestSource(const DataBridgeSource& given, const CancelToken& ctx) {
  auto resolved = resolveSourceInput(given);
  if (!resolved) {
    // Nothing was connected to, so no outcome is recorded. The input is echoed without its
    // password, which must not travel back to the caller.
    DataBridgeSource echo = given;
    echo.Config.Password.clear();
    return {std::move(echo), Fail(resolved.error())};
  }
  DataBridgeSource s = std::move(resolved->source);
  Status result;
  {
    // The test stops when either the caller cancels or the service's worker stop is requested. The
    // link lasts only for the test, not for the recording below.
    LinkedCancel linked(ctx, workerStop_.get_token());
    result = testSourceConnection(resolved->password, s, linked.token());
  }
  const std::string now = nowRFC3339();
  s.LastTestedAt = now;
  s.LastStatus = result ? "ready" : "failed";
  s.LastError = result ? std::string() : result.error().text();
  // A source without an ID has no row to record the outcome on.
  if (!TrimSpace(s.SourceID).empty()) {
    (void)withDB([&](sqlite::Database& db) {
      // An UPDATE and not an upsert: testing an ID that has not been saved matches no row and
      // creates none. The write's own result is dropped, so the caller still gets the connection
      // outcome if recording it fails.
      return execSQL(db,
                     "UPDATE sources SET last_tested_at = ?, last_status = ?, last_error = ?, updated_at = ? "
                     "WHERE source_id = ?",
                     {now, s.LastStatus, nullableString(s.LastError), now, s.SourceID});
    });
    emitState();
  }
  return {std::move(s), std::move(result)};
}

Status DataBridgeService::DeleteSource(std::string_view sourceId) {
  const std::string id = TrimSpace(sourceId);
  if (id.empty()) return Fail("sourceId 不能为空");
  // Datasets refer to sources by ID, so a source still in use is refused before anything is
  // deleted; otherwise they would be left pointing at a row that is gone.
  auto count = datasetCountForSource(id);
  if (!count) return Fail(count.error());
  if (*count > 0) return Fail("请先删除或迁移依赖该数据源的数据集");
  auto deleted = withDB([&](sqlite::Database& db) { return execSQL(db, "DELETE FROM sources WHERE source_id = ?", {id}); });
  if (!deleted) return Fail(deleted.error());
  emitState();
  return Ok();
}

}  // namespace quarnel::data_bridge
