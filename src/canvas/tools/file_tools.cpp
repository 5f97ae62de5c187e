// The file tools an AI client changes or inspects single files and folders with: write a text
// or binary file, read a binary file, make a folder, delete, copy, move and change permission
// bits. Each runs one pass of the file-operation sequence: the preparation under the service
// lock, the root lock for the disk step, and the commit that persists and announces a change
// under the canvas root. Every disk step goes through folder handles opened from the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/file_tools.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas/workspace/beneath_write.h"
#include "canvas/workspace/import.h"
#include "canvas/workspace/interface_files.h"
#include "canvas/workspace/web_backup.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas {

namespace {

// The inline read of a binary file: the default limit, and the largest limit a caller may ask
// for (the largest payload the tools accept), so a huge file is never read whole into memory.
constexpr int64_t kDefaultInlineReadBytes = 16777216;
constexpr int64_t kMaxInlineReadBytes = 209715200;
constexpr const char* kInlineReadHint =
    "文件超过默认内联上限。可以提高 maxBytes，或优先使用 get_current_image_asset / get_selected_region_asset "
    "读取图片画布内容。";

// A prepared root and its lock, held until the call ends on every path.
struct rootPass {
  canvas_tools::canvasFilesystemRoot root;
  std::unique_ptr<canvasProjectLock> lock;
};

// The alias, the preparation at `level` for the tool, and nothing taken yet.
Result<rootPass> prepareRoot(CanvasService& service, std::string_view canvasID, std::string_view rootAlias,
                             const std::vector<std::string>& paths, std::string_view tool) {
  const std::string alias = canvas_tools::canvasRequestedRootAlias(rootAlias, paths);
  auto root = service.prepareCanvasFilesystemRoot(canvasID, alias, 3, tool);
  if (!root) return Fail(root.error());
  return rootPass{std::move(*root), nullptr};
}

// Takes the root lock (shared by readers) and checks again under it.
Status lockRoot(CanvasService& service, rootPass& pass, int level, std::string_view tool, bool shared = false) {
  pass.lock = service.canvasFilesystemRootLock(pass.root);
  if (shared) {
    pass.lock->LockShared();
  } else {
    pass.lock->Lock();
  }
  return service.recheckCanvasFilesystemRoot(level, tool, pass.root);
}

// The whole frame up to path resolution and the chat guard: prepare, lock, re-check, resolve
// every path in order and ask the guard about those it checks.
struct changePass {
  rootPass pass;
  std::vector<canvas_tools::canvasResolvedPath> paths;
};

Result<changePass> beginChange(CanvasService& service, std::string_view canvasID, std::string_view rootAlias,
                               const std::vector<std::string>& paths, std::string_view tool,
                               const std::vector<bool>& guarded) {
  auto prepared = prepareRoot(service, canvasID, rootAlias, paths, tool);
  if (!prepared) return Fail(prepared.error());
  changePass out{std::move(*prepared), {}};
  if (auto st = lockRoot(service, out.pass, 3, tool); !st) return Fail(st.error());
  for (const auto& p : paths) {
    auto resolved = service.resolveCanvasProjectPathLocked(p, out.pass.root.Project);
    if (!resolved) return Fail(resolved.error());
    out.paths.push_back(std::move(*resolved));
  }
  std::vector<std::string> checked;
  for (size_t i = 0; i < out.paths.size(); ++i) {
    if (i < guarded.size() && guarded[i]) checked.push_back(out.paths[i].relativePath);
  }
  if (auto st = ensureWeChatCanvasMutationAllowed(out.pass.root.RootAlias, checked, out.pass.root.Project); !st) {
    return Fail(st.error());
  }
  return out;
}

bool entryExists(const std::string& absolute, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(absolute.c_str(), st != nullptr ? st : &local) == 0;
}

json baseResult(const canvas_tools::canvasFilesystemRoot& root, const CanvasProject& committed) {
  return json{{"canvasId", committed.id.empty() ? root.Project.id : committed.id}, {"rootAlias", root.RootAlias}};
}

// Sets the nine permission bits of the entry at `relativePath` (a final link followed). The
// entry is opened from its folder's handle and must still lie inside the root once opened, so
// a link swapped in after the checks cannot carry the change outside.
Status chmodInsideRoot(const canvas_tools::canvasFilesystemRoot& root, const std::string& relativePath,
                       const std::string& display, mode_t bits) {
  auto parent = canvas_tools::openCanvasProjectParent(root.RootPath, relativePath, false, display);
  if (!parent) return Fail(parent.error());
  UniqueFD fd(::openat(parent->dir.fd.get(), parent->name.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("chmod", display, errno));
  auto real = DescriptorPath(fd.get());
  if (!real) return Fail(real.error());
  if (!PathInsideRoot(parent->realRoot, *real)) {
    return Fail(canvas_tools::newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false,
                                                display));
  }
  // A descriptor opened with O_PATH takes no fchmod; its /proc link names exactly that file.
  const std::string procPath = fmt::format("/proc/self/fd/{}", fd.get());
  if (::chmod(procPath.c_str(), bits & 0777) != 0) return Fail(Error::System("chmod", display, errno));
  return Ok();
}

// From this size a written text's digest is taken on a thread of its own, beside the file's
// and the state's writes (a 50 MB text takes about 25 ms to hash).
constexpr size_t kHashBesideWritesBytes = 1 << 20;

}  // namespace

