// Any bytes as an image file: the header probe (format and pixel size without decoding) and,
// for a picture small enough to decode in a run, the decoder it is told apart by. Whatever the
// bytes: the probe never reports a size without a format nor a negative one; a decode fails
// with a message or gives pixels of exactly width * height * 4 bytes within the size limits.
#include "base/image.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace image = quarnel::image;

// Pictures larger than this are left undecoded: the decoders' own limits are far above what
// a run can afford, and their size check is what the probe already covers.
constexpr int64_t kDecodePixels = 1 << 20;

void checkImage(const image::Image& img, const char* how) {
  if (img.width <= 0 || img.height <= 0 || img.width > image::kMaxSide || img.height > image::kMaxSide) {
    Broken(std::string(how) + " gave a size outside the limits");
  }
  if (img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    Broken(std::string(how) + " gave pixels that do not fill width x height");
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(image_header) {
  const image::HeaderInfo info = image::ProbeHeader(input);
  if (info.width < 0 || info.height < 0) Broken("negative size from the probe");
  if (info.format.empty()) {
    if (info.width != 0 || info.height != 0) Broken("size without a format");
    return;
  }
  const int64_t pixels = static_cast<int64_t>(info.width) * info.height;
  if (pixels > image::kMaxPixels && image::CheckDecodeSize(info.width, info.height)) {
    Broken("size check passed a size past the limits");
  }
  if (pixels > kDecodePixels) return;
  auto decoded = image::Decode(input);
  if (!decoded) {
    if (decoded.error().text().empty()) Broken("decode failure without a message");
  } else {
    checkImage(*decoded, "decode");
  }
  auto as = image::DecodeAs(input, info.format);
  if (!as) {
    if (as.error().text().empty()) Broken("decode-as failure without a message");
  } else {
    checkImage(*as, "decode-as");
  }
}
