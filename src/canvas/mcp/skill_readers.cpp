// The Skill readers of the Canvas tools: one file of a selected Skill, and the SKILL.md of
// every selected Skill in one batch. Both resolve the Skills and open the files under the
// Canvas lock, held for reading unless the current project must be loaded or the global Skills
// scanned, and read the contents from the descriptors after letting it go.
//
// A Skill file is opened without blocking, must be a regular file and, once opened, its real
// path must lie inside the Skill's folder: an agent's command may have swapped a folder of
// skills/ for a link since the checks, and a FIFO must not block under the Canvas lock.
#include <sys/stat.h>

#include <cerrno>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/path_containment.h"
#include "canvas_tools/relative_path.h"
#include "canvas_tools/skills.h"

namespace quarnel::canvas {

namespace {

constexpr int64_t kSkillFileLimit = 524288;
constexpr size_t kSkillBatchFiles = 5;
constexpr int64_t kSkillBatchBytes = 1048576;

Error skillError(std::string_view code, std::string_view message, std::string_view failedPath = {}) {
  return canvas_tools::newCanvasMCPError(code, message, false, failedPath);
}

std::string afterPrefix(const std::string& d, std::string_view prefix) { return d.substr(prefix.size()); }

}  // namespace

Result<std::string> canvasToolOperations::selectedSkillRootLocked(const CanvasService& s, const CanvasProject& project,
                                                           const CanvasProjectSkill& skill) {
  const std::string d = TrimSpace(skill.directory);
  const std::string scope = canvas_tools::normalizeCanvasSkillScope(skill.scope);
  const std::string globalBase = path::Join({s.rootDir(), canvas_tools::kCanvasGlobalSkillsFolder});
  const std::string projectBase = canvas_tools::canvasSkillRootPath(project.rootPath);
  const std::string globalPrefix = std::string(canvas_tools::kCanvasGlobalSkillPrefix) + "/";
  const std::string projectPrefix = std::string(canvas_tools::kCanvasProjectSkillPrefix) + "/";
  auto under = [](const std::string& base, const std::string& name) -> Result<std::string> {
    if (base.empty()) return Fail("项目目录不可用");
    return safeJoin(base, {name});
  };
  if (scope == "global" && HasPrefix(d, globalPrefix)) return under(globalBase, afterPrefix(d, globalPrefix));
  if (scope == "project" && HasPrefix(d, projectPrefix)) return under(projectBase, afterPrefix(d, projectPrefix));
  std::string name = canvas_tools::parseCanvasSkillID(skill.id).name;
  if (name.empty()) name = canvas_tools::sanitizeCanvasSkillName(skill.name);
  return under(scope == "global" ? globalBase : projectBase, name);
}

namespace {

// The Skill with the trimmed id in a fresh list: SKILL_NOT_SELECTED or SKILL_NOT_FOUND otherwise.
Result<CanvasProjectSkill> selectedSkillByID(const std::vector<CanvasProjectSkill>& skills, std::string_view skillID) {
  const std::string id = TrimSpace(skillID);
  for (const auto& skill : skills) {
    if (skill.id != id) continue;
    if (skill.selected) return skill;
    return Fail(skillError("SKILL_NOT_SELECTED", "该 Skill 未在当前 Canvas 中选中"));
  }
  return Fail(skillError("SKILL_NOT_FOUND", "未找到指定 Skill"));
}

// A Skill file past every check, its descriptor open; its content is read with no lock held.
struct openedSkillFile {
  UniqueFD file;
  std::string joined;    // for messages
  std::string relative;  // as answered
  std::string skillID;
};

}  // namespace

struct canvasToolOperations::skillReads {
  // Runs `read` on the target and its fresh Skill list under the Canvas lock: held for reading
  // when the target is cached and the global Skills are in their cache, else for writing (the
  // current project may be loaded, the global Skills scanned).
  template <class Read>
  static auto withSkillTarget(CanvasService& s, std::string_view canvasID, Read&& read)
      -> decltype(read(std::declval<const CanvasService::canvasMCPTarget&>(), std::vector<CanvasProjectSkill>())) {
    {
      std::shared_lock lock(s.mu_);
      auto peeked = s.peekMCPTargetLocked(canvasID);
      if (peeked && !*peeked) return Fail(peeked->error());
      if (peeked) {
        if (auto globals = s.skills().cachedGlobalSkillsLocked()) {
          return read(**peeked, s.skills().projectSkillsWithGlobals(*(*peeked)->project, std::move(*globals)));
        }
      }
    }
    std::unique_lock lock(s.mu_);
    auto target = s.currentMCPProjectLocked(canvasID);
    if (!target) return Fail(target.error());
    return read(*target, s.skills().scanProjectSkillsLocked(*target->project));
  }

