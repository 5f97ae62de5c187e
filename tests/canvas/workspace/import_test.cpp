// Folder import of web projects, type and root detection, the text-file rule and the managed
// layout with its entry discovery, on real folders.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "canvas/workspace/import.h"
#include "canvas/workspace/managed_layout.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// Creates a folder (with parents) or, for a path with content, a file.
void makeTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files,
              const std::vector<std::string>& folders = {}) {
  // Folders come first, so a case can put a folder where a file is expected, such as "index.html".
  // ASSERT_TRUE returns from the enclosing function, so a failure leaves makeTree while the
  // calling test runs on.
  for (const auto& f : folders) ASSERT_TRUE(MkdirAll(path::Join({root, f}), 0755));
  for (const auto& [rel, content] : files) WriteFileOrDie(path::Join({root, rel}), content);
}

// The entry is the one field that varies, so a difference in the detected type comes from the
// entry path and from whether that file exists.
std::string appJSON(const std::string& entry) {
  return json{{"schemaVersion", 1},
              {"appId", "demo"},
              {"name", "Demo"},
              {"version", "1.0.0"},
              {"entry", entry},
              {"commands", {{"run", {{"executable", "run.sh"}}}}}}
      .dump();
}

// The last path element decides, without regard to case: "a/b/Index.HTML" passes, while
// "dir.md/file" fails because ".md" belongs to the folder. ".env" counts alone or followed by a
// dot and more, so ".env.local" passes and ".envrc" does not.
TEST(CanvasTextFileRule, NamesAndExtensions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".env", true},          {".env.local", true},   {"conf/.ENV.production", true},
      {"Config.PROPERTIES", true}, {"notes.md", true},  {"a/b/Index.HTML", true},
      {"doc.markdown", true},  {"style.css", true},     {"Makefile", false},
      {"photo.png", false},    {"archive.tar.gz", false}, {"dir.md/file", false},
      {".envrc", false},       {"README", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(canvasTextFileAllowed(p), want) << p;
}

TEST(CanvasManagedLayoutDetection, TypeOfAFolder) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    std::string managed;  // detectCanvasManagedProjectType
    std::string web;      // detectCanvasWebProjectType
  };
  // The metadata type is trimmed and lower-cased, so " QNAPP " reads as "qnapp". A type of "html"
  // or malformed JSON settles nothing, and detection moves on. With files, skills and canvas
  // present the answer is "blank", unless app.json parses and names an entry that exists. An entry
  // that climbs out, "../outside.html", discards the manifest, and index.html then gives "html".
  const std::vector<Case> cases = {
      {"qnapp-meta", {{".quarnel/project.json", R"({"projectType":" QNAPP "})"}}, {}, "qnapp", "qnapp"},
      {"wechat-meta", {{".quarnel/project.json", R"({"projectType":"wechat"})"}}, {}, "wechat", "wechat"},
      {"html-meta-falls-through",
       {{".quarnel/project.json", R"({"projectType":"html"})"}},
       {"files", "skills", "canvas"},
       "blank",
       "blank"},
      {"html-meta-alone", {{".quarnel/project.json", R"({"projectType":"html"})"}, {"index.html", "x"}}, {}, "", "html"},
      {"broken-meta", {{".quarnel/project.json", "{nope"}}, {"files", "skills", "canvas"}, "blank", "blank"},
      {"folders-blank", {}, {"files", "skills", "canvas"}, "blank", "blank"},
      {"folders-qnapp",
       {{"app.json", appJSON("web/index.html")}, {"web/index.html", "<p>"}},
       {"files", "skills", "canvas"},
       "qnapp",
       "qnapp"},
      {"folders-qnapp-entry-missing", {{"app.json", appJSON("web/index.html")}}, {"files", "skills", "canvas"}, "blank",
       "blank"},
      {"folders-bad-manifest", {{"app.json", "{"}, {"index.html", "x"}}, {"files", "skills", "canvas"}, "blank", "blank"},
      {"app-only", {{"app.json", appJSON("main.html")}, {"main.html", "x"}}, {}, "", "qnapp"},
      {"app-escaping-entry", {{"app.json", appJSON("../outside.html")}, {"index.html", "x"}}, {}, "", "html"},
      {"index-before-new", {{"index.html", "x"}, {"new.md", "y"}}, {}, "", "html"},
      {"new-md", {{"new.md", "y"}}, {}, "", "markdown"},
      {"index-is-folder", {}, {"index.html"}, "", ""},
      {"nothing", {{"notes.md", "z"}}, {}, "", ""},
  };
  for (const auto& c : cases) {
    const std::string root = tmp.Sub(c.name);
    ASSERT_TRUE(MkdirAll(root, 0755));
    makeTree(root, c.files, c.folders);
    EXPECT_EQ(detectCanvasManagedProjectType(root), c.managed) << c.name;
    EXPECT_EQ(detectCanvasWebProjectType(root), c.web) << c.name;
  }
}

