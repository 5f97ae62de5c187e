// The Canvas's own layer over the connector manager: the Full Access test of connector work,
// the connector list with the Canvas's fields, waiting approvals, the change callback, the
// "canvas:connectors-changed" event and the connector runtime's start-up task.
#include <algorithm>
#include <stop_token>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "connectors/connector_error.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

// Upper bound of one approval wait; a caller whose own deadline is nearer waits for less.
constexpr auto kConnectorApprovalTimeout = 300s;

int64_t unixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Answers whether connector work is allowed now and, when it is not, closes the gap left by
// sessions already open. Callers must not hold mu_, which is taken here.
bool CanvasService::connectorFullAccess() {
  {
    // The inner braces release the shared lock before the manager is used, so no manager lock is
    // waited for while mu_ is held.
    std::shared_lock lock(mu_);
    if (currentCanvasFullAccessActiveLocked()) return true;
  }
  if (connectorManager_) {
    bool live = false;
    for (const auto& id : connectorManager_->runtimeIDs()) {
      auto rt = connectorManager_->runtime(id);
      // The ids are a list read earlier, so a runtime may be gone by the time it is looked up;
      // hence the null test. One live client settles the question, and without one the suspension
      // is skipped.
      if (rt && rt->Client) {
        live = true;
        break;
      }
    }
    // Sessions opened while Full Access held do not outlive it.
    if (live) connectorManager_->SuspendForPermissionChange();
  }
  return false;
}

bool CanvasService::agentHostRunning() const {
  std::shared_lock lock(mu_);
  return !closing_;
}

connectors::CanvasConnectorSnapshot CanvasService::ListConnectors() const {
  connectors::CanvasConnectorSnapshot snapshot;
  if (!connectorManager_) {
    // Without a manager just the time is set; the manifest version and the approvals keep their
    // defaults.
    snapshot.UpdatedAt = nowRFC3339();
    return snapshot;
  }
  snapshot = connectorManager_->Snapshot();
  // Each part is read under its own lock, one after another, so the snapshot may mix slightly
  // different moments. A caller holding connectorToolMu_ or connectorApprovalMu_ would deadlock,
  // as neither mutex is recursive.
  snapshot.ToolManifestVersion = connectorManifestVersion();
  snapshot.PendingApprovals = pendingConnectorApprovals();
  return snapshot;
}

uint64_t CanvasService::connectorManifestVersion() const {
  std::lock_guard lock(connectorToolMu_);
  return connectorToolManifestVersion_;
}

