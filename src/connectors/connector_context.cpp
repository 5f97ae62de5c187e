/*
 * Carries the project and the context receipt of a tool call, confines project paths to the
 * project root, and checks that a caller has read an instance's current AI context. A receipt is
 * read from MCP metadata, can be placed in the call context, and is compared with the one stored
 * for the instance. Changing the AI context issues a new receipt, so earlier ones stop matching.
 * Project paths are checked as text first and then against symbolic links, before a folder is
 * opened. Manager methods ending in Locked expect the caller to hold mu_, and their public
 * counterparts take it.
 */
#include "connectors/connector_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/ids.h"
#include "base/paths.h"
#include "base/time.h"
#include "base/strings.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/relative_path.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "mcp/tool.h"

namespace quarnel::connectors {

namespace {

Error projectRequired(std::string_view message) {
  return newCanvasConnectorError(code::kCanvasProjectRequired, message, "", true);
}

// Keeps the path helper's own error as the cause, so the exact reason survives behind the general
// message.
Error invalidProjectPath(std::string_view message, const Error& cause) {
  return newCanvasConnectorError(code::kInvalidProjectPath, message, "", false, cause);
}

// The trimmed text of a member that is a text, else "".
std::string textMember(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return "";
  return TrimSpace(it->get<std::string>());
}

// The instance's receipt inside the object members "contextReceipts" and
// "connectorContextReceipts" of `holder`.
std::string receiptInMaps(const json& holder, const std::string& instanceID) {
  // An empty id would otherwise look up a member with an empty name. Of the two maps, the first
  // with a text that is not blank wins.
  if (instanceID.empty() || !holder.is_object()) return "";
  for (const char* map : {"contextReceipts", "connectorContextReceipts"}) {
    auto it = holder.find(map);
    if (it == holder.end() || !it->is_object()) continue;
    if (std::string r = textMember(*it, instanceID); !r.empty()) return r;
  }
  return "";
}

}  // namespace

// Takes the context by value and returns the changed copy, so a caller who passes an lvalue keeps
// the original unchanged.
canvasConnectorCallContext withCanvasConnectorContextReceipt(canvasConnectorCallContext ctx,
                                                             std::string_view receipt) {
  ctx.contextReceipt = TrimSpace(receipt);
  return ctx;
}

std::string canvasConnectorContextReceiptFrom(const canvasConnectorCallContext& ctx) {
  return TrimSpace(ctx.contextReceipt);
}

canvasConnectorCallContext withCanvasConnectorToolCallContext(canvasConnectorCallContext ctx,
                                                              CanvasConnectorToolCallContext project) {
  ctx.toolCall = std::move(project);
  return ctx;
}

// Both the canvas id and the project root must hold text. ProjectID and ProjectName are not
// checked, so callers cannot count on them.
Result<CanvasConnectorToolCallContext> canvasConnectorToolCallContextFrom(const canvasConnectorCallContext& ctx) {
  if (!ctx.toolCall || TrimSpace(ctx.toolCall->CanvasID).empty() || TrimSpace(ctx.toolCall->ProjectRoot).empty()) {
    return Fail(projectRequired("当前没有打开的 Canvas 项目"));
  }
  return *ctx.toolCall;
}

// ProjectRoot is left out, so the local path does not appear in the result. An empty project name
// is omitted, while the two ids are written even when empty.
ordered_json canvasConnectorToolCallContextToJSON(const CanvasConnectorToolCallContext& project) {
  ordered_json j = ordered_json::object();
  j["canvasId"] = project.CanvasID;
  j["projectId"] = project.ProjectID;
  if (!project.ProjectName.empty()) j["projectName"] = project.ProjectName;
  return j;
}

Result<canvasConnectorProjectFile> canvasConnectorProjectPath(const CanvasConnectorToolCallContext& project,
                                                              bool allowDot, std::string_view relativePath) {
  const std::string root = TrimSpace(project.ProjectRoot);
  if (root.empty() || canvas_tools::isFilesystemVolumeRoot(root)) {
    return Fail(projectRequired("当前 Canvas 没有可写的项目工作区"));
  }
  const std::string rel = TrimSpace(relativePath);
  // The root itself is accepted only on request. With allowDot, "" and "." both give the relative
  // path "." and the cleaned root, while without it they go through the normal path checks.
  if (allowDot && (rel.empty() || rel == ".")) return canvasConnectorProjectFile{".", path::Clean(root)};
  auto clean = canvas_tools::normalizeCanvasRelativePath(rel);
  if (!clean) return Fail(invalidProjectPath("必须使用当前 Canvas 内的相对路径", clean.error()));
  // Joins the normalised text and not the caller's input, so the path returned below matches the
  // relative path beside it.
  auto joined = safeJoin(root, {*clean});
  if (!joined) return Fail(invalidProjectPath("项目路径越界", joined.error()));
  // Checking the text cannot reveal where a link leads. If "data" is a link to a directory outside
  // the project, "data/a.txt" passes the steps above and is caught here.
  if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *joined); !st) {
    return Fail(invalidProjectPath("项目路径包含越界符号链接", st.error()));
  }
  return canvasConnectorProjectFile{*clean, *joined};
}

