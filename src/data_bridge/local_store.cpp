// Apps' own records in the collections of their local database: get, put, delete and find
// through the app's data session. The manifest alone decides; nothing asks the user.
// Collection names reach SQL only as sanitised, quoted table names; ids and records are
// bound.
#include <chrono>

#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The steady clock leaves the result untouched by changes to the system time. The cast drops the
// fraction, so 1.9 ms counts as 1.
int64_t elapsedMillis(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Loads the manifest, the app's directory and then the schema; the first failure is returned as it
// is. The collection is looked up under the name the caller gave, before any sanitising.
Status DataBridgeService::ensureLocalCollectionDeclared(std::string_view appId, std::string_view collection) {
  if (packages_ == nullptr) return Fail("应用清单不可用");
  const std::string id = TrimSpace(appId);
  auto manifest = packages_->LoadManifest(id);
  if (!manifest) return Fail(manifest.error());
  auto appDir = packages_->AppDir(id);
  if (!appDir) return Fail(appDir.error());
  auto schema = loadDataBridgeLocalSchema(*appDir, *manifest);
  if (!schema) return Fail(schema.error());
  // A schema that lists no collections lets every name through; the refusal applies only once at
  // least one is listed.
  if (!schema->collections.empty() && !stringSliceContains(schema->collections, collection)) {
    return Fail(dataBridgeError(kDataPermissionNotDeclared, "应用未声明该本地 collection"));
  }
  return Ok();
}

// A status other than "ready" fails with the state's own message, or with a general text when that
// message is blank.
Result<std::string> DataBridgeService::localDBPath(std::string_view appId) {
  auto state = hydrateLocalAppState(appId, true);
  if (!state) return Fail(state.error());
  if (state->localDbStatus != "ready") {
    return Fail(TrimSpace(state->localDbMessage).empty() ? "本地数据库当前不可用" : state->localDbMessage);
  }
  return state->localDbPath;
}

// The shared way in for get, put, delete and find. The declaration is checked first, so an
// undeclared collection gets no directory, open database or table from here.
Result<DataBridgeService::LocalCollection> DataBridgeService::openLocalCollectionDB(std::string_view appId,
                                                                                     std::string_view collection) {
  const std::string id = TrimSpace(appId);
  if (id.empty()) return Fail("appId 不能为空");
  if (auto st = ensureLocalCollectionDeclared(id, collection); !st) return Fail(st.error());
  const std::string table = sanitizeCollectionName(collection);
  if (table.empty()) return Fail("collection 不能为空");
  auto path = localDBPath(id);
  if (!path) return Fail(path.error());
  // The directory has to exist before the open, because SQLite creates a missing database file but
  // not its parent folders. Mode 0700 keeps it to the owner.
  if (auto st = MkdirAll(path::Dir(*path), 0700); !st) return Fail(st.error());
  auto db = openLocalAppDB(*path);
  if (!db) return Fail(db.error());
  // Runs on each open, so the caller's SELECT, INSERT or DELETE finds its table in place.
  if (auto st = execLocalStatement(*db, localCollectionTableSQL(table), table); !st) return Fail(st.error());
  // The caller owns the database handle from here on. The table name is returned unquoted, and
  // callers put it through quoteIdentifier before it enters SQL.
  return LocalCollection{std::move(*db), table};
}

namespace {

// The duration is taken when the entry is built, so call this after the work is done. The entry
// starts as a success; a failing caller must reset the flag and set the error, and the row count
// is the caller's to fill in.
DataBridgeQueryLogEntry localLogEntry(const std::string& appId, const char* type, SteadyTime start,
                                      std::string_view collection) {
  DataBridgeQueryLogEntry e;
  e.appId = appId;
  e.queryType = type;
  e.success = true;
  e.durationMs = elapsedMillis(start);
  e.detail = TrimSpace(collection);
  return e;
}

}  // namespace

// An id without a row is a success: the result is a null Value and the log entry has a row count
// of 0. Failures before the collection is open return without a log entry, while those of prepare,
// bind and step are logged.
Result<Value> DataBridgeService::LocalGet(std::string_view sessionId, const DataBridgeLocalGetRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = ensureManifestDataPermission(app->appId, "data.read", "", ""); !st) return Fail(st.error());
  auto coll = openLocalCollectionDB(app->appId, request.collection);
  if (!coll) return Fail(coll.error());

  auto logFailure = [&](const Error& err) {
    DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.get", start, request.collection);
    e.success = false;
    e.error = err.text();
    logQuery(std::move(e));
  };
  auto stmt = coll->db.Prepare("SELECT data_json FROM " + quoteIdentifier(coll->table) + " WHERE id = ?");
  if (!stmt) {
    logFailure(stmt.error());
    return Fail(stmt.error());
  }
  // The id is trimmed just as put and delete trim theirs, so " a " finds the row stored under "a".
  if (auto st = stmt->Bind(1, TrimSpace(request.id)); !st) {
    logFailure(st.error());
    return Fail(st.error());
  }
  auto row = stmt->Step();
  if (!row) {
    logFailure(row.error());
    return Fail(row.error());
  }
  if (!*row) {
    DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.get", start, request.collection);
    e.rowCount = 0;
    logQuery(std::move(e));
    return Value();
  }
  auto record = decodeJSONMap(stmt->ColumnText(0));
  if (!record) return Fail(record.error());
  DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.get", start, request.collection);
  e.rowCount = 1;
  logQuery(std::move(e));
  return Value(std::move(*record));
}

