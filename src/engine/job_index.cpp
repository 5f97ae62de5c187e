/*
 * Keeps a SQLite table of jobs so that they can be listed by app and status without reading the
 * job folders. Open prepares the folder, file and schema and hands the one connection to the
 * object; the other methods take the mutex before they touch it. The rebuild marker has its own
 * table, so an index with no jobs can still be told from one not yet rebuilt.
 */
#include "engine/job_index.h"

#include "base/paths.h"
#include "base/private_files.h"

namespace quarnel::engine {

namespace {

// Runs on each open, so every statement must be harmless when repeated; a changed column here
// would not reach an existing table. started is text, so newest first relies on timestamps that
// sort as text.
constexpr const char* kJobIndexSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  app TEXT NOT NULL,
  status TEXT NOT NULL,
  started TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_started ON jobs(started DESC);
CREATE INDEX IF NOT EXISTS jobs_app_started ON jobs(app, started DESC);
CREATE INDEX IF NOT EXISTS jobs_status_started ON jobs(status, started DESC);
CREATE TABLE IF NOT EXISTS index_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// A "running" row never replaces a finished one: the upsert only takes effect when the
// stored row is still running or the new status is final.
constexpr const char* kRecord = R"sql(
INSERT INTO jobs (id, app, status, started) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT(id) DO UPDATE SET app = excluded.app, status = excluded.status, started = excluded.started
WHERE jobs.status = 'running' OR excluded.status <> 'running'
)sql";

}  // namespace

Result<std::unique_ptr<runnerJobIndex>> runnerJobIndex::Open(const std::string& jobsDir) {
  // Has to come before the database is opened, since SQLite does not create missing folders.
  if (auto st = EnsurePrivateDir(jobsDir); !st) return Fail(st.error());
  sqlite::OpenOptions options;
  options.wal = true;
  options.synchronous = "NORMAL";
  options.busy_timeout_ms = 5000;
  options.private_file = true;
  auto db = sqlite::Database::Open(path::Join({jobsDir, kJobIndexFileName}), options);
  if (!db) return Fail(db.error());
  if (auto st = db->Exec(kJobIndexSchema); !st) {
    db->Close();
    return Fail(st.error());
  }
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<runnerJobIndex>(new runnerJobIndex(std::move(*db)));
}

// An update held back by the WHERE clause in kRecord is no error: the step succeeds, the row stays
// and the caller gets Ok.
Status runnerJobIndex::record(const JobInfo& job) {
  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("job index is closed");
  auto stmt = db_.Prepare(kRecord);
  if (!stmt) return Fail(stmt.error());
  for (auto st : {stmt->Bind(1, job.id), stmt->Bind(2, job.appId), stmt->Bind(3, job.status),
                  stmt->Bind(4, job.startedAt)}) {
    if (!st) return st;
  }
  auto step = stmt->Step();
  if (!step) return Fail(step.error());
  return Ok();
}

Result<std::vector<std::string>> runnerJobIndex::list(const std::string& appId, const std::string& status,
                                                      int limit) {
  // Only fixed fragments and the integer limit enter the SQL text; filter values are bound. Both
  // filters give "WHERE app = ? AND status = ?", with binds filled in the same order.
  std::string sql = "SELECT id FROM jobs";
  std::vector<std::string> where, binds;
  if (!appId.empty()) {
    where.push_back("app = ?");
    binds.push_back(appId);
  }
  if (!status.empty()) {
    where.push_back("status = ?");
    binds.push_back(status);
  }
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY started DESC, id DESC";
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);

  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("job index is closed");
  auto stmt = db_.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  for (size_t i = 0; i < binds.size(); ++i) {
    // SQLite numbers parameters from 1, hence i + 1.
    if (auto st = stmt->Bind(static_cast<int>(i + 1), binds[i]); !st) return Fail(st.error());
  }
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->Step();
    // A failure part way through returns the error alone and drops the ids gathered so far.
    if (!row) return Fail(row.error());
    if (!*row) break;
    ids.push_back(stmt->ColumnText(0));
  }
  return ids;
}

Result<bool> runnerJobIndex::rebuilt() {
  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("job index is closed");
  auto stmt = db_.Prepare("SELECT value FROM index_state WHERE key = 'rebuilt'");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // No row means not rebuilt. The row test must come first, as there is no column to read without
  // one.
  return *row && stmt->ColumnText(0) == "1";
}

Status runnerJobIndex::markRebuilt() {
  std::lock_guard lock(mu_);
  if (!db_.valid()) return Fail("job index is closed");
  // The key is the primary key, so repeated calls leave a single row.
  return db_.Exec("INSERT OR REPLACE INTO index_state (key, value) VALUES ('rebuilt', '1')");
}

Status runnerJobIndex::Close() {
  // Waits for a statement in progress on another thread to finish before the connection goes away.
  std::lock_guard lock(mu_);
  db_.Close();
  return Ok();
}

}  // namespace quarnel::engine
