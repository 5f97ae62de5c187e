// The directory migration: checks, then under the project's lock and the service lock the
// move (a rename, else a copy), the record pointed at the new place and persisted, and a
// rollback of files, cache, recent list and override when persisting fails.
#include "canvas/service/directory_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/workspace/interface_files.h"

namespace quarnel::canvas {

void to_json(json& j, const CanvasDirectoryMigrationResult& v) {
  j = json{{"project", v.project}};
  if (!v.warning.empty()) j["warning"] = v.warning;
}
void to_json(ordered_json& j, const CanvasDirectoryMigrationResult& v) {
  j = ordered_json{{"project", v.project}};
  if (!v.warning.empty()) j["warning"] = v.warning;
}

Result<std::string> validateCanvasMigrationDirectoryName(std::string_view raw) {
  const std::string name = TrimSpace(raw);
  // The limit counts bytes, not characters: 85 three-byte Chinese characters make 255 and pass, 86
  // make 258 and fail.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 || HasSuffix(name, ".")) {
    return Fail("请输入有效的目录名称");
  }
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char, fall below 0x20 and get Chinese names refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return Fail("目录名称不能包含路径分隔符或特殊字符");
    }
  }
  return name;
}

// Works on the relative path from base to target: for base /a/b, /a/b/c gives "c" and passes,
// while /a/bc gives "../bc" and fails, which a plain prefix test would let through. A child named
// "..x" still counts as inside. Links are not resolved here.
bool canvasPathWithinDirectory(std::string_view base, std::string_view target) {
  auto rel = path::Rel(base, target);
  if (!rel) return false;
  return *rel != ".." && !path::IsAbs(*rel) && !HasPrefix(*rel, "../");
}

namespace {

struct timespec migrationModificationTime(const struct stat& st) { return st.st_mtim; }

Status setTimes(const std::string& p, const struct stat& st) {
  const struct timespec times[2] = {migrationModificationTime(st), migrationModificationTime(st)};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::System("chtimes", p, errno));
  }
  return Ok();
}

Status copyRegularFile(const std::string& source, const std::string& destination, const struct stat& st) {
  const mode_t perm = st.st_mode & 0777;
  // The caller's lstat saw a regular file, but the name may have changed since: O_NOFOLLOW refuses
  // a link put there, and O_NONBLOCK keeps a FIFO from blocking the open.
  UniqueFD in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return Fail(Error::System("open", source, errno));
  UniqueFD out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.ok()) return Fail(Error::System("open", destination, errno));
  // Errors are collected instead of returned at once, so that after a failed read or write the
  // output is still synced and closed and the answer names each failure.
  std::vector<Error> errors;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errors.push_back(Error::System("read", source, errno));
      break;
    }
    if (n == 0) break;
    if (auto st2 = WriteAllFD(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), destination); !st2) {
      errors.push_back(st2.error());
      break;
    }
  }
  // The source may be deleted once the copy succeeds, so the data must reach the disk first.
  if (::fsync(out.get()) != 0) errors.push_back(Error::System("sync", destination, errno));
  if (::close(out.release()) != 0) errors.push_back(Error::System("close", destination, errno));
  if (!errors.empty()) return Fail(Error::Join(errors));
  // open() applied the umask to the mode, so 0666 under umask 022 became 0644; chmod sets the
  // source's bits exactly. The times come last because the writes changed them.
  if (::chmod(destination.c_str(), perm) != 0) return Fail(Error::System("chmod", destination, errno));
  return setTimes(destination, st);
}

}  // namespace

Status copyCanvasMigrationDirectory(const std::string& source, const std::string& destination) {
  struct stat self {};
  if (::stat(source.c_str(), &self) != 0) return Fail(Error::System("stat", source, errno));
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(source.c_str());
    if (dir == nullptr) return Fail(Error::System("open", source, errno));
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells the two apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Fail(Error::System("readdir", source, err));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto st = copyCanvasMigrationEntry(path::Join({source, name}), path::Join({destination, name})); !st) {
      return st;
    }
  }
  // Creating entries changes the folder's modification time, so the time read at the start is put
  // back after the last one.
  return setTimes(destination, self);
}

