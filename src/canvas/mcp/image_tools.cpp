// The rows of the patch tools, the AI-code preview tools and the fourteen image-canvas tools.
#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/mcp/tools.h"
#include "canvas_tools/tool_schema.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

using canvas_tools::canvasToolArgBool;
using canvas_tools::canvasToolArgRecord;
using canvas_tools::canvasToolArgString;
using canvas_tools::canvasToolArgStrings;
using ops = canvasToolOperations::proposalOps;

// This text and the next belong to two tool names that run the same handler; see
// aiCodePreviewToolRows.
constexpr const char* kSetAICodePreviewDescription =
    "Write or replace the active image canvas AI-code preview with HTML. Call this after generating HTML so Quarnel "
    "renders the result immediately in the AI-code panel.";
constexpr const char* kApplyAICodePreviewDescription =
    "Apply generated HTML to the active image canvas AI-code preview immediately. This is the preferred short "
    "write-back tool for hosted MCP clients.";
constexpr const char* kGetBuildErrorsDescription =
    "Return the latest preview/build errors and runtime logs for a web canvas by canvasId.";
// The wording leaves open whether the patch is queued or applied at once, because local approval
// settings decide that and not the client.
constexpr const char* kProposeCanvasPatchDescription =
    "Queue a unified diff and replacement-file proposal for the current web canvas project. Related files inside the "
    "active project may all be modified together; Quarnel will queue or auto-apply them based on local approval "
    "settings.";
constexpr const char* kGetPendingPatchesDescription =
    "Return the pending web patch approval queue for a canvas by canvasId.";

// One entry of the table below. The name is only a lookup key for describe; a row states its own
// name separately.
struct imageToolText {
  const char* name;
  const char* description;
};
// Each name must be spelled exactly as in imageToolRows, since the two are matched by text at run
// time. The order here has no effect on registration, which follows the order of the rows. A new
// image tool needs both an entry here and a row there.
constexpr imageToolText kImageTools[] = {
    {"get_current_image_canvas",
     "Return an image canvas summary by canvasId, including active image metadata, version/file paths, selected "
     "region, annotations, and the exact MCP tool sequence to read pixels and return edited results."},
    {"get_canvas_images",
     "Return image canvas file paths and version metadata by canvasId. Use the returned relative paths with "
     "read_canvas_binary_file(includeBase64=true) when actual pixels are needed."},
    {"validate_image_writeback_target",
     "Validate whether the given imageId still belongs to the currently active image canvas and can accept generated "
     "image write-back."},
    {"get_selected_image",
     "Return image/version metadata by canvasId and the relative image path to read with read_canvas_binary_file."},
    {"get_current_image_asset",
     "Return an image canvas by canvasId as an actual image tool result plus structured metadata. Prefer this over "
     "raw filesystem reads when a multimodal MCP client needs to inspect the picture."},
    {"get_selected_region_asset",
     "Return the selected image region by canvasId as an actual cropped image tool result plus normalized region "
     "metadata. Use this when only the selected area needs visual inspection."},
    {"get_selected_region", "Return the active selection and normalized region from an image canvas by canvasId."},
    {"get_image_annotations", "Return normalized annotations from an image canvas by canvasId."},
    {"export_image_annotations",
     "Return image annotations plus a JSON export payload for external editing workflows by canvasId."},
    {"propose_image_edit_request",
     "Queue an image edit request against the active image canvas when you only want to hand off instructions. This "
     "does not import pixels back into Quarnel."},
    {"add_generated_image_layer",
     "Queue a generated full-image result as a new Quarnel image version for local approval. This is the canonical "
     "write-back path after external image editing."},
    {"add_generated_image_layer_from_canvas_file",
     "Immediately import a generated image from a file that already exists inside the current canvas project, then "
     "activate it as the current AI result."},
    {"add_generated_image_layer_from_file_ref",
     "Immediately import a generated image from a managed Quarnel file ref or file URL, then activate it as the "
     "current AI result."},
    {"apply_pending_image_result",
     "Retry or finalize a pending/approved image result proposal that still has image data but no applied "
     "versionId."},
};

// Looks the name up by comparing its characters. A name that is not in the table gives "" and no
// error, so a misspelled one still compiles and shows up only as a tool with an empty description.
const char* describe(std::string_view name) {
  for (const auto& t : kImageTools) {
    if (name == t.name) return t.description;
  }
  return "";
}

// Shortens the calls for rows whose answer is a fixed record, as opposed to those that use the
// free-form schema.
json recordSchema(const canvas_tools::canvasToolRecord& record) { return canvas_tools::canvasToolRecordSchema(record); }

