// A connector call waiting for the user's approval, and the one-value slot through which the
// decision reaches the waiting call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace quarnel::connectors {

// One pending approval as the interface sees it.
struct CanvasConnectorApproval {
  std::string ID;             // "id": "connector-approval-" and Unix nanoseconds
  std::string ConnectorID;    // "connectorId"
  std::string ConnectorName;  // "connectorName"
  std::string ToolName;       // "toolName"
  std::string PublicName;     // "publicName"
  std::string Arguments;      // "arguments", left out when empty
  std::string CreatedAt;      // "createdAt"
};

void to_json(ordered_json& j, const CanvasConnectorApproval& v);
void to_json(json& j, const CanvasConnectorApproval& v);

// Room for exactly one decision: true approves, false rejects. Offering never blocks.
class approvalDecisionSlot {
 public:
  // Puts the decision in when the slot is empty; false when it already holds one.
  bool offer(bool approved);
  // The decision once one arrived, without waiting.
  std::optional<bool> peek() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> decision_;  // guarded by mu_
};

// The pending approval plus its decision slot.
struct canvasConnectorApprovalWaiter {
  CanvasConnectorApproval approval;
  approvalDecisionSlot decision;
};

}  // namespace quarnel::connectors