Status copyCanvasMigrationEntry(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Fail(Error::System("lstat", source, errno));
  if (S_ISLNK(st.st_mode)) {
    // The extra byte shows truncation: a 10-byte target gets an 11-byte buffer, and a readlink
    // that fills the buffer may have been cut off, so the buffer doubles and the call repeats. A
    // reported size of 0 starts with 257 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n;
    while ((n = ::readlink(source.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size())) {
      target.resize(target.size() * 2);
    }
    if (n < 0) return Fail(Error::System("readlink", source, errno));
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), destination.c_str()) != 0) return Fail(Error::System("symlink", destination, errno));
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    const mode_t perm = st.st_mode & 0777;
    // The owner needs full access while the entries are created: a 0555 folder is made with 0755
    // and narrowed again below, which leaves its modification time alone.
    if (::mkdir(destination.c_str(), perm | 0700) != 0) return Fail(Error::System("mkdir", destination, errno));
    if (auto copied = copyCanvasMigrationDirectory(source, destination); !copied) return copied;
    if (::chmod(destination.c_str(), perm) != 0) return Fail(Error::System("chmod", destination, errno));
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("无法迁移特殊文件: {}", source));
  return copyRegularFile(source, destination, st);
}

void remapCanvasMigratedPaths(CanvasProject& project, std::string_view oldRoot, std::string_view newRoot) {
  const auto remap = [&](std::string& value) {
    if (!HasPrefix(value, "/") || !canvasPathWithinDirectory(oldRoot, value)) return;
    auto rel = path::Rel(oldRoot, value);
    if (!rel) return;
    value = path::Join({newRoot, *rel});
  };
  remap(project.workspace.pm.imagePath);
  for (auto& version : project.workspace.pm.versions) remap(version.filePath);
  for (auto& version : project.versionHistory) remap(version.filePath);
  for (auto& proposal : project.pendingResultProposals) {
    remap(proposal.canvasPath);
    remap(proposal.versionPath);
  }
}

CanvasDirectoryMigration::CanvasDirectoryMigration(CanvasService& canvas) : canvas_(canvas) {}

