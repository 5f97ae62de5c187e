// The capability record of the command runtime, which the Canvas work-context tool publishes
// to AI clients: what commands may do at a permission level, and which toolchains resolve.
#pragma once

#include <string>

#include "base/json.h"

namespace quarnel::commands {

struct commandRuntimeCapability {
  // {"direct": {...}, "rootAliases": [...]}
  ordered_json summary;
  // {"node": {...}, "npm": {...}, "python3": {...}, "git": {...}}
  ordered_json toolchains;
};

// Level 6 gives the Full Access record; every other level the same confined record.
commandRuntimeCapability commandRuntimeCapabilitySummary(const std::string& rootPath, int level);

}  // namespace quarnel::commands
