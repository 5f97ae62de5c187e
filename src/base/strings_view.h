// Helpers of base/strings.h that answer a view into their argument instead of a copy, for
// loops that look at every line of a large text.
#pragma once

#include <string_view>

namespace quarnel {

// TrimSpace as a view into `s`.
std::string_view TrimSpaceView(std::string_view s);

}  // namespace quarnel
