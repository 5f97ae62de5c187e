/*
 * Sets up, lists, edits and fills the source folder of a video project inside a Canvas. The
 * operations first turn the caller's directory into a workspace, then check their input, and the
 * three that write keep a list of finished steps so that a failure can be undone in reverse. New
 * files go through a temporary file and a hard link, which refuses a taken name; replacing, moving
 * or deleting a file goes through a batch that demands the SHA-256 of its present content. The
 * hashes the listing returns are the ones such a batch expects.
 */
#include "connectors/remotion/remotion_project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/files_link.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/relative_path.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_install_command.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kTargetExists = "目标文件已存在，拒绝无哈希覆盖";
constexpr const char* kAssetTooLarge = "资产超过 4 GiB";

// Fills in the connector's ID. In this file only HASH_PRECONDITION_FAILED is marked recoverable,
// since listing the project again gives the caller a fresh hash to retry with.
Error remotionError(std::string_view code, std::string_view message, bool recoverable,
                    std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError(code, message, kRemotionConnectorID, recoverable, std::move(cause));
}

// lstat: 1 something is there, 0 nothing, the error otherwise.
Result<bool> existsNoFollow(const std::string& p) {
  // lstat sees the link itself, so a dangling link counts as something there and its name as
  // taken.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is a file, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Error::System("lstat", p, errno));
}

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of programs started later.
Result<UniqueFD> openDir(const std::string& dir) {
  UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::System("open", dir, errno));
  return fd;
}

// Best effort: the result is dropped, and nothing is removed when the parent folder cannot be
// opened.
void removeTree(const std::string& p) {
  if (auto parent = openDir(path::Dir(p))) (void)RemoveTreeAt(parent->get(), path::Base(p), p);
}

// A new file `name` of the folder open at `dirFD` written through a temporary name and
// published by a hard link; nothing is looked up by path.
Status publishNewAt(UniqueFD dirFD, const std::string& shownDir, const std::string& name, std::string_view prefix,
                    unsigned mode, const std::function<Status(int fd, const std::string& shown)>& fill, bool sync) {
  // The temporary file lives in the destination folder itself because a hard link cannot cross
  // file systems. It starts as 0600, so nobody else can read it while it is being filled.
  auto temp = TempFileAt::Create(std::move(dirFD), prefix, 0600, shownDir);
  if (!temp) return Fail(temp.error());
  if (auto st = fill(temp->fd(), temp->shownPath()); !st) return st;
  // The bytes are flushed before the name exists, so that a crash does not leave the final name on
  // a file whose content was not yet on disk.
  if (sync && ::fsync(temp->fd()) != 0) return Fail(Error::System("fsync", temp->shownPath(), errno));
  // fchmod ignores the umask, so the published file has exactly the requested mode; 0600 needs no
  // call because the file was created with it.
  if (mode != 0600 && ::fchmod(temp->fd(), mode) != 0) return Fail(Error::System("chmod", temp->shownPath(), errno));
  if (auto st = temp->Close(); !st) return st;
  // Unlike a rename, a hard link fails when the name is taken, so a file that appeared after a
  // caller's own check is reported and not replaced.
  auto linked = temp->Publish(name);
  if (!linked) return Fail(linked.error());
  if (*linked == LinkNewOutcome::kTargetExists) {
    return Fail(remotionError("HASH_PRECONDITION_REQUIRED", kTargetExists, false));
  }
  return Ok();
}

// Opens the target's folder by path and hands it to publishNewAt. The folder must already exist;
// writeCanvasConnectorNewFile creates it beforehand.
Status publishNew(const std::string& target, std::string_view prefix, unsigned mode,
                  const std::function<Status(int fd, const std::string& shown)>& fill, bool sync) {
  const std::string dir = path::Dir(target);
  auto dirFD = openDir(dir);
  if (!dirFD) return Fail(dirFD.error());
  return publishNewAt(std::move(*dirFD), dir, path::Base(target), prefix, mode, fill, sync);
}

