// What the image-canvas tools read off an image canvas; see image_values.h.
#include "canvas/mcp/image_values.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/image.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/workspace/image.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas {

namespace {

// Part of every workspace summary, so it reaches clients through get_current_image_canvas.
constexpr const char* kAICodeOpenHint =
    "Call apply_ai_code_preview({ title, html }) to write the HTML result back into the image canvas AI-code preview "
    "area. set_image_canvas_ai_code_preview is retained as a compatibility alias.";

// Text made only of white space counts as blank, just like an empty string. The fallbacks in this
// file depend on that.
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Returns the first usable value as it was given, without trimming it, or "" when all are blank.
// The views may point at temporaries of the call, since the result is a copy.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!blank(v)) return std::string(v);
  }
  return "";
}

// A list of records as JSON, null when empty.
template <class T>
json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return json(items);
}

// A fraction times a side, truncated toward zero and clamped to [lo, hi] before it becomes an
// integer; NaN counts as 0.
int clampedProduct(double fraction, int side, int lo, int hi) {
  // The clamp has to precede the cast, because converting a double outside the range of int is
  // undefined behaviour. For example 0.375 * 100 = 37.5 becomes 37.
  double v = std::trunc(fraction * static_cast<double>(side));
  // std::clamp would let NaN through, as every comparison with it is false, and the cast would
  // then be undefined.
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, static_cast<double>(lo), static_cast<double>(hi));
  return static_cast<int>(v);
}

}  // namespace

// Returns a copy, so the caller does not depend on the project's lifetime. It is empty only when
// there are no versions at all: a blank or unknown currentVersionId leads to the first one in the
// list.
std::optional<CanvasVersionEntry> canvasCurrentImageVersion(const CanvasProject& project) {
  const CanvasImageWorkspace& pm = project.workspace.pm;
  if (pm.versions.empty()) return std::nullopt;
  const std::string current = TrimSpace(pm.currentVersionId);
  if (!current.empty()) {
    for (const auto& v : pm.versions) {
      if (!blank(v.id) && v.id == current) return v;
    }
  }
  return pm.versions.front();
}

// The version's own file wins over the workspace's imagePath. The result is trimmed and may be
// empty, which canvasReadCurrentImageAsset takes as "no file to read".
std::string canvasCurrentImagePath(const std::optional<CanvasVersionEntry>& version, const CanvasProject& project) {
  if (version && !blank(version->filePath)) return TrimSpace(version->filePath);
  return TrimSpace(project.workspace.pm.imagePath);
}

// Leaves the picture data out and reports only through hasData whether there is some, which keeps
// the answers small. No version gives {} and not null.
json canvasVersionSummary(const std::optional<CanvasVersionEntry>& version) {
  if (!version) return json::object();
  return json{{"id", version->id},
              {"kind", version->kind},
              {"label", version->label},
              {"filePath", TrimSpace(version->filePath)},
              {"mimeType", version->mimeType},
              {"sourceClient", version->sourceClient},
              {"createdAt", version->createdAt},
              {"applied", version->applied},
              {"hasData", !blank(version->dataUrl)}};
}

// Keeps the stored order and gives [] for an empty list, unlike listOrNull.
json canvasVersionSummaries(const std::vector<CanvasVersionEntry>& versions) {
  json out = json::array();
  for (const auto& v : versions) out.push_back(canvasVersionSummary(v));
  return out;
}

json canvasAdditionalImageSummaries(const std::vector<CanvasAdditionalImage>& images) {
  json out = json::array();
  for (size_t i = 0; i < images.size(); ++i) {
    const CanvasAdditionalImage& image = images[i];
    // Numbering starts at 2: images[0] is reported as 2 and images[1] as 3. An image without
    // annotations gives [] here, where the workspace's own items would give null.
    out.push_back(json{{"index", static_cast<int64_t>(i) + 2},
                       {"id", image.id},
                       {"name", image.name},
                       {"mimeType", image.mimeType},
                       {"width", image.width},
                       {"height", image.height},
                       {"annotationsCount", image.items.size()},
                       {"annotations", json(image.items)}});
  }
  return out;
}

