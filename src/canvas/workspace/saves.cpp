// The interface's way of keeping a project in step with what the user sees: rename, workspace
// push, refresh from disk, reading and saving one text file, and the small file routines that
// creation, approvals and the agents' tools share (CanvasProjectSaves, project_saves.h). Disk
// work runs under the project's lock alone; the service lock is taken only to look the project
// up and to commit.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas/workspace/image.h"
#include "canvas/workspace/import.h"
#include "canvas/workspace/web_backup.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas/workspace/project_saves.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/imported_payload.h"

namespace quarnel::canvas {

namespace {

// The file root of a project: its root path, else its "workspace" folder.
Result<std::string> webFileRoot(const CanvasService& service, const CanvasProject& project) {
  if (!project.rootPath.empty()) return project.rootPath;
  return service.directories().projectWorkspaceDir(project.id);
}

// Seconds and nanoseconds are added before the cast, so the fraction survives: 10 s and 250000000
// ns give 10.25 s after the epoch. Digits finer than the clock's own tick are cut off.
SystemTime savesModificationTime(const struct stat& st) {
  using namespace std::chrono;
  return SystemTime(duration_cast<SystemTime::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

CanvasProjectSaves::CanvasProjectSaves(CanvasService& canvas) : canvas_(canvas) {}

// Lookup, change, save and log entry share one hold of the state mutex, so no other holder sees a
// half-made rename. No project lock is taken, since no file of the project is read or written
// here.
Result<CanvasProject> CanvasProjectSaves::RenameProject(std::string_view rawID, std::string_view rawName) {
  const std::string id = TrimSpace(rawID);
  const std::string name = TrimSpace(rawName);
  if (id.empty()) return Fail("缺少画布 ID");
  if (name.empty()) return Fail("画布名称不能为空");
  std::unique_lock lock(canvas_.core().stateMutex());
  auto project = canvas_.loadProjectStateLocked(id);
  if (!project) return Fail("画布不存在");
  project->name = name;
  project->updatedAt = FormatRFC3339(canvas_.clock().Now());
  canvas_.core().projectsLocked()[project->id] = *project;
  canvas_.touchRecentLocked(*project);
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  CanvasLogEntry entry;
  // The rename is already saved at this point, so a failed ID leaves the log entry with a blank
  // one instead of failing the call.
  entry.id = randomID("canvas-log").value_or("");
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = "CanvasRenameProject";
  entry.callType = "workspace";
  entry.result = "renamed";
  entry.canvasId = project->id;
  entry.filePath = project->rootPath;
  canvas_.callRecord().appendLogLocked(std::move(entry));
  return cloneCanvasProject(*project);
}

// Takes the state mutex in three short holds: to pick the project, to copy it, and to commit. The
// image work between the last two runs under the project's lock alone and changes only a
// candidate, so a failure there leaves the stored project as it was.
Result<CanvasProject> CanvasProjectSaves::SyncWorkspace(CanvasWorkspaceState incoming) {
  CanvasProject shell;
  // The normaliser takes a whole project, so the bare workspace is wrapped in an empty one and
  // taken out again. No lock is needed, as nothing shared is touched yet.
  shell.workspace = std::move(incoming);
  CanvasWorkspaceState workspace = normalizeCanvasProject(std::move(shell)).workspace;

  std::string id;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    auto current = canvas_.currentProjectLocked();
    if (!current) return Fail(current.error());
    // The push stays bound to this ID even if another project becomes current while it waits. The
    // state mutex is released before the project's lock is requested: below, the mutex is taken
    // while the project's lock is held, and the opposite order could deadlock.
    id = TrimSpace(current->id);
  }
  canvasProjectLock projectLock(canvas_, id);
  projectLock.Lock();

  CanvasProject previous;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    // Looked up again because the project may have changed or gone while this call waited for its
    // lock.
    auto found = canvas_.projectByIDLocked(id);
    if (!found) return Fail(found.error());
    previous = cloneCanvasProject(*found);
  }
  CanvasProject candidate = previous;
  candidate.workspace = std::move(workspace);
  if (candidate.kind == "image") {
    // The previous workspace is merged in before the assets are persisted, so that step sees the
    // merged state; the derived fields are refreshed last, from the result of both.
    mergeCanvasImageWorkspaceBinaryFields(candidate.workspace.pm, previous.workspace.pm);
    if (auto st = canvas_.projectFiles().persistImageWorkspaceAssetsLocked(candidate, &previous); !st) {
      return Fail(st.error());
    }
    refreshImageWorkspaceDerivedFields(candidate);
  } else {
    // Entries are kept for image projects alone; whatever was pushed for another kind is dropped.
    candidate.workspace.entries.clear();
  }

  std::unique_lock lock(canvas_.core().stateMutex());
  auto fresh = canvas_.projectByIDLocked(id);
  if (!fresh) return Fail(fresh.error());
  // Only the workspace is the interface's; fields an agent changed meanwhile stay.
  fresh->workspace = std::move(candidate.workspace);
  fresh->updatedAt = FormatRFC3339(canvas_.clock().Now());
  canvas_.core().projectsLocked()[fresh->id] = *fresh;
  canvas_.touchRecentLocked(*fresh);
  const CanvasProject stored = *fresh;
  // The changed project goes first; the second call names no project and runs only once the first
  // has succeeded.
  if (auto st = canvas_.persistSnapshotsLocked({stored}, false); !st) return Fail(st.error());
  if (auto st = canvas_.persistSnapshotsLocked({}, true); !st) return Fail(st.error());
  return cloneCanvasProject(stored);
}

// Copies the project, reads the disk without the state mutex, then folds the result into whatever
// the project has become since. A blank ID means the current project.
Result<CanvasProject> CanvasProjectSaves::RefreshProjectFromDisk(std::string_view rawID) {
  std::string id = TrimSpace(rawID);
  CanvasProject snapshot;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    if (id.empty()) {
      auto current = canvas_.currentProjectLocked();
      if (!current) return Fail(current.error());
      id = TrimSpace(current->id);
    }
    auto found = canvas_.projectByIDLocked(id);
    if (!found) return Fail(fmt::format("未找到画布: {}", ClipForMessage(id)));
    snapshot = cloneCanvasProject(*found);
  }

