// The two stb pieces the image module uses, compiled once here: the BMP decoder (the one
// format without a packaged decoder) and the resampler. Their warnings are the library's.
#include "base/image_stb.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wtype-limits"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// The decoder refuses an image whose width or height exceeds this, before it allocates any pixels.
#define STBI_MAX_DIMENSIONS 65535
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

#include <cstring>

namespace quarnel::image::stb {

// On failure rgba keeps its old contents and only why explains the result; on success rgba is
// replaced whole.
bool DecodeBMP(std::string_view bytes, std::vector<uint8_t>& rgba, int& width, int& height, std::string& why) {
  int channels = 0;
  // The final 4 makes the library expand every BMP to RGBA; channels receives the file's own
  // count, which is not needed here.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                      &width, &height, &channels, 4);
  if (px == nullptr) {
    const char* reason = stbi_failure_reason();
    why = reason != nullptr ? reason : "corrupt BMP";
    return false;
  }
  // Widened before multiplying so the byte count is computed in size_t: 2 by 3 pixels give 24
  // bytes. The pixels are copied because the library's buffer must go back through
  // stbi_image_free.
  rgba.assign(px, px + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  stbi_image_free(px);
  return true;
}

bool ResizeCatmullRom(const uint8_t* in, int inWidth, int inHeight, uint8_t* out, int outWidth, int outHeight) {
  // The zero strides mean rows without padding, and 3 is the alpha channel's index. With flags 0
  // the colours count as not premultiplied, so transparent pixels do not bleed into edges. The
  // linear colour space filters the byte values without sRGB conversion.
  return stbir_resize_uint8_generic(in, inWidth, inHeight, 0, out, outWidth, outHeight, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

}  // namespace quarnel::image::stb
