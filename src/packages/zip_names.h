// Archive entry names: the cleaning every ZIP or tar entry name goes through before it is
// joined to a folder, and the rule that refuses names leaving that folder.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::packages {

// Backslashes become "/", one leading "./" is removed (names longer than one character), the
// path is cleaned lexically, and a result of "." becomes empty. A leading "/" and leading ".."
// elements survive, so that isUnsafeZipPath can refuse them.
std::string cleanZipName(std::string_view name);

// False for the empty name; true when the name begins with "/", begins with a drive letter
// ("C:/"), is "..", begins with "../" or contains "/../". Meant for cleaned names.
bool isUnsafeZipPath(std::string_view name);

}  // namespace quarnel::packages
