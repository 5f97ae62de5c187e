#include "data_bridge/sync_job.h"

#include "base/json_fields.h"

namespace quarnel::data_bridge {

ordered_json toJSON(const DataBridgeSyncJob& job) {
  ordered_json o = ordered_json::object();
  o["jobId"] = job.JobID;
  PutIfSet(o, "sourceId", job.SourceID);
  PutIfSet(o, "datasetId", job.DatasetID);
  o["status"] = job.Status;
  PutIfSet(o, "requestedBy", job.RequestedBy);
  PutIfSet(o, "createdAt", job.CreatedAt);
  PutIfSet(o, "startedAt", job.StartedAt);
  PutIfSet(o, "finishedAt", job.FinishedAt);
  PutIfSet(o, "currentStep", job.CurrentStep);
  if (job.Progress != 0) o["progress"] = job.Progress;
  if (job.RowsSynced != 0) o["rowsSynced"] = job.RowsSynced;
  PutIfSet(o, "error", job.Error);
  PutIfSet(o, "sourceName", job.SourceName);
  PutIfSet(o, "datasetName", job.DatasetName);
  return o;
}

}  // namespace quarnel::data_bridge
