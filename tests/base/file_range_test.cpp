/*
 * Exercises two file helpers on real files in a temporary folder: reading a byte range through an
 * open descriptor, and listing the entry names of a folder. The range reader returns a plain
 * string, so an empty range and a failed read look alike to its caller. The lister returns a
 * result whose error keeps the errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

struct RangeCase {
  const char* name;
  int64_t offset;
  int64_t length;
  std::string want;
};

TEST(ReadFileRange, ReadsWhatTheFileHoldsWithinTheRange) {
  testing::TempDir dir;
  const std::string p = dir.Sub("data.bin");
  testing::WriteFileOrDie(p, std::string("0123456789", 10));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Offset 6 with length 100 asks for bytes 6 to 105, but the file ends after byte 9, which leaves
  // "6789".
  const RangeCase cases[] = {
      {"whole file", 0, 10, "0123456789"},
      {"inner range", 3, 4, "3456"},
      {"range past the end is cut short", 6, 100, "6789"},
      {"offset at the end", 10, 5, ""},
      {"offset beyond the end", 50, 5, ""},
      {"zero length", 2, 0, ""},
      {"negative length", 2, -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readFileRange(fd, c.offset, c.length), c.want) << c.name;
  }
  // Positioned reads leave the descriptor's own offset where it was.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);

  // A descriptor that cannot be read gives nothing.
  EXPECT_EQ(readFileRange(-1, 0, 10), "");
}

TEST(ReadDirNames, SortedNamesWithoutDotsAndTheOpenError) {
  testing::TempDir dir;
  for (const char* name : {"b", "A", "a.txt", ".hidden"}) std::ofstream(dir.Sub(name)) << "x";
  ASSERT_EQ(::mkdir(dir.Sub("sub").c_str(), 0755), 0);
  // The target does not exist, and the name is still expected in the listing.
  ASSERT_EQ(::symlink("missing", dir.Sub("link").c_str()), 0);
  auto names = readDirNames(dir.path());
  ASSERT_TRUE(names) << names.error().text();
  // Names sort by byte value: '.' (0x2E), then 'A' (0x41), then 'a' (0x61).
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "A", "a.txt", "b", "link", "sub"}));
  auto empty = readDirNames(dir.Sub("sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = readDirNames(dir.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));
  auto notDir = readDirNames(dir.Sub("b"));
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().HasErrno(ENOTDIR));
}

}  // namespace
}  // namespace quarnel
