// Images pasted into a Markdown document: the request and answer records and the small rules
// that check the picture, number its file and link it from the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::canvas {

// The largest picture accepted, in decoded bytes (15 MiB).
inline constexpr int64_t kCanvasMarkdownAssetMaxBytes = 15728640;

struct CanvasMarkdownAssetSaveRequest {
  std::string canvasId;      // may be blank; when given it must still be the current project
  std::string documentPath;  // the Markdown document's relative path
  std::string fileName;      // the pasted file's own name, only echoed back
  std::string mimeType;      // the declared type
  std::string base64;        // standard or unpadded base64, or a data URL
};
void from_json(const json& j, CanvasMarkdownAssetSaveRequest& v);

// JSON keys in this order; previewUrl and originalName left out when empty.
struct CanvasMarkdownAssetSaveResult {
  std::string canvasId;
  std::string path;          // "files/<generated name>"
  std::string markdownPath;  // the link relative to the document's folder
  std::string previewUrl;
  std::string mimeType;
  int64_t size = 0;
  std::string originalName;
  std::string generatedName;
};
void to_json(ordered_json& j, const CanvasMarkdownAssetSaveResult& v);
void to_json(json& j, const CanvasMarkdownAssetSaveResult& v);

// The number of a generated name ("img-" five digits and .png, .jpg, .gif, .jpeg or .webp,
// trimmed, any case) and whether the name is one; numbers start at 1.
std::pair<int, bool> canvasMarkdownAssetNumber(std::string_view fileName);
// The name with the next number and the extension; "图片文件名序号无效" for a name that is
// not numbered.
Result<std::string> nextCanvasMarkdownAssetName(std::string_view name, std::string_view ext);
// One of "image/png", "image/jpeg", "image/gif", "image/webp" for a declared type (parameters
// cut, "image/jpg" read as JPEG); "" for anything else.
std::string canvasMarkdownImageMIME(std::string_view mimeType);
// The type told by the leading bytes (PNG, JPEG, GIF, WebP), or "".
std::string detectCanvasMarkdownImageMIME(std::string_view bytes);
// True for relative paths ending in ".md" or ".markdown" (trimmed, any case).
bool canvasMarkdownDocumentPath(std::string_view relativePath);
// The link from the document to the image: "./" and the image path for a document at the
// root, else the image path relative to the document's folder (the image path itself when
// none can be made).
std::string canvasMarkdownRelativeAssetPath(std::string_view documentPath, std::string_view imagePath);
// The image's URL inside the project's running preview: the image path's segments, each
// escaped, joined to the base's path, with the base's query (the preview's capability) and
// fragment kept; "" for an empty or unparsable base or one without scheme and host.
std::string canvasProjectPreviewFileURL(std::string_view previewBaseURL, std::string_view imagePath);
// The normalised relative path, or when normalising fails the cleaned path without "./".
std::string normalizeCanvasRelativePathMust(std::string_view path);

}  // namespace quarnel::canvas
