/*
 * Keeps a JSON registry of each app's local database path and copy settings, reads the requests
 * and views that travel as JSON, and builds an app's SQLite database from its declared schema. On
 * installation the registry supplies any stored path, the path is resolved, the schema file is
 * read and checked, its tables are created in one transaction, and the path is then recorded.
 * Registry changes go through one load, change and save cycle under a lock chosen by file path.
 * The JSON readers share one convention: a missing or null value leaves the default, and a wrong
 * type fails with the field's dotted name.
 */
#include "data_bridge/local_apps.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// Builds the one error text shared by the readers here. A number found at "apps.appId" gives
// "json: cannot unmarshal number into field apps.appId of type string", so `where` must already
// hold the full dotted name.
std::string typeMismatch(const json& got, const std::string& where, const char* want) {
  return "json: cannot unmarshal " + std::string(got.type_name()) + " into field " + where + " of type " + want;
}

// Readers of one key of a JSON object: missing or null keys are left alone; a value of
// another type fails, naming the key.
Status readText(const json& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeMismatch(*it, where + key, "string"));
  out = it->get<std::string>();
  return Ok();
}

Status readBool(const json& obj, const char* key, const std::string& where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(typeMismatch(*it, where + key, "bool"));
  out = it->get<bool>();
  return Ok();
}

// Appends to `out` rather than replacing it, so callers pass an empty list. A null item inside the
// array is an error, unlike a null array, and items read before a failing one stay in `out`.
Status readTexts(const json& obj, const char* key, const std::string& where, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeMismatch(*it, where + key, "[]string"));
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail(typeMismatch(item, where + key, "string"));
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

// The array at `key` (null when missing or null), or a failure for another type.
Result<const json*> localAppsReadArray(const json& obj, const char* key, const std::string& where, const char* want) {
  auto it = obj.find(key);
  // A null pointer is a success that means "no array", so callers test for failure first and for
  // null second. An empty array gives a non-null pointer instead.
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_array()) return Fail(typeMismatch(*it, where + key, want));
  // The pointer leads into `obj`, so the parsed document has to outlive its use.
  return &*it;
}

// Null passes as well as an object, which lets callers treat it as an empty value; anything that
// needs a real object must still tell the two apart.
Status requireObject(const json& j, const std::string& where, const char* want) {
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(typeMismatch(j, where, want));
}

// The registry's lock for each path, made on first use and kept for the process.
std::mutex& registryMutex(const std::string& path) {
  // Guards only the map while an entry is looked up or made. The returned lock is not held yet,
  // and since entries are not erased the reference stays good after this one is released. The key
  // is the path's text, so callers must spell the same file the same way to share a lock.
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mapMu);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and each byte of a
// multi-byte UTF-8 character counts as outside the set.
bool isCollectionNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---- the registry ----

std::string localAppsRegistryPath(const std::string& baseDir) {
  return path::Join({baseDir, "data_bridge", "local_apps.json"});
}

// Leaves out an empty path or time, which the loader reads back as empty. The encrypted password
// is held beside `sync` in the entry but is handed over with it, so both end up in the one "sync"
// object.
ordered_json toJSON(const LocalAppEntry& e) {
  ordered_json out = ordered_json::object();
  out["appId"] = e.appId;
  if (!e.localDbPath.empty()) out["localDbPath"] = e.localDbPath;
  out["sync"] = syncPersistedJSON(e.sync, e.passwordEncrypted);
  out["syncStatus"] = toJSON(e.syncStatus);
  if (!e.updatedAt.empty()) out["updatedAt"] = e.updatedAt;
  return out;
}

ordered_json toJSON(const LocalAppsRegistry& r) {
  ordered_json out = ordered_json::object();
  // An empty list is written as no "apps" key at all; the loader gives back an empty registry for
  // that.
  if (!r.apps.empty()) {
    ordered_json apps = ordered_json::array();
    for (const auto& e : r.apps) apps.push_back(toJSON(e));
    out["apps"] = std::move(apps);
  }
  if (!r.updatedAt.empty()) out["updatedAt"] = r.updatedAt;
  return out;
}

