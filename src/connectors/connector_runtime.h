// The live side of a connector instance: the context a connector call carries, the contract
// every connector session implements, the MCP client session behind it, and the runtime
// record the manager keeps per instance.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_tools.h"

namespace quarnel::mcp {
class ClientSession;
}

namespace quarnel::connectors {

// The project a connector call works in. ProjectRoot is never serialised.
struct CanvasConnectorToolCallContext {
  std::string CanvasID;
  std::string ProjectID;
  std::string ProjectName;
  std::string ProjectRoot;
};

// The context of one connector call: its cancellation and deadline, and the values it
// carries (the context receipt and the project of the call).
struct canvasConnectorCallContext {
  CancelToken cancel;
  std::string contextReceipt;  // trimmed; empty: none carried
  std::optional<CanvasConnectorToolCallContext> toolCall;
};

// The contract of every connector session.
class canvasConnectorRuntimeClient {
 public:
  virtual ~canvasConnectorRuntimeClient() = default;
  // Calls a tool with its arguments as raw JSON bytes; the MCP call-tool result object.
  virtual Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                                std::string_view arguments) = 0;
  virtual Status Close() = 0;
  virtual Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) = 0;
};

// A connector session over an MCP client session.
class canvasMCPConnectorRuntime final : public canvasConnectorRuntimeClient {
 public:
  explicit canvasMCPConnectorRuntime(std::shared_ptr<mcp::ClientSession> session)
      : session_(std::move(session)) {}

  // tools/call with a copy of the argument bytes, or {} when there are none.
  Result<json> CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                        std::string_view arguments) override;
  // Closes the session; nothing without one.
  Status Close() override;
  // Every page of the session's tools.
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext& ctx) override;

  const std::shared_ptr<mcp::ClientSession>& session() const { return session_; }

 private:
  std::shared_ptr<mcp::ClientSession> session_;
};

// The live record of one instance; never persisted.
struct canvasConnectorRuntime {
  std::string State;
  std::string Blocker;
  std::string Detail;
  std::string LastError;
  std::string LastErrorCode;
  std::string Operation;  // token of the connect or disconnect in flight
  std::string UpdatedAt;  // UTC, RFC 3339 with fractional seconds
  std::shared_ptr<canvasConnectorRuntimeClient> Client;
  CanvasConnectorToolList Tools;
  std::map<std::string, std::string> PublicTool;  // public name -> upstream name
  std::string PendingFingerprint;
};

// Runtime states and blockers.
namespace state {
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDegraded = "degraded";
inline constexpr const char* kReconfiguring = "reconfiguring";
inline constexpr const char* kDisconnecting = "disconnecting";
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kBlocked = "blocked";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kInstalling = "installing";
inline constexpr const char* kUninstalling = "uninstalling";
inline constexpr const char* kUnavailable = "unavailable";
}  // namespace state
namespace blocker {
inline constexpr const char* kNotSupported = "not_supported";
inline constexpr const char* kAuthRequired = "auth_required";
inline constexpr const char* kInvalidConfig = "invalid_config";
inline constexpr const char* kDependencyMissing = "dependency_missing";
inline constexpr const char* kPluginNotEnabled = "plugin_not_enabled";
inline constexpr const char* kHostKeyUntrusted = "host_key_untrusted";
inline constexpr const char* kHostKeyChanged = "host_key_changed";
inline constexpr const char* kConnectionFailed = "connection_failed";
inline constexpr const char* kToolRefreshFailed = "tool_refresh_failed";
inline constexpr const char* kDisconnectFailed = "disconnect_failed";
inline constexpr const char* kInstallFailed = "install_failed";
inline constexpr const char* kUninstallFailed = "uninstall_failed";
inline constexpr const char* kRuntimeInconsistent = "runtime_inconsistent";
inline constexpr const char* kConnectionLost = "connection_lost";
inline constexpr const char* kFullAccessRequired = "full_access_required";
}  // namespace blocker

// Stores the trimmed state, blocker, detail, last error and code and stamps UpdatedAt; does
// nothing without a record. The manager's lock must be held for writing.
void setCanvasConnectorRuntimeState(canvasConnectorRuntime* runtime, std::string_view state,
                                    std::string_view blocker, std::string_view detail,
                                    std::string_view lastError, std::string_view lastErrorCode);

}  // namespace quarnel::connectors
