// The relative-path normaliser and the resolver inside a project root, on real folders with
// symbolic links.
#include "canvas_tools/relative_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/paths.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/mime.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Flat copy of the three error fields the tables compare. A default one, written {} in a row, has
// an empty code, and the loops read that as "this input must succeed".
struct Failure {
  std::string code, message, failedPath;
};

// An error that carries no Canvas record comes back with an empty code and its plain text as the
// message. The code comparison then fails, and the message comparison prints what the error really
// said.
Failure failureOf(const Error& e) {
  auto rec = asCanvasMCPError(e);
  if (!rec) return {"", e.text(), ""};
  return {rec->ErrorCode, rec->Message, rec->FailedPath};
}

TEST(CanvasRelativePath, Normalises) {
  struct Case {
    std::string in, out;
    Failure fail;
  };
  // The result is built segment by segment: in "./a/./b/../c.txt" the dots vanish and ".." cancels
  // b, leaving a/c.txt. Climbing exactly back to the start ("a/..") counts as empty, one step
  // further ("a/../../x") as traversal. A backslash is an ordinary character inside a name, yet at
  // the front it marks an absolute path. The reported path has its outer spaces trimmed but is
  // otherwise as given.
  const std::vector<Case> cases = {
      {"./a/./b/../c.txt", "a/c.txt", {}},
      {"  docs//x.md ", "docs/x.md", {}},
      {"a\\b.txt", "a\\b.txt", {}},
      {"././a", "a", {}},
      {"a/", "a", {}},
      {"", "", {"PATH_NOT_FOUND", "路径不能为空", ""}},
      {"   ", "", {"PATH_NOT_FOUND", "路径不能为空", ""}},
      {".", "", {"PATH_NOT_FOUND", "路径不能为空", "."}},
      {"./", "", {"PATH_NOT_FOUND", "路径不能为空", "./"}},
      {"a/..", "", {"PATH_NOT_FOUND", "路径不能为空", "a/.."}},
      {"..", "", {"PATH_TRAVERSAL_BLOCKED", "路径越界", ".."}},
      {" a/../../x ", "", {"PATH_TRAVERSAL_BLOCKED", "路径越界", "a/../../x"}},
      {"/etc/hosts", "", {"PATH_TRAVERSAL_BLOCKED", "path 必须是项目内相对路径", "/etc/hosts"}},
      {"\\x", "", {"PATH_TRAVERSAL_BLOCKED", "path 必须是项目内相对路径", "\\x"}},
  };
  for (const auto& c : cases) {
    auto r = normalizeCanvasRelativePath(c.in);
    if (c.fail.code.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    Failure f = failureOf(r.error());
    EXPECT_EQ(f.code, c.fail.code) << c.in;
    EXPECT_EQ(f.message, c.fail.message) << c.in;
    EXPECT_EQ(f.failedPath, c.fail.failedPath) << c.in;
    // Retryable is not part of Failure, so it is read from the record again.
    EXPECT_FALSE(asCanvasMCPError(r.error())->Retryable);
  }
}

TEST(CanvasRelativePath, ResolvesInsideTheRoot) {
  TempDir tmp;
  const std::string root = tmp.Sub("project");
  const std::string outside = tmp.Sub("outside");
  WriteFileOrDie(root + "/src/a.txt", "a");
  WriteFileOrDie(outside + "/secret.txt", "s");
  // symlink does not look at its target, but the folder holding the new link must exist, so the
  // two files are written first.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (root + "/secret-link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/src/a.txt").c_str(), (root + "/inner-link").c_str()), 0);
  // A relative target is taken from the link's own folder, so this one names root/missing-target.
  // It is refused although that place would lie inside the root, because nothing there can be
  // resolved.
  ASSERT_EQ(::symlink("missing-target", (root + "/dangling").c_str()), 0);
  // The two links name each other, so following either one has no end. The first can be made
  // before the second exists.
  ASSERT_EQ(::symlink("loop-b", (root + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (root + "/loop-b").c_str()), 0);

  struct Case {
    std::string in, rel;
    Failure fail;
  };
  // Link refusals report the absolute path under the root, while refusals made on the text alone
  // report the input. An accepted link keeps its own name: inner-link does not turn into
  // src/a.txt. out/new.txt does not exist, so it is its parent, the link out, that gets it
  // refused.
  const std::vector<Case> cases = {
      {"src/a.txt", "src/a.txt", {}},
      {"src/new/deeper.txt", "src/new/deeper.txt", {}},  // judged by its nearest existing folder
      {"inner-link", "inner-link", {}},
      {"out/secret.txt", "", {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", root + "/out/secret.txt"}},
      {"out/new.txt", "", {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", root + "/out/new.txt"}},
      {"secret-link", "", {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", root + "/secret-link"}},
      {"dangling", "", {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", root + "/dangling"}},
      {"loop-a/x", "", {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", root + "/loop-a/x"}},
      {"../outside/secret.txt", "", {"PATH_TRAVERSAL_BLOCKED", "路径越界", "../outside/secret.txt"}},
      {"/etc/hosts", "", {"PATH_TRAVERSAL_BLOCKED", "path 必须是项目内相对路径", "/etc/hosts"}},
  };
  for (const auto& c : cases) {
    // The padding checks that the root is trimmed too: the expected absolute path below is built
    // from the bare root.
    auto r = resolveCanvasPathInRoot(" " + root + " ", c.in);
    if (c.fail.code.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->relativePath, c.rel);
      EXPECT_EQ(r->absolutePath, root + "/" + c.rel);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    Failure f = failureOf(r.error());
    EXPECT_EQ(f.code, c.fail.code) << c.in;
    EXPECT_EQ(f.message, c.fail.message) << c.in;
    EXPECT_EQ(f.failedPath, c.fail.failedPath) << c.in;
  }

  // A root that is itself reached through a link still contains its own files.
  const std::string linkedRoot = tmp.Sub("linked-project");
  // The containment check has to compare resolved paths on both sides, since the real location of
  // src/a.txt is under project, not linked-project. The returned path still uses the spelling of
  // the root that was passed in.
  ASSERT_EQ(::symlink(root.c_str(), linkedRoot.c_str()), 0);
  auto viaLink = resolveCanvasPathInRoot(linkedRoot, "src/a.txt");
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().text();
  EXPECT_EQ(viaLink->absolutePath, linkedRoot + "/src/a.txt");
}

TEST(CanvasRelativePath, ResolvesUnderTheHostRoot) {
  struct Case {
    // The absolute path has its own column because joining root, slash and relative path, as the
    // previous test does, would give "//etc/hosts" here.
    std::string in, rel, abs;
    Failure fail;
  };
  // With "/" as the root a leading slash is accepted and dropped from the relative path, where a
  // project root refuses it. "../x" is still refused and not clamped to "/x".
  const std::vector<Case> cases = {
      {"/etc//hosts", "etc/hosts", "/etc/hosts", {}},
      {"/tmp/../etc", "etc", "/etc", {}},
      {"usr/bin", "usr/bin", "/usr/bin", {}},
      // The host root itself is never a target (a slip would reach the whole file system).
      {"/", "", "", {"PATH_NOT_FOUND", "路径不能为空", "/"}},
      {"../x", "", "", {"PATH_TRAVERSAL_BLOCKED", "路径越界", "../x"}},
      {"", "", "", {"PATH_NOT_FOUND", "路径不能为空", ""}},
  };
  for (const auto& c : cases) {
    auto r = resolveCanvasPathInRoot("/", c.in);
    if (c.fail.code.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->relativePath, c.rel) << c.in;
      EXPECT_EQ(r->absolutePath, c.abs) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    Failure f = failureOf(r.error());
    EXPECT_EQ(f.code, c.fail.code) << c.in;
    EXPECT_EQ(f.message, c.fail.message) << c.in;
  }
}

TEST(CanvasMIMEType, Normalises) {
  // Parameters are cut at the semicolon, then the rest is trimmed and put in lower case. " ; x"
  // has only a space before the semicolon, so it ends up empty like a missing type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Text/HTML; charset=utf-8 ", "text/html"}, {"image/png", "image/png"}, {"", ""}, {" ; x", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canvasNormalizeMIMEType(in), want) << in;
}

}  // namespace
}  // namespace quarnel::canvas_tools
