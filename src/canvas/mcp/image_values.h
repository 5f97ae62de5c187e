// What the image-canvas tools read off an image canvas: its current version and the path of
// the current picture, the summaries of versions, the image state and the result proposals,
// the current picture's bytes, the image content of a tool result and the crop of a region.
// Plain functions on project values; none of them changes the project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"
#include "mcp/tool.h"

namespace quarnel::canvas {

// The version whose id equals the trimmed `currentVersionId` (a blank id never matches), else
// the first version; none when there are no versions.
std::optional<CanvasVersionEntry> canvasCurrentImageVersion(const CanvasProject& project);
// The current version's trimmed file path when not blank, else the image state's trimmed
// `imagePath` (possibly empty).
std::string canvasCurrentImagePath(const std::optional<CanvasVersionEntry>& version, const CanvasProject& project);

// {id, kind, label, filePath (trimmed), mimeType, sourceClient, createdAt, applied, hasData};
// an empty object for no version. The data URL is never included.
json canvasVersionSummary(const std::optional<CanvasVersionEntry>& version);
// One summary per version, in order (an empty array for none).
json canvasVersionSummaries(const std::vector<CanvasVersionEntry>& versions);
// The image state without its pictures and HTML (see the readers' workspace summary).
json canvasImageWorkspaceSummary(const CanvasImageWorkspace& workspace);
// The additional images as the summaries list them: index (position + 2), id, name, mimeType,
// width, height, annotationsCount, annotations; never their data URLs.
json canvasAdditionalImageSummaries(const std::vector<CanvasAdditionalImage>& images);
// One map per result proposal, every status, without image data or canvas id.
json canvasResultProposalSummaries(const std::vector<CanvasImageResultProposal>& proposals);

// The current picture's bytes, unchanged.
struct canvasImageAsset {
  std::string bytes;
  std::string mimeType;
  std::string path;  // the project-relative path the asset stands for
};
// Reads the current picture: the project file at the current image path (through folder
// handles; a file missing, not regular or leading out of the root counts as absent), else
// the current version's data URL (or `processedImg`), else the original's data URL. Fails
// with "当前图片画布没有可读取的图片内容" when none has data; a path leaving the root
// lexically fails with the join error.
Result<canvasImageAsset> canvasReadCurrentImageAsset(const CanvasProject& project);

// A tool result holding the trimmed text (left out when blank) and the image (left out when
// there are no bytes; "image/png" for a blank type).
mcp::ToolResult canvasBuildImageToolResult(std::string_view text, std::string_view mimeType, std::string_view bytes);

// The cropped region of a picture as PNG with its pixel bounds.
struct canvasCroppedRegion {
  std::string png;
  int left = 0, top = 0, right = 0, bottom = 0;
};
// The pixel bounds of the fractions x, y, w, h on a width x height picture: each product
// truncated toward zero, left and top clamped into the picture, right and bottom at least one
// pixel beyond them and at most the picture's edge. Computed in floating point and clamped
// before converting, so any finite or infinite fraction gives bounds inside the picture (NaN
// counts as 0).
canvasCroppedRegion canvasCropBounds(double x, double y, double w, double h, int width, int height);
// Decodes the picture (PNG, JPEG, GIF's first frame, WebP, BMP or TIFF), copies the region
// into a new RGBA picture and encodes it as PNG. The size is read from the header first: above
// 65,535 pixels a side or 100,000,000 pixels the crop fails with "图片尺寸过大，无法裁切: WxH"
// without decoding; undecodable content fails with the decoder's error, a picture without
// pixels with "当前图片尺寸无效".
Result<canvasCroppedRegion> canvasCropImageRegion(std::string_view bytes, double x, double y, double w, double h);

}  // namespace quarnel::canvas