// The walk starts in site/pages, which has no marker of its own, and stops at site because of its
// index.html. Nothing marks the folders under loose, so the starting path comes back trimmed with
// an empty type.
TEST(CanvasManagedLayoutDetection, ImportRootWalksUp) {
  TempDir tmp;
  makeTree(tmp.path(), {{"site/index.html", "<h1>"}, {"site/pages/about.html", "<p>"}}, {"loose/deep"});
  auto [root, type] = detectCanvasImportRoot(tmp.Sub("site/pages"));
  EXPECT_EQ(root, tmp.Sub("site"));
  EXPECT_EQ(type, "html");
  auto [none, noType] = detectCanvasImportRoot("  " + tmp.Sub("loose/deep") + " ");
  EXPECT_EQ(none, tmp.Sub("loose/deep"));
  EXPECT_EQ(noType, "");
}

TEST(CanvasManagedWorkspace, EntryOfAManagedFolder) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    std::vector<std::string> preferred;
    std::string entry;
    canvasTextMap html;
  };
  // An acceptable preferred path wins, then the app.json entry of a "qnapp" project, then known
  // pages, with files/index.html ahead of index.html. Folders and files that are not text are
  // passed over, so a preferred "logo.png" gives way to README.md. The chat types name
  // analysis.html even before the page exists, so the entry can be set while the text map is
  // empty.
  const std::vector<Case> cases = {
      {"readme-only", "blank", {{"files/README.md", "# r"}}, {}, {}, "files/README.md", {{"files/README.md", "# r"}}},
      {"files-index-first",
       "blank",
       {{"index.html", "root"}, {"files/index.html", "inner"}},
       {},
       {},
       "files/index.html",
       {{"files/index.html", "inner"}}},
      {"candidate-folder-passed-over", "blank", {{"index.html", "root"}}, {"files/index.html"}, {}, "index.html",
       {{"index.html", "root"}}},
      {"chat-without-page", "wechat", {{"chat.json", "{}"}}, {}, {}, "analysis.html", {}},
      {"chat-with-page", "whatsapp", {{"analysis.html", "<b>"}}, {}, {}, "analysis.html", {{"analysis.html", "<b>"}}},
      {"qnapp-entry-wins",
       "qnapp",
       {{"app.json", appJSON("web/main.html")}, {"web/main.html", "m"}, {"files/index.html", "i"}},
       {},
       {},
       "web/main.html",
       {{"web/main.html", "m"}}},
      {"preferred-first",
       "qnapp",
       {{"app.json", appJSON("web/main.html")}, {"web/main.html", "m"}, {"notes/a.md", "a"}},
       {},
       {"notes/a.md"},
       "notes/a.md",
       {{"notes/a.md", "a"}}},
      {"preferred-not-text", "blank", {{"logo.png", "png"}, {"README.md", "r"}}, {}, {"logo.png"}, "README.md",
       {{"README.md", "r"}}},
      {"nothing", "blank", {{"logo.png", "png"}}, {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    const std::string root = tmp.Sub(c.name);
    ASSERT_TRUE(MkdirAll(root, 0755));
    makeTree(root, c.files, c.folders);
    auto read = readCanvasManagedWorkspace(root, c.type, c.preferred);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->entry, c.entry) << c.name;
    EXPECT_EQ(read->workspace.htmlFile, c.entry) << c.name;
    // The whole map is compared, so a second page must not be loaded along with the entry: in
    // "files-index-first" the root index.html stays out.
    EXPECT_EQ(read->workspace.html, c.html) << c.name;
    EXPECT_EQ(read->workspace.tab, c.type) << c.name;
    EXPECT_TRUE(read->workspace.react.empty()) << c.name;
  }
}

