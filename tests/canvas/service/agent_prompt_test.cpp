// The local-agent task prompt and the chat-canvas analysis prompt on real projects and real
// connector instances: task and instruction limits, languages, Skill lines, the tool token,
// connector blocks, and bash running the prompt's command lines against a stub tool.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "../workspace/disk_test_support.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/agent_cli.h"

namespace quarnel::canvas {
namespace {

namespace fs = std::filesystem;
using namespace disk_testing;
using quarnel::testing::RunShell;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AgentPromptTest : public ::testing::Test {
 protected:
  AgentPromptTest() : homeEnv_("HOME", home.path()) {}
  void SetUp() override {
    // Two instances of a catalog connector: one shown by its alias with an AI context, one
    // by its display name.
    const std::string root = home.Sub("base") + "/canvas/connectors";
    WriteFileOrDie(root + "/registry/catalog.json",
                   json{{"schemaVersion", 2},
                        {"items", json::array({{{"id", "shell"}, {"name", "Shell"}, {"enabled", true},
                                                {"transport", "stdio"}, {"command", "sh"}, {"instanceMode", "multiple"},
                                                {"rolloutPercentage", 100}}})}}
                       .dump());
    const json instances = {
        {"shell", {{"instanceId", "shell"}, {"connectorId", "shell"}, {"enabled", true}, {"alias", "my-shell"},
                   {"displayName", " "}, {"aiContext", "Use the sandbox.\nNever delete."}}},
        {"shell-b", {{"instanceId", "shell-b"}, {"connectorId", "shell"}, {"enabled", true}, {"alias", "b"},
                     {"displayName", "Second Shell"}}}};
    WriteFileOrDie(root + "/state.json", json{{"schemaVersion", 5}, {"instances", instances}}.dump());
    auto made = NewCanvasService(home.Sub("base"), &sink);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service = std::move(*made);
    web = addProject("web1", "web", "html", dir.Sub("projects/web1"));
  }
  void TearDown() override {
    if (service) (void)service->Close();
  }
  CanvasProject addProject(const std::string& id, const std::string& kind, const std::string& type,
                           const std::string& root) {
    CanvasProject p;
    p.id = id;
    p.name = "Name " + id;
    p.kind = kind;
    p.projectType = type;
    p.rootPath = root;
    p.entryFile = "index.html";
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = "html";
    p.preview.mode = "none";
    EXPECT_TRUE(MkdirAll(root, 0755));
    EXPECT_TRUE(DiskTestPeer::add(*service, p));
    return p;
  }

  TempDir home;
  TempDir dir;
  RecordingSink sink;
  std::unique_ptr<CanvasService> service;
  CanvasProject web;
  ScopedEnv noTool{"QUARNEL_CLI_PATH", std::string("/nonexistent/quarnel-cli")};

 private:
  ScopedEnv homeEnv_;
};

TEST_F(AgentPromptTest, TaskLanguagesAndRefusals) {
  const std::string ok = repeat("字", 12000);
  EXPECT_TRUE(canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", "  " + ok + "  ", {}, ""));
  for (const std::string& bad : {repeat("字", 12001), std::string(" \n\t ")}) {
    auto r = canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", bad, {}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请输入 1–12000 字的任务指令");
  }
  struct Case {
    std::string locale;
    bool english;
  } cases[] = {{"EN-us", true}, {"en", true}, {"zh-CN", false}, {"", false}, {"fr", false}};
  for (const auto& c : cases) {
    auto r = canvasToolOperations::BuildCanvasAgentPrompt(*service, " web1 ", "Fix the header", {}, c.locale);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(HasPrefix(*r, "Work as a local AI Agent on this Quarnel project."), c.english) << c.locale;
    EXPECT_EQ(HasPrefix(*r, "请作为本机 AI Agent 处理这个 Quarnel 项目"), !c.english) << c.locale;
  }
  // No Skill selected: the header and an empty line; no connector: no block and no closing line.
  auto zh = canvasToolOperations::BuildCanvasAgentPrompt(*service, "", "Fix it", {}, "zh-CN");
  ASSERT_TRUE(zh);
  const std::string expected = fmt::format(
      "请作为本机 AI Agent 处理这个 Quarnel 项目，直接读取和写入本机工作区。\n\n项目：Name web1\n画布 ID：web1\n"
      "类型：html\n项目目录：{}\n入口文件：index.html\n\n已选 Skill（先读取 SKILL.md）：\n\n\n任务：\nFix it\n\n"
      "请将结果保存到此项目目录，完成必要验证，并告知用户回到 Quarnel 刷新画布。\n\nQuarnel 本地连接（CLI，无需 MCP）：\n"
      "quarnel agent status --json\n请保持 Quarnel 运行；连接器通过 agent discover/context/call 调用，文件操作使用以上项目目录。",
      web.rootPath);
  EXPECT_EQ(*zh, expected);

  // An image canvas is refused before anything else.
  addProject("img1", "image", "image", dir.Sub("projects/img1"));
  auto image = canvasToolOperations::BuildCanvasAgentPrompt(*service, "img1", "Fix", {"unknown"}, "en");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "当前画布不支持本地 AI Agent");
}

TEST_F(AgentPromptTest, SelectedSkillsAreListedAndAMissingEntryFails) {
  // A global Skill, imported, selected, then its SKILL.md removed.
  const std::string source = dir.Sub("src/helper");
  ASSERT_TRUE(MkdirAll(source, 0755));
  WriteFileOrDie(source + "/SKILL.md", "# helper\n");
  ASSERT_TRUE(service->skills().ImportGlobalSkillFromDirectory(source));
  ASSERT_TRUE(service->creation().OpenProjectRef("web1"));
  ASSERT_TRUE(service->skills().SetProjectSkills({"global:helper"}));
  auto listed = canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", "Go", {}, "en");
  ASSERT_TRUE(listed) << listed.error().text();
  const std::string entry = service->rootDir() + "/global_skills/helper/SKILL.md";
  EXPECT_TRUE(contains(*listed, "Selected Skills (read SKILL.md first):\n- helper: " + entry + "\n\nTask:\nGo"))
      << *listed;
  fs::remove(entry);
  auto failed = canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", "Go", {}, "en");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().IsNotExist()) << failed.error().text();
}

TEST_F(AgentPromptTest, ConnectorBlocksAndCommandLinesRunInBash) {
  auto snapshot = service->ListConnectors();
  ASSERT_NE(snapshot.find("shell"), nullptr) << "the connector instances were not loaded";
  // The shipped tool at a path holding a single quote: the token is that path, quoted.
  const std::string toolDir = dir.Sub("it's here");
  ASSERT_TRUE(MkdirAll(toolDir, 0755));
  const std::string tool = toolDir + "/quarnel-cli";
  WriteFileOrDie(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n");
  ::chmod(tool.c_str(), 0755);
  ScopedEnv withTool("QUARNEL_CLI_PATH", tool);
  const std::string token = canvas_tools::canvasAgentCLIShellQuote(tool);

  auto r = canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", "Use them", {" shell ", "shell-b", "shell"}, "en");
  ASSERT_TRUE(r) << r.error().text();
  const std::string firstState = snapshot.find("shell")->State;
  EXPECT_TRUE(contains(*r, fmt::format("\n\n- my-shell (instanceId=shell, state={})\n{} agent discover --instance "
                                       "'shell' --json\n{} agent context --instance 'shell' --json\nUse the "
                                       "sandbox.\nNever delete.\n\n- Second Shell (instanceId=shell-b",
                                       firstState, token, token)))
      << *r;
  EXPECT_TRUE(HasSuffix(*r, fmt::format("\nRead each connector context and follow its instructions. Use {} agent call "
                                        "--request-stdin with the discovered schema, exact instanceId and "
                                        "canvasId=web1; keep the returned contextReceipt. Report unavailable "
                                        "connectors.",
                                        token)))
      << *r;
  // Each command line of the prompt runs in bash and reaches the tool with its own arguments.
  std::vector<std::string> outputs;
  for (const auto& line : Split(*r, "\n")) {
    if (!HasPrefix(line, token + " agent")) continue;
    auto run = RunShell("bash -c " + canvas_tools::canvasAgentCLIShellQuote(line));
    ASSERT_TRUE(run.ok()) << line << ": " << run.output;
    outputs.push_back(TrimSpace(run.output));
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{
                         "[agent][status][--json]",
                         "[agent][discover][--instance][shell][--json]",
                         "[agent][context][--instance][shell][--json]",
                         "[agent][discover][--instance][shell-b][--json]",
                         "[agent][context][--instance][shell-b][--json]",
                     }));

  for (const std::string& bad : {std::string("gone"), std::string("  ")}) {
    auto refused = canvasToolOperations::BuildCanvasAgentPrompt(*service, "web1", "Use", {"shell", bad}, "zh");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "连接器已不可用: " + TrimSpace(bad));
  }
}

