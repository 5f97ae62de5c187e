// The project and Skill readers on real files: paging and sorting of folder pages under the
// canvas and home roots, whole-file reads with their limits, in-memory texts, FIFOs and a link
// swapped in after the checks, batches, the current-canvas summary and the Skill readers.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "../tools/tool_ops_test_support.h"
#include "canvas/mcp/work_context.h"

namespace quarnel::canvas {

// The readers called as their handlers call them (they take the Canvas lock themselves).
struct ReadersTestPeer {
  // Caches the project (it becomes the current one) and writes its state.
  static void store(CanvasService& s, const CanvasProject& p) { EXPECT_TRUE(DiskTestPeer::add(s, p)); }
  static Result<json> current(CanvasService& s) { return canvasToolOperations::getCurrentCanvasToolOutput(s); }
  // An empty id stands for the current canvas, and an empty path stands for the Skill's SKILL.md.
  // SkillFiles covers both defaults.
  static Result<json> skillFile(CanvasService& s, std::string_view id, std::string_view skill, std::string_view path) {
    return canvasToolOperations::readSkillFileToolOutput(s, id, skill, path);
  }
  static Result<json> skills(CanvasService& s, std::string_view id) {
    return canvasToolOperations::readSelectedSkillsToolOutput(s, id);
  }
};

namespace {

using namespace tool_ops_testing;
namespace fs = std::filesystem;
using ProjectReadersPeer = ReadersTestPeer;

// Keeps the listing's own order, so comparing the result with a literal vector checks the sorting
// as well as the members.
std::vector<std::string> names(const json& tree) {
  std::vector<std::string> out;
  for (const auto& n : tree["tree"]) out.push_back(n["name"]);
  return out;
}

// Gives each test a web project web1 under dir, next to the home folder from the base fixture.
// Tests that read the home or host root call fullAccess() first, because these roots are refused
// at lower levels. The projects held here and in the tests are copies, so a change to one reaches
// the service only through ReadersTestPeer::store.
class ReadersTest : public ToolOpsTest {
 protected:
  void SetUp() override {
    ToolOpsTest::SetUp();
    web = addWebProject("web1", "html", dir.Sub("projects/web1"));
  }
  // Level 6 is passed together with the confirmation flag, the same pair that CurrentCanvasSummary
  // reports as full-access.
  void fullAccess() { Access::setLevel(*service, 6, true); }
  // The index is padded to four digits so that name order equals number order up to 9999. Without
  // it f10 would sort before f2 and a page would hold other files than its offset suggests. A
  // failed ASSERT leaves only this helper, not the calling test.
  void fill(const std::string& folder, int files) {
    ASSERT_TRUE(MkdirAll(folder, 0755));
    for (int i = 0; i < files; ++i) WriteFileOrDie(fmt::format("{}/f{:04}.txt", folder, i), "x");
  }
  // A blank project holding project Skills named by `selected` (selected) and `other`.
  CanvasProject blankWithSkills(const std::vector<std::string>& selected, const std::vector<std::string>& other = {}) {
    // A usable Skill needs two halves: the folder with its SKILL.md on disk, and the record in the
    // project's skills list. The lambda below makes both, and the record's flag alone decides
    // whether the Skill counts as selected.
    CanvasProject p = addManagedProject("blank1", "blank");
    auto add = [&](const std::string& name, bool on) {
      const std::string folder = p.rootPath + "/skills/" + name;
      EXPECT_TRUE(MkdirAll(folder, 0755));
      WriteFileOrDie(folder + "/SKILL.md", "# " + name + "\n");
      CanvasProjectSkill s;
      // The id is the scope and the name joined by a colon, as in project:alpha. Tests pass this
      // id to the Skill readers, while directory and skillPath stay relative to the project root.
      s.id = "project:" + name;
      s.scope = "project";
      s.name = name;
      s.directory = "skills/" + name;
      s.skillPath = "skills/" + name + "/SKILL.md";
      s.selected = on;
      p.skills.push_back(s);
    };
    for (const auto& n : selected) add(n, true);
    for (const auto& n : other) add(n, false);
    // The records were added to the local copy only, so the project has to be stored again.
    // Storing also makes it the current canvas, on which callers with an empty id rely.
    ProjectReadersPeer::store(*service, p);
    return p;
  }
  CanvasProject web;
};

// Pages through folders of 10 and 1001 files under both roots, covering the default page size, the
// upper limit, and offsets below zero and past the end.
TEST_F(ReadersTest, FileTreePagesUnderCanvasAndHome) {
  fullAccess();
  // Both roots get the same folders, so that one table of cases holds for either alias.
  for (const std::string& base : {web.rootPath, home.path()}) {
    // One file more than the largest page of 1000, so that a page cut at the limit still has
    // something left to report.
    fill(base + "/many", 1001);
    fill(base + "/ten", 10);
  }
  // While more entries follow, total is not the folder's size but one past the page: offset 4 with
  // limit 5 gives 4 + 5 + 1 = 10, and limit 0 gives the default 200 nodes with total 201. On the
  // last page total is the real count. The next offset is the effective offset plus the nodes
  // returned, here 4 + 5 = 9.
  struct Case {
    std::string path;
    // Out-of-range requests are clamped, not refused: offset -3 becomes 0, offset 50 in a folder
    // of ten becomes 10 with an empty page, and limit 5000 becomes 1000.
    int64_t offset, limit;
    size_t nodes;
    int64_t effOffset, total, next;
    bool more;
  } cases[] = {
      {"many", 0, 0, 200, 0, 201, 200, true},        {"many", 0, 5000, 1000, 0, 1001, 1000, true},
      {"ten", -3, 3, 3, 0, 4, 3, true},              {"ten", 50, 5, 0, 10, 10, 10, false},
      {"ten", 5, 5, 5, 5, 10, 10, false},            {"ten", 4, 5, 5, 4, 10, 9, true},
      {"many", 1000, 0, 1, 1000, 1001, 1001, false},
  };
  for (const char* alias : {"canvas", "home"}) {
    for (const auto& c : cases) {
      auto r = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", alias, c.path, c.offset, c.limit);
      ASSERT_TRUE(r) << alias << " " << c.path << ": " << r.error().text();
      const std::string where = fmt::format("{} {} offset {} limit {}", alias, c.path, c.offset, c.limit);
      EXPECT_EQ((*r)["tree"].size(), c.nodes) << where;
      // The same page is returned under two keys, so tree and files have to agree in size.
      EXPECT_EQ((*r)["files"].size(), c.nodes) << where;
      EXPECT_EQ((*r)["offset"], c.effOffset) << where;
      EXPECT_EQ((*r)["total"], c.total) << where;
      EXPECT_EQ((*r)["nextOffset"], c.next) << where;
      EXPECT_EQ((*r)["hasMore"], c.more) << where;
      EXPECT_EQ((*r)["rootAlias"], alias);
      EXPECT_EQ((*r)["rootPath"], "./");
      EXPECT_EQ((*r)["path"], c.path);
      // Selected Skills belong to the canvas, so the key is left out altogether for the home root.
      EXPECT_EQ(r->contains("selectedSkills"), std::string(alias) == "canvas") << where;
      // The page at offset 50 is empty and has no first node to look at.
      if (c.nodes > 0) {
        EXPECT_EQ((*r)["tree"][0]["parent"], c.path);
      }
    }
  }
}

// Runs one mixed folder through both roots, whose rules differ: the home listing keeps
// node_modules folders, while the project listing drops them.
TEST_F(ReadersTest, FileTreeSortsAndSkips) {
  fullAccess();
  for (const std::string& base : {web.rootPath, home.path()}) {
    const std::string d = base + "/mix";
    ASSERT_TRUE(MkdirAll(d + "/B", 0755));
    ASSERT_TRUE(MkdirAll(d + "/node_modules", 0755));
    ASSERT_TRUE(MkdirAll(d + "/B/node_modules", 0755));
    WriteFileOrDie(d + "/a.txt", "a");
    // The capital B tells the two orders apart. Plain byte order would put B.txt before a.txt,
    // while the listing ignores case and puts a.txt first.
    WriteFileOrDie(d + "/B.txt", "b");
    // Shares only the start of its name with the skipped folder, so a filter that matched by
    // prefix or ignored the kind would lose it.
    WriteFileOrDie(d + "/B/node_modules.txt", "n");
    WriteFileOrDie(d + "/B/x", "x");
    ASSERT_EQ(::symlink("a.txt", (d + "/lnk").c_str()), 0);
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
  }
  // The home root skips the link and the FIFO, and lists every folder.
  auto homeTree = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "home", "mix", 0, 0);
  ASSERT_TRUE(homeTree) << homeTree.error().text();
  // Folders come before files, and each group is sorted without regard to case.
  EXPECT_EQ(names(*homeTree), (std::vector<std::string>{"B", "node_modules", "a.txt", "B.txt"}));
  // Comparing the whole object also proves that a folder node has no further keys. Its path is
  // relative to the root, not to the listed folder.
  EXPECT_EQ((*homeTree)["tree"][0], (json{{"path", "mix/B"}, {"name", "B"}, {"kind", "dir"}, {"parent", "mix"}}));
  // The project listing skips node_modules folders at any depth, not files of that name.
  auto canvasTree = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "", "mix", 0, 0);
  ASSERT_TRUE(canvasTree) << canvasTree.error().text();
  auto listed = names(*canvasTree);
  // Only the order and the absence of node_modules are checked here. Whether the link and the FIFO
  // show up in a project listing is left open.
  EXPECT_EQ(listed.front(), "B");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "node_modules"), 0);
  EXPECT_LT(std::find(listed.begin(), listed.end(), "a.txt"), std::find(listed.begin(), listed.end(), "B.txt"));
  auto inner = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "canvas", "mix/B", 0, 0);
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(names(*inner), (std::vector<std::string>{"node_modules.txt", "x"}));
  // An absolute home path maps to the home alias; missing folders and files are told apart.
  auto absolute = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "", home.path() + "/mix/B", 0, 0);
  ASSERT_TRUE(absolute) << absolute.error().text();
  // The alias was passed empty, so both the alias and the shortened path in the answer come from
  // matching the absolute path against the home folder.
  EXPECT_EQ((*absolute)["rootAlias"], "home");
  EXPECT_EQ((*absolute)["path"], "mix/B");
  auto missing = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "home", "nope", 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(messageOf(missing.error()), "目录不存在");
  auto notDir = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "home", "mix/a.txt", 0, 0);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(messageOf(notDir.error()), "目标路径不是目录");
  // Without Full Access the home root is refused.
  Access::setLevel(*service, 5, false);
  // The same request succeeded at level 6 above, so the level alone causes this refusal.
  auto refused = Ops::getCanvasFileTreeWithRootToolOutput(*service, "web1", "home", "mix", 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "ROOT_ALIAS_NOT_ALLOWED");
}

