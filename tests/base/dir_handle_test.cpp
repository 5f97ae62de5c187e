/*
 * Builds a root folder with a sibling folder outside it, opens folders below the root by relative
 * path, and then works with files through the handles. SetUp makes the tree anew for each test,
 * and the test bodies add the links, the FIFO and the renames. OpenContainedDir gives a descriptor
 * and the resolved path; OpenRegularFileAt takes that descriptor with a name inside the folder. A
 * link that leads out of the root must end in kPathOutsideRootCode.
 */
#include "base/dir_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;

class DirHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare realPath as text, so the base must be free of links itself; a temporary
    // folder reached through a link would otherwise never match.
    base_ = fs::canonical(tmp_.path()).string();
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(outside_);
    // The unnamed stream is closed at the end of the statement, so the content is on disk before a
    // test reads it.
    std::ofstream(root_ + "/a/file.txt") << "inside";
    std::ofstream(outside_ + "/secret.txt") << "outside";
  }
  testing::TempDir tmp_;
  std::string base_, root_, outside_;
};

TEST_F(DirHandleTest, WalksFoldersInsideTheRootAndRefusesLinksThatLeaveIt) {
  auto dir = OpenContainedDir(root_, "a/b", false);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->realPath, root_ + "/a/b");

  // A link to another folder of the tree is followed.
  fs::create_directory_symlink(root_ + "/a", root_ + "/alias");
  // realPath names the folder really reached, /a/b, and not the alias used to get there.
  auto viaLink = OpenContainedDir(root_, "alias/b", false);
  ASSERT_TRUE(viaLink) << viaLink.error().text();
  EXPECT_EQ(viaLink->realPath, root_ + "/a/b");

  // A link out of the tree, and a dangling one, are refused; nothing is made through them.
  fs::create_directory_symlink(outside_, root_ + "/out");
  // The call is allowed to make folders, so a walk that followed the link would leave "new" in the
  // outside folder.
  auto out = OpenContainedDir(root_, "out/new", true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), kPathOutsideRootCode);
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
  fs::create_directory_symlink(base_ + "/missing", root_ + "/dangling");
  auto dangling = OpenContainedDir(root_, "dangling", true);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code(), kPathOutsideRootCode);
  EXPECT_FALSE(fs::exists(base_ + "/missing"));

  // Missing folders are made inside their parent's handle.
  auto made = OpenContainedDir(root_, "new/deeper", true, 0750);
  // Both levels were missing, and one call made them.
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(root_ + "/new/deeper"));
}

TEST_F(DirHandleTest, AFolderSwappedForALinkAfterOpeningKeepsTheWorkInTheOpenedFolder) {
  auto dir = OpenContainedDir(root_, "a", false);
  ASSERT_TRUE(dir);
  // The order matters: the handle is open before the folder is renamed and a link takes its name.
  // A descriptor stays with the folder and not with its path, so openat writes into a-moved, while
  // a second walk by path would meet the link.
  fs::rename(root_ + "/a", root_ + "/a-moved");
  fs::create_directory_symlink(outside_, root_ + "/a");
  const int fd = ::openat(dir->fd.get(), "written.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(root_ + "/a-moved/written.txt"));
  EXPECT_FALSE(fs::exists(outside_ + "/written.txt"));
}

TEST_F(DirHandleTest, RegularFilesOnlyAndNeverBlockedByAFifo) {
  auto dir = OpenContainedDir(root_, "a", false);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(OpenRegularFileAt(dir->fd.get(), "file.txt", "a/file.txt", root_));

  auto folder = OpenRegularFileAt(dir->fd.get(), "b", "a/b", root_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().HasErrno(EISDIR));

  // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((root_ + "/a/pipe").c_str(), 0600), 0);
  auto fifo = OpenRegularFileAt(dir->fd.get(), "pipe", "a/pipe", root_);  // returns at once
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);

  // The last component is checked as well: a link to an outside file gets the same code as a
  // folder link.
  fs::create_symlink(outside_ + "/secret.txt", root_ + "/a/leak.txt");
  auto leak = OpenRegularFileAt(dir->fd.get(), "leak.txt", "a/leak.txt", root_);
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().code(), kPathOutsideRootCode);
}

}  // namespace
}  // namespace quarnel
