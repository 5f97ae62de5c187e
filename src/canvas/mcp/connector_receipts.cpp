// The connector context receipts each MCP session has read: recorded when a client reads the
// work context or confirms a connector's context, and presented by the session's connector
// calls.
#include <iterator>
#include <mutex>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "connectors/connector_context.h"

namespace quarnel::canvas {

// An empty key means that the request belongs to no session; the recording methods then store
// nothing.
std::string CanvasConnectorGate::connectorSessionKey(const mcp::ToolCallContext* request) const {
  return connectors::canvasMCPConnectorSessionKey(request);
}

// The caller must hold connectorContextMu_. Sessions past their lifetime go first, then the least
// recently seen ones until the limit is met. The recorders prune before they add, so the map can
// stand one above the limit until the next call.
void CanvasConnectorGate::pruneConnectorContextReceiptsLocked(SystemTime now) {
  for (auto it = connectorContextSessions_.begin(); it != connectorContextSessions_.end();) {
    // erase returns the following iterator; stepping on from an erased one would be invalid. A
    // session exactly as old as the limit stays.
    it = now - it->second.lastSeen > kConnectorContextSessionTTL ? connectorContextSessions_.erase(it) : std::next(it);
  }
  while (connectorContextSessions_.size() > kConnectorContextSessionLimit) {
    auto oldest = connectorContextSessions_.begin();
    for (auto it = connectorContextSessions_.begin(); it != connectorContextSessions_.end(); ++it) {
      if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    }
    connectorContextSessions_.erase(oldest);
  }
}

// Stores one confirmed receipt, replacing an earlier one for the same instance. Instance IDs are
// kept in lower case, as the lookup expects, and a blank session, instance or receipt makes the
// call do nothing.
void CanvasConnectorGate::recordConnectorContextReceipt(const mcp::ToolCallContext* request,
                                                        std::string_view instanceID, std::string_view receipt) {
  const std::string session = connectorSessionKey(request);
  const std::string instance = ToLower(TrimSpace(instanceID));
  const std::string value = TrimSpace(receipt);
  if (session.empty() || instance.empty() || value.empty()) return;
  const SystemTime now = canvas_.clock().Now();
  std::lock_guard lock(connectorContextMu_);
  pruneConnectorContextReceiptsLocked(now);
  auto& entry = connectorContextSessions_[session];
  entry.receipts[instance] = value;
  entry.lastSeen = now;
}

// Reads connectors.items of the work context into a local list first, so the lock covers just the
// merge. Receipts of instances that the context does not mention are kept, and the session is
// stamped even when nothing was found.
void CanvasConnectorGate::recordConnectorContextReceipts(const mcp::ToolCallContext* request, const json& workContext) {
  const std::string session = connectorSessionKey(request);
  if (session.empty() || !workContext.is_object()) return;
  std::vector<std::pair<std::string, std::string>> found;
  if (auto connectors = workContext.find("connectors"); connectors != workContext.end() && connectors->is_object()) {
    if (auto items = connectors->find("items"); items != connectors->end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto text = [&](const char* key) {
          auto it = item.find(key);
          return it != item.end() && it->is_string() ? TrimSpace(it->get<std::string>()) : std::string();
        };
        // "instanceId" goes before "id", and items without an instance or a receipt are skipped.
        // {"id":"Foo","contextReceipt":" r1 "} is kept as "foo" with "r1".
        std::string instance = text("instanceId");
        if (instance.empty()) instance = text("id");
        std::string receipt = text("contextReceipt");
        if (!instance.empty() && !receipt.empty()) found.emplace_back(ToLower(instance), std::move(receipt));
      }
    }
  }
  const SystemTime now = canvas_.clock().Now();
  std::lock_guard lock(connectorContextMu_);
  pruneConnectorContextReceiptsLocked(now);
  auto& entry = connectorContextSessions_[session];
  // Applied in list order, so the last of several items for one instance wins.
  for (auto& [instance, receipt] : found) entry.receipts[instance] = std::move(receipt);
  entry.lastSeen = now;
}

// A receipt in the request's own metadata goes before the one remembered for the session. The
// result is "" when neither exists.
std::string CanvasConnectorGate::connectorContextReceipt(const mcp::ToolCallContext* request,
                                                         std::string_view instanceID) {
  if (std::string meta = connectors::canvasConnectorContextReceiptFromMCPMeta(request, instanceID); !meta.empty()) {
    return meta;
  }
  return connectorContextReceiptForSession(connectorSessionKey(request), instanceID).value_or("");
}

std::optional<std::string> CanvasConnectorGate::connectorContextReceiptForSession(std::string_view sessionID,
                                                                                  std::string_view instanceID) {
  const std::string session = TrimSpace(sessionID);
  if (session.empty()) return std::nullopt;
  const SystemTime now = canvas_.clock().Now();
  std::lock_guard lock(connectorContextMu_);
  // Pruning comes before the search, so an expired session is not revived by a lookup and the
  // iterator found below stays valid.
  pruneConnectorContextReceiptsLocked(now);
  // Only a session that has receipts is stamped: lookups alone never add sessions.
  auto it = connectorContextSessions_.find(session);
  if (it == connectorContextSessions_.end()) return std::nullopt;
  // The session was used, so its lifetime starts again even if this instance has no receipt in it.
  it->second.lastSeen = now;
  auto receipt = it->second.receipts.find(ToLower(TrimSpace(instanceID)));
  if (receipt == it->second.receipts.end()) return std::nullopt;
  return TrimSpace(receipt->second);
}

}  // namespace quarnel::canvas
