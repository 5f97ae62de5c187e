// The SSH connector's pieces the connector manager relies on: its access levels, its tools
// per instance and the session factory. The SSH session itself comes with the SSH connector.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/connector_credentials.h"
#include "connectors/connector_instance.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

// The level trimmed and lower-cased when it is "file_management", "application_management"
// or "full_server_access"; "read_only" otherwise.
std::string normalizeCanvasSSHAccessLevel(std::string_view level);

// The SSH tools of the instance for its access level. None in this build.
CanvasConnectorToolList canvasSSHInstanceTools(const canvasConnectorPersistedInstance& instance);

// Opens an SSH session for the instance with its secret. Not available in this build.
Result<std::shared_ptr<canvasConnectorRuntimeClient>> newCanvasSSHProvider(
    const canvasConnectorCallContext& ctx, const canvasConnectorPersistedInstance& instance,
    const canvasSSHCredential& credential);

}  // namespace quarnel::connectors
