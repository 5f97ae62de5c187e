// AI clients' results for image canvases: the check of a write-back target, edit requests and
// queued pictures that wait for the user, the import of an approved picture, the direct
// write-back from a project file or a file reference, and the AI-code preview.
#include <fmt/format.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/config.h"
#include "canvas/mcp/image_values.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/workspace/image.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace {

// Used as a plain error text by the approved-result import and the AI-code preview. The target
// lookup instead reports a wrong canvas kind as a coded CANVAS_NOT_ACTIVE error with its own
// wording, so a caller sees a different failure depending on which check stops it.
constexpr const char* kImageWritebackNotImageCanvas = "当前画布不是图片画布";
constexpr const char* kNotOwnImage = "目标图片不属于指定 Canvas";
// The permission level the write-back tools need (Workspace Write).
constexpr int kWriteLevel = 5;

bool imageWritebackBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The canvas cached under the id now (a save may have replaced the record meanwhile).
CanvasProject cachedOr(const std::map<std::string, canvasProjectSnapshot>& projects, const CanvasProject& fallback) {
  // The id is matched exactly, without trimming. When the cache holds no such record the caller's
  // own copy is returned, so the functions below can go on without a separate not-found case.
  auto it = projects.find(fallback.id);
  return it != projects.end() ? *it->second : fallback;
}

// The answer of a result written into the canvas as a new version.
json appliedAnswer(const std::string& canvasID, const std::string& resultID, const std::string& versionID,
                   const std::string& versionPath) {
  // A first import, a repeated call for a result that already has a version, and a direct
  // write-back all answer in this one shape, so a client can read versionId and versionPath
  // without knowing which of them happened.
  return json{{"ok", true},
              {"canvasId", canvasID},
              {"resultId", resultID},
              {"versionId", versionID},
              {"versionPath", versionPath},
              {"applied", true}};
}

// The target of a direct write-back: its canvas and the request with all but the picture's
// source filled in; or, when the image cannot be written, the answer that says why.
struct directWriteback {
  // Copied before the target is validated, and validation may refresh the canvas from disk.
  // Callers therefore pass this through cachedOr before importing instead of using it directly.
  CanvasProject project;
  // The shared checks leave the source empty: the canvas-file tool then sets canvasPath, the
  // file-reference tool sets sourceFileRef. Nothing here is filled in when refusal is set.
  CanvasGeneratedResultRequest request;
  // When set, it is a finished ok:false answer, to be returned as a successful call result. It
  // must be tested before request is used.
  std::optional<json> refusal;
};

// The checks both direct write-backs make once the permission is granted.
Result<directWriteback> directWritebackLocked(CanvasService& s, std::string_view sourceClient,
                                              std::string_view canvasID, std::string_view targetImageID,
                                              std::string_view mimeType, std::string_view note) {
  using ops = canvasToolOperations::proposalOps;
  // Two checks run in turn. This one fails the call when the canvas does not resolve, is not an
  // image canvas or does not hold the target; the validation below adds the permission and the
  // state on disk, and its verdict becomes a refusal instead of a failure.
  auto target = ops::imageProjectByTargetLocked(s, canvasID, targetImageID);
  if (!target) return Fail(target.error());
  // A blank target means the canvas's own image. For example, "  " on a canvas whose imageId is
  // "img-1" gives "img-1", and that id goes to both the validation and the request.
  const std::string imageID = imageWritebackBlank(targetImageID) ? TrimSpace(target->workspace.pm.imageId) : TrimSpace(targetImageID);
  auto validation = ops::validateImageWritebackTargetLocked(s, canvasID, imageID);
  if (!validation) return Fail(validation.error());
  directWriteback out{std::move(*target), {}, std::nullopt};
  // A missing canWrite counts as false, so the import goes ahead only on an explicit true.
  if (validation->value("canWrite", false) != true) {
    const std::string why = validation->value("error", "");
    out.refusal = json{
        {"ok", false}, {"stage", "validate_target"}, {"error", why.empty() ? "target image is not writable" : why}};
    return out;
  }
  out.request.targetImageId = imageID;
  out.request.mimeType = TrimSpace(mimeType);
  out.request.sourceClient = std::string(sourceClient);
  out.request.note = TrimSpace(note);
  return out;
}

}  // namespace

