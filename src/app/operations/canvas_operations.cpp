// The interface's Canvas project operations: the forwards to the Canvas, and the six with
// steps of their own (opening or importing a project, importing pictures, choosing a
// migration folder, downloading a project, opening paths with the desktop).
#include <sys/stat.h>

#include <cerrno>

#include "app/operations/canvas_forward.h"
#include "app/operations/canvas_operations.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "canvas/service/bootstrap.h"
#include "canvas/service/recent.h"
#include "canvas/workspace/entries.h"
#include "canvas/workspace/interface_files.h"
#include "canvas/workspace/saves.h"

namespace quarnel::app {

namespace {

// Returned by CanvasOpenExternalPath when nothing is left after trimming, before the path is made
// absolute or handed to the desktop.
constexpr const char* kPathRequired = "路径不能为空";

}  // namespace

// ---- pure rules ----

std::string canvasProjectArchiveFileName(std::string_view name) {
  // Trimming comes first, so a name of spaces alone counts as missing and ends as
  // "canvas-project.zip" instead of a file name made of blanks.
  std::string out = TrimSpace(name);
  if (out.empty()) out = "canvas-project";
  // Replaces one byte by one byte, so the length never changes: "a/b:c" becomes "a-b-c" and the
  // result "a-b-c.zip". The matched characters are all ASCII, and the bytes of a multi-byte UTF-8
  // character never fall in that range, so Chinese names pass through whole.
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  if (out.empty()) out = "canvas-project";
  return out + ".zip";
}

// Picks between the two choosers of CanvasOpenProject. " HTML " is trimmed and lowered to "html"
// and gives true; an empty or unknown mode gives false, which means the folder dialog.
bool canvasOpenModeWantsFile(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  return m == "dialog-file" || m == "file" || m == "html";
}

// Used when the mode asks for a file. Both extensions sit in one filter entry, separated by a
// semicolon, so the user sees them together.
DialogOptions canvasOpenFileDialog() {
  DialogOptions o;
  o.title = "选择 HTML/网页项目入口";
  o.filters = {{"HTML 文件 (*.html;*.htm)", "*.html;*.htm"}};
  return o;
}

DialogOptions canvasOpenFolderDialog() {
  DialogOptions o;
  o.title = "选择网页项目目录";
  return o;
}

// The filter narrows the dialog alone: paths handed straight to CanvasImportImageProject never
// pass through it, so the import can receive other file types.
DialogOptions canvasImageFilesDialog() {
  DialogOptions o;
  o.title = "选择图片画布素材";
  o.filters = {{"图片文件", "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.svg"}};
  return o;
}

DialogOptions canvasMigrationDirectoryDialog(std::string_view locale) {
  DialogOptions o;
  // The comparison ignores case and outer spaces but needs the whole tag: " EN-us " gives the
  // English title, while "en", "en-GB" or an empty locale gives the Chinese one.
  o.title = EqualFold(TrimSpace(locale), "en-US") ? "Choose where to save the canvas" : "选择画布保存位置";
  o.canCreateDirectories = true;
  o.resolvesAliases = true;
  return o;
}

// The default name is expected to be ready for use as a file name; CanvasDownloadProject builds it
// with canvasProjectArchiveFileName.
DialogOptions canvasDownloadDialog(std::string defaultFilename) {
  DialogOptions o;
  o.title = "下载画布项目";
  o.defaultFilename = std::move(defaultFilename);
  o.filters = {{"ZIP Archive (*.zip)", "*.zip"}};
  return o;
}

// ---- operations with steps of their own ----

Result<json> App::CanvasOpenProject(std::string_view reference, std::string_view mode) {
  // Owns a share of the engine for the whole call. canvasOf returns a raw pointer into that
  // engine, so dropping this early could leave the pointer dangling while a dialog is open.
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(*this, keep);
  if (!canvas) return Fail(canvas.error());
  const std::string ref = TrimSpace(reference);
  // A reference settles the matter without a dialog, so the window shell is asked for only further
  // down and a call with a reference works without one.
  if (!ref.empty()) {
    struct stat st {};
    // The disk is asked first: a reference that names an existing file or folder is imported as a
    // web project, even if it could also be read as a project reference. stat follows symbolic
    // links and resolves a relative path against the process's working directory.
    if (::stat(ref.c_str(), &st) == 0) {
      return toAnswer((*canvas)->projectFiles().ImportWebProject(ref, mode));
    }
    // Reached when stat fails for whatever reason, not just a missing file; the Canvas then
    // decides whether the text names a project.
    return toAnswer((*canvas)->creation().OpenProjectRef(ref));
  }
  auto shell = windowShell();
  if (!shell) return Fail(shell.error());
  auto chosen = canvasOpenModeWantsFile(mode) ? (*shell)->OpenFileDialog(canvasOpenFileDialog())
                                              : (*shell)->OpenDirectoryDialog(canvasOpenFolderDialog());
  if (!chosen) return Fail(chosen.error());
  // A dialog closed without a choice comes back as success with an empty path, so it needs its own
  // test after the error check and is reported as a cancellation.
  if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
  // The mode goes on in the same trimmed, lower-case form that chose the dialog, so " File "
  // arrives as "file".
  return toAnswer((*canvas)->projectFiles().ImportWebProject(*chosen, ToLower(TrimSpace(mode))));
}

Result<json> App::CanvasImportImageProject(std::vector<std::string> paths) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(*this, keep);
  if (!canvas) return Fail(canvas.error());
  // Paths from the caller skip the dialog and the shell. Otherwise the choice is moved into the
  // same vector, and both ways share the import below.
  if (paths.empty()) {
    auto shell = windowShell();
    if (!shell) return Fail(shell.error());
    auto chosen = (*shell)->OpenMultipleFilesDialog(canvasImageFilesDialog());
    if (!chosen) return Fail(chosen.error());
    paths = std::move(*chosen);
  }
  // Still empty here means the dialog was shown and nothing was picked.
  if (paths.empty()) return Fail(userCancelled(kCancelledChoose));
  return toAnswer((*canvas)->projectFiles().ImportImageFiles(paths));
}

