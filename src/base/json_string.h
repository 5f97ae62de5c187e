// One JSON string value in the encoder's form, for writers that produce EncodeJSON's output
// piece by piece (base/json_canonical.h).
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// Appends the string quoted and escaped as EncodeJSON writes it: "<" ">" "&" U+2028 U+2029
// as \u003c \u003e \u0026 \u2028 \u2029, control characters escaped, invalid UTF-8 replaced
// by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace quarnel
