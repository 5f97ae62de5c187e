// Dataset files and snapshots: where a dataset's file lies, opening it, opening the source a
// sync reads, replacing the dataset's table in one transaction, and storing the record.
#include "base/cancel_watcher.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/mysql_client.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/source_readers.h"

namespace quarnel::data_bridge {

namespace {

// A failure seen once the job's token has ended is the cancellation (the engine's own
// words, an interruption, stay as its cause).
Error asCancellation(const CancelToken& ctx, Error err) {
  // An error that already is a cancellation or a passed deadline is returned unwrapped, so it is
  // not nested inside a second one.
  if (!ctx.Done() || isCancelled(err) || isDeadlineExceeded(err)) return err;
  return ctx.Err().WithCause(std::move(err));
}

}  // namespace

// Works on its own copy and returns it. Trimming comes first, so a sourceId of blanks counts as
// empty and fails. An empty DatasetID or StorageType is left empty for the caller to decide.
Result<DataBridgeSyncRequest> normalizeDataBridgeSyncRequest(DataBridgeSyncRequest r) {
  for (std::string* field : {&r.SourceID, &r.DatasetID, &r.DatasetName, &r.Description, &r.StorageType, &r.Owner,
                             &r.Worksheet, &r.Table, &r.Mode}) {
    *field = TrimSpace(*field);
  }
  if (!r.DatasetID.empty()) {
    auto id = normalizeDataBridgeID(r.DatasetID, "dataset");
    if (!id) return Fail(id.error());
    r.DatasetID = *id;
  }
  if (!r.StorageType.empty()) r.StorageType = normalizeStorageType(r.StorageType);
  if (r.SourceID.empty()) return Fail("sourceId 不能为空");
  return r;
}

// Picks the reader by source type, ignoring case and outer blanks. A worksheet or table in the
// sync config wins over the one stored with the source. The password is used by the mysql branch
// alone.
Result<DataBridgeSourceData> extractSourceData(const CancelToken& ctx, std::string_view password,
                                               const DataBridgeSource& source, const DataBridgeSyncConfig& config) {
  const std::string type = ToLower(TrimSpace(source.SourceType));
  if (type == "csv") return streamCSVData(ctx, source.Config.Path);
  if (type == "excel") {
    return streamExcelData(ctx, source.Config.Path, firstNonEmptyString({config.Worksheet, source.Config.Worksheet}));
  }
  if (type == "mysql") {
    const std::string table = firstNonEmptyString({config.Table, source.Config.Table});
    if (table.empty()) return Fail("MySQL 数据源需要 table");
    auto params = dataBridgeMySQLDSN(password, source.Config);
    if (!params) return Fail(params.error());
    auto conn = MySQLConnection::Connect(*params, ctx);
    if (!conn) return Fail(conn.error());
    // The connection is handed over to the source handle. The table name is quoted into the text
    // because SQL cannot bind an identifier as a parameter.
    return streamSQLData(ctx, mysqlSourceHandle(std::move(*conn)), "SELECT * FROM " + quoteMySQLQualifiedIdentifier(table));
  }
  if (type == "sqlite") {
    const std::string table = firstNonEmptyString({config.Table, source.Config.Table});
    if (table.empty()) return Fail("SQLite 数据源需要 table");
    auto db = openSQLiteSource(source.Config.Path);
    if (!db) return Fail(db.error());
    return streamSQLData(ctx, sqliteSourceHandle(std::move(*db)), "SELECT * FROM " + quoteQualifiedIdentifier(table));
  }
  return Fail("不支持的数据源类型: " + source.SourceType);
}

Result<std::string> DataBridgeService::datasetDatabasePath(std::string_view datasetId,
                                                           std::string_view storageType) const {
  auto dir = safeJoin(path::Join({rootDir_, "datasets"}), {datasetId});
  if (!dir) return Fail(dir.error());
  return path::Join({*dir, datasetFileName(storageType)});
}

Result<std::unique_ptr<DatasetDB>> DataBridgeService::openDatasetDB(const DataBridgeDataset& dataset, bool create) {
  return openDatasetFile(*datasets_, dataset.StorageType, TrimSpace(dataset.DatabasePath), create);
}

// Finds and actions open datasets this way: read-only and without creating a file, so a read
// cannot leave an empty dataset behind.
Result<std::unique_ptr<DatasetDB>> DataBridgeService::openDatasetReader(const DataBridgeDataset& dataset) {
  return openDatasetFile(*datasets_, dataset.StorageType, TrimSpace(dataset.DatabasePath), /*create=*/false,
                         /*readOnly=*/true);
}

// Fills a new table under a random name, then swaps it for the dataset's table, all in one
// transaction. Any failure before the commit leaves the old table and its rows as they were.
// Returns the number of rows written.
Result<int64_t> DataBridgeService::writeDatasetSnapshot(const CancelToken& ctx, const DataBridgeDataset& dataset,
                                                        const DataBridgeSourceData& source,
                                                        const std::function<Status(int64_t rows)>& afterCommit) {
  if (TrimSpace(dataset.DatabasePath).empty()) return Fail(kDatasetPathMissing);
  // Snapshots of one file go one after the other; a second waits here, watching its token.
  auto writing = datasets_->LockForWrite(TrimSpace(dataset.DatabasePath), ctx);
  if (!writing) return Fail(writing.error());
  auto opened = openDatasetDB(dataset, /*create=*/true);
  if (!opened) return Fail(opened.error());
  DatasetDB& db = **opened;
  // Ends a statement blocked in the engine once the job's token ends.
  CancelWatcher watcher(ctx, [&db] { db.Interrupt(); });

  // A token that ended while waiting for the lock or opening the file stops the job before a
  // transaction begins.
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto st = db.Exec("BEGIN TRANSACTION"); !st) return Fail(asCancellation(ctx, st.error()));
  bool committed = false;
  // Rolls back on every early return between here and the commit. It refers to committed rather
  // than copying it, so setting the flag after COMMIT is what disarms it.
  struct Rollback {
    DatasetDB& db;
    bool& committed;
    ~Rollback() {
      if (!committed) (void)db.Exec("ROLLBACK");
    }
  } rollback{db, committed};
  auto fail = [&](Error e) -> Result<int64_t> { return Fail(asCancellation(ctx, std::move(e))); };

