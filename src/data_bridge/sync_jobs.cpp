// Sync jobs: a source copied into a dataset as a fresh snapshot by a task of its own, with
// its steps recorded in sync_jobs, its end in sync_runs, and events for the interface.
#include <optional>

#include "base/ids.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// One column list serves the SELECTs and the INSERT. scanDataBridgeJob reads it by position and
// insertJob binds its values in the same order, so a column added or moved here must change in
// both, along with the "?" marks, now twelve for twelve columns.
constexpr const char* kJobColumns =
    "job_id, source_id, dataset_id, status, requested_by, created_at, started_at, finished_at, current_step, "
    "progress, rows_synced, error";

constexpr const char* kCancelledText = "已取消";

// Expects a statement standing on a row selected with kJobColumns. SourceName and DatasetName have
// no column and stay empty here; ListJobs fills them from the source and dataset records.
DataBridgeSyncJob scanDataBridgeJob(const sqlite::Statement& st) {
  DataBridgeSyncJob job;
  job.JobID = TrimSpace(st.ColumnText(0));
  job.SourceID = TrimSpace(st.ColumnText(1));
  job.DatasetID = TrimSpace(st.ColumnText(2));
  job.Status = TrimSpace(st.ColumnText(3));
  job.RequestedBy = TrimSpace(st.ColumnText(4));
  job.CreatedAt = TrimSpace(st.ColumnText(5));
  job.StartedAt = TrimSpace(st.ColumnText(6));
  job.FinishedAt = TrimSpace(st.ColumnText(7));
  job.CurrentStep = TrimSpace(st.ColumnText(8));
  job.Progress = st.ColumnDouble(9);
  job.RowsSynced = st.ColumnInt64(10);
  job.Error = TrimSpace(st.ColumnText(11));
  return job;
}

// Runs `release` once when it goes out of scope.
struct SourceCloser {
  // May be empty, and then nothing runs. Its status is dropped, since a destructor has no way to
  // return it.
  std::function<Status()> release;
  ~SourceCloser() {
    if (release) (void)release();
  }
};

}  // namespace

// ---- records ----

Result<std::vector<DataBridgeSyncJob>> DataBridgeService::ListJobs() {
  auto jobs = withDB([](sqlite::Database& db) -> Result<std::vector<DataBridgeSyncJob>> {
    auto st = db.Prepare(std::string("SELECT ") + kJobColumns + " FROM sync_jobs ORDER BY created_at DESC LIMIT 100");
    if (!st) return Fail(st.error());
    std::vector<DataBridgeSyncJob> out;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      out.push_back(scanDataBridgeJob(*st));
    }
    return out;
  });
  if (!jobs) return jobs;
  // Each name is looked up once per listing; a failed lookup leaves it empty.
  std::map<std::string, std::string> sourceNames;
  std::map<std::string, std::string> datasetNames;
  for (auto& job : *jobs) {
    // The empty name of a failed lookup is cached too: ten jobs of one deleted source cost one
    // lookup, not ten.
    if (!sourceNames.contains(job.SourceID)) {
      auto s = sourceByID(job.SourceID);
      sourceNames[job.SourceID] = s ? s->source.Name : std::string();
    }
    if (!datasetNames.contains(job.DatasetID)) {
      auto d = datasetByID(job.DatasetID);
      datasetNames[job.DatasetID] = d ? d->Name : std::string();
    }
    job.SourceName = sourceNames[job.SourceID];
    job.DatasetName = datasetNames[job.DatasetID];
  }
  return jobs;
}

Result<DataBridgeSyncJob> DataBridgeService::jobByID(std::string_view jobId) {
  const std::string id = TrimSpace(jobId);
  return withDB([&](sqlite::Database& db) -> Result<DataBridgeSyncJob> {
    auto st = db.Prepare(std::string("SELECT ") + kJobColumns + " FROM sync_jobs WHERE job_id = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return Fail(b.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应同步任务"));
    return scanDataBridgeJob(*st);
  });
}

