// Patch proposals of AI clients on web canvases and the preview's build errors. A proposal
// carries its effect in full replacement files; the diff text is only for the reviewer.
#include <fmt/format.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/config.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/mcp/work_context.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace {

constexpr const char* kNotEditable = "当前画布不是可编辑项目";

// An empty list is written as JSON null, not as [], so a clean build shows "buildErrors": null to
// the reading client.
json patchProposalsListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return json(items);
}

}  // namespace

// Both conditions must hold: with AutoApprove on and a level that normalizes to 1 the answer is
// still false. The configuration is read without locking here, so the caller must hold the service
// lock.
bool canvasToolOperations::proposalOps::autoApproveLocked(const CanvasService& s) {
  // Read Only promises that the user confirms every change: a proposal then always waits.
  return s.config_.AutoApprove && mcp::normalizeCanvasPermissionLevel(s.config_.PermissionLevel) != 1;
}

// The member pointer picks which proposal list of the project is used, so the three kinds share
// one path. The project comes in by value: the copy gets the proposal at the front, newest first,
// and is then stored back under its id. Storing and saving come before the decision or the event,
// because both refer to the proposal by its id.
template <class P>
Result<P> canvasToolOperations::proposalOps::queueProposalLocked(CanvasService& s, CanvasProject project,
                                                                 std::vector<P> CanvasProject::*list, P proposal,
                                                                 const char* kind) {
  (project.*list).insert((project.*list).begin(), proposal);
  project.updatedAt = proposal.createdAt;
  s.projects_[project.id] = project;
  s.touchRecentLocked(project);
  (void)s.saveStateLocked();

  if (autoApproveLocked(s)) {
    // Only the id is handed over, so the proposal must already be in the stored project. On this
    // path no "created" event is sent from here, and a failed decision is returned although the
    // proposal has been queued.
    auto decided = s.proposals().decideProposalLocked(proposal.id, "approve", false);
    if (!decided) return Fail(decided.error());
    // The decided project holds the entry as the decision left it, which is what the caller should
    // see. If the list no longer has that id, the proposal as queued is returned instead.
    for (const auto& p : (*decided).*list) {
      if (p.id == proposal.id) return p;
    }
    return proposal;
  }
  // The save let the lock go: the project is read again.
  auto it = s.projects_.find(project.id);
  // If the project was removed while the lock was released, the event carries the local copy
  // instead of dereferencing a missing entry.
  s.proposals().emitCanvasProposalCreatedLocked(proposal.id, kind, proposal.sourceClient, proposal.createdAt,
                                    it != s.projects_.end() ? *it->second : project);
  return proposal;
}

// The template body lives in this source file, so callers elsewhere can link only against the
// types instantiated here. A further proposal type needs its own line.
template Result<CanvasPatchProposal> canvasToolOperations::proposalOps::queueProposalLocked<CanvasPatchProposal>(
    CanvasService&, CanvasProject, std::vector<CanvasPatchProposal> CanvasProject::*, CanvasPatchProposal, const char*);
template Result<CanvasImageEditProposal> canvasToolOperations::proposalOps::queueProposalLocked<CanvasImageEditProposal>(
    CanvasService&, CanvasProject, std::vector<CanvasImageEditProposal> CanvasProject::*, CanvasImageEditProposal,
    const char*);
template Result<CanvasImageResultProposal>
canvasToolOperations::proposalOps::queueProposalLocked<CanvasImageResultProposal>(
    CanvasService&, CanvasProject, std::vector<CanvasImageResultProposal> CanvasProject::*, CanvasImageResultProposal,
    const char*);

