// The pairing QR code as a PNG data URL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::phone_bridge {

// Encodes the text (8-bit mode, error correction level M) as a 256 by 256 PNG: black
// modules of a whole number of pixels each, floor(256 / (modules + 8)), centred on white
// (a quiet zone of at least four modules); a code too large for that gets one pixel per
// module and an image that grows to fit. Returns "data:image/png;base64," and the image. A
// text too long for any QR code fails.
Result<std::string> generatePhoneBridgeQRCodeDataURL(std::string_view text);

// The PNG bytes alone (the same image).
Result<std::string> phoneBridgeQRCodePNG(std::string_view text);

}  // namespace quarnel::phone_bridge
