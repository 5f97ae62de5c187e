#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct PathCase {
  std::string in;
  std::string want;
};

std::string Cwd() { return std::filesystem::current_path().string(); }

mode_t PathsModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for the scope so that mode checks are exact.
class PathsScopedUmask {
 public:
  explicit PathsScopedUmask(mode_t m) : old_(umask(m)) {}
  ~PathsScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(PathTest, CleanIsPurelyLexical) {
  const PathCase cases[] = {
      {"", "."}, {"abc", "abc"}, {"abc/def", "abc/def"}, {".", "."}, {"..", ".."},
      {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      {"abc/", "abc"}, {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"},
      {"///abc", "/abc"}, {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"},
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      {"a/./b/../c/", "a/c"}, {"/../x", "/x"}, {"..a/.b/...", "..a/.b/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinSkipsEmptyPartsAndKeepsTheRoot) {
  EXPECT_EQ(path::Join({"a", "b"}), "a/b");
  EXPECT_EQ(path::Join({"a", ""}), "a");
  EXPECT_EQ(path::Join({"", "b"}), "b");
  EXPECT_EQ(path::Join({"", ""}), "");
  EXPECT_EQ(path::Join({}), "");
  EXPECT_EQ(path::Join({"/", "a"}), "/a");
  EXPECT_EQ(path::Join({"/", "/a"}), "/a");
  EXPECT_EQ(path::Join({"/a", "/b"}), "/a/b");
  EXPECT_EQ(path::Join({"a/", "/b/"}), "a/b");
  EXPECT_EQ(path::Join({"a", "../../b"}), "../b");
  EXPECT_EQ(path::JoinAll({"/data", "", "x/./y"}), "/data/x/y");
  EXPECT_EQ(path::JoinAll({}), "");
}

TEST(PathTest, RelBetweenCleanedPaths) {
  struct RelCase {
    std::string base, targ, want;
  };
  const RelCase cases[] = {
      {"a/b", "a/b", "."}, {"a/b/.", "a/b", "."}, {"a/b", "a/b/.", "."}, {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"}, {"ab/cd", "ab/c", "../c"}, {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"}, {"a/b/../c", "a/b", "../b"}, {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"}, {"a/b/c/d", "a/b", "../.."}, {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."}, {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b/c", "/a/c/d", "../../c/d"}, {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b", "../.."}, {"/../../a/b", "/../../a/b/c/d", "c/d"}, {"/", "/a", "a"},
      {".", "a/b", "a/b"}, {".", "..", ".."},
  };
  for (const auto& c : cases) {
    auto got = path::Rel(c.base, c.targ);
    ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.targ << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.targ;
  }
  const std::pair<std::string, std::string> failures[] = {
      {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"}};
  for (const auto& [base, targ] : failures) {
    auto got = path::Rel(base, targ);
    ASSERT_FALSE(got.has_value()) << base << " -> " << targ << " gave " << *got;
    EXPECT_EQ(got.error().message(), "Rel: can't make " + targ + " relative to " + base);
  }
}

TEST(PathTest, BaseDirExt) {
  const PathCase bases[] = {{"", "."},     {".", "."},     {"/.", "."},          {"/", "/"},
                            {"////", "/"}, {"x/", "x"},    {"abc", "abc"},       {"abc/def", "def"},
                            {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}};
  for (const auto& c : bases) EXPECT_EQ(path::Base(c.in), c.want) << c.in;
  const PathCase dirs[] = {{"", "."},        {".", "."},         {"/.", "/"},        {"/", "/"},
                           {"////", "/"},    {"/foo", "/"},      {"x/", "x"},        {"abc", "."},
                           {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b/../c/d", "a/c"}};
  for (const auto& c : dirs) EXPECT_EQ(path::Dir(c.in), c.want) << c.in;
  const PathCase exts[] = {{"path.go", ".go"},   {"path.pb.go", ".go"}, {"a.dir/b", ""},
                           {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {".bashrc", ".bashrc"},
                           {"", ""}};
  for (const auto& c : exts) EXPECT_EQ(path::Ext(c.in), c.want) << c.in;
}

TEST(PathTest, AbsResolvesAgainstTheWorkingDirectory) {
  EXPECT_TRUE(path::IsAbs("/x"));
  EXPECT_FALSE(path::IsAbs("x"));
  EXPECT_FALSE(path::IsAbs(""));
  EXPECT_EQ(*path::Abs("/a/../b/"), "/b");
  EXPECT_EQ(*path::Abs("x/./y/.."), Cwd() + "/x");
  EXPECT_EQ(*path::Abs(""), Cwd());
}

TEST(SafeJoinTest, KeepsTheResultInsideTheRoot) {
  struct Case {
    std::string root;
    std::vector<std::string> parts;
    std::string want;  // "" means the call fails with 路径越界
  };
  const Case cases[] = {
      {"/data/apps", {}, "/data/apps"},
      {"/data/apps", {"a/./b/../c"}, "/data/apps/a/c"},
      {"/data/apps", {"/etc/hosts"}, "/data/apps/etc/hosts"},
      {"/data/apps", {"x/../../apps"}, "/data/apps"},
      {"/data/apps", {"", "a", "", "b"}, "/data/apps/a/b"},
      {"/data/apps/", {"a"}, "/data/apps/a"},
      {"/data/apps", {"../apps2"}, ""},
      {"/data/apps", {".."}, ""},
      {"/data/apps", {"a", "../../../etc"}, ""},
      // Every absolute path lies below "/".
      {"/", {"etc/hosts"}, "/etc/hosts"},
      {"/", {"../.."}, "/"},
  };
  for (const auto& c : cases) {
    auto got = safeJoinAll(c.root, c.parts);
    std::string label = c.root + " + " + std::to_string(c.parts.size()) + " parts";
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << label << " gave " << *got;
      EXPECT_EQ(got.error().message(), "路径越界") << label;
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << label;
    }
  }
  // The list form is the same function.
  EXPECT_EQ(*safeJoin("/data/apps", {"a", "b"}), "/data/apps/a/b");
  EXPECT_EQ(safeJoin("/data/apps", {"../apps2"}).error().message(), "路径越界");
}

TEST(SafeJoinTest, RelativeRootResolvesAgainstTheWorkingDirectory) {
  EXPECT_EQ(*safeJoin("root", {"a"}), Cwd() + "/root/a");
  EXPECT_EQ(*safeJoin("root", {}), Cwd() + "/root");
  EXPECT_FALSE(safeJoin("root", {"../x"}).has_value());
}

TEST(ExpandHomePathTest, ExpandsTildeAndCleans) {
  ScopedEnv home("HOME", "/home/tester");
  const PathCase cases[] = {
      {"  ~/Downloads/  ", "/home/tester/Downloads"},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~\\docs", "/home/tester/docs"},
      {"~/../other", "/home/other"},
      {"a//b/../c", "a/c"},
      {"~alice/x", "~alice/x"},
      {"/abs/./p/", "/abs/p"},
  };
  for (const auto& c : cases) {
    auto got = ExpandHomePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto got = ExpandHomePath(blank);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "路径不能为空");
  }
}

TEST(HomeDirTest, UserHomeDirPrefersTheEnvironment) {
  {
    ScopedEnv home("HOME", "/custom/home");
    EXPECT_EQ(*UserHomeDir(), "/custom/home");
  }
  ScopedEnv home("HOME", std::nullopt);
  auto got = UserHomeDir();
  struct passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, pw->pw_dir);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "$HOME is not defined");
  }
}

TEST(HomeDirTest, UserHomeDirOrTempFallsBackToTheTemporaryFolder) {
  struct Case {
    std::optional<std::string> home, tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u", "/t", "/home/u"},
      {"  /home/u  ", std::nullopt, "  /home/u  "},
      {std::nullopt, "/t", "/t"},
      {"   ", " /t ", " /t "},
      {"", "", "/tmp"},
      {std::nullopt, std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(userHomeDirOrTemp(), c.want) << c.home.value_or("<unset>");
  }
}

TEST(FileHelpersTest, ExistenceAndSameCleanPath) {
  TempDir dir;
  testing::WriteFileOrDie(dir.Sub("f.txt"), "x");
  std::filesystem::create_directory(dir.Sub("d"));
  std::filesystem::create_symlink(dir.Sub("d"), dir.Sub("link-to-d"));

  EXPECT_TRUE(fileExists(dir.Sub("f.txt")));
  EXPECT_FALSE(fileExists(dir.Sub("d")));
  EXPECT_FALSE(fileExists(dir.Sub("missing")));
  EXPECT_TRUE(dirExists(dir.Sub("d")));
  EXPECT_TRUE(dirExists(dir.Sub("link-to-d")));
  EXPECT_FALSE(dirExists(dir.Sub("f.txt")));

  EXPECT_TRUE(sameCleanPath("  /a/b/../c/ ", "/a/c"));
  EXPECT_TRUE(sameCleanPath("x/y", Cwd() + "/x/./y"));
  EXPECT_FALSE(sameCleanPath("/a", "/b"));
  // Links are not followed: a text comparison only.
  EXPECT_FALSE(sameCleanPath(dir.Sub("link-to-d"), dir.Sub("d")));
}

TEST(MkdirAllTest, CreatesTheChainAndReportsFilesInTheWay) {
  PathsScopedUmask mask(022);
  TempDir dir;
  const std::string deep = dir.Sub("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(dirExists(deep));
  EXPECT_EQ(PathsModeOf(dir.Sub("a")), 0755u);
  EXPECT_EQ(PathsModeOf(deep), 0755u);
  // Existing folders are fine, with or without a trailing slash.
  EXPECT_TRUE(MkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(MkdirAll(deep + "/", 0700).has_value());
  EXPECT_TRUE(MkdirAll(dir.Sub("a/x//y/"), 0700).has_value());
  EXPECT_EQ(PathsModeOf(dir.Sub("a/x/y")), 0700u);

  testing::WriteFileOrDie(dir.Sub("file"), "x");
  auto s = MkdirAll(dir.Sub("file/sub/more"), 0755);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "mkdir " + dir.Sub("file") + ": not a directory");
  EXPECT_TRUE(s.error().HasErrno(ENOTDIR));
  s = MkdirAll(dir.Sub("file"), 0755);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "mkdir " + dir.Sub("file") + ": not a directory");
}

}  // namespace
}  // namespace quarnel
