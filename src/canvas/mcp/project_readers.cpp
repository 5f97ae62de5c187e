// The project readers of the Canvas tools: the current project's summary, one page of a
// folder, one whole text file and a batch of text files, inside the project or, with Full
// Access, under the home or host root.
//
// Files are opened without blocking and must be regular files whose real path, once opened,
// still lies inside the root: these reads run outside any sandbox, at every permission level,
// while a command or process of the agent may swap a folder for a link or put a FIFO where a
// file was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/config.h"
#include "canvas/mcp/work_context.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas/workspace/dir_reader.h"
#include "canvas/workspace/entries.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/pending_counts.h"
#include "canvas_tools/readpath.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace {

constexpr int64_t kWholeFileLimit = 1048576;
constexpr size_t kBatchFileLimit = 10;
constexpr int64_t kBatchByteLimit = 3145728;

constexpr const char* kPagingMessage =
    "整份文本响应超过限制。请使用 read_canvas_text_range，或 read_canvas_file(path, maxBytes=65536, "
    "offset=0)；后续使用返回的 canvasId、nextOffset、revision，直到 eof=true。";
constexpr const char* kNotTextProject = "当前画布不是文本项目，请使用图片或二进制读取工具";

Error mcpError(std::string_view code, std::string_view message, std::string_view failedPath = {}) {
  return canvas_tools::newCanvasMCPError(code, message, false, failedPath);
}

Error tooLarge(std::string_view failedPath) { return mcpError("RESPONSE_TOO_LARGE", kPagingMessage, failedPath); }

// An open that found something other than a regular file (a folder, FIFO, socket or device).
bool notRegularFile(const Error& err) {
  return err.HasErrno(EISDIR) || err.HasErrno(ENXIO) || HasSuffix(err.text(), ": not a regular file");
}

// The content of an opened regular file, at most `limit` bytes (nullopt: larger).
Result<std::optional<std::string>> readOpenedWithinLimit(int fd, const std::string& displayPath, int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", displayPath, errno));
  if (st.st_size > limit) return std::optional<std::string>{};
  return canvas_tools::readDescriptorWithinLimit(fd, displayPath, limit);
}

json treeNode(const std::string& path, const std::string& name, bool dir, const std::string& parent) {
  json node = {{"path", path}, {"name", name}, {"kind", dir ? "dir" : "file"}};
  if (!parent.empty()) node["parent"] = parent;
  return node;
}

struct listedEntry {
  std::string name;
  bool dir = false;
};

void sortEntries(std::vector<listedEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const listedEntry& a, const listedEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return ToLower(a.name) < ToLower(b.name);
  });
}

int64_t pageLimit(int64_t limit) { return limit < 1 ? kCanvasEntriesDefaultLimit : std::min<int64_t>(limit, kCanvasEntriesMaxLimit); }

}  // namespace

// ---- get_current_canvas ----

namespace {

json currentCanvasRecord(const CanvasProject& project, const CanvasPreviewStatus& preview, int permissionLevel) {
  const int level = mcp::normalizeCanvasPermissionLevel(permissionLevel);
  const char* scope = level == 1   ? "current_canvas_project_read_only"
                      : level == 6 ? "current_user_host_full_access"
                                   : "current_canvas_workspace_write";
  return json{{"id", project.id},
              {"name", project.name},
              {"kind", project.kind},
              {"projectType", project.projectType},
              {"rootPath", "./"},
              {"entryFile", project.entryFile},
              {"preview", json(preview)},
              {"pendingPatchCount", canvas_tools::canvasPendingPatchCount(project.pendingPatchProposals)},
              {"pendingImageCount", canvas_tools::canvasPendingImageEditCount(project.pendingImageProposals)},
              {"pendingResultCount", canvas_tools::canvasPendingResultCount(project.pendingResultProposals)},
              {"versionHistoryCount", project.versionHistory.size()},
              {"lastOpenedAt", project.lastOpenedAt},
              {"updatedAt", project.updatedAt},
              {"normalizedAccessScope", scope},
              {"permissionProfile", canvasPermissionProfile(permissionLevel)}};
}

}  // namespace

