// Comparison of secrets (tokens, codes) whose time does not depend on where they differ.
#pragma once

#include <string_view>

namespace quarnel {

// True when the two texts are equal. Texts of different lengths are unequal at once (the
// length of a secret is no secret); texts of equal length are compared in full.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quarnel
