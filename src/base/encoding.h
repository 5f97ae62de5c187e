// Byte encodings shared by every subsystem: standard Base64 with padding, and hexadecimal
// decoding.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Base64Decode over a text that arrives in pieces: each Feed appends the bytes its piece
// completes to `out`, Finish checks the end. Errors and their offsets (counted over the whole
// text) are Base64Decode's; after an error the decoder refuses everything.
class Base64StreamDecoder {
 public:
  Status Feed(std::string_view piece, std::string& out);
  Status Finish();

 private:
  enum class State { kSymbols, kSecondPad, kPadded, kFailed };
  State state_ = State::kSymbols;
  uint8_t quantum_[4] = {0, 0, 0, 0};
  int have_ = 0;     // symbols of the current quantum
  size_t pos_ = 0;   // input bytes consumed so far
};

// Decodes hexadecimal digits (either case), two to a byte; nothing else is skipped. A byte
// outside 0-9, a-f and A-F fails with "invalid byte in hex data at input byte <n>" (n counts
// from 0), an odd count of digits with "odd length hex data". (HexEncode is in base/strings.)
Result<std::string> HexDecode(std::string_view text);

}  // namespace quarnel
