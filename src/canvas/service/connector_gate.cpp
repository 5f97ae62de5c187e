// The gate every connector call of an agent passes, the catalogue of routed tools and the
// connectors block of the work context.
#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"
#include "base/ids.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/connector_gate.h"
#include "canvas/mcp/activity_hint.h"
#include "canvas/mcp/tools.h"
#include "canvas_tools/filesystem_root.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_gate.h"

namespace quarnel::canvas {

namespace cx = connectors;

// Decides whether an agent's connector call may run, runs it, and describes the available
// connectors to agents. A call passes manager, access and receipt checks, is resolved to a routed
// tool, gets its project context if the connector needs one, and waits for approval unless
// AutoApprove is set. The order matters: cheap refusals come before connecting, and the user is
// asked after all other checks. The catalogue and the work context read the same manager without
// calling tools; the work context is kept in connectorWorkContext_ until its inputs change.
Result<json> CanvasConnectorGate::callConnectorToolWithRequest(const cx::canvasConnectorCallContext& ctx,
                                                               const mcp::ToolCallContext* request,
                                                               std::string_view instanceID, std::string_view toolName,
                                                               std::string_view arguments,
                                                               std::string_view workspaceRoot) {
  const std::string id = ToLower(TrimSpace(instanceID));
  const std::string name = TrimSpace(toolName);
  // 1.
  cx::canvasConnectorManager* m = canvas_.connectorManager();
  if (m == nullptr) {
    return Fail(cx::newCanvasConnectorError(cx::code::kNotAvailable, "Connector Manager 尚未初始化", id, false));
  }
  // 2.
  if (!canvas_.connectorFullAccess()) {
    return Fail(cx::newCanvasConnectorError(cx::code::kFullAccessRequired,
                                            "Connector 调用需要已确认的 Canvas Full Access", id, true));
  }
  // 3.
  m->recoverComputeJobs();
  // 4. Compute servers are reached through the logical "compute" instance only.
  if (auto found = m->instanceEntry(id); found && found->entry.ID == "compute" && id != "compute") {
    // Reported as not found, the same as an unknown instance, so an agent naming a server directly
    // learns nothing of its existence.
    return Fail(cx::newCanvasConnectorError(cx::code::kNotFound, "未找到 Connector 实例", id, false));
  }
  // 5.
  std::string receipt;
  // A receipt tied to the MCP request takes precedence; the one carried in the call context is
  // used when the request has none.
  if (request != nullptr) receipt = connectorContextReceipt(request, id);
  if (receipt.empty()) receipt = cx::canvasConnectorContextReceiptFrom(ctx);
  // Checked before any connection is made, so a call with an unacceptable receipt does not start a
  // connector.
  if (auto st = m->CheckContextReceipt(id, receipt); !st) return Fail(st.error());
  // 6.
  auto route = m->resolveCallTool(id, name);
  if (!route) {
    // A tool may be unresolved because its connector is not connected yet. One connection attempt
    // is made, then the lookup is repeated once; a second miss is final.
    auto connected = m->Connect(ctx, id);
    if (!connected.status) return Fail(connected.status.error());
    route = m->resolveCallTool(id, name);
    if (!route) {
      return Fail(cx::newCanvasConnectorError(cx::code::kToolNotFound,
                                              "Connector 工具不存在、未启用或当前权限不允许调用", id, true));
    }
  }
  // Routing may lead to another connector id than the one asked for, for instance from a logical
  // instance to a concrete one. From here on the resolved id is used, and the receipt must hold
  // for it too.
  const std::string resolved = route->tool.ConnectorID;
  // 7.
  if (auto st = m->CheckContextReceipt(resolved, receipt); !st) return Fail(st.error());
  // 8.
  bool autoApprove = false;
  {
    // The setting is copied and the state lock released at once; holding it through an approval
    // wait of up to 300 s would block writers of the Canvas state.
    std::shared_lock lock(canvas_.core().stateMutex());
    autoApprove = canvas_.core().configLocked().AutoApprove;
  }
  // 9.
  cx::canvasConnectorCallContext callCtx = ctx;
  // Settled before the approval, so the user is not asked about a call that would then fail for
  // lack of a project.
  if (m->RequiresProject(resolved)) {
    auto project = connectorProjectContext(workspaceRoot);
    if (!project) {
      return Fail(cx::newCanvasConnectorError(cx::code::kCanvasProjectRequired, "当前没有打开可写的 Canvas 项目",
                                              resolved, true, project.error()));
    }
    // The approval and the call below both use this extended context; connectors without a project
    // requirement get the caller's context as it came.
    callCtx = cx::withCanvasConnectorToolCallContext(std::move(callCtx), std::move(*project));
  }
  // 10. The decision and the outcome go into the tool-call log beside the MCP tool calls.
  if (!autoApprove) {
    if (auto st = awaitConnectorApproval(callCtx, arguments, resolved, route->tool.Upstream, route->tool.Public); !st) {
      // Timeouts and cancellations arrive here as well as rejections, and all are logged as
      // "denied" with the specific reason in the error.
      canvas_.callRecord().recordConnectorCallStep(request, resolved, route->tool.Upstream, "denied", &st.error());
      return Fail(cx::newCanvasConnectorError(cx::code::kApprovalRequired, st.error().text(), resolved, true,
                                              st.error()));
    }
    // Logged after a real approval; an automatically approved call has no such step. An approved
    // call that succeeds therefore leaves two entries, "approved" and then "ok".
    canvas_.callRecord().recordConnectorCallStep(request, resolved, route->tool.Upstream, "approved", nullptr);
  }
  // 11.
  auto result = m->callWithReceipt(callCtx, resolved, route->tool.Upstream, receipt, arguments);
  // The outcome is recorded for failures too, before the result goes back unchanged.
  canvas_.callRecord().recordConnectorCallStep(request, resolved, route->tool.Upstream, result ? "ok" : "error",
                                               result ? nullptr : &result.error());
  return result;
}

// A non-blank workspaceRoot wins over the project open in the Canvas. Both sources end in the same
// checks below, which run on the local copy after the state lock is released.
Result<cx::CanvasConnectorToolCallContext> CanvasConnectorGate::connectorProjectContext(
    std::string_view workspaceRoot) {
  cx::CanvasConnectorToolCallContext project;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    if (std::string root = TrimSpace(workspaceRoot); !root.empty()) {
      auto valid = cx::validateExternalConnectorWorkspaceRoot(root);
      if (!valid) return Fail(valid.error());
      // An external workspace has no Canvas project behind it, so both ids are this fixed text;
      // the name is the last path element, such as "demo" for /work/demo.
      project.CanvasID = "agent-workspace";
      project.ProjectID = "agent-workspace";
      project.ProjectName = path::Base(*valid);
      project.ProjectRoot = *valid;
    } else {
      auto current = canvas_.currentFilesystemProjectLocked("");
      if (!current) return Fail(current.error());
      project.CanvasID = current->id;
      project.ProjectID = current->id;
      project.ProjectName = current->name;
      project.ProjectRoot = current->rootPath;
    }
  }
  // Matters for the Canvas project, since the workspace branch always sets an id.
  if (TrimSpace(project.ProjectID).empty()) return Fail("当前项目没有 ID");
  if (TrimSpace(project.ProjectRoot).empty()) return Fail("当前项目没有工作目录");
  // A root such as / would make the whole volume the connector's project directory.
  if (canvas_tools::isFilesystemVolumeRoot(project.ProjectRoot)) {
    return Fail(fmt::format("项目工作目录不能是文件系统根目录: {}", project.ProjectRoot));
  }
  return project;
}

