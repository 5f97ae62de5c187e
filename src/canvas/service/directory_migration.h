// Moving a project out of its temporary default folder into a folder the user names: the
// answer record, the pure rules and file steps of the move, and the move itself
// (CanvasDirectoryMigration), which CanvasService builds and which reaches the Canvas only
// through CanvasService's public methods.
//
// Locks: none of its own. The move takes the project's lock, then the Canvas lock
// (CanvasCore::stateMutex()) for writing, which it lets go only while a preview server stops
// and while the state writer works. The lock order is the one at the top of
// canvas/service/core.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

struct CanvasDirectoryMigrationResult {
  CanvasProject project;
  std::string warning;  // omit; the move succeeded but the old folder could not be removed
};
void to_json(json& j, const CanvasDirectoryMigrationResult& v);
void to_json(ordered_json& j, const CanvasDirectoryMigrationResult& v);

// The trimmed name, or why it cannot name a folder: "请输入有效的目录名称" (empty, ".", "..",
// longer than 255 bytes, ending in ".") or "目录名称不能包含路径分隔符或特殊字符" (one of
// < > : " / \ | ? *, a control character or DEL).
Result<std::string> validateCanvasMigrationDirectoryName(std::string_view name);

// True when `target` is `base` or lies below it (lexically).
bool canvasPathWithinDirectory(std::string_view base, std::string_view target);

// Copies the entries of the folder `source` into the existing folder `destination` in name
// order, then gives it the source's modification time. Links are recreated with their target
// text; folders and files keep their permission bits (never set-id or sticky bits) and files
// their modification time; anything else fails with "无法迁移特殊文件: <path>".
Status copyCanvasMigrationDirectory(const std::string& source, const std::string& destination);
Status copyCanvasMigrationEntry(const std::string& source, const std::string& destination);

// Rewrites the stored absolute paths that lie within the old root (image path, image versions,
// version history, result proposals' canvas and version paths) to the same place below the
// new root; other values, relative ones included, stay.
void remapCanvasMigratedPaths(CanvasProject& project, std::string_view oldRoot, std::string_view newRoot);

class CanvasService;

class CanvasDirectoryMigration {
 public:
  explicit CanvasDirectoryMigration(CanvasService& canvas);
  CanvasDirectoryMigration(const CanvasDirectoryMigration&) = delete;
  CanvasDirectoryMigration& operator=(const CanvasDirectoryMigration&) = delete;

  // Moves a project out of its temporary default folder into parent/name. Takes the project's
  // lock, then the Canvas lock.
  Result<CanvasDirectoryMigrationResult> MigrateProjectDirectory(std::string_view canvasID, std::string_view parent,
                                                                 std::string_view name);

 private:
  friend struct ProjectFlowsTestPeer;  // the decision, asset, starter, migration and export tests' own way in

  // Constant after construction.
  CanvasService& canvas_;
  // Moves the old root onto the target; empty: rename(2). Constant after construction (tests
  // make it fail to reach the copy path).
  std::function<Status(const std::string& from, const std::string& to)> migrationRename_;
};

}  // namespace quarnel::canvas
