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

constexpr const char* kDatasetColumns =
    "dataset_id, name, source_id, source_type, storage_type, schema_json, row_count, last_sync_at, owner, "
    "allowed_apps_json, mode, description, table_name, sync_config_json, created_at, updated_at, database_path";

std::string trimmedText(const sqlite::Statement& st, int col) { return TrimSpace(st.ColumnText(col)); }

// The stored schema; false when the text is no list of columns (the JSON null included).
bool decodeSchema(const std::string& text, std::vector<DataBridgeColumn>* out) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_array()) return false;
  std::vector<DataBridgeColumn> columns;
  for (const auto& item : *parsed) {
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
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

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

DataBridgeDataset scanDataBridgeDataset(const sqlite::Statement& st) {
  DataBridgeDataset d;
  d.DatasetID = st.ColumnText(0);
  d.Name = st.ColumnText(1);
  d.SourceID = trimmedText(st, 2);
  d.SourceType = trimmedText(st, 3);
  d.StorageType = st.ColumnText(4);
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

ordered_json toJSON(const DataBridgeColumn& c) {
  ordered_json o = ordered_json::object();
  o["name"] = c.name;
  o["type"] = c.type;
  return o;
}

ordered_json toJSON(const DataBridgeSyncConfig& c) {
  ordered_json o = ordered_json::object();
  if (!c.StorageType.empty()) o["storageType"] = c.StorageType;
  if (!c.Worksheet.empty()) o["worksheet"] = c.Worksheet;
  if (!c.Table.empty()) o["table"] = c.Table;
  return o;
}

ordered_json toJSON(const DataBridgeDataset& d) {
  ordered_json o = ordered_json::object();
  o["datasetId"] = d.DatasetID;
  o["name"] = d.Name;
  PutIfSet(o, "sourceId", d.SourceID);
  PutIfSet(o, "sourceType", d.SourceType);
  o["storageType"] = d.StorageType;
  if (!d.Schema.empty()) {
    ordered_json schema = ordered_json::array();
    for (const auto& c : d.Schema) schema.push_back(toJSON(c));
    o["schema"] = std::move(schema);
  }
  o["rowCount"] = d.RowCount;
  PutIfSet(o, "lastSyncAt", d.LastSyncAt);
  PutIfSet(o, "owner", d.Owner);
  if (!d.AllowedApps.empty()) o["allowedApps"] = d.AllowedApps;
  PutIfSet(o, "mode", d.Mode);
  PutIfSet(o, "description", d.Description);
  PutIfSet(o, "tableName", d.TableName);
  o["syncConfig"] = toJSON(d.SyncConfig);
  PutIfSet(o, "createdAt", d.CreatedAt);
  PutIfSet(o, "updatedAt", d.UpdatedAt);
  PutIfSet(o, "databasePath", d.DatabasePath);
  return o;
}

ordered_json toJSON(const DataBridgeSyncRequest& r) {
  ordered_json o = ordered_json::object();
  o["sourceId"] = r.SourceID;
  o["datasetId"] = r.DatasetID;
  o["datasetName"] = r.DatasetName;
  o["description"] = r.Description;
  o["storageType"] = r.StorageType;
  o["owner"] = r.Owner;
  o["worksheet"] = r.Worksheet;
  o["table"] = r.Table;
  o["mode"] = r.Mode;
  return o;
}

Result<DataBridgeSyncRequest> syncRequestFromJSON(const json& j) {
  if (!j.is_object()) return Fail("同步请求无效");
  DataBridgeSyncRequest r;
  if (auto st = readRequestTexts(j, "同步请求",
                                 {{"sourceId", &r.SourceID},
                                  {"datasetId", &r.DatasetID},
                                  {"datasetName", &r.DatasetName},
                                  {"description", &r.Description},
                                  {"storageType", &r.StorageType},
                                  {"owner", &r.Owner},
                                  {"worksheet", &r.Worksheet},
                                  {"table", &r.Table},
                                  {"mode", &r.Mode}});
      !st) {
    return Fail(st.error());
  }
  return r;
}

// ---- lookups ----

Result<DataBridgeDataset> DataBridgeService::datasetByID(std::string_view datasetId) {
  const std::string id = TrimSpace(datasetId);
  if (id.empty()) return Fail(dataBridgeError(kDataInvalidRequest, "datasetId 不能为空"));
  return withDB([&](sqlite::Database& db) -> Result<DataBridgeDataset> {
    auto st = db.Prepare(std::string("SELECT ") + kDatasetColumns + " FROM datasets WHERE dataset_id = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应数据集"));
    return scanDataBridgeDataset(*st);
  });
}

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
  if (d->Schema.empty()) {
    if (auto columns = loadDatasetSchemaFromStore(*d)) d->Schema = std::move(*columns);
  }
  return d;
}

Result<std::vector<DataBridgeColumn>> DataBridgeService::loadDatasetSchemaFromStore(const DataBridgeDataset& dataset) {
  auto db = openDatasetDB(dataset);
  if (!db) return Fail(db.error());
  auto rows = (*db)->Query("SELECT * FROM " + quoteIdentifier(dataset.TableName) + " LIMIT 0");
  if (!rows) return Fail(rows.error());
  auto names = (*rows)->Columns();
  if (!names) return Fail(names.error());
  auto types = (*rows)->ColumnTypes();
  if (!types) return Fail(types.error());
  std::vector<DataBridgeColumn> columns;
  for (size_t i = 0; i < names->size(); ++i) {
    std::string type = i < types->size() ? ToUpper(TrimSpace((*types)[i])) : std::string();
    columns.push_back({(*names)[i], type.empty() ? std::string(kColumnVarchar) : type});
  }
  return columns;
}

Status DataBridgeService::DeleteDataset(std::string_view datasetId) {
  auto found = datasetByID(datasetId);
  if (!found) return Fail(found.error());
  const DataBridgeDataset d = std::move(*found);
  auto removed = withDB([&](sqlite::Database& db) -> Status {
    std::vector<std::string> actions;
    {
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
    for (const auto& action : actions) {
      if (auto st = execSQL(db, "DELETE FROM app_grants WHERE resource_kind = 'action' AND resource_id = ?", {action});
          !st) {
        return st;
      }
    }
    if (auto st = execSQL(db, "DELETE FROM actions WHERE dataset_id = ?", {d.DatasetID}); !st) return st;
    if (auto st = execSQL(db, "DELETE FROM datasets WHERE dataset_id = ?", {d.DatasetID}); !st) return st;
    return tx->Commit();
  });
  if (!removed) return removed;
  const std::string file = TrimSpace(d.DatabasePath);
  if (!file.empty()) {
    // The instance goes first; a stale log left beside a later file of the same id would be
    // replayed into it.
    datasets_->Evict(file);
    removeQuietly(file);
    removeQuietly(file + ".wal");
    removeQuietly(file + "-journal");
    (void)::rmdir(path::Dir(file).c_str());
  }
  emitState();
  return Ok();
}

}  // namespace quarnel::data_bridge
