// Further SSH servers: creating, deleting, testing a connection without keeping it, and
// trusting a server's host key on first use.
#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/ssh_connector.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

// One limit for the whole test: opening the session and the SFTP check share the same context, so
// the second gets what the first has left.
constexpr auto kSSHTestTimeout = 20s;

// The form in which ids serve as keys for `instances_`, `runtimes_`, the operation lock and the
// stored credentials. Each public method here applies it first, so " SSH-Web " and "ssh-web" reach
// the same instance.
std::string sshInstancesLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

bool sshInstancesBlank(std::string_view s) { return TrimSpace(s).empty(); }

// After "ssh-" only what an alias may hold: the id lands in log lines, events, public tool
// names and command lines.
bool validSSHInstanceSuffix(std::string_view rest) {
  for (char c : rest) {
    // Upper-case letters and bytes outside ASCII fail here, so the id must be lower-cased before
    // the check.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Works in two steps. The first registers a disabled instance under the lock; the second either
// hands the connection settings to Configure or, when there are none, stores the remaining fields
// itself. Results built while `mu_` is held use snapshotLocked, the others Snapshot.
CanvasConnectorOperationResult canvasConnectorManager::CreateSSHInstance(const CanvasConnectorConfigRequest& req) {
  if (auto st = validateCanvasMachineIdentity(req.DisplayName, req.MachineDescription); !st) {
    return {Snapshot(), Fail(st.error())};
  }
  std::string alias = TrimSpace(req.Alias);
  if (auto st = validateCanvasConnectorAlias(alias); !st) return {Snapshot(), Fail(st.error())};
  alias = ToLower(alias);
  if (req.aiContextSent()) {
    // The normalised text is dropped; this call serves to refuse a bad context before an instance
    // exists.
    if (auto ctx = normalizeCanvasConnectorAIContext(req.AIContext); !ctx) return {Snapshot(), Fail(ctx.error())};
  }
  if (alias == "default") {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kAliasConflict,
                                                     "SSH 默认实例的 alias 为 default，不能重复创建", "ssh", false))};
  }
  std::string id = sshInstancesLowerID(req.InstanceID);
  // Without an id of its own the instance takes one from the alias: "Prod" becomes "prod" and then
  // "ssh-prod".
  if (id.empty()) id = "ssh-" + alias;
  if (id.size() <= 3 || !HasPrefix(id, "ssh-")) return {Snapshot(), Fail("SSH 实例 ID 必须以 ssh- 开头")};
  // The prefix check above guarantees four characters, so substr(4) cannot throw. Ids derived from
  // the alias pass through here as well.
  if (!validSSHInstanceSuffix(std::string_view(id).substr(4))) {
    return {Snapshot(), Fail("SSH 实例 ID 只能包含小写字母、数字、下划线和短横线")};
  }

  canvasConnectorPersistedInstance created;
  {
    // The conflict checks and the insertion share one exclusive lock; otherwise two requests for
    // the same id could both find it free.
    std::unique_lock lock(mu_);
    if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
    if (instances_.contains(id)) {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kAliasConflict, "SSH alias 或实例 ID 已存在", id, false))};
    }
    // A free id is not enough, since an explicit id may differ from its alias. A request for
    // "ssh-a" with alias "web" is refused when "ssh-b" already uses "Web". Instances of other
    // connectors may share the alias.
    for (const auto& [otherID, other] : instances_) {
      if (sshInstancesLowerID(other.ConnectorID) == "ssh" && EqualFold(other.Alias, alias)) {
        return {snapshotLocked(), Fail(newCanvasConnectorError(code::kAliasConflict, "SSH alias 已存在", otherID, false))};
      }
    }
    auto entry = catalogByIDLocked("ssh");
    if (!entry) {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kNotFound, "SSH Connector 不可用", "ssh", false))};
    }
    auto rec = normalizeCanvasConnectorInstance(id, "ssh", alias, canvasConnectorPersistedInstance{});
    // The instance starts disabled and without auto-start. The caller's AutoStart is applied in
    // the second step, not here.
    rec.Enabled = false;
    rec.AutoStart = false;
    rec.Host = entry->DefaultHost;
    rec.Port = entry->DefaultPort;
    // The names fall back in a chain, so this line must come before the next: with alias "prod"
    // and both names blank, both become "prod".
    rec.ConnectionName = sshInstancesBlank(req.ConnectionName) ? alias : TrimSpace(req.ConnectionName);
    rec.DisplayName = sshInstancesBlank(req.DisplayName) ? rec.ConnectionName : TrimSpace(req.DisplayName);
    rec.MachineDescription = TrimSpace(req.MachineDescription);
    rec.AuthMode = sshInstancesBlank(req.AuthMode) ? std::string("private_key") : TrimSpace(req.AuthMode);
    rec.AccessLevel = normalizeCanvasSSHAccessLevel(req.AccessLevel);
    // A list that was not sent counts as empty, which grants no path, application or service below
    // full access.
    auto scopes = normalizeCanvasSSHScopes(req.AllowedPaths.value_or(std::vector<std::string>{}),
                                           req.AllowedApps.value_or(std::vector<std::string>{}),
                                           req.AllowedServices.value_or(std::vector<std::string>{}));
    if (!scopes) return {snapshotLocked(), Fail(scopes.error())};
    rec.AllowedPaths = std::move(scopes->paths);
    rec.AllowedApps = std::move(scopes->apps);
    rec.AllowedServices = std::move(scopes->services);
    // The descriptions are matched against the normalised paths, so `rec.AllowedPaths` must be set
    // before this call.
    auto descriptions = normalizeCanvasSSHPathDescriptions(
        rec.AllowedPaths, req.AllowedPathDescriptions.value_or(std::map<std::string, std::string>{}));
    if (!descriptions) return {snapshotLocked(), Fail(descriptions.error())};
    rec.AllowedPathDescriptions = std::move(*descriptions);
    if (auto st = addInstanceLocked(id, rec); !st) return {snapshotLocked(), Fail(st.error())};
    // Kept outside the block as the state to return to if the later save fails.
    created = rec;
  }
  notifyChanged();

  // Carries the normalised id and alias, so Configure addresses the record just created and not
  // the caller's spelling.
  CanvasConnectorConfigRequest next = req;
  next.ID = id;
  next.InstanceID = id;
  next.Alias = alias;
  // Any connection detail, a port other than 0 or a wish to clear the credential sends the request
  // through Configure, whose result is returned as it is. Otherwise the block below finishes the
  // job.
  if (!sshInstancesBlank(req.Host) || !sshInstancesBlank(req.Username) || !sshInstancesBlank(req.Password) || !sshInstancesBlank(req.PrivateKey) ||
      !sshInstancesBlank(req.PrivateKeyPath) || req.Port != 0 || req.ClearCredential) {
    return Configure(next);
  }
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(id);
    // The lock was released in between, so the instance may have been deleted meanwhile. That
    // counts as success, with nothing left to update.
    if (it == instances_.end()) return {snapshotLocked(), Ok()};
    it->second.AutoStart = req.AutoStart;
    if (!req.DisplayName.empty()) it->second.DisplayName = TrimSpace(req.DisplayName);
    if (!req.ConnectionName.empty()) it->second.ConnectionName = TrimSpace(req.ConnectionName);
    if (req.aiContextSent()) (void)updateAIContextLocked(id, req.AIContext);
    if (auto st = saveLocked(); !st) {
      // Puts back the record from the first step, so memory does not keep changes the caller is
      // told have failed. The instance itself stays registered.
      instances_[id] = created;
      return {snapshotLocked(), Fail(st.error())};
    }
  }
  notifyChanged();
  return {Snapshot(), Ok()};
}

