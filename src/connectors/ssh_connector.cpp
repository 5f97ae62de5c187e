#include "connectors/ssh_connector.h"

#include "base/strings.h"

namespace quarnel::connectors {

std::string normalizeCanvasSSHAccessLevel(std::string_view level) {
  std::string l = ToLower(TrimSpace(level));
  if (l == "file_management" || l == "application_management" || l == "full_server_access") return l;
  return "read_only";
}

CanvasConnectorToolList canvasSSHInstanceTools(const canvasConnectorPersistedInstance&) { return {}; }

Result<std::shared_ptr<canvasConnectorRuntimeClient>> newCanvasSSHProvider(
    const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&, const canvasSSHCredential&) {
  return Fail("SSH Connector 在此版本中尚不可用");
}

}  // namespace quarnel::connectors