Status DataBridgeService::insertJob(const DataBridgeSyncJob& job) {
  return withDB([&](sqlite::Database& db) -> Status {
    return execSQL(db,
                   std::string("INSERT INTO sync_jobs (") + kJobColumns +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {job.JobID, nullableString(job.SourceID), nullableString(job.DatasetID), job.Status,
                    nullableString(job.RequestedBy), job.CreatedAt, nullableString(job.StartedAt),
                    nullableString(job.FinishedAt), nullableString(job.CurrentStep), job.Progress, job.RowsSynced,
                    nullableString(job.Error)});
  });
}

// Loads the row, lets change edit it in memory, writes it back and reports it with emitJobProgress
// once the hold has ended. Edits to SourceID, DatasetID or CreatedAt do not reach the table, as
// the UPDATE leaves those columns out, and JobID must stay as it is because it selects the row.
Status DataBridgeService::updateJob(std::string_view jobId, const std::function<void(DataBridgeSyncJob&)>& change) {
  const std::string id = TrimSpace(jobId);
  // Read and written under one hold of the connection: a cancellation recorded meanwhile
  // is never written over.
  auto job = withDB([&](sqlite::Database& db) -> Result<DataBridgeSyncJob> {
    DataBridgeSyncJob job;
    {
      // The inner block ends the SELECT statement before the UPDATE runs, so no half-read query is
      // left open across the write.
      auto st = db.Prepare(std::string("SELECT ") + kJobColumns + " FROM sync_jobs WHERE job_id = ?");
      if (!st) return Fail(st.error());
      if (auto b = st->Bind(1, id); !b) return Fail(b.error());
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) return Fail(dataBridgeError(kDataResourceNotFound, "未找到对应同步任务"));
      job = scanDataBridgeJob(*st);
    }
    change(job);
    auto written = execSQL(db,
                           "UPDATE sync_jobs SET status = ?, requested_by = ?, started_at = ?, finished_at = ?, "
                           "current_step = ?, progress = ?, rows_synced = ?, error = ? WHERE job_id = ?",
                           {job.Status, nullableString(job.RequestedBy), nullableString(job.StartedAt),
                            nullableString(job.FinishedAt), nullableString(job.CurrentStep), job.Progress,
                            job.RowsSynced, nullableString(job.Error), job.JobID});
    if (!written) return Fail(written.error());
    return job;
  });
  if (!job) return Fail(job.error());
  emitJobProgress(*job);
  return Ok();
}

// ---- operations ----

