// Image canvases on disk: pictures live as files in the project directory ("generated/" for
// the original and generated results, "versions/" for versions that had no file yet) and as
// data URLs in the in-memory workspace. These are the conversions between the two forms and
// the reading of the pictures back from disk; the service's operations that store the
// results are in CanvasService.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "canvas/service/project.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

struct canvasImageData {
  std::string dataUrl;
  std::string mimeType;
};

struct canvasDecodedImage {
  std::string bytes;
  std::string mimeType;
};

// The file as "data:<type>;base64,<text>": the type of its lower-cased extension, else the
// type sniffed from its content, else "image/png". A read error is returned.
Result<canvasImageData> canvasImageDataURLFromFile(const std::string& file);
// The same for bytes already read from the file.
canvasImageData canvasImageDataURLFromBytes(const std::string& file, std::string_view bytes);

// The largest picture read from a project folder.
inline constexpr int64_t kCanvasPictureReadLimit = 209715200;

// Reads the picture at a relative path of a project root through folder handles: the folders
// are opened one by one from the root's handle and the file itself must be a regular file
// whose real path lies inside the root (links inside the root are followed). These reads run
// unsandboxed at every permission level, while an agent's command may have turned a picture
// into a link to any file of the user. nullopt when the file is missing, is not a regular
// file or leads out of the root; a path leaving the root lexically fails with the join error,
// a file above kCanvasPictureReadLimit with "file too large", other read failures with theirs.
Result<std::optional<std::string>> readCanvasPictureBeneathRoot(const std::string& root, std::string_view relativePath);

// The disk's rule for bare image version names of a project at `root`: a name is one of
// "generated" when no regular file of that name sits at the root's top level and one sits
// in "generated". Both are looked up through folder handles from the root's, as pictures are
// read; nothing is read or written.
CanvasBareVersionInGenerated canvasBareVersionProbe(std::string root);

// Decodes a data URL or bare standard base64 (both trimmed, line breaks skipped). A data URL
// without comma fails with "无效的 data URL"; one without ";base64" gives its body as it is
// with the hint (or "image/png"); one with ";base64" gives its header's type (or
// "image/png"). Bare base64 takes the hint (or "image/png"). Decoding failures are wrapped by
// canvasWrapImageDecodeError.
Result<canvasDecodedImage> decodeCanvasImagePayload(std::string_view payload, std::string_view hint);

// "decode_base64 failed: illegal base64 data at input byte <n> (receivedLength=<len>,
// hint=Use add_generated_image_layer_from_canvas_file for large images.)" for a failure that
// names an offset, else "decode_base64 failed: <failure>".
Error canvasWrapImageDecodeError(const Error& failure, size_t receivedLength);

// The one extension the built-in table prefers for the trimmed type (".jpg" for image/jpeg);
// else the fallback when not blank; else ".png".
std::string canvasFirstExtensionForMIME(std::string_view mimeType, std::string_view fallback);

// Decodes the payload and writes it to the relative path under the project's root (folders
// made 0755, file 0644) and answers the decoded type; when the path or the payload is blank
// nothing is written and the trimmed hint is answered. Expects the project's lock.
Result<std::string> writeCanvasImageAssetLocked(std::string_view relativePath, std::string_view payload,
                                                std::string_view hint, const CanvasProject& project);

// Reads the pictures of an image canvas back from disk into its workspace: the original into
// `img` and its version, each version's file into its data URL (a missing file keeps the
// stored one), the current version (the first when none is set) and `processedImg`. Answers
// whether anything changed and the record; other kinds and a blank root come back unchanged.
// Writes nothing.
Result<std::pair<bool, CanvasProject>> syncImageProjectWorkspaceFromDisk(CanvasProject project);

}  // namespace quarnel::canvas