// The order matters: take the operation lock, detach the instance and its client under `mu_`, then
// close the client, delete the credential and save. The operation lock is taken before `mu_` and
// never while holding it; keep to that order to avoid a deadlock.
CanvasConnectorOperationResult canvasConnectorManager::DeleteSSHInstance(std::string_view instanceID) {
  const std::string id = sshInstancesLowerID(instanceID);
  if (id.empty() || id == "ssh") return {Snapshot(), Fail("SSH 默认实例不能删除")};
  auto notFound = [&id] { return newCanvasConnectorError(code::kNotFound, "未找到 SSH Connector 实例", id, false); };
  auto isSSH = [this, &id] {
    auto it = instances_.find(id);
    return it != instances_.end() && sshInstancesLowerID(it->second.ConnectorID) == "ssh";
  };
  {
    // Answers for unknown ids without waiting for an operation in progress. The check is repeated
    // below because another deletion may finish during that wait.
    std::shared_lock lock(mu_);
    if (!isSSH()) return {snapshotLocked(), Fail(notFound())};
  }
  std::lock_guard operation(operationLock(id));
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  {
    std::unique_lock lock(mu_);
    if (!isSSH()) return {snapshotLocked(), Fail(notFound())};
    if (auto rt = runtimes_.find(id); rt != runtimes_.end()) {
      // Moved out before the entry is erased so that Close runs after `mu_` is released and does
      // not hold up other users of the manager.
      client = std::move(rt->second.Client);
      runtimes_.erase(rt);
    }
    manifests_.erase(id);
    instances_.erase(id);
  }
  if (client) (void)client->Close();
  // A failure here does not stop the deletion. The instance is already gone from memory, so the
  // save still runs and this error is reported at the end.
  Status credential = secureCredentials_->Delete(id);
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    saved = saveLocked();
  }
  notifyChanged();
  // When both steps fail, the save error is the one returned.
  if (!saved) return {Snapshot(), saved};
  return {Snapshot(), credential};
}

