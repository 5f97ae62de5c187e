// One outgoing request of a cloud model service, built from a stored template and an agent's
// arguments: the task placeholders of the URL filled in, the body chosen between template and
// agent, multipart bodies written, and files of the current Canvas project placed into
// multipart fields or JSON bodies. The token is not placed here: URL, headers and body still
// hold "{{token}}" for the sending job to replace. Also JSON Pointer access to decoded
// documents, shared with the saving of answers.
//
// Nothing here keeps state; every operation may run on any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/cloud/cloud_examples.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

// One Canvas file placed into the request.
struct cloudFileBinding {
  std::string Field;     // "field": a multipart field, or a JSON Pointer into the body
  std::string Path;      // "path": relative to the current Canvas project
  std::string Encoding;  // "encoding": "multipart", "base64" or "data_url"
};

// An agent's request arguments.
struct cloudRequestInput {
  std::string ServiceID;       // "serviceId"
  std::string ExampleID;       // "exampleId"
  std::string IdempotencyKey;  // "idempotencyKey"
  // "body": the JSON text of the value given, "" when none was given.
  std::string Body;
  // "form": when present (even empty) it replaces the template's multipart fields.
  std::optional<std::map<std::string, std::string>> Form;
  std::map<std::string, std::string> URLParameters;  // "urlParameters"
  std::vector<cloudFileBinding> Files;                // "files"
};

// Bounds of one request.
inline constexpr int64_t kCloudMaxFileBytes = 32LL << 20;
inline constexpr int64_t kCloudMaxBodyBytes = 32LL << 20;
inline constexpr int64_t kCloudMaxJSONBodyBytes = 96LL << 20;

// JSON Pointer (RFC 6901) read; an array index may carry a sign and leading zeros.
Result<json> cloudJSONPointer(const json& document, std::string_view pointer);
// Sets the value at the pointer: an object member is added or replaced, an array element
// replaced (never appended).
Status cloudSetJSONPointer(json& document, std::string_view pointer, json value);

// A regular file of at most 32 MiB inside the call's project, read whole.
Result<std::string> cloudReadCanvasFile(const CanvasConnectorToolCallContext& project, std::string_view relativePath);

// The template's URL with the URL parameters filled in; it keeps the template's scheme and
// host and may still hold "{{token}}".
Result<std::string> cloudResolvedExampleURL(const std::map<std::string, std::string>& parameters,
                                            const CanvasCloudRequestExample& example);

// The body bytes and content type of the request ("" keeps the template's Content-Type).
struct CloudRequestPayload {
  std::string body;
  std::string contentType;
};
Result<CloudRequestPayload> cloudRequestPayload(const CanvasConnectorToolCallContext& project,
                                                const CanvasCloudRequestExample& example,
                                                const cloudRequestInput& input);

// A multipart/form-data writer that keeps the bytes in memory: parts in the order added,
// names and file names escaped with backslashes before '"' and '\' (CR and LF written as
// %0D and %0A, so that a name can never end its header line).
class CloudMultipartWriter {
 public:
  // Fails when the kernel's random source fails.
  static Result<CloudMultipartWriter> New();
  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view name, std::string_view fileName, std::string_view data);
  // The finished body (closing delimiter added once).
  std::string Finish();
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  size_t Size() const { return body_.size(); }

 private:
  void begin();
  std::string boundary_;
  std::string body_;
};

}  // namespace quarnel::connectors
