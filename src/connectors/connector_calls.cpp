// Routed tools and connector calls, and the manager's session housekeeping: auto-start,
// the self-check, suspension when Full Access is withdrawn, and shutdown.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/ssh_connector.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

// Used both when no tool resolves and when a resolved tool is no longer visible just before the
// call, so the two cases give the caller the same text.
constexpr const char* kToolNotFoundMessage = "Connector 工具不存在或当前权限不允许调用";
constexpr const char* kConnectionLostDetail = "Connector 通道已中断；下次调用时会自动重连";
constexpr const char* kFullAccessRevokedDetail = "Full Access 已撤销，Connector 会话已停止";

// Gives the form in which ids are looked up in runtimes_ and compared here: " SSH " and "ssh" both
// become "ssh".
std::string callsLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

std::string unixNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch()).count());
}

// A degraded session still carries calls, so callWithReceipt doesn't reconnect for it.
bool liveState(std::string_view s) { return s == state::kConnected || s == state::kDegraded; }

// The elapsed time rounded to the millisecond, halves away from zero.
Duration roundToMillisecond(Duration d) {
  const int64_t ns = d.count();
  // Integer division truncates toward zero, so half a millisecond is added to the magnitude and
  // the sign is put back afterwards: 1,499,999 ns gives 1 ms, 1,500,000 ns gives 2 ms and
  // -1,500,000 ns gives -2 ms.
  const int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Decides whether a failed call also costs the instance its session. The classified code is tried
// first, then the error text, so a lost channel reported under a general code is still noticed.
// Other failures leave the session in place for the next call.
bool canvasConnectorCallShouldDisconnect(std::string_view code, const Error* err) {
  if (!err) return false;
  const std::string c = TrimSpace(code);
  if (c == code::kSSHTCPUnreachable || c == code::kNotConnected || c == code::kConnectFailed) return true;
  const std::string text = ToLower(err->text());
  // The text was lowercased above, so phrases added here must be lower case or they will not
  // match.
  for (const char* phrase : {"connection closed", "connection lost", "session closed", "transport closed",
                             "broken pipe", "unexpected eof", "use of closed network connection"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Reads the time limit for SSH calls from the tool's own arguments. A whole number from 1 to 120
// is used as it is and larger ones become 120: 45 gives 45 s, 600 gives 120 s. Zero, negative
// numbers, fractions, strings, invalid JSON and a missing key all give 30 s.
std::chrono::seconds canvasConnectorCallTimeout(std::string_view arguments) {
  constexpr std::chrono::seconds fallback = 30s;
  if (TrimSpace(arguments).empty()) return fallback;
  auto parsed = ParseJSON(arguments);
  if (!parsed || !parsed->is_object()) return fallback;
  auto it = parsed->find("timeoutSeconds");
  if (it == parsed->end() || !it->is_number_integer()) return fallback;
  int64_t seconds = 0;
  if (it->is_number_unsigned()) {
    // Capped before the cast, because a value beyond the int64_t range would otherwise turn
    // negative and end up at the 30 s fallback instead of 120 s.
    const uint64_t u = it->get<uint64_t>();
    seconds = u > 120 ? 120 : static_cast<int64_t>(u);
  } else {
    seconds = it->get<int64_t>();
  }
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min<int64_t>(seconds, 120));
}

// ---- Visibility and routed tools ----

bool canvasConnectorManager::manifestVisibleLocked(const CanvasConnectorManifest& entry,
                                                   const canvasConnectorPersistedInstance& instance,
                                                   std::string_view instanceID) const {
  // The caller holds mu_, as credentials_ is read below. The catalog entry and the instance each
  // have a switch, and either one hides the tools.
  if (!entry.Enabled || !instance.Enabled) return false;
  std::string key = callsLowerID(instanceID);
  if (key.empty()) key = entry.ID;
  if (entry.AuthType == "bearer") {
    bool token = false;
    // A token may be stored under the instance's id or under the catalog entry's id. A blank one
    // doesn't count, so the loop goes on to the second key. "optional-bearer" entries skip this
    // block and stay visible without a token.
    for (const std::string& k : {key, entry.ID}) {
      if (auto it = credentials_.find(k); it != credentials_.end() && !TrimSpace(it->second).empty()) {
        token = true;
        break;
      }
    }
    if (!token) return false;
  }
  if (entry.Transport == "stdio") return resolveExecutable(entry.Command).has_value();
  if (entry.Transport == "native") {
    if (entry.ID == "ssh") return instance.CredentialConfigured && validateCanvasSSHInstance(instance).has_value();
    // Other instances of the compute entry expose no tools here; only the one whose id is
    // "compute" does.
    if (entry.ID == "compute") return key == "compute";
    return true;
  }
  // The instance's own address decides, not the catalog entry's default one.
  if (entry.Transport == "streamable-http") return validCanvasConnectorURL(instance.ServerURL).has_value();
  return true;
}

// Flattens the tools of the visible instances into one list. Each item is a copy, so the sort can
// run after mu_ is released and the result stays valid when a runtime changes later.
std::vector<canvasConnectorRoutedTool> canvasConnectorManager::RoutedTools() const {
  std::vector<canvasConnectorRoutedTool> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, rt] : runtimes_) {
      auto found = instanceEntryLocked(id);
      if (!found || !manifestVisibleLocked(found->entry, found->instance, id)) continue;
      for (const auto& tool : rt.Tools) {
        if (!tool.is_object() || tool.empty()) continue;
        const std::string name = tool.value("name", std::string());
        out.push_back({id, name, canvasConnectorPublicToolNameForInstance(id, found->instance.Alias, name), tool});
      }
    }
  }
  // Ordered by public name; the stable sort leaves equal names in the order in which they were
  // collected.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Public < b.Public; });
  return out;
}

