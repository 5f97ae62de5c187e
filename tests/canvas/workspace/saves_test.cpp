// Saves, reads, rename, workspace sync and refresh from disk of web projects, on real project
// folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "canvas/workspace/saves.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Drives the service's saves() interface against project folders under the fixture's dir and
// compares what it returns with what can be seen elsewhere: file bytes, backups, events, call log,
// state file and cached project. Each test first registers a project; SaveFile, ReadFile and
// SyncWorkspace take no canvas id and act on the project just added, so registration has to come
// first. backupsIn supports the save tests by listing a versions directory sorted by name; a
// directory that cannot be opened counts as empty, because the iterator gets an error code and
// does not throw on opening.
std::vector<std::string> backupsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SavesTest : public DiskTest {};

// A backup holds the content that is being replaced, not the new one. Writing "one", "two" and
// "three" in turn therefore leaves two backups, "one" and "two", but three history entries, since
// the first save is recorded as well.
TEST_F(SavesTest, SavesKeepBackupsOfNonEmptyContentAndVersionEntries) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-save", "html", root);
  const std::string versions = *service->directories().projectVersionsDir("canvas-save");

  // The spaces around the path are trimmed before use: the file lands at page.html, and the
  // history entry, the workspace key and the entry file all carry the trimmed name.
  auto first = service->saves().SaveFile(" page.html ", "one");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/page.html"), "one");
  EXPECT_TRUE(backupsIn(versions).empty()) << "a new file has nothing to back up";
  ASSERT_EQ(first->versionHistory.size(), 1u);
  EXPECT_EQ(first->versionHistory[0].kind, "file");
  EXPECT_EQ(first->versionHistory[0].label, "保存 page.html");
  EXPECT_EQ(first->versionHistory[0].filePath, "page.html");
  EXPECT_EQ(first->workspace.html.at("page.html"), "one");
  EXPECT_EQ(first->entryFile, "page.html");

  ASSERT_TRUE(service->saves().SaveFile("page.html", "two"));
  auto third = service->saves().SaveFile("page.html", "three");
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/page.html"), "three");
  auto backups = backupsIn(versions);
  ASSERT_EQ(backups.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& name : backups) {
    // The name is built as "backup-", 32 characters, "-" and the file name, so 7 + 32 + 1 + 9 = 49
    // characters for page.html. The 32 characters keep two backups of the same file apart.
    EXPECT_TRUE(name.size() == std::string("backup-").size() + 32 + 1 + std::string("page.html").size() &&
                HasPrefix(name, "backup-") && HasSuffix(name, "-page.html"))
        << name;
    EXPECT_EQ(modeOf(versions + "/" + name), 0644u);
    contents.push_back(ReadFileOrEmpty(versions + "/" + name));
  }
  // Directory order follows the names, which are not known to follow the order of the saves, so
  // the contents are sorted before they are compared.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(third->versionHistory.size(), 3u);
  EXPECT_NE(third->versionHistory[0].id, third->versionHistory[1].id);
  EXPECT_TRUE(HasPrefix(third->versionHistory[0].id, "version-"));

  // The event and the log entry of a save.
  auto events = sink.payloads("canvas:workspace-updated");
  // Calling back() on an empty list would be undefined, so the test has to stop here if no event
  // arrived.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "CanvasSaveFile");
  auto logs = service->callRecord().ListLogs(1);
  // Three saves ran but a single entry comes back: the argument caps the number of entries.
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ((*logs)[0].toolName, "CanvasSaveFile");
  EXPECT_EQ((*logs)[0].callType, "write");
  EXPECT_EQ((*logs)[0].result, "saved");
  EXPECT_EQ((*logs)[0].filePath, "page.html");
  EXPECT_TRUE((*logs)[0].userConfirmed);

  // The save reached the project's state file.
  auto state = ReadJSONFile(*service->directories().projectStatePath("canvas-save"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["project"]["versionHistory"].size(), 3u);
}

// Whether a backup is made depends on the previous content, not on whether the file existed:
// empty.html is already on disk here and still leaves nothing in the versions directory.
TEST_F(SavesTest, EmptyPreviousContentMakesNoBackup) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-empty", "html", root);
  WriteFileOrDie(root + "/empty.html", "");
  ASSERT_TRUE(service->saves().SaveFile("empty.html", "now"));
  EXPECT_TRUE(backupsIn(*service->directories().projectVersionsDir("canvas-empty")).empty());
}

