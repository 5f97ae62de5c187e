// The look-up of a chat canvas and the analysis prompt that hands it to a local AI agent.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"
#include "chat_import/chat_records.h"
#include "chat_import/forward_prompt.h"

namespace quarnel::canvas {

namespace {

// Counted in runes, not bytes: 12000 Chinese characters take 36000 bytes in UTF-8 and still pass,
// one more is refused.
constexpr size_t kInstructionMaxRunes = 12000;

// Follows links, and any stat failure counts as "not a regular file".
bool regularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Holds the service lock for the look-up only and hands the project back by value; the file checks
// of the prompt run after the lock is released. The type match is exact, so other canvases are
// refused here.
Result<CanvasProject> canvasToolOperations::chatCanvasProject(CanvasService& s, std::string_view canvasID) {
  const std::string id = TrimSpace(canvasID);
  if (id.empty()) return Fail("聊天画布 ID 不能为空");
  std::unique_lock lock(s.mu_);
  auto project = s.projectByIDLocked(id);
  if (!project) return Fail("未找到聊天画布");
  if (project->projectType != "wechat" && project->projectType != "whatsapp") return Fail("当前画布不是聊天画布");
  if (TrimSpace(project->rootPath).empty()) {
    auto dir = s.directories().projectDir(project->id);
    if (!dir) return Fail(dir.error());
    project->rootPath = *dir;
  }
  return std::move(*project);
}

// Checks in order the project, the instruction, the signs of an import and the selected skills;
// the first failure ends the call, so no partial prompt is returned. It writes no file.
Result<std::string> canvasToolOperations::buildWeChatForwardPrompt(CanvasService& s, std::string_view canvasID, std::string_view rawInstruction,
                                                            bool english) {
  auto project = chatCanvasProject(s, canvasID);
  if (!project) return Fail(project.error());
  const std::string instruction = TrimSpace(rawInstruction);
  if (instruction.empty()) return Fail("请先输入转发指令");
  if (CountRunes(instruction) > kInstructionMaxRunes) return Fail("转发指令不能超过 12000 字");
  // The prompt is read by another process, so its paths must not depend on this one's working
  // directory.
  auto folder = path::Abs(project->rootPath);
  if (!folder) return Fail(folder.error());
  project->rootPath = *folder;

  const chat_import::ChatPlatform platform = chat_import::chatPlatformOf(project->projectType);
  const chat_import::ChatPlatformWords& words = chat_import::chatPlatformWords(platform);
  const std::string metadataPath = path::Join({*folder, words.metadataFile});
  auto metadata = ReadJSONFile(metadataPath);
  if (!metadata) return Fail(metadata.error());
  std::string sourceSha256;
  if (metadata->is_object()) {
    // A missing field or one that is not a string leaves the hash empty, which the check below
    // treats as "not imported".
    if (auto it = metadata->find("sourceSha256"); it != metadata->end() && it->is_string()) sourceSha256 = *it;
  }
  const std::string chatPath = path::Join({*folder, "chat.json"});
  // Both signs of an import are needed, the recorded hash and chat.json. The hash is only tested
  // for being present, not compared with the archive.
  if (TrimSpace(sourceSha256).empty() || !regularFile(chatPath)) {
    return Fail(fmt::format("请先导入{}聊天记录 ZIP", words.userWord));
  }

  // One line for each selected skill, in the project's order. A selected skill that cannot be
  // resolved fails the whole prompt instead of being dropped silently.
  std::vector<std::string> lines;
  for (const auto& skill : project->skills) {
    if (!skill.selected) continue;
    auto root = selectedSkillRootLocked(s, *project, skill);
    if (!root) return Fail(Error::Wrap(fmt::format("无法解析 Skill {}: ", skill.name), root.error()));
    const std::string entry = path::Join({*root, "SKILL.md"});
    struct stat st {};
    // Tests only that the entry can be reached; its text is left for the agent to read.
    if (::stat(entry.c_str(), &st) != 0) {
      return Fail(Error::Wrap(fmt::format("无法读取 Skill {}: ", skill.name), Error::System("stat", entry, errno)));
    }
    lines.push_back(fmt::format("- {}: {}", skill.name, entry));
  }
  // With no skill selected the section still gets a line, in the prompt's language.
  if (lines.empty()) {
    lines.push_back(english ? chat_import::kChatForwardNoSkillsEnglish : chat_import::kChatForwardNoSkillsChinese);
  }

  // Apart from the metadata and chat.json, these paths are only joined, not checked, so a listed
  // file may not exist yet.
  chat_import::chatForwardPromptValues values;
  values.canvasName = project->name;
  values.canvasFolder = *folder;
  values.chatFile = chatPath;
  values.mergedFile = path::Join({*folder, "merged-chat.txt"});
  values.metadataFile = metadataPath;
  values.sourceZip = path::Join({*folder, "source.zip"});
  values.extractedDir = path::Join({*folder, "extracted"});
  values.sourcesDir = path::Join({*folder, "sources"});
  values.analysisFile = path::Join({*folder, "analysis.html"});
  values.skillLines = JoinStrings(lines, "\n");
  values.instruction = instruction;
  return chat_import::chatForwardPrompt(platform, english, values);
}

// The form without a language choice; it fixes the prompt to Chinese.
Result<std::string> canvasToolOperations::BuildWeChatForwardPrompt(CanvasService& s, std::string_view canvasID, std::string_view instruction) {
  return buildWeChatForwardPrompt(s, canvasID, instruction, false);
}

}  // namespace quarnel::canvas
