// Decisions on the proposals of AI clients and the interface's annotation changes on image
// canvases. A decision runs under the service lock held for writing from the lookup to the
// save, file writes and picture imports included, so two decisions (or a decision and a new
// proposal) never see each other half done; the lock is let go only while the state writer
// works.
#include "canvas/workspace/proposal_decisions.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/project.h"
#include "canvas/workspace/beneath_write.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas/workspace/proposals.h"
#include "canvas/workspace/saves.h"
#include "canvas_tools/path_containment.h"

namespace quarnel::canvas {

// Carries a decision on a proposal out on a private copy of the project, which then goes into the
// cache, the log and the saved state before the interface hears of it. decideProposalLocked finds
// the project by proposal id and tries its patch, image edit and image result lists in that order.
// Patch files are written before the copy is stored, so a refused path leaves the cached record as
// it was. A failed picture import is instead recorded on the proposal, and the decision still goes
// through. Annotation changes take the same copy, store and save path.
void to_json(ordered_json& j, const CanvasAnnotationUpsertRequest& v) {
  j = ordered_json::object();
  if (!v.imageId.empty()) j["imageId"] = v.imageId;
  j["item"] = v.item;
}
void to_json(json& j, const CanvasAnnotationUpsertRequest& v) {
  j = json::object();
  if (!v.imageId.empty()) j["imageId"] = v.imageId;
  j["item"] = v.item;
}
// Lenient on purpose of shape: a missing key or one of the wrong type leaves the field at its
// default, so the caller sees an empty id or item instead of an exception for these two keys.
void from_json(const json& j, CanvasAnnotationUpsertRequest& v) {
  v = {};
  if (auto it = j.find("imageId"); it != j.end() && it->is_string()) v.imageId = it->get<std::string>();
  if (auto it = j.find("item"); it != j.end() && it->is_object()) it->get_to(v.item);
}

void to_json(json& j, const CanvasProposalDecision& v) {
  j = json{{"proposalId", v.proposalId}, {"decision", v.decision}};
}
void from_json(const json& j, CanvasProposalDecision& v) {
  // Clears the record first, so one that is reused carries no earlier proposalId or decision over
  // when a key is absent.
  v = {};
  if (auto it = j.find("proposalId"); it != j.end() && it->is_string()) v.proposalId = it->get<std::string>();
  if (auto it = j.find("decision"); it != j.end() && it->is_string()) v.decision = it->get<std::string>();
}

CanvasProposals::CanvasProposals(CanvasService& canvas) : canvas_(canvas) {}

Result<CanvasProject> CanvasProposals::UpsertAnnotation(const CanvasAnnotationUpsertRequest& request) {
  std::unique_lock lock(canvas_.core().stateMutex());
  auto current = canvas_.currentProjectLocked();
  if (!current) return Fail(current.error());
  CanvasProject project = std::move(*current);
  if (project.kind != "image") return Fail("当前画布不是图片画布");
  auto& items = project.workspace.pm.items;
  auto same = std::find_if(items.begin(), items.end(),
                           [&](const CanvasImageAnnotation& a) { return a.id == request.item.id; });
  // An item with a known id is replaced as a whole, not merged, and keeps its place in the list;
  // an unknown id goes to the end.
  if (same != items.end()) {
    *same = request.item;
  } else {
    items.push_back(request.item);
  }
  project.updatedAt = FormatRFC3339(canvas_.clock().Now());
  canvas_.core().projectsLocked()[project.id] = project;
  canvas_.touchRecentLocked(project);
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  return cloneCanvasProject(project);
}

Result<CanvasProject> CanvasProposals::DecideProposal(std::string_view proposalID, std::string_view decision) {
  std::unique_lock lock(canvas_.core().stateMutex());
  return decideProposalLocked(proposalID, decision, true);
}

Result<CanvasProject> CanvasProposals::proposalProjectLocked(std::string_view rawID) const {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("缺少 proposalId");
  // A generic lambda because the three proposal lists hold different record types that share only
  // the id compared here.
  const auto has = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.id == id; });
  };
  // Looks through every cached project, not just the current one, since the user may have switched
  // canvases before answering.
  for (const auto& [key, snapshot] : canvas_.core().projectsLocked()) {
    const CanvasProject& project = *snapshot;
    if (has(project.pendingPatchProposals) || has(project.pendingImageProposals) ||
        has(project.pendingResultProposals)) {
      return project;
    }
  }
  return Fail("未找到对应的待处理提案");
}

