// Cloud model services as connector instances: the configuration record kept in the
// instance's cloudConfig, the readiness rules, the seven stable tools the logical instance
// "cloudmodels" publishes while a service is ready, the runtime client of a service, and the
// pure steps of a request job (event-stream normalisation, the request hash, where an agent's
// input may carry the token placeholder, and the response headers shown to agents).
//
// The manager's operations over these (create, delete, save, connection check, refresh,
// request jobs) live in cloud_service.cpp and cloud_jobs.cpp as members of
// canvasConnectorManager.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "connectors/cloud/cloud_examples.h"
#include "connectors/cloud/cloud_request.h"
#include "connectors/connector_instance.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// The connector, its logical instance and the prefix of service instances.
inline constexpr std::string_view kCloudConnectorID = "cloudmodels";
inline constexpr std::string_view kCloudInstancePrefix = "cloudmodels-";
// The Canvas MCP tool that reaches the seven tools by action name.
inline constexpr std::string_view kCloudBridgeTool = "a_cloudmodels";
// The connector version the cloud manifests carry.
inline constexpr std::string_view kCloudManifestVersion = "2.0.0";

// Limits of the connection check, of request jobs and of save jobs; tests may lower them.
struct canvasCloudLimits {
  std::chrono::milliseconds checkTimeout{15000};     // the whole connection check
  std::chrono::milliseconds headTimeout{8000};       // its HEAD request
  std::chrono::milliseconds requestTimeout{300000};  // one request job's exchange
  int64_t maxResponseBytes = 100663296;              // 96 MiB; one byte more fails the job
  int64_t maxOutputBytes = 536870912;                // 512 MiB; the largest product a save holds
};

// The configuration record (cloudConfig) as JSON: "instructions", "examples", "testedAt"
// (omitted when empty).
ordered_json canvasCloudConfigToJSON(const CanvasCloudInstanceConfig& config);
// Reads a stored cloudConfig; null gives none.
Result<std::optional<CanvasCloudInstanceConfig>> canvasCloudConfigFromJSON(const json& value);
// A deep copy through JSON text in exact-number mode; null stays null.
json cloneCanvasCloudConfig(const json& config);

// Whether the JSON encoding of an example holds "{{token}}".
bool cloudConfigNeedsToken(const CanvasCloudInstanceConfig& config);
// A stored config with at least one example and, when it needs a token, a stored token.
bool cloudConfigured(const canvasConnectorPersistedInstance& instance);
// A service instance (not the logical one) that is enabled and configured.
bool cloudServiceReady(const canvasConnectorPersistedInstance& instance);

// The seven tool records of the logical instance, in their order.
CanvasConnectorToolList canvasCloudStableTools();

// The desktop interface's save request.
struct CanvasCloudConfigRequest {
  std::string InstanceID;          // "instanceId"
  std::string DisplayName;         // "displayName"
  std::string MachineDescription;  // "machineDescription"
  bool MachineDescriptionProvided = false;  // "machineDescriptionProvided"
  std::string Instructions;        // "instructions"
  std::string Token;               // "token"
  bool ClearToken = false;         // "clearToken"
};
Result<CanvasCloudConfigRequest> canvasCloudConfigRequestFromJSON(const json& value);

// The answer of a connection check; failures are inside it.
struct CanvasCloudConnectionTestResult {
  bool OK = false;          // "ok"
  std::string Message;      // "message"
  std::string Error;        // "error", omitted when empty
  int64_t HTTPStatus = 0;   // "httpStatus", omitted when 0
  std::string Probe;        // "probe": "http" or "transport", omitted when empty
};
ordered_json canvasCloudConnectionTestResultToJSON(const CanvasCloudConnectionTestResult& r);

// The runtime client of a cloud instance. A service's client publishes nothing; the logical
// client publishes the stable tools and answers the request and job_get actions.
class canvasCloudProvider final : public canvasConnectorRuntimeClient {
 public:
  canvasCloudProvider(canvasConnectorManager* manager, bool logical) : manager_(manager), logical_(logical) {}
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;
  Status Close() override { return Ok(); }
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;
  bool logical() const { return logical_; }

 private:
  canvasConnectorManager* manager_;
  bool logical_;
};

// Decodes the request tool's arguments.
Result<cloudRequestInput> cloudRequestInputFromJSON(std::string_view arguments);

// The idempotency key of a request or a save: not blank and at most 200 bytes as passed.
Status cloudCheckIdempotencyKey(std::string_view key);

// An answer of a streaming content type turned into {"events":[...]}: server-sent events,
// NDJSON or JSON Lines; any other body, a JSON body, a body that is not UTF-8 and a stream
// without one decodable event stay as they are.
std::string cloudNormalizeEventResponse(std::string_view contentType, std::string_view body);
// The same taking the body, handed back without a copy when it stays as it is.
std::string cloudNormalizeEventResponse(std::string_view contentType, std::string&& body);

// What a request job sends, before the token is put in; the idempotency hash is made of it.
struct cloudRequestRecord {
  std::string service;
  const CanvasCloudRequestExample* example = nullptr;
  std::string url;
  CloudRequestPayload payload;
};
// 64 lower-case hex digits. Examples with a multipart form hash the example, the input and
// the bytes of the bound files (in their order) in place of the built body.
std::string cloudRequestHash(const cloudRequestRecord& record, const cloudRequestInput& input,
                             const std::vector<std::string>& boundFiles);

// Refuses an agent's input that would place "{{token}}" anywhere the service's example does
// not: the token would be sent where the service may echo it back.
Status cloudCheckTokenPositions(const CanvasCloudRequestExample& example, const cloudRequestInput& input,
                                const CloudRequestPayload& payload, const std::vector<std::string>& boundFiles);
inline constexpr std::string_view kCloudTokenPositionRefused = "请求参数只能在官方示例的凭据位置使用 {{token}}";

// The response headers shown to agents: canonical names, values of one name joined with
// ", " and masked with the token; no Set-Cookie and no credential names.
std::map<std::string, std::string> cloudResponseHeaders(const net::Headers& headers, std::string_view token);

// The payload with the token in place of "{{token}}", by content type: a JSON string for
// JSON bodies, query escaping for form-encoded bodies, raw otherwise.
std::string cloudInjectToken(std::string_view contentType, std::string_view body, std::string_view token);
// Every occurrence of `from` replaced by `to`.
std::string cloudReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// Every "{{token}}" of the text replaced.
std::string cloudReplaceToken(std::string_view text, std::string_view replacement);

}  // namespace quarnel::connectors
