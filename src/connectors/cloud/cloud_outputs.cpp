// Saving products of cloud request jobs into the Canvas.
#include "connectors/cloud/cloud_outputs.h"

#include "base/json_exact.h"
#include "base/strings.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

Result<cloudSaveOutputInput> cloudSaveOutputInputFromJSON(std::string_view arguments) {
  auto parsed = ParseJSONExact(TrimSpace(arguments).empty() ? std::string_view("{}") : arguments);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("json: cannot unmarshal a non-object into the save arguments");
  cloudSaveOutputInput in;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = parsed->find(key); it != parsed->end() && !it->is_null()) out = it->get<std::string>();
    };
    text("sourceJobId", in.SourceJobID);
    text("pointer", in.Pointer);
    text("encoding", in.Encoding);
    text("path", in.Path);
    text("idempotencyKey", in.IdempotencyKey);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return in;
}

// Placeholder until the save job lands: refuses every save without starting a job.
Result<CanvasConnectorJob> canvasConnectorManager::startCloudSaveOutput(std::string_view, std::string_view,
                                                                        std::string_view, std::string_view,
                                                                        const cloudSaveOutputInput&) {
  return Fail("云端产物保存尚不可用");
}

}  // namespace quarnel::connectors
