// The write guard of chat canvases end to end: a canvas made by import, changed through the
// official TypeScript SDK client on a real Canvas MCP server and through the interface's own
// file operations. Only analysis.html may change.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "chat_import/chat_test_support.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using ServerPeer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;

using ChatGuardMCPTest = CanvasSDKClientTest;

TEST_F(ChatGuardMCPTest, OnlyTheAnalysisPageOfAChatCanvasChanges) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  const std::string archive = home_.Sub("WhatsApp Chat - Family.zip");
  auto zipped = chat_import::chat_testing::RunPython(
      home_.path(),
      std::string(chat_import::chat_testing::kZipPreamble) +
          "z = zf(sys.argv[1])\nadd(z, '_chat.txt', '[13/02/2024, 10:00:05] Alice: Hi all\\n')\nz.close()\n",
      "'" + archive + "'");
  ASSERT_TRUE(zipped.ok()) << zipped.output;
  auto made = service_->chat().CreateWhatsAppProjectFromArchive(archive, {});
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = made->id;
  const std::string root = made->rootPath;
  const std::string chatBefore = ReadFileOrEmpty(root + "/chat.json");
  ASSERT_TRUE(ServerPeer::ensure(*service_));

  // Every call runs, refused or not; each answer is checked below.
  const json r = calls(
      {
          {"write_canvas_file", {{"canvasId", id}, {"path", "analysis.html"}, {"content", "<h1>report</h1>"}}},
          {"write_canvas_file", {{"canvasId", id}, {"path", "chat.json"}, {"content", "{}"}}},
          {"mkdir_canvas", {{"canvasId", id}, {"path", "notes"}}},
          {"write_canvas_file", {{"canvasId", id}, {"rootAlias", "home"}, {"path", "analysis.html"}, {"content", "x"}}},
          {"run_canvas_command", {{"canvasId", id}, {"command", "touch"}, {"args", {"x.txt"}}}},
      },
      {.stopOnError = false, .expectOk = false});
  ASSERT_EQ(r.size(), 6u) << r.dump(2);
  EXPECT_FALSE(r[1]["result"].value("isError", false)) << r[1].dump();
  EXPECT_EQ(ReadFileOrEmpty(root + "/analysis.html"), "<h1>report</h1>");

  // A refused file tool answers its error record as the text; a command, in its record.
  auto refusal = [](const json& step) {
    const json result = step.value("result", json::object());
    EXPECT_EQ(result.value("isError", false), true) << step.dump();
    if (result.contains("structuredContent")) return result["structuredContent"].value("error", json::object());
    const std::string text = result.value("content", json::array()).at(0).value("text", "");
    auto parsed = json::parse(text, nullptr, false);
    return parsed.is_object() ? json{{"code", parsed.value("errorCode", "")}, {"message", parsed.value("message", "")}}
                              : json::object();
  };
  const json chatWrite = refusal(r[2]);
  EXPECT_EQ(chatWrite.value("code", ""), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(chatWrite.value("message", ""), "WhatsApp画布只允许 AI 修改 analysis.html");
  EXPECT_EQ(ReadFileOrEmpty(root + "/chat.json"), chatBefore);
  EXPECT_EQ(refusal(r[3]).value("code", ""), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(::access((root + "/notes").c_str(), F_OK), -1);
  // The home tree needs Full Access, which this level lacks; the page stays as written.
  EXPECT_FALSE(refusal(r[4]).value("code", "").empty());
  EXPECT_EQ(ReadFileOrEmpty(root + "/analysis.html"), "<h1>report</h1>");
  EXPECT_EQ(refusal(r[5]).value("code", ""), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(::access((root + "/x.txt").c_str(), F_OK), -1);

  // The interface's own file operations on the current project, the chat canvas.
  ASSERT_TRUE(service_->creation().OpenProjectRef(id));
  auto created = service_->projectFiles().CreateProjectFile("x.txt");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().text().find("WhatsApp画布只允许 AI 修改 analysis.html"), std::string::npos)
      << created.error().text();
  EXPECT_EQ(::access((root + "/x.txt").c_str(), F_OK), -1);
  auto renamed = service_->projectFiles().RenameProjectPath("analysis.html", "report.html");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().text().find("analysis.html"), std::string::npos) << renamed.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/analysis.html"), "<h1>report</h1>");
  auto saved = service_->saves().SaveProjectFile(id, "analysis.html", "<h1>edited</h1>");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/analysis.html"), "<h1>edited</h1>");
}

}  // namespace
}  // namespace quarnel::canvas
