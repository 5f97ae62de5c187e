// Permission levels and root aliases: which tree a file operation acts in ("canvas", "home" or
// "host"), the preparation of that root and of a read path under the service lock, the
// re-check once the root lock is held, the root lock itself and the commit.
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/config.h"
#include "canvas/service/project_cache.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/readpath.h"

namespace quarnel::canvas {

namespace {

Error rootAliasNotAllowed(std::string_view message, std::string_view failedPath) {
  return canvas_tools::newCanvasMCPError("ROOT_ALIAS_NOT_ALLOWED", message, false, TrimSpace(failedPath));
}

Result<std::string> userHomeRoot() {
  auto home = UserHomeDir();
  if (!home || TrimSpace(*home).empty()) {
    return Fail(canvas_tools::newCanvasMCPError("PATH_NOT_FOUND", "无法解析用户 Home 目录", true));
  }
  return *home;
}

}  // namespace

// Level 6 alone is not enough: the confirmation flag, consent version 2 and a valid confirmation
// time must hold as well, so a consent recorded under version 1 grants nothing. It reads config_,
// so the caller holds mu_; a shared hold is enough.
bool CanvasService::currentCanvasFullAccessActiveLocked() const {
  return mcp::normalizeCanvasPermissionLevel(config_.PermissionLevel) == 6 && config_.FullAccessConfirmed &&
         config_.FullAccessConsentVersion == 2 && mcp::canvasFullAccessConfirmationTimeValid(config_.FullAccessConfirmedAt);
}

// Tries the cached target under a shared lock first and repeats the whole attempt under the
// exclusive lock when that finds none. The result carries a copy of the project whose rootPath is
// the chosen root, so it serves as a working context for file tools and not as the stored record.
Result<canvas_tools::canvasFilesystemRoot> CanvasService::prepareCanvasFilesystemRoot(std::string_view canvasID,
                                                                                     std::string_view alias,
                                                                                     int requiredLevel,
                                                                                     std::string_view operation) {
  // The checks and the target under mu_ held for reading (for writing only when the current
  // project must be loaded); the target's snapshot is read after the lock is released.
  std::optional<canvasMCPTarget> target;
  bool fullAccess = false;
  // Runs under whichever lock the caller holds. Permission comes before the lookup, so a refused
  // caller gets the permission error even when the project is unknown. The second pass checks
  // permission again because the configuration can change between the two locks.
  auto resolve = [&](auto resolveTarget) -> Status {
    if (requiredLevel > 0) {
      if (auto st = requireCanvasPermissionLocked(requiredLevel, operation); !st) return st;
    }
    auto found = resolveTarget();
    if (!found) return Ok();  // the write lock decides
    if (!*found) return Fail(found->error());
    target = std::move(**found);
    // Read under the same lock as the target, since the alias checks below run after the lock is
    // released. A withdrawal that comes later is caught by recheckCanvasFilesystemRoot.
    fullAccess = currentCanvasFullAccessActiveLocked();
    return Ok();
  };
  {
    std::shared_lock lock(mu_);
    if (auto st = resolve([&] { return peekMCPTargetLocked(canvasID); }); !st) return Fail(st.error());
  }
  if (!target) {
    std::unique_lock lock(mu_);
    auto st = resolve([&] { return std::optional<Result<canvasMCPTarget>>(currentMCPProjectLocked(canvasID)); });
    if (!st) return Fail(st.error());
  }
  // The folder tools need no file texts: the copy leaves them out.
  CanvasProject project = canvasProjectWithoutTexts(*target->project);
  // A record with no root of its own uses its default folder: the project folder for an image
  // canvas, the workspace folder for other kinds.
  if (TrimSpace(project.rootPath).empty()) {
    auto dir = project.kind == "image" ? directories().projectDirOfRecord(project)
                                       : directories().projectWorkspaceDirOfRecord(project);
    if (!dir) return Fail(dir.error());
    project.rootPath = *dir;
  }
  const std::string normalized = canvas_tools::readpath::NormalizeAlias(alias);
  std::string root = TrimSpace(project.rootPath);
  if (root.empty()) {
    auto workspace = directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }
  if (normalized == "host") {
    if (!fullAccess) return Fail(rootAliasNotAllowed("host 根目录需要 Full Access", alias));
    root = canvas_tools::currentHostFilesystemRoot();
  } else if (normalized == "home") {
    if (!fullAccess) return Fail(rootAliasNotAllowed("home 根目录需要 Full Access", alias));
    auto home = userHomeRoot();
    if (!home) return Fail(home.error());
    // Links in the home path are resolved so that later containment checks compare real paths; if
    // that fails, the path is used as reported.
    root = path::EvalSymlinks(*home).value_or(*home);
  } else if (normalized != "canvas") {
    return Fail(rootAliasNotAllowed("仅支持 canvas、home 或 host 根目录别名", alias));
  }
  CanvasProject prepared = std::move(project);
  prepared.rootPath = root;
  return canvas_tools::canvasFilesystemRoot{std::move(prepared), root, normalized};
}

// Turns a raw path into a root and a path relative to it. The resolver may choose the alias, so an
// absolute path can end up in the home or host tree although the caller named another alias.
Result<std::pair<canvas_tools::canvasFilesystemRoot, std::string>> CanvasService::prepareCanvasReadPath(
    std::string_view canvasID, std::string_view alias, std::string_view rawPath, bool allowRoot,
    std::string_view operation) {
  bool fullAccess = false;
  {
    std::shared_lock lock(mu_);
    fullAccess = currentCanvasFullAccessActiveLocked();
  }
  auto policyFailure = [](const canvas_tools::readpath::PolicyError& e, std::string_view fallback) {
    return canvas_tools::newCanvasMCPError(e.Code.empty() ? fallback : std::string_view(e.Code), e.text(), false);
  };
  canvas_tools::readpath::ResolveRequest req;
  req.Path = std::string(rawPath);
  req.AllowRoot = allowRoot;
  const bool absolute = canvas_tools::readpath::IsAbsolute(rawPath);
  // This first attempt carries neither an alias nor any root, so the policy's own refusal of an
  // absolute path is reported before the home folder is looked up.
  if (absolute && !fullAccess) {
    auto refused = canvas_tools::readpath::Resolve(req);
    if (!refused) return Fail(policyFailure(refused.error(), "ABSOLUTE_PATH_REQUIRES_FULL_ACCESS"));
  }
  std::string home;
  // Looked up for absolute paths alone, so a relative path still works when the home folder cannot
  // be determined.
  if (absolute) {
    auto h = userHomeRoot();
    if (!h) return Fail(h.error());
    home = *h;
  }
  req.RootAlias = std::string(alias);
  req.FullAccess = fullAccess;
  req.HomeAlias = "home";
  req.HomeRoot = home;
  req.HostAlias = "host";
  req.HostRoot = canvas_tools::currentHostFilesystemRoot();
  auto resolved = canvas_tools::readpath::Resolve(req);
  if (!resolved) return Fail(policyFailure(resolved.error(), "PATH_NOT_FOUND"));
  // Level 0 skips the permission check in prepareCanvasFilesystemRoot. Full access is read afresh
  // there, so a withdrawal since the read above still refuses home and host.
  auto root = prepareCanvasFilesystemRoot(canvasID, resolved->RootAlias, 0, operation);
  if (!root) return Fail(root.error());
  return std::pair{std::move(*root), resolved->RelativePath};
}

// A root prepared earlier can be out of date by the time its lock is obtained. This repeats the
// permission checks against the present configuration and, for the canvas alias, compares the
// prepared root with the recorded one. Home and host stop after the checks, since those roots do
// not come from the project record.
Status CanvasService::recheckCanvasFilesystemRoot(int requiredLevel, std::string_view operation,
                                                  const canvas_tools::canvasFilesystemRoot& root) {
  const std::string alias = canvas_tools::readpath::NormalizeAlias(root.RootAlias);
  // The checks under mu_ held for reading; the stored project is compared on its snapshot,
  // loaded under the write lock only when it is not cached.
  canvasProjectSnapshotPtr stored;
  auto checks = [&]() -> Status {
    if (requiredLevel > 0) {
      if (auto st = requireCanvasPermissionLocked(requiredLevel, operation); !st) return st;
    }
    if ((alias == "home" || alias == "host") && !currentCanvasFullAccessActiveLocked()) {
      return Fail(rootAliasNotAllowed("当前 Canvas 已撤销 Full Access，宿主根目录不可用", alias));
    }
    return Ok();
  };
  {
    std::shared_lock lock(mu_);
    if (auto st = checks(); !st) return st;
    if (alias != "canvas") return Ok();
    // The shared snapshot outlives the lock, so the comparison below runs without mu_.
    if (auto it = projects_.find(TrimSpace(root.Project.id)); it != projects_.end()) stored = it->second.share();
  }
  if (!stored) {
    std::unique_lock lock(mu_);
    // Checked again because the shared lock was released in between and full access or the level
    // may have changed.
    if (auto st = checks(); !st) return st;
    auto loaded = projectByIDLocked(root.Project.id);
    if (!loaded) return Fail(loaded.error());
    stored = std::make_shared<const CanvasProject>(std::move(*loaded));
  }
  {
    std::string storedRoot = TrimSpace(stored->rootPath);
    if (storedRoot.empty()) {
      // A blank root follows the project's folder, which a migration moves.
      auto dir = stored->kind == "image" ? directories().projectDirOfRecord(*stored)
                                         : directories().projectWorkspaceDirOfRecord(*stored);
      if (!dir) return Fail(dir.error());
      storedRoot = *dir;
    }
    // For example, a root prepared as /data/a while the record now says /data/b fails here, before
    // the operation touches the old folder. The caller has to prepare the root again, as repeating
    // the check with the same root gives the same answer.
    if (!sameCleanPath(storedRoot, root.RootPath)) {
      return Fail(canvas_tools::newCanvasMCPError("CANVAS_DIRECTORY_CHANGED", "画布目录已迁移，请重试当前操作", true));
    }
  }
  return Ok();
}

// Home and host share one key whatever the project, because two canvases can reach the same file
// through them. Operations inside a canvas exclude each other per project id.
std::string CanvasService::canvasFilesystemRootLockKey(const canvas_tools::canvasFilesystemRoot& root) {
  const std::string alias = canvas_tools::readpath::NormalizeAlias(root.RootAlias);
  if (alias == "home" || alias == "host") return kCanvasHomeRootLockKey;
  return TrimSpace(root.Project.id);
}

std::unique_ptr<canvasProjectLock> CanvasService::canvasFilesystemRootLock(
    const canvas_tools::canvasFilesystemRoot& root) {
  return std::make_unique<canvasProjectLock>(*this, canvasFilesystemRootLockKey(root));
}

// A change under home or host belongs to no project record, so nothing is committed and the
// prepared copy comes back with its rootPath still naming that tree. For a canvas the commit goes
// by id, so the contents of root.Project are not what is saved.
Result<CanvasProject> CanvasService::commitCanvasRootMutation(std::string_view operation,
                                                              const canvasProjectMutation& mutation,
                                                              const canvas_tools::canvasFilesystemRoot& root) {
  if (canvas_tools::readpath::NormalizeAlias(root.RootAlias) != "canvas") return root.Project;
  return commitCanvasFilesystemMutation(root.Project.id, operation, mutation);
}

}  // namespace quarnel::canvas
