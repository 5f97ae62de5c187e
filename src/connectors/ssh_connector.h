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

// The instance's address and user, checked in this order: a trimmed host that is not empty
// and holds no NUL, CR or LF ("请填写有效的 SSH 主机地址"), a port in 1..65535 ("SSH 端口无效"),
// a trimmed user name under the host's rule ("请填写 SSH 用户名"). Plain errors.
Status validateCanvasSSHInstance(const canvasConnectorPersistedInstance& instance);

// The SSH tools of the instance's level, with notes naming its scopes (ssh/ssh_tools.cpp).
CanvasConnectorToolList canvasSSHInstanceTools(const canvasConnectorPersistedInstance& instance);

// An open SSH session: the connector session with what a connection test reads from it.
class canvasSSHSession : public canvasConnectorRuntimeClient {
 public:
  // "SHA256:" and the unpadded Base64 of the host key's digest.
  virtual std::string Fingerprint() const = 0;
  // The server's identification text.
  virtual std::string ServerVersion() const = 0;
  // The remote path resolved over SFTP ("." gives the working folder).
  virtual Result<std::string> RealPath(const canvasConnectorCallContext& ctx, std::string_view path) = 0;
};

// Opens an SSH session for the instance with its secret: TCP, handshake under the instance's
// host-key rule (canvasSSHHostKeyTrustError / canvasSSHHostKeyMismatchError), authentication
// and SFTP (connectors/ssh/ssh_provider.cpp).
Result<std::shared_ptr<canvasSSHSession>> newCanvasSSHProvider(const canvasConnectorCallContext& ctx,
                                                               const canvasConnectorPersistedInstance& instance,
                                                               const canvasSSHCredential& credential);

}  // namespace quarnel::connectors