  // Declared outside the block so that the result outlives the project's lock, which is released
  // before the state mutex is taken for the commit.
  Result<std::pair<bool, CanvasProject>> reread = std::pair<bool, CanvasProject>{false, snapshot};
  {
    canvasProjectLock projectLock(canvas_, TrimSpace(snapshot.id));
    projectLock.Lock();
    // Every kind but "image" goes to the web reader, which answers "unchanged" for a project that
    // is not "web" or has no root path.
    reread = snapshot.kind == "image" ? syncImageProjectWorkspaceFromDisk(snapshot)
                                      : syncWebProjectEntryFromDisk(snapshot);
  }
  if (!reread) return Fail(reread.error());

  std::unique_lock lock(canvas_.core().stateMutex());
  auto fresh = canvas_.projectByIDLocked(id);
  if (!fresh) return Fail(fresh.error());
  // With the flag false nothing is stored, and the caller gets the project as it stands now, not
  // the earlier copy.
  if (reread->first) {
    CanvasProject& disk = reread->second;
    // An equal updatedAt is taken to mean that nobody changed the project during the read, so the
    // disk's version replaces it whole. Otherwise only what came from the disk is carried over and
    // the newer changes stay.
    if (fresh->updatedAt == snapshot.updatedAt) {
      *fresh = disk;
    } else if (fresh->kind == "image") {
      mergeCanvasImageWorkspaceBinaryFields(fresh->workspace.pm, disk.workspace.pm);
    } else if (const std::string entry = TrimSpace(disk.entryFile); !entry.empty()) {
      // Just the entry file's text, its name and its time are taken; the texts of other files keep
      // their newer state.
      fresh->workspace.html[entry] = disk.workspace.html[entry];
      fresh->workspace.htmlFile = entry;
      fresh->entryFile = entry;
      fresh->updatedAt = disk.updatedAt;
    }
    canvas_.core().projectsLocked()[fresh->id] = *fresh;
  }
  return cloneCanvasProject(*fresh);
}

// Works on its own copy and answers whether the entry file's text differs from the one held. The
// caller stores the copy only when the flag is true.
Result<std::pair<bool, CanvasProject>> CanvasProjectSaves::syncWebProjectEntryFromDisk(CanvasProject project) {
  if (project.kind != "web" || TrimSpace(project.rootPath).empty()) return std::pair{false, std::move(project)};
  const std::string entry = firstNonEmptyString({project.entryFile, project.workspace.htmlFile});
  if (entry.empty()) return std::pair{false, std::move(project)};
  auto file = safeJoin(project.rootPath, {entry});
  if (!file) return Fail(file.error());
  auto text = quarnel::ReadFile(*file);
  if (!text) {
    // A missing file counts as no change, so the text held in memory survives; any other read
    // error fails the refresh.
    if (text.error().IsNotExist()) return std::pair{false, std::move(project)};
    return Fail(text.error());
  }
  auto& html = project.workspace.html;
  auto previous = html.find(entry);
  // An entry not held yet counts as changed only if the file has content: no text held and an
  // empty file gives false, while "a" held and an empty file gives true.
  const bool changed = previous == html.end() ? !text->empty() : previous->second != *text;
  html[entry] = std::move(*text);
  project.workspace.htmlFile = entry;
  project.entryFile = entry;
  struct stat st {};
  // The project takes the file's own modification time, and only when the text changed. If stat
  // fails, the old time stays.
  if (changed && ::stat(file->c_str(), &st) == 0) project.updatedAt = FormatRFC3339Nano(savesModificationTime(st));
  return std::pair{changed, std::move(project)};
}

// Reads from the disk, not from the text in memory, and then brings the stored record up to date.
// A file type that is not allowed and a missing file both end in the same "not found" message.
Result<std::string> CanvasProjectSaves::ReadFile(std::string_view rawPath) {
  auto prepared = canvas_.prepareCanvasFilesystemTool("", 0, "CanvasReadFile");
  if (!prepared) return Fail(prepared.error());
  if (prepared->kind != "web") return Fail("当前画布不是网页画布");
  canvasProjectLock projectLock(canvas_, TrimSpace(prepared->id));
  projectLock.Lock();
  const std::string path = TrimSpace(rawPath);
  auto read = readCanvasTextFileIntoProjectLocked(*prepared, path);
  if (!read) return Fail(read.error());
  if (!read->second) return Fail("文件不存在");
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    // The helper updated only the local copy, so the shared record is changed here. It is sought
    // with find because indexing the map would create an empty project if this one had gone.
    if (auto it = canvas_.core().projectsLocked().find(prepared->id); it != canvas_.core().projectsLocked().end()) {
      changeCanvasProjectSnapshot(it->second, [&](CanvasProject& next) { next.workspace.html[path] = read->first; });
    }
  }
  return std::move(read->first);
}

