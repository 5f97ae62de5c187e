// Creation of web, Markdown, blank and image projects and opening by id, on real folders and
// across a restart of the service.
#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "canvas/workspace/saves.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Drives the service's creation calls and checks the returned record against the folders on disk,
// the call log and the current project id. Opening is then tried with ids that match nothing, with
// a state file naming a different project, and with a real project. The last test saves into a
// project, closes the service, builds a second one on the same base folder and reads the project
// back. Folder contents are compared as sorted names because directory order is unspecified, and a
// folder that cannot be opened gives an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CreateTest : public DiskTest {};

// The rows run on one service, so the current id and the newest log entry must move on to the
// later project each time. The type is trimmed and lower-cased before matching, so " MARKDOWN "
// becomes markdown, while "react" and "" both end as html. The locale picks the starter text:
// new.md has 94 bytes for zh-CN and 75 for en-US.
TEST_F(CreateTest, WebProjectTypesWriteTheirStarterFiles) {
  struct Case {
    std::string type;
    std::vector<std::string> locales;
    std::string wantType;
    std::string wantFile;
    size_t wantBytes;  // 0: not checked
  } cases[] = {
      {" MARKDOWN ", {"zh-CN"}, "markdown", "new.md", 94},
      {"markdown", {"en-US"}, "markdown", "new.md", 75},
      {"react", {}, "html", "index.html", 0},
      {"", {"en"}, "html", "index.html", 0},
      {"blank", {}, "blank", "index.html", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto made = service->creation().CreateWebProject(c.type, c.locales);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->kind, "web");
    EXPECT_EQ(made->projectType, c.wantType);
    EXPECT_TRUE(HasPrefix(made->id, "canvas-"));
    EXPECT_EQ(made->rootPath, *service->directories().projectWorkspaceDir(made->id));
    // The whole listing is compared, so any extra file fails the row. The state file checked at
    // the end of the loop therefore lies outside this folder.
    EXPECT_EQ(namesIn(made->rootPath), std::vector<std::string>{c.wantFile});
    if (c.wantBytes != 0) {
      EXPECT_EQ(ReadFileOrEmpty(made->rootPath + "/" + c.wantFile).size(), c.wantBytes);
    }
    EXPECT_EQ(made->entryFile, c.wantFile);
    EXPECT_FALSE(made->workspace.html.at(c.wantFile).empty());
    // The starter text is in the html map at once, but the entries list stays empty although the
    // file is already on disk.
    EXPECT_TRUE(made->workspace.entries.empty());
    EXPECT_FALSE(made->preview.mode.empty());
    EXPECT_EQ(made->createdAt, made->updatedAt);
    EXPECT_EQ(DiskTestPeer::currentID(*service), made->id);
    auto logs = service->callRecord().ListLogs(1);
    ASSERT_TRUE(logs && !logs->empty());
    EXPECT_EQ((*logs)[0].toolName, "CanvasCreateWebProject");
    EXPECT_EQ((*logs)[0].callType, "workspace");
    EXPECT_EQ((*logs)[0].result, "created");
    EXPECT_EQ((*logs)[0].canvasId, made->id);
    EXPECT_TRUE(pathExists(*service->directories().projectStatePath(made->id)));
  }
}

