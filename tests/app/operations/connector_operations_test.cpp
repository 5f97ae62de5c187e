// The interface's connector, compute, cloud-model, SSH and skill operations through the
// operation table on a real engine: every forward answers the engine's error first, the
// connection tests never fail, the dropped workflow file is read through its checked
// descriptor, and the dialogs of the SSH key and of the skill imports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/operations/connectors.h"
#include "app/operations/skills.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/time.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

// Every operation of the connector and skill areas with arguments of the right shape.
struct opCall {
  const char* name;
  // The shape has to be right, because a wrong one is answered before the engine is asked and
  // would hide the error the tests look for. The values themselves need not name anything that
  // exists.
  json args;
};
// Built once and shared by the loops below. The list is kept by hand: a new operation is covered
// by the engine-failure and shutdown checks only after it is added here.
const std::vector<opCall>& allOperations() {
  static const std::vector<opCall> ops = {
      {"CanvasListConnectors", json::array()},
      {"CanvasRefreshConnectorRegistry", json::array()},
      {"CanvasResolveConnectorApproval", json::array({"a1", true})},
      {"CanvasSaveConnectorConfig", json::array({json{{"instanceId", "ssh-1"}, {"password", "s3cret"}}})},
      {"CanvasCreateSSHConnectorInstance", json::array({json{{"host", "127.0.0.1"}}})},
      {"CanvasDeleteSSHConnectorInstance", json::array({"ssh-1"})},
      {"CanvasCreateConnectorInstance", json::array({"comfyui", json::object()})},
      {"CanvasDeleteConnectorInstance", json::array({"x"})},
      {"CanvasInstallConnector", json::array({"x"})},
      {"CanvasUninstallConnector", json::array({"x"})},
      {"CanvasConnectConnector", json::array({"x"})},
      {"CanvasDisconnectConnector", json::array({"x"})},
      {"CanvasTestSSHConnector", json::array({"x"})},
      {"CanvasTrustSSHConnectorHost", json::array({"x", "SHA256:abc"})},
      {"CanvasTestComputeConnector", json::array({"x"})},
      {"CanvasSaveComputeTemplate", json::array({"x", json{{"id", "t"}}})},
      {"CanvasDeleteComputeTemplate", json::array({"x", "t"})},
      {"CanvasSetComputeTemplateEnabled", json::array({json{{"serverId", "x"}, {"templateId", "t"}, {"enabled", true}}})},
      {"CanvasListComputeRecentRuns", json::array({"x", 5})},
      {"CanvasImportComputeRecentRun", json::array({"x", "p"})},
      {"CanvasReadComputeWorkflowFile", json::array({"/nonexistent/flow.json"})},
      {"CanvasSaveCloudConfig", json::array({json{{"instanceId", "x"}, {"token", "tok"}}})},
      {"CanvasCheckCloudConnection", json::array({"x"})},
      {"CanvasAgentCLIStatus", json::array()},
      {"CanvasInstallAgentCLI", json::array()},
      {"CanvasChooseSSHPrivateKey", json::array()},
      {"CanvasImportProjectSkill", json::array({"folder"})},
      {"CanvasDeleteProjectSkill", json::array({"project:x"})},
      {"CanvasSetProjectSkills", json::array({json::array({"project:x"})})},
      {"CanvasImportGlobalSkill", json::array({"zip"})},
      {"CanvasDeleteGlobalSkill", json::array({"global:x"})},
  };
  return ops;
}

class ConnectorOperationsTest : public AppOverEngineTest {
 protected:
  // The application is made but not started, so a test can still set the failure flag or queue
  // answers before its own call to startup.
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    makeApp();
  }
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  // Points to a file that does not exist, so a command-line tool installed on the machine cannot
  // influence the results.
  ScopedEnv noTool_{"QUARNEL_CLI_PATH", std::string("/nonexistent/quarnel-cli")};
  TestShell shell_;
};

