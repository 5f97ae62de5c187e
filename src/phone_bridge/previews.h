// Image previews of file records: a JPEG data URL of at most 384 KiB whose longer side is at
// most 360 pixels, made on request from the file on disk. Phone files are untrusted: the
// byte and pixel limits come from the file size and the image header before any decode.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/image.h"
#include "base/json.h"

namespace quarnel::phone_bridge {

// Largest source file, in bytes (24 MiB).
inline constexpr int64_t kPreviewMaxSourceBytes = 25165824;
// Most pixels of a source image.
inline constexpr int64_t kPreviewMaxPixels = 16777216;
// Largest preview JPEG, in bytes (384 KiB).
inline constexpr size_t kPreviewMaxJPEGBytes = 393216;
inline constexpr int kPreviewJPEGQuality = 76;

struct PhoneBridgeFilePreview {
  std::string fileId;
  std::string dataUrl;

  ordered_json toJSON() const;
};

// "data:image/jpeg;base64,..." of the image file at path, following links; the errors name
// what was refused ("预览源不是普通文件", "预览源为空", "图片过大，无法生成安全预览", "无法读取图片预览: ...",
// "图片尺寸无效", "图片尺寸过大，无法生成安全预览", "无法解码图片预览: ...", "无法生成安全预览").
Result<std::string> phoneBridgePreviewDataURL(const std::string& path);

// The image scaled to width x height (nearest neighbour, premultiplied alpha) as a baseline
// JPEG of quality 76; "预览尺寸无效" for an empty target or source.
Result<std::string> phoneBridgeEncodePreviewJPEG(const image::Image& img, int width, int height);

}  // namespace quarnel::phone_bridge
