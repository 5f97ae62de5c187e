// The project cache: at most eight projects in memory, loaded from their state files on
// demand; the least recently used project that is not busy leaves when a ninth arrives. And the
// per-project locks.
#include "canvas/service/project_cache.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/service/project.h"
#include "canvas/workspace/image.h"

namespace quarnel::canvas {

// ---- Loading and eviction ----

Result<CanvasProject> CanvasService::loadProjectStateLocked(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail(Error::System("load canvas project state", ENOENT));
  if (auto cached = projects_.find(id); cached != projects_.end()) {
    CanvasProject copy = cached->second;
    markProjectLoadedLocked(id);
    return copy;
  }
  auto path = directories().projectStatePath(id);
  if (!path) return Fail(path.error());
  auto doc = ReadJSONFile(*path);
  if (!doc) return Fail(doc.error());
  CanvasProject project;
  try {
    if (!doc->is_object()) {
      return Fail(fmt::format("json: cannot read {} as a project state file", doc->type_name()));
    }
    if (auto it = doc->find("project"); it != doc->end() && !it->is_null()) it->get_to(project);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // Records of this file's schema hold version paths as stored; only a bare name whose
  // file lies in "generated" alone is one written before versions lived there.
  const CanvasBareVersionInGenerated bareInGenerated = canvasBareVersionProbe(project.rootPath);
  project = normalizeCanvasProject(std::move(project), bareInGenerated);
  const std::string storedID = TrimSpace(project.id);
  if (storedID.empty()) return Fail(fmt::format("Canvas 项目状态缺少 ID: {}", ClipForMessage(id)));
  // A stray or copied state file must not replace another cached project (and any of its
  // changes that have not reached disk yet): the id inside must be the file's own.
  if (storedID != id) return Fail(fmt::format("画布项目状态无效: {}", ClipForMessage(id)));
  directories().restoreProjectDirectoryOverride(project);
  projects_[id] = project;
  projectStateSnapshots_[id] = sanitizeCanvasProjectForState(project);
  markProjectLoadedLocked(id);
  return project;
}

void CanvasService::markProjectLoadedLocked(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (!id.empty()) {
    std::erase(projectCacheOrder_, id);
    projectCacheOrder_.insert(projectCacheOrder_.begin(), id);
  }
  trimLoadedProjectsLocked();
}

void CanvasService::trimLoadedProjectsLocked() {
  while (projects_.size() > kCanvasProjectCacheLimit && !projectCacheOrder_.empty()) {
    auto victim = projectCacheOrder_.end();
    for (auto it = projectCacheOrder_.rbegin(); it != projectCacheOrder_.rend(); ++it) {
      const std::string& id = *it;
      if (id == currentProjectID_) continue;
      if (callRecord_->mcpActiveCallsOnCanvasLocked(id) > 0) continue;
      if (projectStateInFlight_.contains(id)) continue;
      if (projectLockActive(id)) continue;
      // A project whose last persistence failed has no last-written snapshot: its change
      // lives only here, so it stays until a write succeeds.
      if (projects_.contains(id) && !projectStateSnapshots_.contains(id)) continue;
      victim = std::prev(it.base());
      break;
    }
    if (victim == projectCacheOrder_.end()) return;  // every candidate is busy
    const std::string id = *victim;
    projectCacheOrder_.erase(victim);
    projects_.erase(id);
    projectStateSnapshots_.erase(id);
    projectStateRevisions_.erase(id);
    directories().dropProjectDirectoryOverride(id);
  }
}

Result<CanvasProject> CanvasService::currentProjectLocked() {
  if (currentProjectID_.empty()) return Fail("当前没有打开的画布");
  auto project = loadProjectStateLocked(currentProjectID_);
  if (!project) return Fail(Error("当前没有打开的画布").WithCause(project.error()));
  return project;
}

Result<CanvasProject> CanvasService::projectByIDLocked(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return currentProjectLocked();
  auto project = loadProjectStateLocked(id);
  if (!project) return Fail(Error(fmt::format("未找到画布项目: {}", ClipForMessage(id))).WithCause(project.error()));
  return project;
}

Result<canvasProjectSnapshotPtr> CanvasService::projectSnapshot(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  {
    std::shared_lock lock(mu_);
    const std::string& key = id.empty() ? currentProjectID_ : id;
    if (auto it = projects_.find(key); !key.empty() && it != projects_.end()) return it->second.share();
  }
  std::unique_lock lock(mu_);
  auto project = projectByIDLocked(id);
  if (!project) return Fail(project.error());
  if (auto it = projects_.find(project->id); it != projects_.end()) return it->second.share();
  return canvasProjectSnapshotPtr(std::make_shared<const CanvasProject>(std::move(*project)));
}

// ---- Per-project locks ----

bool CanvasService::projectLockActive(std::string_view key) const { return projectLocks_.active(key); }

canvasProjectLock::canvasProjectLock(CanvasService& service, std::string key)
    : service_(service), id_(std::move(key)) {}

canvasProjectLock::~canvasProjectLock() {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = entry_ != nullptr;
  }
  if (held) (void)Unlock();
}

void canvasProjectLock::Lock() { take(false); }

void canvasProjectLock::LockShared() { take(true); }

void canvasProjectLock::take(bool shared) {
  std::shared_ptr<canvasProjectLockEntry> entry = service_.projectLocks_.acquire(id_);
  if (shared) {
    entry->mu.lock_shared();
  } else {
    entry->mu.lock();
  }
  std::lock_guard lock(mu_);
  entry_ = std::move(entry);
  shared_ = shared;
}

Status canvasProjectLock::Unlock() {
  std::shared_ptr<canvasProjectLockEntry> entry;
  bool shared = false;
  {
    std::lock_guard lock(mu_);
    entry = std::move(entry_);
    entry_.reset();
    shared = shared_;
  }
  if (!entry) {
    log::Error("unlock of unlocked canvas project lock");
    return Fail("unlock of unlocked canvas project lock");
  }
  if (shared) {
    entry->mu.unlock_shared();
  } else {
    entry->mu.unlock();
  }
  service_.projectLocks_.release(id_, entry);
  return Ok();
}

}  // namespace quarnel::canvas