// Copies the open source into a new file of the folder open at `dirFD`.
Status copyInto(int sourceFD, const std::string& shownSource, UniqueFD dirFD, const std::string& shownDir,
                const std::string& name) {
  // The size is read from the open descriptor, so it belongs to the very file that is copied, and
  // an oversized source is refused before a temporary file is made.
  struct stat st {};
  if (::fstat(sourceFD, &st) != 0) return Fail(Error::System("stat", shownSource, errno));
  if (static_cast<uint64_t>(st.st_size) > kRemotionAssetMaxBytes) return Fail(kAssetTooLarge);
  return publishNewAt(
      std::move(dirFD), shownDir, name, ".asset-", 0600,
      [&](int fd, const std::string& shown) -> Status {
        std::vector<char> buf(1 << 20);
        uint64_t total = 0;
        for (;;) {
          ssize_t n = ::read(sourceFD, buf.data(), buf.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Fail(Error::System("read", shownSource, errno));
          if (n == 0) return Ok();
          // Counted again while copying, because the source may grow after the fstat; the check
          // comes before the write, so the copy does not pass the limit either.
          total += static_cast<uint64_t>(n);
          if (total > kRemotionAssetMaxBytes) return Fail(kAssetTooLarge);
          if (auto w = WriteAllFD(fd, std::string_view(buf.data(), static_cast<size_t>(n)), shown); !w) return w;
        }
      },
      false);
}

// A project-relative path joined below the project and kept inside it with links resolved.
// A project folder that does not exist yet holds no links: the path is then kept inside the
// Canvas project, as the workspace itself is.
Result<std::string> joinInside(const CanvasConnectorToolCallContext& project, const std::string& root,
                               std::string_view relative) {
  // The path is first cleaned as text and joined, and only then checked with its links resolved,
  // since a link inside the project can lead out of it without any ".." in the text.
  auto clean = canvas_tools::normalizeCanvasRelativePath(relative);
  if (!clean) return Fail(clean.error());
  auto joined = safeJoin(root, {*clean});
  if (!joined) return Fail(joined.error());
  struct stat st {};
  const std::string& boundary = ::stat(root.c_str(), &st) == 0 ? root : project.ProjectRoot;
  if (auto ok = canvas_tools::ensureCanvasResolvedPathWithinRoot(boundary, *joined); !ok) return Fail(ok.error());
  return *joined;
}

// The extension with its dot, from the last dot on: "a.tar.gz" gives ".gz", "README" gives "", and
// ".env" gives the whole name, which leaves an empty stem in remotionAssetImport.
std::string remotionProjectExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

// Publishes a file that is already written. Both paths must be on one file system for the link to
// work. When the target is taken, this function returns before its unlink of the temporary name.
Status commitCanvasConnectorNewFile(const std::string& tempPath, const std::string& target) {
  auto linked = LinkNew(tempPath, target);
  if (!linked) return Fail(linked.error());
  if (*linked == LinkNewOutcome::kTargetExists) {
    return Fail(remotionError("HASH_PRECONDITION_REQUIRED", kTargetExists, false));
  }
  if (::unlink(tempPath.c_str()) != 0) return Fail(Error::System("remove", tempPath, errno));
  return Ok();
}

// Creates the parent folders, then writes and flushes the bytes under a temporary name before the
// target appears. An existing target is an error, not an overwrite.
Status writeCanvasConnectorNewFile(const std::string& target, std::string_view bytes, unsigned mode) {
  if (auto st = MkdirAll(path::Dir(target), 0755); !st) return st;
  return publishNew(
      target, ".connector-new-", mode, [&](int fd, const std::string& shown) { return WriteAllFD(fd, bytes, shown); },
      true);
}

// The target's folder must exist, as it is opened and not created. The source is opened first, so
// a missing source fails before the folder is touched.
Status copyCanvasConnectorFile(const std::string& source, const std::string& target) {
  auto in = OpenRegularFile(source);
  if (!in) return Fail(in.error());
  const std::string dir = path::Dir(target);
  auto dirFD = openDir(dir);
  if (!dirFD) return Fail(dirFD.error());
  return copyInto(in->get(), source, std::move(*dirFD), dir, path::Base(target));
}

Result<canvasRemotionWorkspace> remotionWorkspace(const CanvasConnectorToolCallContext& project,
                                                  std::string_view requested) {
  // A blank or all-space directory selects the default project folder, so the operations here may
  // be called without one.
  std::string dir = TrimSpace(requested);
  if (dir.empty()) dir = kRemotionDefaultProjectDirectory;
  auto file = canvasConnectorProjectPath(project, false, dir);
  if (!file) return Fail(file.error());
  return canvasRemotionWorkspace{file->relativePath, file->absolutePath};
}

// All starter targets are checked before the first is written, so one existing file normally stops
// the call with nothing changed. A file that appears after the check is still caught by the hard
// link in publishNewAt, and the files made so far are then removed.
Result<ordered_json> remotionProjectInit(const CanvasConnectorToolCallContext& project, std::string_view directory) {
  auto ws = remotionWorkspace(project, directory);
  if (!ws) return Fail(ws.error());
  const auto& starters = remotionStarterFiles();
  std::vector<std::string> targets;
  for (const auto& [name, text] : starters) {
    auto target = safeJoin(ws->absolutePath, {name});
    if (!target) return Fail(target.error());
    auto there = existsNoFollow(*target);
    if (!there) return Fail(there.error());
    if (*there) {
      return Fail(remotionError("PROJECT_ALREADY_EXISTS",
                                "Remotion starter 文件已存在；请使用 project_apply 和 expectedSha256 更新", false));
    }
    // Kept in the order of the starters, because the writing loop pairs targets[i] with
    // starters[i].
    targets.push_back(*target);
  }
  std::vector<std::string> created;
  auto make = [&]() -> Status {
    for (size_t i = 0; i < starters.size(); ++i) {
      // Each file is published in its folder opened inside the Canvas project.
      const std::string& name = starters[i].first;
      const std::string& text = starters[i].second;
      // For a starter named "src/index.ts" in workspace "video", the folder is "video/src" and the
      // file is published in it as "index.ts".
      const canvasConnectorProjectFile folder{path::Join({ws->relativePath, path::Dir(name)}), path::Dir(targets[i])};
      auto dir = openCanvasConnectorProjectFolder(project, folder, true);
      if (!dir) return Fail(dir.error());
      if (auto st = publishNewAt(
              std::move(dir->fd), folder.absolutePath, path::Base(name), ".connector-new-", 0644,
              [&](int fd, const std::string& shown) { return WriteAllFD(fd, text, shown); }, true);
          !st) {
        return st;
      }
      // Recorded only after publishing, so the undo below unlinks files made by this call and not
      // one that was already there.
      created.push_back(targets[i]);
    }
    // The parent of the default destination in remotionAssetImport.
    return MkdirAll(path::Join({ws->absolutePath, "public", "assets"}), 0755);
  };
  if (auto st = make(); !st) {
    // Only files are taken back; folders created on the way stay, and starters can be written into
    // them on a later call.
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)::unlink(it->c_str());
    return Fail(st.error());
  }
  ordered_json files = ordered_json::array();
  for (const auto& [name, text] : starters) files.push_back(name);
  return ordered_json{{"ok", true},
                      {"projectDirectory", ws->relativePath},
                      {"entryPoint", path::Join({ws->relativePath, "src", "index.ts"})},
                      {"files", files}};
}

