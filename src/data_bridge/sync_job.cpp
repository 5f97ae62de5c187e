/*
 * Turns a sync job record into the JSON object the interface receives, through a table that pairs
 * each member with its key.
 */
#include "data_bridge/sync_job.h"

#include "base/json_fields.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

// The entries without kIfEmpty, jobId and status, stay in the output even when blank, so a reader
// can rely on both. A member added to DataBridgeSyncJob reaches the interface through toJSON only
// once it has an entry here.
constexpr JSONField kSyncJobFields[] = {
    JSONFieldOf<&DataBridgeSyncJob::JobID>("jobId"),
    JSONFieldOf<&DataBridgeSyncJob::SourceID>("sourceId", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::DatasetID>("datasetId", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::Status>("status"),
    JSONFieldOf<&DataBridgeSyncJob::RequestedBy>("requestedBy", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::CreatedAt>("createdAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::StartedAt>("startedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::FinishedAt>("finishedAt", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::CurrentStep>("currentStep", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::Progress>("progress", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::RowsSynced>("rowsSynced", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::Error>("error", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::SourceName>("sourceName", kIfEmpty),
    JSONFieldOf<&DataBridgeSyncJob::DatasetName>("datasetName", kIfEmpty),
};
constexpr auto kSyncJob = JSONTableOf<DataBridgeSyncJob>("DataBridgeSyncJob", kSyncJobFields);

}  // namespace

ordered_json toJSON(const DataBridgeSyncJob& job) { return WriteJSONRecord(kSyncJob, job); }

}  // namespace quarnel::data_bridge
