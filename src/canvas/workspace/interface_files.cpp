// The interface's file operations inside the current web project: create, rename or move,
// delete, binary read, path resolution and opening with the desktop. Every change follows the
// file-operation sequence: prepare under the service lock, then the project's lock for the
// disk work, and a commit under the service lock.
#include "canvas/workspace/interface_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "base/time.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas/workspace/managed_layout.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas {

namespace {

// lockWorkspacePaths answers with one of these when a managed project's path falls under a system
// folder; file and folder creation share the first.
constexpr std::string_view kCreateSystemPathMessage = "当前路径由系统管理，请改到 files/、assets/、outputs/ 或其他业务目录";
constexpr std::string_view kRenameSystemPathMessage = "当前路径由系统管理，不能直接重命名";
constexpr std::string_view kDeleteSystemPathMessage = "当前路径由系统管理，不能直接删除";

// Matches the path itself and whatever lies below it. The added slash keeps siblings apart: for
// files/a, the key files/a/b.html matches and files/ab.html does not. Only the key is trimmed
// here, so callers pass a path that is already trimmed and not blank.
bool affectedBy(std::string_view key, const std::string& path) {
  const std::string k = TrimSpace(key);
  return k == path || HasPrefix(k, path + "/");
}

template <class V>
std::map<std::string, V> renamedKeys(const std::map<std::string, V>& in, const auto& mapPath) {
  // Map keys cannot be changed in place, so a new map is built. When two keys map to the same
  // path, the one later in key order wins: " a" sorts before "a", and the value of "a" stays.
  std::map<std::string, V> out;
  for (const auto& [key, value] : in) out[mapPath(key)] = value;
  return out;
}

template <class V>
void eraseAffected(std::map<std::string, V>& m, const std::string& path) {
  std::erase_if(m, [&](const auto& kv) { return affectedBy(kv.first, path); });
}

// The rename, between the two folders' handles, never replaces what already lies at the new
// path.
Status renameNoReplace(const canvas_tools::canvasProjectParent& from, const canvas_tools::canvasProjectParent& to,
                       const std::string& fromPath, const std::string& toPath, const std::string& shownTo) {
  const int fromFD = from.dir.fd.get();
  const int toFD = to.dir.fd.get();
  // With RENAME_NOREPLACE the kernel tests for an existing target and moves in one step, so
  // nothing can appear at the new name in between.
  if (::renameat2(fromFD, from.name.c_str(), toFD, to.name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno == EEXIST) return Fail(fmt::format("文件已存在: {}", shownTo));
  // EINVAL and ENOSYS can mean that the flag or the call is not supported, so only these two go on
  // to the fallback. EINVAL also stands for moving a folder into itself; the plain rename below
  // then fails again and reports it.
  if (errno != EINVAL && errno != ENOSYS) return Fail(Error::System("rename", fromPath + " " + toPath, errno));
  // A file system without the flag: test, then rename.
  struct stat st {};
  // A plain renameat would silently replace a file, hence this test. Links are not followed, so a
  // dangling link at the new name also counts as existing.
  if (::fstatat(toFD, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(fmt::format("文件已存在: {}", shownTo));
  }
  if (::renameat(fromFD, from.name.c_str(), toFD, to.name.c_str()) != 0) {
    return Fail(Error::System("rename", fromPath + " " + toPath, errno));
  }
  return Ok();
}

}  // namespace

Status removeProjectPathNoFollow(const std::string& absolute) {
  const std::string parent = path::Dir(absolute);
  UniqueFD dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    // Without the parent folder there is nothing to remove, which counts as success here;
    // removeProjectPathBeneath reports the same case as an error.
    if (errno == ENOENT) return Ok();
    return Fail(Error::System("open", parent, errno));
  }
  return RemoveTreeAt(dir.get(), path::Base(absolute), absolute);
}

Status removeProjectPathBeneath(std::string_view root, const std::string& relativePath, const std::string& absolutePath,
                                std::string_view folderRefusal) {
  auto parent = canvas_tools::openCanvasProjectParent(root, relativePath, false, relativePath);
  if (!parent) {
    // A missing folder on the way gets the same "lstat" error as a missing entry, so callers have
    // a single not-found case to handle.
    if (parent.error().IsNotExist()) return Fail(Error::System("lstat", absolutePath, ENOENT));
    return Fail(parent.error());
  }
  const int dirfd = parent->dir.fd.get();
  struct stat st {};
  // Looks at the entry itself and not at a link's target. A link that points to a folder is
  // therefore no folder for the refusal below, and is removed as a link.
  if (::fstatat(dirfd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::System("lstat", absolutePath, errno));
  }
  if (S_ISDIR(st.st_mode) && !folderRefusal.empty()) return Fail(std::string(folderRefusal));
  return RemoveTreeAt(dirfd, parent->name, absolutePath);
}

// ---- Records and rules ----

namespace {
// One template serves both JSON types, so the two to_json overloads cannot drift apart.
template <class J>
void writePayload(J& j, const CanvasBinaryFilePayload& v) {
  j = J::object();
  j["path"] = v.path;
  if (!v.mimeType.empty()) j["mimeType"] = v.mimeType;
  // Written even when 0. An empty file has no base64 text either, so a missing base64 key alone
  // does not mean that the file was too large.
  j["size"] = v.size;
  if (!v.base64.empty()) j["base64"] = v.base64;
}
}  // namespace

void to_json(ordered_json& j, const CanvasBinaryFilePayload& v) { writePayload(j, v); }
void to_json(json& j, const CanvasBinaryFilePayload& v) { writePayload(j, v); }

bool canvasBlankProjectUserPathAllowed(std::string_view relativePath) {
  const std::string p = TrimSpace(relativePath);
  // Compares whole path segments: canvas and canvas/x are refused, while canvases/x and
  // files/canvas are allowed. The project type is not looked at here; checkUserPath does that
  // first.
  for (std::string_view sys : {".quarnel", "canvas", "skills"}) {
    if (p == sys || HasPrefix(p, std::string(sys) + "/")) return false;
  }
  return true;
}

CanvasProject renameCanvasWorkspacePath(std::string_view rawOld, std::string_view rawNew, CanvasProject project) {
  const std::string from = TrimSpace(rawOld);
  const std::string to = TrimSpace(rawNew);
  if (from.empty() || to.empty() || from == to) return project;
  // Keeps the slash with the remainder: with files/a moved to files/b, files/a/x.html becomes
  // files/b plus /x.html. Paths outside the moved one come back trimmed but otherwise unchanged.
  const auto mapPath = [&](std::string_view p) {
    std::string t = TrimSpace(p);
    if (t == from) return to;
    if (HasPrefix(t, from + "/")) return to + t.substr(from.size());
    return t;
  };
  CanvasWorkspaceState& ws = project.workspace;
  // Whatever lay at the new path was replaced on disk: its keys go and the moved ones take
  // their place (a rename that may replace would otherwise keep the old content).
  const auto replaced = [&](const auto& kv) { return affectedBy(kv.first, to) && !affectedBy(kv.first, from); };
  // Must run before the keys are mapped: afterwards the moved keys would themselves match the new
  // path and be erased. Keys that also lie below the old path are spared, because they are part of
  // what moves.
  std::erase_if(ws.html, replaced);
  std::erase_if(ws.react, replaced);
  std::erase_if(ws.dirty.html, replaced);
  std::erase_if(ws.dirty.react, replaced);
  if (!ws.html.empty()) ws.html = renamedKeys(ws.html, mapPath);
  if (!ws.react.empty()) ws.react = renamedKeys(ws.react, mapPath);
  if (!ws.dirty.html.empty()) ws.dirty.html = renamedKeys(ws.dirty.html, mapPath);
  if (!ws.dirty.react.empty()) ws.dirty.react = renamedKeys(ws.dirty.react, mapPath);
  // An entry file that already named the new path keeps its name, which now stands for the moved
  // content.
  project.entryFile = mapPath(project.entryFile);
  ws.htmlFile = mapPath(ws.htmlFile);
  ws.reactFile = mapPath(ws.reactFile);
  // The cached listing may still show the old names, so it is emptied instead of being mapped like
  // the keys.
  ws.entries.clear();
  return project;
}

CanvasProject deleteCanvasWorkspacePath(std::string_view rawPath, CanvasProject project) {
  const std::string p = TrimSpace(rawPath);
  if (p.empty()) return project;
  CanvasWorkspaceState& ws = project.workspace;
  // The keys go first, so the fallbacks chosen below cannot pick a path that has just been
  // deleted.
  eraseAffected(ws.html, p);
  eraseAffected(ws.react, p);
  eraseAffected(ws.dirty.html, p);
  eraseAffected(ws.dirty.react, p);
  // The entry file may fall back to a key of either map, while each open file stays within its
  // own. With a.html and b.html in html, deleting an open a.html makes b.html the open file.
  if (affectedBy(project.entryFile, p)) project.entryFile = firstCanvasWorkspaceTextPath({&ws.html, &ws.react});
  if (affectedBy(ws.htmlFile, p)) ws.htmlFile = firstCanvasWorkspaceTextPath({&ws.html});
  if (affectedBy(ws.reactFile, p)) ws.reactFile = firstCanvasWorkspaceTextPath({&ws.react});
  ws.entries.clear();
  return project;
}

// ---- Operations ----

CanvasProjectFiles::CanvasProjectFiles(CanvasService& canvas) : canvas_(canvas) {}

namespace {

// The steps every operation starts with: prepare the project and check its kind.
Result<CanvasProject> prepareWebProject(CanvasService& service, std::string_view tool) {
  auto project = service.prepareCanvasFilesystemTool("", 0, tool);
  if (!project) return Fail(project.error());
  if (project->kind != "web") return Fail("当前画布不是网页项目");
  return project;
}

// P4: the system paths of a managed project.
Status checkUserPath(const CanvasProject& project, const std::string& rel, std::string_view message) {
  // The folder names are reserved in managed projects only; a project of another type may use a
  // folder called canvas or skills freely.
  if (canvasProjectUsesManagedWorkspace(project.projectType) && !canvasBlankProjectUserPathAllowed(rel)) {
    return Fail(std::string(message));
  }
  return Ok();
}

// The operation's own refusals, asked with the prepared project and the normalised paths after
// the system-path check and before the project's lock is taken.
using workspacePathCheck = std::function<Status(const CanvasProject&, const std::vector<std::string>&)>;

// The chat-canvas write rule over every path of the operation.
Status chatMutationAllowed(const CanvasProject& project, const std::vector<std::string>& rels) {
  // Has the signature of workspacePathCheck, so file creation and deletion pass it as it is, while
  // renaming calls it from a check of its own.
  return ensureWeChatCanvasMutationAllowed("canvas", rels, project);
}

// A change operation past its checks: the project's lock is held (released when this goes) and
// every path is resolved, in the order given, against the project prepared again under it.
struct lockedWorkspacePaths {
  // The trimmed id under which the lock is taken, the project is prepared again and the change is
  // committed.
  std::string id;
  std::string root;  // the project root the paths were resolved in
  // Callers keep the whole struct until they return, so the commit and the log entry still happen
  // with the project's lock held. The pointer lets the struct be moved out as a result without
  // moving the lock object itself.
  std::unique_ptr<canvasProjectLock> lock;
  std::vector<canvas_tools::canvasResolvedPath> paths;
};

// The opening every change operation shares, in this order: prepare and the kind, every path
// normalised, then every path against the system paths, the operation's own check, the
// project's lock, prepare again under it, and every path resolved.
Result<lockedWorkspacePaths> lockWorkspacePaths(CanvasService& service, std::string_view tool,
                                                std::initializer_list<std::string_view> rawPaths,
                                                std::string_view systemPathMessage, const workspacePathCheck& check) {
  auto project = prepareWebProject(service, tool);
  if (!project) return Fail(project.error());
  std::vector<std::string> rels;
  for (std::string_view raw : rawPaths) {
    auto rel = canvas_tools::normalizeCanvasRelativePath(raw);
    if (!rel) return Fail(rel.error());
    rels.push_back(std::move(*rel));
  }
  // A loop of its own, so that a malformed second path is reported before a system-path refusal of
  // the first.
  for (const std::string& rel : rels) {
    if (auto st = checkUserPath(*project, rel, systemPathMessage); !st) return Fail(st.error());
  }
  // Called without a test for emptiness, and an empty std::function throws, so every operation has
  // to pass a real check.
  if (auto st = check(*project, rels); !st) return Fail(st.error());

  lockedWorkspacePaths out;
  out.id = TrimSpace(project->id);
  out.lock = std::make_unique<canvasProjectLock>(service, out.id);
  out.lock->Lock();
  // The project may have changed while this call waited for the lock, so the root and the paths
  // come from this second answer. It is asked for by id, which keeps the work on the project whose
  // lock is held.
  auto again = service.prepareCanvasFilesystemTool(out.id, 0, tool);
  if (!again) return Fail(again.error());
  out.root = again->rootPath;
  // Keeps the order of rawPaths: for a rename, paths[0] is the old path and paths[1] the new one.
  for (const std::string& rel : rels) {
    auto resolved = service.resolveCanvasProjectPathLocked(rel, *again);
    if (!resolved) return Fail(resolved.error());
    out.paths.push_back(std::move(*resolved));
  }
  return out;
}

}  // namespace

Result<CanvasProject> CanvasProjectFiles::CreateProjectFile(std::string_view rawPath) {
  constexpr std::string_view kTool = "CanvasCreateProjectFile";
  auto target = lockWorkspacePaths(canvas_, kTool, {rawPath}, kCreateSystemPathMessage, chatMutationAllowed);
  if (!target) return Fail(target.error());
  // This and the next reference point into target, which must therefore outlive them.
  const std::string& id = target->id;
  const canvas_tools::canvasResolvedPath& resolved = target->paths[0];

  struct stat st {};
  // stat follows links, so a link to an existing file counts as existing, while a dangling link
  // gets past this test. A folder is not refused here but left to the write below.
  if (::stat(resolved.absolutePath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("文件已存在: {}", resolved.relativePath));
  }
  // Folders and file through handles opened from the root (a link at the name is replaced).
  if (auto written = canvas_tools::writeCanvasBytes(target->root, resolved.absolutePath, "", true, 0644); !written) {
    return Fail(written.error());
  }

  const std::string relPath = resolved.relativePath;
  // Runs only after the write has succeeded, so a failed write leaves the stored project as it
  // was.
  auto committed = canvas_.commitCanvasFilesystemMutation(id, kTool, [&](CanvasProject p) {
    // The new file goes into the html map whatever its suffix, and becomes both the open file and
    // the entry file.
    p.workspace.html[relPath] = "";
    p.workspace.htmlFile = relPath;
    p.entryFile = relPath;
    p.lastOpenedAt = FormatRFC3339(canvas_.clock().Now());
    return p;
  });
  if (!committed) return Fail(committed.error());
  // Reached only after a successful commit, so refused or failed operations leave no such entry.
  appendWorkspaceMutationLog(id, relPath, "created", kTool);
  return cloneCanvasProject(*committed);
}

Result<CanvasProject> CanvasProjectFiles::CreateProjectFolder(std::string_view rawPath) {
  constexpr std::string_view kTool = "CanvasCreateProjectFolder";
  // A chat canvas holds no folders of its own.
  const auto noChatFolders = [](const CanvasProject& project, const std::vector<std::string>& rels) -> Status {
    // An empty word means that the project is no chat canvas. This check stands in for
    // chatMutationAllowed, which the other change operations use.
    if (std::string word = canvasChatPlatformWord(project.projectType); !word.empty()) {
      return Fail(canvas_tools::newCanvasMCPError("WRITE_NOT_ALLOWED", word + "画布不允许创建目录，只能更新 analysis.html",
                                                  false, rels[0]));
    }
    return Ok();
  };
  auto target = lockWorkspacePaths(canvas_, kTool, {rawPath}, kCreateSystemPathMessage, noChatFolders);
  if (!target) return Fail(target.error());
  const std::string& id = target->id;
  const canvas_tools::canvasResolvedPath& resolved = target->paths[0];
  if (auto made = canvas_tools::makeCanvasProjectFolder(target->root, resolved.relativePath, true,
                                                         resolved.relativePath);
      !made) {
    return Fail(made.error());
  }

  // No updater is passed: the workspace maps hold texts of files, so a new folder has no key to
  // add.
  auto committed = canvas_.commitCanvasFilesystemMutation(id, kTool, nullptr);
  if (!committed) return Fail(committed.error());
  appendWorkspaceMutationLog(id, resolved.relativePath, "created", kTool);
  return cloneCanvasProject(*committed);
}

Result<CanvasProject> CanvasProjectFiles::RenameProjectPath(std::string_view rawOld, std::string_view rawNew) {
  constexpr std::string_view kTool = "CanvasRenameProjectPath";
  const auto chatAndDistinct = [](const CanvasProject& project, const std::vector<std::string>& rels) -> Status {
    // The chat rule comes first, so on a chat canvas its refusal wins over the one for equal
    // paths.
    if (auto st = chatMutationAllowed(project, rels); !st) return st;
    // Compares the normalised paths and not the raw input.
    if (rels[0] == rels[1]) return Fail("新旧路径不能相同");
    return Ok();
  };
  auto target = lockWorkspacePaths(canvas_, kTool, {rawOld, rawNew}, kRenameSystemPathMessage, chatAndDistinct);
  if (!target) return Fail(target.error());
  const std::string& id = target->id;
  const canvas_tools::canvasResolvedPath& from = target->paths[0];
  const canvas_tools::canvasResolvedPath& to = target->paths[1];

  struct stat st {};
  // lstat looks at the entry itself, so even a dangling link can be renamed. A missing source ends
  // the operation here, before the parent of the new path is opened.
  if (::lstat(from.absolutePath.c_str(), &st) != 0) return Fail(Error::System("lstat", from.absolutePath, errno));
  auto fromParent = canvas_tools::openCanvasProjectParent(target->root, from.relativePath, false, from.relativePath);
  if (!fromParent) return Fail(fromParent.error());
  auto toParent = canvas_tools::openCanvasProjectParent(target->root, to.relativePath, true, to.relativePath);
  if (!toParent) return Fail(toParent.error());
  if (auto moved = renameNoReplace(*fromParent, *toParent, from.absolutePath, to.absolutePath, to.relativePath);
      !moved) {
    return Fail(moved.error());
  }

  const std::string fromRel = from.relativePath;
  const std::string toRel = to.relativePath;
  // The stored state follows the disk only once the move is done. For a folder the updater also
  // moves the keys of the files below it.
  auto committed = canvas_.commitCanvasFilesystemMutation(
      id, kTool, [&](CanvasProject p) { return renameCanvasWorkspacePath(fromRel, toRel, std::move(p)); });
  if (!committed) return Fail(committed.error());
  // Both paths share the one field, as in "files/a.html -> files/b.html".
  appendWorkspaceMutationLog(id, fmt::format("{} -> {}", fromRel, toRel), "renamed", kTool);
  return cloneCanvasProject(*committed);
}

Result<CanvasProject> CanvasProjectFiles::DeleteProjectPath(std::string_view rawPath) {
  constexpr std::string_view kTool = "CanvasDeleteProjectPath";
  auto target = lockWorkspacePaths(canvas_, kTool, {rawPath}, kDeleteSystemPathMessage, chatMutationAllowed);
  if (!target) return Fail(target.error());
  const std::string& id = target->id;
  const canvas_tools::canvasResolvedPath& resolved = target->paths[0];

  // No folder refusal is passed, so a folder is deleted together with its contents.
  if (auto removed = removeProjectPathBeneath(resolved.root, resolved.relativePath, resolved.absolutePath); !removed) {
    return Fail(removed.error());
  }

  const std::string relPath = resolved.relativePath;
  // Drops the keys below a deleted folder as well, and picks a new entry or open file if the old
  // one is gone.
  auto committed = canvas_.commitCanvasFilesystemMutation(
      id, kTool, [&](CanvasProject p) { return deleteCanvasWorkspacePath(relPath, std::move(p)); });
  if (!committed) return Fail(committed.error());
  appendWorkspaceMutationLog(id, relPath, "deleted", kTool);
  return cloneCanvasProject(*committed);
}

Result<CanvasBinaryFilePayload> CanvasProjectFiles::ReadProjectBinaryFile(std::string_view rawPath) {
  constexpr std::string_view kTool = "CanvasReadProjectBinaryFile";
  // Reading changes nothing, so it skips lockWorkspacePaths with its system-path and chat-write
  // checks, and takes the project's lock itself.
  auto project = prepareWebProject(canvas_, kTool);
  if (!project) return Fail(project.error());
  canvasProjectLock lock(canvas_, TrimSpace(project->id));
  lock.Lock();
  auto rel = canvas_tools::normalizeCanvasRelativePath(rawPath);
  if (!rel) return Fail(rel.error());
  auto resolved = canvas_.resolveCanvasProjectPathLocked(*rel, *project);
  if (!resolved) return Fail(resolved.error());

  struct stat st {};
  // Gives missing paths and folders their own errors before anything is opened.
  if (::stat(resolved->absolutePath.c_str(), &st) != 0) {
    return Fail(Error::System("stat", resolved->absolutePath, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("当前路径是文件夹");
  // Read from its folder's handle opened beneath the root, and still inside it once opened.
  auto parent = canvas_tools::openCanvasProjectParent(resolved->root, resolved->relativePath, false,
                                                      resolved->relativePath);
  if (!parent) return Fail(parent.error());
  auto file = OpenRegularFileAt(parent->dir.fd.get(), parent->name, resolved->absolutePath, parent->realRoot);
  if (!file) return Fail(canvas_tools::canvasContainmentError(file.error(), resolved->relativePath));
  // Asks the open descriptor again, so the size belongs to the file that will be read, even if the
  // name was given to another file since the first stat.
  if (::fstat(file->get(), &st) != 0) return Fail(Error::System("stat", resolved->absolutePath, errno));
  CanvasBinaryFilePayload payload;
  payload.path = resolved->relativePath;
  // A first guess from the path alone, so that a file answered without content still has a type.
  payload.mimeType = firstNonEmptyString(
      {canvas_tools::canvasNormalizeMIMEType(mimeFromPathAndData(resolved->relativePath)), "application/octet-stream"});
  payload.size = st.st_size;
  // The limit itself is still allowed: a file of 20971520 bytes (20 MiB) is read, one of 20971521
  // bytes is answered with path, type and size only.
  if (payload.size > kCanvasBinaryReadInlineLimit) return payload;

  auto read = canvas_tools::readDescriptorWithinLimit(file->get(), resolved->absolutePath, kCanvasBinaryReadInlineLimit);
  if (!read) return Fail(read.error());
  // A file that grew past the limit meanwhile is answered without content as well.
  if (!*read) return payload;
  const std::optional<std::string>& content = *read;
  // With the content at hand the type is worked out again and replaces the first guess; an empty
  // result leaves that guess in place.
  if (std::string sniffed = canvas_tools::canvasNormalizeMIMEType(
          mimeFromPathAndData(resolved->relativePath, std::string_view(*content)));
      !sniffed.empty()) {
    payload.mimeType = sniffed;
  }
  // Base64 turns 3 bytes into 4 characters, so a file at the limit becomes about 28 million
  // characters.
  payload.base64 = Base64Encode(*content);
  return payload;
}

Result<std::string> CanvasProjectFiles::ResolveCurrentProjectPath(std::string_view rawPath) {
  auto project = prepareWebProject(canvas_, "CanvasResolveCurrentProjectPath");
  if (!project) return Fail(project.error());
  canvasProjectLock lock(canvas_, TrimSpace(project->id));
  lock.Lock();
  const std::string trimmed = TrimSpace(rawPath);
  struct stat st {};
  // These spellings mean the project folder itself. They are answered before normalisation, with
  // the root path as the project stores it.
  if (trimmed.empty() || trimmed == "." || trimmed == "./") {
    const std::string root = TrimSpace(project->rootPath);
    if (::stat(root.c_str(), &st) != 0) return Fail(Error::System("stat", root, errno));
    return root;
  }
  auto rel = canvas_tools::normalizeCanvasRelativePath(trimmed);
  if (!rel) return Fail(rel.error());
  auto resolved = canvas_.resolveCanvasProjectPathLocked(*rel, *project);
  if (!resolved) return Fail(resolved.error());
  // The path has to exist, and a dangling link fails because stat follows it. Unlike the binary
  // read, a folder is a valid answer.
  if (::stat(resolved->absolutePath.c_str(), &st) != 0) {
    return Fail(Error::System("stat", resolved->absolutePath, errno));
  }
  return resolved->absolutePath;
}

Status CanvasProjectFiles::OpenProjectPathExternally(std::string_view rawPath) {
  // The lock taken in this call is released when it returns, so the desktop opens the path without
  // holding up other operations on the project.
  auto resolved = ResolveCurrentProjectPath(rawPath);
  if (!resolved) return Fail(resolved.error());
  return openInDefaultApplication(*resolved);
}

void CanvasProjectFiles::appendWorkspaceMutationLog(std::string_view canvasID, std::string_view filePath,
                                                    std::string_view result, std::string_view toolName) {
  // Takes the state mutex itself, so callers come here after their commit has returned, holding
  // only the project's lock.
  std::unique_lock lock(canvas_.core().stateMutex());
  CanvasLogEntry entry;
  // If no id can be made, the entry is still logged, with an empty id.
  entry.id = randomID("canvas-log").value_or("");
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = std::string(toolName);
  entry.canvasId = std::string(canvasID);
  entry.filePath = std::string(filePath);
  entry.callType = "write";
  entry.userConfirmed = true;
  entry.result = std::string(result);
  canvas_.callRecord().appendLogLocked(std::move(entry));
}

}  // namespace quarnel::canvas
