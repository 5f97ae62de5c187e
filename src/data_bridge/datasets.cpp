// The dataset records of system.db as the rest of the bridge reads them, and the list, get
// and delete operations of the interface.
#include <fcntl.h>
#include <unistd.h>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// scanDataBridgeDataset reads these by position, 0 for dataset_id up to 16 for database_path. A
// column added, dropped or moved here needs the same change there.
constexpr const char* kDatasetColumns =
    "dataset_id, name, source_id, source_type, storage_type, schema_json, row_count, last_sync_at, owner, "
    "allowed_apps_json, mode, description, table_name, sync_config_json, created_at, updated_at, database_path";

// Text of blanks only becomes empty, so a field marked kIfEmpty is left out of the JSON instead of
// being written as blanks.
std::string trimmedText(const sqlite::Statement& st, int col) { return TrimSpace(st.ColumnText(col)); }

// The stored schema; false when the text is no list of columns (the JSON null included).
bool decodeSchema(const std::string& text, std::vector<DataBridgeColumn>* out) {
  // `out` is assigned only after the whole list was read, so a failure leaves it as it was. An
  // empty array is a valid schema with no columns and returns true.
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_array()) return false;
  std::vector<DataBridgeColumn> columns;
  for (const auto& item : *parsed) {
    // One item that is no object rejects the whole schema, while a missing or non-string name or
    // type only leaves that field empty: [{"name":"a","type":5}] gives one column "a" without a
    // type.
    if (!item.is_object()) return false;
    DataBridgeColumn c;
    if (auto it = item.find("name"); it != item.end() && it->is_string()) c.name = it->get<std::string>();
    if (auto it = item.find("type"); it != item.end() && it->is_string()) c.type = it->get<std::string>();
    columns.push_back(std::move(c));
  }
  *out = std::move(columns);
  return true;
}

