// The Canvas operations behind the patch proposal tools, the image-canvas readers, the image
// write-back tools and the AI-code preview, and the registration of those tools. Each
// operation named ...Locked runs with the Canvas lock (mu_) held for writing by its caller;
// saving the state lets it go while the writer works, so a project is looked up again by id
// after each save. The readers without that suffix take their locks themselves.
//
// (canvas/mcp/patch_proposals.cpp, image_readers.cpp, image_writeback.cpp, image_tools.cpp)
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "canvas/mcp/tool_rows.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/saves.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

struct canvasToolOperations::proposalOps {
  // ---- Patch proposals and build errors ----
  // Queues a change of a web canvas's files; with auto-approval (and a level above Read Only)
  // it is approved at once and answered as decided.
  static Result<CanvasPatchProposal> proposeCanvasPatchLocked(CanvasService& s, std::string_view sourceClient,
                                                              std::string_view canvasID, std::string_view summary,
                                                              std::string_view patch,
                                                              const std::vector<std::string>& affectedFiles,
                                                              const std::map<std::string, std::string>& updatedFiles);
  // {items}: the whole proposal list, newest first; null when empty.
  static Result<json> getPendingPatchesToolOutputLocked(CanvasService& s, std::string_view canvasID);
  // The same on the target's snapshot; takes mu_ itself (for writing only to load the current
  // project).
  static Result<json> getPendingPatchesToolOutput(CanvasService& s, std::string_view canvasID);
  // {mode, ready, message, buildErrors, logs} of the freshly computed preview (stored in the
  // cache, not saved).
  static Result<json> getBuildErrorsToolOutputLocked(CanvasService& s, std::string_view canvasID);
  // The same; takes mu_ itself: for reading when the target is cached and its stored preview is
  // still current, else for writing (getBuildErrorsToolOutputLocked).
  static Result<json> getBuildErrorsToolOutput(CanvasService& s, std::string_view canvasID);

  // ---- Image-canvas readers ----
  // They take their locks themselves (refreshedImageCanvas) and run beside each other.
  // An image canvas as a reader sees it, with the project's lock held for reading while the
  // reader works on its pictures.
  struct imageCanvasRead {
    CanvasProject project;
    std::unique_ptr<canvasProjectLock> lock;
  };
  // The target canvas, which must be an image canvas ("当前画布不是图片画布"), refreshed from
  // disk: the cached snapshot is resolved under mu_ held for reading and compared with the disk
  // after it is released; a change found there is stored and saved under mu_ held for writing
  // (refreshedImageCanvasLocked), as is the load of a current project not cached yet.
  static Result<imageCanvasRead> refreshedImageCanvas(CanvasService& s, std::string_view canvasID);
  // The same under mu_ held for writing, without the project's lock.
  static Result<CanvasProject> refreshedImageCanvasLocked(CanvasService& s, std::string_view canvasID);
  static Result<json> getCurrentImageCanvasToolOutput(CanvasService& s, std::string_view canvasID);
  static Result<json> getCanvasImagesToolOutput(CanvasService& s, std::string_view canvasID);
  static Result<json> getSelectedImageToolOutput(CanvasService& s, std::string_view canvasID);
  static canvasFullToolOutput getCurrentImageAssetToolOutput(CanvasService& s, std::string_view canvasID);
  static canvasFullToolOutput getSelectedRegionAssetToolOutput(CanvasService& s, std::string_view canvasID);
  static Result<json> getSelectedRegionToolOutput(CanvasService& s, std::string_view canvasID);
  static Result<json> getImageAnnotationsToolOutput(CanvasService& s, std::string_view canvasID);
  static Result<json> exportImageAnnotationsToolOutput(CanvasService& s, std::string_view canvasID);