// Three outcomes: the text with true, an empty text with false for a missing file or a type not
// allowed, or an error. The flag tells an empty file ("", true) from a missing one ("", false).
// The caller holds the project's lock.
Result<std::pair<std::string, bool>> CanvasProjectSaves::readCanvasTextFileIntoProjectLocked(CanvasProject& project,
                                                                                            std::string_view rawPath) {
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Fail("文件路径不能为空");
  if (!canvasTextFileAllowed(path)) return std::pair<std::string, bool>{"", false};
  auto root = webFileRoot(canvas_, project);
  if (!root) return Fail(root.error());
  auto file = safeJoin(*root, {path});
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) {
    // ENOTDIR also means missing: for "a.txt/b.html" with a.txt a plain file, stat reports it
    // rather than ENOENT.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(Error::System("stat", *file, errno));
    project.workspace.html.erase(path);
    return std::pair<std::string, bool>{"", false};
  }
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("目标路径是目录: {}", path));
  auto text = quarnel::ReadFile(*file);
  if (!text) return Fail(text.error());
  // Copied into the record first, because the next line moves the text away.
  project.workspace.html[path] = *text;
  return std::pair<std::string, bool>{std::move(*text), true};
}

Result<CanvasProject> CanvasProjectSaves::SaveFile(std::string_view path, std::string_view text) {
  auto prepared = canvas_.prepareCanvasFilesystemTool("", 0, "CanvasSaveFile");
  if (!prepared) return Fail(prepared.error());
  return saveCanvasFile(path, text, *prepared);
}