// Until mkdir creates the target no file or record has changed, so the refusals before it need no
// undo. After that, a failed copy removes the target, and a failed save takes the full rollback.
// The old folder of a copied project is deleted only once the record is persisted.
Result<CanvasDirectoryMigrationResult> CanvasDirectoryMigration::MigrateProjectDirectory(std::string_view rawID,
                                                                                        std::string_view rawParent,
                                                                                        std::string_view rawName) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("缺少画布 ID");
  auto name = validateCanvasMigrationDirectoryName(rawName);
  if (!name) return Fail(name.error());
  if (TrimSpace(rawParent).empty() || !HasPrefix(rawParent, "/")) return Fail("请选择保存位置");
  auto parent = path::EvalSymlinks(path::Clean(rawParent));
  if (!parent) return Fail(parent.error());
  if (!dirExists(*parent)) return Fail("保存位置不是有效的目录");

  canvasProjectLock projectLock(canvas_, id);
  projectLock.Lock();
  std::unique_lock lock(canvas_.core().stateMutex());

  auto found = canvas_.projectByIDLocked(id);
  if (!found) return Fail(found.error());
  auto defaultDir = canvas_.directories().defaultProjectDir(id);
  if (!defaultDir) return Fail(defaultDir.error());
  const std::string defaultWorkspace = path::Join({*defaultDir, "workspace"});
  // A project qualifies while its root is the default folder or the workspace folder inside it;
  // directoryMigrated, set below, blocks a second move.
  if (found->directoryMigrated ||
      (!sameCleanPath(found->rootPath, *defaultDir) && !sameCleanPath(found->rootPath, defaultWorkspace))) {
    return Fail("只有临时目录中的画布可以迁移；导入的本地项目无需迁移");
  }
  if (canvas_.callRecord().mcpActiveCallsOnCanvasLocked(id) > 0) return Fail("AI 正在操作当前画布，请等待完成后再迁移");
  auto oldRoot = path::EvalSymlinks(found->rootPath);
  if (!oldRoot) return Fail(oldRoot.error());
  if (!dirExists(*oldRoot)) return Fail("当前画布目录不存在");
  const std::string target = path::Join({*parent, *name});
  // Both paths have their links resolved, so this lexical test compares real locations. A target
  // inside the old root would make the copy descend into its own output; an old root inside the
  // target would make the target one of its parent folders.
  if (canvasPathWithinDirectory(*oldRoot, target) || canvasPathWithinDirectory(target, *oldRoot)) {
    return Fail("保存位置不能是当前画布目录或其子目录");
  }

  struct stat rootStat {};
  if (::stat(oldRoot->c_str(), &rootStat) != 0) return Fail(Error::System("stat", *oldRoot, errno));
  const mode_t rootPerm = rootStat.st_mode & 0777;
  // mkdir claims the name in one step and fails if something already has it. rename(2) would
  // silently replace an existing empty folder, so the claim has to come first; the rename then
  // replaces the empty folder made here.
  if (::mkdir(target.c_str(), rootPerm | 0700) != 0) {
    if (errno == EEXIST) return Fail(fmt::format("目标目录已存在，请更换目录名称: {}", target));
    return Fail(Error::System("mkdir", target, errno));
  }

  canvas_.previews().stopPreviewRuntimeLocked(id);

  const auto renameDir = [this](const std::string& from, const std::string& to) -> Status {
    if (migrationRename_) return migrationRename_(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::System("rename", from + " " + to, errno));
    return Ok();
  };
  bool copied = false;
  // A rename failure of whatever kind leads to the copy, a typical one being a target on another
  // filesystem. The flag decides later whether undoing means deleting the target or renaming it
  // back, and whether an old folder is left to clean up.
  if (!renameDir(*oldRoot, target)) {
    copied = true;
    Status moved = copyCanvasMigrationDirectory(*oldRoot, target);
    if (moved && ::chmod(target.c_str(), rootPerm) != 0) moved = Fail(Error::System("chmod", target, errno));
    if (!moved) {
      (void)removeProjectPathNoFollow(target);
      if (auto again = canvas_.projectByIDLocked(id); again) {
        CanvasProject unchanged = std::move(*again);
        unchanged.preview = canvas_.previews().computePreviewStatusLocked(unchanged);
        canvas_.storePreviewStatusLocked(unchanged.id, unchanged.preview);
      }
      return Fail(Error::Wrap("迁移文件失败，原目录已保留: ", moved.error()));
    }
  }

  // The preview stop let the lock go; the project lock kept the project itself unchanged.
  auto current = canvas_.projectByIDLocked(id);
  if (!current) return Fail(current.error());
  const CanvasProject previous = cloneCanvasProject(*current);
  const std::vector<CanvasRecentProject> previousRecent = canvas_.core().recentProjectsLocked();
  CanvasProject next = cloneCanvasProject(previous);
  next.rootPath = target;
  // When the root was the default folder itself, the managed root moves with it. A project rooted
  // in the workspace folder below keeps its managed root.
  if (sameCleanPath(previous.rootPath, *defaultDir)) {
    next.managedRootPath = target;
    canvas_.directories().restoreProjectDirectoryOverride(next);
  }
  remapCanvasMigratedPaths(next, previous.rootPath, target);
  // Stored paths may use either spelling of the old root: with rootPath /link/p resolving to
  // /data/p, the first pass moves values below /link/p and this one those below /data/p.
  if (*oldRoot != previous.rootPath) remapCanvasMigratedPaths(next, *oldRoot, target);

  // From here a failed sync or save must not return at once, since the files have already moved;
  // it is kept in saveErr and reaches the rollback below.
  Status saveErr = Ok();
  if (next.kind == "web") {
    auto synced = canvas_.saves().syncWebProjectEntryFromDisk(next);
    if (synced) {
      next = std::move(synced->second);
    } else {
      saveErr = Fail(synced.error());
    }
  }
  next.directoryMigrated = true;
  next.canMigrateDirectory = false;
  next.updatedAt = FormatRFC3339Nano(canvas_.clock().Now());
  next.skills = canvas_.skills().scanProjectSkillsLocked(next);
  next.preview = canvas_.previews().computePreviewStatusLocked(next);
  canvas_.core().projectsLocked()[id] = next;
  canvas_.touchRecentLocked(next);
  if (saveErr) saveErr = canvas_.persistSnapshotsLocked({next}, false);
  if (saveErr) saveErr = canvas_.persistSnapshotsLocked({}, true);

  if (!saveErr) {
    // A preview may have started on the new folder while the lock was free during the save, so it
    // is stopped before the files go back.
    canvas_.previews().stopPreviewRuntimeLocked(id);
    canvas_.core().projectsLocked()[id] = previous;
    canvas_.core().recentProjectsLocked() = previousRecent;
    canvas_.directories().dropProjectDirectoryOverride(id);
    canvas_.directories().restoreProjectDirectoryOverride(previous);
    Status filesBack = Ok();
    // After a copy the old root is still complete and only the target has to go; after a rename
    // the target holds the only files and is moved back.
    if (copied) {
      filesBack = removeProjectPathNoFollow(target);
    } else if (::rename(target.c_str(), oldRoot->c_str()) != 0) {
      filesBack = Fail(Error::System("rename", target + " " + *oldRoot, errno));
    }
    if (!filesBack) {
      return Fail(Error::Join(
          {saveErr.error(), Error::Wrap(fmt::format("迁移回退失败，文件保留在 {}: ", target), filesBack.error())}));
    }
    CanvasProject restored = previous;
    restored.preview = canvas_.previews().computePreviewStatusLocked(restored);
    canvas_.storePreviewStatusLocked(id, restored.preview);
    if (auto it = canvas_.core().projectsLocked().find(id); it != canvas_.core().projectsLocked().end()) restored = it->second;
    std::vector<Error> errors{Error::Wrap("保存迁移状态失败，原目录已恢复: ", saveErr.error())};
    // The first save may have written the new location before the second one failed, so the
    // restored state is persisted too. Failures here are added to the answer beside the original
    // one.
    if (auto st = canvas_.persistSnapshotsLocked({restored}, false); !st) errors.push_back(st.error());
    if (auto st = canvas_.persistSnapshotsLocked({}, true); !st) errors.push_back(st.error());
    return Fail(Error::Join(errors));
  }

  CanvasDirectoryMigrationResult result;
  result.project = cloneCanvasProject(next);
  if (copied) {
    // The record already points at the target, so a failed cleanup is only a warning and the move
    // still counts as done.
    if (auto removed = removeProjectPathNoFollow(*oldRoot); !removed) {
      result.warning =
          fmt::format("迁移已完成，但旧目录清理失败，请手动清理 {}: {}", *oldRoot, removed.error().text());
    }
  }
  CanvasLogEntry entry;
  entry.id = randomID("canvas-log").value_or("");
  entry.time = next.updatedAt;
  entry.toolName = "CanvasMigrateProjectDirectory";
  entry.canvasId = id;
  entry.filePath = target;
  entry.callType = "workspace";
  entry.result = "migrated";
  canvas_.callRecord().appendLogLocked(std::move(entry));
  canvas_.emitCanvasWorkspaceEventLocked("CanvasMigrateProjectDirectory", next);
  return result;
}

}  // namespace quarnel::canvas
