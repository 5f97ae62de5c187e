/*
 * Checks how paths are resolved against the host root "/" and how a failed read below a named root
 * is reported. Resolution is tried with different spellings of a path; the read errors come from a
 * table whose rows pass through one function, after which the returned record is unpacked and
 * compared.
 */
#include "canvas_tools/filesystem_root.h"

#include <gtest/gtest.h>

#include "canvas_tools/mcp_error.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas_tools {
namespace {

TEST(FilesystemRoot, TheHostRootItselfIsNeverATarget) {
  // Each spelling reduces to "/" once blanks are trimmed and dots resolved: "/.." cannot climb
  // above the root, and " /a/.. " enters a and leaves it again. Nothing remains below the root, so
  // the empty-path error answers.
  for (const char* p : {"/", "//", "/.", "/..", " /a/.. "}) {
    auto got = resolveCanvasPathInRoot("/", p);
    ASSERT_FALSE(got) << p;
    auto rec = asCanvasMCPError(got.error());
    ASSERT_TRUE(rec) << p;
    EXPECT_EQ(rec->ErrorCode, "PATH_NOT_FOUND") << p;
    EXPECT_EQ(rec->Message, "路径不能为空") << p;
  }
  auto etc = resolveCanvasPathInRoot("/", "/etc/../etc/hosts");
  ASSERT_TRUE(etc);
  EXPECT_EQ(etc->relativePath, "etc/hosts");
  EXPECT_EQ(etc->absolutePath, "/etc/hosts");

  EXPECT_TRUE(isFilesystemVolumeRoot("/"));
  EXPECT_TRUE(isFilesystemVolumeRoot("//."));
  EXPECT_FALSE(isFilesystemVolumeRoot(" "));
  EXPECT_FALSE(isFilesystemVolumeRoot("/tmp"));
  EXPECT_EQ(hostFilesystemRootForPath("/home/x"), "/");
}

TEST(FilesystemRoot, AliasReadErrorsAnswerFixedTexts) {
  canvasFilesystemRoot home;
  home.RootAlias = "home";
  struct Case {
    const char* name;
    Error err;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"not found", Error::System("open", "/h/x", ENOENT), "PATH_NOT_FOUND", "读取路径不存在"},
      {"permission", Error::System("open", "/h/x", EACCES), "READ_NOT_ALLOWED", "无权读取该别名路径"},
      {"link out", newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "x", false), "PATH_TRAVERSAL_BLOCKED",
       "路径越界或符号链接指向授权根目录之外"},
      {"directory", newCanvasMCPError("PATH_IS_DIRECTORY", "x", false), "PATH_IS_DIRECTORY", "目标路径是目录"},
      {"binary", newCanvasMCPError("BINARY_READ_REQUIRED", "x", false), "BINARY_READ_REQUIRED", "目标路径是目录"},
      {"too large", newCanvasMCPError("RESPONSE_TOO_LARGE", "x", false), "RESPONSE_TOO_LARGE", "读取结果超过大小限制"},
      {"other", Error("disk on fire"), "READ_FAILED", "无法读取该别名路径"},
  };
  for (const auto& c : cases) {
    const Error got = canvasAliasReadError(" x.txt ", c.err, home);
    auto rec = asCanvasMCPError(got);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->ErrorCode, c.code) << c.name;
    EXPECT_EQ(rec->Message, c.message) << c.name;
    // The failed path is the caller's own, trimmed, not the /h/x held by the system error, so the
    // answer does not give away the resolved location.
    EXPECT_EQ(rec->FailedPath, "x.txt") << c.name;
    EXPECT_FALSE(rec->Retryable) << c.name;
  }
  // A root with an empty alias gets its errors back with their own text, without the fixed
  // messages.
  canvasFilesystemRoot canvas;
  canvas.RootAlias = "";
  const Error own = Error::System("open", "/p/x", ENOENT);
  EXPECT_EQ(canvasAliasReadError("x", own, canvas).text(), own.text());
  EXPECT_TRUE(canvasAliasReadError("x", Error(), home).empty());
}

}  // namespace
}  // namespace quarnel::canvas_tools
