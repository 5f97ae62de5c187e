// Rules every compute operation applies alike: the per-server compute configuration, the
// server check, the client for a stored server, path segments of ComfyUI URLs, cleaning a
// value of the server's token, and the API-format workflow rules.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/connector_instance.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// One saved workflow of a server.
struct CanvasComputeTemplate {
  std::string ID;
  std::string Name;
  std::string Description;  // left out when empty
  bool Enabled = false;
  json Workflow;            // the API-format workflow as a decoded object
  std::string UpdatedAt;    // left out when empty
};
ordered_json canvasComputeTemplateToJSON(const CanvasComputeTemplate& t);
CanvasComputeTemplate canvasComputeTemplateFromJSON(const json& v);

// The compute configuration of one server instance, kept by the instance record as its
// "computeConfig" JSON value.
struct CanvasComputeInstanceConfig {
  CanvasComputeDiscovery Discovery;
  std::map<std::string, CanvasComputeTemplate> Bindings;  // by template id; left out when empty
};
ordered_json canvasComputeInstanceConfigToJSON(const CanvasComputeInstanceConfig& c);
// None for null (no configuration); any other value read member by member.
std::optional<CanvasComputeInstanceConfig> canvasComputeInstanceConfigFromJSON(const json& v);
// A deep copy through the JSON form; none stays none.
std::optional<CanvasComputeInstanceConfig> cloneCanvasComputeConfig(const std::optional<CanvasComputeInstanceConfig>& c);
// The same on the stored JSON value (null stays null).
json cloneCanvasComputeConfig(const json& stored);

// True when the text may be one path segment of a ComfyUI URL: 1 to 256 bytes, none of
// "/", "\", "?", "#", CR, LF, NUL and "%", and neither "." nor "..".
bool computeRemoteSegment(std::string_view text);

// The value with the token masked in every string and key (the connector redaction on its
// JSON text, decoded again); null when the masked text no longer decodes.
json computeRedactValue(const json& value, std::string_view token);

inline constexpr size_t kCanvasComputeMaxWorkflowBytes = 4u * 1024 * 1024;

struct canvasComputeWorkflow {
  json object;        // the decoded object (exact numbers)
  std::string bytes;  // its JSON text
};
// A workflow value as its JSON text (compact) and decoded object: more than 4 MiB is
// "工作流不能超过 4 MiB"; text that is not a JSON object fails with the decoder's error.
Result<canvasComputeWorkflow> canvasComputeWorkflowObject(const json& value);
// The same for raw JSON bytes, used unchanged.
Result<canvasComputeWorkflow> canvasComputeWorkflowObjectFromBytes(std::string_view bytes);

// The API-format rules for a workflow value: COMPUTE_WORKFLOW_INVALID, COMPUTE_UI_WORKFLOW,
// or a plain error naming the node at fault.
Status validateCanvasComputeWorkflow(const json& workflow);
// The template's workflow judged by those rules.
Status validateCanvasComputeTemplate(const CanvasComputeTemplate& t);

// The server check: the trimmed, lower-cased id names an enabled compute server instance
// (not the logical "compute") whose live record is "connected"; a copy of its record
// (compute configuration deep-copied). Else COMPUTE_SERVER_UNAVAILABLE.
Result<canvasConnectorPersistedInstance> computeConnectedInstance(const canvasConnectorManager& manager,
                                                                  std::string_view serverID);
// A client for a stored compute server, connected or not; CONNECTOR_NOT_FOUND
// "默认算力服务器不存在" for an unknown id, another connector's instance or "compute".
Result<std::shared_ptr<canvasComfyUIClient>> computeClientForInstance(canvasConnectorManager& manager,
                                                                      const CancelToken& cancel,
                                                                      std::string_view instanceID);

}  // namespace quarnel::connectors
