// Copying images to the desktop clipboard so that they can be pasted into other programs:
// a result image file, or an image the interface holds as a data URL. PNG and JPEG go on the
// clipboard byte for byte under their MIME type; a GIF file goes as a file item
// (text/uri-list with its file URL) so that the receiving program gets the file with its
// animation; image data of any other type is converted to PNG first.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::app {

// The extension a data URL's media type is written to a temporary file with (".png" or
// ".jpg"), and whether its bytes go as they are (PNG and JPEG) or are converted to PNG.
struct clipboardImageKind {
  std::string extension;
  bool direct = false;
};
// Keyed by the media type trimmed and lower-cased: "image/png" -> .png, "image/jpeg" and
// "image/jpg" -> .jpg, both direct; anything else converted.
clipboardImageKind clipboardImageExtension(std::string_view mediaType);

// The clipboard type for a file path by its extension (lower-cased): ".png" image/png,
// ".jpg"/".jpeg" image/jpeg; anything else "不支持复制该图片格式: <extension as written>".
Result<std::string> clipboardImageType(std::string_view path);

// Looks the path up (its error returned unchanged), refuses a folder with
// "不能复制目录到图片剪贴板: <path>", then copies a ".gif" file (any case) as a file item and
// a PNG or JPEG file as image data. Tool failures read "复制 GIF 失败: <error>: <output>" and
// "复制图片失败: <error>: <output>"; without a graphical session the clipboard's own error.
Status copyImageToClipboard(const std::string& path);

// Decodes a base64 data URL ("data:" in that case, a comma, ";base64" in the metadata) and
// copies the image through a temporary file "quarnel-clipboard-*.png|.jpg" (0600, in TMPDIR),
// removed when the copy ends whatever happened.
Status copyImageDataURLToClipboard(std::string_view dataURL);

// A new private temporary file "quarnel-clipboard-<random><extension>" holding the bytes;
// nothing is left when writing fails.
Result<std::string> writeClipboardTempFile(std::string_view extension, std::string_view bytes);

// Decodes the bytes (as WebP when the media type says "image/webp", else by their signature;
// "无法解析该图片格式用于复制: <error>" when that fails) and writes them as a PNG temporary
// file ("转换图片格式失败: <error>" when encoding fails).
Result<std::string> transcodeClipboardImageToPNG(std::string_view bytes, std::string_view mediaType);

}  // namespace quarnel::app
