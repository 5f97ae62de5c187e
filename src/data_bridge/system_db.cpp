// The schema of system.db. There is no schema version and no migration: an existing
// database is used as it stands, and every statement only adds what is missing.
#include "data_bridge/data_bridge_service.h"

namespace quarnel::data_bridge {

namespace {

// The order matters: connection settings, tables, then the indexes that need them. foreign_keys
// and busy_timeout belong to the connection and have to be set on each one, while WAL stays with
// the file; a statement that meets a lock waits up to 5 seconds. IF NOT EXISTS passes over a table
// that is there, whatever its columns, so a column added to a CREATE TABLE here reaches new
// databases only. No table declares a foreign key, so the database itself neither checks source_id
// or dataset_id nor removes dependent rows.
constexpr const char* kSchema[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    R"(CREATE TABLE IF NOT EXISTS sources (
  source_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source_type TEXT NOT NULL,
  note TEXT,
  config_json TEXT NOT NULL,
  secret_encrypted TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_tested_at TEXT,
  last_status TEXT,
  last_error TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS datasets (
  dataset_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source_id TEXT,
  source_type TEXT,
  storage_type TEXT NOT NULL,
  schema_json TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  last_sync_at TEXT,
  owner TEXT,
  allowed_apps_json TEXT,
  mode TEXT,
  description TEXT,
  table_name TEXT NOT NULL,
  sync_config_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  database_path TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS actions (
  action_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  dataset_id TEXT NOT NULL,
  sql_text TEXT NOT NULL,
  params_json TEXT,
  mode TEXT,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS app_grants (
  app_id TEXT NOT NULL,
  resource_kind TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  permission TEXT NOT NULL,
  decision TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (app_id, resource_kind, resource_id, permission)
))",
    R"(CREATE TABLE IF NOT EXISTS sync_jobs (
  job_id TEXT PRIMARY KEY,
  source_id TEXT,
  dataset_id TEXT,
  status TEXT NOT NULL,
  requested_by TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  current_step TEXT,
  progress REAL NOT NULL DEFAULT 0,
  rows_synced INTEGER NOT NULL DEFAULT 0,
  error TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS sync_runs (
  run_id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  source_id TEXT,
  dataset_id TEXT,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  rows_synced INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  detail TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS query_logs (
  log_id TEXT PRIMARY KEY,
  time TEXT NOT NULL,
  app_id TEXT NOT NULL,
  dataset_id TEXT,
  action_id TEXT,
  query_type TEXT NOT NULL,
  success INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  detail TEXT
))",
    "CREATE INDEX IF NOT EXISTS query_logs_time_idx ON query_logs(time DESC)",
    "CREATE INDEX IF NOT EXISTS sync_jobs_created_idx ON sync_jobs(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS sync_jobs_status_finished_idx ON sync_jobs(status, finished_at DESC)",
    "CREATE INDEX IF NOT EXISTS datasets_source_idx ON datasets(source_id)",
    "CREATE INDEX IF NOT EXISTS actions_dataset_idx ON actions(dataset_id)",
};

}  // namespace

// Holds dbMu_ for the whole list, so another holder of that lock does not meet a half-built
// schema.
Status DataBridgeService::init() {
  std::lock_guard lock(dbMu_);
  if (!db_.valid()) return Fail("data bridge metadata db unavailable");
  for (const char* statement : kSchema) {
    // The first failure ends the loop with its own error, and what ran before stays. Calling init
    // again is enough to go on, since the statements can be repeated. SQLite does not change to
    // WAL inside a transaction, so the list cannot be wrapped in one as a whole.
    if (auto st = db_.Exec(statement); !st) return st;
  }
  return Ok();
}

}  // namespace quarnel::data_bridge