Result<CanvasProject> CanvasProjectSaves::SaveProjectFile(std::string_view rawID, std::string_view path,
                                                          std::string_view text) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("画布ID不能为空");
  auto prepared = canvas_.prepareCanvasFilesystemTool(id, 0, "CanvasSaveProjectFile");
  // Whatever the reason for the failure, the caller sees this one message, unlike in SaveFile,
  // which passes the error on.
  if (!prepared) return Fail("画布不存在");
  return saveCanvasFile(path, text, *prepared);
}

// The order is guard, project lock, fresh lookup, backup, write, commit, log. The stored record
// changes only after the file has been written, so it does not show text that failed to reach the
// disk.
Result<CanvasProject> CanvasProjectSaves::saveCanvasFile(std::string_view rawPath, std::string_view text,
                                                         const CanvasProject& prepared) {
  if (prepared.kind != "web") return Fail("当前画布不是网页画布");
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Fail("文件路径不能为空");
  // Refuses early, before waiting for the lock; writeFileToProjectLocked asks again with the
  // project as looked up under it.
  if (auto allowed = ensureWeChatCanvasMutationAllowed("canvas", {path}, prepared); !allowed) {
    return Fail(allowed.error());
  }
  const std::string id = TrimSpace(prepared.id);
  canvasProjectLock projectLock(canvas_, id);
  projectLock.Lock();

  CanvasProject project;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    auto found = canvas_.projectByIDLocked(id);
    if (!found) return Fail(found.error());
    project = std::move(*found);
  }
  // Must come before the write, which replaces the content being kept. A failed backup stops the
  // save with the file untouched.
  if (auto st = backupWebFileLocked(path, project); !st) return Fail(st.error());
  if (auto st = writeFileToProjectLocked(path, text, project); !st) return Fail(st.error());

  CanvasVersionEntry version;
  auto versionID = randomID("version");
  if (!versionID) return Fail(versionID.error());
  version.id = *versionID;
  version.kind = "file";
  version.label = "保存 " + path;
  version.filePath = path;
  version.createdAt = FormatRFC3339(canvas_.clock().Now());
  version.applied = true;

  const std::string content(text);
  // The change is applied to the project handed in, not to the copy taken above. The lambda refers
  // to this call's locals, so it must not be kept after the call returns.
  auto committed = canvas_.commitCanvasFilesystemMutation(id, "CanvasSaveFile", [&](CanvasProject fresh) {
    fresh.workspace.html[path] = content;
    fresh.workspace.dirty.html.erase(path);
    // The file last saved becomes the entry file: after saving "about.html",
    // RefreshProjectFromDisk rereads that one.
    fresh.workspace.htmlFile = path;
    fresh.entryFile = path;
    // The history runs newest first, so the new version goes to the front.
    fresh.versionHistory.insert(fresh.versionHistory.begin(), version);
    fresh.lastOpenedAt = version.createdAt;
    return fresh;
  });
  if (!committed) return Fail(committed.error());
  canvas_.projectFiles().appendWorkspaceMutationLog(id, path, "saved", "CanvasSaveFile");
  return cloneCanvasProject(*committed);
}