// Takes no lock itself. Code that means to write back what it loaded should go through
// withLocalAppsRegistry, or a change saved in between is lost.
Result<LocalAppsRegistry> loadDataBridgeLocalAppsPersisted(const std::string& baseDir) {
  LocalAppsRegistry registry;
  auto doc = ReadJSONFile(localAppsRegistryPath(baseDir));
  if (!doc) {
    // Before the first save there is no file, and that counts as an empty registry. Other read
    // errors are passed on, so an unreadable file is not mistaken for an empty one and then
    // overwritten.
    if (doc.error().IsNotExist()) return registry;
    return Fail(doc.error());
  }
  if (auto st = requireObject(*doc, "", "dataBridgeLocalAppsPersisted"); !st) return Fail(st.error());
  if (doc->is_null()) return registry;
  if (auto st = readText(*doc, "updatedAt", "", registry.updatedAt); !st) return Fail(st.error());
  auto apps = localAppsReadArray(*doc, "apps", "", "[]dataBridgeLocalAppPersisted");
  if (!apps) return Fail(apps.error());
  if (*apps == nullptr) return registry;
  for (const auto& item : **apps) {
    // A null item becomes a default entry instead of being dropped, so the later entries keep
    // their positions.
    if (item.is_null()) {
      registry.apps.emplace_back();
      continue;
    }
    if (auto st = requireObject(item, "apps", "dataBridgeLocalAppPersisted"); !st) return Fail(st.error());
    LocalAppEntry e;
    // Pairs each key with the member it fills. The pointers lead into `e`, which is why `e` is
    // moved into the registry only after all the reading is done.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"appId", &e.appId},
                            {"localDbPath", &e.localDbPath},
                            {"updatedAt", &e.updatedAt}}) {
      if (auto st = readText(item, key, "apps.", *out); !st) return Fail(st.error());
    }
    if (auto s = item.find("sync"); s != item.end() && !s->is_null()) {
      if (auto st = requireObject(*s, "apps.sync", "dataBridgeSyncPersisted"); !st) return Fail(st.error());
      // The dotted prefix is there for error texts. The encrypted password comes out through its
      // own argument because the entry keeps it apart from the sync settings.
      if (auto st = syncPersistedFromJSON(*s, "apps.sync.", e.sync, e.passwordEncrypted); !st) return Fail(st.error());
    }
    if (auto s = item.find("syncStatus"); s != item.end() && !s->is_null()) {
      if (auto st = requireObject(*s, "apps.syncStatus", "DataBridgeSyncStatus"); !st) return Fail(st.error());
      if (auto st = syncStatusFromJSON(*s, "apps.syncStatus.", e.syncStatus); !st) return Fail(st.error());
    }
    registry.apps.push_back(std::move(e));
  }
  return registry;
}

// Works on its own copy of the registry, so the new time reaches the file but not the caller's
// object. A time already in `registry.updatedAt` is replaced.
Status saveDataBridgeLocalAppsPersisted(const std::string& baseDir, LocalAppsRegistry registry, Clock& clock) {
  registry.updatedAt = FormatRFC3339UTC(clock.Now());
  return writeJSONFileAtomic(localAppsRegistryPath(baseDir), toJSON(registry));
}

// Compares trimmed ids on both sides, so " notes " finds "notes", and the first match wins. The
// result holds a copy of the entry; to change the stored one, use the index. Callers take a
// negative index to mean that nothing was found.
FoundLocalApp findPersistedLocalApp(const std::vector<LocalAppEntry>& entries, const std::string& appId) {
  const std::string want = TrimSpace(appId);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (TrimSpace(entries[i].appId) == want) return {entries[i], static_cast<int>(i)};
  }
  return {};
}