TEST_F(CreateTest, BlankAndImageProjectsLayOutTheirFolders) {
  auto blank = service->creation().CreateBlankProject({"en-US"});
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(blank->kind, "web");
  EXPECT_EQ(blank->projectType, "blank");
  // This call roots the project in the project directory itself, whereas type "blank" passed to
  // CreateWebProject gets the workspace directory.
  EXPECT_EQ(blank->rootPath, *service->directories().projectDir(blank->id));

  auto image = service->creation().CreateImageProject({});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->kind, "image");
  EXPECT_EQ(image->workspace.tab, "image");
  EXPECT_TRUE(dirExists(*service->directories().projectGeneratedDir(image->id)));
  EXPECT_TRUE(dirExists(*service->directories().projectVersionsDir(image->id)));
  EXPECT_EQ(modeOf(*service->directories().projectGeneratedDir(image->id)), 0755u);
  // The log lists the newest call first, so the image project, created second, is at index 0.
  auto logs = service->callRecord().ListLogs(2);
  ASSERT_TRUE(logs && logs->size() == 2);
  EXPECT_EQ((*logs)[0].toolName, "CanvasCreateImageProject");
  EXPECT_EQ((*logs)[1].toolName, "CanvasCreateBlankProject");
  for (const auto& e : *logs) EXPECT_EQ(e.result, "created");
}

TEST_F(CreateTest, OpenProjectRefChecksTheStateFileAndRenewsOnlyLastOpened) {
  auto unknown = service->creation().OpenProjectRef("canvas-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "未找到画布项目");
  auto blank = service->creation().OpenProjectRef("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "未找到画布项目");

  // The file is stored under canvas-stray but names canvas-other inside. The error must quote the
  // id that was asked for, not the one in the file.
  WriteFileOrDie(*service->directories().projectStatePath("canvas-stray"),
                 R"({"schemaVersion":1,"project":{"id":"canvas-other","kind":"web","workspace":{"tab":"html"}}})");
  auto stray = service->creation().OpenProjectRef("canvas-stray");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "画布项目状态无效: canvas-stray");

  auto made = service->creation().CreateWebProject("html", {});
  ASSERT_TRUE(made);
  // Creating a project adds a call record; opening one must not, so this count has to be the same
  // after the open.
  const size_t logsBefore = service->callRecord().ListLogs(0)->size();
  // The service reads this fake clock, so without the step the new lastOpenedAt could equal the
  // old one and the comparison below would fail.
  clock.Advance(std::chrono::minutes(5));
  auto opened = service->creation().OpenProjectRef(made->id);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_NE(opened->lastOpenedAt, made->lastOpenedAt);
  EXPECT_EQ(opened->updatedAt, made->updatedAt);
  EXPECT_EQ(service->callRecord().ListLogs(0)->size(), logsBefore);
}

// Create, save twice, restart the service and open the project again.
TEST_F(CreateTest, CreatedProjectSurvivesARestartWithItsSaves) {
  auto made = service->creation().CreateWebProject("html", {"en-US"});
  ASSERT_TRUE(made) << made.error().text();
  // SaveFile takes no project id and works on the current project, which the creation has just
  // set. Two saves must give two history items and two files in the versions folder; the starter
  // file adds neither.
  ASSERT_TRUE(service->saves().SaveFile("index.html", "<h1>first</h1>"));
  auto saved = service->saves().SaveFile("index.html", "<h1>second</h1>");
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->versionHistory.size(), 2u);
  const std::string versions = *service->directories().projectVersionsDir(made->id);
  EXPECT_EQ(namesIn(versions).size(), 2u);

  // The first service is closed and destroyed before another opens the same base folder, so what
  // the second one knows about the project must come from disk.
  ASSERT_TRUE(service->Close());
  service.reset();
  CanvasServiceOptions options;
  options.clock = &clock;
  auto again = NewCanvasService(dir.Sub("base"), &sink, std::move(options));
  ASSERT_TRUE(again) << again.error().text();
  // Handing the new service to the fixture lets TearDown close it. Had its construction failed,
  // the pointer would still be null and TearDown would skip the close.
  service = std::move(*again);

  auto opened = service->creation().OpenProjectRef(made->id);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->workspace.html.at("index.html"), "<h1>second</h1>");
  ASSERT_EQ(opened->versionHistory.size(), 2u);
  EXPECT_EQ(opened->versionHistory[0].label, "保存 index.html");
  EXPECT_EQ(DiskTestPeer::currentID(*service), made->id);
}

}  // namespace
}  // namespace quarnel::canvas
