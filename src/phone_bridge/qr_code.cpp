#include "phone_bridge/qr_code.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/encoding.h"

namespace quarnel::phone_bridge {

namespace {

constexpr int kImageSide = 256;
constexpr int kQuietModules = 4;

// Writes an 8-bit grey image as PNG into memory.
Result<std::string> encodeGrayPNG(const std::vector<unsigned char>& pixels, int side) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail("png: cannot create the writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Fail("png: cannot create the writer");
  }
  std::string out;
  std::vector<png_bytep> rows(static_cast<size_t>(side));
  for (int y = 0; y < side; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(side));
  }
  // libpng reports failures by longjmp; nothing with a destructor lives between here and
  // the end of the writing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail("png: encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> phoneBridgeQRCodePNG(std::string_view text) {
  // QRcode_encodeData takes the bytes as they are (8-bit mode), so a text with NUL bytes or
  // any encoding survives.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return Fail("qrcode: content too large");
    return Fail(Error::System("qrcode: encode", err));
  }
  const int modules = code->width;
  const int withQuiet = modules + 2 * kQuietModules;
  int scale = kImageSide / withQuiet;
  int side = kImageSide;
  if (scale < 1) {
    scale = 1;
    side = withQuiet;
  }
  const int offset = (side - modules * scale) / 2;
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * static_cast<size_t>(side), 0xff);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if ((code->data[my * modules + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = pixels.data() + static_cast<size_t>(offset + my * scale + dy) * static_cast<size_t>(side);
        std::memset(row + offset + mx * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  return encodeGrayPNG(pixels, side);
}

Result<std::string> generatePhoneBridgeQRCodeDataURL(std::string_view text) {
  auto png = phoneBridgeQRCodePNG(text);
  if (!png) return Fail(png.error());
  return "data:image/png;base64," + Base64Encode(*png);
}

}  // namespace quarnel::phone_bridge