// The large values, namely both pictures and the preview HTML, are reduced to true or false flags.
// A blank resultMode is reported as "image", so clients do not have to handle an unset mode.
json canvasImageWorkspaceSummary(const CanvasImageWorkspace& pm) {
  const std::string resultMode = TrimSpace(pm.resultMode);
  return json{{"imageId", pm.imageId},
              {"imageName", pm.imageName},
              {"imagePath", TrimSpace(pm.imagePath)},
              {"resultMode", resultMode.empty() ? "image" : resultMode},
              {"aiCodeTitle", TrimSpace(pm.aiCodeTitle)},
              {"aiCodeUpdatedAt", TrimSpace(pm.aiCodeUpdatedAt)},
              {"hasAICodePreview", !blank(pm.aiCodeHtml)},
              {"additionalImages", canvasAdditionalImageSummaries(pm.additionalImages)},
              {"aiCodeWriteTool", "apply_ai_code_preview"},
              {"aiCodeOpenHint", kAICodeOpenHint},
              {"tool", pm.tool},
              {"zoom", pm.z},
              {"width", pm.w},
              {"height", pm.h},
              {"items", listOrNull(pm.items)},
              {"selection", json(pm.selection)},
              {"next", pm.next},
              {"imageSettings", json(pm.imageSettings)},
              {"versions", canvasVersionSummaries(pm.versions)},
              {"currentVersionId", pm.currentVersionId},
              {"hasOriginalImage", !blank(pm.img)},
              {"hasProcessedImage", !blank(pm.processedImg)}};
}

json canvasResultProposalSummaries(const std::vector<CanvasImageResultProposal>& proposals) {
  json out = json::array();
  for (const auto& p : proposals) {
    const std::string applyState = TrimSpace(p.applyState);
    // A blank applyState is shown as "pending". The image data itself is left out, and
    // hasImageData only says whether the proposal holds any.
    out.push_back(json{{"id", p.id},
                       {"kind", p.kind},
                       {"status", p.status},
                       {"sourceClient", p.sourceClient},
                       {"targetImageId", p.targetImageId},
                       {"mimeType", p.mimeType},
                       {"canvasPath", TrimSpace(p.canvasPath)},
                       {"sourceFileRef", TrimSpace(p.sourceFileRef)},
                       {"note", p.note},
                       {"createdAt", p.createdAt},
                       {"decidedAt", p.decidedAt},
                       {"versionId", p.versionId},
                       {"versionPath", TrimSpace(p.versionPath)},
                       {"applyState", applyState.empty() ? "pending" : applyState},
                       {"applyError", TrimSpace(p.applyError)},
                       {"hasImageData", !blank(p.imageBase64)}});
  }
  return out;
}

// Looks in three places in order: the current file in the project's folder, then the data of the
// version or the processed picture, then the original image. The caller keeps the project's lock
// during the call, as refreshedImageCanvas arranges.
Result<canvasImageAsset> canvasReadCurrentImageAsset(const CanvasProject& project) {
  const CanvasImageWorkspace& pm = project.workspace.pm;
  const std::optional<CanvasVersionEntry> version = canvasCurrentImageVersion(project);
  const std::string currentPath = canvasCurrentImagePath(version, project);
  const std::string versionMime = version ? version->mimeType : std::string();

  if (!currentPath.empty() && !blank(project.rootPath)) {
    // Two outcomes must be kept apart. An error ends the search, while a successful read without a
    // value falls through to the data held in the workspace.
    auto bytes = readCanvasPictureBeneathRoot(project.rootPath, currentPath);
    if (!bytes) return Fail(bytes.error());
    if (*bytes) {
      // The type recorded with the version comes first, then the one for the file name, lowercased
      // so that A.PNG and a.png are alike. Only if both are blank are the bytes inspected, with
      // image/png as the last resort.
      std::string mime = firstNonBlank({versionMime, canvas_tools::canvasMimeTypeByPath(ToLower(currentPath))});
      if (mime.empty()) mime = firstNonBlank({DetectContentType(**bytes), "image/png"});
      return canvasImageAsset{std::move(**bytes), std::move(mime), currentPath};
    }
  }

  struct candidate {
    std::string data;
    std::string mime;
    std::string path;
  };
  const std::string versionData = version ? version->dataUrl : std::string();
  // The original image carries its own imagePath and not currentPath, so the path reported to the
  // client belongs to the bytes it receives.
  const candidate candidates[] = {
      {blank(versionData) ? pm.processedImg : versionData,
       blank(versionMime) ? canvas_tools::canvasDataURLMimeType(versionData) : versionMime, currentPath},
      {pm.img, canvas_tools::canvasDataURLMimeType(pm.img), TrimSpace(pm.imagePath)},
  };
  for (const candidate& c : candidates) {
    if (blank(c.data)) continue;
    // Only blank data leads on to the next candidate. Data that is present but cannot be decoded
    // ends the call with that error and does not quietly deliver another picture.
    auto bytes = canvas_tools::canvasDecodeBinaryPayload(c.data);
    if (!bytes) return Fail(bytes.error());
    std::string mime = firstNonBlank({c.mime, DetectContentType(*bytes), "image/png"});
    return canvasImageAsset{std::move(*bytes), std::move(mime), c.path};
  }
  return Fail("当前图片画布没有可读取的图片内容");
}

