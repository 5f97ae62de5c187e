// Byte encodings shared by every subsystem: standard Base64 with padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// Standard Base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);

// Decodes standard Base64 with padding. Carriage returns and line feeds are skipped, as the
// usual decoders do; anything else outside the alphabet, missing or misplaced padding and
// left-over bits fail with "illegal base64 data at input byte <n>" (n counts from 0).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quarnel
