// The work context an AI client reads before it works on a Canvas: the plain parts that
// depend only on a project (its selected skills and its hidden profile) and the state of the
// support runtime, and CanvasWorkContext, which assembles the whole record and answers the
// work-context and preview-status MCP tools (canvas/mcp/work_context.cpp, the handlers in
// canvas/mcp/tools.cpp). CanvasService builds it and registers its tools; it reaches the
// Canvas only through CanvasService's public methods.
//
// Locks: none of its own. The machine lookup caches (the toolchains per root and level, the
// support runtime's health) own their synchronization: their locks are taken after the Canvas
// lock (CanvasCore::stateMutex(), either mode) or alone, never before it, and their probes
// run with no cache lock held. The record is built under the Canvas lock; a call reads under
// it for reading when the record needs no change of Canvas state, and takes it for writing to
// load a project or store a preview. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"
#include "mcp/tool.h"
#include "runtimes/lookup_cache.h"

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

class CanvasService;

class CanvasWorkContext {
 public:
  explicit CanvasWorkContext(CanvasService& canvas);
  CanvasWorkContext(const CanvasWorkContext&) = delete;
  CanvasWorkContext& operator=(const CanvasWorkContext&) = delete;

  // ---- The tools' handlers (canvas/mcp/tools.cpp); each takes the Canvas lock itself ----

  // get_work_context, get_work_context_for_canvas and a_work_context: the record of the target
  // canvas, answered under the Canvas lock held for reading when it needs no change of Canvas
  // state, else under it held for writing; the call is recorded and its connector context
  // receipts kept for the session.
  Result<mcp::ToolResult> workContextTool(const std::string& toolName, mcp::ToolCallContext& ctx, const json& args);
  // get_preview_status: the cached preview when it is still what the project shows (Canvas
  // lock for reading), else the computed one, stored in memory (Canvas lock for writing).
  Result<mcp::ToolResult> getPreviewStatusTool(mcp::ToolCallContext& ctx, const json& args);

  // ---- The record (canvas/mcp/work_context.cpp) ----

  // The work-context record of the target canvas (an explicit loaded id, else the focused
  // project); refreshes the project's preview in memory. Requires the Canvas lock for writing
  // (released while an old preview server stops). The machine lookups come from the lookup
  // cache; only one never made is probed here. `lookups`, when given, receives what was used.
  Result<json> getWorkContextToolOutputLocked(std::string_view canvasID, canvasWorkContextLookups* lookups = nullptr);

 private:
  // The work-context record when it can be built under the Canvas lock held for reading: the
  // target is cached, its preview is what the cache holds and needs no server started, stopped
  // or marked, and the machine lookups are cached. Nothing when the call needs the lock for
  // writing (a project to load, a failure, a preview to store) or, with lookups.missing set,
  // the lookup cache filled first, outside the lock.
  std::optional<json> readWorkContextSharedLocked(std::string_view canvasID, canvasWorkContextLookups& lookups) const;
  // The record of a resolved target with its preview already computed. Requires the Canvas
  // lock (either mode). The machine lookups come from the cache, stale or not; one never made
  // is probed when `probeMissing` is set, else nothing is answered (lookups.missing is set).
  std::optional<json> workContextRecordLocked(const CanvasProject& project, bool implicit, bool probeMissing,
                                              canvasWorkContextLookups& lookups) const;
  // Probes the missing and stale machine lookups of a call. Never call it holding the Canvas
  // lock.
  void refreshWorkContextLookups(const canvasWorkContextLookups& lookups);
  // The target currentMCPProjectLocked would answer when it is already cached (an explicit id,
  // else the current project); nullptr when it must be loaded or the resolution fails.
  // Requires the Canvas lock (either mode).
  const CanvasProject* cachedMCPTargetLocked(std::string_view canvasID) const;

  // Constant after construction.
  CanvasService& canvas_;

  // Owns its own synchronization: what the work context needs of the machine (toolchain
  // lookups per root and level, the support runtime's health), filled outside the Canvas lock
  // and refreshed after a short period.
  mutable runtimes::ToolLookupCache toolchainLookups_{std::chrono::seconds(2)};
  mutable runtimes::LookupCache<json> supportRuntimeHealth_{std::chrono::seconds(2)};
};

}  // namespace quarnel::canvas
