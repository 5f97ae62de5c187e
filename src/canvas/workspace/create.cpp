// Creation of the projects the user starts from the interface (web, Markdown, blank, image)
// and the opening of a known project by id (CanvasProjectCreation, create.h). A new project's
// folders and starter files are written before the project becomes visible to anyone, so that
// disk work needs no lock; the service lock is held from the skill scan to the save.
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/workspace/image.h"
#include "canvas/workspace/import.h"
#include "canvas/workspace/managed_layout.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/saves.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/create.h"
#include "canvas/workspace/project_files.h"
#include "canvas/workspace/project_saves.h"
#include "canvas/service/templates.h"

namespace quarnel::canvas {

// An unknown type is not an error: " Markdown " becomes "markdown", while "react" or an empty
// string becomes "html".
std::string normalizeCanvasWebProjectType(std::string_view projectType) {
  const std::string type = ToLower(TrimSpace(projectType));
  if (type == "blank" || type == "markdown") return type;
  return "html";
}

// The match is exact, so a plain "en" gets the Chinese text; callers pass a locale that is already
// normalised.
std::string canvasMarkdownStarter(std::string_view locale) {
  if (locale == "en-US") return "# New Markdown Canvas\n\nWrite, preview, and ask AI to refine this document.\n";
  return "# 新建 Markdown 画布\n\n这里可以编写、预览，也可以让 AI 帮你整理内容。\n";
}

namespace {

// What a new project needs before its record can be built. The one time stamp serves as created,
// updated and last opened, so the three are equal at the start.
struct newProjectBase {
  std::string id;
  std::string now;
  std::string dir;
};

// The directory is derived from the fresh id, so the id is drawn first; if either step fails,
// creation ends before a record exists.
Result<newProjectBase> startNewProject(const CanvasService& service, Clock& clock) {
  newProjectBase base;
  base.now = FormatRFC3339(clock.Now());
  auto id = randomID("canvas");
  if (!id) return Fail(id.error());
  base.id = *id;
  auto dir = service.directories().projectDir(base.id);
  if (!dir) return Fail(dir.error());
  base.dir = *dir;
  return base;
}

// Fills only what the kinds have in common. The root path stays empty and the workspace is the
// locale's default, so each creator must set its own root, tab and entry file.
CanvasProject projectRecord(const newProjectBase& base, std::string_view kind, std::string_view type,
                            std::string_view locale) {
  CanvasProject project;
  project.id = base.id;
  project.name = canvasDefaultProjectName(type, locale);
  project.kind = std::string(kind);
  project.projectType = std::string(type);
  project.createdAt = base.now;
  project.updatedAt = base.now;
  project.lastOpenedAt = base.now;
  project.workspace = defaultCanvasWorkspaceStateForLocale(locale);
  return project;
}

}  // namespace

// Registers a project whose files are already on disk: it is cached, made current and listed as
// recent, then saved. Requires the service lock. The log entry comes after the save, so a creation
// that was rolled back leaves none.
Result<CanvasProject> CanvasService::adoptNewProjectLocked(CanvasProject project, std::string_view toolName,
                                                          std::string_view result, std::string_view filePath,
                                                          bool logEntry) {
  // Needed to give the selection back when the save fails.
  const std::string previousCurrent = currentProjectID_;
  projects_[project.id] = project;
  currentProjectID_ = project.id;
  touchRecentLocked(project);
  if (auto saved = saveStateLocked(); !saved) {
    // The save gave mu_ up meanwhile: only what this registration added is taken back, so a
    // change another task made in between stays.
    projects_.erase(project.id);
    // Each place that may hold the id is cleared, else a recent entry or a snapshot would point to
    // a project that is gone.
    std::erase(projectCacheOrder_, project.id);
    projectStateSnapshots_.erase(project.id);
    std::erase_if(recentProjects_, [&](const CanvasRecentProject& e) { return e.id == project.id; });
    // If another task selected a different project while the lock was free, that selection stays.
    if (currentProjectID_ == project.id) currentProjectID_ = previousCurrent;
    // The state file may or may not have been written before the failure, so the result is
    // ignored. The project's folder and starter files stay on disk.
    if (auto statePath = directories().projectStatePath(project.id)) (void)::unlink(statePath->c_str());
    return Fail(saved.error());
  }
  if (!logEntry) return cloneCanvasProject(project);
  CanvasLogEntry entry;
  // A failed id leaves the log entry with an empty one, as the project is already saved and must
  // not be reported as failed.
  entry.id = randomID("canvas-log").value_or("");
  entry.time = project.createdAt;
  entry.toolName = std::string(toolName);
  entry.callType = "workspace";
  entry.result = std::string(result);
  entry.canvasId = project.id;
  entry.filePath = std::string(filePath);
  callRecord_->appendLogLocked(std::move(entry));
  return cloneCanvasProject(project);
}

CanvasProjectCreation::CanvasProjectCreation(CanvasService& canvas) : canvas_(canvas) {}

// Writes the starter files, reads them back and registers the result. Until the last step the
// project exists only in this local record, so a failure before it changes nothing in the service.
Result<CanvasProject> CanvasProjectCreation::CreateWebProject(std::string_view rawType,
                                                              const std::vector<std::string>& locales) {
  const std::string type = normalizeCanvasWebProjectType(rawType);
  const std::string locale = normalizeCanvasTemplateLocale(locales);
  auto base = startNewProject(canvas_, canvas_.clock());
  if (!base) return Fail(base.error());
  CanvasProject project = projectRecord(*base, "web", type, locale);
  project.entryFile = "index.html";
  // Markdown replaces the default HTML files with new.md alone, drops the React ones and makes
  // new.md the entry; the other types keep the defaults and index.html.
  if (type == "markdown") {
    project.workspace.tab = "markdown";
    project.workspace.htmlFile = "new.md";
    project.workspace.html = {{"new.md", canvasMarkdownStarter(locale)}};
    project.workspace.react.clear();
    project.entryFile = "new.md";
  }
  project.workspace.tab = type;
  auto root = canvas_.directories().projectWorkspaceDir(project.id);
  if (!root) return Fail(root.error());
  project.rootPath = *root;
  if (auto made = MkdirAll(project.rootPath, 0755); !made) return Fail(made.error());
  if (auto written = canvas_.saves().writeWorkspaceFilesLocked(project); !written) return Fail(written.error());
  // The record takes the workspace as the reader sees it on disk, so both agree from the start.
  auto read = readCanvasWebWorkspace(project.rootPath, type, {});
  if (!read) return Fail(read.error());
  project.workspace = std::move(read->workspace);
  // A blank entry from the reader keeps the one chosen above.
  if (!TrimSpace(read->entry).empty()) project.entryFile = read->entry;

  std::unique_lock lock(canvas_.core().stateMutex());
  project.skills = canvas_.skills().scanProjectSkillsLocked(project);
  project.preview = canvas_.previews().computePreviewStatusLocked(project);
  // Emptied after the preview status is computed and before registration, so neither the cached
  // project nor the returned copy carries the list.
  project.workspace.entries.clear();
  return canvas_.adoptNewProjectLocked(std::move(project), "CanvasCreateWebProject", "created", "");
}

Result<CanvasProject> CanvasProjectCreation::CreateBlankProject(const std::vector<std::string>& locales) {
  const std::string locale = normalizeCanvasTemplateLocale(locales);
  auto base = startNewProject(canvas_, canvas_.clock());
  if (!base) return Fail(base.error());
  CanvasProject project = projectRecord(*base, "web", "blank", locale);
  // The root is the project directory itself, not the workspace directory below it that a web
  // project uses.
  project.rootPath = base->dir;
  project.workspace.tab = "blank";
  // The default starter files must go before the layout is written, as a blank canvas starts
  // without them.
  project.workspace.html.clear();
  project.workspace.react.clear();
  project.workspace.htmlFile.clear();
  project.entryFile.clear();
  if (auto laid = canvas_.initializeBlankProjectLocked(project); !laid) return Fail(laid.error());
  auto read = readCanvasManagedWorkspace(project.rootPath, "blank", {});
  if (!read) return Fail(read.error());
  project.workspace = std::move(read->workspace);
  // Taken over even when empty, unlike in CreateWebProject: a blank canvas may have no entry file.
  project.entryFile = read->entry;

  std::unique_lock lock(canvas_.core().stateMutex());
  project.skills = canvas_.skills().scanProjectSkillsLocked(project);
  project.preview = canvas_.previews().computePreviewStatusLocked(project);
  return canvas_.adoptNewProjectLocked(std::move(project), "CanvasCreateBlankProject", "created", "");
}

Result<CanvasProject> CanvasProjectCreation::CreateImageProject(const std::vector<std::string>& locales) {
  const std::string locale = normalizeCanvasTemplateLocale(locales);
  auto base = startNewProject(canvas_, canvas_.clock());
  if (!base) return Fail(base.error());
  CanvasProject project = projectRecord(*base, "image", "image", locale);
  project.rootPath = base->dir;
  project.workspace.tab = "image";
  // Each result is checked in its own turn, so the generated folder may already be made when the
  // versions folder fails.
  for (auto folder : {canvas_.directories().projectGeneratedDir(project.id), canvas_.directories().projectVersionsDir(project.id)}) {
    if (!folder) return Fail(folder.error());
    if (auto made = MkdirAll(*folder, 0755); !made) return Fail(made.error());
  }

  // No skill scan or preview status is needed here, so the lock covers the registration alone.
  std::unique_lock lock(canvas_.core().stateMutex());
  return canvas_.adoptNewProjectLocked(std::move(project), "CanvasCreateImageProject", "created", "");
}

// Works in three stages: get the record from the cache or its state file, bring it in line with
// the disk under the project lock, then merge it into the cache under the service lock and save.
// The service lock is free during the disk work, so the last stage must expect a record that
// changed meanwhile.
Result<CanvasProject> CanvasProjectCreation::OpenProjectRef(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("未找到画布项目");
  std::optional<CanvasProject> cached;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    if (auto it = canvas_.core().projectsLocked().find(id); it != canvas_.core().projectsLocked().end()) {
      cached = it->second;
      canvas_.markProjectLoadedLocked(id);
    }
  }
  if (!cached) {
    auto statePath = canvas_.directories().projectStatePath(id);
    if (!statePath) return Fail("未找到画布项目");
    auto doc = ReadJSONFile(*statePath);
    if (!doc) {
      if (doc.error().IsNotExist()) return Fail("未找到画布项目");
      return Fail(doc.error());
    }
    CanvasProject loaded;
    // The conversion throws on a field of the wrong type, which becomes an ordinary error here. A
    // missing or null "project" leaves an empty record, and the id check below refuses it.
    try {
      if (!doc->is_object()) return Fail(fmt::format("json: cannot read {} as a project state file", doc->type_name()));
      if (auto it = doc->find("project"); it != doc->end() && !it->is_null()) it->get_to(loaded);
    } catch (const std::exception& e) {
      return Fail(Error(e.what()));
    }
    // Records of this file's schema hold version paths as stored; only a bare name whose
    // file lies in "generated" alone is one written before versions lived there.
    const CanvasBareVersionInGenerated bareInGenerated = canvasBareVersionProbe(loaded.rootPath);
    loaded = normalizeCanvasProject(std::move(loaded), bareInGenerated);
    // The file must describe the project that was asked for; otherwise a record would be cached
    // under a foreign id.
    if (TrimSpace(loaded.id).empty() || TrimSpace(loaded.id) != id) {
      return Fail(fmt::format("画布项目状态无效: {}", ClipForMessage(id)));
    }
    canvas_.directories().restoreProjectDirectoryOverride(loaded);
    std::unique_lock lock(canvas_.core().stateMutex());
    // Another call may have cached the project while the file was read. That record wins, since it
    // may already hold changes the file lacks.
    if (auto it = canvas_.core().projectsLocked().find(id); it != canvas_.core().projectsLocked().end()) {
      cached = it->second;
    } else {
      canvas_.core().projectsLocked()[id] = loaded;
      canvas_.core().projectStateSnapshotsLocked()[id] = sanitizeCanvasProjectForState(loaded);
      cached = std::move(loaded);
    }
    canvas_.markProjectLoadedLocked(id);
  }