TEST_F(ConnectorOperationsTest, EveryOperationAnswersTheEngineErrorFirstAndNoArgument) {
  // Set before startup, so that no working engine can have been made by the time the operations
  // run.
  failEngine_ = true;
  app_->startup(&shell_);
  for (const auto& op : allOperations()) {
    auto r = call(op.name, op.args);
    ASSERT_FALSE(r) << op.name;
    EXPECT_EQ(r.error().text(), "engine exploded") << op.name;
  }
  // The list includes the SSH key choice and both skill imports, which would ask the user. None
  // may do so while there is no engine to use the answer.
  EXPECT_TRUE(shell_.asked.empty()) << "no dialog before the engine";
  // With the flag cleared, a refusal in the second loop can no longer come from the failing
  // factory, just from the application being shut down.
  failEngine_ = false;
  app_->shutdown();
  for (const auto& op : allOperations()) {
    auto r = call(op.name, op.args);
    ASSERT_FALSE(r) << op.name;
    EXPECT_EQ(r.error().text(), kAppShuttingDown) << op.name;
  }
  // Secrets in the requests never reach an answer or the log.
  std::lock_guard lock(shell_.mu);
  // The answers were compared with exact texts above, so it remains to search the logged errors
  // for the password that one of the requests carries.
  for (const auto& line : shell_.errors) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Services answer in two ways here. An ordinary failure is an error of the call, while a
// connection test is a successful call whose result describes the failure, so the interface can
// show it beside the connector.
TEST_F(ConnectorOperationsTest, ForwardsAnswerTheServicesOutcomeAndTestsNeverFail) {
  app_->startup(&shell_);
  auto list = call("CanvasListConnectors");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->contains("items")) << list->dump();

  auto approval = call("CanvasResolveConnectorApproval", json::array({" a-1 ", true}));
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().text(), "Connector 审批请求不存在或已处理");

  // The three connection tests put their failure inside the result; no Full Access here.
  for (const char* op : {"CanvasTestSSHConnector", "CanvasTestComputeConnector", "CanvasCheckCloudConnection"}) {
    auto r = call(op, json::array({"no-such-instance"}));
    ASSERT_TRUE(r) << op << ": " << r.error().text();
    // The three results do not share one shape: the outcome is in "success" where that key exists
    // and in "ok" otherwise.
    const bool ok = r->contains("success") ? (*r)["success"].get<bool>() : (*r)["ok"].get<bool>();
    EXPECT_FALSE(ok) << op << " " << r->dump();
    // The reason may be in either "message" or "error"; the check fails only when both are empty.
    EXPECT_FALSE((*r)["message"].get<std::string>().empty() && r->value("error", "").empty()) << op << " " << r->dump();
  }
  auto cli = call("CanvasAgentCLIStatus");
  ASSERT_TRUE(cli) << cli.error().text();
  // The field must be present even though the configured tool does not exist: a missing tool is a
  // status, not an error.
  EXPECT_TRUE(cli->contains("installed")) << cli->dump();

  // A request that does not decode names the key, never its value.
  auto bad = call("CanvasSaveCloudConfig", json::array({json{{"instanceId", "x"}, {"token", 42}}}));
  ASSERT_FALSE(bad);
  // A number where the token should be text passes the check for an object and fails in decoding.
  // The error must not quote the 42, since in real use that value would be a secret.
  EXPECT_EQ(bad.error().text().find("42"), std::string::npos) << bad.error().text();

  // Argument shapes are checked before anything runs.
  auto shape = call("CanvasListComputeRecentRuns", json::array({"x", "5"}));
  ASSERT_FALSE(shape);
  // The text "5" is not converted to a number; the strict type check names the argument, counted
  // from 1.
  EXPECT_EQ(shape.error().text(), "CanvasListComputeRecentRuns: argument 2 must be an integer, got string");
}

