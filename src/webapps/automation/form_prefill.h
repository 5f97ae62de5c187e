// Form prefill in a browser-automation view: the page address rule and its origin.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::webapps::automation {

// A prefill page URL: parses, scheme "https", a host, no user information, not opaque, at
// most 2,048 bytes, none of NUL, CR, LF, backslash and "*".
bool ValidPrefillURL(std::string_view url);
// Scheme "://" host as written (with its port when it has one); empty when it does not parse.
std::string PrefillOrigin(std::string_view url);

}  // namespace quarnel::webapps::automation
