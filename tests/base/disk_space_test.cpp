/*
 * Compares the reported size of a volume with what statvfs says for the same path, and checks that
 * a missing path gives a not-found error.
 */
#include "base/disk_space.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "testlib/test_support.h"

namespace quarnel {
namespace {

TEST(DiskSpace, ReadsTheVolumeOfThePathAsBlocksTimesFragmentSize) {
  quarnel::testing::TempDir dir;
  auto space = readDiskSpace(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the multiplication so
  // that it is done in 64 bits.
  EXPECT_EQ(space->total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);

  auto missing = readDiskSpace(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace quarnel