Result<ordered_json> remotionProjectInspect(const CanvasConnectorToolCallContext& project,
                                            std::string_view directory) {
  auto ws = remotionWorkspace(project, directory);
  if (!ws) return Fail(ws.error());
  struct Entry {
    std::string path;
    int64_t size;
    std::string sha;
  };
  std::vector<Entry> entries;
  // A std::function, because the lambda has to call itself for subfolders. `rel` is empty at the
  // top, so paths start without a slash.
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                           const std::string& rel) -> Status {
    auto names = readDirNames(abs);
    if (!names) return Fail(names.error());
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      const std::string childAbs = path::Join({abs, name});
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // With lstat, a link to a folder is not a folder here: it is listed as one entry and not
      // entered, so links cannot make the walk loop.
      if (::lstat(childAbs.c_str(), &st) != 0) return Fail(Error::System("lstat", childAbs, errno));
      if (S_ISDIR(st.st_mode)) {
        // Skipped at every depth, not just at the top of the project.
        if (name == "node_modules" || name == ".git" || name == "output") continue;
        if (auto s = walk(childAbs, childRel); !s) return s;
        continue;
      }
      // Checked before the entry is added: with a limit of 2000, the next file makes size() + 1 =
      // 2001 and the whole call fails, so the caller does not take a cut list for a full one.
      if (entries.size() + 1 > kRemotionInspectMaxFiles) return Fail("Remotion 项目文件超过 2000 个");
      Entry e{childRel, static_cast<int64_t>(st.st_size), ""};
      // A link is hashed through only while it stays inside the Canvas project.
      const bool inside = !S_ISLNK(st.st_mode) ||
                          canvas_tools::ensureCanvasResolvedPathWithinRoot(project.ProjectRoot, childAbs).has_value();
      // An entry is listed with an empty sha256 when it is over the size limit, is a link leading
      // out of the Canvas project, or cannot be hashed; none of these fails the call.
      if (static_cast<uint64_t>(st.st_size) <= kRemotionInspectMaxHashBytes && inside) {
        if (auto sum = canvas_tools::canvasHashFile(childAbs)) e.sha = *sum;
      }
      entries.push_back(std::move(e));
    }
    return Ok();
  };
  if (auto st = walk(ws->absolutePath, ""); !st) return Fail(st.error());
  // The walk's order is not the order of whole paths: it visits folder "a" before "a.txt", giving
  // "a/b" first, while '.' sorts before '/' and so "a.txt" belongs first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  ordered_json files = ordered_json::array();
  for (const auto& e : entries) files.push_back({{"path", e.path}, {"size", e.size}, {"sha256", e.sha}});
  return ordered_json{{"ok", true}, {"projectDirectory", ws->relativePath}, {"files", files}};
}

