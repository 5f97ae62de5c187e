#include "data_bridge/sync_job.h"

namespace quarnel::data_bridge {

ordered_json toJSON(const DataBridgeSyncJob& job) {
  ordered_json o = ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["jobId"] = job.JobID;
  put("sourceId", job.SourceID);
  put("datasetId", job.DatasetID);
  o["status"] = job.Status;
  put("requestedBy", job.RequestedBy);
  put("createdAt", job.CreatedAt);
  put("startedAt", job.StartedAt);
  put("finishedAt", job.FinishedAt);
  put("currentStep", job.CurrentStep);
  if (job.Progress != 0) o["progress"] = job.Progress;
  if (job.RowsSynced != 0) o["rowsSynced"] = job.RowsSynced;
  put("error", job.Error);
  put("sourceName", job.SourceName);
  put("datasetName", job.DatasetName);
  return o;
}

}  // namespace quarnel::data_bridge