// All checks and the id come first and the record is stored last, in queueProposalLocked, so a
// refused call leaves no proposal behind. The caller holds the service lock.
Result<CanvasPatchProposal> canvasToolOperations::proposalOps::proposeCanvasPatchLocked(
    CanvasService& s, std::string_view sourceClient, std::string_view canvasID, std::string_view summary,
    std::string_view patch, const std::vector<std::string>& affectedFiles,
    const std::map<std::string, std::string>& updatedFiles) {
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  if (target->project->kind != "web") return Fail(kNotEditable);
  // A patch of blanks counts as missing, but one file entry is enough without any patch text, and
  // a patch alone is accepted too.
  if (TrimSpace(patch).empty() && updatedFiles.empty()) return Fail("至少需要提供 patch 或 updatedFiles");

  // Approval writes the files in order and stops at the first failure: a key that can never
  // be written would leave every approval half done, so it is refused before anything is kept.
  for (const auto& [key, content] : updatedFiles) {
    // The check runs on the trimmed key because that is the form stored below. The normalized path
    // serves only as a test and is not kept.
    const std::string trimmed = TrimSpace(key);
    if (auto normalized = canvas_tools::normalizeCanvasRelativePath(trimmed); !normalized) {
      return Fail(canvas_tools::canvasMCPErrorFrom(normalized.error(), trimmed));
    }
  }

  const std::string createdAt = FormatRFC3339(s.clock_->Now());
  auto id = randomID("canvas-patch");
  if (!id) return Fail(id.error());

  std::vector<std::string> affected = uniqueTrimmedStringsLocal(affectedFiles);
  std::map<std::string, std::string> files = updatedFiles;
  // The loop walks the argument while changing the copy, so erasing a key cannot invalidate the
  // iterator. " app.js" becomes "app.js"; if both were sent, the content of the padded key
  // replaces the other, since a leading blank sorts first and the exact key is then left as it is.
  for (const auto& [key, content] : updatedFiles) {
    const std::string trimmed = TrimSpace(key);
    if (trimmed != key) {
      files[trimmed] = content;
      files.erase(key);
    }
  }
  // Files with new content must be listed as affected even when the client left them out. Given
  // {"a.css"} and files "a.css" and "b.js", the result is {"a.css", "b.js"}: the client's order
  // first, then the missing keys in map order.
  for (const auto& [key, content] : files) {
    if (std::find(affected.begin(), affected.end(), key) == affected.end()) affected.push_back(key);
  }

  CanvasPatchProposal proposal;
  proposal.id = *id;
  // The id is taken from the project that was found, not from the canvasID argument.
  proposal.canvasId = target->project->id;
  proposal.kind = "patch";
  proposal.status = "pending";
  proposal.sourceClient = std::string(sourceClient);
  proposal.summary = TrimSpace(summary);
  proposal.patch = std::string(patch);
  proposal.affectedFiles = std::move(affected);
  proposal.updatedFiles = std::move(files);
  proposal.createdAt = createdAt;

  return queueProposalLocked(s, *target->project, &CanvasProject::pendingPatchProposals,
                             std::move(proposal), "patch");
}

// For callers that already hold the service lock; "items" is null when nothing is pending.
Result<json> canvasToolOperations::proposalOps::getPendingPatchesToolOutputLocked(CanvasService& s,
                                                                                  std::string_view canvasID) {
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  if (target->project->kind != "web") return Fail(kNotEditable);
  const auto& items = target->project->pendingPatchProposals;
  return json{{"items", items.empty() ? json(nullptr) : json(items)}};
}

// Works on the snapshot from mcpTargetSnapshot instead of the locked lookup. Its answer has the
// same shape as that of the locked variant, so a change to one belongs in both.
Result<json> canvasToolOperations::proposalOps::getPendingPatchesToolOutput(CanvasService& s,
                                                                            std::string_view canvasID) {
  auto target = s.mcpTargetSnapshot(canvasID);
  if (!target) return Fail(target.error());
  if (target->project->kind != "web") return Fail(kNotEditable);
  const auto& items = target->project->pendingPatchProposals;
  return json{{"items", items.empty() ? json(nullptr) : json(items)}};
}

namespace {

json buildErrorsRecord(const CanvasPreviewStatus& status) {
  return json{{"mode", status.mode},
              {"ready", status.ready},
              {"message", status.message},
              {"buildErrors", patchProposalsListOrNull(status.buildErrors)},
              {"logs", patchProposalsListOrNull(status.logs)}};
}

}  // namespace

// Tries a shared lock first so that repeated polling does not block other readers, and falls back
// to the exclusive path when something has to be computed or stored. The inner block ends the
// shared lock before the exclusive one is requested; holding both on the same mutex would
// deadlock.
Result<json> canvasToolOperations::proposalOps::getBuildErrorsToolOutput(CanvasService& s, std::string_view canvasID) {
  {
    // A read when the target is cached and its stored preview is still what it shows.
    std::shared_lock lock(s.mu_);
    // A failed lookup, an uncached target or a canvas of another kind is not answered here; it
    // falls through, so that the error texts come from the locked variant alone.
    if (auto peeked = s.peekMCPTargetLocked(canvasID); peeked && *peeked && (*peeked)->project->kind == "web") {
      const CanvasProject& project = *(*peeked)->project;
      // Equality with the stored preview means there is nothing to write back, which is what makes
      // the shared lock sufficient.
      if (auto status = s.previews().peekPreviewStatusLocked(project); status && sameCanvasPreviewStatus(*status, project.preview)) {
        return buildErrorsRecord(*status);
      }
    }
  }
  std::unique_lock lock(s.mu_);
  return getBuildErrorsToolOutputLocked(s, canvasID);
}

// Needs the exclusive lock, because the computed status is stored. The target is looked up afresh,
// since it may have changed between the two locks of the unlocked variant.
Result<json> canvasToolOperations::proposalOps::getBuildErrorsToolOutputLocked(CanvasService& s,
                                                                               std::string_view canvasID) {
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  if (target->project->kind != "web") return Fail(kNotEditable);
  const std::string id = target->project->id;
  CanvasPreviewStatus status = s.previews().computePreviewStatusLocked(*target->project);
  // Kept in memory only.
  s.storePreviewStatusLocked(id, status);
  return buildErrorsRecord(status);
}

}  // namespace quarnel::canvas
