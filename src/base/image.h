// Image files, read from their headers only: the format and the pixel size, without decoding
// any pixel. Sizes are checked this way before any decode.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::image {

struct HeaderInfo {
  std::string format;  // "png", "jpeg", "gif", "bmp", "webp" or "tiff"; empty when unknown
  int width = 0;
  int height = 0;
};

// PNG (IHDR), JPEG (the first start-of-frame marker), GIF (logical screen), BMP (the info
// header; a negative height counts as its magnitude), WebP (through libwebp's header parser)
// and TIFF (the first image directory's tags 256 and 257, either byte order). Anything else,
// or a header too short to hold the size, gives an empty format and 0 by 0.
HeaderInfo ProbeHeader(std::string_view bytes);

}  // namespace quarnel::image