// Looks for the image among the cached canvases and returns a copy, so changing the result does
// not change the cache. Only canvases of kind "image" can match, and ids are compared trimmed on
// both sides.
std::optional<CanvasProject> canvasToolOperations::proposalOps::findImageProjectByImageIDLocked(
    CanvasService& s, std::string_view rawImageID, std::string_view preferredCanvasID) {
  const std::string imageID = TrimSpace(rawImageID);
  // Without this return a blank id would equal the trimmed imageId of an image canvas that has
  // none yet, and an unrelated canvas would be found.
  if (imageID.empty()) return std::nullopt;
  const auto carries = [&](const CanvasProject& p) {
    return p.kind == "image" && TrimSpace(p.workspace.pm.imageId) == imageID;
  };
  // The preferred canvas is tried first because more than one canvas may carry the same image id.
  // If canvases "a" and "b" both hold "img-1" and "b" is preferred, "b" is returned; with no
  // preference it is "a".
  if (auto it = s.projects_.find(TrimSpace(preferredCanvasID)); it != s.projects_.end() && carries(it->second)) {
    return *it->second;
  }
  // The cache is ordered by id: the first match has the smallest id.
  for (const auto& [id, project] : s.projects_) {
    if (carries(*project)) return *project;
  }
  return std::nullopt;
}

// Resolves the canvas and checks that the target image belongs to it, returning a copy of the
// project. A blank target accepts the canvas's image whatever its id, even when that id is blank
// too, so callers that need an id must check for it themselves.
Result<CanvasProject> canvasToolOperations::proposalOps::imageProjectByTargetLocked(CanvasService& s,
                                                                                    std::string_view canvasID,
                                                                                    std::string_view targetImageID) {
  const std::string target = TrimSpace(targetImageID);
  auto resolved = s.currentMCPProjectLocked(canvasID);
  if (!resolved) return Fail(resolved.error());
  CanvasProject project = *resolved->project;
  if (project.kind != "image") {
    return Fail(canvas_tools::newCanvasMCPError("CANVAS_NOT_ACTIVE", "目标画布不是图片画布", false));
  }
  if (!target.empty() && target != TrimSpace(project.workspace.pm.imageId)) {
    // The search only chooses the error code. If the canvas holds "img-1" and the target is
    // "img-2", the code is TARGET_IMAGE_CANVAS_MISMATCH when some cached image canvas carries
    // "img-2" and PATH_NOT_FOUND when none does; the message is the same.
    const bool elsewhere = findImageProjectByImageIDLocked(s, target, project.id).has_value();
    return Fail(canvas_tools::newCanvasMCPError(elsewhere ? "TARGET_IMAGE_CANVAS_MISMATCH" : "PATH_NOT_FOUND",
                                                kNotOwnImage, false));
  }
  return project;
}

