// Workflow templates of a compute server (save, enable or disable, delete) and the
// successful runs of its history that the user may turn into templates.
#include <algorithm>

#include "base/ids.h"
#include "base/json_exact.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/compute/comfyui_history.h"
#include "connectors/compute/compute_tools.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComputeTemplatesID = kComputeConnectorID;
constexpr size_t kMaxTemplateIDBytes = 128;
// The limits count bytes, not characters: 240 bytes hold 80 Chinese characters at three UTF-8
// bytes each.
constexpr size_t kMaxTemplateNameBytes = 240;
constexpr size_t kMaxTemplateDescriptionBytes = 8000;
constexpr int kDefaultRecentRuns = 20;
constexpr int kMaxRecentRuns = 50;
constexpr size_t kMaxPromptIDBytes = 256;
constexpr const char* kServerNotFound = "未找到算力服务器";
constexpr const char* kTemplateNotFound = "未找到工作流模板";

std::string computeTemplatesLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// Goes through text because the converter yields ordered_json while the instance record keeps
// plain json; the exact parser keeps numbers as written.
json computeTemplatesStoredComputeConfig(const CanvasComputeInstanceConfig& config) {
  return ParseJSONExact(EncodeJSON(canvasComputeInstanceConfigToJSON(config), -1)).value_or(json());
}

bool validPromptID(std::string_view id) {
  if (id.empty() || id.size() > kMaxPromptIDBytes) return false;
  if (id.find_first_of("\r\n/?#\\") != std::string_view::npos) return false;
  // Two dots are refused anywhere in the id, so "a..b" fails as well as "..".
  return id.find("..") == std::string_view::npos;
}

}  // namespace

bool validCanvasComputeTemplateID(std::string_view id) {
  if (id.empty() || id.size() > kMaxTemplateIDBytes) return false;
  if (TrimSpace(id) != id) return false;
  // The explicit length 5 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return id.find_first_of(std::string_view("/\\\r\n\0", 5)) == std::string_view::npos;
}

// ---- Template mutators ----

// The compute server instance of the id (connected or not); none for the logical instance,
// another connector's instance or an unknown id. mu_ held.
static canvasConnectorPersistedInstance* computeServerLocked(std::map<std::string, canvasConnectorPersistedInstance>& instances,
                                                             const std::string& id) {
  if (id.empty() || id == kComputeTemplatesID) return nullptr;
  auto it = instances.find(id);
  if (it == instances.end() || computeTemplatesLowerID(it->second.ConnectorID) != kComputeTemplatesID) return nullptr;
  // Points into the map itself, so it may be used only while mu_ stays held and the entry is not
  // erased.
  return &it->second;
}

// Common path of the three template mutators: find the server, run the change on a copy of its
// configuration, store and save it, all under one hold of mu_ so that concurrent edits cannot
// overwrite each other. The callback runs with mu_ held, so it must stay short and must not call
// manager methods that take the lock. Its error ends the operation before anything is stored.
CanvasConnectorOperationResult canvasConnectorManager::changeComputeConfig(
    const std::string& id, const char* notFound, const std::function<Status(CanvasComputeInstanceConfig&)>& change) {
  Status saved = Ok();
  {
    std::unique_lock lock(mu_);
    canvasConnectorPersistedInstance* server = computeServerLocked(instances_, id);
    if (server == nullptr) return {snapshotLocked(), Fail(notFound)};
    CanvasComputeInstanceConfig config =
        cloneCanvasComputeConfig(canvasComputeInstanceConfigFromJSON(server->ComputeConfig)).value_or(CanvasComputeInstanceConfig{});
    if (auto st = change(config); !st) return {snapshotLocked(), std::move(st)};
    // Taken before the first write, so a failed save can put the whole record back.
    const canvasConnectorPersistedInstance previous = *server;
    server->ComputeConfig = computeTemplatesStoredComputeConfig(config);
    // The manifest follows the instance records, so it is refreshed after the change and again
    // after a rollback.
    refreshComputeManifestLocked();
    saved = saveLocked();
    if (!saved) {
      instances_[id] = previous;
      refreshComputeManifestLocked();
    }
  }
  // Reached after mu_ is released, and also when the save failed and was rolled back; the early
  // returns above skip it.
  notifyChanged();
  return {Snapshot(), saved};
}

