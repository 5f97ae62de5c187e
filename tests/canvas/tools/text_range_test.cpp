// The paged text reader on real files: the range rules, pages that end on character
// boundaries and reassemble the file, revisions as the file status gives them, changes
// between and during pages, special files, skill files and a link swapped in after the check.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "tool_ops_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace tool_ops_testing;
namespace fs = std::filesystem;

class TextRangeTest : public ToolOpsTest {
 protected:
  Result<json> read(std::string_view path, int64_t offset, int64_t maxBytes, std::string_view revision = "",
                    std::string_view alias = "") {
    return Ops::readCanvasTextRangeToolOutput(*service, CancelToken(), "web1", alias, path, offset, maxBytes,
                                              revision);
  }
  void SetUp() override {
    ToolOpsTest::SetUp();
    project = addWebProject("web1", "html", dir.Sub("projects/web1"));
  }
  CanvasProject project;
};

TEST_F(TextRangeTest, RangeRulesAndPageBounds) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  WriteFileOrDie(project.rootPath + "/big.txt", text);
  struct Case {
    int64_t offset;
    int64_t maxBytes;
    bool revision;
    std::string code;  // "" passes
    int64_t size;
  } cases[] = {
      {0, 3, false, "INVALID_TEXT_RANGE", 0},       {0, 262145, false, "INVALID_TEXT_RANGE", 0},
      {0, -1, false, "INVALID_TEXT_RANGE", 0},      {-1, 10, true, "INVALID_TEXT_RANGE", 0},
      {10, 100, false, "INVALID_TEXT_RANGE", 0},    {0, 0, false, "", 65536},
      {0, 4, false, "", 4},                         {0, 262144, false, "", 70000},
      {10, 100, true, "", 100},
  };
  auto first = read("big.txt", 0, 0);
  ASSERT_TRUE(first) << first.error().text();
  const std::string revision = (*first)["revision"];
  for (const auto& c : cases) {
    auto r = read("big.txt", c.offset, c.maxBytes, c.revision ? revision : "");
    if (!c.code.empty()) {
      ASSERT_FALSE(r) << c.offset << "/" << c.maxBytes;
      EXPECT_EQ(codeOf(r.error()), c.code);
      EXPECT_EQ(messageOf(r.error()), "读取范围无效；请使用上一页的 nextOffset 和 revision，maxBytes 为 4–262144");
      continue;
    }
    ASSERT_TRUE(r) << c.offset << "/" << c.maxBytes << ": " << r.error().text();
    EXPECT_EQ((*r)["size"], c.size) << c.offset << "/" << c.maxBytes;
    EXPECT_EQ((*r)["content"], text.substr(c.offset, c.size));
    EXPECT_EQ((*r)["nextOffset"], c.offset + c.size);
  }
  // Past the end: refused; at the end: an empty last page.
  auto beyond = read("big.txt", 70001, 10, revision);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(messageOf(beyond.error()), "读取位置超过文件末尾");
  auto atEnd = read("big.txt", 70000, 10, revision);
  ASSERT_TRUE(atEnd) << atEnd.error().text();
  EXPECT_EQ((*atEnd)["content"], "");
  EXPECT_EQ((*atEnd)["eof"], true);
  EXPECT_EQ((*atEnd)["partial"], true);

  // An empty file is one whole page.
  WriteFileOrDie(project.rootPath + "/empty.txt", "");
  auto empty = read("empty.txt", 0, 0);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, (json{{"ok", true}, {"canvasId", "web1"}, {"rootAlias", "canvas"}, {"path", "empty.txt"},
                          {"content", ""}, {"size", 0}, {"totalBytes", 0}, {"offset", 0}, {"nextOffset", 0},
                          {"revision", (*empty)["revision"]}, {"eof", true}, {"partial", false}}));
}

TEST_F(TextRangeTest, PagesEndOnCharactersAndReassembleTheFile) {
  // A megabyte of mixed one-, two-, three- and four-byte characters.
  std::string text;
  const char* pieces[] = {"a", "é", "中", "😀", "\n"};
  for (int i = 0; text.size() < (1u << 20); ++i) text += pieces[(i * 7) % 5];
  WriteFileOrDie(project.rootPath + "/chat.json", text);

  std::string joined;
  int64_t offset = 0;
  std::string revision;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 200);
    auto page = read("chat.json", offset, 16411, revision);
    ASSERT_TRUE(page) << offset << ": " << page.error().text();
    const std::string content = (*page)["content"];
    EXPECT_TRUE(ValidUTF8(content));
    EXPECT_LE(content.size(), 16411u);
    EXPECT_EQ((*page)["offset"], offset);
    joined += content;
    offset = (*page)["nextOffset"];
    revision = (*page)["revision"];
    if ((*page)["eof"] == true) break;
  }
  EXPECT_EQ(joined, text);

  // A budget ending inside a three-byte character stops before it; the next page starts with it.
  WriteFileOrDie(project.rootPath + "/cut.txt", "ab中文");
  auto cut = read("cut.txt", 0, 4);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ((*cut)["content"], "ab");
  EXPECT_EQ((*cut)["nextOffset"], 2);
  // An offset inside a character is refused.
  auto inside = read("cut.txt", 3, 4, (*cut)["revision"].get<std::string>());
  ASSERT_FALSE(inside);
  EXPECT_EQ(codeOf(inside.error()), "TEXT_ENCODING_UNSUPPORTED");
  // Bytes that are not UTF-8 at all.
  WriteFileOrDie(project.rootPath + "/bin.dat", std::string("ok\xff\xfe", 4));
  auto binary = read("bin.dat", 0, 0);
  ASSERT_FALSE(binary);
  EXPECT_EQ(codeOf(binary.error()), "TEXT_ENCODING_UNSUPPORTED");
}