// Opens the folder with its own containment check, so a link put in place after
// canvasConnectorProjectPath ran is still reported as an invalid project path.
Result<ContainedDir> openCanvasConnectorProjectFolder(const CanvasConnectorToolCallContext& project,
                                                      const canvasConnectorProjectFile& file, bool create) {
  auto folder = canvas_tools::openCanvasProjectFolder(TrimSpace(project.ProjectRoot), file.relativePath, create,
                                                      file.relativePath);
  if (!folder) {
    if (folder.error().HasCode("SYMLINK_OUTSIDE_PROJECT")) {
      return Fail(invalidProjectPath("项目路径包含越界符号链接", folder.error()));
    }
    // Errors other than an outside link keep their own code and are not presented as a bad path.
    return Fail(folder.error());
  }
  // The handle is a member of the result, which a plain return would try to copy, so it is moved
  // out explicitly.
  return std::move(folder->dir);
}

Result<std::string> validateExternalConnectorWorkspaceRoot(std::string_view path) {
  const std::string p = TrimSpace(path);
  if (p.empty()) return Fail("workspaceRoot 不能为空");
  if (!path::IsAbs(p)) return Fail("workspaceRoot 必须是绝对路径");
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error());
  struct stat st {};
  // stat follows links, so a link to a directory is accepted at this point and resolved below.
  if (::stat(abs->c_str(), &st) != 0) {
    return Fail(Error::Wrap("workspaceRoot 不存在: ", Error::System("stat", *abs, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("workspaceRoot 必须是目录");
  auto resolved = path::EvalSymlinks(*abs);
  if (!resolved) return Fail(resolved.error());
  // Tested on the resolved path, because a link such as "/work/all" pointing to "/" would not look
  // like a root before. The caller gets the resolved path and not the one it passed in.
  if (canvas_tools::isFilesystemVolumeRoot(*resolved)) return Fail("拒绝使用文件系统根目录作为 workspaceRoot");
  return path::Clean(*resolved);
}

std::string canvasMCPConnectorSessionKey(const mcp::ToolCallContext* request) {
  if (request == nullptr) return "";
  return TrimSpace(request->session_id);
}

std::string canvasConnectorContextReceiptFromMCPMeta(const mcp::ToolCallContext* request,
                                                     std::string_view instanceID) {
  if (request == nullptr) return "";
  return canvasConnectorContextReceiptFromMeta(request->meta, instanceID);
}

// Returns the first receipt that is not blank: direct top-level keys, then each group, then the
// top-level maps. For instance "ssh", {"contextReceipt": "a", "contextReceipts": {"ssh": "b"}}
// gives "a", as direct keys apply whatever the instance is.
std::string canvasConnectorContextReceiptFromMeta(const json& meta, std::string_view instanceID) {
  if (!meta.is_object() || meta.empty()) return "";
  // Member names are matched exactly, so the maps must use the lower-case id as their key.
  const std::string id = ToLower(TrimSpace(instanceID));
  for (const char* key : {"quarnel.contextReceipt", "quarnelContextReceipt", "connectorContextReceipt", "contextReceipt"}) {
    if (std::string r = textMember(meta, key); !r.empty()) return r;
  }
  for (const char* group : {"quarnel", "quarNel", "connectorContext"}) {
    auto it = meta.find(group);
    if (it == meta.end() || !it->is_object()) continue;
    for (const char* key : {"contextReceipt", "connectorContextReceipt"}) {
      if (std::string r = textMember(*it, key); !r.empty()) return r;
    }
    // Inside a group the direct keys also come before the maps. A group without a receipt does not
    // end the search.
    if (std::string r = receiptInMaps(*it, id); !r.empty()) return r;
  }
  return receiptInMaps(meta, id);
}

}  // namespace quarnel::connectors

// ---- The manager's side ----

namespace quarnel::connectors {

// Returns true if the text changed and false if it was the same. The caller must hold mu_
// exclusively and save afterwards, since this changes memory only.
Result<bool> canvasConnectorManager::updateAIContextLocked(std::string_view instanceID, std::string_view text) {
  auto normalized = normalizeCanvasConnectorAIContext(text);
  if (!normalized) return Fail(normalized.error());
  auto it = instances_.find(ToLower(TrimSpace(instanceID)));
  if (it == instances_.end()) return Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector 实例", instanceID, false));
  auto& rec = it->second;
  // Compared after normalising, so saving the same text again keeps the receipt that callers
  // already hold.
  if (rec.AIContext == *normalized) return false;
  // Created before the record is touched. If it fails, the old text, revision and receipt still
  // belong together.
  auto receipt = randomID(kConnectorContextReceiptPrefix);
  if (!receipt) return Fail(receipt.error());
  rec.AIContext = std::move(*normalized);
  // Wraps from the largest 64-bit value to 1, so an update never produces revision 0.
  rec.ContextRevision = rec.ContextRevision == std::numeric_limits<uint64_t>::max() ? 1 : rec.ContextRevision + 1;
  rec.ContextReceipt = std::move(*receipt);
  rec.ContextUpdatedAt = FormatRFC3339NanoUTC(SystemClock().Now());
  return true;
}

Result<bool> canvasConnectorManager::UpdateAIContext(std::string_view instanceID, std::string_view text) {
  Result<bool> changed = false;
  {
    std::unique_lock lock(mu_);
    changed = updateAIContextLocked(instanceID, text);
    // An error or an unchanged text leaves nothing to save or announce.
    if (!changed || !*changed) return changed;
    // A failed save is returned as an error, but the new text and receipt stay in memory, and
    // listeners are still notified.
    if (auto st = saveLocked(); !st) changed = Fail(st.error());
  }
  notifyChanged();
  return changed;
}

std::optional<canvasConnectorPersistedInstance> canvasConnectorManager::contextDetailsLocked(
    std::string_view instanceID) const {
  const std::string id = ToLower(TrimSpace(instanceID));
  auto it = instances_.find(id);
  if (it == instances_.end()) return std::nullopt;
  // Returns a normalised copy, so it can be used after the lock is released and may differ in form
  // from the stored record.
  return normalizeCanvasConnectorInstance(id, it->second.ConnectorID, it->second.Alias, it->second);
}

std::optional<canvasConnectorPersistedInstance> canvasConnectorManager::contextDetails(
    std::string_view instanceID) const {
  std::shared_lock lock(mu_);
  return contextDetailsLocked(instanceID);
}

Status canvasConnectorManager::checkContextReceiptLocked(std::string_view instanceID, std::string_view receipt) const {
  const std::string id = ToLower(TrimSpace(instanceID));
  auto it = instances_.find(id);
  if (it == instances_.end()) return Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector 实例", id, false));
  const auto& rec = it->second;
  // An instance without AI context needs no receipt, so whatever was presented is accepted.
  if (TrimSpace(rec.AIContext).empty()) return Ok();
  const std::string presented = TrimSpace(receipt);
  if (presented == rec.ContextReceipt) return Ok();
  canvasConnectorError e;
  // No receipt means the context was never read, a different one that it has changed since. After
  // an update, the receipt of the previous revision gives kContextStale and a blank one
  // kContextRequired.
  e.Code = presented.empty() ? code::kContextRequired : code::kContextStale;
  e.Message = presented.empty() ? "调用 Connector 前必须先读取最新的“给 AI 的话”" : "Connector 上下文已更新，请先重新读取上下文";
  e.ConnectorID = id;
  e.Recoverable = true;
  // The error carries the current text together with its receipt, so a caller can read the context
  // from it and repeat the call with the matching receipt.
  e.Details = json{{"context", rec.AIContext},
                   {"aiContext", rec.AIContext},
                   {"contextRevision", rec.ContextRevision},
                   {"contextReceipt", rec.ContextReceipt},
                   {"contextUpdatedAt", rec.ContextUpdatedAt},
                   {"contextReceiptTransport",
                    {{"sameSession", true},
                     {"metaKey", kConnectorContextReceiptMetaKey},
                     {"confirmTool", kConnectorContextConfirmTool}}}};
  return Fail(e.toError());
}

Status canvasConnectorManager::CheckContextReceipt(std::string_view instanceID, std::string_view receipt) const {
  std::shared_lock lock(mu_);
  return checkContextReceiptLocked(instanceID, receipt);
}

// An unknown instance gives false, so this answer does not show that the instance exists.
bool canvasConnectorManager::RequiresProject(std::string_view instanceID) const {
  auto found = instanceEntry(instanceID);
  return found && stringSliceContainsFold(found->entry.RequiredCapabilities, "canvas.current-project");
}

}  // namespace quarnel::connectors
