// Loading "state.json" as a stream, and the pieces of the migration of its first layout, which
// held every project record inside the file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "canvas/state/writer.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

inline constexpr const char* kCanvasStateNotObject = "Canvas 状态文件不是 JSON 对象";
inline constexpr const char* kCanvasProjectsNotArray = "Canvas projects 字段不是数组";

struct canvasStateRead {
  canvasStateFile state;       // every member but the projects
  int64_t projectRecords = 0;  // project records counted (never decoded)
};

// Reads the members of "state.json" (keys compared exactly; other keys skipped) and counts the
// project records. The open error (a missing file included) is returned as it is.
Result<canvasStateRead> readCanvasStateWithoutProjects(const std::string& path);

// Removes what Canvas state writes cut short by a kill left: the atomic writer's temporary
// files of "state.json" and "skill_registry.json" in the Canvas root and of the project
// states in its "project_state" folder, nothing else. Called when the Canvas opens, before
// it writes; the count removed, or the first system error.
Result<int> removeCanvasStateLeftovers(const std::string& canvasRoot);

// A project record of the first layout as a project: only the keys that layout had are
// read, so `managedRootPath`, `directoryMigrated`, `canMigrateDirectory` and workspace
// entries stay empty.
Result<CanvasProject> decodeLegacyCanvasProject(json record);

// Copies the old "state.json" to its backup once: nothing happens when the backup exists.
// The copy is private to the user (it holds the MCP token and maybe a tunnel token) and
// appears whole or not at all.
Status backupLegacyCanvasState(const std::string& statePath, const std::string& backupPath);

}  // namespace quarnel::canvas
