// The project and Skill readers through the official TypeScript SDK client on a real Canvas
// MCP server: a blank project with a selected Skill, and the home root under confirmed Full
// Access with a private home folder.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas/tools/tool_operations.h"
#include "mcp_test_server.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using ServerPeer = MCPServerTestPeer;
using quarnel::testing::WriteFileOrDie;

// Holds the one test's shared reply check. The test puts files on disk, selects the Skill, sends
// its steps in a single client run and then reads the replies by position, so adding or moving a
// step shifts the indexes below it.
class ReadersMCPTest : public CanvasSDKClientTest {
 protected:
  ReadersMCPTest() : CanvasSDKClientTest({.fullAccess = true}) {}
  // The structured record and the text of a successful call.
  static std::pair<json, std::string> answer(const json& r) {
    // A reply without isError counts as success. EXPECT is used because gtest's ASSERT macros need
    // a function returning void.
    EXPECT_FALSE(r["result"].value("isError", false)) << r.dump();
    std::string text;
    // Text parts are joined with no separator, and a part without text adds nothing.
    for (const auto& c : r["result"]["content"]) text += c.value("text", "");
    // A reply without structuredContent gives a null record, so the field checks that follow fail
    // as ordinary mismatches.
    return {r["result"].value("structuredContent", json()), text};
  }
};

