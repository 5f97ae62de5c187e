// The Skill readers of the Canvas tools: one file of a selected Skill, and the SKILL.md of
// every selected Skill in one batch. Both run under the Canvas lock held by their handlers.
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

Result<CanvasProjectSkill> canvasToolOperations::selectedSkillByIDLocked(CanvasService& s, const CanvasProject& project,
                                                                  std::string_view skillID) {
  const std::string id = TrimSpace(skillID);
  for (const auto& skill : s.scanProjectSkillsLocked(project)) {
    if (skill.id != id) continue;
    if (skill.selected) return skill;
    return Fail(skillError("SKILL_NOT_SELECTED", "该 Skill 未在当前 Canvas 中选中"));
  }
  return Fail(skillError("SKILL_NOT_FOUND", "未找到指定 Skill"));
}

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

Result<json> canvasToolOperations::readSkillFileToolOutputLocked(CanvasService& s, std::string_view canvasID, std::string_view skillID,
                                                          std::string_view rawPath) {
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  auto skill = selectedSkillByIDLocked(s, *target->project, skillID);
  if (!skill) return Fail(skill.error());
  auto folder = selectedSkillRootLocked(s, *target->project, *skill);
  if (!folder) return Fail(skillError("SKILL_ACCESS_DENIED", "无法解析 Skill 根目录", rawPath));

  std::string given = TrimSpace(rawPath);
  if (given.empty()) given = "SKILL.md";
  auto normalized = canvas_tools::normalizeCanvasRelativePath(given);
  if (!normalized) {
    return Fail(skillError("SKILL_PATH_INVALID", canvas_tools::canvasMCPErrorMessage(normalized.error()), rawPath));
  }
  const std::string relative = std::move(*normalized);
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
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    return Fail(canvas_tools::canvasMCPErrorFrom(Error::System("stat", *joined, errno), relative));
  }
  if (st.st_size > kSkillFileLimit) {
    return Fail(skillError("RESPONSE_TOO_LARGE", "Skill 文件超过 512 KB 限制", relative));
  }
  auto content = canvas_tools::readDescriptorWithinLimit(file->get(), *joined, kSkillFileLimit);
  if (!content) return Fail(canvas_tools::canvasMCPErrorFrom(content.error(), relative));
  if (!*content) return Fail(skillError("RESPONSE_TOO_LARGE", "Skill 文件超过 512 KB 限制", relative));
  const int64_t size = static_cast<int64_t>((*content)->size());
  return json{{"ok", true},
              {"canvasId", target->project->id},
              {"implicitCanvasId", target->implicit},
              {"skillId", skill->id},
              {"path", relative},
              {"content", std::move(**content)},
              {"size", size},
              {"readOnly", true}};
}

Result<json> canvasToolOperations::readSelectedSkillsToolOutputLocked(CanvasService& s, std::string_view canvasID) {
  auto target = s.currentMCPProjectLocked(canvasID);
  if (!target) return Fail(target.error());
  std::vector<CanvasProjectSkill> selected;
  for (auto& skill : s.scanProjectSkillsLocked(*target->project)) {
    if (skill.selected) selected.push_back(std::move(skill));
  }
  if (selected.size() > kSkillBatchFiles) {
    return Fail(skillError("BATCH_FILE_LIMIT_EXCEEDED", "单批最多读取 5 个 Skill 入口文件"));
  }
  const std::string id = target->project->id;
  json files = json::object();
  int64_t succeeded = 0, failed = 0, bytes = 0;
  for (const auto& skill : selected) {
    auto one = readSkillFileToolOutputLocked(s, id, skill.id, "");
    if (!one) {
      files[skill.id] = json{{"ok", false},
                             {"errorCode", canvas_tools::canvasMCPErrorCode(one.error())},
                             {"message", canvas_tools::canvasMCPErrorMessage(one.error())}};
      ++failed;
      continue;
    }
    bytes += (*one)["size"].get<int64_t>();
    if (bytes > kSkillBatchBytes) return Fail(skillError("BATCH_BYTE_LIMIT_EXCEEDED", "Skill 批量响应超过 1 MB 限制"));
    files[skill.id] = std::move(*one);
    ++succeeded;
  }
  return json{{"canvasId", id},
              {"implicitCanvasId", target->implicit},
              {"files", std::move(files)},
              {"summary",
               {{"requested", static_cast<int64_t>(selected.size())},
                {"succeeded", succeeded},
                {"failed", failed},
                {"bytes", bytes}}}};
}

}  // namespace quarnel::canvas
