// Media types as the Canvas tools compare and report them.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::canvas_tools {

// Lower-cased and trimmed, cut before the first ";" and trimmed again.
std::string canvasNormalizeMIMEType(std::string_view type);

// The media type of a data URL: the trimmed text must begin with "data:"; the type is what
// follows up to the first ";" or "," (as it stands), "" when neither follows or nothing is
// between.
std::string canvasDataURLMimeType(std::string_view text);

}  // namespace quarnel::canvas_tools