  // The random name keeps the new table from clashing with the dataset's current one, which stays
  // in place until the swap. The raw name goes to AppendRows, the quoted one into SQL text.
  auto tempName = randomID("data_snapshot");
  if (!tempName) return Fail(tempName.error());
  const std::string table = quoteIdentifier(*tempName);
  std::vector<std::string> definitions;
  std::vector<std::string> names;
  std::vector<std::string> types;
  // The three lists stay parallel, one entry per column in source order, because row values are
  // matched to them by position. A column without a type is stored as VARCHAR in both the
  // definition and the types list.
  for (const auto& column : source.columns) {
    std::string type = TrimSpace(column.type);
    if (type.empty()) type = std::string(kColumnVarchar);
    definitions.push_back(quoteIdentifier(column.name) + " " + type);
    names.push_back(quoteIdentifier(column.name));
    types.push_back(type);
  }
  // CREATE TABLE needs at least one column, so a source without columns yields an empty table with
  // just "id". The copy below is then skipped and the row count stays 0.
  if (source.columns.empty()) definitions.push_back(quoteIdentifier("id") + " VARCHAR");
  if (auto st = db.Exec("CREATE TABLE " + table + " (" + JoinStrings(definitions, ", ") + ")"); !st) {
    return fail(st.error());
  }

  int64_t rows = 0;
  if (!source.columns.empty()) {
    std::unique_ptr<DatasetStatement> insert;
    // DuckDB's appender where the engine has one: the same transaction and conversions as
    // the insert below, without a statement per row.
    auto appender = db.AppendRows(*tempName, types);
    if (!appender) return fail(appender.error());
    insert = std::move(*appender);
    // A null appender is not an error: it means the engine has none, and a prepared insert takes
    // over. For columns a, b and c the text ends in (a, b, c) VALUES (?, ?, ?).
    if (!insert) {
      std::vector<std::string> marks(source.columns.size(), "?");
      auto prepared = db.PrepareRows("INSERT INTO " + table + " (" + JoinStrings(names, ", ") + ") VALUES (" +
                                         JoinStrings(marks, ", ") + ")",
                                     types);
      if (!prepared) return fail(prepared.error());
      insert = std::move(*prepared);
    }
    // DuckDB takes times as times where the source hands them so; SQLite keeps a time
    // column's values as their text, which the source then writes on its own threads.
    const auto& stream =
        source.typedStream && db.storageType() == kStorageDuckDB ? source.typedStream : source.stream;
    Status streamed = stream([&](const ValueList& values) -> Status {
      // Stops a cancelled job between rows; the watcher covers the time spent inside a statement.
      // An error returned from here ends the stream and reaches the caller through streamed.
      if (ctx.Done()) return Fail(ctx.Err());
      if (auto st = insert->Run(values); !st) return st;
      // Counted only after the row was accepted, so the hook sees 1 for the first row.
      ++rows;
      if (snapshotRowHook_) snapshotRowHook_(rows, ctx);
      return Ok();
    });
    if (!streamed) return fail(streamed.error());
    // An appender may hold rows back, so a bad value can surface only here. This must succeed
    // before the tables are swapped.
    if (auto st = insert->Finish(); !st) return fail(st.error());
  }
  // Closed before the commit, so an error reported on closing the source still rolls the snapshot
  // back.
  if (source.close) {
    if (auto st = source.close(); !st) return fail(st.error());
  }
  // Frees the name for the rename below. IF EXISTS covers the first sync, when there is no table
  // yet.
  if (auto st = db.Exec("DROP TABLE IF EXISTS " + quoteIdentifier(dataset.TableName)); !st) return fail(st.error());
  if (auto st = db.Exec("ALTER TABLE " + table + " RENAME TO " + quoteIdentifier(dataset.TableName)); !st) {
    return fail(st.error());
  }
  // If the commit itself fails, committed is still false and the guard rolls back.
  if (auto st = db.Exec("COMMIT"); !st) return fail(st.error());
  committed = true;
  // Still under the file's write lock (`writing`).
  if (afterCommit) {
    // The new table is already in place here, so a failure is returned to the caller but does not
    // undo the snapshot.
    if (auto st = afterCommit(rows); !st) return Fail(st.error());
  }
  return rows;
}