// Names of a folder in the order the operating system lists them.
std::vector<std::string> listingOrder(const std::string& dir) {
  // A folder that can't be opened also gives an empty list, so a caller that expects emptiness has
  // to check separately that the folder exists.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The scan reads entries in listing order and gives up at the limit, so the same text file is
// found or missed depending on its position. The test tries one file in both positions, with
// listingOrder telling which one it has.
TEST(CanvasManagedWorkspace, FolderScanReadsOnlyTheFirst512Entries) {
  TempDir tmp;
  const std::string root = tmp.Sub("many");
  ASSERT_TRUE(MkdirAll(root, 0755));
  // The only text file, then enough pictures that it can fall on either side of the limit.
  std::string textName = "t0.md";
  WriteFileOrDie(path::Join({root, textName}), "x");
  for (int i = 0; i < 1000; ++i) WriteFileOrDie(path::Join({root, fmt::format("p{:04}.png", i)}), "");

  // Move the text file until the listing shows it beyond the limit (the order is the file
  // system's own, so the test reads it rather than assuming one).
  auto indexOf = [&](const std::string& name) {
    auto order = listingOrder(root);
    return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  size_t index = indexOf(textName);
  // A new name gives the file system a chance to place the entry elsewhere. The loop ends at the
  // first position past the limit, or once t499.md has been tried.
  for (int k = 1; index < kCanvasDiscoveryEntryLimit && k < 500; ++k) {
    std::string next = fmt::format("t{}.md", k);
    ASSERT_EQ(::rename(path::Join({root, textName}).c_str(), path::Join({root, next}).c_str()), 0);
    textName = next;
    index = indexOf(textName);
  }
  ASSERT_GE(index, kCanvasDiscoveryEntryLimit) << "could not place the text file beyond the limit";
  // With no candidates and no suffixes, discovery rests on the folder scan alone. A scan that
  // stops at the limit reports success with "", the same as a folder without text.
  auto beyond = discoverCanvasWorkspaceTextPath(root, {}, {});
  ASSERT_TRUE(beyond.has_value()) << beyond.error().text();
  EXPECT_EQ(*beyond, "");

  // And one that lies within the limit is found.
  for (int k = 500; index >= kCanvasDiscoveryEntryLimit && k < 1000; ++k) {
    // Numbering resumes at 500, so a name tried in the first loop is not reused. The index starts
    // past the limit here, which means at least one rename takes place.
    std::string next = fmt::format("t{}.md", k);
    ASSERT_EQ(::rename(path::Join({root, textName}).c_str(), path::Join({root, next}).c_str()), 0);
    textName = next;
    index = indexOf(textName);
  }
  ASSERT_LT(index, kCanvasDiscoveryEntryLimit);
  auto within = discoverCanvasWorkspaceTextPath(root, {}, {});
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(*within, textName);
}

TEST(CanvasManagedWorkspace, DiscoveryFiltersAndJoins) {
  TempDir tmp;
  makeTree(tmp.path(), {{"a.htm", "x"}, {"b.txt", "y"}, {"files/c.md", "z"}});
  struct Case {
    std::vector<std::string> candidates;
    std::vector<std::string> suffixes;
    std::string want;
  };
  // Candidates and suffixes are trimmed, and suffixes match without regard to case, so " .HTM "
  // accepts "a.htm". Missing and blank candidates are passed over. In the last case the scan that
  // follows reaches into files/ and returns "files/c.md", joined to its folder, rather than the
  // bare name "c.md".
  const std::vector<Case> cases = {
      {{" b.txt "}, {}, "b.txt"},
      {{"missing.md", "", "a.htm"}, {" .HTM "}, "a.htm"},
      {{"b.txt"}, {".md", ".markdown"}, "files/c.md"},  // the candidate fails the suffix filter
  };
  for (const auto& c : cases) {
    auto found = discoverCanvasWorkspaceTextPath(tmp.path(), c.candidates, c.suffixes);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.want);
  }
  // A candidate that climbs out of the root fails the whole call, unlike "missing.md" above, which
  // is merely passed over.
  auto escaping = discoverCanvasWorkspaceTextPath(tmp.path(), {"../x.md"}, {});
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().text(), "路径越界");
}

