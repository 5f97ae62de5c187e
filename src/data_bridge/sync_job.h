// DataBridgeSyncJob: one sync job as the interface sees it, the payload of
// "data-bridge:job-progress" and an element of the state event's job list.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace quarnel::data_bridge {

struct DataBridgeSyncJob {
  std::string JobID;
  std::string SourceID;
  std::string DatasetID;
  std::string Status;
  std::string RequestedBy;
  std::string CreatedAt;
  std::string StartedAt;
  std::string FinishedAt;
  std::string CurrentStep;
  double Progress = 0;
  int64_t RowsSynced = 0;
  std::string Error;
  std::string SourceName;
  std::string DatasetName;
};

// Every key but jobId and status is left out when empty or zero.
ordered_json toJSON(const DataBridgeSyncJob& job);

}  // namespace quarnel::data_bridge