  // The checks and the open run under the Canvas lock: a Skill install swaps whole Skill folders
  // under the lock held for writing, so the descriptor is of the old file or of the new one.
  static Result<openedSkillFile> openSelectedSkillFile(CanvasService& s, const CanvasProject& project,
                                                       const std::vector<CanvasProjectSkill>& skills,
                                                       std::string_view skillID, std::string_view rawPath) {
    auto skill = selectedSkillByID(skills, skillID);
    if (!skill) return Fail(skill.error());
    auto folder = canvasToolOperations::selectedSkillRootLocked(s, project, *skill);
    if (!folder) return Fail(skillError("SKILL_ACCESS_DENIED", "无法解析 Skill 根目录", rawPath));

    std::string given = TrimSpace(rawPath);
    if (given.empty()) given = "SKILL.md";
    auto normalized = canvas_tools::normalizeCanvasRelativePath(given);
    if (!normalized) {
      return Fail(skillError("SKILL_PATH_INVALID", canvas_tools::canvasMCPErrorMessage(normalized.error()), rawPath));
    }
    std::string relative = std::move(*normalized);
    auto joined = safeJoin(*folder, {relative});
    if (!joined) return Fail(skillError("SKILL_PATH_INVALID", "Skill 路径越界", rawPath));
    if (auto st = canvas_tools::ensureCanvasResolvedPathWithinRoot(*folder, *joined); !st) {
      return Fail(skillError("SKILL_ACCESS_DENIED", "Skill 符号链接指向允许范围之外", relative));
    }

    if (s.diskStepHook_) s.diskStepHook_("read_skill_file");
    const std::string realFolder = path::EvalSymlinks(*folder).value_or(*folder);
    auto file = OpenRegularFile(*joined, realFolder);
    if (!file) {
      const Error& err = file.error();
      if (err.IsNotExist()) return Fail(skillError("SKILL_NOT_FOUND", "Skill 文件不存在", relative));
      if (err.HasErrno(EISDIR)) return Fail(skillError("SKILL_PATH_INVALID", "Skill 路径指向目录", relative));
      if (err.HasCode(kPathOutsideRootCode)) {
        return Fail(skillError("SKILL_ACCESS_DENIED", "Skill 符号链接指向允许范围之外", relative));
      }
      if (err.HasErrno(ENXIO) || HasSuffix(err.text(), ": not a regular file")) {
        return Fail(skillError("SKILL_PATH_INVALID", "Skill 路径不是普通文件", relative));
      }
      return Fail(canvas_tools::canvasMCPErrorFrom(err, relative));
    }
    return openedSkillFile{std::move(*file), std::move(*joined), std::move(relative), skill->id};
  }
};

namespace {

// The record of one opened Skill file, read from its descriptor.
Result<json> readOpenedSkillFile(const openedSkillFile& f, const std::string& canvasID, bool implicit) {
  struct stat st {};
  if (::fstat(f.file.get(), &st) != 0) {
    return Fail(canvas_tools::canvasMCPErrorFrom(Error::System("stat", f.joined, errno), f.relative));
  }
  if (st.st_size > kSkillFileLimit) {
    return Fail(skillError("RESPONSE_TOO_LARGE", "Skill 文件超过 512 KB 限制", f.relative));
  }
  auto content = canvas_tools::readDescriptorWithinLimit(f.file.get(), f.joined, kSkillFileLimit);
  if (!content) return Fail(canvas_tools::canvasMCPErrorFrom(content.error(), f.relative));
  if (!*content) return Fail(skillError("RESPONSE_TOO_LARGE", "Skill 文件超过 512 KB 限制", f.relative));
  const int64_t size = static_cast<int64_t>((*content)->size());
  return json{{"ok", true},
              {"canvasId", canvasID},
              {"implicitCanvasId", implicit},
              {"skillId", f.skillID},
              {"path", f.relative},
              {"content", std::move(**content)},
              {"size", size},
              {"readOnly", true}};
}

}  // namespace

Result<json> canvasToolOperations::readSkillFileToolOutput(CanvasService& s, std::string_view canvasID,
                                                           std::string_view skillID, std::string_view rawPath) {
  struct opened {
    openedSkillFile file;
    std::string canvasID;
    bool implicit = false;
  };
  auto openFiles = [&](const CanvasService::canvasMCPTarget& target,
                       const std::vector<CanvasProjectSkill>& skills) -> Result<opened> {
    auto file = skillReads::openSelectedSkillFile(s, *target.project, skills, skillID, rawPath);
    if (!file) return Fail(file.error());
    return opened{std::move(*file), target.project->id, target.implicit};
  };
  auto found = skillReads::withSkillTarget(s, canvasID, openFiles);
  if (!found) return Fail(found.error());
  return readOpenedSkillFile(found->file, found->canvasID, found->implicit);
}

Result<json> canvasToolOperations::readSelectedSkillsToolOutput(CanvasService& s, std::string_view canvasID) {
  // Each selected Skill's entry file, opened under the lock (or the failure of its checks).
  struct opened {
    std::string canvasID;
    bool implicit = false;
    std::vector<std::pair<std::string, Result<openedSkillFile>>> files;  // by Skill id, in order
  };
  auto openFiles = [&](const CanvasService::canvasMCPTarget& target,
                       const std::vector<CanvasProjectSkill>& skills) -> Result<opened> {
    std::vector<const CanvasProjectSkill*> selected;
    for (const auto& skill : skills) {
      if (skill.selected) selected.push_back(&skill);
    }
    if (selected.size() > kSkillBatchFiles) {
      return Fail(skillError("BATCH_FILE_LIMIT_EXCEEDED", "单批最多读取 5 个 Skill 入口文件"));
    }
    opened out{target.project->id, target.implicit, {}};
    for (const CanvasProjectSkill* skill : selected) {
      out.files.emplace_back(skill->id, skillReads::openSelectedSkillFile(s, *target.project, skills, skill->id, ""));
    }
    return out;
  };
  auto found = skillReads::withSkillTarget(s, canvasID, openFiles);
  if (!found) return Fail(found.error());
  json files = json::object();
  int64_t succeeded = 0, failed = 0, bytes = 0;
  for (const auto& [skillID, file] : found->files) {
    // Each entry names the canvas by its id, as a read of that one file would.
    auto one = file ? readOpenedSkillFile(*file, found->canvasID, false) : Result<json>(Fail(file.error()));
    if (!one) {
      files[skillID] = json{{"ok", false},
                            {"errorCode", canvas_tools::canvasMCPErrorCode(one.error())},
                            {"message", canvas_tools::canvasMCPErrorMessage(one.error())}};
      ++failed;
      continue;
    }
    bytes += (*one)["size"].get<int64_t>();
    if (bytes > kSkillBatchBytes) return Fail(skillError("BATCH_BYTE_LIMIT_EXCEEDED", "Skill 批量响应超过 1 MB 限制"));
    files[skillID] = std::move(*one);
    ++succeeded;
  }
  return json{{"canvasId", found->canvasID},
              {"implicitCanvasId", found->implicit},
              {"files", std::move(files)},
              {"summary",
               {{"requested", static_cast<int64_t>(found->files.size())},
                {"succeeded", succeeded},
                {"failed", failed},
                {"bytes", bytes}}}};
}

}  // namespace quarnel::canvas
