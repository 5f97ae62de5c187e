// The strict mode of the standard Base64 decoder (base/encoding): for values whose exact
// form matters (sealed secrets, integrity digests), where the lenient decoder's skipping of
// line breaks would let two texts stand for one value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// Decodes standard Base64 with padding and nothing else: the length is a multiple of four,
// "=" appears only as the last one or two symbols, line breaks and every other byte outside
// the alphabet fail, and the bits left over in the last group must be zero. A failure reads
// "illegal base64 data at input byte <n>" (n counts from 0).
Result<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace quarnel
