// The paged entry listing of web projects on real folders: pages, limits, hidden folders,
// order, file details and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "canvas/workspace/entries.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Calls ListProjectEntries on projects whose folders are filled by hand and compares the returned
// pages, names, file details and errors. An empty canvas id means the current project, and the
// fixture's add helpers make the project they add current, so the order of those calls decides
// which project a listing reads. Names are collected in the order returned, which lets the tests
// check sorting as well as content. The last test needs no service and checks the MIME type
// function alone.
std::vector<std::string> namesOf(const CanvasProjectEntriesPage& page) {
  std::vector<std::string> names;
  for (const auto& e : page.items) names.push_back(e.name);
  return names;
}

TEST_F(DiskTest, PagesOfAFolder) {
  CanvasProject html = addWebProject("canvas-l1", "html", dir.Sub("site"));
  for (int i = 0; i < 250; ++i) WriteFileOrDie(path::Join({html.rootPath, fmt::format("many/f{:03}.png", i)}), "");
  ASSERT_TRUE(MkdirAll(path::Join({html.rootPath, "many/node_modules/pkg"}), 0755));  // hidden, not counted

  struct Case {
    int offset, limit;
    size_t items;
    int wantOffset, wantLimit, total;
    bool hasMore;
  };
  // A limit of 0 becomes 200 and 5000 is cut to 1000; offset -3 becomes 0 and 300 is pulled back
  // to the 250 entries. While more entries follow, total is one past the page, not the full count:
  // 0 + 200 + 1 = 201, and 248 + 1 + 1 = 250. On a last page it is the real 250.
  const std::vector<Case> cases = {
      {0, 0, 200, 0, 200, 201, true},      {200, 0, 50, 200, 200, 250, false}, {-3, 5000, 250, 0, 1000, 250, false},
      {249, 1, 1, 249, 1, 250, false},     {248, 1, 1, 248, 1, 250, true},     {300, 10, 0, 250, 10, 250, false},
      {250, 10, 0, 250, 10, 250, false},
  };
  for (const auto& c : cases) {
    // The folder name is trimmed, so " many " is answered as "many", and the blank id is answered
    // with the real one.
    auto page = service->projectFiles().ListProjectEntries("", " many ", c.offset, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    EXPECT_EQ(page->items.size(), c.items) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->offset, c.wantOffset) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->limit, c.wantLimit) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->total, c.total) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->hasMore, c.hasMore) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->canvasId, html.id);
    EXPECT_EQ(page->path, "many");
    ordered_json j = *page;
    // A page without items is encoded as null rather than an empty array, as for offsets 250 and
    // 300.
    EXPECT_EQ(j["items"].is_null(), c.items == 0);
  }
  // The pages together list every visible entry once.
  auto first = service->projectFiles().ListProjectEntries(html.id, "many", 0, 0);
  // Offset 200 continues where the default first page stops, giving 200 + 50 entries. An overlap
  // or a gap would leave the set of paths below 250.
  auto second = service->projectFiles().ListProjectEntries(html.id, "many", 200, 0);
  std::set<std::string> all;
  for (const auto* p : {&*first, &*second}) {
    for (const auto& e : p->items) all.insert(e.path);
  }
  EXPECT_EQ(all.size(), 250u);
  EXPECT_TRUE(all.contains("many/f000.png"));
}