Result<std::string> App::CanvasChooseMigrationDirectory(std::string_view locale) {
  auto shell = windowShell();
  if (!shell) return Fail(shell.error());
  // Needs no engine or Canvas. The shell's answer is returned as it is, so an empty choice reaches
  // the caller as an empty string, not as a cancellation error.
  return (*shell)->OpenDirectoryDialog(canvasMigrationDirectoryDialog(locale));
}

Result<std::string> App::CanvasDownloadProject(std::string_view canvasID) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(*this, keep);
  if (!canvas) return Fail(canvas.error());
  // Read only to find the project's name for the suggested file name, yet a failure here ends the
  // download before a dialog appears.
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  const std::string id = TrimSpace(canvasID);
  std::string name;
  // The current project is tried first, then the list. An id found in neither is not refused at
  // this point: the name stays empty, the dialog suggests "canvas-project.zip", and the export
  // gets to judge the id.
  if (bootstrap->currentProject && bootstrap->currentProject->id == id) {
    name = bootstrap->currentProject->name;
  } else {
    for (const auto& p : bootstrap->projects) {
      if (p.id == id) {
        name = p.name;
        break;
      }
    }
  }
  auto shell = windowShell();
  if (!shell) return Fail(shell.error());
  auto chosen = (*shell)->SaveFileDialog(canvasDownloadDialog(canvasProjectArchiveFileName(name)));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  // The export runs only after the user has chosen a destination, and the chosen path is returned
  // only once it succeeded.
  if (auto st = (*canvas)->projectFiles().ExportProjectArchive(canvasID, *chosen); !st) return Fail(st.error());
  return *chosen;
}

Status App::CanvasOpenExternalPath(std::string_view rawPath) {
  // Only the engine is required here, not its Canvas, so this still works when the engine has
  // none.
  if (auto st = ensureEngine(); !st) return st;
  std::string target = TrimSpace(rawPath);
  if (target.empty()) return Fail(kPathRequired);
  // An absolute path is used as given; anything else is made absolute before it goes to the
  // opener.
  if (!HasPrefix(target, "/")) {
    auto abs = path::Abs(target);
    if (!abs) return Fail(abs.error());
    target = std::move(*abs);
  }
  // The opener looks the path up: a missing one fails with the missing-file error.
  return openInDefaultApplication(target);
}

Status App::CanvasOpenProjectPathExternally(std::string_view rawPath) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(*this, keep);
  if (!canvas) return Fail(canvas.error());
  // The raw path is passed on untouched: unlike CanvasOpenExternalPath, nothing is trimmed,
  // checked for emptiness or made absolute here.
  return (*canvas)->projectFiles().OpenProjectPathExternally(rawPath);
}

// ---- the table ----

