/*
 * Turns text into a QR code image. The encoder's module grid is scaled by a whole number of
 * pixels, painted black onto a white RGBA buffer and encoded as PNG; the data URL form wraps those
 * same bytes in Base64. Errors from the encoder or the PNG step are handed back to the caller.
 */
#include "phone_bridge/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/image.h"

namespace quarnel::phone_bridge {

namespace {

constexpr int kImageSide = 256;
constexpr int kQuietModules = 4;

}  // namespace

Result<std::string> phoneBridgeQRCodePNG(std::string_view text) {
  // QRcode_encodeData takes the bytes as they are (8-bit mode), so a text with NUL bytes or
  // any encoding survives.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    // Read errno first, before building an error could change it.
    const int err = errno;
    if (err == ERANGE) return Fail("qrcode: content too large");
    return Fail(Error::System("qrcode: encode", err));
  }
  const int modules = code->width;
  const int withQuiet = modules + 2 * kQuietModules;
  // Integer division keeps modules square and equal: 21 modules plus 8 quiet ones are 29, and 256
  // / 29 gives 8 pixels each.
  int scale = kImageSide / withQuiet;
  int side = kImageSide;
  if (scale < 1) {
    scale = 1;
    side = withQuiet;
  }
  // The remainder of the division widens the white border: with 21 modules at 8 pixels, (256 -
  // 168) / 2 leaves 44 pixels.
  const int offset = (side - modules * scale) / 2;
  // White everywhere, opaque; dark modules black.
  image::Image img;
  img.width = side;
  img.height = side;
  img.rgba.assign(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 0xff);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // Only the lowest bit of a module byte is its colour; the other bits describe the module's
      // role in the symbol.
      if ((code->data[my * modules + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = img.rgba.data() + static_cast<size_t>(offset + my * scale + dy) * static_cast<size_t>(side) * 4;
        for (int dx = 0; dx < scale; ++dx) {
          uint8_t* px = row + static_cast<size_t>(offset + mx * scale + dx) * 4;
          px[0] = px[1] = px[2] = 0;
        }
      }
    }
  }
  return image::EncodePNG(img);
}

Result<std::string> generatePhoneBridgeQRCodeDataURL(std::string_view text) {
  auto png = phoneBridgeQRCodePNG(text);
  if (!png) return Fail(png.error());
  return "data:image/png;base64," + Base64Encode(*png);
}

}  // namespace quarnel::phone_bridge
