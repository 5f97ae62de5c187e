// The way in of the decision, Markdown asset, QNAPP starter, migration and export tests:
// proposals stored in a cached project the way the MCP tools store them, the automatic
// approval (user flag unset), the cache and the migration's rename.
#pragma once

#include <functional>
#include <string>

#include "canvas/canvas_service.h"

namespace quarnel::canvas {

struct ProjectFlowsTestPeer {
  // Runs `change` on the cached project and persists it, as a proposal tool does.
  static Status editCached(CanvasService& s, const std::string& id, const std::function<void(CanvasProject&)>& change) {
    std::unique_lock lock(s.mu_);
    auto it = s.projects_.find(id);
    if (it == s.projects_.end()) return Fail("not cached");
    changeCanvasProjectSnapshot(it->second, change);
    const CanvasProject copy = *it->second;
    return s.persistSnapshotsLocked({copy}, true);
  }
  static Result<CanvasProject> decideAutomatically(CanvasService& s, const std::string& id,
                                                   const std::string& decision) {
    std::unique_lock lock(s.mu_);
    return s.proposals().decideProposalLocked(id, decision, false);
  }
  static void evict(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.projects_.erase(id);
    std::erase(s.projectCacheOrder_, id);
    if (s.currentProjectID_ == id) s.currentProjectID_.clear();
  }
  static void setMigrationRename(CanvasService& s,
                                 std::function<Status(const std::string&, const std::string&)> rename) {
    s.directoryMigration().migrationRename_ = std::move(rename);
  }
  static void setActiveCalls(CanvasService& s, const std::string& id, int n) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    if (n == 0) {
      s.callRecord_->mcpActiveByCanvas_.erase(id);
    } else {
      s.callRecord_->mcpActiveByCanvas_[id] = n;
    }
  }
  static std::vector<CanvasRecentProject> recent(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.recentProjects_;
  }
  static std::string override(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.directories_->overridesMu_);
    auto it = s.directories_->projectDirectoryOverrides_.find(id);
    return it == s.directories_->projectDirectoryOverrides_.end() ? "" : it->second;
  }
};

}  // namespace quarnel::canvas