TEST_F(AgentPromptTest, ChatCanvasPrompts) {
  CanvasProject chat = addProject("chat1", "web", "whatsapp", dir.Sub("projects/chat1"));
  // Nothing imported yet.
  WriteFileOrDie(chat.rootPath + "/whatsapp.json", R"({"sourceSha256":""})");
  auto empty = canvasToolOperations::BuildWeChatForwardPrompt(*service, "chat1", "Summarise");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "请先导入WhatsApp聊天记录 ZIP");
  auto blank = canvasToolOperations::BuildWeChatForwardPrompt(*service, "chat1", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "请先输入转发指令");
  auto notChat = canvasToolOperations::BuildWeChatForwardPrompt(*service, "web1", "x");
  ASSERT_FALSE(notChat);
  EXPECT_EQ(notChat.error().text(), "当前画布不是聊天画布");

  WriteFileOrDie(chat.rootPath + "/whatsapp.json", R"({"sourceSha256":"abc"})");
  WriteFileOrDie(chat.rootPath + "/chat.json", "{}");
  auto zh = canvasToolOperations::BuildWeChatForwardPrompt(*service, "chat1", "find %s and 100%");
  ASSERT_TRUE(zh) << zh.error().text();
  EXPECT_TRUE(contains(*zh, "- 本次未选中 Skill。")) << *zh;
  EXPECT_TRUE(contains(*zh, "用户指令：\nfind %s and 100%")) << *zh;
  EXPECT_TRUE(contains(*zh, "导入元数据与身份选择：" + chat.rootPath + "/whatsapp.json")) << *zh;
  EXPECT_FALSE(contains(*zh, "微信")) << *zh;
  EXPECT_FALSE(contains(*zh, "wechat.json")) << *zh;
  // Every path is absolute inside the canvas folder.
  for (const char* name : {"chat.json", "merged-chat.txt", "source.zip", "extracted", "sources", "analysis.html"}) {
    EXPECT_TRUE(contains(*zh, "：" + chat.rootPath + "/" + name + "\n")) << name;
  }
  auto en = canvasToolOperations::buildWeChatForwardPrompt(*service, "chat1", "x", true);
  ASSERT_TRUE(en);
  EXPECT_TRUE(HasPrefix(*en, "Work as a local AI Agent on this Quarnel WhatsApp canvas.")) << *en;
  EXPECT_TRUE(contains(*en, "- No Skills selected.")) << *en;

  // The agent prompt of a chat canvas: the chat prompt, its id line, then the connection part.
  auto agent = canvasToolOperations::BuildCanvasAgentPrompt(*service, "chat1", "Analyse", {}, "en-GB");
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_TRUE(HasPrefix(*agent, "Work as a local AI Agent on this Quarnel WhatsApp canvas.")) << *agent;
  EXPECT_TRUE(contains(*agent, "Task:\nAnalyse\n")) << *agent;
  EXPECT_TRUE(contains(*agent, "\n\nCanvas ID: chat1\n\nQuarnel local connection (CLI, no MCP):\nquarnel agent status "
                               "--json\n"))
      << *agent;
}

}  // namespace
}  // namespace quarnel::canvas
