/*
 * Checks how a read request becomes a root alias, a path relative to that root and, for absolute
 * paths, a resolved path. Relative requests are settled by their text alone, while absolute ones
 * need full access and are matched against Home, extra roots and the host root before links are
 * judged. The fixture builds a home folder with a link leading out of it, and its request helper
 * fills in the roots, which tests then change or empty.
 */
#include "canvas_tools/readpath.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testlib/test_support.h"

namespace quarnel::canvas_tools::readpath {
namespace {

namespace fs = std::filesystem;

class ReadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved paths are compared with strings built from this base, so it must contain no links
    // itself.
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/home";
    outside_ = base_ + "/outside";
    testing::WriteFileOrDie(home_ + "/notes.txt", "n");
    testing::WriteFileOrDie(outside_ + "/x.txt", "x");
    fs::create_symlink(outside_ + "/x.txt", home_ + "/link.txt");
  }
  // With host false the host root is empty, which removes the "/" that would otherwise contain the
  // remaining absolute paths.
  ResolveRequest absolute(const std::string& p, const std::string& alias = "", bool host = true) const {
    ResolveRequest r;
    r.Path = p;
    r.RootAlias = alias;
    r.FullAccess = true;
    r.HomeAlias = "home";
    r.HomeRoot = home_;
    r.HostAlias = "host";
    r.HostRoot = host ? "/" : "";
    return r;
  }
  // Success gives an empty string, so error() is not read on a result that holds a value.
  static std::string codeOf(const std::expected<ResolveResult, PolicyError>& r) { return r ? "" : r.error().Code; }
  testing::TempDir tmp_;
  std::string base_, home_, outside_;
};

TEST_F(ReadPathTest, RelativeRequestsAreCleanedAndNeverTouchTheDisk) {
  struct Case {
    std::string path, alias;
    bool allowRoot;
    std::string code, message, wantAlias, wantRel;
  };
  // "a/../../x" enters a, leaves it and then climbs above the root, so it is blocked;
  // "./src/../index.html" stays inside and shrinks to index.html. Aliases are trimmed and
  // lower-cased, and both "" and "." mean canvas.
  const std::vector<Case> cases = {
      {"", "", true, "", "", "canvas", ""},
      {"./", " HOME ", true, "", "", "home", ""},
      {".", "", false, "PATH_NOT_FOUND", "路径不能为空", "", ""},
      {"./src/../index.html", ".", false, "", "", "canvas", "index.html"},
      {"a/../../x", "", false, "PATH_TRAVERSAL_BLOCKED", "路径越界", "", ""},
      {"missing/file.txt", "Canvas", false, "", "", "canvas", "missing/file.txt"},
  };
  for (const auto& c : cases) {
    ResolveRequest r;
    r.Path = c.path;
    r.RootAlias = c.alias;
    r.AllowRoot = c.allowRoot;
    auto got = Resolve(r);
    if (!c.code.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Code, c.code) << c.path;
      EXPECT_EQ(got.error().text(), c.message) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->RootAlias, c.wantAlias) << c.path;
    EXPECT_EQ(got->RelativePath, c.wantRel) << c.path;
    EXPECT_EQ(got->ResolvedPath, "") << c.path;
  }
}

TEST_F(ReadPathTest, AbsolutePathsNeedFullAccessAndTheirRoot) {
  // A leading backslash counts as absolute too, so it cannot slip through as a relative name.
  for (const char* p : {"/etc/hosts", "\\x"}) {
    ResolveRequest r = absolute(p);
    r.FullAccess = false;
    auto got = Resolve(r);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().Code, "ABSOLUTE_PATH_REQUIRES_FULL_ACCESS") << p;
    EXPECT_EQ(got.error().text(), "绝对路径读取需要已确认的 Full Access");
  }

  auto inHome = Resolve(absolute(home_ + "/notes.txt"));
  ASSERT_TRUE(inHome) << inHome.error().text();
  EXPECT_EQ(inHome->RootAlias, "home");
  EXPECT_EQ(inHome->RelativePath, "notes.txt");
  EXPECT_EQ(inHome->ResolvedPath, home_ + "/notes.txt");

  auto onHost = Resolve(absolute(outside_ + "/x.txt"));
  ASSERT_TRUE(onHost);
  EXPECT_EQ(onHost->RootAlias, "host");
  // The host root is "/", so the relative path is the absolute one without its first character.
  EXPECT_EQ(onHost->RelativePath, (outside_ + "/x.txt").substr(1));

  // "/" contains the Home file as well, yet "host" is refused for it: a given alias must name the
  // closer root.
  EXPECT_EQ(codeOf(Resolve(absolute(home_ + "/notes.txt", "host"))), "ROOT_ALIAS_PATH_MISMATCH");
  EXPECT_EQ(codeOf(Resolve(absolute(outside_ + "/x.txt", " Home "))), "ROOT_ALIAS_PATH_MISMATCH");

  // A link in Home to outside: judged again under host without an alias, refused with "home".
  auto linked = Resolve(absolute(home_ + "/link.txt"));
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->RootAlias, "host");
  EXPECT_EQ(linked->ResolvedPath, outside_ + "/x.txt");
  auto linkedHome = Resolve(absolute(home_ + "/link.txt", "home"));
  ASSERT_FALSE(linkedHome);
  EXPECT_EQ(linkedHome.error().Code, "PATH_TRAVERSAL_BLOCKED");
  EXPECT_EQ(linkedHome.error().text(), "符号链接指向授权根目录之外");

  auto missing = Resolve(absolute(home_ + "/missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code, "PATH_NOT_FOUND");
  EXPECT_EQ(missing.error().text(), "读取路径不存在");

  // Home itself without AllowRoot is refused by Home and resolves under host.
  auto homeItself = Resolve(absolute(home_));
  // Relative to "/" the home folder has a non-empty path, so it is an ordinary target there. With
  // host off nothing else matches and the refusal by Home is what the caller sees.
  ASSERT_TRUE(homeItself);
  EXPECT_EQ(homeItself->RootAlias, "host");
  auto homeNoHost = Resolve(absolute(home_, "", false));
  ASSERT_FALSE(homeNoHost);
  EXPECT_EQ(homeNoHost.error().text(), "路径必须指向根目录内的文件");
}

TEST_F(ReadPathTest, TheLongestExtraRootDecidesAndCanvasRootsNeverMatch) {
  testing::WriteFileOrDie(base_ + "/data/projects/a.txt", "a");
  ResolveRequest r = absolute(base_ + "/data/projects/a.txt", "", false);
  // With Home and host both empty, only the extra roots can match.
  r.HomeRoot = "";
  r.ExtraRoots = {{"data", base_ + "/data"}, {"projects", base_ + "/data/projects/"}};
  auto got = Resolve(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->RootAlias, "projects");
  EXPECT_EQ(got->RelativePath, "a.txt");
  // Swapping the entries shows that the longer root wins and not the earlier one.
  std::swap(r.ExtraRoots[0], r.ExtraRoots[1]);
  EXPECT_EQ(Resolve(r)->RootAlias, "projects");

  // Trimmed, both aliases mean canvas. Their folders do contain the file, so a match by path alone
  // would wrongly succeed.
  r.ExtraRoots = {{"canvas", base_ + "/data"}, {" . ", base_}};
  auto none = Resolve(r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, "EXTERNAL_ROOT_AUTHORIZATION_REQUIRED");
  EXPECT_EQ(none.error().text(), "该绝对路径位于 Home 之外，请先在 Quarnel 中授权外部目录");
}

}  // namespace
}  // namespace quarnel::canvas_tools::readpath
