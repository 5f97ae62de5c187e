// The recent projects list: one summary per project the user worked on, pinned entries first,
// the rest newest first. These are the pure rules; the list itself lives in CanvasService.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

inline constexpr int kCanvasRecentPageDefaultLimit = 20;
inline constexpr int kCanvasRecentMaxPinned = 20;

// JSON keys in the declared order; "omit" keys are left out when empty or false.
struct CanvasRecentProject {
  std::string id;
  std::string name;
  std::string kind;
  std::string projectType;
  std::string path;                  // omit; the project's root path
  bool canMigrateDirectory = false;  // always
  bool directoryMigrated = false;    // omit
  std::string lastOpenedAt;          // always
  std::string updatedAt;             // omit
  std::string pinnedAt;              // omit; UTC with up to nine fraction digits; empty: not pinned
  std::string description;           // omit
};

struct CanvasRecentProjectsPage {
  std::vector<CanvasRecentProject> items;  // always a list
  int offset = 0;
  int limit = 0;
  int total = 0;
};

void to_json(ordered_json& j, const CanvasRecentProject& v);
void to_json(json& j, const CanvasRecentProject& v);
void from_json(const json& j, CanvasRecentProject& v);
void from_json(const ordered_json& j, CanvasRecentProject& v);
void to_json(ordered_json& j, const CanvasRecentProjectsPage& v);
void to_json(json& j, const CanvasRecentProjectsPage& v);

// The fixed description of a project type, looked up exactly as stored; a project of kind
// "image" whose type has none is "图片画布".
std::string canvasProjectTypeDescription(std::string_view kind, std::string_view projectType);

// An entry from a project record: texts trimmed, not pinned.
CanvasRecentProject canvasRecentProjectFromProject(const CanvasProject& project);
// Texts trimmed and canMigrateDirectory derived again.
CanvasRecentProject normalizeCanvasRecentProject(CanvasRecentProject entry);
// The summary with its empty texts taken from the existing entry (so a stored pin survives);
// the flags always come from the summary. An entry without id gives way to the other.
CanvasRecentProject mergeCanvasRecentProjectSummary(CanvasRecentProject existing, CanvasRecentProject summary);
// The first non-blank of updatedAt and lastOpenedAt, trimmed.
std::string canvasRecentSortTime(const CanvasRecentProject& entry);

// True when a comes before b: pinned entries first, then the later pin, then the later sort
// time, then (with equal lastOpenedAt texts) the lower-cased name, else the later
// lastOpenedAt. Times are compared as instants where both parse (equal instants go on to the
// next key) and as texts otherwise.
bool canvasRecentProjectBefore(const CanvasRecentProject& a, const CanvasRecentProject& b);
// Stable sort in that order.
void sortCanvasRecentProjects(std::vector<CanvasRecentProject>& list);

}  // namespace quarnel::canvas