CanvasFileTools::CanvasFileTools(CanvasService& canvas) : canvas_(canvas) {}

// ---- write_canvas_file ----

Result<json> CanvasFileTools::writeCanvasFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                  std::string_view path, std::string content,
                                                  std::optional<bool> overwrite, std::optional<bool> createParentDirs) {
  constexpr std::string_view tool = "write_canvas_file";
  auto begun = beginChange(canvas_, canvasID, rootAlias, {std::string(path)}, tool, {true});
  if (!begun) return Fail(begun.error());
  const auto& root = begun->pass.root;
  const auto& target = begun->paths[0];
  // The text becomes the workspace's shared value as it is: the snapshots and the state file
  // refer to it, none copies it.
  const canvasSharedText text(std::move(content));
  const std::string_view bytes = text.view();

  struct stat st {};
  const bool existed = entryExists(target.absolutePath, &st);
  if (existed && !overwrite.value_or(true)) return Fail("目标文件已存在");
  // Only a regular file has content to keep; reading anything else could block (a FIFO).
  const bool backedUp = existed && S_ISREG(st.st_mode) && root.RootAlias == "canvas" && root.Project.kind == "web";
  // A file that is kept as a backup is replaced by a new one (same bits) rather than written
  // over where that ends alike, so the old file itself can be the backup, with nothing copied.
  const bool byRename = backedUp && canvasReplaceByRename(st);
  if (backedUp) {
    auto dir = canvas_.directories().projectDirOfRecord(root.Project);
    if (!dir) return Fail(dir.error());
    if (auto backup = backupProjectFile(path::Join({*dir, "versions"}), root.Project.rootPath, target.relativePath,
                                        byRename);
        !backup) {
      return Fail(backup.error());
    }
  }
  // A large text is hashed beside its writes (the answer names its digest); the future is
  // declared after the text, so every return waits for the hash before the text goes.
  std::future<std::string> hashing;
  if (bytes.size() >= kHashBesideWritesBytes) {
    try {
      hashing = std::async(std::launch::async, [bytes] { return SHA256Hex(bytes); });
    } catch (const std::system_error&) {
      // No thread to spare: the answer hashes the text itself.
    }
  }
  if (auto written = byRename ? replaceCanvasFileBeneath(root.RootPath, target.relativePath, bytes, st.st_mode & 0777)
                              : canvas_tools::writeCanvasBytes(root.RootPath, target.absolutePath, bytes,
                                                               createParentDirs.value_or(true), 0644);
      !written) {
    return Fail(written.error());
  }
  const std::string rel = target.relativePath;
  const int64_t size = static_cast<int64_t>(bytes.size());
  auto committed = canvas_.commitCanvasRootMutation(
      tool,
      [&](CanvasProject project) {
        if (canvasTextFileAllowed(rel)) project.workspace.html[rel] = text;
        return project;
      },
      root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["path"] = rel;
  out["size"] = size;
  out["sha256"] = hashing.valid() ? hashing.get() : SHA256Hex(bytes);
  out["created"] = !existed;
  out["overwritten"] = existed;
  return out;
}

// ---- write_canvas_binary_file ----

Result<json> CanvasFileTools::writeCanvasBinaryFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                        std::string_view path, std::string_view base64,
                                                        std::optional<bool> overwrite,
                                                        std::optional<bool> createParentDirs,
                                                        std::optional<int64_t> mode) {
  constexpr std::string_view tool = "write_canvas_binary_file";
  auto prepared = prepareRoot(canvas_, canvasID, rootAlias, {std::string(path)}, tool);
  if (!prepared) return Fail(prepared.error());
  // Decoded before the root lock: a large payload never holds up the project's other calls.
  auto bytes = canvas_tools::canvasDecodeBinaryPayload(base64);
  if (!bytes) return Fail(bytes.error());

  rootPass pass = std::move(*prepared);
  if (auto st = lockRoot(canvas_, pass, 3, tool); !st) return Fail(st.error());
  const auto& root = pass.root;
  auto target = canvas_.resolveCanvasProjectPathLocked(path, root.Project);
  if (!target) return Fail(target.error());
  if (auto st = ensureWeChatCanvasMutationAllowed(root.RootAlias, {target->relativePath}, root.Project); !st) {
    return Fail(st.error());
  }
  if (entryExists(target->absolutePath) && !overwrite.value_or(true)) return Fail("目标文件已存在");
  const int64_t given = mode.value_or(0);
  const mode_t bits = given > 0 ? static_cast<mode_t>(given & 0777) : 0644;
  if (auto written = canvas_tools::writeCanvasBytes(root.RootPath, target->absolutePath, *bytes,
                                                    createParentDirs.value_or(true), bits);
      !written) {
    return Fail(written.error());
  }
  if (given > 0) {
    if (auto st = chmodInsideRoot(root, target->relativePath, target->relativePath, bits); !st) return Fail(st.error());
  }
  auto committed = canvas_.commitCanvasRootMutation(tool, nullptr, root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["path"] = target->relativePath;
  out["size"] = static_cast<int64_t>(bytes->size());
  out["sha256"] = SHA256Hex(*bytes);
  out["mode"] = static_cast<int64_t>(bits);
  out["mimeType"] = canvas_tools::canvasMimeTypeByPath(target->relativePath);
  return out;
}

// ---- read_canvas_binary_file ----

Result<json> CanvasFileTools::readCanvasBinaryFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                       std::string_view path, bool includeBase64, int64_t maxBytes) {
  constexpr std::string_view tool = "read_canvas_binary_file";
  auto prepared = canvas_.prepareCanvasReadPath(canvasID, rootAlias, path, false, tool);
  if (!prepared) return Fail(prepared.error());
  rootPass pass{std::move(prepared->first), nullptr};
  const std::string relative = std::move(prepared->second);
  if (auto st = lockRoot(canvas_, pass, 0, tool, true); !st) return Fail(st.error());
  const auto& root = pass.root;
  const std::string shown = TrimSpace(path);
  auto readError = [&](const Error& err) { return canvas_tools::canvasAliasReadError(shown, err, root); };

  auto target = canvas_.resolveCanvasProjectPathLocked(relative, root.Project);
  if (!target) return Fail(readError(target.error()));
  struct stat st {};
  if (::stat(target->absolutePath.c_str(), &st) != 0) {
    return Fail(readError(Error::System("stat", target->absolutePath, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail("目标路径是目录，不能按二进制文件读取");
  // Opened from its folder's handle without blocking (a FIFO or device fails at once) and
  // still inside the root once opened.
  auto parent = canvas_tools::openCanvasProjectParent(root.RootPath, target->relativePath, false, shown);
  if (!parent) return Fail(readError(parent.error()));
  auto file = OpenRegularFileAt(parent->dir.fd.get(), parent->name, target->absolutePath, parent->realRoot);
  if (!file) return Fail(readError(canvas_tools::canvasContainmentError(file.error(), shown)));
  auto digest = fdSHA256(file->get(), target->absolutePath);
  if (!digest) return Fail(readError(digest.error()));

  json out = json{{"canvasId", root.Project.id}, {"rootAlias", root.RootAlias}};
  out["path"] = target->relativePath;
  out["size"] = digest->size;
  out["sha256"] = digest->hex;
  out["mimeType"] = canvas_tools::canvasMimeTypeByPath(target->relativePath);
  if (!includeBase64) return out;
  const int64_t limit = std::min(maxBytes >= 1 ? maxBytes : kDefaultInlineReadBytes, kMaxInlineReadBytes);
  if (digest->size > limit) {
    out["base64Omitted"] = true;
    out["maxBytes"] = limit;
    out["hint"] = kInlineReadHint;
    return out;
  }
  if (::lseek(file->get(), 0, SEEK_SET) < 0) {
    return Fail(readError(Error::System("seek", target->absolutePath, errno)));
  }
  auto content = canvas_tools::readDescriptorWithinLimit(file->get(), target->absolutePath, limit);
  if (!content) return Fail(readError(content.error()));
  if (!*content) {
    // The file grew past the limit after it was hashed.
    out["base64Omitted"] = true;
    out["maxBytes"] = limit;
    out["hint"] = kInlineReadHint;
    return out;
  }
  out["base64"] = Base64Encode(**content);
  return out;
}

// ---- mkdir_canvas ----

Result<json> CanvasFileTools::mkdirCanvasTool(std::string_view canvasID, std::string_view rootAlias,
                                              std::string_view path, std::optional<bool> recursive) {
  constexpr std::string_view tool = "mkdir_canvas";
  auto prepared = prepareRoot(canvas_, canvasID, rootAlias, {std::string(path)}, tool);
  if (!prepared) return Fail(prepared.error());
  rootPass pass = std::move(*prepared);
  if (auto st = lockRoot(canvas_, pass, 3, tool); !st) return Fail(st.error());
  const auto& root = pass.root;
  auto target = canvas_.resolveCanvasProjectPathLocked(path, root.Project);
  if (!target) return Fail(target.error());
  const std::string word = canvasChatPlatformWord(root.Project.projectType);
  if (!word.empty() && root.RootAlias == "canvas") {
    return Fail(canvas_tools::newCanvasMCPError(
        "WRITE_NOT_ALLOWED", word + "画布不允许 AI 创建目录，只能更新 analysis.html", false, target->relativePath));
  }
  if (auto st = ensureWeChatCanvasMutationAllowed(root.RootAlias, {target->relativePath}, root.Project); !st) {
    return Fail(st.error());
  }
  if (auto made = canvas_tools::makeCanvasProjectFolder(root.RootPath, target->relativePath,
                                                         recursive.value_or(true), target->relativePath);
      !made) {
    return Fail(made.error());
  }
  auto committed = canvas_.commitCanvasRootMutation(tool, nullptr, root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["path"] = target->relativePath;
  out["created"] = true;
  return out;
}

// ---- delete_canvas_file ----

Result<json> CanvasFileTools::deleteCanvasFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                   std::string_view path, std::optional<bool> recursive) {
  constexpr std::string_view tool = "delete_canvas_file";
  auto begun = beginChange(canvas_, canvasID, rootAlias, {std::string(path)}, tool, {true});
  if (!begun) return Fail(begun.error());
  const auto& root = begun->pass.root;
  const auto& target = begun->paths[0];
  // From the parent's handle, links removed as links, inside a folder too: a delete never
  // reaches outside the root, also not through a folder swapped for a link meanwhile.
  const std::string_view folderRefusal = recursive.value_or(false) ? "" : "删除目录时必须显式传入 recursive=true";
  if (auto removed = removeProjectPathBeneath(root.RootPath, target.relativePath, target.absolutePath, folderRefusal);
      !removed) {
    return Fail(removed.error());
  }
  const std::string rel = target.relativePath;
  auto committed = canvas_.commitCanvasRootMutation(
      tool, [&](CanvasProject project) { return deleteCanvasWorkspacePath(rel, std::move(project)); }, root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["path"] = rel;
  out["deleted"] = true;
  return out;
}

// ---- copy_canvas_file ----

Result<json> CanvasFileTools::copyCanvasFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                 std::string_view from, std::string_view to,
                                                 std::optional<bool> overwrite, std::optional<bool> createParentDirs) {
  constexpr std::string_view tool = "copy_canvas_file";
  auto begun = beginChange(canvas_, canvasID, rootAlias, {std::string(from), std::string(to)}, tool, {false, true});
  if (!begun) return Fail(begun.error());
  const auto& root = begun->pass.root;
  const auto& source = begun->paths[0];
  const auto& destination = begun->paths[1];
  auto copied = canvas_tools::copyCanvasPath(root.RootPath, source.absolutePath, destination.absolutePath,
                                             createParentDirs.value_or(true), overwrite.value_or(true));
  if (!copied.ok()) return Fail(copied.error);
  auto committed = canvas_.commitCanvasRootMutation(tool, nullptr, root);
  if (!committed) return Fail(committed.error());
  // The copy's digest, read through its folder's handle: never a file the name leads to
  // outside the root.
  std::string digest;
  if (auto parent = canvas_tools::openCanvasProjectParent(root.RootPath, destination.relativePath, false,
                                                          destination.relativePath)) {
    UniqueFD copy(::openat(parent->dir.fd.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (copy.ok() && ::fstat(copy.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto hashed = fdSHA256(copy.get(), destination.absolutePath)) digest = hashed->hex;
    }
  }
  json out = baseResult(root, *committed);
  out["from"] = source.relativePath;
  out["to"] = destination.relativePath;
  out["size"] = copied.bytes;
  out["sha256"] = digest;
  return out;
}

// ---- move_canvas_file ----

Result<json> CanvasFileTools::moveCanvasFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                 std::string_view from, std::string_view to,
                                                 std::optional<bool> overwrite, std::optional<bool> createParentDirs) {
  constexpr std::string_view tool = "move_canvas_file";
  auto begun = beginChange(canvas_, canvasID, rootAlias, {std::string(from), std::string(to)}, tool, {true, true});
  if (!begun) return Fail(begun.error());
  const auto& root = begun->pass.root;
  const auto& source = begun->paths[0];
  const auto& destination = begun->paths[1];
  const bool replace = overwrite.value_or(true);
  if (!replace && entryExists(destination.absolutePath)) return Fail("目标路径已存在");
  // Both ends are renamed from their folders' handles, so neither can be redirected by a
  // folder swapped for a link.
  auto fromParent = canvas_tools::openCanvasProjectParent(root.RootPath, source.relativePath, false,
                                                          source.relativePath);
  if (!fromParent) return Fail(fromParent.error());
  auto toParent = canvas_tools::openCanvasProjectParent(root.RootPath, destination.relativePath,
                                                        createParentDirs.value_or(true), destination.relativePath);
  if (!toParent) return Fail(toParent.error());
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(fromParent->dir.fd.get(), fromParent->name.c_str(), toParent->dir.fd.get(),
                  toParent->name.c_str(), flags) != 0) {
    if (errno == EEXIST) return Fail("目标路径已存在");
    return Fail(Error::System("rename", source.absolutePath + " " + destination.absolutePath, errno));
  }
  const std::string fromRel = source.relativePath;
  const std::string toRel = destination.relativePath;
  auto committed = canvas_.commitCanvasRootMutation(
      tool, [&](CanvasProject project) { return renameCanvasWorkspacePath(fromRel, toRel, std::move(project)); },
      root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["from"] = fromRel;
  out["to"] = toRel;
  out["moved"] = true;
  return out;
}

// ---- chmod_canvas_file ----

Result<json> CanvasFileTools::chmodCanvasFileTool(std::string_view canvasID, std::string_view rootAlias,
                                                  std::string_view path, int64_t mode) {
  constexpr std::string_view tool = "chmod_canvas_file";
  auto begun = beginChange(canvas_, canvasID, rootAlias, {std::string(path)}, tool, {true});
  if (!begun) return Fail(begun.error());
  const auto& root = begun->pass.root;
  const auto& target = begun->paths[0];
  if (mode <= 0) return Fail("mode 不能为空");
  // The number's nine permission bits; set-id and sticky bits are never applied.
  if (auto st = chmodInsideRoot(root, target.relativePath, target.relativePath, static_cast<mode_t>(mode & 0777));
      !st) {
    return Fail(st.error());
  }
  auto committed = canvas_.commitCanvasRootMutation(tool, nullptr, root);
  if (!committed) return Fail(committed.error());
  json out = baseResult(root, *committed);
  out["path"] = target.relativePath;
  out["mode"] = mode;
  return out;
}

}  // namespace quarnel::canvas
