// Media types as the Canvas tools compare and report them.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::canvas_tools {

// Lower-cased and trimmed, cut before the first ";" and trimmed again.
std::string canvasNormalizeMIMEType(std::string_view type);

}  // namespace quarnel::canvas_tools