void App::bindCanvasOperations(OperationTable& b) {
  using canvas::CanvasService;
  using S = std::string;
  // Each handler captures this, so the App must outlive the table. The Canvas is looked up on
  // every call, not at binding time, so the table can be filled before the engine exists.
  bindOperation<>(b, "CanvasGetBootstrap",
                  [this] { return forwardToCanvas(*this, [](CanvasService& c) { return c.GetBootstrap(); }); });
  // The inner lambda borrows offset and limit by reference, as the others below do with their
  // arguments, so it must run before the handler returns.
  bindOperation<int, int>(b, "CanvasListRecentProjects", [this](int offset, int limit) {
    return forwardToCanvas(*this, [&](CanvasService& c) {
      // The page is wrapped in a Result explicitly, which gives this forward a Result type that
      // names its page.
      return Result<canvas::CanvasRecentProjectsPage>(c.ListRecentProjects(offset, limit));
    });
  });
  bindOperation<S, bool>(b, "CanvasSetRecentProjectPinned", [this](const S& id, bool pinned) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.SetRecentProjectPinned(id, pinned); });
  });
  bindOperation<S, S, int, int>(
      b, "CanvasListProjectEntries", [this](const S& id, const S& folder, int offset, int limit) {
        return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().ListProjectEntries(id, folder, offset, limit); });
      });
  bindOperation<S, S>(b, "CanvasCreateWebProject", [this](const S& type, const S& locale) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.creation().CreateWebProject(type, {locale}); });
  });
  bindOperation<S>(b, "CanvasCreateBlankProject", [this](const S& locale) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.creation().CreateBlankProject({locale}); });
  });
  bindOperation<S>(b, "CanvasCreateImageProject", [this](const S& locale) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.creation().CreateImageProject({locale}); });
  });
  // Bound to the member function because opening may need a dialog between finding the Canvas and
  // calling it, which a plain forward has no room for.
  bindOperation<S, S>(b, "CanvasOpenProject",
                      [this](const S& ref, const S& mode) { return CanvasOpenProject(ref, mode); });
  // The list is taken by value and moved on, so it can be refilled from the dialog; an empty list
  // is the request to show one.
  bindOperation<std::vector<S>>(b, "CanvasImportImageProject",
                                [this](std::vector<S> paths) { return CanvasImportImageProject(std::move(paths)); });
  bindOperation<S>(b, "CanvasRefreshProject", [this](const S& id) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().RefreshProjectFromDisk(id); });
  });
  bindOperation<S>(b, "CanvasChooseMigrationDirectory",
                   [this](const S& locale) { return CanvasChooseMigrationDirectory(locale); });
  bindOperation<S>(b, "CanvasDownloadProject", [this](const S& id) { return CanvasDownloadProject(id); });
  bindOperation<S>(b, "CanvasReadFile", [this](const S& p) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().ReadFile(p); });
  });
  bindOperation<S, S>(b, "CanvasSaveFile", [this](const S& p, const S& text) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().SaveFile(p, text); });
  });
  // Id, path and text are all strings, so the compiler would not notice a swapped pair; keep the
  // order the same in the binding, the lambda and the call.
  bindOperation<S, S, S>(b, "CanvasSaveProjectFile", [this](const S& id, const S& p, const S& text) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().SaveProjectFile(id, p, text); });
  });
  bindOperation<S>(b, "CanvasCreateProjectFile", [this](const S& p) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().CreateProjectFile(p); });
  });
  bindOperation<S>(b, "CanvasCreateProjectFolder", [this](const S& p) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().CreateProjectFolder(p); });
  });
  bindOperation<S, S>(b, "CanvasRenameProjectPath", [this](const S& from, const S& to) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().RenameProjectPath(from, to); });
  });
  bindOperation<S>(b, "CanvasDeleteProjectPath", [this](const S& p) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().DeleteProjectPath(p); });
  });
  bindOperation<S>(b, "CanvasReadProjectBinaryFile", [this](const S& p) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.projectFiles().ReadProjectBinaryFile(p); });
  });
  bindOperation<S>(b, "CanvasOpenProjectPathExternally",
                   [this](const S& p) { return CanvasOpenProjectPathExternally(p); });
  bindOperation<S>(b, "CanvasOpenExternalPath", [this](const S& p) { return CanvasOpenExternalPath(p); });
  bindOperation<S>(b, "CanvasRemoveRecentProject", [this](const S& id) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.RemoveRecentProject(id); });
  });
  bindOperation<>(b, "CanvasClearRecentProjects",
                  [this] { return forwardToCanvas(*this, [](CanvasService& c) { return c.ClearRecentProjects(); }); });
  bindOperation<S, S>(b, "CanvasRenameProject", [this](const S& id, const S& name) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().RenameProject(id, name); });
  });
  bindOperation<>(b, "CanvasPreviewStatus", [this] {
    return forwardToCanvas(*this, [](CanvasService& c) { return c.previews().PreviewStatus(); });
  });
  bindOperation<S>(b, "CanvasReleasePreview", [this](const S& id) {
    return forwardToCanvas(*this, [&](CanvasService& c) { return c.previews().ReleasePreview(id); });
  });
  // The state is taken by value so it can be moved into SyncWorkspace without a second copy.
  bindOperation<canvas::CanvasWorkspaceState>(
      b, "CanvasSyncWorkspace", [this](canvas::CanvasWorkspaceState ws) {
        return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().SyncWorkspace(std::move(ws)); });
      });
  bindOperation<canvas::CanvasGeneratedResultRequest>(
      b, "CanvasImportGeneratedResult", [this](const canvas::CanvasGeneratedResultRequest& r) {
        return forwardToCanvas(*this, [&](CanvasService& c) { return c.saves().ImportGeneratedResult(r); });
      });
}

}  // namespace quarnel::app