  // ---- Write-back targets and proposals ----
  // The loaded image canvas carrying the trimmed image id (never for a blank id): the
  // canvas `preferredCanvasID` when it carries it, else the one with the smallest id (a copied
  // project keeps its image id, and the user's own canvas must not read as a mismatch).
  static std::optional<CanvasProject> findImageProjectByImageIDLocked(CanvasService& s, std::string_view imageID,
                                                                      std::string_view preferredCanvasID = {});
  // The resolved canvas, which must be an image canvas carrying the target image id (a blank
  // id passes): CANVAS_NOT_ACTIVE, TARGET_IMAGE_CANVAS_MISMATCH or PATH_NOT_FOUND otherwise.
  static Result<CanvasProject> imageProjectByTargetLocked(CanvasService& s, std::string_view canvasID,
                                                          std::string_view targetImageID);
  // The validation map; fails only when a refresh from disk fails.
  static Result<json> validateImageWritebackTargetLocked(CanvasService& s, std::string_view canvasID,
                                                         std::string_view imageID);
  static Result<CanvasImageEditProposal> proposeImageEditLocked(CanvasService& s, std::string_view sourceClient,
                                                                std::string_view canvasID,
                                                                std::string_view targetImageID,
                                                                std::string_view editType,
                                                                const CanvasPercentRegion& region,
                                                                std::string_view instruction,
                                                                bool preserveOutsideRegion);
  static Result<CanvasImageResultProposal> addGeneratedImageLayerLocked(CanvasService& s, std::string_view sourceClient,
                                                                        std::string_view canvasID,
                                                                        std::string_view targetImageID,
                                                                        std::string_view mimeType,
                                                                        std::string_view imageBase64,
                                                                        std::string_view note);
  static Result<json> applyPendingImageResultLocked(CanvasService& s, std::string_view canvasID,
                                                    std::string_view resultID);

  // ---- Direct write-back and the AI-code preview ----
  static Result<json> addGeneratedImageLayerFromCanvasFileLocked(CanvasService& s, std::string_view sourceClient,
                                                                 std::string_view canvasID,
                                                                 std::string_view targetImageID,
                                                                 std::string_view path, std::string_view mimeType,
                                                                 std::string_view note);
  static Result<json> addGeneratedImageLayerFromFileRefLocked(CanvasService& s, std::string_view sourceClient,
                                                              std::string_view canvasID,
                                                              std::string_view targetImageID,
                                                              std::string_view sourceFileRef,
                                                              std::string_view mimeType, std::string_view note);
  static Result<json> applyGeneratedImageResultDirectLocked(CanvasService& s, const CanvasProject& project,
                                                            const CanvasGeneratedResultRequest& request,
                                                            std::string_view canvasPath,
                                                            std::string_view sourceFileRef,
                                                            std::string_view resolvedSource);
  static Result<json> setImageCanvasAICodePreviewLocked(CanvasService& s, std::string_view sourceClient,
                                                        std::string_view canvasID, std::string_view title,
                                                        std::string_view html);

  // ---- Tool rows ----
  // set_image_canvas_ai_code_preview and apply_ai_code_preview.
  static std::vector<canvasToolRow> aiCodePreviewToolRows(CanvasService& s);
  // get_build_errors, propose_canvas_patch and get_pending_patches.
  static std::vector<canvasToolRow> patchToolRows(CanvasService& s);
  // The fourteen image-canvas tools, in their order.
  static std::vector<canvasToolRow> imageToolRows(CanvasService& s);
  // Registers rows on the server, each on its own.
  static void registerRows(CanvasService& s, mcp::Server& server, std::vector<canvasToolRow> rows);

  // Whether a new proposal is decided at once: auto-approval on and a level above Read Only.
  static bool autoApproveLocked(const CanvasService& s);
  // Puts a new proposal at the head of its project's list and saves (a failed save leaves it in
  // the cache, for the next save); under auto-approval it is decided at once and answered as
  // decided, otherwise announced as created under `kind`.
  template <class P>
  static Result<P> queueProposalLocked(CanvasService& s, CanvasProject project, std::vector<P> CanvasProject::*list,
                                       P proposal, const char* kind);
};

}  // namespace quarnel::canvas