// Reports whether the image can be written as a set of flags, with an error and errorCode when it
// cannot. A refused target is still a successful result: the call itself fails only when a refresh
// from disk fails, so callers must read canWrite.
Result<json> canvasToolOperations::proposalOps::validateImageWritebackTargetLocked(CanvasService& s,
                                                                                   std::string_view canvasID,
                                                                                   std::string_view rawImageID) {
  std::string imageID = TrimSpace(rawImageID);
  // The resolved canvas (named in the answer whatever its kind) and, when it is an image
  // canvas, the same refreshed from disk: the active one.
  std::optional<CanvasProject> named;
  std::optional<CanvasProject> current;
  // A canvas that does not resolve is not an error here. Both copies stay empty, canvasActive
  // becomes false and the current-canvas fields of the answer are empty strings.
  if (auto resolved = s.currentMCPProjectLocked(canvasID)) {
    named = *resolved->project;
    if (named->kind == "image") {
      auto refreshed = s.projectFiles().refreshImageProjectFromDiskLocked(*named);
      if (!refreshed) return Fail(refreshed.error());
      current = std::move(refreshed->second);
      named = current;
      // A blank request falls back to the active canvas's image, read after the refresh so that it
      // is the id now on disk. If there is no active image canvas the id stays blank and the
      // answer is "target image not found".
      if (imageID.empty()) imageID = TrimSpace(current->workspace.pm.imageId);
    }
  }

  std::optional<CanvasProject> found;
  if (!imageID.empty()) {
    // The active canvas is passed as the preferred one, so an image id shared by several canvases
    // resolves to it and is not reported as a mismatch because another canvas has a smaller id.
    found = findImageProjectByImageIDLocked(s, imageID, current ? current->id : std::string());
    if (found) {
      // The version id and path in the answer come from this copy, so it too is refreshed before
      // it is read.
      auto refreshed = s.projectFiles().refreshImageProjectFromDiskLocked(*found);
      if (!refreshed) return Fail(refreshed.error());
      found = std::move(refreshed->second);
    }
  }

  const bool active = current.has_value();
  const bool exists = found.has_value();
  // All three must hold: the image was found, an image canvas is active, and both are the same
  // canvas. An image found on canvas "b" while "a" is active gives exists true but isCurrent
  // false, and so canWrite false.
  const bool isCurrent = exists && active && found->id == current->id;
  const bool canWrite = isCurrent && mcp::normalizeCanvasPermissionLevel(s.config_.PermissionLevel) > 2;
  json out{{"imageId", imageID},
           {"exists", exists},
           {"isCurrent", isCurrent},
           {"isTargetCanvas", isCurrent},
           {"canWrite", canWrite},
           {"canvasActive", active},
           {"targetCanvasId", exists ? TrimSpace(found->id) : std::string()},
           {"currentCanvasId", named ? TrimSpace(named->id) : std::string()},
           {"currentCanvasKind", named ? TrimSpace(named->kind) : std::string()},
           {"currentImageId", named ? TrimSpace(named->workspace.pm.imageId) : std::string()},
           {"currentVersionId", exists ? TrimSpace(found->workspace.pm.currentVersionId) : std::string()},
           {"currentVersionPath",
            exists ? canvasCurrentImagePath(canvasCurrentImageVersion(*found), *found) : std::string()}};
  // The order of the branches matters. A missing image also has isCurrent false, so testing it
  // first keeps it from being reported as a mismatch. The second branch is reached only through
  // the permission level, and a writable target matches no branch and carries no error key.
  if (!exists) {
    out["error"] = "target image not found";
    out["errorCode"] = "PATH_NOT_FOUND";
  } else if (isCurrent && !canWrite) {
    out["error"] = "image canvas is not writable under the current permission profile";
    out["errorCode"] = "WRITE_NOT_ALLOWED";
  } else if (!isCurrent) {
    out["error"] = "target image does not belong to the requested Canvas";
    out["errorCode"] = "TARGET_IMAGE_CANVAS_MISMATCH";
  }
  return out;
}

// Records a request to edit the image and puts it in the canvas's pending list; no picture is
// changed here. The target and the instruction are checked before an id is drawn, so a refused
// request leaves nothing queued.
Result<CanvasImageEditProposal> canvasToolOperations::proposalOps::proposeImageEditLocked(
    CanvasService& s, std::string_view sourceClient, std::string_view canvasID, std::string_view targetImageID,
    std::string_view editType, const CanvasPercentRegion& region, std::string_view instruction,
    bool preserveOutsideRegion) {
  auto target = imageProjectByTargetLocked(s, canvasID, targetImageID);
  if (!target) return Fail(target.error());
  CanvasProject project = std::move(*target);
  // Either source can be blank: the caller may name no target and the canvas may have no image id.
  // The check on the next line covers both, since a proposal without a target could not be tied to
  // a picture.
  const std::string imageID = imageWritebackBlank(targetImageID) ? project.workspace.pm.imageId : std::string(targetImageID);
  if (imageWritebackBlank(imageID)) return Fail("缺少目标图片 ID");
  if (imageWritebackBlank(instruction)) return Fail("缺少图片编辑说明");
  auto id = randomID("canvas-image-edit");
  if (!id) return Fail(id.error());

  CanvasImageEditProposal proposal;
  proposal.id = *id;
  proposal.canvasId = project.id;
  proposal.kind = "image_edit";
  proposal.status = "pending";
  proposal.sourceClient = std::string(sourceClient);
  proposal.targetImageId = imageID;
  proposal.editType = TrimSpace(editType);
  proposal.region = region;  // as received: the client's own coordinates
  proposal.instruction = TrimSpace(instruction);
  proposal.preserveOutsideRegion = preserveOutsideRegion;
  proposal.createdAt = FormatRFC3339(s.clock_->Now());

  // The member pointer names the list that receives the proposal. Edit requests go to
  // pendingImageProposals and finished pictures to pendingResultProposals, through the same
  // queueing function.
  return queueProposalLocked(s, std::move(project), &CanvasProject::pendingImageProposals, std::move(proposal),
                             "image_edit");
}

