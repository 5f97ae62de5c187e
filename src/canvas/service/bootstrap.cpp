// The bootstrap the interface loads first, and the MCP runtime snapshot of the hosted relay.
#include "canvas/service/bootstrap.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "canvas/state/legacy_tunnel_token.h"
#include "canvas/workspace/image.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// ---- JSON ----

namespace {

// Assembles the state the interface starts from and a smaller MCP status view, and turns both into
// JSON. GetBootstrap refreshes the tunnel probe with no lock held, fills in missing image data of
// the current project from disk, then has bootstrapLocked collect the result under mu_.
// GetMCPRuntimeSnapshot does neither preparation step: it copies fields under the shared lock.
// Both views take their configuration through configWithoutSecrets, so the live config_ keeps its
// secret fields while the copy loses them. Optional keys are dropped from the JSON when empty,
// whereas mcpConfig and mcpStatus are written even at their defaults.
template <class J>
void writeBootstrap(J& j, const CanvasBootstrap& v) {
  j = J::object();
  if (v.currentProject) j["currentProject"] = *v.currentProject;
  if (!v.projects.empty()) j["projects"] = v.projects;
  if (!v.recentProjects.empty()) j["recentProjects"] = v.recentProjects;
  if (v.recentProjectsTotal != 0) j["recentProjectsTotal"] = v.recentProjectsTotal;
  if (!v.globalSkills.empty()) j["globalSkills"] = v.globalSkills;
  j["mcpConfig"] = v.mcpConfig;
  j["mcpStatus"] = v.mcpStatus;
  if (!v.logs.empty()) j["logs"] = v.logs;
}

template <class J>
void writeSnapshot(J& j, const CanvasMCPRuntimeSnapshot& v) {
  j = J::object();
  if (v.currentProject) j["currentProject"] = *v.currentProject;
  j["mcpConfig"] = v.mcpConfig;
  j["mcpStatus"] = v.mcpStatus;
}

// A value made up of whitespace counts as missing, so a path of two spaces does not trigger a disk
// read.
bool bootstrapBlank(std::string_view s) { return TrimSpace(s).empty(); }

mcp::CanvasMCPConfig configWithoutSecrets(const mcp::CanvasMCPConfig& config) {
  mcp::CanvasMCPConfig copy = config;
  sanitizeCanvasCloudflareSecretFields(copy);
  return copy;
}

}  // namespace

void to_json(ordered_json& j, const CanvasBootstrap& v) { writeBootstrap(j, v); }
void to_json(json& j, const CanvasBootstrap& v) { writeBootstrap(j, v); }
void to_json(ordered_json& j, const CanvasMCPRuntimeSnapshot& v) { writeSnapshot(j, v); }
void to_json(json& j, const CanvasMCPRuntimeSnapshot& v) { writeSnapshot(j, v); }

// Projects, recent projects, skills and logs stay at their defaults here, so writeBootstrap leaves
// their keys out.
CanvasBootstrap CanvasMCPRuntimeSnapshot::Bootstrap() const {
  CanvasBootstrap b;
  b.currentProject = currentProject;
  b.mcpConfig = mcpConfig;
  b.mcpStatus = mcpStatus;
  return b;
}

// Data is wanted only where a path exists to load it from: imagePath "a.png" with a blank img
// gives true, while a blank path with blank data gives false. One such version is enough.
bool canvasImageWorkspaceNeedsHydration(const CanvasImageWorkspace& pm) {
  if (!bootstrapBlank(pm.imagePath) && bootstrapBlank(pm.img)) return true;
  for (const auto& v : pm.versions) {
    if (!bootstrapBlank(v.filePath) && bootstrapBlank(v.dataUrl)) return true;
  }
  return false;
}

// The workspace is not copied, so image data held there does not travel with the snapshot. A new
// project field stays at its default here until it is added to this list.
CanvasProject reducedCanvasRuntimeProject(const CanvasProject& project) {
  CanvasProject reduced;
  reduced.id = project.id;
  reduced.name = project.name;
  reduced.kind = project.kind;
  reduced.projectType = project.projectType;
  reduced.rootPath = project.rootPath;
  reduced.entryFile = project.entryFile;
  reduced.pendingPatchProposals = project.pendingPatchProposals;
  reduced.pendingImageProposals = project.pendingImageProposals;
  reduced.pendingResultProposals = project.pendingResultProposals;
  return reduced;
}

// ---- The service's bootstrap ----

CanvasBootstrap CanvasService::bootstrapLocked() {
  // The caller must hold mu_, and must hold it exclusively when the global skills are not cached
  // yet, because the skill scan below then fills the registry.
  CanvasBootstrap b;
  // An empty id, or an id with no loaded project, leaves both currentProject and projects empty.
  if (auto it = projects_.find(currentProjectID_); !currentProjectID_.empty() && it != projects_.end()) {
    b.currentProject = cloneCanvasProject(it->second);
    b.projects.push_back(*b.currentProject);
  }
  b.logs = callRecord_->logsSnapshot(kCanvasBootstrapLogLimit);
  std::vector<CanvasRecentProject> recent = recentProjectSummariesLocked();
  // Counted before the cut below: with 37 recent projects the total says 37 while the list carries
  // 20.
  b.recentProjectsTotal = static_cast<int>(recent.size());
  if (recent.size() > static_cast<size_t>(kCanvasBootstrapRecentLimit)) recent.resize(kCanvasBootstrapRecentLimit);
  b.recentProjects = std::move(recent);
  b.globalSkills = skills_->scanGlobalSkillsLocked();
  b.mcpConfig = configWithoutSecrets(config_);
  b.mcpStatus = localMCPServer_->currentMCPStatusLocked();
  return b;
}