// "skills" and "canvas" are hidden as top-level folders; a file of that name, or "files/skills",
// stays visible. "node_modules" and "dist" are hidden as folders deeper down too, with case
// respected: "src/Dist" is kept. A path that trims to "" or "." is not skipped.
TEST(CanvasManagedLayoutRules, HiddenEntriesAndFirstPath) {
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"skills", true, true},          {"skills", false, false},     {".quarnel", true, true},
      {"canvas", true, true},          {"canvas", false, false},     {"files/skills", true, false},
      {"files/node_modules", true, true}, {"node_modules", false, false}, {" . ", true, false},
      {"", true, false},               {"src/dist", true, true},     {"src/Dist", true, false},
  };
  for (const auto& [p, isDir, want] : cases) EXPECT_EQ(shouldSkipBlankProjectEntry(p, isDir), want) << p << isDir;

  // Keys are trimmed and blank ones ignored. With both maps given, "a/x.js" comes before "b.md",
  // so the smallest name over the maps together wins, not the first name of the first map.
  canvasTextMap html = {{" b.md", ""}, {"  ", ""}, {"c.md", ""}};
  canvasTextMap react = {{"a/x.js", ""}};
  EXPECT_EQ(firstCanvasWorkspaceTextPath({&html, &react}), "a/x.js");
  EXPECT_EQ(firstCanvasWorkspaceTextPath({&html}), "b.md");
  canvasTextMap none;
  EXPECT_EQ(firstCanvasWorkspaceTextPath({&none}), "");
}

TEST_F(DiskTest, ManagedLayoutIsCreatedOnDisk) {
  CanvasProject p;
  p.id = "canvas-layout";
  p.name = " 我的 应用 ";
  p.projectType = "qnapp";
  p.createdAt = "2026-02-03T04:05:06+08:00";
  ASSERT_TRUE(DiskTestPeer::initManaged(*service, p));
  const std::string d = *service->directories().projectDir(p.id);
  for (const char* sub : {"", ".quarnel", "files", "skills", "outputs", "canvas", "assets"}) {
    EXPECT_EQ(modeOf(path::Join({d, sub})), 0755u) << sub;
  }
  const std::string meta = path::Join({d, ".quarnel", "project.json"});
  EXPECT_EQ(modeOf(meta), 0600u);
  // Comparing the full text fixes the key order, the two-space indent, the missing final newline,
  // and that the name keeps its outer spaces and createdAt its offset.
  EXPECT_EQ(ReadFileOrEmpty(meta),
            "{\n  \"id\": \"canvas-layout\",\n  \"name\": \" 我的 应用 \",\n  \"projectType\": \"qnapp\",\n"
            "  \"createdAt\": \"2026-02-03T04:05:06+08:00\"\n}");
  // Without app.json the three layout folders alone would give "blank", so "qnapp" shows that the
  // metadata just written is read back and takes precedence.
  EXPECT_EQ(detectCanvasManagedProjectType(d), "qnapp");

  CanvasProject blank = p;
  blank.id = "canvas-blank";
  blank.projectType = "blank";
  ASSERT_TRUE(DiskTestPeer::initBlank(*service, blank));
  const std::string bd = *service->directories().projectDir(blank.id);
  EXPECT_EQ(modeOf(bd), 0755u);
  // listingOrder also gives an empty list for a missing folder; the mode check above rules that
  // out.
  EXPECT_TRUE(listingOrder(bd).empty());
}

TEST_F(DiskTest, ImportsAWebSiteFolderInPlace) {
  const std::string site = dir.Sub("my site");
  makeTree(site, {{"index.html", "<h1>Hi</h1>"}, {"assets/app.js", "1"}, {"assets/logo.png", "\x89PNG"}});
  auto imported = service->projectFiles().ImportWebProject(" " + site + " ", "folder");
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  const CanvasProject& p = *imported;
  EXPECT_TRUE(HasPrefix(p.id, "canvas-"));
  EXPECT_EQ(p.kind, "web");
  EXPECT_EQ(p.projectType, "html");
  EXPECT_EQ(p.name, "my site");
  EXPECT_EQ(p.rootPath, site);
  EXPECT_EQ(p.entryFile, "index.html");
  EXPECT_EQ(p.workspace.tab, "html");
  EXPECT_EQ(p.workspace.htmlFile, "index.html");
  // app.js is on disk but absent here: an import loads the text of the entry and leaves the other
  // files alone.
  EXPECT_EQ(p.workspace.html, (canvasTextMap{{"index.html", "<h1>Hi</h1>"}}));
  EXPECT_TRUE(p.preview.ready) << p.preview.message;
  EXPECT_FALSE(p.createdAt.empty());
  EXPECT_EQ(p.createdAt, p.updatedAt);
  EXPECT_EQ(p.createdAt, p.lastOpenedAt);
  EXPECT_EQ(DiskTestPeer::currentID(*service), p.id);
  // Nothing was made in the user's folder.
  EXPECT_FALSE(pathExists(path::Join({site, ".quarnel"})));
  EXPECT_FALSE(pathExists(path::Join({site, "workspace"})));

  // Persisted, in the recent list, and logged.
  auto recent = service->ListRecentProjects(0, 10);
  ASSERT_EQ(recent.items.size(), 1u);
  EXPECT_EQ(recent.items[0].id, p.id);
  EXPECT_TRUE(pathExists(dir.Sub("base/canvas/project_state/" + p.id + ".json")));
  auto logs = service->callRecord().ListLogs(0);
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].toolName, "CanvasOpenProject");
  EXPECT_EQ((*logs)[0].callType, "workspace");
  EXPECT_EQ((*logs)[0].result, "imported");
  EXPECT_EQ((*logs)[0].canvasId, p.id);
  EXPECT_EQ((*logs)[0].filePath, site);

  // The same folder again is another project.
  auto again = service->projectFiles().ImportWebProject(site, "folder");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id, p.id);
  EXPECT_EQ(again->rootPath, site);
}