// Inserts or replaces by trimmed id, and silently ignores an entry whose id is blank. A
// replacement is whole: sync settings and status come from the new entry, so callers should start
// from a copy of the stored one when they want to keep them.
void upsertPersistedLocalApp(LocalAppsRegistry& registry, LocalAppEntry entry) {
  entry.appId = TrimSpace(entry.appId);
  if (entry.appId.empty()) return;
  FoundLocalApp found = findPersistedLocalApp(registry.apps, entry.appId);
  if (found.index < 0) {
    registry.apps.push_back(std::move(entry));
    return;
  }
  LocalAppEntry& slot = registry.apps[static_cast<size_t>(found.index)];
  // The stored path is the one value that survives a replacement, and only when the new entry has
  // none. It has to be copied before the slot is overwritten on the next line.
  if (TrimSpace(entry.localDbPath).empty()) entry.localDbPath = slot.localDbPath;
  slot = std::move(entry);
}

Status withLocalAppsRegistry(const std::string& baseDir, Clock& clock,
                             const std::function<Result<bool>(LocalAppsRegistry&)>& change) {
  // Held from the load through the save, so two threads changing the same registry cannot
  // overwrite each other's work. The mutex is not recursive: `change` must not call
  // withLocalAppsRegistry for the same directory. The lock covers this process only.
  std::lock_guard lock(registryMutex(localAppsRegistryPath(baseDir)));
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir);
  if (!registry) return Fail(registry.error());
  auto save = change(*registry);
  if (!save) return Fail(save.error());
  // False from `change` means nothing needs saving, so the file and its time stay as they were. A
  // failure also skips the save, and edits already made in memory are dropped.
  if (!*save) return Ok();
  return saveDataBridgeLocalAppsPersisted(baseDir, std::move(*registry), clock);
}

// ---- the view and the requests ----

ordered_json toJSON(const DataBridgeLocalAppState& s) {
  ordered_json o = ordered_json::object();
  o["appId"] = s.appId;
  o["appName"] = s.appName;
  PutIfSet(o, "appVersion", s.appVersion);
  PutIfSet(o, "dbFile", s.dbFile);
  PutIfSet(o, "localDbPath", s.localDbPath);
  PutIfSet(o, "localDbStatus", s.localDbStatus);
  PutIfSet(o, "localDbMessage", s.localDbMessage);
  PutIfSet(o, "schemaEntry", s.schemaEntry);
  // Zero stands for "no version" and is left out, as are empty lists, while the id, the name and
  // both sync objects are always written.
  if (s.schemaVersion != 0) o["schemaVersion"] = s.schemaVersion;
  if (!s.collections.empty()) o["collections"] = s.collections;
  if (!s.tables.empty()) o["tables"] = s.tables;
  o["sync"] = toJSON(s.sync);
  o["syncStatus"] = toJSON(s.syncStatus);
  PutIfSet(o, "updatedAt", s.updatedAt);
  return o;
}

Result<DataBridgeLocalAppState> localAppStateFromJSON(const json& j) {
  DataBridgeLocalAppState s;
  if (auto st = requireObject(j, "", "DataBridgeLocalAppState"); !st) return Fail(st.error());
  if (j.is_null()) return s;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"appId", &s.appId},
                          {"appName", &s.appName},
                          {"appVersion", &s.appVersion},
                          {"dbFile", &s.dbFile},
                          {"localDbPath", &s.localDbPath},
                          {"localDbStatus", &s.localDbStatus},
                          {"localDbMessage", &s.localDbMessage},
                          {"schemaEntry", &s.schemaEntry},
                          {"updatedAt", &s.updatedAt}}) {
    if (auto st = readText(j, key, "", *out); !st) return Fail(st.error());
  }
  if (auto it = j.find("schemaVersion"); it != j.end() && !it->is_null()) {
    // Only numbers parsed as integers pass: 3 is accepted, but 3.0 is a floating-point value to
    // the JSON library and fails.
    if (!it->is_number_integer()) return Fail(typeMismatch(*it, "schemaVersion", "int64"));
    s.schemaVersion = it->get<int64_t>();
  }
  if (auto st = readTexts(j, "collections", "", s.collections); !st) return Fail(st.error());
  if (auto st = readTexts(j, "tables", "", s.tables); !st) return Fail(st.error());
  // The copy settings and status read as the bridge settings read them.
  json copy = json::object();
  // Only these two keys are handed on, so the settings reader never meets the other fields of this
  // view. A key that is absent here stays absent there.
  if (auto it = j.find("sync"); it != j.end()) copy["sync"] = *it;
  if (auto it = j.find("syncStatus"); it != j.end()) copy["syncStatus"] = *it;
  auto settings = dataBridgeSettingsFromJSON(copy);
  if (!settings) return Fail(settings.error());
  s.sync = std::move(settings->sync);
  s.syncStatus = std::move(settings->syncStatus);
  return s;
}