Result<DataBridgeSyncJob> DataBridgeService::RunSync(std::string_view requestedBy,
                                                     const DataBridgeSyncRequest& request) {
  // The guard is built only after beginWork has succeeded, so endWork runs just for work that was
  // counted, on every return path below.
  if (!beginWork()) return Fail("Data Bridge 已关闭");
  struct WorkGuard {
    DataBridgeService* s;
    ~WorkGuard() { s->endWork(); }
  } guard{this};

  auto req = normalizeDataBridgeSyncRequest(request);
  if (!req) return Fail(req.error());
  auto stored = sourceByID(req->SourceID);
  if (!stored) return Fail(stored.error());
  const DataBridgeSource& source = stored->source;

  // Without an id or a name the source's name names the dataset, as it names a new one.
  std::string datasetId = req->DatasetID;
  // The request's name comes before the source's. "Sales 2024" becomes the id "Sales_2024", so a
  // second sync under that name finds the first one's dataset and refreshes it instead of adding
  // another.
  if (datasetId.empty()) {
    auto derived = normalizeDataBridgeID(firstNonEmptyString({req->DatasetName, source.Name}), "dataset");
    if (!derived) return Fail(derived.error());
    datasetId = *derived;
  }
  std::optional<DataBridgeDataset> existing;
  if (auto found = datasetByID(datasetId)) existing = std::move(*found);

  const std::string now = nowRFC3339();
  DataBridgeDataset d;
  if (existing) {
    d = std::move(*existing);
    // An existing dataset keeps its storage type, because its stored DatabasePath is kept as well
    // and was made for that type. A request that names no type passes; one that names another is
    // refused before anything has been saved.
    const std::string current = normalizeStorageType(d.StorageType);
    if (!req->StorageType.empty() && req->StorageType != current) {
      return Fail("数据集已使用 " + current + " 存储，不能改为 " + req->StorageType);
    }
    d.SourceID = source.SourceID;
    d.SourceType = source.SourceType;
    if (!req->DatasetName.empty()) d.Name = req->DatasetName;
    if (!req->Owner.empty()) d.Owner = req->Owner;
    if (!req->Mode.empty()) d.Mode = req->Mode;
    if (!req->Description.empty()) d.Description = req->Description;
    DataBridgeSyncConfig config;
    // The request wins, then the dataset's previous sync settings, then the source. With "Q1"
    // stored in the dataset and "Sheet1" in the source, a request without a worksheet reads "Q1".
    // The outcome is saved with the dataset and so becomes the default of its next sync.
    config.StorageType = firstNonEmptyString({req->StorageType, d.SyncConfig.StorageType, d.StorageType});
    config.Worksheet = firstNonEmptyString({req->Worksheet, d.SyncConfig.Worksheet, source.Config.Worksheet});
    config.Table = firstNonEmptyString({req->Table, d.SyncConfig.Table, source.Config.Table});
    d.SyncConfig = config;
    d.StorageType = firstNonEmptyString({config.StorageType, d.StorageType, kStorageDuckDB});
    d.UpdatedAt = now;
  } else {
    d.DatasetID = datasetId;
    d.Name = firstNonEmptyString({req->DatasetName, source.Name, datasetId});
    d.SourceID = source.SourceID;
    d.SourceType = source.SourceType;
    d.StorageType = req->StorageType.empty() ? std::string(kStorageDuckDB) : req->StorageType;
    d.Owner = req->Owner;
    d.Mode = req->Mode;
    d.Description = req->Description;
    d.SyncConfig = {d.StorageType, firstNonEmptyString({req->Worksheet, source.Config.Worksheet}),
                    firstNonEmptyString({req->Table, source.Config.Table})};
    d.CreatedAt = now;
    d.UpdatedAt = now;
  }
  if (TrimSpace(d.TableName).empty()) d.TableName = "snapshot";
  d.StorageType = normalizeStorageType(d.StorageType);
  if (TrimSpace(d.DatabasePath).empty()) {
    auto file = datasetDatabasePath(d.DatasetID, d.StorageType);
    if (!file) return Fail(file.error());
    d.DatabasePath = *file;
  }
  // Saved before the job row, so the job refers to a dataset that exists. The record stays when
  // the sync fails later.
  if (auto st = saveDatasetMetadata(d); !st) return Fail(st.error());

  auto jobId = randomID("sync");
  if (!jobId) return Fail(jobId.error());
  DataBridgeSyncJob job;
  job.JobID = *jobId;
  job.SourceID = source.SourceID;
  job.DatasetID = d.DatasetID;
  job.Status = "queued";
  job.RequestedBy = TrimSpace(requestedBy);
  job.CreatedAt = nowRFC3339();
  if (auto st = insertJob(job); !st) return Fail(st.error());
  job.SourceName = source.Name;
  job.DatasetName = d.Name;

  // The job's token ends with CancelJob (its own stop) or with Close (the workers' stop).
  auto jobStop = std::make_shared<std::stop_source>();
  // For a service that closes after the job row was written: the row is ended as cancelled, or it
  // would stay "queued" with no worker to finish it.
  auto refuse = [&]() -> Result<DataBridgeSyncJob> {
    jobStop->request_stop();
    (void)withDB([&](sqlite::Database& db) {
      return execSQL(db, "UPDATE sync_jobs SET status = 'cancelled', finished_at = ? WHERE job_id = ?",
                     {nowRFC3339(), job.JobID});
    });
    return Fail("Data Bridge 已关闭");
  };
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      lock.unlock();
      return refuse();
    }
    // Registered before the worker starts, because finishSyncJob erases the entry: a fast job
    // could otherwise end first and leave a stale entry behind. The check of closing_ and this
    // line share one hold of mu_.
    jobCancels_[job.JobID] = [jobStop] { jobStop->request_stop(); };
  }
  DataBridgeSyncJob queued = job;
  queued.SourceName.clear();
  queued.DatasetName.clear();
  // The lambda takes copies because the worker may run on after RunSync has returned. linked joins
  // the job's own stop with the workers' stop and has to live as long as runSyncJob uses its
  // token.
  const bool started = startWorker([this, jobStop, queued, source, d](std::stop_token workerStop) {
    LinkedCancel linked(CancelToken(jobStop->get_token()), workerStop);
    runSyncJob(linked.token(), queued, source, d);
  });
  if (!started) {
    {
      // No worker ran, so finishSyncJob will not remove the entry.
      std::unique_lock lock(mu_);
      jobCancels_.erase(job.JobID);
    }
    return refuse();
  }
  emitState();
  return job;
}