// Checks types only; unknown keys are ignored, and the meaning of the values is checked by
// remotionProjectApply.
Result<canvasRemotionProjectOperation> canvasRemotionProjectOperationFromJSON(const json& value) {
  if (!value.is_object()) return Fail("json: cannot unmarshal a non-object into a project operation");
  canvasRemotionProjectOperation op;
  const std::pair<const char*, std::string*> fields[] = {{"op", &op.Op},
                                                         {"path", &op.Path},
                                                         {"destination", &op.Destination},
                                                         {"content", &op.Content},
                                                         {"expectedSha256", &op.ExpectedSHA256}};
  for (const auto& [key, into] : fields) {
    auto it = value.find(key);
    // Missing and null both leave the field at its default, so a write without content makes an
    // empty file.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("json: cannot unmarshal ") + key + " into a string");
    *into = it->get<std::string>();
  }
  return op;
}

// Runs in two phases. Every operation is validated against the files as they stand before anything
// changes; then the batch is applied with each original kept, and the first failure puts
// everything done so far back.
Result<ordered_json> remotionProjectApply(const CanvasConnectorToolCallContext& project, std::string_view directory,
                                          const std::vector<canvasRemotionProjectOperation>& operations) {
  auto ws = remotionWorkspace(project, directory);
  if (!ws) return Fail(ws.error());
  if (operations.empty() || operations.size() > kRemotionApplyMaxOperations) {
    return Fail(fmt::format("operations 数量必须在 1 到 {} 之间", kRemotionApplyMaxOperations));
  }
  // The paths are absolute and `destination` is set for a move only. `source` points into the
  // caller's vector, which must stay unchanged while the batch is in use.
  struct Validated {
    std::string op;
    std::string path;
    std::string destination;
    const canvasRemotionProjectOperation* source;
  };
  std::vector<Validated> batch;
  // Paths and move destinations share one set. Moving a to b and then writing b is refused, as is
  // moving a to b and b to c, so no step alters a file whose hash was checked for another step.
  std::set<std::string> used;
  uint64_t contentBytes = 0;
  for (const auto& operation : operations) {
    Validated v{ToLower(TrimSpace(operation.Op)), "", "", &operation};
    auto abs = joinInside(project, ws->absolutePath, operation.Path);
    if (!abs) return Fail(abs.error());
    v.path = *abs;
    if (!used.insert(v.path).second) return Fail("project_apply 不允许同一批次重复修改同一路径");
    if (v.op == "move") {
      auto dest = joinInside(project, ws->absolutePath, operation.Destination);
      if (!dest) return Fail(dest.error());
      v.destination = *dest;
      if (!used.insert(v.destination).second) return Fail("project_apply move destination 与本批次其他路径冲突");
    }
    if (v.op != "write" && v.op != "delete" && v.op != "move") return Fail("project_apply op 仅支持 write、delete、move");
    // Adds up the content of the whole batch, including any sent along with a delete or move,
    // which is otherwise unused.
    contentBytes += operation.Content.size();
    if (contentBytes > kRemotionApplyMaxContentBytes) return Fail("project_apply 内容超过 16 MiB");
    struct stat st {};
    const bool found = ::stat(v.path.c_str(), &st) == 0;
    // Saved at once, because later calls may change errno before it is reported as the cause.
    const int lookupErr = errno;
    // The operations work on files only: a write onto a folder is called a folder, while a move or
    // delete of one reports that no such file exists.
    if (found && S_ISDIR(st.st_mode)) {
      if (v.op == "write") {
        return Fail(remotionError("INVALID_PROJECT_PATH", "目标路径是目录: " + operation.Path, false));
      }
      return Fail(remotionError("INVALID_PROJECT_PATH", "目标文件不存在: " + operation.Path, false));
    }
    if (!found) {
      // Creating a file needs no hash, as there is no earlier content the caller could have
      // missed.
      if (v.op == "write") {
        batch.push_back(std::move(v));
        continue;
      }
      return Fail(remotionError("INVALID_PROJECT_PATH", "目标文件不存在: " + operation.Path, false,
                                Error::System("stat", v.path, lookupErr)));
    }
    // Replacing, moving or deleting requires the hash of the content the caller last saw, so a
    // change made in the meantime is not silently lost.
    const std::string expected = TrimSpace(operation.ExpectedSHA256);
    if (expected.empty()) {
      return Fail(remotionError("HASH_PRECONDITION_REQUIRED",
                                "覆盖、移动或删除文件必须提供 expectedSha256: " + operation.Path, false));
    }
    auto sum = canvas_tools::canvasHashFile(v.path);
    if (!sum) return Fail(sum.error());
    // Hexadecimal digits match in either letter case.
    if (!EqualFold(*sum, expected)) {
      return Fail(remotionError("HASH_PRECONDITION_FAILED", "文件已变化: " + operation.Path, true));
    }
    batch.push_back(std::move(v));
  }

  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  if (auto st = MkdirAll(ws->absolutePath, 0755); !st) return Fail(st.error());
  // The backups sit inside the workspace so that files can be moved there by rename, which does
  // not work across file systems. The random suffix keeps two batches apart, and mkdir fails if
  // the name is taken.
  const std::string backupDir = path::Join({ws->absolutePath, ".apply-backup-" + *suffix});
  if (::mkdir(backupDir.c_str(), 0700) != 0) return Fail(Error::System("mkdir", backupDir, errno));

  // How to undo one step: unlink `original` when it was created, else rename `backup` to
  // `original`. For a move, `backup` is the destination, so the same rename brings the file back.
  struct Rollback {
    std::string original;
    std::string backup;
    bool created = false;
  };
  std::vector<Rollback> done;
  auto apply = [&]() -> Status {
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& v = batch[i];
      // Named by position, "0", "1" and so on, so files with equal names from different folders do
      // not collide.
      const std::string backup = path::Join({backupDir, std::to_string(i)});
      if (v.op == "write") {
        struct stat st {};
        // A new file is noted before it is written and a replaced one right after its original is
        // moved away, so a write that then fails is undone as well.
        if (::stat(v.path.c_str(), &st) != 0) {
          done.push_back({v.path, "", true});
        } else {
          if (::rename(v.path.c_str(), backup.c_str()) != 0) return Fail(Error::System("rename", v.path, errno));
          done.push_back({v.path, backup, false});
        }
        if (auto st2 = writeCanvasConnectorAtomicFile(v.path, v.source->Content, 0644); !st2) return st2;
      } else if (v.op == "delete") {
        // A delete only moves the file to the backup folder; its content goes when that folder is
        // removed at the end.
        if (::rename(v.path.c_str(), backup.c_str()) != 0) return Fail(Error::System("rename", v.path, errno));
        done.push_back({v.path, backup, false});
      } else {
        struct stat st {};
        // rename would replace an existing file, so a taken destination is refused first, which
        // also rolls back the earlier steps.
        if (::stat(v.destination.c_str(), &st) == 0) return Fail("move destination 已存在");
        if (auto st2 = MkdirAll(path::Dir(v.destination), 0755); !st2) return st2;
        if (::rename(v.path.c_str(), v.destination.c_str()) != 0) return Fail(Error::System("rename", v.path, errno));
        done.push_back({v.path, v.destination, false});
      }
    }
    return Ok();
  };
  Status applied = apply();
  if (!applied) {
    // Undone newest first. After creating a and deleting b, a failure in step three renames backup
    // "1" to b and then unlinks a. Errors are ignored so that the remaining steps are still tried.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->created) {
        (void)::unlink(it->original.c_str());
        continue;
      }
      (void)MkdirAll(path::Dir(it->original), 0755);
      (void)::rename(it->backup.c_str(), it->original.c_str());
    }
  }
  // Must come after the rollback, which takes the originals from this folder. On success it
  // discards the replaced and deleted files.
  removeTree(backupDir);
  if (!applied) return Fail(applied.error());
  return ordered_json{{"ok", true}, {"projectDirectory", ws->relativePath}, {"applied", batch.size()}};
}

