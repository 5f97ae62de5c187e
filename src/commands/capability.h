// The capability record of the command runtime, which the Canvas work-context tool publishes
// to AI clients: what commands may do at a permission level, and which toolchains resolve.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quarnel::commands {

struct commandRuntimeCapability {
  // {"direct": {...}, "rootAliases": [...]}
  ordered_json summary;
  // {"node": {...}, "npm": {...}, "python3": {...}, "git": {...}}
  ordered_json toolchains;
};

// The toolchains the record reports, in its order.
inline constexpr std::array<const char*, 4> kCommandRuntimeToolchains = {"node", "npm", "python3", "git"};

// Level 6 gives the Full Access record; every other level the same confined record. Each
// toolchain is looked up on the command PATH of the root and level.
commandRuntimeCapability commandRuntimeCapabilitySummary(const std::string& rootPath, int level);
// The same record with the toolchain lookups answered by `available` (a cache of earlier
// lookups, for callers that must not probe the file system).
commandRuntimeCapability commandRuntimeCapabilitySummary(const std::string& rootPath, int level,
                                                         const std::function<bool(std::string_view)>& available);

}  // namespace quarnel::commands