Result<json> canvasToolOperations::getCurrentCanvasToolOutput(CanvasService& s) {
  canvasProjectSnapshotPtr cached;
  int level = 0;
  {
    // A read when the current project is cached and its stored preview is still what it shows.
    std::shared_lock lock(s.mu_);
    if (auto peeked = s.peekMCPTargetLocked(""); peeked && *peeked) {
      const CanvasProject& project = *(*peeked)->project;
      if (auto status = s.previews().peekPreviewStatusLocked(project); status && sameCanvasPreviewStatus(*status, project.preview)) {
        cached = (*peeked)->project;
        level = s.config_.PermissionLevel;
      }
    }
  }
  if (cached) return currentCanvasRecord(*cached, cached->preview, level);
  // Loading the project, storing a new preview or starting its server: the write lock.
  std::unique_lock lock(s.mu_);
  return getCurrentCanvasToolOutputLocked(s);
}

Result<json> canvasToolOperations::getCurrentCanvasToolOutputLocked(CanvasService& s) {
  auto current = s.currentProjectLocked();
  if (!current) return Fail(current.error());
  const std::string id = current->id;
  CanvasPreviewStatus preview = s.previews().computePreviewStatusLocked(*current);
  s.storePreviewStatusLocked(id, preview);
  // The preview step may release the Canvas lock: the stored project is read again.
  if (auto it = s.projects_.find(id); it != s.projects_.end()) {
    return currentCanvasRecord(*it->second, preview, s.config_.PermissionLevel);
  }
  return currentCanvasRecord(*current, preview, s.config_.PermissionLevel);
}

// ---- get_canvas_file_tree ----

