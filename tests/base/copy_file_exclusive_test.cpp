// copyFile's exclusive mode: only a new file is made; nothing at the name, a link
// included, is written through.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

TEST(CopyFileExclusive, MakesOnlyNewFilesAndNeverFollowsALink) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("src"), "content");
  WriteFileOrDie(dir.Sub("taken"), "old");
  ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), dir.Sub("dangling").c_str()), 0);
  WriteFileOrDie(dir.Sub("target"), "keep");
  ASSERT_EQ(::symlink(dir.Sub("target").c_str(), dir.Sub("link").c_str()), 0);

  for (const char* name : {"taken", "dangling", "link"}) {
    auto st = copyFile(dir.Sub("src"), dir.Sub(name), CopyCreate::kExclusive);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().HasErrno(EEXIST)) << name << ": " << st.error().text();
  }
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("taken")), "old");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("target")), "keep");
  struct stat st;
  EXPECT_NE(::lstat(dir.Sub("victim").c_str(), &st), 0);  // the dangling link's target was not made

  ASSERT_TRUE(copyFile(dir.Sub("src"), dir.Sub("new/file"), CopyCreate::kExclusive));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("new/file")), "content");
  // The default still truncates through the name.
  ASSERT_TRUE(copyFile(dir.Sub("src"), dir.Sub("taken")));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dir.Sub("taken")), "content");
}

}  // namespace
}  // namespace quarnel