// A blank pattern lists all routed tools under the cx_ prefix; an invalid one is an error, not an
// empty list. A valid pattern that matches nothing gives an empty array.
Result<std::pair<json, uint64_t>> CanvasConnectorGate::connectorToolCatalog(std::string_view pattern) const {
  if (!canvas_.connectorManager()) return Fail("Connector Manager 不可用");
  std::string p = TrimSpace(pattern);
  if (p.empty()) p = "cx_*";
  if (!cx::canvasConnectorToolPatternValid(p)) return Fail("工具匹配模式无效；使用 cx_ 前缀和可选的末尾 *");
  json entries = json::array();
  for (const auto& tool : canvas_.connectorManager()->RoutedTools()) {
    if (!cx::canvasConnectorToolNameMatch(p, tool.Public)) continue;
    // The defaults keep all four keys present in each entry, even when the tool definition lacks a
    // description or schema.
    json entry = {{"name", tool.Public}, {"connectorId", tool.ConnectorID}, {"description", ""},
                  {"inputSchema", nullptr}};
    if (tool.Tool.is_object()) {
      // A description that is not a string is ignored and the empty default stays, while the
      // schema is copied whatever its type.
      if (auto d = tool.Tool.find("description"); d != tool.Tool.end() && d->is_string()) entry["description"] = *d;
      if (auto s = tool.Tool.find("inputSchema"); s != tool.Tool.end()) entry["inputSchema"] = *s;
    }
    entries.push_back(std::move(entry));
  }
  return std::make_pair(std::move(entries), connectorManifestVersion());
}