// A row reading one canvas by its id; the reader takes its locks itself.
canvasToolRow canvasReader(CanvasService& s, const char* name,
                           Result<json> (*fn)(CanvasService&, std::string_view canvasID)) {
  // The pattern must be an unlocked one: the reader calls refreshedImageCanvas, which may lock
  // s.mu_ for writing itself. Were the Canvas lock already held around the call, the thread would
  // wait for itself.
  canvasToolRow row{name, describe(name), "canvasCanvasIDInput", canvas_tools::canvasFreeFormOutputSchema(),
                    canvasToolPattern::kUnlockedRead};
  // The handler captures the service by reference and the reader as a plain function pointer
  // copied into it, so the service has to outlive the registered tool.
  row.output = [&s, fn](mcp::ToolCallContext&, const json& a) { return fn(s, canvasToolArgString(a, "canvasId")); };
  return row;
}

// A full-result row: the image content is the answer's content; the reader takes its locks.
canvasToolRow assetReader(CanvasService& s, const char* name,
                          canvasFullToolOutput (*fn)(CanvasService&, std::string_view canvasID)) {
  // Differs from canvasReader in the pattern and in the handler that is filled: full hands back
  // metadata and image content together, where output hands back JSON only. The pattern and the
  // filled handler have to match.
  canvasToolRow row{name, describe(name), "canvasCanvasIDInput", canvas_tools::canvasFreeFormOutputSchema(),
                    canvasToolPattern::kUnlockedFullResult};
  row.full = [&s, fn](mcp::ToolCallContext&, const json& a) { return fn(s, canvasToolArgString(a, "canvasId")); };
  return row;
}

// Turns the "region" argument into the type that proposeImageEditLocked takes. An argument that
// cannot be read as a record leaves the region at its default values, and no error is raised here.
CanvasPercentRegion regionArg(const json& args) {
  CanvasPercentRegion region;
  if (auto r = canvasToolArgRecord(args, "region")) {
    auto number = [&](const char* key) {
      auto it = r->find(key);
      // A key that is absent or holds something other than a number counts as 0, so the string
      // "0.5" gives 0.0. Whole numbers are accepted, and 1 becomes 1.0.
      return it != r->end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // The client's keys are "width" and "height", while a stored annotation calls them w and h.
    // The braces fill the struct by position, so the order x, y, width, height matters. No range
    // is enforced here; {"x": 2} passes on as 2.0.
    region = CanvasPercentRegion{number("x"), number("y"), number("width"), number("height")};
  }
  return region;
}

}  // namespace

// Builds two rows that differ only in name and description. They share input name, schema, pattern
// and handler, so a change to the behaviour applies to both names at once.
std::vector<canvasToolRow> canvasToolOperations::proposalOps::aiCodePreviewToolRows(CanvasService& s) {
  std::vector<canvasToolRow> rows;
  for (const auto& [name, description] : {std::pair{"set_image_canvas_ai_code_preview", kSetAICodePreviewDescription},
                                          std::pair{"apply_ai_code_preview", kApplyAICodePreviewDescription}}) {
    canvasToolRow row{name, description, "canvasImageCodePreviewInput", canvas_tools::canvasFreeFormOutputSchema(),
                      canvasToolPattern::kLockedNamedClient};
    // The operation's Locked suffix means that it relies on the Canvas lock being held, and this
    // row's pattern is the one that supplies both the lock and the client's name. The last string
    // argument is not needed and stays unnamed.
    row.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client, const std::string&) {
      return ops::setImageCanvasAICodePreviewLocked(s, client, canvasToolArgString(a, "canvasId"),
                                                    canvasToolArgString(a, "title"), canvasToolArgString(a, "html"));
    };
    // In the rows of this file "write" marks tools that change the canvas directly and "proposal"
    // those that hand in a proposal. The reading rows leave callKind unset.
    row.callKind = "write";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows for web canvases: two reads that run without the Canvas lock around them and one
// proposal that runs with it. Nothing is registered here; the rows are only returned, and
// registerRows does the rest.
std::vector<canvasToolRow> canvasToolOperations::proposalOps::patchToolRows(CanvasService& s) {
  std::vector<canvasToolRow> rows;
  const json freeForm = canvas_tools::canvasFreeFormOutputSchema();

  canvasToolRow errors{"get_build_errors", kGetBuildErrorsDescription, "canvasCanvasIDInput", freeForm,
                       canvasToolPattern::kUnlockedRead};
  // The operation carries no Locked suffix and the row is an unlocked one, so whatever locking it
  // needs is its own affair.
  errors.output = [&s](mcp::ToolCallContext&, const json& a) {
    return ops::getBuildErrorsToolOutput(s, canvasToolArgString(a, "canvasId"));
  };
  rows.push_back(std::move(errors));

  // This row has a record schema where its neighbours are free-form, because its answer is one
  // proposal converted to JSON. A field added to that record has to be reflected in the output
  // record too.
  canvasToolRow propose{"propose_canvas_patch", kProposeCanvasPatchDescription, "canvasPatchProposalInput",
                        recordSchema(canvas_tools::canvasPatchProposalOutputRecord()),
                        canvasToolPattern::kLockedNamedClient};
  // The return type is spelled out because the body returns both a Fail and a json value, from
  // which the compiler could not deduce a single type.
  propose.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client,
                       const std::string&) -> Result<json> {
    std::map<std::string, std::string> files;
    // Without "updatedFiles", or with one that is not an object, files stays empty and the call
    // goes on with the patch text alone.
    if (auto it = a.find("updatedFiles"); it != a.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        // Entries whose value is not a string are left out silently. Given {"a.html": "hi",
        // "b.js": 5}, only a.html reaches the proposal.
        if (value.is_string()) files[key] = value.get<std::string>();
      }
    }
    // Empty or contradictory arguments are not checked in this handler; a refusal comes from the
    // operation and is passed on as its error.
    auto proposal = ops::proposeCanvasPatchLocked(s, client, canvasToolArgString(a, "canvasId"),
                                                  canvasToolArgString(a, "summary"), canvasToolArgString(a, "patch"),
                                                  canvasToolArgStrings(a, "affectedFiles"), files);
    if (!proposal) return Fail(proposal.error());
    return json(*proposal);
  };
  // Marked as a proposal, in contrast to the preview rows above, which are marked as writes.
  propose.callKind = "proposal";
  rows.push_back(std::move(propose));

  canvasToolRow pending{"get_pending_patches", kGetPendingPatchesDescription, "canvasCanvasIDInput", freeForm,
                        canvasToolPattern::kUnlockedRead};
  // Follows the same unlocked form as get_build_errors, so the two reading handlers of this group
  // can be changed alike.
  pending.output = [&s](mcp::ToolCallContext&, const json& a) {
    return ops::getPendingPatchesToolOutput(s, canvasToolArgString(a, "canvasId"));
  };
  rows.push_back(std::move(pending));
  return rows;
}