TEST_F(ReadersMCPTest, SDKClientReadsProjectsSkillsAndHome) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  auto created = service_->creation().CreateBlankProject({});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  // When the project has no root path of its own, its workspace directory is looked up by id. The
  // files written below must land in the folder the readers serve.
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(id) : created->rootPath;
  ASSERT_TRUE(MkdirAll(root + "/skills/alpha", 0755));
  WriteFileOrDie(root + "/skills/alpha/SKILL.md", "# alpha\nUse it.\n");
  // Ten digits make byte offsets easy to read: a page of 4 bytes is "0123" and the next one starts
  // at 4.
  WriteFileOrDie(root + "/notes.txt", "0123456789");
  WriteFileOrDie(root + "/b.txt", "bee");
  auto selected = service_->skills().SetProjectSkills({"project:alpha"});
  ASSERT_TRUE(selected.has_value()) << selected.error().text();
  WriteFileOrDie(home_.path() + "/home-note.txt", "from home");
  ASSERT_TRUE(ServerPeer::ensure(*service_));

  json r = run(json::array({
      {{"op", "listTools"}, {"client", "a"}},
      call("get_canvas_file_tree", {{"canvasId", id}, {"limit", 1}}),
      call("read_canvas_file", {{"canvasId", id}, {"path", "notes.txt"}}),
      call("read_canvas_file", {{"canvasId", id}, {"path", "notes.txt"}, {"maxBytes", 4}}),
      call("read_selected_files", {{"canvasId", id}, {"paths", {"b.txt", "gone.txt"}}}),
      call("read_skill_file", {{"canvasId", id}, {"skillId", "project:alpha"}}),
      call("read_selected_skills", {{"canvasId", id}}),
      call("get_current_canvas", json::object()),
      call("get_canvas_file_tree", {{"rootAlias", "home"}}),
      call("read_canvas_file", {{"rootAlias", "home"}, {"path", "home-note.txt"}}),
      call("read_canvas_file", {{"canvasId", id}, {"path", "skills/alpha/SKILL.md"}}),
  }));
  // Eleven steps give twelve entries, so step n, counted from zero, is answered at r[n + 1]. This
  // must be an ASSERT, since the checks below index up to r[11].
  ASSERT_EQ(r.size(), 12u);

  std::set<std::string> names;
  for (const auto& t : r[1]["tools"]) names.insert(t["name"]);
  for (const char* n : {"read_selected_skills", "read_skill_file", "get_current_canvas", "get_canvas_file_tree",
                        "read_canvas_file", "read_selected_files"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }

  auto [tree, treeText] = answer(r[2]);
  // The root holds notes.txt, b.txt and skills, so a limit of 1 returns one entry and leaves more
  // to list.
  EXPECT_EQ(tree["tree"].size(), 1u);
  EXPECT_EQ(tree["hasMore"], true);
  EXPECT_EQ(tree["selectedSkills"][0]["id"], "project:alpha");
  EXPECT_NE(treeText.find("Quarnel canvas file tree"), std::string::npos) << treeText;
  EXPECT_NE(treeText.find("hasMore: true"), std::string::npos) << treeText;

  auto [whole, wholeText] = answer(r[3]);
  EXPECT_EQ(whole["content"], "0123456789");
  EXPECT_NE(wholeText.find("----- BEGIN FILE CONTENT -----\n0123456789\n----- END FILE CONTENT -----"),
            std::string::npos)
      << wholeText;

  auto [page, pageText] = answer(r[4]);
  EXPECT_EQ(page["content"], "0123");
  EXPECT_EQ(page["nextOffset"], 4);
  EXPECT_NE(pageText.find("This is a text fragment"), std::string::npos) << pageText;

  auto [batch, batchText] = answer(r[5]);
  // One missing path does not fail the batch: gone.txt is counted as failed, while b.txt supplies
  // the 3 bytes of "bee".
  EXPECT_EQ(batch["summary"], (json{{"requested", 2}, {"succeeded", 1}, {"failed", 1}, {"bytes", 3}}));
  EXPECT_NE(batchText.find("Quarnel read canvas files"), std::string::npos) << batchText;
  EXPECT_NE(batchText.find("----- READ FAILED: gone.txt -----"), std::string::npos) << batchText;

  auto [skill, skillText] = answer(r[6]);
  // The call gave no path, and the reader answered with the Skill's SKILL.md.
  EXPECT_EQ(skill["content"], "# alpha\nUse it.\n");
  EXPECT_EQ(skill["readOnly"], true);
  EXPECT_NE(skillText.find("Quarnel file read"), std::string::npos) << skillText;

  auto [skills, skillsText] = answer(r[7]);
  EXPECT_EQ(skills["summary"]["succeeded"], 1);
  EXPECT_NE(skillsText.find("Quarnel read selected Skill files"), std::string::npos) << skillsText;
  EXPECT_NE(skillsText.find("----- BEGIN FILE: project:alpha -----"), std::string::npos) << skillsText;

  auto [current, currentText] = answer(r[8]);
  EXPECT_EQ(current["id"], id);
  EXPECT_EQ(current["permissionProfile"], "full-access");
  // For this tool the text part is itself JSON, so it is parsed rather than searched.
  EXPECT_EQ(json::parse(currentText)["id"], id);

  auto [homeTree, homeTreeText] = answer(r[9]);
  EXPECT_EQ(homeTree["rootAlias"], "home");
  EXPECT_NE(homeTreeText.find("- home-note.txt"), std::string::npos) << homeTreeText;
  auto [homeFile, homeFileText] = answer(r[10]);
  EXPECT_EQ(homeFile["content"], "from home");
  EXPECT_EQ(homeFile["rootAlias"], "home");

  // A Skill file through the project reader is a failure naming the Skill readers.
  EXPECT_TRUE(r[11]["result"].value("isError", false)) << r[11].dump();
  EXPECT_NE(r[11].dump().find("SKILL_REQUIRES_SEPARATE_READER"), std::string::npos) << r[11].dump();

  // Every call is in the tool-call log as a read.
  int reads = 0;
  for (const auto& entry : ServerPeer::logs(*service_)) {
    if (entry.callType == "read") ++reads;
  }
  // Ten of the eleven steps are tool calls, the refused Skill read included; listTools is not one.
  // The lower bound leaves room for further read entries.
  EXPECT_GE(reads, 10);
}

}  // namespace
}  // namespace quarnel::canvas
