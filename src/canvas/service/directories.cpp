// Where each project's files live: its state file and its directory, found through the
// directory overrides, the project's state file and the default project roots. These take
// no service lock.
#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

// The trimmed P or L, or R/projects when it is empty.
std::string projectsRootOr(const std::string& dir, const std::string& root) {
  std::string trimmed = TrimSpace(dir);
  return trimmed.empty() ? path::Join({root, "projects"}) : trimmed;
}

// The `managedRootPath` of the project in a state file, trimmed; empty when the file cannot
// be read or names none.
std::string managedRootFromStateFile(const std::string& file) {
  auto state = ReadJSONFile(file);
  if (!state || !state->is_object()) return "";
  auto project = state->find("project");
  if (project == state->end() || !project->is_object()) return "";
  auto managed = project->find("managedRootPath");
  if (managed == project->end() || !managed->is_string()) return "";
  return TrimSpace(managed->get<std::string>());
}

}  // namespace

Result<std::string> checkCanvasProjectID(std::string_view id) {
  std::string trimmed = TrimSpace(id);
  const bool plainElement = !trimmed.empty() && trimmed != "." && trimmed != ".." &&
                            trimmed.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plainElement) return Fail(fmt::format("无效的 Canvas ID: {}", quote(ClipForMessage(id))));
  return trimmed;
}

Result<std::string> CanvasService::projectStatePath(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  return path::Join({dirs_.root, "project_state", *checked + ".json"});
}

Result<std::string> CanvasService::projectDir(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  {
    std::shared_lock lock(overridesMu_);
    if (auto it = projectDirectoryOverrides_.find(*checked); it != projectDirectoryOverrides_.end()) {
      return it->second;
    }
  }
  auto statePath = projectStatePath(*checked);
  if (!statePath) return Fail(statePath.error());
  if (std::string managed = managedRootFromStateFile(*statePath); !managed.empty()) return managed;
  return defaultProjectDir(*checked);
}

Result<std::string> CanvasService::defaultProjectDir(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  const std::string projects = projectsRootOr(dirs_.projects, dirs_.root);
  const std::string legacy = projectsRootOr(dirs_.legacyProjects, dirs_.root);
  if (!sameCleanPath(projects, legacy)) {
    std::string old = path::Join({legacy, *checked});
    if (dirExists(old)) return old;
  }
  return path::Join({projects, *checked});
}

namespace {

Result<std::string> under(Result<std::string> dir, std::string_view name) {
  if (!dir) return dir;
  return path::Join({*dir, name});
}

}  // namespace

Result<std::string> CanvasService::projectWorkspaceDir(std::string_view id) const {
  return under(projectDir(id), "workspace");
}
Result<std::string> CanvasService::projectSystemDir(std::string_view id) const {
  return under(projectDir(id), ".quarnel");
}
Result<std::string> CanvasService::projectFilesDir(std::string_view id) const { return under(projectDir(id), "files"); }
Result<std::string> CanvasService::projectSkillsDir(std::string_view id) const {
  return under(projectDir(id), "skills");
}
Result<std::string> CanvasService::projectOutputsDir(std::string_view id) const {
  return under(projectDir(id), "outputs");
}
Result<std::string> CanvasService::projectCanvasDataDir(std::string_view id) const {
  return under(projectDir(id), "canvas");
}
Result<std::string> CanvasService::projectVersionsDir(std::string_view id) const {
  return under(projectDir(id), "versions");
}
Result<std::string> CanvasService::projectGeneratedDir(std::string_view id) const {
  return under(projectDir(id), "generated");
}

void CanvasService::restoreProjectDirectoryOverride(const CanvasProject& project) {
  std::string managed = TrimSpace(project.managedRootPath);
  if (managed.empty()) return;
  setProjectDirectoryOverride(project.id, std::move(managed));
}

void CanvasService::setProjectDirectoryOverride(std::string_view id, std::string dir) {
  std::unique_lock lock(overridesMu_);
  projectDirectoryOverrides_[TrimSpace(id)] = std::move(dir);
}

void CanvasService::dropProjectDirectoryOverride(std::string_view id) {
  std::unique_lock lock(overridesMu_);
  projectDirectoryOverrides_.erase(TrimSpace(id));
}

}  // namespace quarnel::canvas