// Builds the image rows in the order in which registerRows will add them. The pure readers go
// through the two helpers above; the rest are written out because they take more arguments than a
// canvas id or need another pattern.
std::vector<canvasToolRow> canvasToolOperations::proposalOps::imageToolRows(CanvasService& s) {
  const json freeForm = canvas_tools::canvasFreeFormOutputSchema();
  std::vector<canvasToolRow> rows;
  rows.push_back(canvasReader(s, "get_current_image_canvas", &ops::getCurrentImageCanvasToolOutput));
  rows.push_back(canvasReader(s, "get_canvas_images", &ops::getCanvasImagesToolOutput));

  // Resolves the canvas first and fails with that error before looking at the image.
  canvasToolRow validate{"validate_image_writeback_target", describe("validate_image_writeback_target"),
                         "canvasValidateImageWritebackTargetInput", freeForm};
  // No pattern is given, so the row runs with the default one of canvasToolRow. Both calls in the
  // body are Locked operations, which makes that default part of this row's correctness: it must
  // hold the Canvas lock.
  validate.output = [&s](mcp::ToolCallContext&, const json& a) -> Result<json> {
    const std::string canvasID = canvasToolArgString(a, "canvasId");
    // Only the error is of interest; the target found is dropped and the operation receives the id
    // again. Both steps run within one call of the handler.
    if (auto target = s.currentMCPProjectLocked(canvasID); !target) return Fail(target.error());
    return ops::validateImageWritebackTargetLocked(s, canvasID, canvasToolArgString(a, "imageId"));
  };
  rows.push_back(std::move(validate));

  rows.push_back(canvasReader(s, "get_selected_image", &ops::getSelectedImageToolOutput));
  // The two asset functions return canvasFullToolOutput, so they need assetReader; canvasReader
  // would not accept their type.
  rows.push_back(assetReader(s, "get_current_image_asset", &ops::getCurrentImageAssetToolOutput));
  rows.push_back(assetReader(s, "get_selected_region_asset", &ops::getSelectedRegionAssetToolOutput));
  rows.push_back(canvasReader(s, "get_selected_region", &ops::getSelectedRegionToolOutput));
  rows.push_back(canvasReader(s, "get_image_annotations", &ops::getImageAnnotationsToolOutput));
  rows.push_back(canvasReader(s, "export_image_annotations", &ops::exportImageAnnotationsToolOutput));

  // Hands in instructions only, with no pixels. Its answer is the stored proposal, hence the
  // record schema.
  canvasToolRow edit{"propose_image_edit_request", describe("propose_image_edit_request"),
                     "canvasImageEditProposalInput", recordSchema(canvas_tools::canvasImageEditProposalOutputRecord()),
                     canvasToolPattern::kLockedNamedClient};
  edit.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client,
                    const std::string&) -> Result<json> {
    // The region goes through regionArg, so a request without one reaches the operation with the
    // default region and is not refused at this point.
    auto proposal = ops::proposeImageEditLocked(s, client, canvasToolArgString(a, "canvasId"),
                                                canvasToolArgString(a, "targetImageId"),
                                                canvasToolArgString(a, "editType"), regionArg(a),
                                                canvasToolArgString(a, "instruction"),
                                                canvasToolArgBool(a, "preserveOutsideRegion"));
    if (!proposal) return Fail(proposal.error());
    return json(*proposal);
  };
  edit.callKind = "proposal";
  rows.push_back(std::move(edit));

  // The picture arrives inside the arguments as imageBase64. This is the only one of the three
  // layer tools that answers with a proposal record; the two file-based ones below answer
  // free-form.
  canvasToolRow layer{"add_generated_image_layer", describe("add_generated_image_layer"), "canvasGeneratedLayerInput",
                      recordSchema(canvas_tools::canvasImageResultProposalOutputRecord()),
                      canvasToolPattern::kLockedNamedClient};
  layer.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client,
                     const std::string&) -> Result<json> {
    auto proposal = ops::addGeneratedImageLayerLocked(
        s, client, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "targetImageId"),
        canvasToolArgString(a, "mimeType"), canvasToolArgString(a, "imageBase64"), canvasToolArgString(a, "note"));
    if (!proposal) return Fail(proposal.error());
    return json(*proposal);
  };
  // A proposal and not a write, because the result waits for local approval, whereas the
  // file-based tools import at once.
  layer.callKind = "proposal";
  rows.push_back(std::move(layer));

  canvasToolRow fromFile{"add_generated_image_layer_from_canvas_file",
                         describe("add_generated_image_layer_from_canvas_file"),
                         "canvasGeneratedLayerFromCanvasFileInput", freeForm, canvasToolPattern::kLockedNamedClient};
  // The operation's result is returned untouched. With a single return statement the lambda's type
  // can be deduced, so it needs no explicit one.
  fromFile.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client, const std::string&) {
    return ops::addGeneratedImageLayerFromCanvasFileLocked(
        s, client, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "targetImageId"),
        canvasToolArgString(a, "path"), canvasToolArgString(a, "mimeType"), canvasToolArgString(a, "note"));
  };
  // Marked as a write since the imported picture becomes the current result without a separate
  // approval step.
  fromFile.callKind = "write";
  rows.push_back(std::move(fromFile));

  canvasToolRow fromRef{"add_generated_image_layer_from_file_ref", describe("add_generated_image_layer_from_file_ref"),
                        "canvasGeneratedLayerFromFileRefInput", freeForm, canvasToolPattern::kLockedNamedClient};
  // The same sequence as the canvas-file tool, except that the source is named by sourceFileRef
  // and not by a path inside the project.
  fromRef.named = [&s](mcp::ToolCallContext&, const json& a, const std::string& client, const std::string&) {
    return ops::addGeneratedImageLayerFromFileRefLocked(
        s, client, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "targetImageId"),
        canvasToolArgString(a, "sourceFileRef"), canvasToolArgString(a, "mimeType"), canvasToolArgString(a, "note"));
  };
  fromRef.callKind = "write";
  rows.push_back(std::move(fromRef));

  // Like validate_image_writeback_target, this row relies on the default pattern for the Canvas
  // lock, as it calls a Locked operation.
  canvasToolRow apply{"apply_pending_image_result", describe("apply_pending_image_result"),
                      "canvasApplyPendingImageResultInput", freeForm};
  // Uses output and not named, because the operation takes no client name: it works on a result
  // that was already queued, found by its resultId.
  apply.output = [&s](mcp::ToolCallContext&, const json& a) {
    return ops::applyPendingImageResultLocked(s, canvasToolArgString(a, "canvasId"),
                                              canvasToolArgString(a, "resultId"));
  };
  apply.callKind = "write";
  rows.push_back(std::move(apply));
  return rows;
}

// Takes the rows by value and empties them one by one into the server. The three row builders of
// this file all return the vector expected here.
void canvasToolOperations::proposalOps::registerRows(CanvasService& s, mcp::Server& server,
                                                     std::vector<canvasToolRow> rows) {
  for (auto& row : rows) {
    // The name is copied first because the row is moved away in the next statement, while the log
    // message still needs it.
    const std::string name = row.name;
    // A tool that cannot be added is logged and skipped, and the loop goes on with the others. The
    // caller gets no sign of it, so the log is the only place where such a failure appears.
    if (auto st = server.AddTool(canvasToolFromRow(s, std::move(row))); !st) {
      log::Error(fmt::format("canvas: registering {} failed: {}", name, st.error().text()));
    }
  }
}

}  // namespace quarnel::canvas
