// The compute family on the connector manager: its registration (resolvers, the runtime
// factory that discovers a server on connect, the logical provider), the publication of the
// logical instance, the reads of a job batch, and the server instances themselves (create,
// delete, connection test).
#include <fmt/format.h>

#include <chrono>

#include "base/json_exact.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_tools.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

namespace {

// Used in three ways below: as the id of the logical instance, as the ConnectorID that marks a
// record as a compute server, and as the prefix of server ids.
constexpr const char* kID = kComputeConnectorID;
constexpr const char* kNotPhysical = "该 Connector 不是物理 AI 算力实例";
constexpr const char* kTestFailed = "ComfyUI 连接测试失败";

// Instance ids are lower case because CreateComputeInstance builds them from a lower-cased alias.
// Ids from callers go through here first, so that one ending in "-GPU1 " finds the record ending
// in "-gpu1".
std::string computeInstancesLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// The stored form of a configuration, through the exact writer and reader so that workflow
// numbers keep their digits.
json storedComputeConfig(const CanvasComputeInstanceConfig& config) {
  // A text that cannot be read back becomes a JSON null, not an error, so callers have no failure
  // to handle.
  return ParseJSONExact(EncodeJSON(canvasComputeInstanceConfigToJSON(config), -1)).value_or(json());
}

}  // namespace

// ---- Records ----

ordered_json canvasComputeConnectionTestResultToJSON(const CanvasComputeConnectionTestResult& r) {
  ordered_json out = ordered_json::object();
  out["success"] = r.Success;
  out["message"] = r.Message;
  // Only the error is left out when empty. The other members are written for failed tests too, so
  // a reader can rely on their presence.
  if (!r.Error.empty()) out["error"] = r.Error;
  out["latencyMs"] = r.LatencyMS;
  out["discovery"] = canvasComputeDiscoveryToJSON(r.Discovery);
  out["templatesValid"] = r.TemplatesValid;
  return out;
}

ordered_json canvasComputeRecentRunToJSON(const CanvasComputeRecentRun& r) {
  ordered_json out = ordered_json::object();
  out["promptId"] = r.PromptID;
  if (!r.CreatedAt.empty()) out["createdAt"] = r.CreatedAt;
  out["nodeCount"] = r.NodeCount;
  out["title"] = r.Title;
  return out;
}

ordered_json canvasComputeImportResultToJSON(const CanvasComputeImportResult& r) {
  ordered_json out = ordered_json::object();
  out["template"] = canvasComputeTemplateToJSON(r.Template);
  return out;
}

// ---- Registration and the logical instance ----

void canvasConnectorManager::registerComputeConnector() {
  // One resolver serves both the connector id and the driver. It tells the cases apart by the
  // exact instance id: the logical instance gets the tools and a server gets an empty list, which
  // agrees with refreshComputeManifestLocked.
  auto resolver = [](const canvasConnectorPersistedInstance& instance) -> Result<CanvasConnectorToolList> {
    if (instance.InstanceID == kID) return canvasComputeStableTools();
    return CanvasConnectorToolList{};
  };
  nativeManifestResolvers_[kID] = resolver;
  nativeManifestResolvers_[kComputeDriver] = resolver;

  // For a server the factory builds a client, runs the discovery, stores its result in the
  // instance record and only then hands the client to a provider. A failure in between returns the
  // error and no provider. The logical instance needs no client and returns at once.
  nativeRuntimeFactories_[kComputeDriver] =
      [this](const canvasConnectorCallContext& ctx,
             const canvasConnectorPersistedInstance& instance) -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    const std::string id = computeInstancesLowerID(instance.InstanceID);
    if (instance.InstanceID == kID) return std::make_shared<canvasComputeProvider>(this, kID, nullptr, true);
    auto client = newComfyUIClient(ctx.cancel, *secureCredentials_, instance, canvasComputeEnv().clientOptions);
    if (!client) return Fail(client.error());
    auto discovery = (*client)->Discover(ctx.cancel);
    if (!discovery) return Fail(discovery.error());
    {
      // The lock is taken only after the network discovery, so a slow server does not hold up
      // other users of the manager. The record may have gone in the meantime, hence the new
      // lookup.
      std::unique_lock lock(mu_);
      auto it = instances_.find(id);
      if (it == instances_.end()) return Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", id, false));
      canvasConnectorPersistedInstance next = it->second;
      // Starts from the record as it is now and not from the `instance` argument, so template
      // bindings changed during the discovery are kept. A configuration that cannot be read or
      // cloned is replaced by an empty one.
      CanvasComputeInstanceConfig config =
          cloneCanvasComputeConfig(canvasComputeInstanceConfigFromJSON(next.ComputeConfig)).value_or(CanvasComputeInstanceConfig{});
      config.Discovery = *discovery;
      next.ComputeConfig = storedComputeConfig(config);
      // Copied before the record is overwritten, so that a failed save can put it back and memory
      // does not run ahead of the state file.
      const canvasConnectorPersistedInstance previous = it->second;
      it->second = std::move(next);
      if (auto st = saveLocked(); !st) {
        it->second = previous;
        return Fail(st.error());
      }
    }
    return std::make_shared<canvasComputeProvider>(this, id, std::move(*client), false);
  };

  computeRoute_.provider = [this]() -> std::shared_ptr<canvasConnectorRuntimeClient> {
    return std::make_shared<canvasComputeProvider>(this, kID, nullptr, true);
  };
}

