// The sequence every change of a project's files follows: a short check under the service
// lock (permission and target), the disk work under the project's lock, and a commit under the
// service lock that persists the project and tells the interface.
#include <fmt/format.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "canvas/mcp/config.h"

namespace quarnel::canvas {

namespace {

// Finds the project an operation works on, checks the configured permission level, hands out
// copies to work with, and later stores, saves and announces the changed record. The shared state
// is the projects_ map and the current project id, both guarded by mu_. Methods ending in "Locked"
// that touch this state expect mu_ to be held, while prepareCanvasFilesystemTool,
// mcpTargetSnapshot and commitCanvasFilesystemMutation take it themselves and must not be called
// with it held. Because the lock is free between preparing and committing, the commit looks the
// record up again.
std::string permissionLabel(int level) {
  if (level == 1) return "Read Only";
  if (level == 6) return "Full Access";
  return "Workspace Write";
}

}  // namespace

// The flag in the answer tells whether the project was chosen as the current one (true) or by its
// id (false). An unknown id is an error and does not fall back to the current project.
Result<CanvasService::canvasMCPTarget> CanvasService::currentMCPProjectLocked(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (!id.empty()) {
    auto it = projects_.find(id);
    if (it == projects_.end()) {
      return Fail(canvas_tools::newCanvasMCPError("CANVAS_NOT_FOUND", fmt::format("未找到 Canvas ID: {}", ClipForMessage(id)), true));
    }
    return canvasMCPTarget{it->second.share(), false};
  }
  auto current = currentProjectLocked();
  if (!current || TrimSpace(current->id).empty()) {
    return Fail(canvas_tools::newCanvasMCPError("CANVAS_NOT_ACTIVE", "当前没有打开的画布", true));
  }
  // Shares the cached snapshot when there is one; otherwise the local copy is moved into a
  // snapshot of its own.
  if (auto it = projects_.find(current->id); it != projects_.end()) return canvasMCPTarget{it->second.share(), true};
  return canvasMCPTarget{std::make_shared<const CanvasProject>(std::move(*current)), true};
}

// Has three outcomes: a target, an error for an unknown id, which is final, and nullopt when the
// current project cannot be told from the cache by reading alone.
std::optional<Result<CanvasService::canvasMCPTarget>> CanvasService::peekMCPTargetLocked(
    std::string_view rawID) const {
  const std::string id = TrimSpace(rawID);
  if (!id.empty()) {
    auto it = projects_.find(id);
    if (it == projects_.end()) {
      return Result<canvasMCPTarget>(Fail(canvas_tools::newCanvasMCPError(
          "CANVAS_NOT_FOUND", fmt::format("未找到 Canvas ID: {}", ClipForMessage(id)), true)));
    }
    return Result<canvasMCPTarget>(canvasMCPTarget{it->second.share(), false});
  }
  auto it = projects_.find(currentProjectID_);
  if (currentProjectID_.empty() || it == projects_.end() || TrimSpace(it->second->id).empty()) return std::nullopt;
  return Result<canvasMCPTarget>(canvasMCPTarget{it->second.share(), true});
}

Result<CanvasService::canvasMCPTarget> CanvasService::mcpTargetSnapshot(std::string_view canvasID) {
  {
    // Tries under a shared lock first, so that readers need not wait for each other.
    std::shared_lock lock(mu_);
    if (auto peeked = peekMCPTargetLocked(canvasID)) return std::move(*peeked);
  }
  // The shared lock has ended with its block, as one thread holding both would block itself. The
  // state may have changed in between, so the lookup starts over.
  std::unique_lock lock(mu_);
  return currentMCPProjectLocked(canvasID);
}

Result<CanvasProject> CanvasService::currentFilesystemProjectLocked(std::string_view canvasID) {
  auto target = currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  // Snapshots are shared and const, so the root is filled in on a copy; the cached record keeps
  // its blank rootPath.
  CanvasProject project = *target->project;
  if (TrimSpace(project.rootPath).empty()) {
    auto root =
        project.kind == "image" ? directories().projectDir(project.id) : directories().projectWorkspaceDir(project.id);
    if (!root) return Fail(root.error());
    project.rootPath = *root;
  }
  return project;
}

// Levels compare as numbers. With level 1, a required 6 and an operation containing "delete", the
// code is DELETE_NOT_ALLOWED and the message names "Full Access" and "Read Only". The search is
// case-sensitive, and "delete" wins over "command".
Status CanvasService::requireCanvasPermissionLocked(int requiredLevel, std::string_view operation) const {
  const int level = mcp::normalizeCanvasPermissionLevel(config_.PermissionLevel);
  if (level >= requiredLevel) return Ok();
  const std::string name(operation);
  std::string code = "WRITE_NOT_ALLOWED";
  if (name.find("delete") != std::string::npos) {
    code = "DELETE_NOT_ALLOWED";
  } else if (name.find("command") != std::string::npos) {
    code = "COMMAND_NOT_ALLOWED";
  }
  const std::string required = requiredLevel == 6 ? "Full Access" : "Workspace Write";
  return Fail(canvas_tools::newCanvasMCPError(
      code, fmt::format("{} 需要 {} 权限，当前为 {}", name, required, permissionLabel(level)), false));
}

Result<CanvasProject> CanvasService::prepareCanvasFilesystemTool(std::string_view canvasID, int requiredLevel,
                                                                 std::string_view operation) {
  // One lock covers both the permission check and the lookup, so they see the same configuration
  // and current project.
  std::unique_lock lock(mu_);
  if (requiredLevel > 0) {
    if (auto st = requireCanvasPermissionLocked(requiredLevel, operation); !st) return Fail(st.error());
  }
  auto project = currentFilesystemProjectLocked(canvasID);
  if (!project) return Fail(project.error());
  // Carries just what path and kind checks need. It must not be stored as the project, since its
  // other fields are blank.
  CanvasProject reduced;
  reduced.id = project->id;
  reduced.kind = project->kind;
  reduced.projectType = project->projectType;
  reduced.rootPath = project->rootPath;
  reduced.entryFile = project->entryFile;
  return reduced;
}

// Works from the given record and does not read projects_, so the image save can call it while
// holding only the project's lock.
Result<canvas_tools::canvasResolvedPath> CanvasService::resolveCanvasProjectPathLocked(
    std::string_view path, const CanvasProject& project) const {
  std::string root = TrimSpace(project.rootPath);
  if (root.empty()) {
    auto workspace = directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }
  return canvas_tools::resolveCanvasPathInRoot(root, path);
}

Result<CanvasProject> CanvasService::commitCanvasFilesystemMutation(std::string_view canvasID, std::string_view reason,
                                                                    const canvasProjectMutation& mutation) {
  std::unique_lock lock(mu_);
  // Reads the latest record, so a rename or other change stored during the disk work is kept and
  // the mutation applies on top of it. An empty mutation passes the record on as it is.
  auto project = projectByIDLocked(canvasID);
  if (!project) return Fail(project.error());
  CanvasProject changed = mutation ? mutation(std::move(*project)) : std::move(*project);
  return persistCanvasFilesystemMutationLocked(reason, std::move(changed));
}

Result<CanvasProject> CanvasService::persistCanvasFilesystemMutationLocked(std::string_view reason,
                                                                          CanvasProject project) {
  // A web project's entry list dates from before the file change, so it is dropped; other kinds
  // keep theirs.
  if (project.kind == "web") project.workspace.entries.clear();
  project.updatedAt = FormatRFC3339(clock_->Now());
  // The cache and the recent list change before the save, so whoever takes mu_ while the save has
  // released it already sees the new record.
  projects_[project.id] = project;
  touchRecentLocked(project);
  // The persist lets mu_ go while the writer works; the event describes this copy.
  if (auto st = persistSnapshotsLocked({project}, true); !st) return Fail(st.error());
  emitCanvasWorkspaceEventLocked(reason, project);
  return project;
}

// Runs with mu_ held, so a sink must not call back on the same thread into a method that takes
// mu_. Without a sink the change is stored silently.
void CanvasService::emitCanvasWorkspaceEventLocked(std::string_view reason, const CanvasProject& project) {
  if (sink_ == nullptr) return;
  sink_->Emit("canvas:workspace-updated", json{{"canvasId", project.id},
                                               {"canvasName", project.name},
                                               {"canvasKind", project.kind},
                                               {"reason", std::string(reason)},
                                               {"updatedAt", project.updatedAt},
                                               {"projectType", project.projectType}});
}

}  // namespace quarnel::canvas