Status CanvasProposals::writePatchFileBeneathRootLocked(std::string_view rawPath, std::string_view text,
                                                      const CanvasProject& project) {
  const std::string path = TrimSpace(rawPath);
  // Runs on the trimmed path before anything touches the disk, so a refused file does not even
  // create the root folder.
  if (auto allowed = ensureWeChatCanvasMutationAllowed("canvas", {path}, project); !allowed) return allowed;
  std::string root = project.rootPath;
  if (root.empty()) {
    auto workspace = canvas_.directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(workspace.error());
    root = *workspace;
  }
  auto file = safeJoin(root, {path});
  if (!file) return Fail(file.error());
  if (auto inside = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *file); !inside) return inside;
  // The write below takes a path relative to the root. With root /w/p and path css/a.css, the
  // joined file is /w/p/css/a.css and rel is css/a.css again.
  auto rel = path::Rel(root, *file);
  if (!rel) return Fail(rel.error());
  // A project without files yet may have no root folder, and the write beneath it needs one to
  // start from.
  if (auto made = MkdirAll(root, 0755); !made) return made;
  return replaceCanvasFileBeneath(root, *rel, text, 0644);
}

namespace {

template <class List>
auto findProposal(List& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == id; });
}

}  // namespace

Result<CanvasProject> CanvasProposals::decideProposalLocked(std::string_view rawID, std::string_view rawDecision,
                                                          bool userConfirmed) {
  // The lookup comes before the check of the decision word, so an unknown id is reported even when
  // the word is wrong too. What comes back is a copy; the changes below reach the cache only
  // through commit.
  auto found = proposalProjectLocked(rawID);
  if (!found) return Fail(found.error());
  const std::string id = TrimSpace(rawID);
  const std::string decision = ToLower(TrimSpace(rawDecision));
  if (decision != "approve" && decision != "reject") return Fail("仅支持 approve 或 reject");
  const bool approve = decision == "approve";
  const std::string status = approve ? "approved" : "rejected";
  CanvasProject project = std::move(*found);
  const std::string now = FormatRFC3339(canvas_.clock().Now());

  CanvasLogEntry entry;
  // A failed id for the log entry gives an empty one and does not stop the decision, unlike the
  // version id of a patch, whose failure ends it.
  entry.id = randomID("canvas-log").value_or("");
  entry.time = now;
  entry.toolName = "CanvasDecideProposal";
  entry.canvasId = project.id;
  entry.userConfirmed = userConfirmed;
  entry.result = status;

  // Stores the decided project, logs and saves; the events are built from this copy.
  const auto commit = [&](CanvasProject& decided) -> Status {
    decided.updatedAt = FormatRFC3339(canvas_.clock().Now());
    canvas_.core().projectsLocked()[decided.id] = decided;
    canvas_.touchRecentLocked(decided);
    // The lambda captures entry by reference, so the source client, call type and error that the
    // branches fill in later are logged too. They must be set before commit is called.
    canvas_.callRecord().appendLogLocked(entry);
    return canvas_.saveStateLocked();
  };

  if (auto patch = findProposal(project.pendingPatchProposals, id); patch != project.pendingPatchProposals.end()) {
    patch->status = status;
    patch->decidedAt = now;
    // The copy is taken after the new status is set, and it supplies the files, the log fields and
    // the event without depending on the list inside project.
    const CanvasPatchProposal proposal = *patch;
    if (approve) {
      for (const auto& [path, text] : proposal.updatedFiles) {
        if (auto written = writePatchFileBeneathRootLocked(path, text, project); !written) {
          return Fail(written.error());
        }
        // Uses the same trimming as the file write, so the html map and the disk agree on the
        // name: " index.html " is stored as "index.html". Text and disk now match, so the dirty
        // mark goes.
        const std::string key = TrimSpace(path);
        project.workspace.html[key] = text;
        project.workspace.dirty.html.erase(key);
      }
      CanvasVersionEntry version;
      auto versionID = randomID("version");
      if (!versionID) return Fail(versionID.error());
      version.id = *versionID;
      version.kind = "patch";
      version.label = TrimSpace(proposal.summary).empty() ? "MCP Patch" : proposal.summary;
      version.sourceClient = proposal.sourceClient;
      version.createdAt = FormatRFC3339(canvas_.clock().Now());
      version.applied = true;
      // The history runs newest first.
      project.versionHistory.insert(project.versionHistory.begin(), std::move(version));
    }
    entry.sourceClient = proposal.sourceClient;
    entry.callType = "proposal";
    // Computed after the html map has changed and before commit, so the stored and saved record
    // carries the new preview status.
    project.preview = canvas_.previews().computePreviewStatusLocked(project);
    if (auto st = commit(project); !st) return Fail(st.error());
    emitCanvasProposalUpdatedLocked(proposal.id, proposal.kind, status, project);
    canvas_.emitCanvasWorkspaceEventLocked("proposal_result_decided", project);
    return cloneCanvasProject(project);
  }

  // An image edit has no files and no version here; even an approval changes just the status and
  // its time, and no workspace event follows.
  if (auto edit = findProposal(project.pendingImageProposals, id); edit != project.pendingImageProposals.end()) {
    edit->status = status;
    edit->decidedAt = now;
    const CanvasImageEditProposal proposal = *edit;
    entry.sourceClient = proposal.sourceClient;
    entry.callType = "image_edit";
    if (auto st = commit(project); !st) return Fail(st.error());
    emitCanvasProposalUpdatedLocked(proposal.id, proposal.kind, status, project);
    return cloneCanvasProject(project);
  }

  auto result = findProposal(project.pendingResultProposals, id);
  if (result == project.pendingResultProposals.end()) return Fail("未找到对应的待处理提案");
  // Kept as an index because a successful import replaces project, which invalidates the iterator.
  // It relies on the import leaving the order of this list alone.
  const size_t index = static_cast<size_t>(result - project.pendingResultProposals.begin());
  result->status = status;
  result->decidedAt = now;
  // Clears the outcome of an earlier attempt, so an old error cannot stay beside the new result.
  result->applyState.clear();
  result->applyError.clear();
  bool applied = false;
  if (!approve) {
    result->applyState = "rejected";
  } else {
    CanvasGeneratedResultRequest request;
    request.targetImageId = result->targetImageId;
    request.mimeType = result->mimeType;
    request.imageBase64 = result->imageBase64;
    request.canvasPath = result->canvasPath;
    request.sourceFileRef = result->sourceFileRef;
    request.sourceClient = result->sourceClient;
    request.note = result->note;
    auto imported = canvas_.saves().importGeneratedResultLocked(project, request);
    // The proposal stays "approved" while applyState becomes "failed". The error text is stored
    // with it, the version fields are emptied, and the method goes on to commit.
    if (!imported) {
      result->applyState = "failed";
      result->applyError = imported.error().text();
      result->versionId.clear();
      result->versionPath.clear();
    } else {
      project = std::move(imported->first);
      const CanvasVersionEntry& version = imported->second;
      CanvasImageResultProposal& again = project.pendingResultProposals[index];
      again.versionId = version.id;
      again.versionPath = TrimSpace(version.filePath);
      again.applyState = "applied";
      again.applyError.clear();
      // The import hands the version back separately, and it is put into the history here, ahead
      // of the older entries.
      project.versionHistory.insert(project.versionHistory.begin(), version);
      applied = true;
    }
  }
  const CanvasImageResultProposal proposal = project.pendingResultProposals[index];
  entry.sourceClient = proposal.sourceClient;
  entry.callType = "image_result";
  // The log tells an approval that could not be applied from one that was: result becomes
  // "apply_failed" in place of "approved".
  if (proposal.applyState == "failed") {
    entry.result = "apply_failed";
    entry.errorMessage = TrimSpace(proposal.applyError);
  }
  if (auto st = commit(project); !st) return Fail(st.error());
  emitCanvasProposalUpdatedLocked(proposal.id, proposal.kind, status, project);
  // The pictures on the canvas changed only if the import worked; a rejection or a failed import
  // sends just the proposal event.
  if (applied) canvas_.emitCanvasWorkspaceEventLocked("generated_result_imported", project);
  return cloneCanvasProject(project);
}

}  // namespace quarnel::canvas