Result<json> canvasToolOperations::getCanvasFileTreeWithRootToolOutput(CanvasService& s, std::string_view canvasID, std::string_view rootAlias,
                                                                std::string_view path, int64_t offset, int64_t limit) {
  constexpr std::string_view tool = "get_canvas_file_tree";
  auto prepared = s.prepareCanvasReadPath(canvasID, rootAlias, path, true, tool);
  if (!prepared) return Fail(prepared.error());
  const canvas_tools::canvasFilesystemRoot root = std::move(prepared->first);
  const std::string relative = std::move(prepared->second);
  if (root.RootAlias == "canvas") return getCanvasFileTreeToolOutput(s, canvasID, relative, offset, limit);

  std::unique_ptr<canvasProjectLock> lock = s.canvasFilesystemRootLock(root);
  lock->LockShared();
  if (auto st = s.recheckCanvasFilesystemRoot(0, tool, root); !st) return Fail(st.error());
  auto readError = [&](const Error& err) { return canvas_tools::canvasAliasReadError(relative, err, root); };

  std::string dir = root.RootPath;
  if (!relative.empty()) {
    auto target = s.resolveCanvasProjectPathLocked(relative, root.Project);
    if (!target) return Fail(readError(target.error()));
    dir = target->absolutePath;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(mcpError("PATH_NOT_FOUND", "目录不存在", relative));
    return Fail(readError(Error::System("stat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(mcpError("PATH_NOT_FOUND", "目标路径不是目录", relative));

  canvasDirReader reader;
  if (auto opened = reader.Open(dir); !opened) return Fail(readError(opened.error()));
  // The folder as opened must still lie inside the root (it may have been swapped for a link
  // since it was resolved); its entries that are not links then lie inside too.
  const std::string realRoot = path::EvalSymlinks(root.RootPath).value_or(root.RootPath);
  auto real = DescriptorPath(reader.fd());
  if (!real) return Fail(readError(real.error()));
  if (!PathInsideRoot(realRoot, *real)) {
    return Fail(readError(mcpError("PATH_TRAVERSAL_BLOCKED", "符号链接指向允许范围之外", relative)));
  }

  limit = pageLimit(limit);
  if (offset < 0) offset = 0;
  std::vector<listedEntry> kept;
  int64_t eligible = 0;
  bool more = false;
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(readError(next.error()));
    if (!*next) break;
    struct stat est {};
    if (::fstatat(reader.fd(), (*next)->name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const bool isDir = S_ISDIR(est.st_mode);
    // Links and special files (pipes, sockets, devices) are not listed.
    if (!isDir && !S_ISREG(est.st_mode)) continue;
    ++eligible;
    if (eligible <= offset) continue;
    if (static_cast<int64_t>(kept.size()) >= limit) {
      more = true;
      break;
    }
    kept.push_back({(*next)->name, isDir});
  }
  sortEntries(kept);

  const int64_t effectiveOffset = !more && offset > eligible ? eligible : offset;
  const int64_t total = more ? offset + static_cast<int64_t>(kept.size()) + 1 : eligible;
  json files = json::array();
  json tree = json::array();
  for (const auto& e : kept) {
    const std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
    files.push_back(rel);
    tree.push_back(treeNode(rel, e.name, e.dir, relative));
  }
  const int64_t count = static_cast<int64_t>(kept.size());
  return json{{"canvasId", root.Project.id}, {"rootAlias", root.RootAlias},
              {"rootPath", "./"},            {"path", relative},
              {"files", std::move(files)},   {"tree", std::move(tree)},
              {"offset", effectiveOffset},   {"limit", limit},
              {"total", total},              {"hasMore", more},
              {"nextOffset", effectiveOffset + count}};
}

Result<json> canvasToolOperations::getCanvasFileTreeToolOutput(CanvasService& s, std::string_view canvasID, std::string_view normalizedPath,
                                                        int64_t offset, int64_t limit) {
  const auto clampInt = [](int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, -1, std::numeric_limits<int>::max()));
  };
  auto page = s.projectFiles().ListProjectEntries(canvasID, normalizedPath, clampInt(offset), clampInt(limit));
  if (!page) return Fail(page.error());
  auto project = s.projectSnapshot(page->canvasId);
  if (!project) return Fail(project.error());
  json selected = selectedCanvasSkillSummaries(**project);
  json files = json::array();
  json tree = json::array();
  for (const auto& item : page->items) {
    files.push_back(item.path);
    tree.push_back(treeNode(item.path, item.name, item.kind == "dir", page->path));
  }
  const int64_t count = static_cast<int64_t>(page->items.size());
  return json{{"canvasId", page->canvasId}, {"rootAlias", "canvas"},
              {"rootPath", "./"},           {"path", page->path},
              {"files", std::move(files)},  {"tree", std::move(tree)},
              {"offset", page->offset},     {"limit", page->limit},
              {"total", page->total},       {"hasMore", page->hasMore},
              {"nextOffset", page->offset + count}, {"selectedSkills", std::move(selected)}};
}

// ---- read_canvas_file ----

Result<json> canvasToolOperations::readCanvasFileWithRootToolOutput(CanvasService& s, std::string_view path, std::string_view canvasID,
                                                             std::string_view rootAlias) {
  constexpr std::string_view tool = "read_canvas_file";
  auto prepared = s.prepareCanvasReadPath(canvasID, rootAlias, path, false, tool);
  if (!prepared) return Fail(prepared.error());
  const canvas_tools::canvasFilesystemRoot root = std::move(prepared->first);
  const std::string relative = std::move(prepared->second);
  if (root.RootAlias == "canvas") return readCanvasFileToolOutput(s, relative, canvasID);

  std::unique_ptr<canvasProjectLock> lock = s.canvasFilesystemRootLock(root);
  lock->LockShared();
  if (auto st = s.recheckCanvasFilesystemRoot(0, tool, root); !st) return Fail(st.error());
  auto readError = [&](const Error& err) { return canvas_tools::canvasAliasReadError(relative, err, root); };
  auto target = s.resolveCanvasProjectPathLocked(relative, root.Project);
  if (!target) return Fail(readError(target.error()));
  struct stat st {};
  if (::stat(target->absolutePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(mcpError("PATH_NOT_FOUND", "文件不存在", relative));
    return Fail(readError(Error::System("stat", target->absolutePath, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(mcpError("BINARY_READ_REQUIRED", "目标路径是目录，不能按文本文件读取", relative));
  if (st.st_size > kWholeFileLimit) return Fail(tooLarge(relative));

  if (s.diskStepHook_) s.diskStepHook_(tool);
  const std::string realRoot = path::EvalSymlinks(root.RootPath).value_or(root.RootPath);
  auto file = OpenRegularFile(target->absolutePath, realRoot);
  if (!file) {
    if (file.error().IsNotExist()) return Fail(mcpError("PATH_NOT_FOUND", "文件不存在", relative));
    if (notRegularFile(file.error())) return Fail(mcpError("BINARY_READ_REQUIRED", "仅支持普通文本文件", relative));
    return Fail(readError(canvas_tools::canvasContainmentError(file.error(), relative)));
  }
  auto content = readOpenedWithinLimit(file->get(), target->absolutePath, kWholeFileLimit);
  if (!content) return Fail(readError(content.error()));
  if (!*content) return Fail(tooLarge(relative));
  const int64_t size = static_cast<int64_t>((*content)->size());
  return json{{"ok", true},       {"path", relative},   {"content", std::move(**content)},
              {"size", size},     {"canvasId", root.Project.id}, {"rootAlias", root.RootAlias}};
}

Result<json> canvasToolOperations::readCanvasFileToolOutput(CanvasService& s, std::string_view path, std::string_view canvasID) {
  constexpr std::string_view tool = "read_canvas_file";
  std::string relative;
  std::string root;
  // The project as the snapshot taken under the service lock (held for reading unless the
  // current project must be loaded); read here with no lock and no copy.
  auto target = s.mcpTargetSnapshot(canvasID);
  if (!target) return Fail(target.error());
  const CanvasProject& project = *target->project;
  if (project.kind != "web") return Fail(mcpError("BINARY_READ_REQUIRED", kNotTextProject, path));
  auto normalized = canvas_tools::normalizeCanvasRelativePath(path);
  if (!normalized) return Fail(canvas_tools::canvasMCPErrorFrom(normalized.error(), path));
  relative = std::move(*normalized);
  if (canvasProjectPathBelongsToSkill(relative, project)) {
    return Fail(mcpError("SKILL_REQUIRES_SEPARATE_READER",
                         "Skill 文件必须通过 read_selected_skills 或 read_skill_file 读取", relative));
  }
  root = TrimSpace(project.rootPath);
  if (root.empty()) {
    auto workspace = s.directories().projectWorkspaceDir(project.id);
    if (!workspace) return Fail(canvas_tools::canvasMCPErrorFrom(workspace.error(), relative));
    root = *workspace;
  }
  // The editor's text of a file not on disk (yet): kept in the snapshot, copied only if answered.
  const canvasSharedText* inMemory = nullptr;
  if (auto it = project.workspace.html.find(relative); it != project.workspace.html.end()) inMemory = &it->second;
  if (project.projectType == "react") {
    if (auto it = project.workspace.react.find(relative); it != project.workspace.react.end()) inMemory = &it->second;
  }
  const std::string projectID = TrimSpace(project.id);
  const bool implicit = target->implicit;

  // Readers share the project's lock: a write replaces a file whole, so a reader sees the old
  // or the new content, and work that must be alone on the folder still waits for the readers.
  canvasProjectLock lock(s, projectID);
  lock.LockShared();
  auto record = [&](std::string content) {
    const int64_t size = static_cast<int64_t>(content.size());
    return json{{"ok", true},     {"path", relative},       {"content", std::move(content)},
                {"size", size},   {"canvasId", projectID}, {"implicitCanvasId", implicit}};
  };
  auto joined = safeJoin(root, {relative});
  if (!joined) return Fail(canvas_tools::canvasMCPErrorFrom(joined.error(), relative));
  if (s.diskStepHook_) s.diskStepHook_(tool);
  // The kernel walks the path from the root's descriptor and refuses every way out of it, so
  // the file checked is the file read, with no look at each part of the path. Whatever this
  // refuses (a link leading out or dangling, a missing file, a folder, a FIFO) goes the way
  // of the path checks below, which tell the cases apart and word the answer.
  if (UniqueFD rootFD(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); rootFD.ok()) {
    if (auto file = OpenRegularFileBeneath(rootFD.get(), relative, *joined)) {
      auto content = readOpenedWithinLimit(file->get(), *joined, kWholeFileLimit);
      if (!content) return Fail(canvas_tools::canvasMCPErrorFrom(content.error(), relative));
      if (!*content) return Fail(tooLarge(relative));
      return record(std::move(**content));
    }
  }
  if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *joined); !st) {
    return Fail(canvas_tools::canvasMCPErrorFrom(st.error(), relative));
  }
  const std::string realRoot = path::EvalSymlinks(root).value_or(root);
  auto file = OpenRegularFile(*joined, realRoot);
  if (!file) {
    const Error& err = file.error();
    if (err.IsNotExist()) {
      if (inMemory) {
        if (static_cast<int64_t>(inMemory->size()) > kWholeFileLimit) return Fail(tooLarge(relative));
        return record(*inMemory);
      }
      return Fail(mcpError("PATH_NOT_FOUND", "文件不存在", relative));
    }
    if (notRegularFile(err)) return Fail(mcpError("BINARY_READ_REQUIRED", "仅支持普通文本文件", relative));
    return Fail(canvas_tools::canvasMCPErrorFrom(canvas_tools::canvasContainmentError(err, relative), relative));
  }
  auto content = readOpenedWithinLimit(file->get(), *joined, kWholeFileLimit);
  if (!content) return Fail(canvas_tools::canvasMCPErrorFrom(content.error(), relative));
  if (!*content) return Fail(tooLarge(relative));
  return record(std::move(**content));
}

// ---- read_selected_files ----

namespace {

// The batch over the distinct trimmed paths with one reader; the limits' messages differ by root.
Result<json> readBatch(const std::vector<std::string>& rawPaths, const std::function<Result<json>(const std::string&)>& read,
                       const char* countMessage, const char* bytesMessage) {
  const std::vector<std::string> paths = uniqueTrimmedStringsLocal(rawPaths);
  if (paths.size() > kBatchFileLimit) return Fail(mcpError("BATCH_FILE_LIMIT_EXCEEDED", countMessage));
  json files = json::object();
  int64_t succeeded = 0, failed = 0, bytes = 0;
  for (const auto& p : paths) {
    auto one = read(p);
    if (!one) {
      files[p] = json{{"ok", false},
                      {"errorCode", canvas_tools::canvasMCPErrorCode(one.error())},
                      {"message", canvas_tools::canvasMCPErrorMessage(one.error())}};
      ++failed;
      continue;
    }
    bytes += (*one)["size"].get<int64_t>();
    if (bytes > kBatchByteLimit) {
      return Fail(mcpError("BATCH_BYTE_LIMIT_EXCEEDED", bytesMessage, (*one)["path"].get<std::string>()));
    }
    files[p] = std::move(*one);
    ++succeeded;
  }
  return json{{"files", std::move(files)},
              {"summary",
               {{"requested", static_cast<int64_t>(paths.size())},
                {"succeeded", succeeded},
                {"failed", failed},
                {"bytes", bytes}}}};
}

}  // namespace

Result<json> canvasToolOperations::readSelectedFilesWithRootToolOutput(CanvasService& s, const std::vector<std::string>& paths,
                                                                std::string_view canvasID, std::string_view rootAlias) {
  if (canvas_tools::readpath::NormalizeAlias(rootAlias) == "canvas") return readSelectedFilesToolOutput(s, paths, canvasID);
  auto root = s.prepareCanvasFilesystemRoot(canvasID, rootAlias, 0, "read_selected_files");
  if (!root) return Fail(root.error());
  const std::string id = root->Project.id;
  const std::string alias = root->RootAlias;
  auto out = readBatch(
      paths, [&](const std::string& p) { return readCanvasFileWithRootToolOutput(s, p, id, alias); },
      "单批最多读取 10 个文本文件", "文本批量响应超过 3 MB 限制");
  if (!out) return out;
  (*out)["canvasId"] = id;
  (*out)["rootAlias"] = alias;
  return out;
}

Result<json> canvasToolOperations::readSelectedFilesToolOutput(CanvasService& s, const std::vector<std::string>& paths,
                                                        std::string_view canvasID) {
  std::string id;
  bool implicit = false;
  {
    auto target = s.mcpTargetSnapshot(canvasID);
    if (!target) return Fail(target.error());
    if (target->project->kind != "web") return Fail(mcpError("BINARY_READ_REQUIRED", kNotTextProject));
    id = target->project->id;
    implicit = target->implicit;
  }
  auto out = readBatch(
      paths, [&](const std::string& p) { return readCanvasFileToolOutput(s, p, id); }, "单批最多读取 10 个项目文本文件",
      "项目文本批量响应超过 3 MB 限制");
  if (!out) return out;
  (*out)["canvasId"] = id;
  (*out)["implicitCanvasId"] = implicit;
  return out;
}

}  // namespace quarnel::canvas
