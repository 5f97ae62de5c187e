#include "connectors/connector_jobs.h"

#include "base/paths.h"

namespace quarnel::connectors {

Result<std::unique_ptr<canvasConnectorJobManager>> newCanvasConnectorJobManager(
    const std::string& dir, canvasConnectorJobManager::ChangeCallback onChanged) {
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  return std::make_unique<canvasConnectorJobManager>(dir, std::move(onChanged));
}

}  // namespace quarnel::connectors
