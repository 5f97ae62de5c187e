// The Canvas's approvals of connector calls and its connector list: the waiting approvals and
// their answers, the connector list with the Canvas's fields, the connector manager's change
// callback, the "canvas:connectors-changed" event and the agent endpoint's record.
#include <algorithm>
#include <stop_token>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

// Holds a connector call until the user answers, and keeps the interface informed of the waiting
// calls. awaitConnectorApproval registers a waiter in connectorApprovals_ and sleeps;
// ResolveConnectorApproval or cancelConnectorApprovals takes that waiter out and offers a
// decision, which wakes the sleeper. connectorApprovalMu_ guards the map and is released before an
// event is emitted, because building the event's snapshot locks it again.
constexpr auto kConnectorApprovalTimeout = 300s;

// Supplies the time part handed to the approval id generator.
int64_t unixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The gate works through this service for the manager, clock and event sink, so the service must
// outlive it.
CanvasConnectorGate::CanvasConnectorGate(CanvasService& canvas) : canvas_(canvas) {}

// Starts from the manager's snapshot and overwrites the two fields the gate itself keeps. Without
// a manager the list is empty and carries just a fresh UpdatedAt.
connectors::CanvasConnectorSnapshot CanvasConnectorGate::ListConnectors() const {
  connectors::CanvasConnectorSnapshot snapshot;
  if (!canvas_.connectorManager()) {
    snapshot.UpdatedAt = nowRFC3339();
    return snapshot;
  }
  snapshot = canvas_.connectorManager()->Snapshot();
  snapshot.ToolManifestVersion = connectorManifestVersion();
  snapshot.PendingApprovals = pendingConnectorApprovals();
  return snapshot;
}

uint64_t CanvasConnectorGate::connectorManifestVersion() const {
  std::lock_guard lock(connectorToolMu_);
  return connectorToolManifestVersion_;
}

std::vector<connectors::CanvasConnectorApproval> CanvasConnectorGate::pendingConnectorApprovals() const {
  std::vector<std::pair<uint64_t, connectors::CanvasConnectorApproval>> pending;
  {
    std::lock_guard lock(connectorApprovalMu_);
    // The approvals are copied under the lock, so sorting and returning them needs no lock and a
    // waiter may vanish meanwhile.
    for (const auto& [id, waiter] : connectorApprovals_) pending.emplace_back(waiter->sequence, waiter->approval);
  }
  // By the number in the id: the creation text has whole seconds trimmed of trailing zeros,
  // so it would misorder two approvals of one second.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<connectors::CanvasConnectorApproval> out;
  out.reserve(pending.size());
  for (auto& [seq, approval] : pending) out.push_back(std::move(approval));
  return out;
}

// Finding and removing the waiter happen under one lock, so of two answers to the same id the
// second finds nothing and gets the error. The returned list is built after the removal and no
// longer shows this approval.
connectors::CanvasConnectorOperationResult CanvasConnectorGate::ResolveConnectorApproval(std::string_view approvalID,
                                                                                         bool approved) {
  const std::string id = TrimSpace(approvalID);
  std::shared_ptr<connectors::canvasConnectorApprovalWaiter> waiter;
  {
    std::lock_guard lock(connectorApprovalMu_);
    if (auto it = connectorApprovals_.find(id); it != connectorApprovals_.end()) {
      waiter = std::move(it->second);
      connectorApprovals_.erase(it);
    }
  }
  if (!waiter) return {ListConnectors(), Fail("Connector 审批请求不存在或已处理")};
  // Only the party that removed the waiter answers it, so the slot has room.
  (void)waiter->decision.offer(approved);
  emitConnectorSnapshotChanged();
  return {ListConnectors(), Ok()};
}

