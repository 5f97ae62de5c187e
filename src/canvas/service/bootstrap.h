// The bootstrap (the whole Canvas state the interface draws its main screen from) and the MCP
// runtime snapshot (the small view the hosted-relay agent takes in each work cycle).
#pragma once

#include <optional>
#include <vector>

#include "base/json.h"
#include "canvas/mcp/status.h"
#include "canvas/service/recent.h"
#include "canvas_model/types.h"
#include "canvas/mcp/config.h"

namespace quarnel::canvas {

inline constexpr int kCanvasBootstrapRecentLimit = 20;
inline constexpr int kCanvasBootstrapLogLimit = 20;

// JSON keys in the declared order; "omit" keys are left out when empty.
struct CanvasBootstrap {
  std::optional<CanvasProject> currentProject;       // omit
  std::vector<CanvasProject> projects;               // omit; the current project alone
  std::vector<CanvasRecentProject> recentProjects;  // omit; the first 20 summaries
  int recentProjectsTotal = 0;                       // omit
  std::vector<CanvasProjectSkill> globalSkills;      // omit
  mcp::CanvasMCPConfig mcpConfig;                    // always; tunnel secrets blanked
  CanvasMCPStatus mcpStatus;                         // always
  std::vector<CanvasLogEntry> logs;                  // omit; the newest 20
};

struct CanvasMCPRuntimeSnapshot {
  std::optional<CanvasProject> currentProject;  // omit; reduced copy
  mcp::CanvasMCPConfig mcpConfig;               // always; tunnel secrets blanked
  CanvasMCPStatus mcpStatus;                    // always; the service's own fields only

  // A bootstrap holding only the current project, the configuration and the status.
  CanvasBootstrap Bootstrap() const;
};

void to_json(ordered_json& j, const CanvasBootstrap& v);
void to_json(json& j, const CanvasBootstrap& v);
void to_json(ordered_json& j, const CanvasMCPRuntimeSnapshot& v);
void to_json(json& j, const CanvasMCPRuntimeSnapshot& v);

// True when the image workspace names an original image without its data, or a version
// names a file without its data: stored states leave image data out.
bool canvasImageWorkspaceNeedsHydration(const CanvasImageWorkspace& pm);

// The project as the runtime snapshot carries it: id, name, kind, projectType, rootPath,
// entryFile and the three lists of pending proposals; everything else empty.
CanvasProject reducedCanvasRuntimeProject(const CanvasProject& project);

}  // namespace quarnel::canvas
