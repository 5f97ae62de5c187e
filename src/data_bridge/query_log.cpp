// Writing and listing the query log.
#include "data_bridge/query_log.h"

#include "base/ids.h"
#include "base/json_fields.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// Stores one row per data query and lists the newest rows for display. logQuery fills in a missing
// id and time, then inserts the row through withDB and drops any failure. ListQueryLogs reads rows
// back in two stages: it first collects them all inside withDB, then, with the statement gone,
// looks up the app, dataset and action names. Those names are not stored in the row, so a listing
// shows the names current at that moment. The scan reads columns by position, so its indexes must
// follow the SELECT list in ListQueryLogs.
DataBridgeQueryLogEntry scanDataBridgeQueryLog(const sqlite::Statement& st) {
  DataBridgeQueryLogEntry e;
  e.logId = st.ColumnText(0);
  e.time = st.ColumnText(1);
  e.appId = st.ColumnText(2);
  e.datasetId = TrimSpace(st.ColumnText(3));
  e.actionId = TrimSpace(st.ColumnText(4));
  e.queryType = st.ColumnText(5);
  e.success = st.ColumnInt64(6) != 0;
  e.durationMs = st.ColumnInt64(7);
  e.error = TrimSpace(st.ColumnText(8));
  e.rowCount = st.ColumnInt64(9);
  e.detail = TrimSpace(st.ColumnText(10));
  return e;
}

constexpr JSONField kQueryLogFields[] = {
    JSONFieldOf<&DataBridgeQueryLogEntry::logId>("logId", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::time>("time"),
    JSONFieldOf<&DataBridgeQueryLogEntry::appId>("appId"),
    JSONFieldOf<&DataBridgeQueryLogEntry::datasetId>("datasetId", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::actionId>("actionId", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::queryType>("queryType"),
    JSONFieldOf<&DataBridgeQueryLogEntry::success>("success"),
    JSONFieldOf<&DataBridgeQueryLogEntry::durationMs>("durationMs"),
    JSONFieldOf<&DataBridgeQueryLogEntry::error>("error", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::rowCount>("rowCount", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::detail>("detail", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::appName>("appName", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::datasetName>("datasetName", kIfEmpty),
    JSONFieldOf<&DataBridgeQueryLogEntry::actionName>("actionName", kIfEmpty),
};
constexpr auto kQueryLog = JSONTableOf<DataBridgeQueryLogEntry>("DataBridgeQueryLogEntry", kQueryLogFields);

}  // namespace

ordered_json toJSON(const DataBridgeQueryLogEntry& e) { return WriteJSONRecord(kQueryLog, e); }

// Works on its own copy of the entry, so the id and time filled in here do not reach the caller.
// An id or time of only spaces counts as missing.
void DataBridgeService::logQuery(DataBridgeQueryLogEntry entry) {
  if (TrimSpace(entry.logId).empty()) {
    auto id = randomID("query");
    if (!id) return;  // logging never changes the outcome of the query
    entry.logId = *id;
  }
  if (TrimSpace(entry.time).empty()) entry.time = nowRFC3339();
  (void)withDB([&](sqlite::Database& db) -> Status {
    // The row is committed at once (readers see it), but its commit does not sync the
    // write-ahead log alone: log rows reach the disk together, with the next write that
    // syncs, the next checkpoint, or the checkpoint of the close. The other tables keep a
    // sync per commit.
    const bool relaxed = db.Exec("PRAGMA synchronous = NORMAL").has_value();
    // The values are bound by position and must keep the order of the column list. success is
    // stored as 1 or 0, which the scan turns back into a bool.
    Status st = execSQL(db,
                        "INSERT INTO query_logs (log_id, time, app_id, dataset_id, action_id, query_type, success, "
                        "duration_ms, error, row_count, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {entry.logId, entry.time, entry.appId, nullableString(entry.datasetId),
                         nullableString(entry.actionId), entry.queryType, entry.success ? 1 : 0, entry.durationMs,
                         nullableString(entry.error), entry.rowCount, nullableString(entry.detail)});
    // Runs whether or not the insert succeeded, because the setting belongs to the connection and
    // would otherwise stay relaxed for later writes to other tables.
    if (relaxed) (void)db.Exec("PRAGMA synchronous = FULL");
    return st;
  });
}

Result<std::vector<DataBridgeQueryLogEntry>> DataBridgeService::ListQueryLogs(int64_t limit) {
  // An out-of-range limit falls back to 100 rather than to the nearest bound: 500 is kept, but 501
  // and 0 both give 100.
  if (limit < 1 || limit > 500) limit = 100;
  auto listed = withDB([&](sqlite::Database& db) -> Result<std::vector<DataBridgeQueryLogEntry>> {
    auto st = db.Prepare(
        "SELECT log_id, time, app_id, dataset_id, action_id, query_type, success, duration_ms, error, row_count, "
        "detail FROM query_logs ORDER BY time DESC LIMIT ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, limit); !b) return Fail(b.error());
    std::vector<DataBridgeQueryLogEntry> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      out.push_back(scanDataBridgeQueryLog(*st));
    }
    return out;
  });
  if (!listed) return Fail(listed.error());
  // The result is closed: the lookups below take the one connection in turn.
  const auto apps = installedAppMap();
  std::map<std::string, std::string> datasetNames, actionNames;
  for (auto& e : *listed) {
    if (auto it = apps.find(e.appId); it != apps.end()) e.appName = it->second.name;
    if (!e.datasetId.empty()) {
      // Each distinct id is looked up once per listing. A failed lookup leaves the empty name in
      // the map, so 100 rows naming one deleted dataset cost one lookup, and the rows are still
      // listed.
      auto [it, fresh] = datasetNames.try_emplace(e.datasetId);
      if (fresh) {
        if (auto d = datasetByID(e.datasetId)) it->second = d->Name;
      }
      e.datasetName = it->second;
    }
    if (!e.actionId.empty()) {
      // Actions have their own map, so an action id equal to a dataset id cannot pick up the
      // dataset's name.
      auto [it, fresh] = actionNames.try_emplace(e.actionId);
      if (fresh) {
        if (auto a = actionByID(e.actionId)) it->second = a->Name;
      }
      e.actionName = it->second;
    }
  }
  return listed;
}

}  // namespace quarnel::data_bridge
