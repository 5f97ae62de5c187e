// Case-insensitive keys through Unicode simple case folding.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

// The smallest code point of r's simple case-folding class (r itself when none is smaller):
// 'a' and 'A' give 'A'; 'k', 'K' and U+212A KELVIN SIGN give 'K'.
char32_t SimpleFoldMin(char32_t r);

// The text with every character replaced by SimpleFoldMin of it. Bytes that are not valid
// UTF-8 are kept as they are, so distinct inputs stay distinct.
std::string FoldCaseKey(std::string_view s);

}  // namespace quarnel