// Reads whole files through the empty alias and the home alias, and checks the exact code and
// message of each refusal.
TEST_F(ReadersTest, WholeFileReads) {
  fullAccess();
  // The limit is inclusive: 1048576 bytes, which is 1024 x 1024, still come back whole, and one
  // byte more is refused.
  WriteFileOrDie(web.rootPath + "/exact.txt", std::string(1048576, 'a'));
  WriteFileOrDie(web.rootPath + "/over.txt", std::string(1048577, 'a'));
  WriteFileOrDie(home.path() + "/note.txt", "home note");
  // A plain blocking open of a FIFO without a writer waits forever, so the reader has to find out
  // the file's kind without getting stuck on it.
  ASSERT_EQ(::mkfifo((web.rootPath + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((home.path() + "/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(MkdirAll(web.rootPath + "/folder", 0755));
  // The refusal tells the client how to go on: which reader to call, with which arguments, and
  // which returned values to pass along until eof is true.
  const std::string paging =
      "整份文本响应超过限制。请使用 read_canvas_text_range，或 read_canvas_file(path, maxBytes=65536, "
      "offset=0)；后续使用返回的 canvasId、nextOffset、revision，直到 eof=true。";
  struct Case {
    std::string alias, path;
    std::string code;  // "" passes
    std::string message;
  } cases[] = {
      {"", "exact.txt", "", ""},
      {"", "over.txt", "RESPONSE_TOO_LARGE", paging},
      {"", "./pipe", "BINARY_READ_REQUIRED", "仅支持普通文本文件"},
      {"", "folder", "BINARY_READ_REQUIRED", "仅支持普通文本文件"},
      {"", "none.txt", "PATH_NOT_FOUND", "文件不存在"},
      {"", "/etc/hostname", "", ""},  // absolute: mapped to host under Full Access
      {"home", "pipe", "BINARY_READ_REQUIRED", "仅支持普通文本文件"},
      {"home", "none.txt", "PATH_NOT_FOUND", "文件不存在"},
      {"home", "note.txt", "", ""},
      {"", "@global-skills/x/SKILL.md", "SKILL_REQUIRES_SEPARATE_READER", "Skill 文件必须通过 read_selected_skills 或 read_skill_file 读取"},
  };
  for (const auto& c : cases) {
    // Not every machine has this file, so the case is left out where it is missing instead of
    // failing the test.
    if (c.path == "/etc/hostname" && !fs::is_regular_file(c.path)) continue;
    auto r = Ops::readCanvasFileWithRootToolOutput(*service, c.path, "web1", c.alias);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ((*r)["ok"], true);
      // Both sides count bytes, not characters, since the string's size() is the length of its
      // UTF-8 text.
      EXPECT_EQ((*r)["size"], (*r)["content"].get<std::string>().size());
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.path;
    EXPECT_EQ(messageOf(r.error()), c.message) << c.path;
  }
  // No canvas id is given, so the reader falls back on the current canvas and says so through
  // implicitCanvasId.
  auto exact = Ops::readCanvasFileWithRootToolOutput(*service, "exact.txt", "", "");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["implicitCanvasId"], true);
  EXPECT_EQ((*exact)["canvasId"], "web1");
  // The alias appears in the answer only if the request used one; the home read below does carry
  // it.
  EXPECT_FALSE(exact->contains("rootAlias"));
  auto note = Ops::readCanvasFileWithRootToolOutput(*service, "note.txt", "web1", "home");
  ASSERT_TRUE(note);
  // Whole-object equality also shows that this answer has no implicitCanvasId key at all when the
  // caller named the canvas.
  EXPECT_EQ(*note, (json{{"ok", true}, {"path", "note.txt"}, {"content", "home note"}, {"size", 9},
                         {"canvasId", "web1"}, {"rootAlias", "home"}}));
}

// Links in a project: followed while they stay inside it (relative or absolute, to a file or
// a folder); a link leading out, dangling or looping is refused with the project's wording.
TEST_F(ReadersTest, LinksInsideTheProjectReadAndLinksOutAreRefused) {
  const std::string root = web.rootPath;
  // Sits beside the projects folder. From projects/web1 the relative link
  // ../../elsewhere/secret.txt climbs two levels to the same parent and lands in here.
  const std::string outside = dir.Sub("elsewhere");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  WriteFileOrDie(outside + "/secret.txt", "secret");
  ASSERT_TRUE(MkdirAll(root + "/sub", 0755));
  WriteFileOrDie(root + "/sub/a.txt", "inside");
  const std::pair<std::string, std::string> links[] = {
      {"rel", "sub/a.txt"},           {"abs", root + "/sub/a.txt"},     {"absdir", root + "/sub"},
      {"out", outside + "/secret.txt"}, {"outdir", outside},            {"dangling", "sub/none.txt"},
      {"loop", "loop"},                 {"up", "../../elsewhere/secret.txt"},
  };
  // symlink() does not look at its target, so the dangling link and the link to itself can be
  // created like the others.
  for (const auto& [name, target] : links) ASSERT_EQ(::symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  // One wording covers links out of the project, dangling links and loops, so the answer does not
  // tell these cases apart.
  const std::string refusal = "符号链接指向当前 Canvas 项目之外";
  struct Case {
    std::string path;
    std::string content;  // "" when refused
  } cases[] = {
      {"rel", "inside"},   {"abs", "inside"},      {"absdir/a.txt", "inside"}, {"sub/a.txt", "inside"},
      {"out", ""},         {"outdir/secret.txt", ""}, {"dangling", ""},          {"loop", ""},
      {"up", ""},
  };
  for (const auto& c : cases) {
    auto r = Ops::readCanvasFileToolOutput(*service, c.path, "web1");
    if (!c.content.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ((*r)["content"], c.content) << c.path;
      // The answer repeats the path as requested, not the place the link leads to.
      EXPECT_EQ((*r)["path"], c.path);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(codeOf(r.error()), "SYMLINK_OUTSIDE_PROJECT") << c.path;
    EXPECT_EQ(messageOf(r.error()), refusal) << c.path;
  }
}

// Follows a path through three decisions made before or instead of a disk read: Skill paths go to
// another reader, unsaved texts come from memory, and image canvases are refused.
TEST_F(ReadersTest, SkillPathsMemoryTextsAndImageCanvases) {
  CanvasProject blank = blankWithSkills({"alpha"});
  WriteFileOrDie(blank.rootPath + "/page.html", "<p>x</p>");
  // A stored project Skill folder outside skills/ is also a Skill path.
  CanvasProject stored = web;
  CanvasProjectSkill s;
  s.id = "project:kit";
  s.scope = "project";
  s.name = "kit";
  // Stored with a leading ./ while one request below leaves it out. Both forms have to be
  // normalised before they are compared, or tools/kit/a.md would pass as a project file.
  s.directory = "./tools/kit";
  stored.skills = {s};
  ProjectReadersPeer::store(*service, stored);
  struct Case {
    std::string canvas, path;
  } refused[] = {{"blank1", "./skills/alpha/SKILL.md"}, {"blank1", "@global-skills/x"}, {"web1", "@global-skills"},
                 {"web1", "tools/kit/a.md"},            {"web1", "./tools/kit"}};
  // Nothing exists on disk under tools/kit, so these refusals come from the path alone and not
  // from a failed open.
  for (const auto& c : refused) {
    auto r = Ops::readCanvasFileWithRootToolOutput(*service, c.path, c.canvas, "");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(codeOf(r.error()), "SKILL_REQUIRES_SEPARATE_READER") << c.path;
  }
  // The same path in a web project without a managed workspace is an ordinary file.
  WriteFileOrDie(web.rootPath + "/skills/a/SKILL.md", "plain");
  EXPECT_TRUE(Ops::readCanvasFileWithRootToolOutput(*service, "skills/a/SKILL.md", "web1", ""));

  // A text only in the workspace map comes from memory until the disk has it.
  stored.workspace.html["draft.html"] = "<b>memory</b>";
  // The map was changed in the local copy, so it has to be stored again before the reader can find
  // the draft.
  ProjectReadersPeer::store(*service, stored);
  auto fromMemory = Ops::readCanvasFileToolOutput(*service, "draft.html", "web1");
  ASSERT_TRUE(fromMemory) << fromMemory.error().text();
  EXPECT_EQ((*fromMemory)["content"], "<b>memory</b>");
  // The map still holds the older text at this point, so the next read shows that a file on disk
  // takes precedence over it.
  WriteFileOrDie(web.rootPath + "/draft.html", "<b>disk</b>");
  auto fromDisk = Ops::readCanvasFileToolOutput(*service, "draft.html", "web1");
  ASSERT_TRUE(fromDisk);
  EXPECT_EQ((*fromDisk)["content"], "<b>disk</b>");

  // An image canvas is refused with the binary reader's hint, for one file and for a batch.
  CanvasProject image = web;
  // The copy keeps the web project's root folder and texts. Only its id, kind and project type
  // change, so the refusal follows from these and not from what the folder holds.
  image.id = "img1";
  image.kind = "image";
  image.projectType = "image";
  ProjectReadersPeer::store(*service, image);
  // No a.png was written, so the kind of canvas is checked before the file is looked up. The batch
  // fails as a whole here, not with an entry per file.
  for (auto r : {Ops::readCanvasFileWithRootToolOutput(*service, "a.png", "img1", ""),
                 Ops::readSelectedFilesWithRootToolOutput(*service, {"a.png"}, "img1", "")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "BINARY_READ_REQUIRED");
    EXPECT_EQ(messageOf(r.error()), "当前画布不是文本项目，请使用图片或二进制读取工具");
  }
}

// Replaces a folder by a link between the reader's checks and its read. A reader that trusted the
// earlier check and opened the path again would return the outside file.
TEST_F(ReadersTest, LinkSwappedInAfterTheCheckReadsNothingOutside) {
  fullAccess();
  const std::string outside = dir.Sub("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  WriteFileOrDie(outside + "/secret.txt", "secret");
  for (const std::string& base : {web.rootPath, home.path()}) {
    ASSERT_TRUE(MkdirAll(base + "/sub", 0755));
    // The inner and outer files share a name, so the path is valid before the swap and would also
    // resolve after it.
    WriteFileOrDie(base + "/sub/secret.txt", "inside");
  }
  // An empty value keeps the hook idle. The lambda holds it by reference, so each round of the
  // loop below can aim the swap at its own root.
  std::string swapBase;
  Access::setDiskStepHook(*service, [&](std::string_view stage) {
    if (stage != "read_canvas_file" || swapBase.empty()) return;
    // The real folder has to go first, because a link cannot be created under a name that is still
    // taken.
    fs::remove_all(swapBase + "/sub");
    fs::create_directory_symlink(outside, swapBase + "/sub");
  });
  for (const auto& [base, alias] : {std::pair{web.rootPath, "canvas"}, std::pair{home.path(), "home"}}) {
    swapBase = base;
    auto r = Ops::readCanvasFileWithRootToolOutput(*service, "sub/secret.txt", "web1", alias);
    ASSERT_FALSE(r) << alias;
    // The closing quote is part of the search so that the file name secret.txt, which an error may
    // well mention, does not count as a match.
    EXPECT_EQ(r.error().text().find("secret\""), std::string::npos);
    EXPECT_NE(codeOf(r.error()), "") << alias;
  }
}

TEST_F(ReadersTest, SelectedFileBatches) {
  fullAccess();
  WriteFileOrDie(web.rootPath + "/a.txt", "aa");
  WriteFileOrDie(web.rootPath + "/b.txt", "bbb");
  // Names are trimmed, blanks dropped and duplicates merged before reading: four entries become
  // a.txt and b.txt, with 2 + 3 = 5 bytes.
  auto two = Ops::readSelectedFilesWithRootToolOutput(*service, {"a.txt", " a.txt ", "", "b.txt"}, "", "");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ((*two)["summary"], (json{{"requested", 2}, {"succeeded", 2}, {"failed", 0}, {"bytes", 5}}));
  EXPECT_EQ((*two)["implicitCanvasId"], true);
  // The batch resolves the current canvas once and reads each file with that id, so only the outer
  // answer counts as implicit.
  EXPECT_EQ((*two)["files"]["a.txt"]["implicitCanvasId"], false);

  std::vector<std::string> eleven;
  // None of the eleven files exists. The answer is still the count error, so the number is checked
  // before any file is tried.
  for (int i = 0; i < 11; ++i) eleven.push_back(fmt::format("missing{}.txt", i));
  auto tooMany = Ops::readSelectedFilesWithRootToolOutput(*service, eleven, "web1", "");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(codeOf(tooMany.error()), "BATCH_FILE_LIMIT_EXCEEDED");
  EXPECT_EQ(messageOf(tooMany.error()), "单批最多读取 10 个项目文本文件");

  std::vector<std::string> big;
  // Each file is exactly at the limit for a single read. Three make 3145728 bytes, which is just 3
  // MB and still allowed, so the fourth is the one that breaks the batch and is named as
  // FailedPath.
  for (int i = 1; i <= 4; ++i) {
    big.push_back(fmt::format("big{}.txt", i));
    WriteFileOrDie(web.rootPath + "/" + big.back(), std::string(1048576, 'z'));
  }
  auto heavy = Ops::readSelectedFilesWithRootToolOutput(*service, big, "web1", "canvas");
  ASSERT_FALSE(heavy);
  EXPECT_EQ(codeOf(heavy.error()), "BATCH_BYTE_LIMIT_EXCEEDED");
  EXPECT_EQ(messageOf(heavy.error()), "项目文本批量响应超过 3 MB 限制");
  EXPECT_EQ(canvas_tools::asCanvasMCPError(heavy.error())->FailedPath, "big4.txt");

  // An absolute path is no project path; under the host root it is read.
  const std::string abs = web.rootPath + "/a.txt";
  auto mixed = Ops::readSelectedFilesWithRootToolOutput(*service, {abs, "b.txt"}, "web1", "");
  // A bad path does not fail the batch. It gets its own entry with ok false and an error code, and
  // the good file is still read.
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ((*mixed)["files"][abs]["ok"], false);
  EXPECT_EQ((*mixed)["files"][abs]["errorCode"], "PATH_TRAVERSAL_BLOCKED");
  // Bytes count only what was read, here the three bytes of b.txt.
  EXPECT_EQ((*mixed)["summary"], (json{{"requested", 2}, {"succeeded", 1}, {"failed", 1}, {"bytes", 3}}));
  auto host = Ops::readSelectedFilesWithRootToolOutput(*service, {abs}, "web1", "host");
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ((*host)["rootAlias"], "host");
  EXPECT_EQ((*host)["files"][abs]["content"], "aa");
}

TEST_F(ReadersTest, CurrentCanvasSummary) {
  CanvasProject p = web;
  // Status is compared without surrounding space and without case, but as a whole word. The first
  // three values count as pending, while approved and pend do not, which gives the count of 3
  // expected below.
  for (const char* status : {"pending", " PENDING ", "Pending\n", "approved", "pend"}) {
    CanvasPatchProposal patch;
    patch.status = status;
    p.pendingPatchProposals.push_back(patch);
    CanvasImageEditProposal edit;
    edit.status = status;
    p.pendingImageProposals.push_back(edit);
  }
  CanvasImageResultProposal result;
  result.status = "rejected";
  p.pendingResultProposals = {result};
  p.versionHistory.resize(2);
  ProjectReadersPeer::store(*service, p);
  struct Level {
    int level;
    bool confirmed;
    std::string scope, profile;
  } levels[] = {{1, false, "current_canvas_project_read_only", "read-only"},
                {5, false, "current_canvas_workspace_write", "workspace-write"},
                {6, true, "current_user_host_full_access", "full-access"}};
  // The project is stored once and only the level changes, so scope and profile must follow the
  // level while all the counts stay the same.
  for (const auto& l : levels) {
    Access::setLevel(*service, l.level, l.confirmed);
    auto r = ProjectReadersPeer::current(*service);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["normalizedAccessScope"], l.scope);
    EXPECT_EQ((*r)["permissionProfile"], l.profile);
    EXPECT_EQ((*r)["pendingPatchCount"], 3);
    EXPECT_EQ((*r)["pendingImageCount"], 3);
    EXPECT_EQ((*r)["pendingResultCount"], 0);
    EXPECT_EQ((*r)["versionHistoryCount"], 2);
    // The summary gives the root as ./ and not as the real folder on disk.
    EXPECT_EQ((*r)["rootPath"], "./");
    EXPECT_EQ((*r)["id"], "web1");
    EXPECT_TRUE((*r)["preview"].contains("mode"));
  }
}

TEST_F(ReadersTest, SkillFiles) {
  // Three states of a Skill are needed: alpha is selected, beta exists but is not selected, and
  // gamma below does not exist at all.
  CanvasProject p = blankWithSkills({"alpha"}, {"beta"});
  const std::string folder = p.rootPath + "/skills/alpha";
  // The Skill limit is lower than that for project files: 512 x 1024 = 524288 bytes pass, and one
  // more is refused.
  WriteFileOrDie(folder + "/exact.md", std::string(524288, 'k'));
  WriteFileOrDie(folder + "/over.md", std::string(524289, 'k'));
  ASSERT_TRUE(MkdirAll(folder + "/refs", 0755));
  WriteFileOrDie(folder + "/refs/guide.md", "guide");
  WriteFileOrDie(dir.Sub("outside.md"), "outside");
  ASSERT_EQ(::symlink(dir.Sub("outside.md").c_str(), (folder + "/out.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0644), 0);
  struct Case {
    std::string skill, path, code, message;
  } cases[] = {
      {" project:alpha ", "", "", ""},
      {"project:alpha", "refs/guide.md", "", ""},
      {"project:alpha", "exact.md", "", ""},
      {"project:alpha", "over.md", "RESPONSE_TOO_LARGE", "Skill 文件超过 512 KB 限制"},
      {"project:beta", "", "SKILL_NOT_SELECTED", "该 Skill 未在当前 Canvas 中选中"},
      {"project:gamma", "", "SKILL_NOT_FOUND", "未找到指定 Skill"},
      {"project:alpha", "/x", "SKILL_PATH_INVALID", "path 必须是项目内相对路径"},
      {"project:alpha", "../x", "SKILL_PATH_INVALID", "路径越界"},
      {"project:alpha", "out.md", "SKILL_ACCESS_DENIED", "Skill 符号链接指向允许范围之外"},
      {"project:alpha", "refs", "SKILL_PATH_INVALID", "Skill 路径指向目录"},
      {"project:alpha", "pipe", "SKILL_PATH_INVALID", "Skill 路径不是普通文件"},
      {"project:alpha", "none.md", "SKILL_NOT_FOUND", "Skill 文件不存在"},
  };
  for (const auto& c : cases) {
    // The canvas id is left empty, which works because blankWithSkills made its project the
    // current one.
    auto r = ProjectReadersPeer::skillFile(*service, "", c.skill, c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      // The first case passes the id with spaces around it; the answer carries the trimmed form.
      EXPECT_EQ((*r)["skillId"], "project:alpha");
      EXPECT_EQ((*r)["readOnly"], true);
      EXPECT_EQ((*r)["implicitCanvasId"], true);
      EXPECT_EQ((*r)["path"], c.path.empty() ? "SKILL.md" : c.path);
      continue;
    }
    ASSERT_FALSE(r) << c.skill << " " << c.path;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.skill << " " << c.path;
    EXPECT_EQ(messageOf(r.error()), c.message) << c.skill << " " << c.path;
  }
  auto entry = ProjectReadersPeer::skillFile(*service, "blank1", "project:alpha", "");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["content"], "# alpha\n");
  EXPECT_EQ((*entry)["implicitCanvasId"], false);

  // A deleted Skill folder is gone from the fresh scan, while the stored selection still names it.
  fs::remove_all(folder);
  // The stored record still marks the Skill as selected, so this error can only come from looking
  // at the disk again.
  auto gone = ProjectReadersPeer::skillFile(*service, "blank1", "project:alpha", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(codeOf(gone.error()), "SKILL_NOT_FOUND");
  EXPECT_EQ(selectedCanvasSkillSummaries(DiskTestPeer::cached(*service, "blank1"))[0]["id"], "project:alpha");
}

TEST_F(ReadersTest, SelectedSkillBatches) {
  // Having no selected Skills is a normal state, answered with an empty object and zero counts,
  // not with an error.
  auto none = ProjectReadersPeer::skills(*service, "web1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ((*none)["files"], json::object());
  EXPECT_EQ((*none)["summary"], (json{{"requested", 0}, {"succeeded", 0}, {"failed", 0}, {"bytes", 0}}));

  CanvasProject p = blankWithSkills({"s1", "s2", "s3", "s4", "s5", "s6"});
  // Six selected Skills exceed the limit of five, and the whole batch is refused instead of being
  // cut to the first five.
  auto six = ProjectReadersPeer::skills(*service, "blank1");
  ASSERT_FALSE(six);
  EXPECT_EQ(messageOf(six.error()), "单批最多读取 5 个 Skill 入口文件");

  // Removes s6 from the record, which leaves exactly the five Skills a batch may hold. Its folder
  // stays on disk and plays no part.
  p.skills.pop_back();
  ProjectReadersPeer::store(*service, p);
  // The third SKILL.md disappears while the batch reads.
  Access::setDiskStepHook(*service, [&](std::string_view) { fs::remove(p.rootPath + "/skills/s3/SKILL.md"); });
  // The hook may run more than once, which does no harm because fs::remove just returns false for
  // a file that is already gone.
  auto five = ProjectReadersPeer::skills(*service, "blank1");
  ASSERT_TRUE(five) << five.error().text();
  // Each remaining entry file, such as "# s1" with its line break, is 5 bytes long, so four of
  // them give 20.
  EXPECT_EQ((*five)["summary"], (json{{"requested", 5}, {"succeeded", 4}, {"failed", 1}, {"bytes", 4 * 5}}));
  EXPECT_EQ((*five)["files"]["project:s3"]["ok"], false);
  EXPECT_EQ((*five)["files"]["project:s3"]["errorCode"], "SKILL_NOT_FOUND");
  EXPECT_EQ((*five)["files"]["project:s1"]["content"], "# s1\n");
  EXPECT_EQ((*five)["files"]["project:s1"]["implicitCanvasId"], false);
}

}  // namespace
}  // namespace quarnel::canvas