// Queues a picture sent inline as base64 to wait for the user's decision. Unlike the two direct
// write-backs, which answer an unwritable target with ok:false and a stage, this one turns the
// validation's reason into a failure of the call.
Result<CanvasImageResultProposal> canvasToolOperations::proposalOps::addGeneratedImageLayerLocked(
    CanvasService& s, std::string_view sourceClient, std::string_view canvasID, std::string_view targetImageID,
    std::string_view mimeType, std::string_view imageBase64, std::string_view note) {
  if (auto st = s.requireCanvasPermissionLocked(kWriteLevel, "add_generated_image_layer"); !st) {
    return Fail(st.error());
  }
  auto target = imageProjectByTargetLocked(s, canvasID, targetImageID);
  if (!target) return Fail(target.error());
  const std::string imageID = imageWritebackBlank(targetImageID) ? target->workspace.pm.imageId : std::string(targetImageID);
  if (imageWritebackBlank(imageID)) return Fail("缺少目标图片 ID");
  auto validation = validateImageWritebackTargetLocked(s, canvasID, imageID);
  if (!validation) return Fail(validation.error());
  if (validation->value("canWrite", false) != true) {
    const std::string why = validation->value("error", "");
    return Fail(why.empty() ? std::string("target image is not writable") : why);
  }
  if (imageWritebackBlank(imageBase64)) return Fail("缺少生成结果图片");
  // The decoding only proves the payload; the bytes are not kept.
  auto decoded = decodeCanvasImagePayload(imageBase64, "");
  if (!decoded) return Fail(decoded.error());
  // The caller's type wins, then the one found while decoding, then PNG. For instance, a blank
  // argument with a payload decoded as "image/webp" stores "image/webp", while an argument of
  // "image/jpeg" is kept even if the decoder reports another type.
  std::string type = TrimSpace(mimeType);
  if (type.empty()) type = TrimSpace(decoded->mimeType);
  if (type.empty()) type = "image/png";
  auto id = randomID("canvas-image-result");
  if (!id) return Fail(id.error());

  // The validation may have saved: the canvas is read again.
  CanvasProject project = cachedOr(s.projects_, *target);
  CanvasImageResultProposal proposal;
  proposal.id = *id;
  proposal.canvasId = project.id;
  proposal.kind = "image_result";
  proposal.status = "pending";
  proposal.applyState = "pending";
  proposal.sourceClient = std::string(sourceClient);
  proposal.targetImageId = imageID;
  proposal.mimeType = type;
  // The text is stored as received, not the decoded bytes; applyPendingImageResultLocked hands the
  // same text to the import once the result is approved.
  proposal.imageBase64 = std::string(imageBase64);
  proposal.note = TrimSpace(note);
  proposal.createdAt = FormatRFC3339(s.clock_->Now());

  return queueProposalLocked(s, std::move(project), &CanvasProject::pendingResultProposals, std::move(proposal),
                             "image_result");
}