TEST_F(DiskTest, ImportRecognisesRootTypeAndEntry) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string pick;  // relative to the case folder; "" picks the folder
    std::string root;  // relative to the case folder
    std::string type;
    std::string entry;
  };
  // With no recognised type the import falls back to "html" and lets discovery find the entry,
  // here notes.md. A picked page moves the root up to the nearest recognised folder but stays the
  // entry, so "site/pages/about.html" gives root "site" and entry "pages/about.html". With nothing
  // recognised above it, its own folder is the root. Pictures alone still import, with an empty
  // entry.
  const std::vector<Case> cases = {
      {"notes-only", {{"notes.md", "# n"}}, "", "", "html", "notes.md"},
      {"markdown", {{"new.md", "# new"}, {"README.md", "r"}}, "", "", "markdown", "new.md"},
      {"picked-page", {{"site/index.html", "i"}, {"site/pages/about.html", "a"}}, "site/pages/about.html", "site",
       "html", "pages/about.html"},
      {"picked-loose", {{"loose/x/page.htm", "p"}}, "loose/x/page.htm", "loose/x", "html", "page.htm"},
      {"pictures-only", {{"a.png", "1"}, {"b.jpg", "2"}}, "", "", "html", ""},
      {"wechat-meta", {{".quarnel/project.json", R"({"projectType":"wechat"})"}, {"chat.json", "{}"}}, "", "", "wechat",
       "analysis.html"},
  };
  for (const auto& c : cases) {
    const std::string base = dir.Sub("cases/" + c.name);
    makeTree(base, c.files);
    const std::string pick = c.pick.empty() ? base : path::Join({base, c.pick});
    auto p = service->projectFiles().ImportWebProject(pick, "file");
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->kind, "web") << c.name;
    EXPECT_EQ(p->rootPath, c.root.empty() ? base : path::Join({base, c.root})) << c.name;
    EXPECT_EQ(p->projectType, c.type) << c.name;
    EXPECT_EQ(p->entryFile, c.entry) << c.name;
    if (c.entry.empty() || c.type == "wechat") {
      EXPECT_TRUE(p->workspace.html.empty()) << c.name;
    } else {
      EXPECT_TRUE(p->workspace.html.contains(c.entry)) << c.name;
    }
  }
}

TEST_F(DiskTest, ImportFailuresChangeNothing) {
  auto blankPath = service->projectFiles().ImportWebProject("   ", "folder");
  ASSERT_FALSE(blankPath.has_value());
  EXPECT_EQ(blankPath.error().text(), "项目路径不能为空");
  auto missing = service->projectFiles().ImportWebProject(dir.Sub("nope"), "folder");
  ASSERT_FALSE(missing.has_value());
  // The error keeps its not-found kind, so callers can test for it without matching the text.
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();
  EXPECT_EQ(DiskTestPeer::currentID(*service), "");
  EXPECT_TRUE(service->callRecord().ListLogs(0)->empty());
}

TEST_F(DiskTest, OversizedEntryStaysTheEntryWithoutText) {
  const std::string site = dir.Sub("big");
  ASSERT_TRUE(MkdirAll(site, 0755));
  const std::string page = path::Join({site, "index.html"});
  {
    std::ofstream f(page);
  }
  // truncate extends the file without writing data, to one byte past the read limit, the smallest
  // size whose text has to be left out.
  ASSERT_EQ(::truncate(page.c_str(), kCanvasFileReadLimit + 1), 0);
  auto p = service->projectFiles().ImportWebProject(site, "folder");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->entryFile, "index.html");
  EXPECT_EQ(p->workspace.htmlFile, "index.html");
  EXPECT_TRUE(p->workspace.html.empty());
}

}  // namespace
}  // namespace quarnel::canvas