TEST_F(SavesTest, RefusedSavesWriteNothing) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-web", "html", root);
  // Seen from the project root "site", this path resolves to escape.html directly under dir, which
  // is why the check below looks there and not inside the project.
  auto out = service->saves().SaveFile("../escape.html", "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "路径越界");
  EXPECT_FALSE(pathExists(dir.Sub("escape.html")));

  auto blank = service->saves().SaveFile("  ", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "文件路径不能为空");

  // A canvas that is only on disk is not found by SaveProjectFile.
  WriteFileOrDie(*service->directories().projectStatePath("canvas-disk-only"),
                 R"({"schemaVersion":1,"project":{"id":"canvas-disk-only","kind":"web"}})");
  // One id has a state file and the other has nothing at all. Both get the same answer, so the
  // lookup does not fall back to the disk.
  for (const std::string id : {"canvas-disk-only", "canvas-unknown"}) {
    auto missing = service->saves().SaveProjectFile(id, "a.html", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "画布不存在") << id;
  }
  auto noID = service->saves().SaveProjectFile(" ", "a.html", "x");
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().text(), "画布ID不能为空");

  // A chat canvas only takes its analysis page.
  auto chat = addManagedProject("canvas-chat", "wechat");
  auto refused = service->saves().SaveProjectFile("canvas-chat", "index.html", "<p>x</p>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "WRITE_NOT_ALLOWED");
  EXPECT_FALSE(pathExists(chat.rootPath + "/index.html"));
  // Same canvas and same call as the refused one, so the file name is what makes the difference.
  auto analysis = service->saves().SaveProjectFile("canvas-chat", "analysis.html", "<p>ok</p>");
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_EQ(ReadFileOrEmpty(chat.rootPath + "/analysis.html"), "<p>ok</p>");
}

TEST_F(SavesTest, ReadFileFollowsTheDiskAndTheTextRule) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-read", "html", root);
  WriteFileOrDie(root + "/notes.md", "# hi");
  // This file exists, yet the table expects the same message as for missing.md: a file that fails
  // the text rule is reported as not found.
  WriteFileOrDie(root + "/photo.png", "\x89PNG");
  ASSERT_TRUE(MkdirAll(root + "/folder.md", 0755));

  struct Case {
    std::string path;
    std::string want;  // text, or the error prefixed by "!"
  } cases[] = {
      {"notes.md", "# hi"},
      {"photo.png", "!文件不存在"},
      {"missing.md", "!文件不存在"},
      {"folder.md", "!目标路径是目录: folder.md"},
      {"", "!文件路径不能为空"},
  };
  for (const auto& c : cases) {
    auto got = service->saves().ReadFile(c.path);
    // The "!" only marks a row that expects an error; substr(1) removes it before the texts are
    // compared.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Reading has a side effect: the text also enters the cached project's workspace, in the html
  // map under its relative path, even for a Markdown file.
  EXPECT_EQ(DiskTestPeer::cached(*service, "canvas-read").workspace.html.at("notes.md"), "# hi");
}

// The steps build on each other. The name set first must survive the sync, and the synced
// workspace is what the first refresh has to leave alone, so their order matters.
TEST_F(SavesTest, RenameSyncAndRefresh) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-sync", "html", root);
  auto blankName = service->saves().RenameProject("canvas-sync", "   ");
  ASSERT_FALSE(blankName);
  EXPECT_EQ(blankName.error().text(), "画布名称不能为空");
  auto renamed = service->saves().RenameProject("canvas-sync", " New name ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "New name");

  // The pushed workspace replaces the stored one, without the editor's file list.
  CanvasWorkspaceState pushed;
  pushed.tab = "html";
  pushed.htmlFile = "index.html";
  pushed.html = {{"index.html", "<p>pushed</p>"}};
  // The list is filled on purpose; otherwise the check that the stored entries are empty would
  // prove nothing.
  pushed.entries = {CanvasWorkspaceEntry{"index.html", "index.html", "file"}};
  auto synced = service->saves().SyncWorkspace(pushed);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_TRUE(synced->workspace.entries.empty());
  EXPECT_EQ(synced->workspace.html.at("index.html"), "<p>pushed</p>");
  EXPECT_EQ(synced->name, "New name");

  // A missing entry file leaves the project as cached.
  auto before = DiskTestPeer::cached(*service, "canvas-sync");
  auto unchanged = service->saves().RefreshProjectFromDisk("");
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_EQ(unchanged->updatedAt, before.updatedAt);
  EXPECT_EQ(unchanged->workspace.html, before.workspace.html);

  // An entry edited outside the program comes back with the file's time.
  WriteFileOrDie(root + "/index.html", "<p>from disk</p>");
  // The first element is the access time and the second the modification time. They are set after
  // the write, because writing would move the modification time to now.
  struct timespec times[2] = {{1'700'000'000, 123'450'000}, {1'700'000'000, 123'450'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/index.html").c_str(), times, 0), 0);
  auto refreshed = service->saves().RefreshProjectFromDisk("canvas-sync");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->workspace.html.at("index.html"), "<p>from disk</p>");
  const SystemTime mtime{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'450'000)};
  EXPECT_EQ(refreshed->updatedAt, FormatRFC3339Nano(mtime));
  // 123,450,000 nanoseconds are 0.12345 seconds, so the fraction has to survive in the text and
  // must not be cut to whole seconds or milliseconds.
  EXPECT_NE(refreshed->updatedAt.find(".12345"), std::string::npos) << refreshed->updatedAt;

  auto unknown = service->saves().RefreshProjectFromDisk("canvas-nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "未找到画布: canvas-nope");
}

}  // namespace
}  // namespace quarnel::canvas