// Turns an approved result into a new version. It checks in turn that the result belongs to the
// resolved canvas, whether it was imported before and whether it is approved, then imports it,
// updates the cache, saves and sends the events.
Result<json> canvasToolOperations::proposalOps::applyPendingImageResultLocked(CanvasService& s,
                                                                              std::string_view canvasID,
                                                                              std::string_view rawResultID) {
  auto resolved = s.currentMCPProjectLocked(canvasID);
  if (!resolved) return Fail(resolved.error());
  auto holder = s.proposals().proposalProjectLocked(rawResultID);
  if (!holder) return Fail(holder.error());
  if (holder->id != resolved->project->id) {
    return Fail(canvas_tools::newCanvasMCPError("STALE_CANVAS_ID", "待应用的图片结果属于已切换的旧 Canvas", true));
  }
  CanvasProject project = std::move(*holder);
  if (project.kind != "image") return Fail(kImageWritebackNotImageCanvas);
  const std::string resultID = TrimSpace(rawResultID);
  // Takes the project as a parameter because the result is looked up twice: in the copy held
  // before the import and again in the project the import returns.
  const auto findResult = [&](CanvasProject& p) {
    return std::find_if(p.pendingResultProposals.begin(), p.pendingResultProposals.end(),
                        [&](const CanvasImageResultProposal& r) { return r.id == resultID; });
  };
  auto it = findResult(project);
  if (it == project.pendingResultProposals.end()) return Fail("未找到待处理图片结果");
  // Copied because its fields are still needed for the events and the answer after the import has
  // produced a different project object.
  const CanvasImageResultProposal result = *it;

  // A version id marks a result that was already imported. Returning the recorded version here
  // makes a repeated call harmless: it adds no second version. The test comes before the status
  // check, so it holds whatever the status is.
  if (!imageWritebackBlank(result.versionId)) {
    return appliedAnswer(project.id, result.id, result.versionId, TrimSpace(result.versionPath));
  }
  if (result.status != "approved") {
    const std::string state = TrimSpace(result.applyState);
    return json{{"ok", false},
                {"canvasId", project.id},
                {"resultId", result.id},
                {"applied", false},
                {"applyState", state.empty() ? "pending" : state},
                {"error", "result is still pending approval"}};
  }

  CanvasGeneratedResultRequest request;
  request.targetImageId = result.targetImageId;
  request.mimeType = result.mimeType;
  request.imageBase64 = result.imageBase64;
  request.canvasPath = result.canvasPath;
  request.sourceFileRef = result.sourceFileRef;
  request.sourceClient = result.sourceClient;
  request.note = result.note;
  auto imported = s.saves().importGeneratedResultLocked(project, request);
  const std::string now = FormatRFC3339(s.clock_->Now());
  if (!imported) {
    // The failure is stored on the result so that it shows up later. The status stays "approved"
    // and versionId stays blank, so another call gets past both checks above and tries the import
    // again.
    const std::string text = imported.error().text();
    it->applyState = "failed";
    it->applyError = text;
    project.updatedAt = now;
    s.projects_[project.id] = project;
    (void)s.saveStateLocked();  // not reported: the answer already says the import failed
    return json{{"ok", false},   {"canvasId", project.id},  {"resultId", result.id},
                {"applied", false}, {"applyState", "failed"}, {"error", text}};
  }
  // From here on the changes must go into the project the import returned. Continuing with the
  // earlier copy would drop whatever the import changed in it.
  CanvasProject updated = std::move(imported->first);
  const CanvasVersionEntry& version = imported->second;
  auto again = findResult(updated);
  if (again != updated.pendingResultProposals.end()) {
    again->versionId = version.id;
    again->versionPath = TrimSpace(version.filePath);
    again->applyState = "applied";
    // An earlier attempt may have left its message here; a result marked "applied" must not keep
    // it.
    again->applyError.clear();
  }
  // New versions go to the front. canvasCurrentImageVersion falls back to the first entry when
  // currentVersionId matches none, so the position matters.
  updated.versionHistory.insert(updated.versionHistory.begin(), version);
  updated.updatedAt = now;
  s.projects_[updated.id] = updated;
  s.touchRecentLocked(updated);
  // The cache is updated before the save, and the events go out only after the save succeeds, so
  // listeners are not told of an import that was not stored. A failed save ends the call while the
  // new version stays in the cache.
  if (auto saved = s.saveStateLocked(); !saved) return Fail(saved.error());
  const CanvasProject stored = cachedOr(s.projects_, updated);
  s.emitCanvasWorkspaceEventLocked("generated_result_imported", stored);
  s.proposals().emitCanvasProposalUpdatedLocked(result.id, result.kind, result.status, stored);
  return appliedAnswer(updated.id, result.id, version.id, TrimSpace(version.filePath));
}