// The caller holds mu_ exclusively and saves afterwards, since nothing is written to disk here. It
// runs after a server is removed or its record changes, and again after a rollback, so that the
// manifests follow instances_.
void canvasConnectorManager::refreshComputeManifestLocked() {
  // 1. The logical instance is always enabled.
  instances_[kID].Enabled = true;
  // Its live record exists before the manifest is stored, so that it receives the tools.
  auto rt = runtimes_.find(kID);
  // The iterator is used again after the manifest calls, so those calls must not remove this
  // runtime record.
  if (rt == runtimes_.end()) rt = runtimes_.emplace(kID, canvasConnectorRuntime{}).first;
  // 2.
  replaceToolManifestLocked(kID, kComputeConnectorVersion, canvasComputeStableTools());
  // 3. Servers publish nothing of their own.
  for (const auto& [id, instance] : instances_) {
    // Skips the logical instance, which has just received its tools, and the records of other
    // connectors. The loop walks instances_ itself, so the call in its body must not add or remove
    // instances.
    if (id == kID || computeInstancesLowerID(instance.ConnectorID) != kID) continue;
    replaceToolManifestLocked(id, kComputeConnectorVersion, {});
  }
  // 4.
  rt->second.Client = std::make_shared<canvasComputeProvider>(this, kID, nullptr, true);
  rt->second.Operation.clear();
  setCanvasConnectorRuntimeState(&rt->second, state::kConnected, "", "ComfyUI JSON 模板通用工具已就绪", "", "");
}

// Returns the jobs in the order of the ids, and true when at least one is still queued or running.
// One unknown id fails the whole batch, and an empty list gives no jobs and false. Three jobs of
// which one is queued give three entries and true.
Result<std::pair<std::vector<CanvasConnectorJob>, bool>> canvasConnectorManager::computeJobsForBatch(
    std::string_view canvasID, const std::vector<std::string>& jobIDs) const {
  std::pair<std::vector<CanvasConnectorJob>, bool> out{{}, false};
  for (const auto& id : jobIDs) {
    auto job = jobs().Get(kID, canvasID, id);
    if (!job) {
      return Fail(newCanvasConnectorError(code::kJobNotFound, "批量任务中的 AI 算力任务不存在: " + id, kID, true));
    }
    // The state has to be read before the next line moves the job away.
    if (job->State == jobstate::kQueued || job->State == jobstate::kRunning) out.second = true;
    out.first.push_back(std::move(*job));
  }
  return out;
}

// ---- Server instances ----

