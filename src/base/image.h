// Image files: their headers read alone (the format and the pixel size, without decoding any
// pixel), and decoding, PNG encoding and resampling. Sizes are checked from the header before
// any decode. The codecs are Debian's maintained libraries (libpng, libjpeg-turbo, giflib,
// libtiff, libwebp); stb only for BMP, which has no packaged decoder, and for resampling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// ---- decoding, PNG encoding and resampling ----

namespace quarnel::image {

// The largest image any decoder here allocates: sides up to 65,535 pixels and at most
// 100,000,000 pixels in all. The size is read from the header and checked before the pixels
// are allocated, so a small file that declares a huge picture costs nothing.
inline constexpr int kMaxSide = 65535;
inline constexpr int64_t kMaxPixels = 100'000'000;

// Decoded pixels: 8-bit RGBA, rows top to bottom without padding (width * 4 bytes each),
// colour not premultiplied by alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Fails with "图片尺寸过大: <w>x<h>" above the limits, else Ok.
Status CheckDecodeSize(int64_t width, int64_t height);

// Decodes PNG, JPEG, GIF (its first frame over the logical screen, transparent elsewhere),
// BMP, TIFF or WebP (the first frame of an animated one, over its canvas), told apart by
// their signatures. Unknown content fails with
// "image: unknown format"; a damaged file with the codec's message.
Result<Image> Decode(std::string_view bytes);
// Decodes the bytes as the named format ("png", "jpeg", "gif", "bmp", "tiff", "webp")
// whatever their signature says.
Result<Image> DecodeAs(std::string_view bytes, std::string_view format);

// The image as a PNG file (8-bit RGBA, default compression).
Result<std::string> EncodePNG(const Image& img);
// The image as a baseline JPEG of the quality (1 to 100, libjpeg's scale; 4:2:0 chroma).
// The alpha channel is dropped as it is, never composited onto a background.
Result<std::string> EncodeJPEG(const Image& img, int quality);

// The pixels of [left, right) x [top, bottom), counted from the top-left corner, copied as
// they are into a new image; a rectangle that is empty or leaves the image fails.
Result<Image> Crop(const Image& img, int left, int top, int right, int bottom);

// Resamples the whole image to width x height with the Catmull-Rom kernel (alpha-weighted,
// so transparent pixels lend no colour to their neighbours).
Result<Image> Resize(const Image& img, int width, int height);
// Nearest-neighbour scaling to width x height: target pixel (x, y) takes the source pixel
// (x * source width / width, y * source height / height), integer division, with no
// smoothing. The result's colour is premultiplied by its alpha (transparent pixels become
// black), unlike the rest of the module.
Result<Image> ScaleNearest(const Image& img, int width, int height);
// A square of `side` pixels holding the whole image scaled to fit and centred, the rest
// transparent: the form icons take.
Result<Image> ScaleSquare(const Image& img, int side);

}  // namespace quarnel::image