// Text comes first, then the image. Either part is left out when empty, so blank text and no bytes
// give a result without content.
mcp::ToolResult canvasBuildImageToolResult(std::string_view text, std::string_view mimeType, std::string_view bytes) {
  mcp::ToolResult result;
  if (std::string t = TrimSpace(text); !t.empty()) result.content.push_back(mcp::TextContent(std::move(t)));
  if (!bytes.empty()) {
    std::string mime = TrimSpace(mimeType);
    if (mime.empty()) mime = "image/png";
    result.content.push_back(mcp::ImageContent(Base64Encode(bytes), std::move(mime)));
  }
  return result;
}

// Gives a half-open box that is at least one pixel wide and high, provided both sides are 1 or
// more. On a 100 x 50 picture, x=0.25, y=0.5, w=0.25, h=0.25 gives left 25, top 25, right 50,
// bottom 37. With x=1 and w=0, left is held at 99 and right becomes 100.
canvasCroppedRegion canvasCropBounds(double x, double y, double w, double h, int width, int height) {
  canvasCroppedRegion r;
  r.left = clampedProduct(x, width, 0, width - 1);
  r.top = clampedProduct(y, height, 0, height - 1);
  // (x + w) may overflow to infinity; the clamp still holds it inside the picture.
  r.right = clampedProduct(x + w, width, r.left + 1, width);
  r.bottom = clampedProduct(y + h, height, r.top + 1, height);
  return r;
}

Result<canvasCroppedRegion> canvasCropImageRegion(std::string_view bytes, double x, double y, double w, double h) {
  // The header's size decides before anything is allocated for the pixels.
  const auto [headerWidth, headerHeight] = canvas_tools::canvasImageDimensions(bytes);
  // The product is computed in 64 bits so that two large int sides cannot overflow before the
  // comparison.
  if (headerWidth > image::kMaxSide || headerHeight > image::kMaxSide ||
      static_cast<int64_t>(headerWidth) * headerHeight > image::kMaxPixels) {
    return Fail(fmt::format("图片尺寸过大，无法裁切: {}x{}", headerWidth, headerHeight));
  }
  auto decoded = image::Decode(bytes);
  if (!decoded) return Fail(decoded.error());
  // A side of 0 would give the clamp an upper bound of -1 below its lower bound of 0, which
  // std::clamp does not allow.
  if (decoded->width <= 0 || decoded->height <= 0) return Fail("当前图片尺寸无效");
  // The bounds use the decoded size and not the one from the header, since they have to fit the
  // pixels that are actually cut.
  canvasCroppedRegion region = canvasCropBounds(x, y, w, h, decoded->width, decoded->height);
  auto cropped = image::Crop(*decoded, region.left, region.top, region.right, region.bottom);
  if (!cropped) return Fail(cropped.error());
  auto png = image::EncodePNG(*cropped);
  if (!png) return Fail(png.error());
  region.png = std::move(*png);
  return region;
}

}  // namespace quarnel::canvas