// Finds one tool by its upstream name, matched exactly and with case after trimming. The same
// visibility rule as in RoutedTools applies, so a tool of a disabled instance gives nullopt just
// like an unknown one.
std::optional<canvasConnectorRoutedTool> canvasConnectorManager::RoutedTool(std::string_view instanceID,
                                                                             std::string_view toolName) const {
  const std::string id = callsLowerID(instanceID);
  const std::string name = TrimSpace(toolName);
  std::shared_lock lock(mu_);
  auto found = instanceEntryLocked(id);
  if (!found || !manifestVisibleLocked(found->entry, found->instance, id)) return std::nullopt;
  auto rt = runtimes_.find(id);
  if (rt == runtimes_.end()) return std::nullopt;
  for (const auto& tool : rt->second.Tools) {
    if (!tool.is_object() || tool.empty()) continue;
    if (tool.value("name", std::string()) != name) continue;
    return canvasConnectorRoutedTool{id, name, canvasConnectorPublicToolNameForInstance(id, found->instance.Alias, name),
                                     tool};
  }
  return std::nullopt;
}

// Tries the routes in a fixed order: the stable compute tools, then the upstream name, then the
// public name. The instance id must already be in lower case, as it is compared directly with
// "compute" and with ConnectorID.
std::optional<canvasConnectorManager::CallRoute> canvasConnectorManager::resolveCallTool(
    const std::string& instanceID, const std::string& toolName) const {
  if (instanceID == "compute" && computeRoute_.stableTool) {
    if (auto stable = computeRoute_.stableTool(toolName)) {
      canvasConnectorRoutedTool tool{"compute", stable->first,
                                     canvasConnectorPublicToolNameForInstance("compute", "default", stable->first),
                                     stable->second};
      // The true flag makes callWithReceipt skip the runtime state, the operation lock and the
      // tool recheck, and take its session from the compute provider.
      return CallRoute{std::move(tool), true};
    }
  }
  if (auto tool = RoutedTool(instanceID, toolName)) return CallRoute{std::move(*tool), false};
  // A caller may also pass the public name. The prefix test keeps other names from building and
  // sorting the full list, and the instance must still match, so a public name can't reach a tool
  // of another instance.
  if (HasPrefix(ToLower(toolName), "cx_")) {
    for (auto& tool : RoutedTools()) {
      if (tool.ConnectorID == instanceID && EqualFold(tool.Public, toolName)) return CallRoute{std::move(tool), false};
    }
  }
  return std::nullopt;
}