// ---- Direct write-back ----

Result<json> canvasToolOperations::proposalOps::addGeneratedImageLayerFromCanvasFileLocked(
    CanvasService& s, std::string_view sourceClient, std::string_view canvasID, std::string_view targetImageID,
    std::string_view path, std::string_view mimeType, std::string_view note) {
  if (auto st = s.requireCanvasPermissionLocked(kWriteLevel, "add_generated_image_layer_from_canvas_file"); !st) {
    return Fail(st.error());
  }
  // The target is settled before the path is looked at, so a call with both a wrong target and a
  // bad path reports the target. The path's own failure is an ok:false answer with the stage
  // resolve_canvas_path.
  auto writeback = directWritebackLocked(s, sourceClient, canvasID, targetImageID, mimeType, note);
  if (!writeback) return Fail(writeback.error());
  if (writeback->refusal) return *writeback->refusal;
  auto normalized = canvas_tools::normalizeCanvasRelativePath(path);
  if (!normalized) return json{{"ok", false}, {"stage", "resolve_canvas_path"}, {"error", normalized.error().text()}};
  writeback->request.canvasPath = *normalized;
  return applyGeneratedImageResultDirectLocked(s, cachedOr(s.projects_, writeback->project), writeback->request,
                                               *normalized, "", "");
}

Result<json> canvasToolOperations::proposalOps::addGeneratedImageLayerFromFileRefLocked(
    CanvasService& s, std::string_view sourceClient, std::string_view canvasID, std::string_view targetImageID,
    std::string_view sourceFileRef, std::string_view mimeType, std::string_view note) {
  if (auto st = s.requireCanvasPermissionLocked(kWriteLevel, "add_generated_image_layer_from_file_ref"); !st) {
    return Fail(st.error());
  }
  auto writeback = directWritebackLocked(s, sourceClient, canvasID, targetImageID, mimeType, note);
  if (!writeback) return Fail(writeback.error());
  if (writeback->refusal) return *writeback->refusal;
  const std::string ref = TrimSpace(sourceFileRef);
  // Only reported: the import itself says what is wrong with the reference.
  std::string resolvedSource;
  if (auto resolved = canvas_tools::canvasResolveManagedImportPath(s.rootDir(), ref)) resolvedSource = resolved->path;
  writeback->request.sourceFileRef = ref;
  // An unresolvable reference does not stop here: resolvedSource stays empty and the import
  // decides. The resolved path appears only in the answer to a failed import, next to the
  // reference as given.
  return applyGeneratedImageResultDirectLocked(s, cachedOr(s.projects_, writeback->project), writeback->request, "",
                                               ref, resolvedSource);
}