  const CanvasProject copy = cloneCanvasProject(*cached);
  // Compared again after the disk work to tell whether another task changed the project in
  // between.
  const std::string remembered = copy.updatedAt;
  // Stands as it is for kinds other than image and web, which have nothing to synchronise. The
  // flag matters only in the merge below, where it says whether the disk has something to bring
  // in.
  Result<std::pair<bool, CanvasProject>> refreshed = std::pair<bool, CanvasProject>{false, copy};
  {
    // Taken while the service lock is free, so other projects can be used during the disk work.
    canvasProjectLock projectLock(canvas_, TrimSpace(copy.id));
    projectLock.Lock();
    if (copy.kind == "image") {
      CanvasProject next = copy;
      if (auto st = canvas_.projectFiles().persistImageWorkspaceAssetsLocked(next, &copy); !st) {
        refreshed = Fail(st.error());
      } else {
        refreshed = syncImageProjectWorkspaceFromDisk(std::move(next));
      }
    } else if (copy.kind == "web") {
      refreshed = canvas_.saves().syncWebProjectEntryFromDisk(copy);
    }
  }
  if (!refreshed) return Fail(refreshed.error());

  std::unique_lock lock(canvas_.core().stateMutex());
  CanvasProject project;
  auto it = canvas_.core().projectsLocked().find(id);
  // If the stamp is still the remembered one, or the record has left the cache, the disk result is
  // taken whole. If it was T1 and is now T2, the newer record is kept and only the parts below are
  // merged in.
  if (it == canvas_.core().projectsLocked().end() || it->second->updatedAt == remembered) {
    project = std::move(refreshed->second);
  } else {
    project = it->second;
    if (refreshed->first) {
      const CanvasProject& disk = refreshed->second;
      if (project.kind == "image") {
        // Only the binary fields come from the disk, so edits made meanwhile survive.
        mergeCanvasImageWorkspaceBinaryFields(project.workspace.pm, disk.workspace.pm);
      } else if (const std::string entry = TrimSpace(disk.entryFile); !entry.empty()) {
        auto text = disk.workspace.html.find(entry);
        // Only the entry file is replaced, other files of the newer record stay; an entry the disk
        // result has no text for becomes empty.
        project.workspace.html[entry] = text == disk.workspace.html.end() ? canvasSharedText() : text->second;
        project.workspace.htmlFile = entry;
        project.entryFile = entry;
        project.updatedAt = disk.updatedAt;
      }
    }
  }
  // Opening moves this stamp but not updatedAt, so it does not look like an edit to the comparison
  // above.
  project.lastOpenedAt = FormatRFC3339(canvas_.clock().Now());
  if (project.kind == "web") project.skills = canvas_.skills().scanProjectSkillsLocked(project);
  canvas_.core().projectsLocked()[project.id] = project;
  canvas_.core().setCurrentProjectIDLocked(project.id);
  canvas_.markProjectLoadedLocked(project.id);
  canvas_.previews().notePreviewProjectOpenedLocked(project.id);
  canvas_.touchRecentLocked(project);
  // The project itself is persisted first; the second call names no project and runs only if the
  // first succeeded.
  if (auto st = canvas_.persistSnapshotsLocked({project}, false); !st) return Fail(st.error());
  if (auto st = canvas_.persistSnapshotsLocked({}, true); !st) return Fail(st.error());
  return cloneCanvasProject(project);
}

}  // namespace quarnel::canvas