TEST_F(DiskTest, HiddenFoldersAndOrder) {
  CanvasProject blank = addManagedProject("canvas-l2", "blank");
  const std::string r = blank.rootPath;
  // At the top of a blank project .quarnel, canvas, skills and node_modules are hidden. Below it,
  // .quarnel and skills are ordinary folders, while node_modules stays hidden, as the listing of
  // "files" shows.
  for (const char* d : {".quarnel", "canvas", "skills", "files/skills", "files/node_modules", "node_modules", "Docs",
                        "assets", "files/.quarnel"}) {
    ASSERT_TRUE(MkdirAll(path::Join({r, d}), 0755));
  }
  WriteFileOrDie(path::Join({r, "B.txt"}), "bb");
  WriteFileOrDie(path::Join({r, "a.txt"}), "a");
  WriteFileOrDie(path::Join({r, "files/skills.md"}), "s");
  // A file named like a system folder is shown.
  ASSERT_TRUE(MkdirAll(path::Join({r, "x"}), 0755));
  WriteFileOrDie(path::Join({r, "x/canvas"}), "");

  auto top = service->projectFiles().ListProjectEntries("", "", 0, 0);
  ASSERT_TRUE(top.has_value()) << top.error().text();
  // Folders come before files, and each group is sorted without regard to case; plain byte order
  // would put Docs before assets and B.txt before a.txt.
  EXPECT_EQ(namesOf(*top), (std::vector<std::string>{"assets", "Docs", "files", "x", "a.txt", "B.txt"}));
  EXPECT_EQ(top->total, 6);
  EXPECT_EQ(top->path, "");
  ordered_json j = *top;
  // For the project root the path is empty and its key is left out of the JSON.
  EXPECT_FALSE(j.contains("path"));

  auto files = service->projectFiles().ListProjectEntries("", "files", 0, 0);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(namesOf(*files), (std::vector<std::string>{".quarnel", "skills", "skills.md"}));

  // A top-level file named "skills" is listed; the folder would not be.
  ASSERT_EQ(::rmdir(path::Join({r, "skills"}).c_str()), 0);
  WriteFileOrDie(path::Join({r, "skills"}), "not a folder");
  auto withFile = service->projectFiles().ListProjectEntries("", "", 0, 0);
  EXPECT_EQ(namesOf(*withFile), (std::vector<std::string>{"assets", "Docs", "files", "x", "a.txt", "B.txt", "skills"}));

  // In an HTML project only the build folders are hidden.
  CanvasProject html = addWebProject("canvas-l3", "html", dir.Sub("site"));
  // Here .quarnel and skills are listed even at the top, while node_modules and dist are left out.
  for (const char* d : {".quarnel", "skills", "node_modules", "dist", "vendorx"}) {
    ASSERT_TRUE(MkdirAll(path::Join({html.rootPath, d}), 0755));
  }
  auto htmlTop = service->projectFiles().ListProjectEntries(html.id, "", 0, 0);
  ASSERT_TRUE(htmlTop.has_value());
  EXPECT_EQ(namesOf(*htmlTop), (std::vector<std::string>{".quarnel", "skills", "vendorx"}));
}

TEST_F(DiskTest, FileDetails) {
  CanvasProject html = addWebProject("canvas-l4", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, ".env"}), "K=V");
  // The hex escape ends at P, which is no hex digit, so the file holds four bytes, the size
  // expected below.
  WriteFileOrDie(path::Join({html.rootPath, "logo.png"}), "\x89PNG");
  WriteFileOrDie(path::Join({html.rootPath, "empty.md"}), "");
  WriteFileOrDie(path::Join({html.rootPath, "data.bin"}), "1");
  WriteFileOrDie(path::Join({html.rootPath, "page.html"}), "<p>");
  ASSERT_TRUE(MkdirAll(path::Join({html.rootPath, "sub"}), 0755));

  auto page = service->projectFiles().ListProjectEntries("", "", 0, 0);
  ASSERT_TRUE(page.has_value());
  std::map<std::string, CanvasWorkspaceEntry> byName;
  for (const auto& e : page->items) byName[e.name] = e;
  struct Want {
    std::string name, kind, mime;
    int64_t size;
    bool text;
  };
  const std::vector<Want> wants = {
      {".env", "file", "text/plain", 3, true},       {"logo.png", "file", "image/png", 4, false},
      {"empty.md", "file", "text/markdown", 0, true}, {"data.bin", "file", "application/octet-stream", 1, false},
      {"page.html", "file", "text/html", 3, true},     {"sub", "dir", "", 0, false},
  };
  for (const auto& w : wants) {
    // Checked first because indexing the map with a missing name would insert a default entry and
    // hide the real failure.
    ASSERT_TRUE(byName.contains(w.name)) << w.name;
    const auto& e = byName[w.name];
    EXPECT_EQ(e.kind, w.kind) << w.name;
    EXPECT_EQ(e.mimeType, w.mime) << w.name;
    EXPECT_EQ(e.size, w.size) << w.name;
    EXPECT_EQ(e.text, w.text) << w.name;
    EXPECT_EQ(e.path, w.name);
    if (w.kind == "dir") {
      EXPECT_EQ(e.revision, "");
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path::Join({html.rootPath, w.name}).c_str(), &st), 0);
    // The revision is the modification time in nanoseconds, a colon and the size: 5 s and 7 ns
    // with 3 bytes gives "5000000007:3". The seconds are widened to 64 bits before multiplying so
    // the product fits.
    EXPECT_EQ(e.revision, fmt::format("{}:{}", int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, w.size));
  }
  ordered_json dirJSON = byName["sub"];
  // A folder's JSON drops the empty MIME type, size and revision but still writes text as false.
  EXPECT_EQ(EncodeJSON(dirJSON, -1), R"({"path":"sub","name":"sub","kind":"dir","text":false})");

  // The revision follows the file.
  const std::string before = byName["page.html"].revision;
  // The size goes from 3 to 13 bytes, so the revision changes even if both writes get the same
  // timestamp.
  WriteFileOrDie(path::Join({html.rootPath, "page.html"}), "<p>longer</p>");
  auto again = service->projectFiles().ListProjectEntries("", "", 0, 0);
  for (const auto& e : again->items) {
    if (e.name == "page.html") {
      EXPECT_NE(e.revision, before);
    }
  }
}