namespace {

// Shared by the get, delete and put requests. A null `id` means the request has no such field, and
// a null document leaves the outputs untouched. Blank values are not refused here.
Status readCollectionAndId(const json& j, std::string& collection, std::string* id) {
  if (auto st = requireObject(j, "", "request"); !st) return st;
  if (j.is_null()) return Ok();
  if (auto st = readText(j, "collection", "", collection); !st) return st;
  if (id != nullptr) return readText(j, "id", "", *id);
  return Ok();
}

}  // namespace

Result<DataBridgeLocalGetRequest> localGetRequestFromJSON(const json& j) {
  DataBridgeLocalGetRequest r;
  if (auto st = readCollectionAndId(j, r.collection, &r.id); !st) return Fail(st.error());
  return r;
}

Result<DataBridgeLocalDeleteRequest> localDeleteRequestFromJSON(const json& j) {
  DataBridgeLocalDeleteRequest r;
  if (auto st = readCollectionAndId(j, r.collection, &r.id); !st) return Fail(st.error());
  return r;
}

Result<DataBridgeLocalPutRequest> localPutRequestFromJSON(const json& j) {
  DataBridgeLocalPutRequest r;
  if (auto st = readCollectionAndId(j, r.collection, nullptr); !st) return Fail(st.error());
  if (j.is_null()) return r;
  if (auto it = j.find("record"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeMismatch(*it, "record", "map[string]interface {}"));
    // The object check above is what allows the unchecked dereference, since the converted value
    // has to be a map. A missing or null record leaves `r.record` at its default.
    r.record = *valueFromJSON(*it).get<ValueMap>();
  }
  return r;
}

// ---- where the database lies ----

const packages::DataBridgeLocalSpec* localDatabaseSpec(const packages::Manifest& manifest) {
  // This test must come first, because the next line follows three optional parts without checking
  // them. The returned pointer leads into `manifest`, which must outlive it.
  if (!packages::declaresLocalDatabase(manifest)) return nullptr;
  return &*manifest.capabilities->dataBridge->local;
}

std::string defaultDataBridgeLocalAppsRootDir() {
  return path::Join({userHomeDirOrTemp(), "Documents", "QuarnelData"});
}

// A blank or undeclared file name falls back to the app id, so an app with id "notes" gets
// "notes.sqlite". It also works for a manifest with no local database section.
std::string defaultDataBridgeLocalDBFile(const packages::Manifest& manifest) {
  const packages::DataBridgeLocalSpec* spec = localDatabaseSpec(manifest);
  std::string file = spec != nullptr ? TrimSpace(spec->dbFile) : std::string();
  if (file.empty()) file = manifest.appId + ".sqlite";
  return file;
}

Result<std::string> resolveDataBridgeLocalDBPath(const std::string& storedPath, const packages::Manifest& manifest) {
  // A stored path wins before the manifest is looked at, so this branch succeeds even for an app
  // that declares no local database. Without one, app "notes" with no file name of its own
  // resolves to Documents/QuarnelData/notes/notes.sqlite below the base directory.
  if (!TrimSpace(storedPath).empty()) return ExpandHomePath(TrimSpace(storedPath));
  if (localDatabaseSpec(manifest) == nullptr) return Fail("应用未声明本地数据库能力");
  const std::string root = path::Join({defaultDataBridgeLocalAppsRootDir(), manifest.appId});
  return safeJoin(root, {defaultDataBridgeLocalDBFile(manifest)});
}