Result<CanvasBootstrap> CanvasService::GetBootstrap() {
  // The MCP status shows the tunnel client as found now; the probe runs processes, so it runs
  // before any lock is taken.
  (void)tunnel_->refreshCloudflareProbe();
  // 1. Under the read lock: a current image canvas whose stored state lacks its image data.
  std::optional<CanvasProject> copy;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(currentProjectID_);
    if (!currentProjectID_.empty() && it != projects_.end() && it->second->kind == "image" &&
        canvasImageWorkspaceNeedsHydration(it->second->workspace.pm)) {
      // A clone lets the disk read go on after mu_ is released, and its updatedAt later shows
      // whether the project changed meanwhile.
      copy = cloneCanvasProject(it->second);
    }
  }
  // 2. The disk is read under the project lock alone.
  if (copy) {
    const std::string id = TrimSpace(copy->id);
    std::optional<CanvasProject> reread;
    {
      canvasProjectLock projectLock(*this, id);
      projectLock.Lock();
      auto read = projectFiles_->hydrateImageProjectFromDisk(*copy);
      (void)projectLock.Unlock();
      // A failed image read fails the whole bootstrap; no partial state is returned.
      if (!read) return Fail(read.error());
      reread = std::move(*read);
    }
    // 3. Stored only while the cached record is the one that was read; a newer record keeps
    // its changes and only takes the image data it lacks.
    if (reread) {
      std::unique_lock lock(mu_);
      // The project may have been removed while the disk was read; the image data is then dropped
      // rather than bringing the record back.
      if (auto it = projects_.find(id); it != projects_.end()) {
        // If the clone was taken at T1 and a save moved the record to T2 during the read,
        // replacing it would lose that save, so the merge branch runs instead.
        if (it->second->updatedAt == copy->updatedAt) {
          it->second = std::move(*reread);
        } else {
          changeCanvasProjectSnapshot(it->second, [&](CanvasProject& next) {
            mergeCanvasImageWorkspaceBinaryFields(next.workspace.pm, reread->workspace.pm);
          });
        }
      }
    }
  }
  // 4. The build reads only, unless the global skill list must be filled first: that
  // changes the skill registry and is never done beside another reader.
  {
    std::shared_lock lock(mu_);
    // The shared lock ends with this block, before the exclusive one is requested; asking for it
    // while still holding the shared one would deadlock this thread.
    if (skills_->globalSkillsCachedLocked()) return bootstrapLocked();
  }
  std::unique_lock lock(mu_);
  return bootstrapLocked();
}

Result<CanvasMCPRuntimeSnapshot> CanvasService::GetMCPRuntimeSnapshot() const {
  std::shared_lock lock(mu_);
  CanvasMCPRuntimeSnapshot snapshot;
  snapshot.mcpConfig = configWithoutSecrets(config_);
  CanvasMCPStatus& st = snapshot.mcpStatus;
  st.LocalRunning = localMCPServer_->startedLocked();
  st.LocalErrorCode = localMCPServer_->errorCodeLocked();
  st.OccupiedPort = localMCPServer_->occupiedPortLocked();
  st.OccupiedPID = localMCPServer_->occupiedPIDLocked();
  st.PermissionLevel = mcp::normalizeCanvasPermissionLevel(config_.PermissionLevel);
  st.ActiveCalls = callRecord_->mcpActiveCalls();
  // A blank connection mode is reported as "local_only".
  st.ConnectionMode = firstNonEmptyString({TrimSpace(config_.CurrentConnectionMode), "local_only"});
  st.LastError = config_.PublicLastError;
  // Without a positive port both URLs stay empty. With port 8123 the base URL ends in :8123 and
  // LocalURL adds "/mcp" to it.
  if (config_.CurrentPort > 0) {
    st.LocalBaseURL = fmt::format("http://127.0.0.1:{}", config_.CurrentPort);
    st.LocalURL = st.LocalBaseURL + "/mcp";
  }
  // With no current project, currentProject stays unset and the three canvas fields of the status
  // keep their defaults.
  if (auto it = projects_.find(currentProjectID_); !currentProjectID_.empty() && it != projects_.end()) {
    snapshot.currentProject = reducedCanvasRuntimeProject(it->second);
    st.CurrentCanvasID = it->second->id;
    st.CurrentCanvasKind = it->second->kind;
    st.CurrentCanvasName = it->second->name;
  }
  return snapshot;
}

}  // namespace quarnel::canvas