// Adds a template or replaces the one with the same id as a whole, including its Enabled flag. All
// checks run before changeComputeConfig takes the lock.
CanvasConnectorOperationResult canvasConnectorManager::SaveComputeTemplate(std::string_view serverID,
                                                                           const CanvasComputeTemplate& tmpl) {
  const std::string id = computeTemplatesLowerID(serverID);
  CanvasComputeTemplate t = tmpl;
  t.Name = TrimSpace(t.Name);
  t.Description = TrimSpace(t.Description);
  // Only an empty id gets a generated one; a given id is kept as it is and must pass the id rule
  // below.
  if (t.ID.empty()) {
    // No fallback id: a fixed one would make every template saved meanwhile collide.
    auto made = randomID("template");
    if (!made) return {Snapshot(), Fail(made.error())};
    t.ID = *made;
  }
  if (!validCanvasComputeTemplateID(t.ID) || t.Name.empty() || t.Name.size() > kMaxTemplateNameBytes ||
      t.Description.size() > kMaxTemplateDescriptionBytes) {
    return {Snapshot(), Fail(newCanvasConnectorError("COMPUTE_TEMPLATE_INVALID", "模板名称、说明或 ID 无效", kComputeTemplatesID, false))};
  }
  if (auto st = validateCanvasComputeTemplate(t); !st) return {Snapshot(), Fail(st.error())};
  auto workflow = canvasComputeWorkflowObject(t.Workflow);
  if (!workflow) return {Snapshot(), Fail(workflow.error())};
  // Stores the decoded form of the compact text, not the caller's value, so what is kept is what
  // passed the size limit.
  t.Workflow = std::move(workflow->object);
  t.UpdatedAt = FormatRFC3339Nano(SystemClock().Now());

  // Capturing t by reference is fine because changeComputeConfig runs the callback before it
  // returns.
  return changeComputeConfig(id, kServerNotFound, [&](CanvasComputeInstanceConfig& config) {
    config.Bindings[t.ID] = t;
    return Ok();
  });
}

CanvasConnectorOperationResult canvasConnectorManager::SetComputeTemplateEnabled(std::string_view serverID,
                                                                                 std::string_view templateID,
                                                                                 bool enabled) {
  const std::string id = computeTemplatesLowerID(serverID);
  const std::string key(templateID);
  // An unknown server is reported as a missing template here, unlike in SaveComputeTemplate.
  return changeComputeConfig(id, kTemplateNotFound, [&](CanvasComputeInstanceConfig& config) -> Status {
    auto it = config.Bindings.find(key);
    if (it == config.Bindings.end()) return Fail(kTemplateNotFound);
    // Only enabling checks the workflow again, so a stored template that no longer meets the rules
    // can still be switched off.
    if (enabled) {
      if (auto st = validateCanvasComputeTemplate(it->second); !st) return Fail(st.error());
    }
    it->second.Enabled = enabled;
    it->second.UpdatedAt = FormatRFC3339Nano(SystemClock().Now());
    return Ok();
  });
}

CanvasConnectorOperationResult canvasConnectorManager::DeleteComputeTemplate(std::string_view serverID,
                                                                             std::string_view templateID) {
  const std::string id = computeTemplatesLowerID(serverID);
  const std::string key(templateID);
  return changeComputeConfig(id, kTemplateNotFound, [&](CanvasComputeInstanceConfig& config) -> Status {
    // Deleting an unknown id is an error, so a second delete of the same template fails and saves
    // nothing.
    if (config.Bindings.erase(key) == 0) return Fail(kTemplateNotFound);
    return Ok();
  });
}

// ---- Recent runs ----