// ---- the schema file ----

Result<DataBridgeLocalSchema> localSchemaFromJSON(const json& j) {
  DataBridgeLocalSchema schema;
  // Checks types and shape only; blank names, duplicates and unknown columns are left to
  // validateDataBridgeLocalSchema. A null document gives an empty schema.
  if (auto st = requireObject(j, "", "DataBridgeLocalSchema"); !st) return Fail(st.error());
  if (j.is_null()) return schema;
  if (auto st = readTexts(j, "collections", "", schema.collections); !st) return Fail(st.error());
  auto tables = localAppsReadArray(j, "tables", "", "[]DataBridgeLocalTableSpec");
  if (!tables) return Fail(tables.error());
  if (*tables == nullptr) return schema;
  for (const auto& t : **tables) {
    if (auto st = requireObject(t, "tables", "DataBridgeLocalTableSpec"); !st) return Fail(st.error());
    DataBridgeLocalTableSpec table;
    // Null tables, columns and indexes are kept as empty ones, so positions still match the file
    // and validation can name the right one, such as tables[1].
    if (t.is_null()) {
      schema.tables.push_back(std::move(table));
      continue;
    }
    if (auto st = readText(t, "name", "tables.", table.name); !st) return Fail(st.error());
    auto columns = localAppsReadArray(t, "columns", "tables.", "[]DataBridgeLocalColumnSpec");
    if (!columns) return Fail(columns.error());
    if (*columns != nullptr) {
      for (const auto& c : **columns) {
        if (auto st = requireObject(c, "tables.columns", "DataBridgeLocalColumnSpec"); !st) return Fail(st.error());
        DataBridgeLocalColumnSpec col;
        if (c.is_object()) {
          const std::string w = "tables.columns.";
          // The braced list runs all the readers, left to right, before the loop looks at the
          // first result. When several fields are wrong, the earliest in this list is the one
          // reported.
          for (auto st : {readText(c, "name", w, col.name), readText(c, "type", w, col.type),
                          readBool(c, "primaryKey", w, col.primaryKey), readBool(c, "notNull", w, col.notNull),
                          readBool(c, "unique", w, col.unique)}) {
            if (!st) return Fail(st.error());
          }
        }
        table.columns.push_back(std::move(col));
      }
    }
    auto indexes = localAppsReadArray(t, "indexes", "tables.", "[]DataBridgeLocalIndexSpec");
    if (!indexes) return Fail(indexes.error());
    if (*indexes != nullptr) {
      for (const auto& x : **indexes) {
        if (auto st = requireObject(x, "tables.indexes", "DataBridgeLocalIndexSpec"); !st) return Fail(st.error());
        DataBridgeLocalIndexSpec index;
        if (x.is_object()) {
          const std::string w = "tables.indexes.";
          for (auto st : {readText(x, "name", w, index.name), readTexts(x, "columns", w, index.columns),
                          readBool(x, "unique", w, index.unique)}) {
            if (!st) return Fail(st.error());
          }
        }
        table.indexes.push_back(std::move(index));
      }
    }
    schema.tables.push_back(std::move(table));
  }
  return schema;
}

Result<DataBridgeLocalSchema> loadDataBridgeLocalSchema(const std::string& appDir,
                                                        const packages::Manifest& manifest) {
  const packages::DataBridgeLocalSpec* spec = localDatabaseSpec(manifest);
  // No local database and no schema file both count as an empty schema rather than an error, so a
  // database without tables can still be made.
  if (spec == nullptr) return DataBridgeLocalSchema{};
  const std::string entry = TrimSpace(spec->schemaEntry);
  if (entry.empty()) return DataBridgeLocalSchema{};
  auto file = safeJoin(appDir, {entry});
  if (!file) return Fail(file.error());
  auto text = ReadFile(*file);
  if (!text) return Fail(Error::Wrap("读取本地数据库 schema 失败：", text.error()));
  auto parsed = ParseJSON(*text);
  if (!parsed) return Fail(Error::Wrap("解析本地数据库 schema 失败：", parsed.error()));
  auto schema = localSchemaFromJSON(*parsed);
  if (!schema) return Fail(Error::Wrap("解析本地数据库 schema 失败：", schema.error()));
  // Validating here means each schema this function returns has passed the checks, and the table
  // builders can rely on that.
  if (auto st = validateDataBridgeLocalSchema(*schema); !st) return Fail(st.error());
  return schema;
}