// Opens a session of its own and reports each stage in `Checks`. Failures come back in the
// result's `Error` and `Message`, not as a separate status. The operation lock keeps deletion and
// host-key confirmation of the same instance out while the test runs.
CanvasSSHConnectionTestResult canvasConnectorManager::TestSSHConnection(const CancelToken& cancel,
                                                                        std::string_view instanceID) {
  const auto started = std::chrono::steady_clock::now();
  CanvasSSHConnectionTestResult result;
  result.Message = "SSH 连接测试失败";
  const std::string id = sshInstancesLowerID(instanceID);
  auto qualifies = [this, &id]() -> std::optional<InstanceEntry> {
    auto found = instanceEntry(id);
    if (!found || sshInstancesLowerID(found->instance.ConnectorID) != "ssh" || found->entry.Transport != "native") {
      return std::nullopt;
    }
    return found;
  };
  if (id.empty() || !qualifies()) {
    result.Error = "该 Connector 不是 SSH 连接器";
    return result;
  }
  std::lock_guard operation(operationLock(id));
  // Looked up again because the instance may have changed or vanished while this call waited for
  // the lock.
  auto found = qualifies();
  if (!found) {
    result.Error = "该 Connector 不是 SSH 连接器";
    return result;
  }
  const canvasConnectorPersistedInstance instance = found->instance;
  result.Host = instance.Host;
  result.Port = instance.Port;
  result.Username = instance.Username;
  // A configuration or credential problem ends the test before any connection is tried and leaves
  // the runtime state as it was.
  if (auto st = validateCanvasSSHInstance(instance); !st) {
    result.Error = st.error().text();
    result.Checks.push_back({"configuration", false, result.Error});
    return result;
  }
  auto secret = secureCredentials_->Get(id);
  if (!secret) {
    result.Error = "无法读取 SSH 安全凭据: " + secret.error().text();
    result.Checks.push_back({"credential", false, result.Error});
    return result;
  }
  result.Checks.push_back({"configuration", true, "主机、端口、用户名与凭据已配置"});

  // Ties the caller's cancellation to the manager's own stop token, so shutting down the manager
  // also ends a running test.
  LinkedCancel link(cancel, stop_.get_token());
  canvasConnectorCallContext ctx{link.token().WithTimeout(kSSHTestTimeout), "", std::nullopt};
  auto session = sshProvider_(ctx, instance, *secret);
  // Counted from the start of the method, so it includes the wait for the operation lock and
  // reading the secret, but not the SFTP check that follows.
  result.LatencyMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  // Takes `mu_` itself, so call it without that lock and after `Message` and `Error` are set,
  // since the log line is built from them. A connected runtime keeps its state, so testing a live
  // instance does not mark it failed; the log entry is written either way.
  auto record = [&](const std::function<void(canvasConnectorRuntime&)>& notConnected) {
    std::unique_lock lock(mu_);
    if (auto rt = runtimes_.find(id); rt != runtimes_.end() && rt->second.State != state::kConnected) {
      notConnected(rt->second);
    }
    appendLogLocked(id, result.Error.empty() ? result.Message : result.Message + ": " + result.Error);
    (void)saveLocked();
  };

  if (!session) {
    const Error& err = session.error();
    std::string pending;
    // First contact: the server answered with a key nobody has confirmed. The port is therefore
    // reported as reachable, and the state becomes blocked rather than failed, because the user's
    // confirmation can resolve it. `Error` stays empty.
    if (auto fp = asCanvasSSHHostKeyTrustError(err)) {
      pending = *fp;
      result.TrustRequired = true;
      result.Fingerprint = *fp;
      result.Message = "请确认首次连接的 SSH 主机指纹";
      const std::string detail = "首次连接需要确认 SSH 主机指纹: " + *fp;
      result.Checks.push_back({"tcp", true, "服务器端口可达"});
      result.Checks.push_back({"host_key", false, detail});
      record([&](canvasConnectorRuntime& rt) {
        setCanvasConnectorRuntimeState(&rt, state::kBlocked, blocker::kHostKeyUntrusted, detail, "",
                                       code::kSSHHostTrustRequired);
      });
    } else if (auto mismatch = asCanvasSSHHostKeyMismatchError(err)) {
      // The key now presented, not the stored one, becomes the pending one. Accepting it still
      // takes a separate TrustSSHHost call.
      pending = mismatch->Actual;
      result.TrustRequired = true;
      result.Fingerprint = mismatch->Actual;
      result.Message = "检测到 SSH 主机指纹变化，连接已拒绝";
      result.Error = fmt::format("SSH 主机指纹已变化；已保存 {}，当前 {}。为防止中间人攻击，连接已拒绝",
                                 mismatch->Expected, mismatch->Actual);
      result.Checks.push_back({"host_key", false, result.Error});
      record([&](canvasConnectorRuntime& rt) {
        setCanvasConnectorRuntimeState(&rt, state::kFailed, blocker::kHostKeyChanged, result.Error, result.Error,
                                       code::kSSHHostKeyMismatch);
      });
    } else {
      result.Error = err.text();
      result.Checks.push_back({"connect", false, result.Error});
      const std::string code = classifyCanvasConnectorError(err, code::kConnectFailed).code;
      record([&](canvasConnectorRuntime& rt) {
        setCanvasConnectorRuntimeState(&rt, state::kFailed, blocker::kConnectionFailed, "SSH 连接测试失败",
                                       result.Error, code);
      });
    }
    if (!pending.empty()) {
      // The presented key waits for the user's confirmation, connected or not.
      std::unique_lock lock(mu_);
      // TrustSSHHost compares the user's confirmation with this value. Without a runtime entry
      // nothing is stored, and a confirmation is then refused.
      if (auto rt = runtimes_.find(id); rt != runtimes_.end()) rt->second.PendingFingerprint = pending;
    }
    notifyChanged();
    return result;
  }

  std::shared_ptr<canvasSSHSession> connection = std::move(*session);
  result.Fingerprint = connection->Fingerprint();
  result.ServerVersion = connection->ServerVersion();
  // An open session implies that the port, the host key and the login were all accepted, so the
  // three checks are recorded together.
  result.Checks.push_back({"tcp", true, "服务器端口可达"});
  result.Checks.push_back({"host_key", true, result.Fingerprint});
  result.Checks.push_back({"authentication", true, "SSH 认证成功"});
  // Resolving the working folder makes a real SFTP request. If it fails, the whole test fails even
  // though the login succeeded.
  if (auto cwd = connection->RealPath(ctx, "."); !cwd) {
    result.Error = "SFTP 检查失败: " + cwd.error().text();
    result.Checks.push_back({"sftp", false, result.Error});
    record([&](canvasConnectorRuntime& rt) {
      setCanvasConnectorRuntimeState(&rt, state::kFailed, blocker::kConnectionFailed, "SSH 连接测试失败", result.Error,
                                     code::kSSHSFTPUnavailable);
    });
  } else {
    result.Success = true;
    result.Message = "SSH 与 SFTP 连接测试成功";
    result.Checks.push_back({"sftp", true, "SFTP 子系统可用"});
    record([&](canvasConnectorRuntime& rt) {
      // Even a successful test leaves the instance disconnected, since its session is closed
      // below. This also replaces the state left by an earlier failed attempt.
      setCanvasConnectorRuntimeState(&rt, state::kDisconnected, "", "连接测试成功，可以连接并注册工具", "", "");
    });
  }
  // The test's connection never becomes the instance's session.
  (void)connection->Close();
  notifyChanged();
  return result;
}