// Three stages are told apart: the name must end in .json, the path must exist, and what is opened
// must be a regular file within the limit. Folder, pipe and oversized file share one message.
TEST_F(ConnectorOperationsTest, WorkflowFileIsReadThroughItsCheckedDescriptor) {
  const std::string dir = tmp_.Sub("flows");
  // Makes a folder whose own name ends in .json, and its parent along with it. It passes the name
  // check and must be stopped by the check of the file type.
  ASSERT_TRUE(MkdirAll(dir + "/flows.json", 0755));
  const std::string big(2 * 1024 * 1024, 'a');
  WriteFileOrDie(dir + "/WORKFLOW.JSON", big);
  // Exactly at the limit and still accepted; the next file is one byte longer and refused, which
  // pins the limit as inclusive.
  WriteFileOrDie(dir + "/limit.json", std::string(kWorkflowFileLimit, 'b'));
  WriteFileOrDie(dir + "/over.json", std::string(kWorkflowFileLimit + 1, 'c'));
  WriteFileOrDie(dir + "/workflow.json.txt", "{}");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait forever.
  // The operation has to notice the file type without getting stuck.
  ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0600), 0);
  // A link is followed and judged by its target, so this one reads as the file at the limit.
  ASSERT_EQ(::symlink((dir + "/limit.json").c_str(), (dir + "/link.json").c_str()), 0);

  // Outer spaces and line breaks are trimmed before the path is used, and a path of spaces alone
  // fails the name check. In "/.json/x" the ending belongs to a folder and does not count. A
  // missing file gives the system's error with the trimmed path.
  struct {
    std::string path;
    std::string error;  // "" for success
    size_t size = 0;
  } cases[] = {
      {"  " + dir + "/WORKFLOW.JSON\n", "", big.size()},
      {dir + "/limit.json", "", static_cast<size_t>(kWorkflowFileLimit)},
      {dir + "/link.json", "", static_cast<size_t>(kWorkflowFileLimit)},
      {dir + "/workflow.json.txt", kWorkflowFileNotJSON},
      {"   ", kWorkflowFileNotJSON},
      {dir + "/.json/x", kWorkflowFileNotJSON},
      {dir + "/flows.json", kWorkflowFileTooLarge},
      {dir + "/pipe.json", kWorkflowFileTooLarge},
      {dir + "/over.json", kWorkflowFileTooLarge},
      {dir + "/missing.json", "stat " + dir + "/missing.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = call("CanvasReadComputeWorkflowFile", json::array({c.path}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->get<std::string>().size(), c.size) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
    }
  }
}

TEST_F(ConnectorOperationsTest, SSHKeyDialogAndSkillDialogs) {
  app_->startup(&shell_);
  shell_.answers.push_back(std::string("/home/u/.ssh/id_ed25519"));
  auto key = call("CanvasChooseSSHPrivateKey");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, "/home/u/.ssh/id_ed25519");
  // Blank text counts as no choice, just like an empty answer.
  shell_.answers.push_back(std::string("  "));
  auto cancelled = call("CanvasChooseSSHPrivateKey");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kCancelledChoose);
  // A dialog that fails is not the same as one that is cancelled: its own message has to reach the
  // caller.
  shell_.answers.push_back(Result<std::string>(Fail("dialog broke")));
  auto broke = call("CanvasChooseSSHPrivateKey");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().text(), "dialog broke");
  {
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 3u);
    const auto& o = shell_.asked[0].options;
    EXPECT_EQ(shell_.asked[0].kind, "file");
    EXPECT_EQ(o.title, "选择 SSH 私钥");
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].displayName, "SSH 私钥");
    // The last pattern matches any name, since private keys are often stored without a telling
    // ending.
    EXPECT_EQ(o.filters[0].pattern, "id_*;*.pem;*.key;*");
    EXPECT_TRUE(o.defaultDirectory.empty() && o.defaultFilename.empty() && !o.canCreateDirectories);
    // The loop below expects exactly one recorded dialog per case, so the three from here have to
    // go first.
    shell_.asked.clear();
  }

  // The source kind picks the dialog; every one cancelled imports nothing.
  struct {
    const char* op;
    const char* kind;
    const char* dialog;
    const char* title;
  } cases[] = {
      {"CanvasImportProjectSkill", " ZIP ", "file", "选择 Skill 压缩包"},
      {"CanvasImportProjectSkill", "Archive", "file", "选择 Skill 压缩包"},
      {"CanvasImportProjectSkill", "", "folder", "选择 Skill 文件夹"},
      {"CanvasImportProjectSkill", "zipped", "folder", "选择 Skill 文件夹"},
      {"CanvasImportGlobalSkill", "zip", "file", "选择全局 Skill 压缩包"},
      {"CanvasImportGlobalSkill", "folder", "folder", "选择全局 Skill 文件夹"},
  };
  for (const auto& c : cases) {
    // No answer is queued in this loop, and the test counts on the shell treating that as a
    // cancelled dialog.
    auto r = call(c.op, json::array({c.kind}));
    ASSERT_FALSE(r) << c.op << " " << c.kind;
    EXPECT_EQ(r.error().text(), kCancelledChoose);
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 1u);
    EXPECT_EQ(shell_.asked[0].kind, c.dialog) << c.kind;
    EXPECT_EQ(shell_.asked[0].options.title, c.title) << c.kind;
    const bool archive = std::string(c.dialog) == "file";
    // A file dialog carries the single ZIP filter, while a folder dialog must have none.
    ASSERT_EQ(shell_.asked[0].options.filters.size(), archive ? 1u : 0u);
    if (archive) {
      EXPECT_EQ(shell_.asked[0].options.filters[0].displayName, "ZIP 压缩包");
      EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.zip");
    }
    shell_.asked.clear();
  }
}