// Fills gaps in a copy, so the caller's dataset does not receive the defaults; it must be loaded
// again to see them. Inserts the record or updates the one with the same id.
Status DataBridgeService::saveDatasetMetadata(const DataBridgeDataset& given) {
  DataBridgeDataset d = given;
  auto id = normalizeDataBridgeID(d.DatasetID, "dataset");
  if (!id) return Fail(id.error());
  d.DatasetID = *id;
  d.Name = TrimSpace(d.Name);
  d.SourceID = TrimSpace(d.SourceID);
  d.SourceType = TrimSpace(d.SourceType);
  d.StorageType = normalizeStorageType(d.StorageType);
  d.Owner = TrimSpace(d.Owner);
  d.Mode = TrimSpace(d.Mode);
  d.Description = TrimSpace(d.Description);
  d.TableName = TrimSpace(d.TableName);
  if (d.TableName.empty()) d.TableName = "snapshot";
  // Must follow the normalizing of the id, which is what a blank name falls back to.
  if (d.Name.empty()) d.Name = d.DatasetID;
  const std::string now = nowRFC3339();
  if (TrimSpace(d.CreatedAt).empty()) d.CreatedAt = now;
  // A time already set is kept, so a caller saving a changed record has to set or clear UpdatedAt
  // for it to move forward.
  if (TrimSpace(d.UpdatedAt).empty()) d.UpdatedAt = now;
  // Uses the normalized id and storage type, so it has to come after both. A path already set is
  // kept.
  if (TrimSpace(d.DatabasePath).empty()) {
    auto file = datasetDatabasePath(d.DatasetID, d.StorageType);
    if (!file) return Fail(file.error());
    d.DatabasePath = *file;
  }
  // Keeps an unknown schema apart from a known one without columns: the first is stored as null,
  // the second, with HasSchema set, as [].
  std::string schema = "null";
  if (d.HasSchema || !d.Schema.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& c : d.Schema) list.push_back(toJSON(c));
    schema = list.dump();
  }
  const std::string allowed = ordered_json(uniqueTrimmedStringsLocal(d.AllowedApps)).dump();
  const std::string config = toJSON(d.SyncConfig).dump();
  return withDB([&](sqlite::Database& db) -> Status {
    // The 17 values are bound by position and must stay in the order of the column list.
    // created_at is absent from the update part, so saving an existing dataset keeps its first
    // creation time.
    return execSQL(db,
                   "INSERT INTO datasets (dataset_id, name, source_id, source_type, storage_type, schema_json, "
                   "row_count, last_sync_at, owner, allowed_apps_json, mode, description, table_name, "
                   "sync_config_json, created_at, updated_at, database_path) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(dataset_id) DO UPDATE SET "
                   "name = excluded.name, source_id = excluded.source_id, source_type = excluded.source_type, "
                   "storage_type = excluded.storage_type, schema_json = excluded.schema_json, "
                   "row_count = excluded.row_count, last_sync_at = excluded.last_sync_at, owner = excluded.owner, "
                   "allowed_apps_json = excluded.allowed_apps_json, mode = excluded.mode, "
                   "description = excluded.description, table_name = excluded.table_name, "
                   "sync_config_json = excluded.sync_config_json, updated_at = excluded.updated_at, "
                   "database_path = excluded.database_path",
                   {d.DatasetID, d.Name, nullableString(d.SourceID), nullableString(d.SourceType), d.StorageType,
                    schema, d.RowCount, nullableString(d.LastSyncAt), nullableString(d.Owner), allowed,
                    nullableString(d.Mode), nullableString(d.Description), d.TableName, config, d.CreatedAt,
                    d.UpdatedAt, d.DatabasePath});
  });
}

}  // namespace quarnel::data_bridge
