/*
 * Checks the error record that carries tool failures: writing it as JSON, finding it again inside
 * wrapped or joined errors, and deriving one from a plain error by its text or system code. A
 * record already present wins over derivation, so an error can pass through several layers without
 * changing its code. The containment test at the end reads its refusals through the same record.
 */
#include "canvas_tools/mcp_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "canvas_tools/path_containment.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

TEST(CanvasMCPError, TextIsCompactJSONInFieldOrderWithTrimmedFields) {
  Error e = newCanvasMCPError("  PATH_NOT_FOUND \n", " 文件不存在\n", false, "");
  EXPECT_EQ(e.code(), "PATH_NOT_FOUND");
  EXPECT_FALSE(e.retryable());
  // An empty request id or failed path is left out, not written as an empty string.
  EXPECT_EQ(e.text(), R"({"ok":false,"errorCode":"PATH_NOT_FOUND","message":"文件不存在","retryable":false})");

  Error withPath = newCanvasMCPError("X", "a<b>&c\u2028d\u2029\"q\"", true, " src/a.txt ");
  EXPECT_EQ(withPath.text(),
            "{\"ok\":false,\"errorCode\":\"X\",\"message\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029\\\"q\\\"\","
            "\"retryable\":true,\"failedPath\":\"src/a.txt\"}");

  canvasMCPError rec{false, "C", "m", true, "req-1", "p"};
  EXPECT_EQ(rec.text(), R"({"ok":false,"errorCode":"C","message":"m","retryable":true,"requestId":"req-1","failedPath":"p"})");
}

TEST(CanvasMCPError, RecordIsFoundThroughWrappingAndJoining) {
  Error rec = newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false, "lib");
  Error wrapped = Error::Wrap("resolve cwd: ", rec);
  Error joined = Error::Join({Error("first"), wrapped});
  // Code, message and path must be the record's own in all three forms; neither the "resolve cwd:
  // " prefix nor the joined "first" may show up in them.
  for (const Error* e : {&rec, &wrapped, &joined}) {
    auto found = asCanvasMCPError(*e);
    ASSERT_TRUE(found) << e->text();
    EXPECT_EQ(found->ErrorCode, "SYMLINK_OUTSIDE_PROJECT");
    EXPECT_EQ(found->Message, "符号链接指向当前 Canvas 项目之外");
    EXPECT_EQ(found->FailedPath, "lib");
    EXPECT_EQ(canvasMCPErrorCode(*e), "SYMLINK_OUTSIDE_PROJECT");
    EXPECT_EQ(canvasMCPErrorMessage(*e), "符号链接指向当前 Canvas 项目之外");
  }
  // The wrapping failure comes back unchanged; the failed path passed in is ignored.
  Error from = canvasMCPErrorFrom(wrapped, "other");
  EXPECT_EQ(from.text(), wrapped.text());
  EXPECT_EQ(asCanvasMCPError(from)->FailedPath, "lib");

  // A coded failure whose text merely looks like JSON of another code is not a record.
  EXPECT_FALSE(asCanvasMCPError(Error("A", R"({"ok":false,"errorCode":"B","message":"m","retryable":false})")));
  EXPECT_FALSE(asCanvasMCPError(Error("plain")));
  EXPECT_FALSE(asCanvasMCPError(Error()));
}

