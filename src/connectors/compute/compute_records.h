// The records the compute server operations answer the interface with: a connection test,
// the successful runs found in a server's history, and a template prepared from one of them.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/compute/compute_rules.h"

namespace quarnel::connectors {

struct CanvasComputeConnectionTestResult {
  bool Success = false;
  std::string Message;
  std::string Error;  // "error", left out when empty
  int64_t LatencyMS = 0;
  CanvasComputeDiscovery Discovery;
  int TemplatesValid = 0;
};
ordered_json canvasComputeConnectionTestResultToJSON(const CanvasComputeConnectionTestResult& r);

struct CanvasComputeRecentRun {
  std::string PromptID;
  std::string CreatedAt;  // left out when empty
  int NodeCount = 0;
  std::string Title;
};
ordered_json canvasComputeRecentRunToJSON(const CanvasComputeRecentRun& r);

struct CanvasComputeImportResult {
  CanvasComputeTemplate Template;
};
ordered_json canvasComputeImportResultToJSON(const CanvasComputeImportResult& r);

// The template id rule: 1 to 128 bytes, no leading or trailing white space, none of "/",
// "\", CR, LF and NUL.
bool validCanvasComputeTemplateID(std::string_view id);

// The interface's request to enable or disable a template.
struct CanvasComputeTemplateStateRequest {
  std::string ServerID;
  std::string TemplateID;
  bool Enabled = false;
};

}  // namespace quarnel::connectors
