// The query log: one row of `query_logs` per data query an app makes through its data
// session. Rows are never deleted (about 200 bytes each).
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace quarnel::data_bridge {

struct DataBridgeQueryLogEntry {
  std::string logId;
  std::string time;
  std::string appId;
  std::string datasetId;
  std::string actionId;
  std::string queryType;
  bool success = false;
  int64_t durationMs = 0;
  std::string error;
  int64_t rowCount = 0;
  std::string detail;
  std::string appName;      // filled when listing
  std::string datasetName;  // filled when listing
  std::string actionName;   // filled when listing
};

ordered_json toJSON(const DataBridgeQueryLogEntry& e);

}  // namespace quarnel::data_bridge
