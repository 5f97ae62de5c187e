// The task prompt for a local AI agent program that works on a project's files directly: the
// project and its folder, the Skills to read first, the task, how to reach the running
// program through the command-line tool, and the connectors the user chose.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/agent_cli.h"

namespace quarnel::canvas {

namespace {

// Counted in runes, not bytes, so Chinese and English tasks get the same allowance. The refusal
// message in BuildCanvasAgentPrompt spells the number out and has to change together with it.
constexpr size_t kTaskMaxRunes = 12000;

// The command that reaches the tool: the shipped tool's quoted path when it is there, else
// the installed command's name.
std::string agentToolToken() {
  // The result is pasted into command lines as it stands: the path is already shell-quoted here,
  // so callers must not quote it again. No source path, a failed stat or a directory at that path
  // all lead to the bare name.
  auto source = canvas_tools::canvasAgentCLISourcePath();
  if (source) {
    struct stat st {};
    if (::stat(source->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return canvas_tools::canvasAgentCLIShellQuote(*source);
  }
  return "quarnel";
}

}  // namespace

// Builds the prompt in stages: check the task, copy the project and its selected Skills under the
// lock, then compose the text and add the connector sections. A failure at any stage returns an
// error, never a partial prompt.
Result<std::string> canvasToolOperations::BuildCanvasAgentPrompt(CanvasService& s, std::string_view canvasID, std::string_view rawTask,
                                                          const std::vector<std::string>& connectorIDs,
                                                          std::string_view locale) {
  const std::string task = TrimSpace(rawTask);
  // Length is measured after trimming: blank input counts as empty, 12000 runes pass and 12001 are
  // refused.
  if (task.empty() || CountRunes(task) > kTaskMaxRunes) return Fail("请输入 1–12000 字的任务指令");

  CanvasProject project;
  std::vector<std::string> skillLines;
  {
    // The lock covers only this block. `project` and `skillLines` are local, so the text below is
    // composed, and the connectors are listed, after the lock is released.
    std::unique_lock lock(s.mu_);
    auto found = s.projectByIDLocked(TrimSpace(canvasID));
    if (!found) return Fail(found.error());
    if (found->kind != "web") return Fail("当前画布不支持本地 AI Agent");
    project = std::move(*found);
    // The fresh Skill list goes into the cached record only; nothing is written to disk.
    project.skills = s.skills().scanProjectSkillsLocked(project);
    // If the project is not in the map, only the local copy carries the fresh list, and the prompt
    // is still built from it.
    if (auto it = s.projects_.find(project.id); it != s.projects_.end()) {
      changeCanvasProjectSnapshot(it->second, [&](CanvasProject& next) { next.skills = project.skills; });
    }
    for (const auto& skill : project.skills) {
      if (!skill.selected) continue;
      // One selected Skill whose folder or SKILL.md cannot be found fails the whole request, so
      // the agent is never pointed at a missing file.
      auto folder = selectedSkillRootLocked(s, project, skill);
      if (!folder) return Fail(folder.error());
      const std::string entry = path::Join({*folder, "SKILL.md"});
      struct stat st {};
      if (::stat(entry.c_str(), &st) != 0) return Fail(Error::System("stat", entry, errno));
      skillLines.push_back(fmt::format("- {}: {}", skill.name, entry));
    }
  }

  const std::string rootPath = TrimSpace(project.rootPath);
  // A blank root path becomes a failure before path::Abs sees it; its empty text is never shown,
  // because the next line replaces it.
  auto workspace = rootPath.empty() ? Result<std::string>(Fail("")) : path::Abs(rootPath);
  if (!workspace) return Fail("画布目录不可用");
  // A prefix test: "en", "EN" and "en-US" give English, while every other locale, the empty one
  // included, gives Chinese.
  const bool english = HasPrefix(ToLower(locale), "en");
  const std::string token = agentToolToken();

  std::string prompt;
  // The chat prompt leaves out the workspace and the Skill lines gathered above, yet their checks
  // have already run, so a chat canvas without a usable folder fails too.
  if (project.projectType == "wechat" || project.projectType == "whatsapp") {
    auto chat = buildWeChatForwardPrompt(s, project.id, task, english);
    if (!chat) return Fail(chat.error());
    prompt = *chat + "\n\n" + (english ? "Canvas ID: " : "画布 ID：") + project.id;
  } else {
    const std::string skills = JoinStrings(skillLines, "\n");
    if (english) {
      prompt = "Work as a local AI Agent on this Quarnel project. Read and write the local workspace directly.\n\n"
               "Project: " + project.name + "\nCanvas ID: " + project.id + "\nType: " + project.projectType +
               "\nWorkspace: " + *workspace + "\nEntry file: " + project.entryFile +
               "\n\nSelected Skills (read SKILL.md first):\n" + skills + "\n\nTask:\n" + task +
               "\n\nSave the result in this workspace, validate it, and tell the user to refresh the Quarnel canvas.";
    } else {
      prompt = "请作为本机 AI Agent 处理这个 Quarnel 项目，直接读取和写入本机工作区。\n\n"
               "项目：" + project.name + "\n画布 ID：" + project.id + "\n类型：" + project.projectType +
               "\n项目目录：" + *workspace + "\n入口文件：" + project.entryFile +
               "\n\n已选 Skill（先读取 SKILL.md）：\n" + skills + "\n\n任务：\n" + task +
               "\n\n请将结果保存到此项目目录，完成必要验证，并告知用户回到 Quarnel 刷新画布。";
    }
  }

  prompt += english ? "\n\nQuarnel local connection (CLI, no MCP):\n" : "\n\nQuarnel 本地连接（CLI，无需 MCP）：\n";
  prompt += token + " agent status --json\n";
  prompt += english ? "Keep Quarnel running. Use agent discover/context/call for connectors; file work uses the "
                      "workspace above."
                    : "请保持 Quarnel 运行；连接器通过 agent discover/context/call 调用，文件操作使用以上项目目录。";

  if (!connectorIDs.empty()) {
    // `found` points into this snapshot, which therefore has to outlive the loop.
    const connectors::CanvasConnectorSnapshot snapshot = s.ListConnectors();
    std::set<std::string> handled;
    for (const auto& raw : connectorIDs) {
      const std::string id = TrimSpace(raw);
      // Repeats are dropped after trimming: {"a", " a "} yields one section. A blank id is not
      // skipped; it matches no item and ends in the error below.
      if (!id.empty() && handled.count(id) != 0) continue;
      const connectors::CanvasConnector* found = nullptr;
      for (const auto& item : snapshot.Items) {
        if (!id.empty() && item.ID == id) {
          found = &item;
          break;
        }
      }
      if (found == nullptr) return Fail(fmt::format("连接器已不可用: {}", id));
      handled.insert(id);
      const std::string shown = firstNonEmptyString({found->DisplayName, found->Alias, found->Name, id});
      // Only the command lines take the quoted form; the descriptive line and the error show the
      // plain id.
      const std::string quoted = canvas_tools::canvasAgentCLIShellQuote(id);
      prompt += fmt::format("\n\n- {} (instanceId={}, state={})\n", shown, id, found->State);
      prompt += fmt::format("{} agent discover --instance {} --json\n", token, quoted);
      prompt += fmt::format("{} agent context --instance {} --json", token, quoted);
      if (const std::string context = TrimSpace(found->AIContext); !context.empty()) prompt += "\n" + context;
    }
    prompt += "\n";
    prompt += english
                  ? fmt::format("Read each connector context and follow its instructions. Use {} agent call "
                                "--request-stdin with the discovered schema, exact instanceId and canvasId={}; keep "
                                "the returned contextReceipt. Report unavailable connectors.",
                                token, project.id)
                  : fmt::format("先读取并遵守连接器上下文，再按发现的参数通过 {} agent call --request-stdin "
                                "调用；使用准确的 instanceId、canvasId={} 和返回的 contextReceipt。未就绪的连接器请说明原因。",
                                token, project.id);
  }
  return prompt;
}

}  // namespace quarnel::canvas