// ---- Calls ----

Result<json> canvasConnectorManager::Call(const canvasConnectorCallContext& ctx, std::string_view instanceID,
                                          std::string_view toolName, std::string_view arguments) {
  // The receipt comes from the context here, while CallWithReceipt lets the caller hand one over
  // explicitly.
  return callWithReceipt(ctx, instanceID, toolName, canvasConnectorContextReceiptFrom(ctx), arguments);
}

Result<json> canvasConnectorManager::CallWithReceipt(const canvasConnectorCallContext& ctx,
                                                     std::string_view instanceID, std::string_view toolName,
                                                     std::string_view receipt, std::string_view arguments) {
  return callWithReceipt(ctx, instanceID, toolName, receipt, arguments);
}

Result<json> canvasConnectorManager::callWithReceipt(const canvasConnectorCallContext& ctx,
                                                     std::string_view instanceID, std::string_view toolName,
                                                     std::string_view receipt, std::string_view arguments) {
  const std::string id = callsLowerID(instanceID);
  const std::string name = TrimSpace(toolName);
  // Checked before anything else, so that a rejected receipt doesn't cause a connection to be
  // opened.
  if (auto st = CheckContextReceipt(id, receipt); !st) return Fail(st.error());

  auto route = resolveCallTool(id, name);
  // An instance that isn't connected may have no tool list yet, so a miss leads to one connect and
  // one more lookup before the tool is reported as not found.
  if (!route) {
    auto connected = Connect(ctx, id);
    if (!connected.status) return Fail(connected.status.error());
    route = resolveCallTool(id, name);
    if (!route) return Fail(newCanvasConnectorError(code::kToolNotFound, kToolNotFoundMessage, id, true));
  }
  const bool compute = route->compute;
  // From here on the upstream name is used, since the caller may have passed the public one.
  const std::string upstream = route->tool.Upstream;
  if (!compute) {
    // A resolved tool only proves that a tool list exists. The runtime may have lost its client or
    // left the live states, and is then connected again before the operation lock is taken.
    auto rt = runtime(id);
    if (!rt || !rt->Client || !liveState(rt->State)) {
      auto connected = Connect(ctx, id);
      if (!connected.status) return Fail(connected.status.error());
    }
  }

  std::unique_lock<std::mutex> operation;
  // Held until the function returns, so calls under the same mutex run one after another, and
  // lockAllOperations in SuspendForPermissionChange and Close waits for them.
  if (!compute) operation = std::unique_lock<std::mutex>(operationLock(id));
  // Taken after the connect and the wait for the lock, so the logged duration covers neither.
  const SystemTime started = clock_->Now();

  std::shared_ptr<canvasConnectorRuntimeClient> session;
  bool ssh = false;
  {
    // State and client are read afresh, because they may have changed while this call waited for
    // the operation lock. The shared_ptr copy keeps the client alive during the call, which runs
    // without mu_.
    std::shared_lock lock(mu_);
    if (compute) {
      if (computeRoute_.provider) session = computeRoute_.provider();
    } else if (auto rt = runtimes_.find(id); rt != runtimes_.end() && liveState(rt->second.State)) {
      session = rt->second.Client;
    }
    // The catalog entry's id is compared, not the instance's, so SSH instances with ids of their
    // own get the time limit too.
    if (auto found = instanceEntryLocked(id)) ssh = found->entry.ID == "ssh";
  }
  if (!session) return Fail(newCanvasConnectorError(code::kNotConnected, "Connector 当前未连接", id, true));
  // Visibility is tested again, as the instance may have been disabled or its tool list replaced
  // during the wait.
  if (!compute && !RoutedTool(id, upstream)) {
    return Fail(newCanvasConnectorError(code::kToolNotFound, kToolNotFoundMessage, id, true));
  }
  // Connecting and waiting can take long enough for the receipt to become invalid, so it is
  // checked once more right before the call.
  if (auto st = CheckContextReceipt(id, receipt); !st) return Fail(st.error());

  // The call ends with the caller's context, with the manager's close, and for SSH with its
  // own time-out.
  LinkedCancel link(ctx.cancel, stop_.get_token());
  // Works on a copy, so the caller's context keeps its own cancel token.
  canvasConnectorCallContext callCtx = ctx;
  callCtx.cancel = ssh ? link.token().WithTimeout(canvasConnectorCallTimeout(arguments)) : link.token();
  auto result = session->CallTool(callCtx, upstream, arguments);

  std::shared_ptr<canvasConnectorRuntimeClient> detached;
  {
    std::unique_lock lock(mu_);
    // A call ended by Close records nothing.
    if (closing_) return result;
    const std::string elapsed = FormatGoDuration(roundToMillisecond(clock_->Now() - started));
    std::string errCode;
    if (!result) {
      errCode = classifyCanvasConnectorError(result.error(), code::kCallFailed).code;
      appendLogLocked(id, fmt::format("Connector 调用 connector={} tool={} duration={} result=failed code={}", id,
                                      upstream, elapsed, errCode));
    } else {
      appendLogLocked(id, fmt::format("Connector 调用 connector={} tool={} duration={} result=success", id, upstream,
                                      elapsed));
    }
    if (!result && canvasConnectorCallShouldDisconnect(errCode, &result.error())) {
      // The state is changed only if the runtime still holds the session that failed. Without the
      // comparison a late failure could tear down a newer connection.
      if (auto rt = runtimes_.find(id); rt != runtimes_.end() && rt->second.Client == session) {
        detached = std::move(rt->second.Client);
        rt->second.Client.reset();
        setCanvasConnectorRuntimeState(&rt->second, state::kDisconnected, blocker::kConnectionLost,
                                       kConnectionLostDetail, TrimSpace(result.error().text()), errCode);
      }
    }
    (void)saveLocked();
  }
  // Runs after mu_ is released, so a slow close doesn't hold up other users of the manager.
  if (detached) (void)detached->Close();
  notifyChanged();
  return result;
}