// Imports at once, without a pending step, and records the outcome as a result that is already
// approved and applied. The last three arguments serve only the record and the failure answer; the
// picture's source is taken from the request.
Result<json> canvasToolOperations::proposalOps::applyGeneratedImageResultDirectLocked(
    CanvasService& s, const CanvasProject& project, const CanvasGeneratedResultRequest& request,
    std::string_view canvasPath, std::string_view sourceFileRef, std::string_view resolvedSource) {
  auto imported = s.saves().importGeneratedResultLocked(project, request);
  if (!imported) {
    return json{{"ok", false},
                {"stage", "create_version"},
                {"error", imported.error().text()},
                {"canvasPath", TrimSpace(canvasPath)},
                {"sourceFileRef", TrimSpace(sourceFileRef)},
                {"resolvedSource", TrimSpace(resolvedSource)}};
  }
  CanvasProject updated = std::move(imported->first);
  const CanvasVersionEntry version = std::move(imported->second);
  updated.versionHistory.insert(updated.versionHistory.begin(), version);
  auto id = randomID("canvas-image-result");
  if (!id) return Fail(id.error());
  const std::string now = FormatRFC3339(s.clock_->Now());
  CanvasImageResultProposal record;
  record.id = *id;
  record.canvasId = updated.id;
  record.kind = "image_result";
  // Together with the version id set below, this makes the record look like a queued result that
  // went through approval. Should its id be passed to applyPendingImageResultLocked, the existing
  // version is returned and nothing is imported.
  record.status = "approved";
  record.applyState = "applied";
  record.sourceClient = request.sourceClient;
  record.targetImageId = request.targetImageId;
  // The type comes from the created version, not the request, whose type may be blank.
  record.mimeType = version.mimeType;
  record.canvasPath = TrimSpace(canvasPath);
  record.sourceFileRef = TrimSpace(sourceFileRef);
  record.note = TrimSpace(request.note);
  record.createdAt = now;
  record.decidedAt = now;
  record.versionId = version.id;
  record.versionPath = TrimSpace(version.filePath);
  updated.pendingResultProposals.insert(updated.pendingResultProposals.begin(), record);
  updated.updatedAt = now;
  s.projects_[updated.id] = updated;
  s.touchRecentLocked(updated);

  CanvasLogEntry entry;
  // A failure to draw this id is tolerated, leaving the log entry with an empty one, whereas the
  // result record above fails the call because clients refer to it by id.
  entry.id = randomID("canvas-log").value_or("");
  entry.time = now;
  entry.sourceClient = request.sourceClient;
  entry.toolName = "CanvasImportGeneratedResult";
  entry.canvasId = updated.id;
  entry.callType = "image_result";
  entry.result = "imported";
  entry.userConfirmed = false;
  s.callRecord().appendLogLocked(std::move(entry));

  // A failed save is the call's failure; the change stays in the cache.
  if (auto saved = s.saveStateLocked(); !saved) return Fail(saved.error());
  s.emitCanvasWorkspaceEventLocked("generated_result_imported", cachedOr(s.projects_, updated));
  return appliedAnswer(updated.id, record.id, version.id, TrimSpace(version.filePath));
}

// ---- AI-code preview ----

Result<json> canvasToolOperations::proposalOps::setImageCanvasAICodePreviewLocked(CanvasService& s,
                                                                                  std::string_view sourceClient,
                                                                                  std::string_view canvasID,
                                                                                  std::string_view rawTitle,
                                                                                  std::string_view html) {
  // One operation name under both tool names.
  if (auto st = s.requireCanvasPermissionLocked(kWriteLevel, "apply_ai_code_preview"); !st) return Fail(st.error());
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  CanvasProject project = *target->project;
  if (project.kind != "image") return Fail(kImageWritebackNotImageCanvas);
  // Blank HTML is refused before anything is changed, so a mistaken call cannot wipe the preview
  // already stored. Accepted HTML is kept exactly as sent, including surrounding spaces, while the
  // title is trimmed.
  if (imageWritebackBlank(html)) return Fail("HTML 内容不能为空");
  std::string title = TrimSpace(rawTitle);
  if (title.empty()) title = "AI代码预览";
  const std::string now = FormatRFC3339(s.clock_->Now());
  CanvasImageWorkspace& pm = project.workspace.pm;
  pm.resultMode = "code";
  pm.aiCodeTitle = title;
  pm.aiCodeHtml = std::string(html);  // shown by the interface in a sandboxed frame
  pm.aiCodeUpdatedAt = now;
  pm.aiCodeSourceClient = std::string(sourceClient);
  project.updatedAt = now;
  project.lastOpenedAt = now;
  // The work was done on a copy, so nothing is visible to others until this assignment. As with
  // the imports, the save follows and the event is sent only if it succeeds.
  s.projects_[project.id] = project;
  s.touchRecentLocked(project);
  if (auto saved = s.saveStateLocked(); !saved) return Fail(saved.error());
  s.emitCanvasWorkspaceEventLocked("ai_code_preview", cachedOr(s.projects_, project));
  return json{{"ok", true},    {"canvasId", project.id}, {"mode", "code"},
              {"title", title}, {"updatedAt", now},       {"sourceClient", std::string(sourceClient)}};
}

}  // namespace quarnel::canvas
