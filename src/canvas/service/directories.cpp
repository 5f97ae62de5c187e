// Where each project's files live: its state file and its directory, found through the
// directory overrides, the project's state file and the default project roots. These take
// no service lock.
#include <fstream>
#include <optional>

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

// Reads the events of a state file up to project.managedRootPath and stops there: no tree of
// the document is built, and the texts that follow it (the workspace's files) are not read.
class managedRootReader : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> found;  // the field's value when it is a string
  bool projectSeen = false;           // "project" was an object

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (inProjectField("managedRootPath")) {
      found = std::move(value);
      return false;  // done
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && key_ == "project") projectSeen = true;
    return open(true);
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Inside the top-level "project" object, at the named field.
  bool inProjectField(std::string_view name) const {
    return depth_ == 2 && objects_.size() == 2 && objects_[0] && objects_[1] && inProject_ && key_ == name;
  }
  bool scalar() {
    // A managedRootPath that is not a string answers "" as the whole-file reader did; so does
    // a "project" that is not an object.
    if (inProjectField("managedRootPath") || (depth_ == 1 && key_ == "project")) return false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 1) inProject_ = object && key_ == "project";
    objects_.push_back(object);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    objects_.pop_back();
    // The project object is over without the field.
    if (depth_ == 1 && inProject_) return false;
    return true;
  }

  int depth_ = 0;
  bool inProject_ = false;
  std::vector<bool> objects_;
  std::string key_;
};

// The `managedRootPath` of the project in a state file, trimmed; empty when the file cannot
// be read or names none. Reads the file only up to that field.
std::string managedRootFromStateFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  managedRootReader reader;
  try {
    (void)json::sax_parse(in, &reader, nlohmann::detail::input_format_t::json, true, true);
  } catch (const std::exception&) {
    return "";
  }
  return reader.found ? TrimSpace(*reader.found) : "";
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