TEST_F(DiskTest, ListingRefusals) {
  auto noProject = service->projectFiles().ListProjectEntries("", "", 0, 0);
  ASSERT_FALSE(noProject.has_value());
  EXPECT_EQ(noProject.error().text(), "当前没有打开的画布");
  auto unknown = service->projectFiles().ListProjectEntries("canvas-none", "", 0, 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "未找到画布项目: canvas-none");

  CanvasProject html = addWebProject("canvas-l5", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, "file.txt"}), "");
  struct Case {
    std::string folder, message;
  };
  // An empty folder name means the project root, but "." is refused as an empty path.
  const std::vector<Case> cases = {
      {".", "路径不能为空"},
      {"../up", "路径越界"},
      {"/etc", "path 必须是项目内相对路径"},
  };
  for (const auto& c : cases) {
    auto r = service->projectFiles().ListProjectEntries("", c.folder, 0, 0);
    ASSERT_FALSE(r.has_value()) << c.folder;
    EXPECT_EQ(messageOf(r.error()), c.message);
  }
  // Errors from the file system keep their errno, so callers can tell a file used as a folder from
  // a missing one.
  auto notFolder = service->projectFiles().ListProjectEntries("", "file.txt", 0, 0);
  ASSERT_FALSE(notFolder.has_value());
  EXPECT_TRUE(notFolder.error().HasErrno(ENOTDIR));
  auto missing = service->projectFiles().ListProjectEntries("", "gone", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  // Built by hand because the fixture's helpers set kind "web". Adding it makes it current, so the
  // blank id below now means this project and is refused for its kind.
  CanvasProject image;
  image.id = "canvas-img2";
  image.name = "pic";
  image.kind = "image";
  image.projectType = "image";
  image.rootPath = dir.Sub("pic");
  image.workspace.tab = "image";
  ASSERT_TRUE(DiskTestPeer::add(*service, image));
  auto imageList = service->projectFiles().ListProjectEntries("", "", 0, 0);
  ASSERT_FALSE(imageList.has_value());
  EXPECT_EQ(imageList.error().text(), "当前画布不是可浏览文件的项目");
}

TEST(CanvasEntryMIMEType, TypesShownForFiles) {
  // The last path component decides: .env and .env.local count as plain text by name, the
  // extension is matched without regard to case (logo.PNG), and a name with no extension, such as
  // Makefile, falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".env", "text/plain"},       {"conf/.env.local", "text/plain"}, {"a/logo.PNG", "image/png"},
      {"x.yaml", "text/plain"},     {"x.json", "application/json"},    {"x.css", "text/css"},
      {"archive.zip", "application/zip"}, {"Makefile", "application/octet-stream"}, {"v.svg", "image/svg+xml"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(blankProjectEntryMIMEType(p), want) << p;
}

}  // namespace
}  // namespace quarnel::canvas