CanvasConnectorOperationResult canvasConnectorManager::CreateComputeInstance(const CanvasConnectorConfigRequest& req) {
  // Checks that need no shared state come before the lock. Returns made while mu_ is held use
  // snapshotLocked, the others use Snapshot.
  if (auto st = validateCanvasMachineIdentity(req.DisplayName, req.MachineDescription); !st) {
    return {Snapshot(), Fail(st.error())};
  }
  // Normalised once, so that the validation, the reserved name check, the id and the stored alias
  // all see the same text.
  const std::string alias = ToLower(TrimSpace(req.Alias));
  if (auto st = validateCanvasConnectorAlias(alias); !st) return {Snapshot(), Fail(st.error())};
  if (alias == "default") {
    return {Snapshot(),
            Fail(newCanvasConnectorError(code::kAliasConflict, "AI 算力实例 alias 不能使用 default", kID, false))};
  }
  const std::string id = std::string(kID) + "-" + alias;
  {
    // The duplicate check and the insertion share one hold of the lock. Otherwise two requests
    // with the same alias could both pass the check.
    std::unique_lock lock(mu_);
    if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
    if (instances_.contains(id)) {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kAliasConflict, "AI 算力实例 alias 已存在", id, false))};
    }
    auto entry = catalogByIDLocked(kID);
    if (!entry || entry->InstanceMode != "multiple") {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kNotFound, "AI 算力 Connector 不可用", id, false))};
    }
    // An empty record supplies the normalised defaults, and the fields set below override them.
    auto rec = normalizeCanvasConnectorInstance(id, kID, alias, canvasConnectorPersistedInstance{});
    rec.InstanceID = id;
    rec.ConnectorID = kID;
    rec.Alias = alias;
    const std::string display = TrimSpace(req.DisplayName);
    // A blank display name falls back to the alias, so alias "gpu1" without a name is shown as
    // "gpu1".
    rec.DisplayName = display.empty() ? alias : display;
    rec.ConnectionName = rec.DisplayName;
    rec.MachineDescription = TrimSpace(req.MachineDescription);
    // A new server starts disabled. A successful TestComputeConnection enables it.
    rec.Enabled = false;
    rec.AutoStart = req.AutoStart;
    rec.ComputeConfig = storedComputeConfig(CanvasComputeInstanceConfig{});
    if (auto st = addInstanceLocked(id, rec); !st) return {snapshotLocked(), Fail(st.error())};
  }
  notifyChanged();
  // Without an address the record is complete for now and can be configured later. With one, the
  // request goes on to Configure under the normalised id and alias, after mu_ has been released.
  // If Configure fails, its error is returned and the new record is not removed here.
  if (TrimSpace(req.ServerURL).empty()) return {Snapshot(), Ok()};
  CanvasConnectorConfigRequest next = req;
  next.ID = id;
  next.InstanceID = id;
  next.ConnectorID = kID;
  next.Alias = alias;
  return Configure(next);
}

