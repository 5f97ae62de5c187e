// URL path escaping beyond the single segment of PathEscape (http.h): a whole path with its
// slashes, and the strict reverse that refuses malformed escapes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::net {

// Escaping of a whole URL path: like PathEscape, but "/" and the reserved characters that
// a path may hold (";", ",") are kept ("/a b/c;d" -> "/a%20b/c;d").
std::string URLPathEscape(std::string_view s);
// Strict reverse of PathEscape: every "%" must start two hexadecimal digits, and "+" stays
// "+"; otherwise the error reads `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace quarnel::net