// Runs on the worker in three steps, each recorded before it begins. Every way out goes through
// finish, which writes the end of the job and removes its cancel entry.
void DataBridgeService::runSyncJob(const CancelToken& ctx, DataBridgeSyncJob job, DataBridgeSource source,
                                   DataBridgeDataset dataset) {
  const std::string runId = randomID("sync-run").value_or(std::string());
  const std::string runStartedAt = nowRFC3339();
  auto finish = [&](std::string status, int64_t rows, const Error* err) {
    finishSyncJob(ctx, job.JobID, runId, runStartedAt, job.SourceID, job.DatasetID, std::move(status), rows, err);
  };
  // start is true for the first step alone, which also sets the status and the start time. A
  // failed update is ignored: progress is for display and does not stop the copy.
  auto step = [&](const char* name, double progress, bool start) {
    (void)updateJob(job.JobID, [&](DataBridgeSyncJob& j) {
      if (start) {
        j.Status = "running";
        j.StartedAt = runStartedAt;
        j.Error.clear();
      }
      j.CurrentStep = name;
      j.Progress = progress;
    });
  };

  step("connect", 0.1, true);
  auto resolved = resolveSourceInput(source);
  if (!resolved) return finish("failed", 0, &resolved.error());
  if (ctx.Done()) {
    const Error err = ctx.Err();
    return finish("cancelled", 0, &err);
  }

  step("read-source", 0.3, false);
  auto data = extractSourceData(ctx, resolved->password, resolved->source, dataset.SyncConfig);
  if (!data) return finish("failed", 0, &data.error());
  // Declared after data, so the source is closed before data goes away, and stays open while
  // writeDatasetSnapshot works from it.
  SourceCloser closer{data->close};
  if (ctx.Done()) {
    const Error err = ctx.Err();
    return finish("cancelled", 0, &err);
  }

  step("write-dataset", 0.7, false);
  // The record is stored under the same file lock as the table it describes.
  bool cancelledAfterWrite = false;
  std::optional<Error> recordErr;
  auto rows = writeDatasetSnapshot(ctx, dataset, *data, [&](int64_t written) -> Status {
    // With the table already written, a cancellation is no write error: the callback returns Ok
    // and leaves the dataset record alone, and the flag makes the job end as cancelled with the
    // number of rows written.
    if (ctx.Done()) {
      cancelledAfterWrite = true;
      return Ok();
    }
    if (datasetRecordHook_) datasetRecordHook_(ctx);
    dataset.Schema = data->columns;
    dataset.HasSchema = true;
    dataset.RowCount = written;
    const std::string syncedAt = nowRFC3339();
    dataset.LastSyncAt = syncedAt;
    dataset.UpdatedAt = syncedAt;
    if (auto st = saveDatasetMetadata(dataset); !st) {
      recordErr = st.error();
      return st;
    }
    return Ok();
  });
  // RowCount holds this run's count only when the callback got as far as saving the record. If 500
  // rows were written and the save failed, the job fails with 500; a failure before that reports
  // 0, since RowCount is still that of the previous sync.
  if (!rows) return finish("failed", recordErr ? dataset.RowCount : 0, &rows.error());
  if (cancelledAfterWrite) {
    const Error err = ctx.Err();
    return finish("cancelled", *rows, &err);
  }
  (void)withDB([&](sqlite::Database& db) {
    return execSQL(db, "UPDATE sources SET last_status = 'ready', last_error = NULL, updated_at = ? WHERE source_id = ?",
                   {nowRFC3339(), job.SourceID});
  });
  finish("completed", *rows, nullptr);
}

