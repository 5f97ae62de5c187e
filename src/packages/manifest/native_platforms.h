// The platforms that may carry a prebuilt native backend: web runtimes' `nativeTargets`, the
// build targets and the artifact platforms all accept exactly these pairs.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace quarnel::packages {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNativeBackendPlatforms = {{
    {"darwin", "arm64"},
    {"darwin", "amd64"},
    {"windows", "amd64"},
    {"linux", "amd64"},
}};

// Exact, case-sensitive comparison of the os/arch pair against the table.
constexpr bool IsNativeBackendPlatform(std::string_view os, std::string_view arch) {
  for (const auto& [o, a] : kNativeBackendPlatforms) {
    if (o == os && a == arch) return true;
  }
  return false;
}

}  // namespace quarnel::packages