CanvasConnectorOperationResult canvasConnectorManager::DeleteComputeInstance(std::string_view instanceID) {
  const std::string id = computeInstancesLowerID(instanceID);
  if (id.empty() || id == kID) return {Snapshot(), Fail("AI 算力逻辑连接器不能删除")};
  // The operation lock of the instance is taken before mu_, in the same order as in
  // TestComputeConnection. Reversing it in one place could deadlock the two.
  std::lock_guard operation(operationLock(id));
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    auto inst = instances_.find(id);
    // The connector check keeps this method from deleting an instance that belongs to another
    // connector.
    if (inst == instances_.end() || computeInstancesLowerID(inst->second.ConnectorID) != kID) {
      return {snapshotLocked(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 AI 算力实例", id, false))};
    }
    // Unfinished jobs name their server in their metadata, and recovery needs that server to build
    // a client, so the server must outlast them.
    if (jobs().HasActiveProvider(id)) {
      return {snapshotLocked(), Fail(newCanvasConnectorError("COMPUTE_INSTANCE_IN_USE",
                                                             "该服务器仍有正在运行或恢复中的任务，暂不能删除", kID, true))};
    }
    if (auto rt = runtimes_.find(id); rt != runtimes_.end()) {
      // The client is moved out so that it can be closed after mu_ is released, and a slow close
      // does not block the manager.
      client = std::move(rt->second.Client);
      runtimes_.erase(rt);
    }
    manifests_.erase(id);
    // The erase comes before the refresh, which would otherwise give the deleted server a manifest
    // again. The save comes last, so that it sees the final state.
    instances_.erase(inst);
    refreshComputeManifestLocked();
    saved = saveLocked();
  }
  if (client) (void)client->Close();
  // The credential goes only once the state file no longer names the server: after a failed
  // save the next start brings the server back from the old file, and it keeps its token.
  Status credential = saved ? secureCredentials_->Delete(id) : Ok();
  notifyChanged();
  // The credential status is Ok when the deletion was skipped, so the save error has to be
  // returned first.
  if (!saved) return {Snapshot(), saved};
  return {Snapshot(), credential};
}

CanvasComputeConnectionTestResult canvasConnectorManager::TestComputeConnection(const CancelToken& cancel,
                                                                                std::string_view instanceID) {
  // The clock starts before the checks, so the latency covers the wait for the operation lock and
  // the creation of the client as well as the discovery.
  const auto started = std::chrono::steady_clock::now();
  CanvasComputeConnectionTestResult result;
  // The result starts out as a failure. Early returns only add the error, and the success members
  // are filled at the very end.
  result.Message = kTestFailed;
  const std::string id = computeInstancesLowerID(instanceID);
  // Returns a copy made under a shared lock, so the caller can go on using the record without
  // holding mu_.
  auto physical = [this, &id]() -> std::optional<canvasConnectorPersistedInstance> {
    if (id.empty() || id == kID) return std::nullopt;
    std::shared_lock lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end() || computeInstancesLowerID(it->second.ConnectorID) != kID) return std::nullopt;
    return it->second;
  };
  if (!physical()) {
    result.Error = kNotPhysical;
    return result;
  }
  std::lock_guard operation(operationLock(id));
  // Looked up a second time because the server may have been deleted while this call waited for
  // the operation lock.
  auto instance = physical();
  if (!instance) {
    result.Error = kNotPhysical;
    return result;
  }
  // Either the caller's cancellation or the manager's stop ends the discovery.
  LinkedCancel link(cancel, stop_.get_token());
  auto client = newComfyUIClient(link.token(), *secureCredentials_, *instance, canvasComputeEnv().clientOptions);
  if (!client) {
    result.Error = client.error().text();
    return result;
  }
  auto discovery = (*client)->Discover(link.token());
  result.LatencyMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!discovery) {
    result.Error = discovery.error().text();
    return result;
  }

  int valid = 0;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end() || computeInstancesLowerID(it->second.ConnectorID) != kID) {
      result.Error = kNotPhysical;
      return result;
    }
    const canvasConnectorPersistedInstance previous = it->second;
    canvasConnectorPersistedInstance next = previous;
    CanvasComputeInstanceConfig config =
        cloneCanvasComputeConfig(canvasComputeInstanceConfigFromJSON(next.ComputeConfig)).value_or(CanvasComputeInstanceConfig{});
    config.Discovery = *discovery;
    // Invalid templates lower the count but do not fail the test: three bindings with one invalid
    // give 2.
    for (const auto& [templateID, t] : config.Bindings) {
      if (validateCanvasComputeTemplate(t)) ++valid;
    }
    next.ComputeConfig = storedComputeConfig(config);
    next.Enabled = true;
    it->second = std::move(next);
    refreshComputeManifestLocked();
    appendLogLocked(id, fmt::format("ComfyUI 连接测试成功：{} 个设备，{} 个节点", discovery->Devices.size(),
                                    discovery->NodeTypes.size()));
    if (auto st = saveLocked(); !st) {
      // After a failed save the old record returns and the manifests are rebuilt from it, so a
      // server that was disabled before the test is disabled again.
      instances_[id] = previous;
      refreshComputeManifestLocked();
      result.Error = "保存 ComfyUI 发现结果失败";
      return result;
    }
  }
  result.Success = true;
  result.Message = "ComfyUI 连接成功";
  result.Discovery = *discovery;
  result.TemplatesValid = valid;
  notifyChanged();
  return result;
}

}  // namespace quarnel::connectors
