// Pure operations on project records: normalisation of a record read from disk or pushed by
// the interface, the deep copy with its derived flag, the sanitised form written to disk, the
// merge of image data a newer copy lacks, and the derived fields of image canvases. None
// takes a lock or touches the disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "canvas_model/types.h"

namespace quarnel::canvas {

// Whether an image version's path without "/" names a file of the project's "generated"
// folder: records written before versions lived there hold such bare names, while the
// write-back from a project file stores the bare name of a file left at the project's top
// level (which must stay as it is).
using CanvasBareVersionInGenerated = std::function<bool(const std::string& name)>;

// Every bare name is one of "generated": the rule for records of the old single state file.
bool canvasBareVersionAlwaysInGenerated(const std::string& name);

// Legacy React projects become HTML projects, a record without workspace (empty tab) gets
// the zh-CN starting workspace, and ratios, image defaults, result proposals and skills are
// put into their valid forms. An image version path without "/" becomes "generated/<name>"
// only where `bareInGenerated` says so; without it such paths stay. Ids, names, times and
// paths keep their spaces.
CanvasProject normalizeCanvasProject(CanvasProject project, const CanvasBareVersionInGenerated& bareInGenerated = {});

// A deep copy (records are values) whose `canMigrateDirectory` is derived: true exactly when
// the project was not migrated and still lives in its temporary default folder.
CanvasProject cloneCanvasProject(const CanvasProject& project);

// The form written to the project state file: a copy without `entries` and with the preview
// address stripped of its capability; for image canvases also without `img`, `processedImg`
// and the versions' data URLs.
CanvasProject sanitizeCanvasProjectForState(const CanvasProject& project);

// Fills blank image data of the target from the source (blank: empty after trimming): `img`
// only when the target has an image path, `processedImg`, versions matched by id or else by
// file path, additional images matched by id.
void mergeCanvasImageWorkspaceBinaryFields(CanvasImageWorkspace& target, const CanvasImageWorkspace& source);

// True when the version's file is the image path, or else its label names the original.
bool isOriginalCanvasImageVersion(std::string_view imagePath, const CanvasVersionEntry& version);

// Recomputes `img`, `currentVersionId` and `processedImg` of an image canvas in place; other
// kinds are left alone.
void refreshImageWorkspaceDerivedFields(CanvasProject& project);

// False when either argument is blank; otherwise true when the cleaned root path's last
// element is the id, or it is "workspace" inside a folder named by the id.
bool canvasPathIsTemporaryDirectory(std::string_view canvasID, std::string_view rootPath);

}  // namespace quarnel::canvas
