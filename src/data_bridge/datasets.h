// Datasets: the local copy of one data source, a table in a DuckDB or SQLite file of its
// own (dataset_store.h) and a row of the table `datasets` of system.db; and the request
// that starts a sync into one. The service's operations on them are members of
// DataBridgeService (datasets.cpp, dataset_snapshot.cpp, sync_jobs.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "data_bridge/source_columns.h"
#include "data_bridge/sources.h"

namespace quarnel::data_bridge {

// Each key is left out when empty.
struct DataBridgeSyncConfig {
  std::string StorageType;
  std::string Worksheet;
  std::string Table;
  bool operator==(const DataBridgeSyncConfig&) const = default;
};

struct DataBridgeDataset {
  std::string DatasetID;
  std::string Name;
  std::string SourceID;
  std::string SourceType;
  std::string StorageType;  // "duckdb" or "sqlite"
  std::vector<DataBridgeColumn> Schema;
  // False while the dataset has no schema yet (stored as the JSON null); an empty list
  // once synced from a source without columns.
  bool HasSchema = false;
  int64_t RowCount = 0;
  std::string LastSyncAt;
  std::string Owner;
  std::vector<std::string> AllowedApps;
  std::string Mode;
  std::string Description;
  std::string TableName;
  DataBridgeSyncConfig SyncConfig;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DatabasePath;
};

// The input of RunSync; every field a string.
struct DataBridgeSyncRequest {
  std::string SourceID;
  std::string DatasetID;
  std::string DatasetName;
  std::string Description;
  std::string StorageType;
  std::string Owner;
  std::string Worksheet;
  std::string Table;
  std::string Mode;
};

ordered_json toJSON(const DataBridgeColumn& c);
ordered_json toJSON(const DataBridgeSyncConfig& c);
ordered_json toJSON(const DataBridgeDataset& d);
ordered_json toJSON(const DataBridgeSyncRequest& r);
// A request as the interface sends it: a non-object or a key that is not a string fails;
// unknown keys are ignored.
Result<DataBridgeSyncRequest> syncRequestFromJSON(const json& j);

// Trims every field; the dataset id through normalizeDataBridgeID ("dataset"); a non-blank
// storage type normalised; a blank source id fails with "sourceId 不能为空".
Result<DataBridgeSyncRequest> normalizeDataBridgeSyncRequest(DataBridgeSyncRequest r);

// Opens the source for a sync by its type: the CSV reader, the Excel reader (worksheet from
// the sync configuration, then the source's), or the SQL reader on a MySQL connection or a
// SQLite file (table likewise; "MySQL 数据源需要 table", "SQLite 数据源需要 table"); another
// type fails with "不支持的数据源类型: %s". Reader failures come back as they are.
Result<DataBridgeSourceData> extractSourceData(const CancelToken& ctx, std::string_view password,
                                               const DataBridgeSource& source, const DataBridgeSyncConfig& config);

}  // namespace quarnel::data_bridge
