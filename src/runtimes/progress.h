// The progress operation that installs and preparations report through: one line of text on
// a named stream ("system" for the program's own lines, "stdout"/"stderr" for a tool's).
#pragma once

#include <functional>
#include <string>

namespace quarnel::runtimes {

using RuntimeProgress = std::function<void(const std::string& stream, const std::string& line)>;

inline constexpr const char* kProgressSystem = "system";

}  // namespace quarnel::runtimes