// Stops at the first problem and reports it by position or name. Names are compared trimmed, so
// "a" and " a" are duplicates; collections and tables are checked in separate sets.
Status validateDataBridgeLocalSchema(const DataBridgeLocalSchema& schema) {
  std::set<std::string> seen;
  for (size_t i = 0; i < schema.collections.size(); ++i) {
    const std::string name = TrimSpace(schema.collections[i]);
    if (name.empty()) return Fail("local schema collections[" + std::to_string(i) + "] 不能为空");
    // Catches names with nothing usable left in them: "---" is not blank, yet it sanitizes to an
    // empty string and could not name a table.
    if (sanitizeCollectionName(name).empty()) {
      return Fail("local schema collections[" + std::to_string(i) + "] 名称无效: " + name);
    }
    if (!seen.insert(name).second) return Fail("local schema collections 包含重复项: " + name);
  }
  std::set<std::string> tables;
  for (size_t ti = 0; ti < schema.tables.size(); ++ti) {
    const DataBridgeLocalTableSpec& table = schema.tables[ti];
    const std::string tname = TrimSpace(table.name);
    const std::string at = "local schema tables[" + std::to_string(ti) + "]";
    if (tname.empty()) return Fail(at + ".name 不能为空");
    if (!tables.insert(tname).second) return Fail("local schema tables 包含重复表: " + tname);
    if (table.columns.empty()) return Fail(at + ".columns 不能为空");
    std::set<std::string> columns;
    int primaryKeys = 0;
    for (size_t ci = 0; ci < table.columns.size(); ++ci) {
      const DataBridgeLocalColumnSpec& col = table.columns[ci];
      const std::string cname = TrimSpace(col.name);
      const std::string cat = at + ".columns[" + std::to_string(ci) + "]";
      if (cname.empty()) return Fail(cat + ".name 不能为空");
      if (TrimSpace(col.type).empty()) return Fail(cat + ".type 不能为空");
      if (!columns.insert(cname).second) return Fail("local schema table " + tname + " 包含重复列: " + cname);
      if (col.primaryKey) ++primaryKeys;
    }
    // localStructuredTableSQL writes PRIMARY KEY on each flagged column, and SQLite refuses a
    // table that has more than one such clause. Having none is allowed.
    if (primaryKeys > 1) return Fail("local schema table " + tname + " 暂不支持多个 primary key 列");
    for (const DataBridgeLocalIndexSpec& index : table.indexes) {
      const std::string iname = TrimSpace(index.name);
      if (iname.empty()) return Fail("local schema table " + tname + " 包含空 index 名称");
      if (index.columns.empty()) return Fail("local schema table " + tname + " index " + iname + " 缺少 columns");
      for (const std::string& c : index.columns) {
        // Runs after the column loop because it needs the table's complete set of column names.
        // That set holds trimmed names, so the reference is trimmed too.
        if (!columns.contains(TrimSpace(c))) {
          return Fail("local schema table " + tname + " index " + iname + " 引用了未声明列 " + c);
        }
      }
    }
  }
  return Ok();
}

Result<LocalSchemaSummary> dataBridgeLocalSchemaSummary(const std::string& appDir,
                                                        const packages::Manifest& manifest) {
  auto schema = loadDataBridgeLocalSchema(appDir, manifest);
  if (!schema) return Fail(schema.error());
  LocalSchemaSummary summary;
  // Collection names are passed on as the file spells them, while table names are trimmed below.
  summary.collections = schema->collections;
  for (const auto& t : schema->tables) {
    std::string name = TrimSpace(t.name);
    if (!name.empty()) summary.tables.push_back(std::move(name));
  }
  return summary;
}

