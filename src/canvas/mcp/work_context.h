// The work context an AI client reads before it works on a Canvas: the plain parts that
// depend only on a project (its selected skills and its hidden profile) and the state of the
// support runtime. The service assembles the whole record (canvas/mcp/work_context.cpp).
#pragma once

#include <string>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

inline constexpr const char* kCanvasPromptVersion = "canvas-prompt-v4";

// The skills of the project whose selected flag is set, in stored order, each {id, name,
// scope} with the scope "global" or "project". The stored list is used, not a fresh scan.
json selectedCanvasSkillSummaries(const CanvasProject& project);

// The hidden profile: reading and validation strategies and the rules for the project's kind.
json canvasProfileForProject(const CanvasProject& project);

// The managed Node components and whether commands can run on them.
json canvasSupportRuntimeContext();

// "read-only", "workspace-write" or "full-access" for a stored permission level (1, 6, and
// every other value as 5).
std::string canvasPermissionProfile(int permissionLevel);

// The machine lookups one work-context call used: the toolchains of a command root at a
// permission level and the support runtime's health; which were missing or stale in the cache.
struct canvasWorkContextLookups {
  std::string root;
  int level = 0;
  bool used = false;     // root and level are set
  bool missing = false;  // a lookup was never made: the record could not be built from the cache
  bool stale = false;    // a lookup is older than the refresh period
};

// True when two preview records are the same in every field.
bool sameCanvasPreviewStatus(const CanvasPreviewStatus& a, const CanvasPreviewStatus& b);

}  // namespace quarnel::canvas
