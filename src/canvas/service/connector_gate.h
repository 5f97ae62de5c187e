// The Canvas's MCP side of the connectors: the gate every connector call of an agent or an MCP
// client passes (Full Access, the context receipt, the tool, the project of the call and the
// user's approval), the waiting approvals, the connector list with the Canvas's fields and its
// change event, the connector tools published on the MCP server (the routed tools, the stable
// entry `a_connector`, the compute and cloud model bridges and `confirm_connector_context`),
// the context receipts each MCP session has read, and the connectors block of the work context.
//
// Locks: connectorToolMu_ guards the published tools and the tool manifest version; it is the
// connector tool lock of the lock order, taken after the Canvas lock (CanvasCore::
// stateMutex()) or alone. connectorApprovalMu_ guards the waiting approvals and is taken alone.
// connectorWorkContextMu_ guards the last connectors block and connectorContextMu_ the session
// receipts; each is taken after the Canvas lock when the caller holds it, never together with
// another lock of this class or the connector manager's. The gate and the context tool take
// the Canvas lock themselves (see the lock order at the top of canvas/service/core.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "connectors/agent_bridge.h"
#include "connectors/connector_approval.h"
#include "connectors/connector_manager.h"
#include "mcp/tool.h"

namespace quarnel::mcp {
class Server;
}  // namespace quarnel::mcp

namespace quarnel::canvas {

class CanvasService;

class CanvasConnectorGate {
 public:
  explicit CanvasConnectorGate(CanvasService& canvas);
  CanvasConnectorGate(const CanvasConnectorGate&) = delete;
  CanvasConnectorGate& operator=(const CanvasConnectorGate&) = delete;

  // ---- Approvals, the connector list and its event (connector_approvals.cpp) ----

  // Refuses every waiting connector approval without waiting and reports the change.
  void cancelConnectorApprovals();
  // The connector manager's change callback: republishes connector tools and reports.
  void handleConnectorRuntimeChanged();
  // The connector list as the interface sees it: the manager's snapshot with the tool
  // manifest version and the pending approvals. Takes the manager's locks, then the tool
  // lock, then the approval lock, one at a time.
  connectors::CanvasConnectorSnapshot ListConnectors() const;
  // Emits "canvas:connectors-changed" with the connector list (nothing without an event sink).
  void emitConnectorSnapshotChanged() const;
  // The waiting approvals, oldest first.
  std::vector<connectors::CanvasConnectorApproval> pendingConnectorApprovals() const;
  // Answers a waiting approval; the snapshot afterwards, with "Connector 审批请求不存在或已处理"
  // when there is no such approval (any more).
  connectors::CanvasConnectorOperationResult ResolveConnectorApproval(std::string_view approvalID, bool approved);
  // Waits (at most 300 s on the Canvas clock) for the user's decision on one call: none when
  // approved; "Connector 调用已被用户拒绝", "Connector 调用审批已超时" or the context's own
  // error otherwise. Takes no lock while waiting.
  Status awaitConnectorApproval(const connectors::canvasConnectorCallContext& ctx, std::string_view arguments,
                                std::string_view instanceID, std::string_view toolName, std::string_view publicName);
  // The connector tool manifest version. Takes connectorToolMu_.
  uint64_t connectorManifestVersion() const;
  // The agent endpoint file's path, "" without an endpoint.
  std::string AgentEndpointPath() const;
  // A copy of the agent endpoint record, none without an endpoint.
  std::optional<connectors::agentEndpointRecord> AgentEndpoint() const;

  // ---- The call gate, the catalogue, the work context's connectors (connector_gate.cpp) ----

  // The gate of every connector call: manager, Full Access, compute servers refused, the
  // context receipt, the tool (connecting on demand), the project of the call, the user's
  // approval, then the manager's call. Takes the Canvas lock itself: never call it holding it.
  Result<json> callConnectorToolWithRequest(const connectors::canvasConnectorCallContext& ctx,
                                            const mcp::ToolCallContext* request, std::string_view instanceID,
                                            std::string_view toolName, std::string_view arguments,
                                            std::string_view workspaceRoot);
  // The routed tools matching a "cx_" pattern ("cx_*" when blank) as catalogue entries
  // {name, connectorId, description, inputSchema}, and the manifest version.
  Result<std::pair<json, uint64_t>> connectorToolCatalog(std::string_view pattern) const;
  // The connectors as the work context shows them. Requires the Canvas lock; takes the
  // connector tool lock and connectorWorkContextMu_ inside. Made again only when something it
  // is made from has changed (see connectorWorkContextBlock).
  json connectorWorkContextLocked() const;
  // The connectors block with everything it was made from: the connector manager's state
  // generation and machine probes, the tool manifest version, the Canvas permission word and
  // whether Full Access is in force.
  struct connectorWorkContextBlock {
    uint64_t generation = 0;
    connectors::canvasConnectorManager::MachineProbes probes;
    uint64_t manifestVersion = 0;
    std::string canvasPermission;
    bool fullAccess = false;
    json summary;
  };

  // ---- Connector tools on the MCP server (canvas/mcp/connector_tools.cpp,
  // canvas/mcp/compute_tools.cpp, canvas/mcp/cloud_tools.cpp) ----