// With a root folder the old content comes from the file on disk; without one it comes from the
// text held in the record, so the record must not yet hold the new text.
Status CanvasProjectSaves::backupWebFileLocked(std::string_view rawPath, const CanvasProject& project) {
  auto versions = canvas_.directories().projectVersionsDir(project.id);
  if (!versions) return Fail(versions.error());
  const std::string path = TrimSpace(rawPath);
  // A project with a root folder is saved by a rename (writeFileToProjectLocked).
  if (!project.rootPath.empty()) return backupProjectFile(*versions, project.rootPath, path, true);
  if (auto made = MkdirAll(*versions, 0755); !made) return Fail(made.error());
  // A file that is missing or empty has nothing to keep.
  auto it = project.workspace.html.find(path);
  if (it == project.workspace.html.end() || it->second.empty()) return Ok();
  const canvasSharedText text = it->second;  // shared, not copied
  // Only the last part of the path is kept in the name: "docs/a.html" ends in "-a.html", and the
  // random ID before it keeps files of the same name from other folders apart.
  auto target = canvasBackupPath(*versions, path);
  if (!target) return Fail(target.error());
  return WriteFileAtomic(*target, text.view(), 0644);
}

// A missing file reads as an empty string, so callers cannot tell it from an empty one. Without a
// root path the answer comes from the record and the disk is not consulted.
Result<std::string> CanvasProjectSaves::readProjectFileLocked(std::string_view rawPath, const CanvasProject& project) {
  const std::string path = TrimSpace(rawPath);
  if (project.rootPath.empty()) {
    auto it = project.workspace.html.find(path);
    return it == project.workspace.html.end() ? std::string() : it->second.str();
  }
  auto opened = openProjectFile(project.rootPath, path);
  if (!opened) return Fail(opened.error());
  // An empty descriptor is how openProjectFile reports a missing file or folder; real failures
  // were returned above.
  if (!opened->ok()) return std::string();
  auto file = safeJoin(project.rootPath, {path});  // the name its errors give
  if (!file) return Fail(file.error());
  // The limit is one below the largest int64_t, so in practice the file is read whole.
  auto text = canvas_tools::readDescriptorWithinLimit(opened->get(), *file, std::numeric_limits<int64_t>::max() - 1);
  if (!text) return Fail(text.error());
  return std::move(**text);
}

Status CanvasProjectSaves::writeFileToProjectLocked(std::string_view rawPath, std::string_view text,
                                                    const CanvasProject& project) {
  const std::string path = TrimSpace(rawPath);
  if (auto allowed = ensureWeChatCanvasMutationAllowed("canvas", {path}, project); !allowed) return allowed;
  auto root = webFileRoot(canvas_, project);
  if (!root) return Fail(root.error());
  auto file = safeJoin(*root, {path});
  if (!file) return Fail(file.error());
  // The folders are made and the file replaced through handles opened from the root, so a
  // folder swapped for a link after the check cannot send the write out of the project.
  auto rel = path::Rel(*root, *file);
  if (!rel) return Fail(rel.error());
  // The true asks for missing folders to be made; openProjectFile passes false, since a read must
  // not create any.
  auto parent = canvas_tools::openCanvasProjectParent(*root, *rel, true, path);
  if (!parent) return Fail(parent.error());
  // This has to stay a replacement and never a write into the existing file: backupWebFileLocked
  // may have kept the old file under a second name, and writing in place would change that backup
  // too.
  return canvas_tools::replaceCanvasFileAt(parent->dir.fd.get(), parent->name, text, 0644, *file);
}

// Stops at the first failure, leaving the files already written in place. It makes no backups and
// does not touch the record.
Status CanvasProjectSaves::writeWorkspaceFilesLocked(const CanvasProject& project) {
  for (const auto& [path, text] : project.workspace.html) {
    if (auto st = writeFileToProjectLocked(path, text, project); !st) return st;
  }
  return Ok();
}

}  // namespace quarnel::canvas