TEST_F(ConnectorOperationsTest, SkillsImportedSelectedAndDeletedByScope) {
  app_->startup(&shell_);
  const std::string skill = tmp_.Sub("skills/helper");
  WriteFileOrDie(skill + "/SKILL.md", "# helper\nUse it.\n");
  const std::string other = tmp_.Sub("skills/shared");
  WriteFileOrDie(other + "/SKILL.md", "# shared\n");

  // A project skill belongs to a project, so one has to exist first. The import names none and
  // lands in this one, as the equal ids below show.
  auto project = call("CanvasCreateBlankProject", json::array({"en-US"}));
  ASSERT_TRUE(project) << project.error().text();
  shell_.answers.push_back(skill);
  auto imported = call("CanvasImportProjectSkill", json::array({"folder"}));
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ((*imported)["id"], (*project)["id"]);
  std::string skillID;
  // The id is made by the engine, so it is looked up by the skill's name or the end of its id; the
  // project may list other skills as well.
  for (const auto& s : (*imported)["skills"]) {
    if (s.value("name", "") == "helper" || s.value("id", "").ends_with("helper")) skillID = s["id"];
  }
  ASSERT_FALSE(skillID.empty()) << imported->dump();
  auto selected = call("CanvasSetProjectSkills", json::array({json::array({skillID})}));
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_NE(selected->dump().find(skillID), std::string::npos);

  // The global import answers the whole bootstrap.
  shell_.answers.push_back(other);
  // An empty kind selects the folder dialog, which receives the queued path.
  auto global = call("CanvasImportGlobalSkill", json::array({""}));
  ASSERT_TRUE(global) << global.error().text();
  ASSERT_TRUE(global->contains("globalSkills")) << global->dump();
  EXPECT_TRUE(global->contains("mcpConfig"));
  EXPECT_NE((*global)["globalSkills"].dump().find("shared"), std::string::npos);

  // The two delete operations are kept apart by scope, and each refuses the other's ids. Both
  // refusals are tried before the real deletion, which then succeeds because they removed nothing.
  auto wrongScope = call("CanvasDeleteProjectSkill", json::array({"global:shared"}));
  ASSERT_FALSE(wrongScope);
  EXPECT_EQ(wrongScope.error().text(), "全局 SKILL 请在 SKILL 中删除");
  auto wrongGlobal = call("CanvasDeleteGlobalSkill", json::array({skillID}));
  ASSERT_FALSE(wrongGlobal);
  EXPECT_EQ(wrongGlobal.error().text(), "只能在这里删除全局 Skill");
  auto removed = call("CanvasDeleteProjectSkill", json::array({skillID}));
  ASSERT_TRUE(removed) << removed.error().text();
  // The name is searched in the whole answer, so it must be gone from the selected skills as well
  // as from the list.
  EXPECT_EQ(removed->dump().find("helper"), std::string::npos) << removed->dump();
}