// Ends a job in one place: the job row, a new sync_runs row, the source's status after a failure,
// then the cancel entry and the state event. err is null for a completed job.
void DataBridgeService::finishSyncJob(const CancelToken& ctx, const std::string& jobId, const std::string& runId,
                                      const std::string& runStartedAt, const std::string& sourceId,
                                      const std::string& datasetId, std::string status, int64_t rows,
                                      const Error* err) {
  const std::string finishedAt = nowRFC3339();
  std::string errorText;
  std::string detail;
  // A failure that is, or comes with, the end of the job's own token is its cancellation.
  if (err != nullptr && (isCancelled(*err) || ctx.Stopped())) {
    status = "cancelled";
    errorText = kCancelledText;
    // A read that breaks off because of the stop may report an error of its own. The job then
    // still counts as cancelled, although "failed" was passed in, and the detail takes the token's
    // text.
    detail = isCancelled(*err) ? err->text() : ctx.Err().text();
  } else if (err != nullptr) {
    errorText = err->text();
    detail = err->text();
  }
  // Progress falls back to 0 for a failed or cancelled job, even one that had reached 0.7. The
  // statements below ignore each other's failures, so a lost run row does not keep the others from
  // being written.
  const double progress = status == "completed" ? 1 : 0;
  (void)withDB([&](sqlite::Database& db) -> Status {
    (void)execSQL(db,
                  "UPDATE sync_jobs SET status = ?, finished_at = ?, current_step = ?, progress = ?, rows_synced = ?, "
                  "error = ? WHERE job_id = ?",
                  {status, finishedAt, status, progress, rows, nullableString(errorText), jobId});
    (void)execSQL(db,
                  "INSERT INTO sync_runs (run_id, job_id, source_id, dataset_id, status, started_at, finished_at, "
                  "rows_synced, error, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {runId, jobId, nullableString(sourceId), nullableString(datasetId), status, runStartedAt,
                   finishedAt, rows, nullableString(errorText), nullableString(detail)});
    // A cancellation says nothing about the source, so its status is left alone then.
    if (status == "failed") {
      (void)execSQL(db,
                    "UPDATE sources SET last_status = 'failed', last_error = ?, updated_at = ? WHERE source_id = ?",
                    {nullableString(errorText), finishedAt, sourceId});
    }
    return Ok();
  });
  {
    std::unique_lock lock(mu_);
    jobCancels_.erase(jobId);
  }
  emitState();
}

// Asks the job to stop without waiting for it; the final "cancelled" comes from finishSyncJob once
// the worker has noticed. An id that is unknown or already finished changes no row and still gives
// Ok.
Status DataBridgeService::CancelJob(std::string_view jobId) {
  const std::string id = TrimSpace(jobId);
  if (id.empty()) return Fail("jobId 不能为空");
  std::function<void()> cancel;
  {
    std::shared_lock lock(mu_);
    // The function is copied under the lock and called outside it, because request_stop runs stop
    // callbacks on the calling thread. The copy shares the stop source, which therefore stays
    // alive if the job ends meanwhile.
    if (auto it = jobCancels_.find(id); it != jobCancels_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  auto marked = withDB([&](sqlite::Database& db) {
    // The status condition keeps a job that ended between the stop request and this statement from
    // going back to 'canceling'.
    return execSQL(db,
                   "UPDATE sync_jobs SET status = 'canceling', current_step = 'canceling' "
                   "WHERE job_id = ? AND status IN ('queued', 'running')",
                   {id});
  });
  if (!marked) return marked;
  emitState();
  return Ok();
}

}  // namespace quarnel::data_bridge