// ---- Housekeeping ----

bool canvasConnectorManager::EnsureRuntimeConsistency() {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, rt] : runtimes_) {
      // Degraded runtimes are left alone; only those that claim to be fully connected are checked.
      if (rt.State != state::kConnected) continue;
      std::string alias;
      if (auto inst = instances_.find(id); inst != instances_.end()) alias = inst->second.Alias;
      if (rt.Client) {
        // Equal sizes plus a matching entry for each tool show that the map belongs to the list.
        // Two tools against three map entries fail at once, and a changed alias fails in the loop
        // because it yields other public names.
        bool consistent = rt.PublicTool.size() == rt.Tools.size();
        for (const auto& tool : rt.Tools) {
          if (!consistent) break;
          const std::string name = tool.is_object() ? tool.value("name", std::string()) : std::string();
          auto it = rt.PublicTool.find(canvasConnectorPublicToolNameForInstance(id, alias, name));
          consistent = it != rt.PublicTool.end() && it->second == name;
        }
        if (consistent) continue;
        // The map can be derived from the tool list, so it is rebuilt without touching the
        // session. A missing client can't be repaired this way, and that runtime is marked as
        // failed below.
        rt.PublicTool = canvasConnectorPublicToolMapForInstance(id, alias, rt.Tools);
        rt.LastErrorCode.clear();
        rt.UpdatedAt = FormatRFC3339NanoUTC(SystemClock().Now());
        appendLogLocked(id, fmt::format("运行状态自检已重建 {} 个 Connector 工具", rt.Tools.size()));
      } else {
        setCanvasConnectorRuntimeState(&rt, state::kFailed, blocker::kRuntimeInconsistent,
                                       "Connector 运行状态与连接通道不一致", "活动连接通道不存在",
                                       code::kToolManifestStale);
        appendLogLocked(id, "运行状态自检失败：活动连接通道不存在");
      }
      changed = true;
    }
    if (changed) (void)saveLocked();
  }
  // notifyChanged isn't called here; the caller learns from the return value that something was
  // altered.
  return changed;
}