std::vector<connectors::CanvasConnectorApproval> CanvasService::pendingConnectorApprovals() const {
  std::vector<std::pair<uint64_t, connectors::CanvasConnectorApproval>> pending;
  {
    std::lock_guard lock(connectorApprovalMu_);
    // Copies are taken under the lock and sorted after it is released. The map runs in the order
    // of the id text, so the sequence number is carried along as the sort key.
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

connectors::CanvasConnectorOperationResult CanvasService::ResolveConnectorApproval(std::string_view approvalID,
                                                                                   bool approved) {
  const std::string id = TrimSpace(approvalID);
  std::shared_ptr<connectors::canvasConnectorApprovalWaiter> waiter;
  {
    std::lock_guard lock(connectorApprovalMu_);
    if (auto it = connectorApprovals_.find(id); it != connectorApprovals_.end()) {
      // Taking the waiter out under the lock is what claims it: of two simultaneous answers, the
      // second finds nothing and gets the error below. The shared pointer keeps the waiter alive
      // for the offer.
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

// Registers a waiter, announces it, then sleeps until ResolveConnectorApproval or
// cancelConnectorApprovals answers it, the caller's context ends or the time runs out. It blocks
// the calling thread.
Status CanvasService::awaitConnectorApproval(const connectors::canvasConnectorCallContext& ctx,
                                             std::string_view arguments, std::string_view instanceID,
                                             std::string_view toolName, std::string_view publicName) {
  std::string connectorName;
  if (connectorManager_) {
    if (auto found = connectorManager_->instanceEntry(instanceID)) {
      connectorName = firstNonEmptyString(
          {found->instance.DisplayName, found->instance.ConnectionName, found->entry.Name, instanceID});
    }
  }
  // Covers a missing manager and an unknown instance, so the user still sees which connector is
  // asking.
  if (connectorName.empty()) connectorName = firstNonEmptyString({instanceID});

  auto waiter = std::make_shared<connectors::canvasConnectorApprovalWaiter>();
  auto [sequence, id] = connectorApprovalIDs_.next(unixNanos(clock_->Now()));
  waiter->sequence = sequence;
  waiter->approval.ID = id;
  waiter->approval.ConnectorID = std::string(instanceID);
  waiter->approval.ConnectorName = connectorName;
  waiter->approval.ToolName = std::string(toolName);
  waiter->approval.PublicName = std::string(publicName);
  waiter->approval.Arguments = connectors::canvasConnectorApprovalArguments(arguments);
  waiter->approval.CreatedAt = FormatRFC3339Nano(clock_->Now());
  {
    std::lock_guard lock(connectorApprovalMu_);
    // Entered before the event goes out, so the list sent with it already holds this approval and
    // an answer to it finds the waiter.
    connectorApprovals_[id] = waiter;
  }
  emitConnectorSnapshotChanged();

  // The first of: a decision, the caller's context ending, 300 s on the Canvas clock.
  std::stop_source wake;
  // An answer may arrive before this line. A stop callback built on a token that is already
  // stopped runs at once in its constructor, so that wake-up is not lost.
  std::stop_callback onDecision(waiter->decision.arrived(), [&wake] { wake.request_stop(); });
  std::stop_callback onCancel(ctx.cancel.stop_token(), [&wake] { wake.request_stop(); });
  Duration limit = kConnectorApprovalTimeout;
  bool capped = false;
  // With 40 s left on the caller's deadline, limit becomes 40 s and capped is true, so running out
  // counts as the caller's deadline. With 400 s left, limit stays 300 s and running out is
  // reported as an approval timeout.
  if (auto left = ctx.cancel.Remaining(); left && *left < limit) {
    limit = *left;
    capped = true;
  }
  const bool slept = clock_->SleepFor(limit, wake.get_token());
  Status result = Ok();
  // Looked at first, so a decision that came in together with a cancellation or the end of the
  // time still counts.
  if (auto decision = waiter->decision.peek()) {
    if (!*decision) result = Fail("Connector 调用已被用户拒绝");
  } else if (ctx.cancel.Done() || (slept && capped)) {
    Error err = ctx.cancel.Err();
    // The sleep can use up the capped limit before the token itself reports an error; the deadline
    // text then stands in for the empty one.
    result = Fail(err.empty() ? Error(kContextDeadlineExceeded) : err);
  } else {
    result = Fail("Connector 调用审批已超时");
  }

  {
    std::lock_guard lock(connectorApprovalMu_);
    // After an answer the entry is already gone; after a timeout or cancellation it is usually
    // still here. Comparing the pointer makes sure only this call's own waiter is removed.
    if (auto it = connectorApprovals_.find(id); it != connectorApprovals_.end() && it->second == waiter) {
      connectorApprovals_.erase(it);
    }
  }
  emitConnectorSnapshotChanged();
  return result;
}

void CanvasService::cancelConnectorApprovals() {
  std::vector<std::shared_ptr<connectors::canvasConnectorApprovalWaiter>> waiters;
  {
    std::lock_guard lock(connectorApprovalMu_);
    // The waiters are moved out and answered after the lock is released, because an offer can run
    // the waiting call's stop callback on this thread.
    for (auto& [id, waiter] : connectorApprovals_) waiters.push_back(std::move(waiter));
    connectorApprovals_.clear();
  }
  // Only the party that removed a waiter answers it, so the slot always has room.
  for (const auto& waiter : waiters) (void)waiter->decision.offer(false);
  emitConnectorSnapshotChanged();
}

void CanvasService::handleConnectorRuntimeChanged() {
  // Republished first, so the snapshot sent next is read after any change to the manifest version.
  localMCPServer_->republishConnectorTools();
  emitConnectorSnapshotChanged();
}

void CanvasService::emitConnectorSnapshotChanged() const {
  if (sink_ == nullptr) return;
  // The list is built at this moment, not passed in by the caller, so locks that ListConnectors
  // takes must not be held here.
  sink_->Emit("canvas:connectors-changed", json::parse(EncodeJSON(connectors::canvasConnectorSnapshotToJSON(ListConnectors()), -1)));
}

std::string CanvasService::AgentEndpointPath() const { return agentBridge_ ? agentBridge_->endpointPath() : ""; }

std::optional<connectors::agentEndpointRecord> CanvasService::AgentEndpoint() const {
  if (!agentBridge_) return std::nullopt;
  return agentBridge_->endpoint();
}

// ---- The connector runtime's start-up ----

void CanvasService::StartConnectorRuntimeAsync() {
  if (!connectorManager_) return;
  // Held across the checks and the thread's creation, so two simultaneous starts cannot both
  // create a task.
  std::lock_guard task(connectorRuntimeTaskMu_);
  // A finished thread stays joinable until it is joined, so a second call does nothing even when
  // the first task is long done.
  if (connectorRuntimeTask_.joinable()) return;
  {
    std::shared_lock lock(mu_);
    if (closing_) return;
  }
  // The thread uses this, so it has to be joined before the Canvas is destroyed. The stop token is
  // copied in and ends the task when the manager stops.
  connectorRuntimeTask_ = std::thread([this, stop = connectorManager_->stopToken()] {
    connectors::canvasConnectorManager* manager = connectorManager_.get();
    // The start-up refresh may fail quietly: its error stays in the connector list.
    (void)manager->RefreshRegistry(CancelToken::WithTimeout(stop, connectors::kConnectorRegistryTimeout));
    // Tested after the refresh, which can take a while, so a stop or a permission change during it
    // is noticed before jobs and connectors are started.
    if (stop.stop_requested() || !connectorFullAccess()) return;
    manager->recoverComputeJobs();
    manager->AutoStart({CancelToken(stop), "", std::nullopt});
  });
}

void CanvasService::joinConnectorRuntimeTask() {
  std::lock_guard task(connectorRuntimeTaskMu_);
  // Requests no stop itself, so the manager's stop should come first or this waits for the task to
  // finish. The caller must not hold mu_ exclusively: the task takes it for reading in
  // connectorFullAccess and both would wait forever.
  if (connectorRuntimeTask_.joinable()) connectorRuntimeTask_.join();
}

}  // namespace quarnel::canvas
