// The image-canvas readers of the Canvas tools: metadata and paths, the current picture and the
// selected region as image content, and the annotations. Each refreshes the canvas from disk
// first: the cached snapshot is taken under the Canvas lock held for reading and compared with
// the disk after it is let go; only a change found there is stored (and saved) under the lock
// held for writing. Reading and decoding happen under the project's lock held for reading.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/image_values.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/image.h"
#include "canvas_tools/pending_counts.h"

namespace quarnel::canvas {

namespace {

// Returned as the error by both refresh functions below when the resolved project's kind is
// anything but "image".
constexpr const char* kNotImageCanvas = "当前画布不是图片画布";
// Placed inside an ordinary answer by getCanvasImagesToolOutput, next to canvasActive=false, and
// not returned as a failure.
constexpr const char* kNoActiveImageCanvas = "No active image canvas selected";
// Advice for the client, sent only with the get_current_image_canvas answer. The tool names are
// plain text here, so renaming a row in image_tools.cpp means editing this string as well.
constexpr const char* kWriteBackHint =
    "Immediately before write-back, refresh get_current_image_canvas and validate_image_writeback_target again. "
    "Prefer add_generated_image_layer_from_canvas_file or add_generated_image_layer_from_file_ref for "
    "full-resolution write-back. If file-based write-back returns FILE_REF_NOT_ACCESSIBLE or the path cannot be "
    "resolved locally, automatically fall back to write_canvas_binary_file or add_generated_image_layer(imageBase64). "
    "For HTML/interactive results, call apply_ai_code_preview({ canvasId, title, html }). Do not finish until the "
    "tool returns ok=true, applied=true, and a non-empty versionId, or ok=true and mode=code for AI-code preview.";

// An empty list becomes JSON null and not []. The "annotations" and "items" keys built from it
// therefore stay present in the answer, and a client has to accept null there. The version lists
// differ: they come out as [].
json itemsOrNull(const std::vector<CanvasImageAnnotation>& items) {
  if (items.empty()) return nullptr;
  return json(items);
}

// The first annotation whose id is the selection's, whatever the selection's type says.
const CanvasImageAnnotation* selectedAnnotation(const CanvasImageWorkspace& pm) {
  // The search runs in stored order, so of two annotations sharing an id the earlier one wins. The
  // pointer returned points into pm.items and is good only while that workspace lives unchanged;
  // the callers keep it no longer than their own read.
  for (const auto& item : pm.items) {
    if (item.id == pm.selection.id) return &item;
  }
  // Null means that no annotation matches the selection. getSelectedRegionAssetToolOutput turns
  // that into an error, while getSelectedRegionToolOutput only leaves its two extra keys out.
  return nullptr;
}

// Keeps just the geometry of an annotation. Despite the type's name the numbers are used as
// fractions of the picture's sides, not as values out of 100: the cropping multiplies x by the
// width, so 0.25 on an 800 pixel wide picture is column 200.
json regionOf(const CanvasImageAnnotation& a) {
  return json(CanvasPercentRegion{a.x, a.y, a.w, a.h});
}

// The two asset readers answer with a canvasFullToolOutput, which carries its error in a field, so
// they cannot return Fail as the Result readers do. This wraps an error in that shape and leaves
// output and result at their defaults.
canvasFullToolOutput failed(Error err) {
  canvasFullToolOutput out;
  out.error = std::move(err);
  return out;
}

}  // namespace

// The caller must hold s.mu_ for writing, because the refresh may store and save the project.
// refreshedImageCanvas calls it only after its comparison has found a change on disk.
Result<CanvasProject> canvasToolOperations::proposalOps::refreshedImageCanvasLocked(CanvasService& s,
                                                                                    std::string_view canvasID) {
  // The id is resolved again here, although the caller has done so once on a snapshot, because the
  // project may have changed or gone before the write lock was obtained. The kind is checked again
  // for the same reason.
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  if (target->project->kind != "image") return Fail(kNotImageCanvas);
  auto refreshed = s.projectFiles().refreshImageProjectFromDiskLocked(*target->project);
  if (!refreshed) return Fail(refreshed.error());
  // Only the project half of the returned pair is used; the caller already knows that the disk
  // differed.
  CanvasProject project = std::move(refreshed->second);
  // The pictures are read from the project's folder even when the record names none.
  if (TrimSpace(project.rootPath).empty()) {
    // If no folder can be found, rootPath stays blank and the call still succeeds.
    // canvasReadCurrentImageAsset then skips the file and turns to the picture data held in the
    // workspace.
    if (auto dir = s.directories().projectDir(project.id)) project.rootPath = *dir;
  }
  return project;
}

// The common first step of the readers below. On success the result holds both the project and the
// project's lock, taken for reading, so the caller must keep the result alive until it has
// finished with the pictures. When it goes out of scope at the end of the reader, the lock goes
// with it.
Result<canvasToolOperations::proposalOps::imageCanvasRead> canvasToolOperations::proposalOps::refreshedImageCanvas(
    CanvasService& s, std::string_view canvasID) {
  auto target = s.mcpTargetSnapshot(canvasID);
  if (!target) return Fail(target.error());
  // This is a reference into the snapshot, so target has to outlive the comparison with the disk
  // further down.
  const CanvasProject& cached = *target->project;
  if (cached.kind != "image") return Fail(kNotImageCanvas);
  // The lock is created and taken before the disk is looked at, so in the unchanged case the
  // comparison and the caller's later picture reading fall within one unbroken hold of it.
  imageCanvasRead read{{}, std::make_unique<canvasProjectLock>(s, TrimSpace(cached.id))};
  read.lock->LockShared();
  auto synced = syncImageProjectWorkspaceFromDisk(cached);
  if (!synced) return Fail(synced.error());
  // The first half of the pair says whether the disk differed from the snapshot; the second half
  // is the project to use when it did not.
  if (synced->first) {
    // The disk changed: the refresh is stored and saved under the write lock, the project's
    // lock let go meanwhile (a writer takes it before the Canvas lock).
    read.lock.reset();
    std::unique_lock lock(s.mu_);
    // Nothing was locked between dropping the project's lock and getting this one, so the
    // comparison made above is not relied on. The canvas is resolved, checked and read from disk
    // afresh.
    auto refreshed = refreshedImageCanvasLocked(s, canvasID);
    if (!refreshed) return Fail(refreshed.error());
    // The Canvas lock must be let go before the project's lock is taken again below. A writer
    // takes the two in the order project, then Canvas; waiting for the project's lock with s.mu_
    // still held would reverse that order, and the two threads could block each other for good.
    lock.unlock();
    read.project = std::move(*refreshed);
    // The lock is made from the id of the project that came back and not from the cached one, so
    // that it guards the project the caller is about to read even if canvasID resolved to a
    // different one the second time.
    read.lock = std::make_unique<canvasProjectLock>(s, TrimSpace(read.project.id));
    read.lock->LockShared();
    return read;
  }
  // With no change on disk nothing is stored or saved, and the Canvas lock for writing is not
  // needed at all. The project's lock taken above simply passes to the caller inside read.
  read.project = std::move(synced->second);
  // The pictures are read from the project's folder even when the record names none.
  if (TrimSpace(read.project.rootPath).empty()) {
    if (auto dir = s.directories().projectDir(read.project.id)) read.project.rootPath = *dir;
  }
  return read;
}

// Gathers the whole state of the canvas in one answer: ids and paths, the workspace summary, the
// selection and the counts of waiting proposals. Picture data is not included; the hints name the
// tools that deliver it.
Result<json> canvasToolOperations::proposalOps::getCurrentImageCanvasToolOutput(CanvasService& s,
                                                                                std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  // This pointer, and the workspace reference after it, point into read, which also owns the lock.
  // The JSON is built completely before read is destroyed on return.
  const CanvasProject* project = &read->project;
  const CanvasImageWorkspace& pm = project->workspace.pm;
  // Empty when the canvas has no versions. In that case currentVersion becomes {} and
  // currentVersionPath falls back to the imagePath of the workspace.
  const auto version = canvasCurrentImageVersion(*project);
  // The project's real folder is not among the fields. The fixed "./" takes its place, and the
  // client is meant to treat the paths as relative to the project.
  return json{
      {"id", project->id},
      {"name", project->name},
      {"kind", project->kind},
      {"projectRootPath", "./"},
      {"imageId", pm.imageId},
      {"imageName", pm.imageName},
      {"imagePath", TrimSpace(pm.imagePath)},
      {"currentVersionId", pm.currentVersionId},
      {"currentVersionPath", canvasCurrentImagePath(version, *project)},
      {"currentVersion", canvasVersionSummary(version)},
      {"workspace", canvasImageWorkspaceSummary(pm)},
      {"selection", json(pm.selection)},
      {"annotationsCount", pm.items.size()},
      {"additionalImages", canvasAdditionalImageSummaries(pm.additionalImages)},
      {"additionalImageCount", pm.additionalImages.size()},
      {"pendingImageCount", canvas_tools::canvasPendingImageEditCount(project->pendingImageProposals)},
      {"pendingResultCount", canvas_tools::canvasPendingResultCount(project->pendingResultProposals)},
      {"updatedAt", project->updatedAt},
      {"visualAssetHint",
       "For multimodal clients, prefer get_current_image_asset and get_selected_region_asset so the model receives "
       "actual images instead of only relative paths."},
      {"readBinaryHint",
       "Use read_canvas_binary_file with currentVersionPath or imagePath and includeBase64=true when pixel data is "
       "required. Do not rely on /mnt/data or local container paths."},
      {"writeBackHint", kWriteBackHint},
      {"aiCodeWriteTool", "apply_ai_code_preview"},
  };
}

// Unlike the other readers, this one reports "no image canvas" as a successful answer with
// canvasActive=false, so a client can ask without knowing whether a canvas is open. It fails only
// when the refresh itself fails.
Result<json> canvasToolOperations::proposalOps::getCanvasImagesToolOutput(CanvasService& s,
                                                                          std::string_view canvasID) {
  // This has to come before the refresh, which would turn an unresolved canvas or one of another
  // kind into a failure.
  if (auto target = s.mcpTargetSnapshot(canvasID); !target || target->project->kind != "image") {
    return json{{"canvasActive", false}, {"error", kNoActiveImageCanvas}};
  }
  // The id is resolved a second time here. A canvas that disappears or is replaced by another kind
  // after the check above therefore still ends in a failure.
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  const CanvasProject* project = &read->project;
  const CanvasImageWorkspace& pm = project->workspace.pm;
  // All three must be absent for the canvas to count as inactive. A workspace with a blank imageId
  // and imagePath but one stored version still goes on to the full answer.
  if (TrimSpace(pm.imageId).empty() && TrimSpace(pm.imagePath).empty() && pm.versions.empty()) {
    // The queue of results is reported even without an active image, since proposals are kept on
    // the project and not in the workspace.
    return json{{"canvasActive", false},
                {"projectRootPath", "./"},
                {"error", kNoActiveImageCanvas},
                {"versions", json::array()},
                {"pendingResultQueue", canvasResultProposalSummaries(project->pendingResultProposals)}};
  }
  const auto version = canvasCurrentImageVersion(*project);
  // One value fills currentImagePath, currentVersionPath and the read example, so the three cannot
  // disagree within an answer.
  const std::string currentPath = canvasCurrentImagePath(version, *project);
  // The examples are filled with this canvas's own imageId and path, so a client can send them
  // almost as they stand. The maxBytes value is 16 * 1024 * 1024, that is 16 MiB.
  return json{
      {"canvasActive", true},
      {"projectRootPath", "./"},
      {"imageId", pm.imageId},
      {"imageName", pm.imageName},
      {"imagePath", TrimSpace(pm.imagePath)},
      {"currentImagePath", currentPath},
      {"currentVersionPath", currentPath},
      {"currentVersionId", pm.currentVersionId},
      {"currentVersion", canvasVersionSummary(version)},
      {"versions", canvasVersionSummaries(pm.versions)},
      {"imageSettings", json(pm.imageSettings)},
      {"selection", json(pm.selection)},
      {"annotations", itemsOrNull(pm.items)},
      {"pendingResultQueue", canvasResultProposalSummaries(project->pendingResultProposals)},
      {"preferredPixelTools", {"get_current_image_asset", "get_selected_region_asset"}},
      {"readBinaryExample",
       {{"tool", "read_canvas_binary_file"},
        {"input", {{"path", currentPath}, {"includeBase64", true}, {"maxBytes", 16777216}}}}},
      {"writeBackExample",
       {{"tool", "add_generated_image_layer_from_canvas_file"},
        {"input",
         {{"targetImageId", pm.imageId},
          {"path", "generated/result.png"},
          {"mimeType", "image/png"},
          {"note", "AI 局部改图结果"}}}}},
      {"fallbackWriteBackExample",
       {{"tool", "add_generated_image_layer"},
        {"input",
         {{"targetImageId", pm.imageId},
          {"mimeType", "image/png"},
          {"imageBase64", "<base64-or-data-url>"},
          {"note", "AI 局部改图结果"}}}}},
  };
}

// A shorter form of get_current_image_canvas, without the workspace, the annotations or the
// proposal counts. The image it describes is the current version; the selection is passed along
// but does not affect which image is chosen.
Result<json> canvasToolOperations::proposalOps::getSelectedImageToolOutput(CanvasService& s,
                                                                           std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  const CanvasProject* project = &read->project;
  const CanvasImageWorkspace& pm = project->workspace.pm;
  const auto version = canvasCurrentImageVersion(*project);
  return json{{"projectRootPath", "./"},
              {"imageId", pm.imageId},
              {"imageName", pm.imageName},
              {"imagePath", TrimSpace(pm.imagePath)},
              {"currentVersionId", pm.currentVersionId},
              {"currentVersionPath", canvasCurrentImagePath(version, *project)},
              {"currentVersion", canvasVersionSummary(version)},
              {"selection", json(pm.selection)},
              {"visualAssetHint",
               "Prefer get_current_image_asset for the whole image or get_selected_region_asset for the active "
               "selection when the client can consume actual image tool results."},
              {"readBinaryHint",
               "Call read_canvas_binary_file with currentVersionPath and includeBase64=true to fetch the actual "
               "image bytes before editing."},
              {"aiCodeWriteTool", "apply_ai_code_preview"}};
}

// Fills two halves of one answer: output is the structured metadata, result is the content with
// the picture itself. Both take path and type from the same asset, so they describe the same
// bytes.
canvasFullToolOutput canvasToolOperations::proposalOps::getCurrentImageAssetToolOutput(
    CanvasService& s, std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return failed(read.error());
  const CanvasProject* project = &read->project;
  // Runs while read still holds the project's lock for reading, as the bytes may come from a file
  // in the project's folder.
  auto asset = canvasReadCurrentImageAsset(*project);
  if (!asset) return failed(asset.error());
  const CanvasImageWorkspace& pm = project->workspace.pm;
  const auto version = canvasCurrentImageVersion(*project);
  canvasFullToolOutput out;
  // The path comes from the asset and not from canvasCurrentImagePath, because the bytes may have
  // been taken from the original image, whose path can differ. currentVersion is the full record
  // here, or null without a version, where the other readers give a summary or {}.
  out.output = json{{"projectRootPath", "./"},
                    {"imageId", pm.imageId},
                    {"imageName", pm.imageName},
                    {"imagePath", TrimSpace(pm.imagePath)},
                    {"currentVersionId", pm.currentVersionId},
                    {"currentVersionPath", asset->path},
                    {"currentVersion", version ? json(*version) : json(nullptr)},
                    {"mimeType", asset->mimeType},
                    {"selection", json(pm.selection)},
                    {"annotationsCount", pm.items.size()},
                    {"delivery", "tool_result_image"}};
  out.result = canvasBuildImageToolResult(
      fmt::format("当前图片画布整图。imageId={} currentVersionPath={} mimeType={}。", pm.imageId, asset->path,
                  asset->mimeType),
      asset->mimeType, asset->bytes);
  return out;
}

// Cuts the selected annotation's rectangle out of the current picture. The annotation is looked up
// first, so without a selection the call ends before a file is read or a picture decoded.
canvasFullToolOutput canvasToolOperations::proposalOps::getSelectedRegionAssetToolOutput(
    CanvasService& s, std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return failed(read.error());
  const CanvasProject* project = &read->project;
  const CanvasImageWorkspace& pm = project->workspace.pm;
  const CanvasImageAnnotation* annotation = selectedAnnotation(pm);
  if (annotation == nullptr) return failed(Error("当前没有选中的标注区域"));
  auto asset = canvasReadCurrentImageAsset(*project);
  if (!asset) return failed(asset.error());
  // The four numbers go in unchecked as fractions; the cropping brings them inside the picture.
  // What can fail here is the picture itself: too large, undecodable, or not encodable as PNG.
  auto crop = canvasCropImageRegion(asset->bytes, annotation->x, annotation->y, annotation->w, annotation->h);
  if (!crop) return failed(crop.error());
  canvasFullToolOutput out;
  // region repeats the rectangle as stored, cropPixelBounds the pixels really cut, and the two can
  // differ at the edges. With x=0.75 and w=0.5 on an 800 pixel wide picture, left is 600 and right
  // is held at 800, so width is 200 and not 400. right and bottom are exclusive.
  out.output = json{{"projectRootPath", "./"},
                    {"imageId", pm.imageId},
                    {"currentVersionPath", asset->path},
                    {"selection", json(pm.selection)},
                    {"annotation", json(*annotation)},
                    {"region", regionOf(*annotation)},
                    {"cropPixelBounds",
                     {{"left", crop->left},
                      {"top", crop->top},
                      {"right", crop->right},
                      {"bottom", crop->bottom},
                      {"width", crop->right - crop->left},
                      {"height", crop->bottom - crop->top}}},
                    {"mimeType", "image/png"},
                    {"delivery", "tool_result_image"}};
  // The crop is encoded anew as PNG whatever the type of the source, so the type is fixed here and
  // asset->mimeType must not be used.
  out.result = canvasBuildImageToolResult(fmt::format("当前选区裁切图。annotationId={} type={} currentVersionPath={}。",
                                                      annotation->id, annotation->type, asset->path),
                                          "image/png", crop->png);
  return out;
}

// Having no selected annotation is a normal answer here: only "selection" is returned, and
// "region" and "annotation" are absent, not null.
Result<json> canvasToolOperations::proposalOps::getSelectedRegionToolOutput(CanvasService& s,
                                                                            std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  const CanvasProject* project = &read->project;
  const CanvasImageWorkspace& pm = project->workspace.pm;
  json out{{"selection", json(pm.selection)}};
  if (const CanvasImageAnnotation* annotation = selectedAnnotation(pm)) {
    out["region"] = regionOf(*annotation);
    out["annotation"] = json(*annotation);
  }
  return out;
}

// Answers {"items": null} for a canvas without annotations.
Result<json> canvasToolOperations::proposalOps::getImageAnnotationsToolOutput(CanvasService& s,
                                                                              std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  const CanvasProject* project = &read->project;
  return json{{"items", itemsOrNull(project->workspace.pm.items)}};
}

// Returns the same annotations twice: "items" as structured JSON, and "json" as a string holding
// the encoded list, which a client has to parse a second time.
Result<json> canvasToolOperations::proposalOps::exportImageAnnotationsToolOutput(CanvasService& s,
                                                                                 std::string_view canvasID) {
  auto read = refreshedImageCanvas(s, canvasID);
  if (!read) return Fail(read.error());
  const CanvasProject* project = &read->project;
  const auto& items = project->workspace.pm.items;
  // The export keeps the record's own key order, escaped for embedding in HTML.
  const ordered_json exported = items.empty() ? ordered_json(nullptr) : ordered_json(items);
  // The two keys need separate conversions because json and ordered_json arrange object keys
  // differently. With no annotations "items" is null and "json" is the text of an encoded null.
  return json{{"items", itemsOrNull(items)}, {"json", EncodeJSON(exported, -1)}};
}

}  // namespace quarnel::canvas