Result<std::vector<CanvasComputeRecentRun>> canvasConnectorManager::ListComputeRecentRuns(const CancelToken& cancel,
                                                                                         std::string_view serverID,
                                                                                         int limit) {
  auto client = computeClientForInstance(*this, cancel, serverID);
  if (!client) return Fail(client.error());
  // Out-of-range limits fall back to the default instead of the nearest bound: 0 and 51 both
  // become 20.
  if (limit < 1 || limit > kMaxRecentRuns) limit = kDefaultRecentRuns;
  auto history = (*client)->listHistory(cancel, limit);
  if (!history) {
    return Fail(canvasComputeRemoteError("COMPUTE_HISTORY_UNAVAILABLE", "无法读取 ComfyUI 最近运行记录", history.error()));
  }
  std::vector<CanvasComputeRecentRun> runs;
  for (const auto& [promptID, record] : *history) {
    // Runs that failed, carry no workflow or break the API-format rules are skipped silently. The
    // limit was already applied to the request, so 20 records with 5 failed runs give at most 15
    // entries.
    if (!canvasComputeHistorySucceeded(record)) continue;
    auto workflow = canvasComputeHistoryWorkflow(record);
    if (!workflow || !validateCanvasComputeWorkflow(*workflow)) continue;
    auto object = canvasComputeWorkflowObject(*workflow);
    if (!object) continue;
    // In the API format each top-level member is one node, so the object's size is the node count.
    runs.push_back({promptID, canvasComputeHistoryCreatedAt(record), static_cast<int>(object->object.size()),
                    "ComfyUI 工作流"});
  }
  // Newest first; equal times are ordered by descending prompt id, which keeps the result
  // repeatable although std::sort is not stable.
  std::sort(runs.begin(), runs.end(), [](const CanvasComputeRecentRun& a, const CanvasComputeRecentRun& b) {
    const auto ka = rfc3339OrderKey(a.CreatedAt);
    const auto kb = rfc3339OrderKey(b.CreatedAt);
    if (ka != kb) return ka > kb;
    return a.PromptID > b.PromptID;
  });
  // Holds the limit even if the server answers with more records than requested.
  if (runs.size() > static_cast<size_t>(limit)) runs.resize(static_cast<size_t>(limit));
  return runs;
}

// Prepares a template from one finished run without storing it; the caller gets it back and can
// pass it to SaveComputeTemplate. The prompt id is checked before a client is made, so a malformed
// one causes no request.
Result<CanvasComputeImportResult> canvasConnectorManager::ImportComputeRecentRun(const CancelToken& cancel,
                                                                                 std::string_view serverID,
                                                                                 std::string_view promptID) {
  if (!validPromptID(promptID)) return Fail("运行记录标识无效");
  auto client = computeClientForInstance(*this, cancel, serverID);
  if (!client) return Fail(client.error());
  auto history = (*client)->historyRecord(cancel, promptID);
  if (!history) return Fail(history.error());
  // The answer is keyed by prompt id, so a missing key means the server has no such record; that
  // and an unsuccessful run give the same message.
  auto it = history->find(std::string(promptID));
  if (it == history->end() || !canvasComputeHistorySucceeded(it->second)) return Fail("运行记录不存在或尚未成功完成");
  auto workflow = canvasComputeHistoryWorkflow(it->second);
  if (!workflow) return Fail("运行记录没有 API 工作流");
  if (auto st = validateCanvasComputeWorkflow(*workflow); !st) return Fail(st.error());
  auto object = canvasComputeWorkflowObject(*workflow);
  if (!object) return Fail(object.error());
  auto id = randomID("template");
  if (!id) return Fail(id.error());
  CanvasComputeImportResult out;
  out.Template.ID = *id;
  out.Template.Name = "ComfyUI 工作流";
  out.Template.Description = "从 ComfyUI 成功运行中导入。";
  // Starts disabled, so an imported workflow is not usable until it has been saved and enabled.
  // UpdatedAt stays empty because saving sets it.
  out.Template.Enabled = false;
  out.Template.Workflow = std::move(object->object);
  return out;
}

}  // namespace quarnel::connectors