// Inserts the record or replaces the one with the same id, and returns it as stored, including an
// id made here.
Result<ValueMap> DataBridgeService::LocalPut(std::string_view sessionId, const DataBridgeLocalPutRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = ensureManifestDataPermission(app->appId, "data.write", "", ""); !st) return Fail(st.error());
  // A copy, because the request is const and a missing id is added to the record below.
  ValueMap record = request.record;
  if (record.empty()) return Fail("record 不能为空");
  std::string key;
  // The id need not be a string: its text form, trimmed, becomes the key. A missing id and a blank
  // one both lead to a generated key.
  if (auto it = record.find("id"); it != record.end()) key = TrimSpace(asString(it->second));
  if (key.empty()) {
    auto made = randomID("local");
    if (!made) return Fail(made.error());
    key = *made;
    record["id"] = Value(key);
  }
  auto coll = openLocalCollectionDB(app->appId, request.collection);
  if (!coll) return Fail(coll.error());
  // Encoding waits until the id is in the record, so that the stored JSON carries a generated id
  // too.
  auto text = TryEncodeJSON(valueToExactJSON(Value(record)), -1);
  if (!text) return Fail(text.error());
  const std::string now = nowRFC3339();
  // On a conflict the JSON is replaced whole, not merged: putting {id: "a", y: 2} over {id: "a",
  // x: 1} leaves no x. created_at is missing from the update list and so keeps the time of the
  // first insert.
  const std::string sql = "\n\t\tINSERT INTO " + quoteIdentifier(coll->table) +
                          " (id, data_json, created_at, updated_at)\n"
                          "\t\tVALUES (?, ?, ?, ?)\n"
                          "\t\tON CONFLICT(id) DO UPDATE SET\n"
                          "\t\t\tdata_json = excluded.data_json,\n"
                          "\t\t\tupdated_at = excluded.updated_at\n\t";
  if (auto st = execSQL(coll->db, sql, {Value(key), Value(*text), Value(now), Value(now)}); !st) {
    return Fail(st.error());
  }
  DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.put", start, request.collection);
  e.rowCount = 1;
  logQuery(std::move(e));
  return record;
}

// Returns whether a row was removed. Deleting an unknown id is no error: it returns false and is
// logged with a row count of 0.
Result<bool> DataBridgeService::LocalDelete(std::string_view sessionId, const DataBridgeLocalDeleteRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = ensureManifestDataPermission(app->appId, "data.write", "", ""); !st) return Fail(st.error());
  auto coll = openLocalCollectionDB(app->appId, request.collection);
  if (!coll) return Fail(coll.error());
  if (auto st = execSQL(coll->db, "DELETE FROM " + quoteIdentifier(coll->table) + " WHERE id = ?",
                        {Value(TrimSpace(request.id))});
      !st) {
    return Fail(st.error());
  }
  // Read straight after the DELETE, before another statement on this connection can change the
  // count. The id is unique in the table, so the count is 0 or 1.
  const int64_t deleted = coll->db.Changes();
  DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.delete", start, request.collection);
  e.rowCount = deleted;
  logQuery(std::move(e));
  return deleted > 0;
}

Result<DataBridgeFindResult> DataBridgeService::LocalFind(std::string_view sessionId, std::string_view collection,
                                                          const DataBridgeFindRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  auto app = sessionApp(sessionId);
  if (!app) return Fail(dataBridgeError(kDataSessionInvalid, app.error().text()));
  if (auto st = ensureManifestDataPermission(app->appId, "data.read", "", ""); !st) return Fail(st.error());
  auto coll = openLocalCollectionDB(app->appId, collection);
  if (!coll) return Fail(coll.error());
  // The app budget is passed explicitly, since the default would be the much smaller strict one.
  // The empty braces stand for no test hooks.
  auto found = findLocalDataRows(coll->db, coll->table, request.Where, request.Limit, request.Offset, request.Sort, {},
                                 kLocalFindAppBudget);
  if (!found) return Fail(found.error());
  DataBridgeQueryLogEntry e = localLogEntry(app->appId, "local.find", start, collection);
  // Logs the count of all matches and not the size of the page: 1000 matches read with a limit of
  // 20 are logged as 1000.
  e.rowCount = found->Count;
  logQuery(std::move(e));
  return found;
}

}  // namespace quarnel::data_bridge