std::vector<std::string> decodeStringList(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // All or nothing: ["a", 1] gives an empty list, not {"a"}. Callers cannot tell this from text
    // that is no JSON or from a list stored empty.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Never fails: text that is no JSON object gives the default config, and a key that is missing or
// no string gives an empty field.
DataBridgeSyncConfig decodeSyncConfig(const std::string& text) {
  DataBridgeSyncConfig c;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return c;
  auto str = [&](const char* key) -> std::string {
    auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.StorageType = str("storageType");
  c.Worksheet = str("worksheet");
  c.Table = str("table");
  return c;
}

// Reads the row the statement stands on, so Step must have returned a row first. Damaged JSON
// columns do not fail the record, they only come out empty. The id, name, storage type, table name
// and the created and updated times are kept exactly as stored; the other text columns are
// trimmed.
DataBridgeDataset scanDataBridgeDataset(const sqlite::Statement& st) {
  DataBridgeDataset d;
  d.DatasetID = st.ColumnText(0);
  d.Name = st.ColumnText(1);
  d.SourceID = trimmedText(st, 2);
  d.SourceType = trimmedText(st, 3);
  d.StorageType = st.ColumnText(4);
  // HasSchema tells a stored empty list from text that could not be read; Schema is empty in both
  // cases.
  d.HasSchema = decodeSchema(st.ColumnText(5), &d.Schema);
  d.RowCount = st.ColumnInt64(6);
  d.LastSyncAt = trimmedText(st, 7);
  d.Owner = trimmedText(st, 8);
  d.AllowedApps = decodeStringList(st.ColumnText(9));
  d.Mode = trimmedText(st, 10);
  d.Description = trimmedText(st, 11);
  d.TableName = st.ColumnText(12);
  d.SyncConfig = decodeSyncConfig(st.ColumnText(13));
  d.CreatedAt = st.ColumnText(14);
  d.UpdatedAt = st.ColumnText(15);
  d.DatabasePath = trimmedText(st, 16);
  return d;
}

// Removes a file by name; a missing one is no failure, other failures are ignored too.
void removeQuietly(const std::string& file) { (void)::unlink(file.c_str()); }

}  // namespace

// ---- records ----

namespace {

constexpr JSONField kColumnFields[] = {
    JSONFieldOf<&DataBridgeColumn::name>("name"),
    JSONFieldOf<&DataBridgeColumn::type>("type"),
};
constexpr auto kColumn = JSONTableOf<DataBridgeColumn>("DataBridgeColumn", kColumnFields);
constexpr JSONField kSyncConfigFields[] = {
    JSONFieldOf<&DataBridgeSyncConfig::StorageType>("storageType", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncConfig::Worksheet>("worksheet", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncConfig::Table>("table", kIfEmpty),
};
constexpr auto kSyncConfig = JSONTableOf<DataBridgeSyncConfig>("DataBridgeSyncConfig", kSyncConfigFields);
// The keys of a dataset as the interface shows them. The tables for columns and sync config are
// pointed to, so they have to be defined above. syncConfig is marked kNever, so its object is
// written even when all its fields are empty. HasSchema has no entry and stays internal.
constexpr JSONField kDatasetFields[] = {
    JSONFieldOf<&DataBridgeDataset::DatasetID>("datasetId"),
    JSONFieldOf<&DataBridgeDataset::Name>("name"),
    JSONFieldOf<&DataBridgeDataset::SourceID>("sourceId", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::SourceType>("sourceType", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::StorageType>("storageType"),
    JSONFieldOf<&DataBridgeDataset::Schema>("schema", kIfEmpty, &kColumn),
    JSONFieldOf<&DataBridgeDataset::RowCount>("rowCount"),
    JSONFieldOf<&DataBridgeDataset::LastSyncAt>("lastSyncAt", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::Owner>("owner", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::AllowedApps>("allowedApps", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::Mode>("mode", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::Description>("description", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::TableName>("tableName", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::SyncConfig>("syncConfig", JSONOmit::kNever, &kSyncConfig),
    JSONFieldOf<&DataBridgeDataset::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::UpdatedAt>("updatedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeDataset::DatabasePath>("databasePath", kIfEmpty),
};
constexpr auto kDataset = JSONTableOf<DataBridgeDataset>("DataBridgeDataset", kDatasetFields);
// The request's keys as it is written and as it is read.
constexpr JSONField kSyncRequestFields[] = {
    JSONFieldOf<&DataBridgeSyncRequest::SourceID>("sourceId"),
    JSONFieldOf<&DataBridgeSyncRequest::DatasetID>("datasetId"),
    JSONFieldOf<&DataBridgeSyncRequest::DatasetName>("datasetName"),
    JSONFieldOf<&DataBridgeSyncRequest::Description>("description"),
    JSONFieldOf<&DataBridgeSyncRequest::StorageType>("storageType"),
    JSONFieldOf<&DataBridgeSyncRequest::Owner>("owner"),
    JSONFieldOf<&DataBridgeSyncRequest::Worksheet>("worksheet"),
    JSONFieldOf<&DataBridgeSyncRequest::Table>("table"),
    JSONFieldOf<&DataBridgeSyncRequest::Mode>("mode"),
};
constexpr auto kSyncRequest = JSONTableOf<DataBridgeSyncRequest>("同步请求", kSyncRequestFields);

}  // namespace

ordered_json toJSON(const DataBridgeColumn& c) { return WriteJSONRecord(kColumn, c); }

ordered_json toJSON(const DataBridgeSyncConfig& c) { return WriteJSONRecord(kSyncConfig, c); }

ordered_json toJSON(const DataBridgeDataset& d) { return WriteJSONRecord(kDataset, d); }

ordered_json toJSON(const DataBridgeSyncRequest& r) { return WriteJSONRecord(kSyncRequest, r); }

Result<DataBridgeSyncRequest> syncRequestFromJSON(const json& j) {
  // Arrays, strings and null are refused here, before any field is looked up.
  if (!j.is_object()) return Fail("同步请求无效");
  DataBridgeSyncRequest r;
  // A field that cannot be read fails the whole request; the partly filled one is dropped.
  if (auto st = readRequestFields(kSyncRequest, j, r); !st) return Fail(st.error());
  return r;
}

// ---- lookups ----

Result<DataBridgeDataset> DataBridgeService::datasetByID(std::string_view datasetId) {
  // Trimmed, so " ds1 " finds "ds1"; a blank id is refused before the database is touched.
  const std::string id = TrimSpace(datasetId);
  if (id.empty()) return Fail(dataBridgeError(kDataInvalidRequest, "datasetId 不能为空"));
  return withDB([&](sqlite::Database& db) -> Result<DataBridgeDataset> {
    auto st = db.Prepare(std::string("SELECT ") + kDatasetColumns + " FROM datasets WHERE dataset_id = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // Stepping without a row is no database error, so it gets its own not-found code and callers
    // can tell the two apart.
    if (!*row) return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应数据集"));
    return scanDataBridgeDataset(*st);
  });
}

// The most recently updated come first, with the name settling ties. Schemas are given as stored:
// unlike GetDataset, no dataset file is opened to fill an empty one. An error part way drops the
// rows already read instead of returning a short list, and an empty table gives an empty list.
Result<std::vector<DataBridgeDataset>> DataBridgeService::ListDatasets() {
  return withDB([&](sqlite::Database& db) -> Result<std::vector<DataBridgeDataset>> {
    auto st = db.Prepare(std::string("SELECT ") + kDatasetColumns +
                         " FROM datasets ORDER BY updated_at DESC, name ASC");
    if (!st) return Fail(st.error());
    std::vector<DataBridgeDataset> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      out.push_back(scanDataBridgeDataset(*st));
    }
    return out;
  });
}

Result<DataBridgeDataset> DataBridgeService::GetDataset(std::string_view datasetId) {
  auto d = datasetByID(datasetId);
  if (!d) return Fail(d.error());
  // Covers a schema that was unreadable as well as one stored empty. The columns then come from
  // the dataset file itself. This is only a best effort: if the file cannot be opened or queried,
  // the record is still returned, with its schema empty. What is found goes into the returned copy
  // and is not written back.
  if (d->Schema.empty()) {
    if (auto columns = loadDatasetSchemaFromStore(*d)) d->Schema = std::move(*columns);
  }
  return d;
}

Result<std::vector<DataBridgeColumn>> DataBridgeService::loadDatasetSchemaFromStore(const DataBridgeDataset& dataset) {
  auto db = openDatasetDB(dataset);
  if (!db) return Fail(db.error());
  // LIMIT 0 makes the engine report names and types without giving a single row. The name is
  // quoted because an identifier cannot be bound as a parameter.
  auto rows = (*db)->Query("SELECT * FROM " + quoteIdentifier(dataset.TableName) + " LIMIT 0");
  if (!rows) return Fail(rows.error());
  auto names = (*rows)->Columns();
  if (!names) return Fail(names.error());
  auto types = (*rows)->ColumnTypes();
  if (!types) return Fail(types.error());
  std::vector<DataBridgeColumn> columns;
  for (size_t i = 0; i < names->size(); ++i) {
    // The type list may be shorter than the name list, so the index is checked. " integer "
    // becomes "INTEGER"; a missing or blank type, which an engine may report for an undeclared
    // column, becomes kColumnVarchar.
    std::string type = i < types->size() ? ToUpper(TrimSpace((*types)[i])) : std::string();
    columns.push_back({(*names)[i], type.empty() ? std::string(kColumnVarchar) : type});
  }
  return columns;
}

// Removes the records first and the files after. If the database part fails, the files are
// untouched and the dataset stays whole; if a file cannot be removed, the dataset is gone all the
// same and only the file is left behind.
Status DataBridgeService::DeleteDataset(std::string_view datasetId) {
  auto found = datasetByID(datasetId);
  if (!found) return Fail(found.error());
  const DataBridgeDataset d = std::move(*found);
  auto removed = withDB([&](sqlite::Database& db) -> Status {
    std::vector<std::string> actions;
    {
      // The ids are collected before anything is deleted, because the grants of an action are
      // found by its id and the action rows are gone later. The block ends the query before the
      // transaction begins.
      auto rows = SqliteRows::Query(db, "SELECT action_id FROM actions WHERE dataset_id = ?", {d.DatasetID});
      if (!rows) return Fail(rows.error());
      for (;;) {
        auto more = (*rows)->Next();
        if (!more) return Fail(more.error());
        if (!*more) break;
        auto values = (*rows)->Scan();
        if (!values) return Fail(values.error());
        actions.push_back(asString((*values)[0]));
      }
    }
    // One transaction: a failure leaves the grants, actions and record all in place.
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    if (auto st = execSQL(db, "DELETE FROM app_grants WHERE resource_kind = 'dataset' AND resource_id = ?",
                          {d.DatasetID});
        !st) {
      return st;
    }
    // Grants name their resource by kind and id, so the grants on the dataset do not cover those
    // on its actions; each action's are deleted on their own.
    for (const auto& action : actions) {
      if (auto st = execSQL(db, "DELETE FROM app_grants WHERE resource_kind = 'action' AND resource_id = ?", {action});
          !st) {
        return st;
      }
    }
    if (auto st = execSQL(db, "DELETE FROM actions WHERE dataset_id = ?", {d.DatasetID}); !st) return st;
    // The record goes last, and nothing of this lasts until the commit; each early return above
    // leaves the transaction uncommitted.
    if (auto st = execSQL(db, "DELETE FROM datasets WHERE dataset_id = ?", {d.DatasetID}); !st) return st;
    return tx->Commit();
  });
  if (!removed) return removed;
  const std::string file = TrimSpace(d.DatabasePath);
  // A record without a path has no file to remove, and going on would try names such as ".wal" in
  // the working folder.
  if (!file.empty()) {
    // The instance goes first; a stale log left beside a later file of the same id would be
    // replayed into it.
    datasets_->Evict(file);
    // The companions of both engines are tried whatever the storage type, since a missing file
    // does no harm: ".wal" is DuckDB's log, "-journal" SQLite's rollback journal. The folder goes
    // last because rmdir only removes an empty one; with anything else in it, it stays.
    removeQuietly(file);
    removeQuietly(file + ".wal");
    removeQuietly(file + "-journal");
    (void)::rmdir(path::Dir(file).c_str());
  }
  // Reached only once the records are deleted, whether or not the files could be removed.
  emitState();
  return Ok();
}

}  // namespace quarnel::data_bridge