// Copies one file of the Canvas, or a media manifest with the files it lists, into a single folder
// of the workspace. If any copy fails, those already made are removed.
Result<ordered_json> remotionAssetImport(const CanvasConnectorToolCallContext& project, std::string_view directory,
                                         std::string_view sourcePath, std::string_view destinationDirectory) {
  auto ws = remotionWorkspace(project, directory);
  if (!ws) return Fail(ws.error());
  auto source = canvasConnectorProjectPath(project, false, sourcePath);
  if (!source) return Fail(source.error());
  struct stat st {};
  if (::stat(source->absolutePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail("sourcePath 必须是当前 Canvas 内的文件");
  }
  const std::string sourceName = path::Base(source->absolutePath);
  std::string destination = TrimSpace(destinationDirectory);
  if (destination.empty()) {
    const std::string ext = remotionProjectExtensionOf(sourceName);
    // "intro.mp4" goes to "public/assets/intro" by default; ".env" has no stem and goes straight
    // to "public/assets".
    const std::string stem = sourceName.substr(0, sourceName.size() - ext.size());
    destination = stem.empty() ? "public/assets" : "public/assets/" + stem;
  }
  // The cleaned form is kept because the reported path and the public path below are built from
  // it.
  auto cleanDest = canvas_tools::normalizeCanvasRelativePath(destination);
  if (!cleanDest) return Fail(cleanDest.error());
  auto destAbs = joinInside(project, ws->absolutePath, *cleanDest);
  if (!destAbs) return Fail(destAbs.error());
  const canvasConnectorProjectFile destFolder{path::Join({ws->relativePath, *cleanDest}), *destAbs};
  auto made = openCanvasConnectorProjectFolder(project, destFolder, true);
  if (!made) return Fail(made.error());
  // The root with its links resolved, which bounds the opening of each source below; if it cannot
  // be resolved, the trimmed setting is used.
  auto realRoot = path::EvalSymlinks(TrimSpace(project.ProjectRoot));
  const std::string canvasRoot = realRoot ? *realRoot : TrimSpace(project.ProjectRoot);

  std::string kind = "asset";
  std::vector<std::string> files;
  if (ToLower(remotionProjectExtensionOf(sourceName)) == ".json") {
    // A .json file that cannot be read, is not an object or has another schema is no error: it is
    // imported as a plain asset.
    if (auto manifest = ReadJSONFile(source->absolutePath);
        manifest && manifest->is_object() && manifest->value("schema", json()) == "quarnel.media.v1") {
      kind = "quarnel.media.v1";
      for (const char* group : {"audio", "captions"}) {
        auto g = manifest->find(group);
        if (g == manifest->end() || !g->is_object()) continue;
        auto list = g->find("files");
        if (list == g->end() || !list->is_array()) continue;
        for (const auto& f : *list) {
          // Entries without a text path are passed over; paths that are present are checked in the
          // copy loop like sourcePath itself.
          if (f.is_object() && f.contains("path") && f["path"].is_string()) files.push_back(f["path"].get<std::string>());
        }
      }
    }
  }
  // The source comes last, so a manifest appears only after the files it lists have been copied.
  files.push_back(source->relativePath);

  // The public path drops the leading "public": "public/assets/intro" with voice.mp3 gives
  // "/assets/intro/voice.mp3", and "public" alone gives "/voice.mp3".
  std::string publicDir = *cleanDest;
  if (publicDir.starts_with("public/")) publicDir = publicDir.substr(7);
  else if (publicDir == "public") publicDir.clear();
  std::vector<std::string> copies;
  ordered_json imported = ordered_json::array();
  auto run = [&]() -> Status {
    for (const auto& rel : files) {
      auto file = canvasConnectorProjectPath(project, false, rel);
      if (!file) return Fail(file.error());
      // Only the base name is kept, so listed files from different folders land side by side. If
      // two share a name, the second finds the first one's copy, and the whole import fails and is
      // undone.
      const std::string name = path::Base(file->absolutePath);
      const std::string target = path::Join({*destAbs, name});
      auto there = existsNoFollow(target);
      if (!there) return Fail(there.error());
      if (*there) {
        return Fail(remotionError(
            "HASH_PRECONDITION_REQUIRED",
            "导入目标已存在；请改用新的 destinationDirectory，或通过 project_apply 携带 expectedSha256 更新", false));
      }
      // The source and the destination folder are opened inside the Canvas project, and the
      // copy acts on those descriptors.
      auto in = OpenRegularFile(file->absolutePath, canvasRoot);
      if (!in) return Fail(in.error());
      // Opened anew for each file, because copyInto takes ownership of the folder's descriptor.
      auto folder = openCanvasConnectorProjectFolder(project, destFolder, true);
      if (!folder) return Fail(folder.error());
      if (auto s = copyInto(in->get(), file->absolutePath, std::move(folder->fd), *destAbs, name); !s) return s;
      copies.push_back(target);
      imported.push_back({{"source", file->relativePath},
                          {"path", path::Join({ws->relativePath, *cleanDest, name})},
                          {"publicPath", "/" + (publicDir.empty() ? name : publicDir + "/" + name)}});
    }
    return Ok();
  };
  if (auto s = run(); !s) {
    // `copies` holds only targets this call published, so a file that was already there is not
    // removed.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) (void)::unlink(it->c_str());
    return Fail(s.error());
  }
  return ordered_json{
      {"ok", true}, {"kind", kind}, {"projectDirectory", ws->relativePath}, {"imported", imported}};
}

}  // namespace quarnel::connectors
