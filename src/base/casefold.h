// Case-insensitive keys through Unicode simple case folding, and lower-casing by the Unicode
// simple mapping.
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

// The simple lower-case mapping of r (r itself when it has none): 'A' gives 'a', U+00C4
// gives U+00E4, U+0130 gives 'i'.
char32_t SimpleLower(char32_t r);

// The text with every character lower-cased by SimpleLower; one character in, one out.
// Bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace quarnel