TEST_F(TextRangeTest, RevisionFollowsTheFileStatus) {
  const std::string file = project.rootPath + "/log.jsonl";
  WriteFileOrDie(file, "{\"a\":1}\n{\"b\":2}\n");
  auto page = read("log.jsonl", 0, 8);
  ASSERT_TRUE(page) << page.error().text();
  const std::string revision = (*page)["revision"];

  // The same text computed by python from os.stat.
  const std::string script =
      "import hashlib,os,sys\n"
      "s=os.stat(sys.argv[1])\n"
      "t='%d:%d:Dev=%d:Ino=%d:Ctim={%d %d}'%(s.st_size,s.st_mtime_ns,s.st_dev,s.st_ino,s.st_ctime_ns//10**9,"
      "s.st_ctime_ns%10**9)\n"
      "print('stat-v1:'+hashlib.sha256(t.encode()).hexdigest())\n";
  WriteFileOrDie(dir.Sub("rev.py"), script);
  auto out = shellOutput("python3 '" + dir.Sub("rev.py") + "' '" + file + "'");
  ASSERT_TRUE(out);
  EXPECT_EQ(TrimSpace(*out), revision);

  // An append between pages changes the revision: the next page asks to start over.
  {
    FILE* f = fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("{\"c\":3}\n", f);
    fclose(f);
  }
  auto next = read("log.jsonl", 8, 8, revision);
  ASSERT_FALSE(next);
  EXPECT_EQ(codeOf(next.error()), "FILE_CHANGED");
  EXPECT_EQ(messageOf(next.error()), "文件已更新，请从 offset=0 重新读取");
  EXPECT_TRUE(canvas_tools::asCanvasMCPError(next.error())->Retryable);
  // A stale revision is compared at offset 0 as well.
  auto stale = read("log.jsonl", 0, 8, revision);
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "FILE_CHANGED");
}

TEST_F(TextRangeTest, SpecialFilesSkillFilesAndSwappedLinks) {
  // A folder and a FIFO are refused at once (the FIFO is never opened for reading).
  ASSERT_TRUE(MkdirAll(project.rootPath + "/folder", 0755));
  ASSERT_EQ(::mkfifo((project.rootPath + "/pipe").c_str(), 0644), 0);
  for (const char* p : {"folder", "pipe"}) {
    auto r = read(p, 0, 0);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(codeOf(r.error()), "BINARY_READ_REQUIRED") << p;
    EXPECT_EQ(messageOf(r.error()), "仅支持普通 UTF-8 文本文件");
  }

  // A skill file of a managed project is for the skill readers.
  const CanvasProject managed = addManagedProject("m1", "blank");
  ASSERT_TRUE(MkdirAll(managed.rootPath + "/skills/x", 0755));
  WriteFileOrDie(managed.rootPath + "/skills/x/SKILL.md", "# x");
  auto skill = Ops::readCanvasTextRangeToolOutput(*service, CancelToken(), "m1", "", "./skills/x/SKILL.md", 0, 0, "");
  ASSERT_FALSE(skill);
  EXPECT_EQ(codeOf(skill.error()), "SKILL_REQUIRES_SEPARATE_READER");
  auto global = read("@global-skills/y/SKILL.md", 0, 0);
  ASSERT_FALSE(global);
  EXPECT_EQ(codeOf(global.error()), "SKILL_REQUIRES_SEPARATE_READER");

  // A folder swapped for a link to outside the project after the checks: nothing is read.
  const std::string outside = dir.Sub("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  WriteFileOrDie(outside + "/secret.txt", "secret");
  ASSERT_TRUE(MkdirAll(project.rootPath + "/data", 0755));
  WriteFileOrDie(project.rootPath + "/data/secret.txt", "inside");
  Access::setDiskStepHook(*service, [&](std::string_view stage) {
    if (stage != "read_canvas_text_range") return;
    fs::rename(project.rootPath + "/data", project.rootPath + "/data.old");
    fs::create_directory_symlink(outside, project.rootPath + "/data");
  });
  auto swapped = read("data/secret.txt", 0, 0);
  Access::setDiskStepHook(*service, nullptr);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(codeOf(swapped.error()), "SYMLINK_OUTSIDE_PROJECT");
  EXPECT_EQ(messageOf(swapped.error()), "符号链接指向当前 Canvas 项目之外");
}

}  // namespace
}  // namespace quarnel::canvas
