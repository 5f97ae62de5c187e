// A cached project as an immutable snapshot shared by pointer. The cache never changes a
// record in place: a change builds the next record and puts it in the slot, so whoever took
// the previous snapshot (a reader that let the service lock go) keeps seeing it whole and
// unchanged, without a copy.
#pragma once

#include <memory>
#include <utility>

#include "canvas_model/types.h"

namespace quarnel::canvas {

using canvasProjectSnapshotPtr = std::shared_ptr<const CanvasProject>;

class canvasProjectSnapshot {
 public:
  canvasProjectSnapshot() = default;
  // A new snapshot holding a copy of the record (implicit: `cache[id] = project` replaces the
  // slot). Moving in is explicit: an implicit move would empty `project` before the left side
  // of `cache[project.id] = std::move(project)` reads its id.
  canvasProjectSnapshot(const CanvasProject& project)  // NOLINT(google-explicit-constructor)
      : p_(std::make_shared<const CanvasProject>(project)) {}
  explicit canvasProjectSnapshot(CanvasProject&& project)
      : p_(std::make_shared<const CanvasProject>(std::move(project))) {}
  explicit canvasProjectSnapshot(canvasProjectSnapshotPtr shared) : p_(std::move(shared)) {}

  // The record, read in place (a copy is made only where a caller asks for a CanvasProject).
  operator const CanvasProject&() const { return *p_; }  // NOLINT(google-explicit-constructor)
  const CanvasProject& operator*() const { return *p_; }
  const CanvasProject* operator->() const { return p_.get(); }
  // The snapshot itself, to keep after the service lock is released.
  const canvasProjectSnapshotPtr& share() const { return p_; }

 private:
  canvasProjectSnapshotPtr p_;  // never null once a record was put in
};

// A copy of the record without the texts of the workspace's files (`html`, `react`), for the
// file tools, which work on the project folder: a read does not copy every file the editor
// holds. The size check makes a new workspace field fail the build until it is copied here too.
inline CanvasProject canvasProjectWithoutTexts(const CanvasProject& p) {
  static_assert(sizeof(CanvasWorkspaceState) == 3 * sizeof(std::string) + 2 * sizeof(std::map<std::string, std::string>) +
                                                    sizeof(std::vector<CanvasWorkspaceEntry>) + sizeof(CanvasDirtyState) +
                                                    sizeof(CanvasImageWorkspace) + sizeof(std::vector<std::string>) +
                                                    sizeof(double),
                "copy every field of CanvasWorkspaceState below");
  CanvasProject out;
  out.id = p.id;
  out.name = p.name;
  out.kind = p.kind;
  out.projectType = p.projectType;
  out.rootPath = p.rootPath;
  out.managedRootPath = p.managedRootPath;
  out.directoryMigrated = p.directoryMigrated;
  out.canMigrateDirectory = p.canMigrateDirectory;
  out.entryFile = p.entryFile;
  out.createdAt = p.createdAt;
  out.updatedAt = p.updatedAt;
  out.lastOpenedAt = p.lastOpenedAt;
  out.workspace.tab = p.workspace.tab;
  out.workspace.htmlFile = p.workspace.htmlFile;
  out.workspace.reactFile = p.workspace.reactFile;
  out.workspace.entries = p.workspace.entries;
  out.workspace.dirty = p.workspace.dirty;
  out.workspace.pm = p.workspace.pm;
  out.workspace.logs = p.workspace.logs;
  out.workspace.markdownSplitRatio = p.workspace.markdownSplitRatio;
  out.skills = p.skills;
  out.pendingPatchProposals = p.pendingPatchProposals;
  out.pendingImageProposals = p.pendingImageProposals;
  out.pendingResultProposals = p.pendingResultProposals;
  out.versionHistory = p.versionHistory;
  out.preview = p.preview;
  return out;
}

// Replaces the slot's snapshot with a changed copy of it; holders of the old one see no change.
template <class Change>
void changeCanvasProjectSnapshot(canvasProjectSnapshot& slot, Change&& change) {
  CanvasProject next = *slot;
  change(next);
  slot = canvasProjectSnapshot(std::move(next));
}

}  // namespace quarnel::canvas