TEST(CanvasMCPError, CodeDerivationFollowsTheRuleOrder) {
  struct Case {
    Error err;
    std::string code;
    bool retryable;
  };
  Error wrappedNotFound = Error::Wrap("read: ", Error::System("open", "/x", ENOENT));
  // Order matters where texts overlap: "目录 与 文件不存在" fits both the directory and the not-found rule
  // and comes out as PATH_IS_DIRECTORY. "Path Traversal" matches in mixed case. Text that fits no
  // rule becomes TOOL_EXECUTION_FAILED, which is retryable.
  std::vector<Case> cases = {
      {Error("当前没有打开的画布"), "CANVAS_NOT_ACTIVE", true},
      {Error("目录 与 文件不存在"), "PATH_IS_DIRECTORY", false},
      {Error("文件不存在"), "PATH_NOT_FOUND", false},
      {Error::System("open", "/missing", ENOENT), "PATH_NOT_FOUND", false},
      // Deeper wrapping of the system's not-found error is not followed.
      {wrappedNotFound, "TOOL_EXECUTION_FAILED", true},
      {Error("路径越界"), "PATH_TRAVERSAL_BLOCKED", false},
      {Error("blocked: Path Traversal detected"), "PATH_TRAVERSAL_BLOCKED", false},
      {Error("没有权限"), "WRITE_NOT_ALLOWED", false},
      {Error("boom"), "TOOL_EXECUTION_FAILED", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasMCPErrorCode(c.err), c.code) << c.err.text();
    Error from = canvasMCPErrorFrom(c.err, " a/b ");
    auto rec = asCanvasMCPError(from);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ErrorCode, c.code);
    EXPECT_EQ(rec->Retryable, c.retryable) << c.err.text();
    EXPECT_EQ(rec->Message, c.err.text());
    EXPECT_EQ(rec->FailedPath, "a/b");
  }
  EXPECT_EQ(canvasMCPErrorCode(Error()), "");
  EXPECT_EQ(canvasMCPErrorMessage(Error("  spaced\n")), "spaced");
  EXPECT_EQ(canvasMCPErrorMessage(Error()), "");
  // No error must stay no error; a derived record here would turn success into a failure.
  EXPECT_TRUE(canvasMCPErrorFrom(Error(), "x").empty());
}

TEST(ResolvedPathWithinRoot, LinksAreJudgedByWhereTheyLead) {
  testing::TempDir tmp;
  testing::TempDir outsideDir;
  const std::string root = tmp.Sub("project");
  std::filesystem::create_directories(root + "/src");
  ASSERT_EQ(::symlink(outsideDir.path().c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/src").c_str(), (root + "/in").c_str()), 0);
  // The target would lie inside the root, yet this link is refused below, since nothing exists
  // there to resolve it to.
  ASSERT_EQ(::symlink((root + "/missing-target").c_str(), (root + "/dangling").c_str()), 0);
  // The root itself reached through a link.
  ASSERT_EQ(::symlink(root.c_str(), tmp.Sub("alias").c_str()), 0);

  EXPECT_TRUE(ensureCanvasResolvedPathWithinRoot(root, root + "/src"));
  // new/file.txt does not exist. The existing part, src, decides, so a path can be judged before
  // its file is created.
  EXPECT_TRUE(ensureCanvasResolvedPathWithinRoot(root, root + "/src/new/file.txt"));
  EXPECT_TRUE(ensureCanvasResolvedPathWithinRoot(root, root + "/in/x"));
  // Both sides have to be resolved: compared as text, the path under project does not begin with
  // the alias.
  EXPECT_TRUE(ensureCanvasResolvedPathWithinRoot(tmp.Sub("alias"), root + "/src"));
  EXPECT_TRUE(ensureCanvasResolvedPathWithinRoot(root, root));

  // out/new.txt is missing, but its existing parent leads outside. "elsewhere" is no link at all
  // and still gets the same code. The path reported is the target as given, not the place it led
  // to.
  for (const std::string& target : std::vector<std::string>{root + "/out", root + "/out/new.txt", root + "/dangling", tmp.Sub("elsewhere")}) {
    auto st = ensureCanvasResolvedPathWithinRoot(root, target);
    ASSERT_FALSE(st) << target;
    auto rec = asCanvasMCPError(st.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ErrorCode, "SYMLINK_OUTSIDE_PROJECT");
    EXPECT_EQ(rec->Message, "符号链接指向当前 Canvas 项目之外");
    EXPECT_FALSE(rec->Retryable);
    EXPECT_EQ(rec->FailedPath, target);
  }
}

}  // namespace
}  // namespace quarnel::canvas_tools