// ---- tables ----

std::string sanitizeCollectionName(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  std::string out;
  bool inRun = false;
  for (char c : trimmed) {
    if (isCollectionNameChar(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const size_t first = out.find_first_not_of('_');
  // Nothing but underscores is left, or nothing at all. The empty result is the signal callers
  // test for an invalid name.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('_');
  return "collection_" + out.substr(first, last - first + 1);
}

// All collections share this layout, with the record itself held as JSON text. IF NOT EXISTS makes
// it repeatable, but a table that already exists keeps its old columns.
std::string localCollectionTableSQL(std::string_view table) {
  return "\n\t\tCREATE TABLE IF NOT EXISTS " + quoteIdentifier(table) +
         " (\n"
         "\t\t\tid TEXT PRIMARY KEY,\n"
         "\t\t\tdata_json TEXT NOT NULL,\n"
         "\t\t\tcreated_at TEXT NOT NULL,\n"
         "\t\t\tupdated_at TEXT NOT NULL\n"
         "\t\t)\n\t";
}

// Returns the table statement first and its indexes after it, and they must run in that order
// because an index needs its table. A required, unique text column "code" gives the quoted name
// followed by TEXT NOT NULL UNIQUE.
std::vector<std::string> localStructuredTableSQL(const DataBridgeLocalTableSpec& table) {
  std::vector<std::string> out;
  std::string defs;
  for (const auto& col : table.columns) {
    if (!defs.empty()) defs += ", ";
    // The type is placed in the statement as written, unquoted, so forms such as VARCHAR(20) work.
    defs += quoteIdentifier(col.name) + " " + TrimSpace(col.type);
    if (col.primaryKey) defs += " PRIMARY KEY";
    if (col.notNull) defs += " NOT NULL";
    if (col.unique) defs += " UNIQUE";
  }
  out.push_back("CREATE TABLE IF NOT EXISTS " + quoteIdentifier(table.name) + " (" + defs + ")");
  for (const auto& index : table.indexes) {
    std::string cols;
    for (const auto& c : index.columns) {
      if (!cols.empty()) cols += ", ";
      cols += quoteIdentifier(c);
    }
    out.push_back(std::string(index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
                  quoteIdentifier(index.name) + " ON " + quoteIdentifier(table.name) + " (" + cols + ")");
  }
  return out;
}

Result<sqlite::Database> openLocalAppDB(const std::string& path) {
  // Uses no write-ahead log, and a connection that meets another's lock waits up to 5000 ms before
  // it fails.
  return sqlite::Database::Open(path, {.wal = false, .busy_timeout_ms = 5000, .private_file = true});
}

// Runs exactly one statement. `what` only labels the error given when the text is not a single
// statement; other errors come straight from the database.
Status execLocalStatement(sqlite::Database& db, std::string_view sql, std::string_view what) {
  auto stmt = db.PrepareSingle(sql);
  if (!stmt) {
    if (stmt.error().code() == sqlite::kNotOneStatement) {
      return Fail("local schema 语句无效: " + std::string(what));
    }
    return Fail(stmt.error());
  }
  // Steps until no row is left, since a statement has taken full effect only once it has run to
  // its end. Rows, if there are any, are dropped.
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

Status createDataBridgeLocalCollectionTable(sqlite::Database& db, std::string_view collection) {
  const std::string table = sanitizeCollectionName(collection);
  if (table.empty()) return Fail("本地 collection 名称无效: " + std::string(collection));
  return execLocalStatement(db, localCollectionTableSQL(table), table);
}

// Stops at the first failing statement without undoing the earlier ones; that is left to the
// caller's transaction.
Status createDataBridgeLocalStructuredTable(sqlite::Database& db, const DataBridgeLocalTableSpec& table) {
  const std::string name = TrimSpace(table.name);
  for (const std::string& sql : localStructuredTableSQL(table)) {
    if (auto st = execLocalStatement(db, sql, name); !st) return st;
  }
  return Ok();
}

Status ensureDataBridgeLocalSchema(sqlite::Database* db, const DataBridgeLocalSchema& schema, int64_t schemaVersion) {
  if (db == nullptr || !db->valid()) return Fail("sqlite db 不能为空");
  // Tables, indexes and version number share this transaction, so they take effect together at
  // Commit. Each early return below leaves it uncommitted.
  auto tx = sqlite::Transaction::Begin(*db);
  if (!tx) return Fail(tx.error());
  for (const std::string& c : schema.collections) {
    if (auto st = createDataBridgeLocalCollectionTable(*db, c); !st) return st;
  }
  for (const auto& t : schema.tables) {
    if (auto st = createDataBridgeLocalStructuredTable(*db, t); !st) return st;
  }
  if (schemaVersion > 0) {
    if (auto st = db->Exec("PRAGMA user_version = " + std::to_string(schemaVersion)); !st) return st;
  }
  return tx->Commit();
}

// ---- provisioning ----

Result<std::string> ensureDataBridgeAppLocalDB(const std::string& /*baseDir*/, const std::string& appDir,
                                               const std::string& storedPath, const packages::Manifest& manifest) {
  const packages::DataBridgeLocalSpec* spec = localDatabaseSpec(manifest);
  // Needed although the resolver has a similar check: a stored path would get past that one, and
  // `spec` is dereferenced further down.
  if (spec == nullptr) return Fail("应用未声明本地数据库能力");
  auto dbPath = resolveDataBridgeLocalDBPath(storedPath, manifest);
  if (!dbPath) return Fail(dbPath.error());
  // Comes before the schema is read, so a faulty schema file makes the call fail after this step
  // has already run.
  if (auto st = ensureDataBridgeLocalDB(*dbPath, LocalDBVersion::kAlwaysSet); !st) return Fail(st.error());
  auto schema = loadDataBridgeLocalSchema(appDir, manifest);
  if (!schema) return Fail(schema.error());
  auto db = openLocalAppDB(*dbPath);
  if (!db) return Fail(db.error());
  if (auto st = ensureDataBridgeLocalSchema(&*db, *schema, spec->schemaVersion); !st) return Fail(st.error());
  db->Close();
  return dbPath;
}

Status ensureDataBridgeLocalAppPersisted(const std::string& baseDir, const std::string& dbPath,
                                         const packages::Manifest& manifest, Clock& clock) {
  return withLocalAppsRegistry(baseDir, clock, [&](LocalAppsRegistry& registry) -> Result<bool> {
    FoundLocalApp found = findPersistedLocalApp(registry.apps, manifest.appId);
    // An entry that already has a path is left alone and nothing is saved, so the first recorded
    // path stays until something else changes it.
    if (found.index >= 0 && !TrimSpace(found.entry.localDbPath).empty()) return false;
    // Starting from the found copy keeps its sync settings and status, because the upsert replaces
    // the whole entry. If none was found, this is a default entry.
    LocalAppEntry entry = found.entry;
    entry.appId = manifest.appId;
    entry.localDbPath = dbPath;
    if (TrimSpace(entry.updatedAt).empty()) entry.updatedAt = FormatRFC3339UTC(clock.Now());
    upsertPersistedLocalApp(registry, std::move(entry));
    return true;
  });
}

Status prepareInstalledAppLocalDatabase(const std::string& baseDir, const std::string& appDir,
                                        const packages::Manifest& manifest) {
  // This read happens outside the registry lock and only supplies the stored path. The slower
  // database work then runs without holding the lock, and the last step looks the entry up again
  // under it before writing. The path is recorded only after the database is ready, so a failure
  // leaves the registry unchanged.
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir);
  if (!registry) return Fail(registry.error());
  FoundLocalApp found = findPersistedLocalApp(registry->apps, manifest.appId);
  auto dbPath = ensureDataBridgeAppLocalDB(baseDir, appDir, found.entry.localDbPath, manifest);
  if (!dbPath) return Fail(dbPath.error());
  return ensureDataBridgeLocalAppPersisted(baseDir, *dbPath, manifest);
}

}  // namespace quarnel::data_bridge
