// Byte encodings shared by every subsystem: standard Base64 with padding, and hexadecimal
// decoding.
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

// Decodes hexadecimal digits (either case), two to a byte; nothing else is skipped. A byte
// outside 0-9, a-f and A-F fails with "invalid byte in hex data at input byte <n>" (n counts
// from 0), an odd count of digits with "odd length hex data". (HexEncode is in base/strings.)
Result<std::string> HexDecode(std::string_view text);

}  // namespace quarnel