// The caller must hold the Canvas state lock, as the configuration and access reads here rely on
// it. The two inner mutexes are taken for short reads and the final store, not while the block is
// being built.
json CanvasConnectorGate::connectorWorkContextLocked() const {
  // Read once, so both version keys and the cached block carry the same number even if tools are
  // republished meanwhile.
  const uint64_t version = connectorManifestVersion();
  if (!canvas_.connectorManager()) {
    return {{"available", false},
            {"items", json::array()},
            {"toolManifestVersion", version},
            {"connectorToolManifestVersion", version}};
  }
  const std::string canvasPermission = cx::canvasConnectorCanvasPermission(canvas_.core().configLocked().PermissionLevel);
  const bool fullAccess = canvas_.currentCanvasFullAccessActiveLocked();
  std::shared_ptr<const connectorWorkContextBlock> cached;
  {
    std::lock_guard lock(connectorWorkContextMu_);
    // Copying the pointer is enough: a stored block is const, and a replacement swaps the pointer
    // without touching the old block.
    cached = connectorWorkContext_;
  }
  // The block as made before, while the connectors' state, what the machine answered, the
  // manifest version and the Canvas permission are all as they were then.
  if (cached && cached->generation == canvas_.connectorManager()->stateGeneration() &&
      cached->manifestVersion == version && cached->canvasPermission == canvasPermission &&
      cached->fullAccess == fullAccess &&
      canvas_.connectorManager()->machineProbesHold(cached->probes)) {
    // The machine probes are the last condition, so they are checked again only when the plain
    // comparisons have all matched.
    return cached->summary;
  }

  cx::canvasConnectorManager::TracedSnapshot traced = canvas_.connectorManager()->tracedSnapshot();
  const cx::CanvasConnectorSnapshot& snapshot = traced.snapshot;
  json items = json::array();
  for (const auto& item : snapshot.Items) {
    // Compute servers and cloud services are reached through their logical instances.
    if (item.ConnectorID == "compute" && item.ID != "compute") continue;
    if (item.ConnectorID == "cloudmodels" && item.ID != "cloudmodels") continue;
    const std::string permission = cx::canvasConnectorPermission(item);
    // Without full access the effective permission is "blocked", while the connector's own
    // permission is still passed along beside it.
    json summary = cx::safeConnectorSummaryWithPermission(canvasPermission, permission,
                                                          fullAccess ? permission : "blocked", item, &snapshot);
    if (item.ConnectorID == "cloudmodels") summary["summary"]["services"] = cx::cloudServiceAgentRoutes(snapshot);
    items.push_back(std::move(summary));
  }
  auto block = std::make_shared<connectorWorkContextBlock>();
  // Taken from the traced snapshot, not read again: if the state moves from 7 to 8 during the
  // build, the block is stored as 7 and the next call rebuilds it.
  block->generation = traced.generation;
  block->probes = std::move(traced.probes);
  block->manifestVersion = version;
  block->canvasPermission = canvasPermission;
  block->fullAccess = fullAccess;
  block->summary = {{"available", true},
                    {"items", std::move(items)},
                    {"toolManifestVersion", version},
                    {"connectorToolManifestVersion", version}};
  // Copied before the block may be moved into the cache, after which the local pointer is empty.
  json out = block->summary;
  {
    // A block made from an older state does not replace a newer one.
    std::lock_guard lock(connectorWorkContextMu_);
    // An equal generation also replaces the stored block, because the manifest version,
    // permissions or probe answers may have changed while the connectors' state did not.
    if (!connectorWorkContext_ || connectorWorkContext_->generation <= block->generation) {
      connectorWorkContext_ = std::move(block);
    }
  }
  return out;
}

}  // namespace quarnel::canvas