// Blocks the calling thread until an outcome is known and returns Ok only for an approval.
// Rejection, cancellation and timeout each give their own error text.
Status CanvasConnectorGate::awaitConnectorApproval(const connectors::canvasConnectorCallContext& ctx,
                                                   std::string_view arguments, std::string_view instanceID,
                                                   std::string_view toolName, std::string_view publicName) {
  std::string connectorName;
  if (canvas_.connectorManager()) {
    if (auto found = canvas_.connectorManager()->instanceEntry(instanceID)) {
      connectorName = firstNonEmptyString(
          {found->instance.DisplayName, found->instance.ConnectionName, found->entry.Name, instanceID});
    }
  }
  // Reached with an empty name when there is no manager or the instance is unknown; the id then
  // stands in.
  if (connectorName.empty()) connectorName = firstNonEmptyString({instanceID});

  auto waiter = std::make_shared<connectors::canvasConnectorApprovalWaiter>();
  auto [sequence, id] = connectorApprovalIDs_.next(unixNanos(canvas_.clock().Now()));
  waiter->sequence = sequence;
  waiter->approval.ID = id;
  waiter->approval.ConnectorID = std::string(instanceID);
  waiter->approval.ConnectorName = connectorName;
  waiter->approval.ToolName = std::string(toolName);
  waiter->approval.PublicName = std::string(publicName);
  waiter->approval.Arguments = connectors::canvasConnectorApprovalArguments(arguments);
  waiter->approval.CreatedAt = FormatRFC3339Nano(canvas_.clock().Now());
  {
    std::lock_guard lock(connectorApprovalMu_);
    // Registered before the event goes out, so the snapshot in that event already contains this
    // approval and the interface can answer it.
    connectorApprovals_[id] = waiter;
  }
  emitConnectorSnapshotChanged();

  // The first of: a decision, the caller's context ending, 300 s on the Canvas clock.
  std::stop_source wake;
  // A stop callback fires at once if its token was already stopped, so an answer given between
  // registration and this line still ends the sleep. The callbacks refer to wake and must be
  // declared after it, so that they are destroyed first.
  std::stop_callback onDecision(waiter->decision.arrived(), [&wake] { wake.request_stop(); });
  std::stop_callback onCancel(ctx.cancel.stop_token(), [&wake] { wake.request_stop(); });
  Duration limit = kConnectorApprovalTimeout;
  bool capped = false;
  // With 120 s left to the caller the wait is 120 s and capped is true; with 900 s left it stays
  // 300 s and capped is false.
  if (auto left = ctx.cancel.Remaining(); left && *left < limit) {
    limit = *left;
    capped = true;
  }
  const bool slept = canvas_.clock().SleepFor(limit, wake.get_token());
  Status result = Ok();
  // Looked at first, so an answer that arrives together with a cancellation or the end of the wait
  // still counts.
  if (auto decision = waiter->decision.peek()) {
    if (!*decision) result = Fail("Connector 调用已被用户拒绝");
  } else if (ctx.cancel.Done() || (slept && capped)) {
    // The sleep can run out just before the context reports its own end; the error is then empty
    // and the deadline text is used.
    Error err = ctx.cancel.Err();
    result = Fail(err.empty() ? Error(kContextDeadlineExceeded) : err);
  } else {
    result = Fail("Connector 调用审批已超时");
  }

  {
    std::lock_guard lock(connectorApprovalMu_);
    // Whoever answered has already removed the entry, so this erases after a timeout or
    // cancellation. The pointer comparison keeps it from removing a different waiter under the
    // same id.
    if (auto it = connectorApprovals_.find(id); it != connectorApprovals_.end() && it->second == waiter) {
      connectorApprovals_.erase(it);
    }
  }
  emitConnectorSnapshotChanged();
  return result;
}

// Waiting calls are answered with false, so they end with the same error as a user's rejection.
void CanvasConnectorGate::cancelConnectorApprovals() {
  std::vector<std::shared_ptr<connectors::canvasConnectorApprovalWaiter>> waiters;
  {
    std::lock_guard lock(connectorApprovalMu_);
    // Moving leaves null pointers in the map; clearing it under the same lock keeps
    // pendingConnectorApprovals from dereferencing them.
    for (auto& [id, waiter] : connectorApprovals_) waiters.push_back(std::move(waiter));
    connectorApprovals_.clear();
  }
  // Only the party that removed a waiter answers it, so the slot always has room.
  for (const auto& waiter : waiters) (void)waiter->decision.offer(false);
  emitConnectorSnapshotChanged();
}

// Tools are republished first, so the event reads the manifest version as it stands afterwards.
void CanvasConnectorGate::handleConnectorRuntimeChanged() {
  republishConnectorTools();
  emitConnectorSnapshotChanged();
}

void CanvasConnectorGate::emitConnectorSnapshotChanged() const {
  // Without a sink no snapshot is built at all.
  if (canvas_.sink() == nullptr) return;
  canvas_.sink()->Emit("canvas:connectors-changed",
                       json::parse(EncodeJSON(connectors::canvasConnectorSnapshotToJSON(ListConnectors()), -1)));
}

std::string CanvasConnectorGate::AgentEndpointPath() const {
  return canvas_.agentBridge() ? canvas_.agentBridge()->endpointPath() : "";
}

std::optional<connectors::agentEndpointRecord> CanvasConnectorGate::AgentEndpoint() const {
  if (!canvas_.agentBridge()) return std::nullopt;
  return canvas_.agentBridge()->endpoint();
}

}  // namespace quarnel::canvas