  // Adds `a_connector` to the server.
  void registerCanvasConnectorCatalogTools(mcp::Server& server);
  // The compute stable tools ("cx_compute__" + action) and the bridge `a_compute` on the MCP
  // server; neither takes the Canvas lock.
  void registerCanvasComputeTools(mcp::Server* server);
  void registerCanvasComputeToolBridge(mcp::Server* server);
  // The cloud model bridge `a_cloudmodels`; does not take the Canvas lock.
  void registerCanvasCloudToolBridge(mcp::Server* server);
  // One action of a connector's bridge or stable tool through the gate, without a workspace
  // root: the gate's result, or the failure result with the fallback code.
  Result<mcp::ToolResult> connectorBridgeCall(mcp::ToolCallContext& ctx, std::string_view instanceID,
                                              std::string_view action, std::string_view arguments,
                                              std::string_view fallbackCode);
  // `confirm_connector_context`: checks the receipt the client read and remembers it for the
  // call's session; logged as a read. Takes the Canvas lock for reading.
  Result<mcp::ToolResult> confirmConnectorContextTool(mcp::ToolCallContext& ctx, const json& args);
  // Adds the routed connector tools to the server and removes those no longer routed; works
  // under connectorToolMu_ only.
  void syncConnectorToolsWithServer(mcp::Server* server);
  // The same for `server` only while it is still the running one (a stop in between would
  // otherwise record the tools of a server that is gone). Takes the Canvas lock for reading.
  void syncConnectorToolsIfCurrent(const mcp::Server* server);
  // Brings the connector tools of the running MCP server up to date (nothing when none runs);
  // for the connector manager's change callback. Takes the Canvas lock for reading.
  void republishConnectorTools();
  // Forgets what was published, so that the next server gets every connector tool again.
  // Takes connectorToolMu_ (after the Canvas lock when the caller holds it).
  void forgetPublishedConnectorTools();

  // ---- Connector context receipts per MCP session (canvas/mcp/connector_receipts.cpp) ----
  // Every lookup and recording first drops sessions unseen for 30 minutes and, while more than
  // 128 sessions are kept, the least recently seen ones; then it stamps the session as seen.
  // Each takes connectorContextMu_ (after the Canvas lock when the caller holds it, never with
  // the connector manager's lock).

  // The session key of a request: its trimmed MCP session id, or "" (nothing is kept).
  std::string connectorSessionKey(const mcp::ToolCallContext* request) const;
  // Remembers that the call's session has read the instance's receipt (instance id trimmed
  // and lower-cased). Nothing without a session key, instance or receipt.
  void recordConnectorContextReceipt(const mcp::ToolCallContext* request, std::string_view instanceID,
                                     std::string_view receipt);
  // The same for every connector item of a work-context record, with one pruning and one
  // stamp for the whole answer (also when it holds no receipt).
  void recordConnectorContextReceipts(const mcp::ToolCallContext* request, const json& workContext);
  // The receipt a call presents for the instance: the one in the request's metadata, else
  // the one its session has read, else "".
  std::string connectorContextReceipt(const mcp::ToolCallContext* request, std::string_view instanceID);
  // The receipt the session has read for the instance, if any.
  std::optional<std::string> connectorContextReceiptForSession(std::string_view sessionID,
                                                               std::string_view instanceID);

 private:
  friend struct MCPServerTestPeer;  // the MCP server tests' own way in
  friend struct MCPToolsTestPeer;   // the Canvas tool tests' own way in

  // The project a call of a project connector works in: the validated workspace root as
  // "agent-workspace", else the current project. Takes the Canvas lock for writing.
  Result<connectors::CanvasConnectorToolCallContext> connectorProjectContext(std::string_view workspaceRoot);
  // The published MCP tool of one routed connector tool.
  mcp::Tool publishedConnectorTool(const connectors::canvasConnectorRoutedTool& routed);
  Result<mcp::ToolResult> connectorCatalogTool(mcp::ToolCallContext& ctx, const json& args);
  // Drops sessions unseen for 30 minutes, then the least recently seen ones while more than
  // 128 are kept. Requires connectorContextMu_.
  void pruneConnectorContextReceiptsLocked(SystemTime now);

  // Constant after construction.
  CanvasService& canvas_;

  // Owns its own synchronization: makes approval ids unique and ordered.
  connectors::canvasConnectorApprovalIDs connectorApprovalIDs_;

  // Connector tools published on the MCP server.
  mutable std::mutex connectorToolMu_;
  std::set<std::string> connectorToolNames_;   // guarded by connectorToolMu_
  std::string connectorToolSignature_;         // guarded by connectorToolMu_
  uint64_t connectorToolManifestVersion_ = 1;  // guarded by connectorToolMu_

  // The connectors block last made for a work context; taken alone, never while the block is
  // made or checked.
  mutable std::mutex connectorWorkContextMu_;
  mutable std::shared_ptr<const connectorWorkContextBlock> connectorWorkContext_;  // guarded by connectorWorkContextMu_

  // Waiting connector approvals by id; taken alone.
  mutable std::mutex connectorApprovalMu_;
  std::map<std::string, std::shared_ptr<connectors::canvasConnectorApprovalWaiter>>
      connectorApprovals_;  // guarded by connectorApprovalMu_

  // Connector context receipts read per MCP session.
  struct connectorContextSession {
    std::map<std::string, std::string> receipts;  // lower-cased instance id to receipt
    SystemTime lastSeen{};
  };
  static constexpr auto kConnectorContextSessionTTL = std::chrono::minutes(30);
  static constexpr size_t kConnectorContextSessionLimit = 128;
  mutable std::mutex connectorContextMu_;
  std::map<std::string, connectorContextSession> connectorContextSessions_;  // guarded by connectorContextMu_
};

}  // namespace quarnel::canvas