void canvasConnectorManager::AutoStart(const canvasConnectorCallContext& ctx) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, rec] : instances_) {
      if (rec.Enabled && rec.AutoStart) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  // Connects one after another in id order with mu_ released. A failed instance doesn't stop the
  // ones after it.
  for (const auto& id : ids) (void)Connect(ctx, id);
}

void canvasConnectorManager::SuspendForPermissionChange() {
  // The operation locks come before mu_, the same order as in callWithReceipt; the reverse order
  // could deadlock. Calls that hold an operation lock finish first.
  auto unlockAll = lockAllOperations();
  std::vector<std::shared_ptr<canvasConnectorRuntimeClient>> sessions;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, rt] : runtimes_) {
      if (rt.Client) sessions.push_back(std::move(rt.Client));
      rt.Client.reset();
      // Applies to each runtime, including those that had no client, so LiftFullAccessBlock later
      // finds them by this blocker.
      setCanvasConnectorRuntimeState(&rt, state::kBlocked, blocker::kFullAccessRequired, kFullAccessRevokedDetail, "",
                                     code::kFullAccessRequired);
      rt.Operation = "revoked-" + unixNanos();
      appendLogLocked(id, kFullAccessRevokedDetail);
    }
    (void)saveLocked();
  }
  // mu_ is free by now but the operation locks are still held, so no call that needs one can start
  // until the old sessions are closed.
  for (auto& s : sessions) (void)s->Close();
  notifyChanged();
  unlockAll();
}

void canvasConnectorManager::LiftFullAccessBlock() {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, rt] : runtimes_) {
      // Only runtimes stopped for this reason are released; other blockers stay. The result is a
      // disconnected state, and the next call or connect opens the session.
      if (rt.Client || rt.Blocker != blocker::kFullAccessRequired) continue;
      setCanvasConnectorRuntimeState(&rt, state::kDisconnected, "", "", "", "");
      changed = true;
    }
    if (changed) (void)saveLocked();
  }
  if (changed) notifyChanged();
}

Status canvasConnectorManager::Close() {
  {
    // Closing first, so that the calls and connects in flight end (their contexts derive
    // from stop_) and the operation locks below come free.
    std::unique_lock lock(mu_);
    // A second call returns Ok at once, even if the first is still shutting down.
    if (closing_) return Ok();
    closing_ = true;
  }
  stop_.request_stop();
  auto unlockAll = lockAllOperations();
  std::vector<std::shared_ptr<canvasConnectorRuntimeClient>> clients;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [id, rt] : runtimes_) {
      if (rt.Client) clients.push_back(std::move(rt.Client));
      rt.Client.reset();
    }
  }
  // Only the first error is returned; later steps still run, so one client that fails to close
  // doesn't leave the others open.
  std::optional<Error> first;
  if (jobs_) {
    jobs_->stopRecoveryHook();
    jobs_->CancelAll();
  }
  for (auto& c : clients) {
    if (auto st = c->Close(); !st && !first) first = st.error();
  }
  // Refresh tasks end quickly once their sessions are closed.
  joinRefreshTasks();
  if (jobs_) {
    // Waits at most five seconds for the jobs cancelled above, so shutdown doesn't hang on a job
    // that won't end.
    auto st = jobs_->WaitIdle(CancelToken::WithTimeout(std::stop_token(), std::chrono::seconds(5)), "");
    if (!st && !first) first = st.error();
  }
  unlockAll();
  if (first) return Fail(*first);
  return Ok();
}

// Assigned without mu_, while resolveCallTool reads the route without a lock, so it has to be set
// before calls run.
void canvasConnectorManager::setComputeRouteForTest(canvasComputeRoute route) { computeRoute_ = std::move(route); }

}  // namespace quarnel::connectors