// A compute server test in progress ends when the application shuts down (its request is
// cancelled), while the server still holds the request: the work runs under the
// application's life, not under its own time limit or the call's connection.
class ConnectorShutdownTest : public AppOverEngineTest {};

TEST_F(ConnectorShutdownTest, ATestInProgressEndsWithTheApplication) {
  ScopedEnv home("HOME", tmp_.Sub("home"));
  // Written before the application is made, so that the engine finds it when it loads. It keeps
  // the local MCP server off like the other tests, but also records a confirmed full access, which
  // the shared helper's state is not relied on to give.
  quarnel::testing::WriteFileOrDie(
      base() + "/canvas/state.json",
      json{{"schemaVersion", 2},
           {"config", {{"enabled", false}, {"permissionLevel", 6}, {"fullAccessConfirmed", true},
                       {"fullAccessConsentVersion", 2}, {"fullAccessConfirmedAt", FormatRFC3339(SystemClock().Now())}}}}
          .dump());
  // Guards both `arrived` and `released`, which the server's handler and the test's thread share;
  // the condition variable carries the news in both directions.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  // Counts the request, wakes the test, then holds the answer back until it is released or the
  // client has gone. The cap of 120 s keeps a broken test from hanging the server for good. The
  // lock is dropped before sending, so the test is not blocked by network work.
  auto server = net::HttpServer::Listen({}, [&](const net::HttpRequest&, net::ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return released || w.Closed(); });
    lock.unlock();
    (void)w.Send(net::HttpResponse::Text(500, "late"));
  });
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->Start();
  makeApp();
  TestShell shell;
  app_->startup(&shell);
  auto made = call("CanvasCreateConnectorInstance",
                   json::array({"compute", json{{"alias", "held"}, {"serverUrl", "http://127.0.0.1:" + std::to_string((*server)->port())}}}));
  ASSERT_TRUE(made) << made.error().text();
  std::string id;
  // The list also has an entry for the connector itself, whose instance id is plain "compute";
  // skipping it leaves the instance just created.
  for (const auto& item : (*made)["items"]) {
    if (item.value("connectorId", "") == "compute" && item.value("instanceId", "") != "compute") id = item["instanceId"];
  }
  ASSERT_FALSE(id.empty()) << made->dump();

  // The call blocks until the server answers or the shutdown cancels it, so it needs a thread of
  // its own while this one shuts the application down.
  auto pending = std::async(std::launch::async, [&] { return call("CanvasTestComputeConnector", json::array({id})); });
  {
    std::unique_lock lock(mu);
    // Shutting down before the request has reached the server would test a call that never
    // started, so the test waits for its arrival first.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived > 0; }));
  }
  app_->shutdown();
  // The client's own limit of one exchange is 120 s: an answer within 60 s, with the server
  // still holding the request, can only be the shutdown's cancellation.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = pending.get();
  {
    std::lock_guard lock(mu);
    // Proves that the server had not answered yet, so the call cannot have ended through a normal
    // reply.
    EXPECT_FALSE(released);
    // Lets the handler finish at once if it is still waiting; the notification after the block
    // makes it look at the flag again.
    released = true;
  }
  cv.notify_all();
  // Even a cancelled test keeps the rule of the connection tests: the call succeeds and the
  // failure is inside its result.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["success"], false) << r->dump();
  EXPECT_EQ((*r)["message"], "ComfyUI 连接测试失败") << r->dump();
}

}  // namespace
}  // namespace quarnel::app
