// A connector call waiting for the user's approval, and the one-value slot through which the
// decision reaches the waiting call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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
  // Stopped once a decision arrived, so a waiter can sleep on it.
  std::stop_token arrived() const { return arrived_.get_token(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> decision_;  // guarded by mu_
  std::stop_source arrived_;      // owns its own synchronization
};

// The pending approval plus its decision slot.
struct canvasConnectorApprovalWaiter {
  CanvasConnectorApproval approval;
  uint64_t sequence = 0;  // the number in the id: approvals are listed by it
  approvalDecisionSlot decision;
};

// The longest argument text an approval shows before it is cut.
inline constexpr size_t kConnectorApprovalArgumentsMaxBytes = 4096;

// The argument text an approval shows: trimmed; when longer than 4096 bytes, cut at the last
// character boundary at or before byte 4096 (a character that would be split is dropped
// whole, so the text stays valid UTF-8) and followed by "…".
std::string canvasConnectorApprovalArguments(std::string_view arguments);

// Approval ids: "connector-approval-" and the Unix time in nanoseconds, made strictly
// increasing (the last number plus one when the clock has not moved past it), so that two
// approvals never share an id and their numbers give their order.
class canvasConnectorApprovalIDs {
 public:
  // The next number for a clock reading in Unix nanoseconds, and its id.
  std::pair<uint64_t, std::string> next(int64_t unixNanos);

 private:
  std::mutex mu_;
  uint64_t last_ = 0;  // guarded by mu_
};

}  // namespace quarnel::connectors