// Accepts a host key in two parts: a test stores the presented fingerprint as pending, then this
// call must name the same one. It does not connect; the user tests or connects again afterwards.
CanvasConnectorOperationResult canvasConnectorManager::TrustSSHHost(std::string_view instanceID,
                                                                   std::string_view fingerprint) {
  const std::string id = sshInstancesLowerID(instanceID);
  auto isSSH = [this, &id] {
    auto it = instances_.find(id);
    return it != instances_.end() && sshInstancesLowerID(it->second.ConnectorID) == "ssh";
  };
  {
    std::shared_lock lock(mu_);
    if (id.empty() || !isSSH()) return {snapshotLocked(), Fail("未找到 SSH Connector")};
  }
  std::lock_guard operation(operationLock(id));
  {
    std::shared_lock lock(mu_);
    if (!isSSH()) {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 SSH Connector", id, false))};
    }
  }
  const std::string fp = TrimSpace(fingerprint);
  // "SHA256:" takes 7 characters, so at least 13 more must follow. This rejects obvious fragments;
  // the comparison with the pending value decides.
  if (!HasPrefix(fp, "SHA256:") || fp.size() < 20) return {Snapshot(), Fail("SSH 主机指纹格式无效")};
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    auto rt = runtimes_.find(id);
    // If a later test has met a different key, the older confirmation no longer matches and is
    // refused, so the user cannot approve a key other than the one on record.
    if (rt == runtimes_.end() || rt->second.PendingFingerprint != fp) {
      return {snapshotLocked(), Fail("待确认的 SSH 主机指纹不存在或已变化，请重新测试连接")};
    }
    // operator[] would insert an empty record for a missing id. DeleteSSHInstance takes the same
    // operation lock, so the instance confirmed above is still there.
    instances_[id].TrustedFingerprint = fp;
    // Any session opened before the change is given up, so the next one is made under the new
    // fingerprint. It is closed below, outside the lock.
    client = std::move(rt->second.Client);
    rt->second.Client.reset();
    rt->second.PendingFingerprint.clear();
    setCanvasConnectorRuntimeState(&rt->second, state::kDisconnected, "", "SSH 主机指纹已信任，请再次测试或连接", "", "");
    appendLogLocked(id, "用户已确认 SSH 主机指纹 " + fp);
    saved = saveLocked();
  }
  if (client) (void)client->Close();
  notifyChanged();
  // A failed save is reported only after the client is closed and listeners are notified. The new
  // fingerprint is already in memory by then.
  return {Snapshot(), saved};
}

}  // namespace quarnel::connectors
