#include "base/remove_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// A removal works from the folder it opened: renaming that folder and planting a link to an
// outside folder under its old name after the open changes nothing, and links inside the
// tree are removed as links.
TEST(RemoveTree, ActsOnTheOpenedFolderNeverOnItsPathAgain) {
  TempDir tmp;
  const std::string outside = tmp.Sub("outside");
  WriteFileOrDie(outside + "/target/kept.txt", "outside");
  WriteFileOrDie(tmp.Sub("p/target/a/b.txt"), "inside");
  fs::create_directory_symlink(outside, tmp.Sub("p/target/a/out"));
  UniqueFD parent(::open(tmp.Sub("p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent.ok());
  fs::rename(tmp.Sub("p"), tmp.Sub("moved"));
  fs::create_directory_symlink(outside, tmp.Sub("p"));

  ASSERT_TRUE(RemoveTreeAt(parent.get(), "target", "p/target"));
  EXPECT_FALSE(fs::exists(tmp.Sub("moved/target")));
  EXPECT_EQ(ReadFileOrEmpty(outside + "/target/kept.txt"), "outside");
  // A missing entry is gone; a link in the entry's place is removed itself.
  EXPECT_TRUE(RemoveTreeAt(parent.get(), "target", "p/target"));
  fs::create_directory_symlink(outside, tmp.Sub("moved/link"));
  ASSERT_TRUE(RemoveTreeAt(parent.get(), "link", "p/link"));
  EXPECT_FALSE(fs::is_symlink(tmp.Sub("moved/link")));
  EXPECT_TRUE(fs::exists(outside + "/target/kept.txt"));
}

// The budget bounds each step: removals stop when it runs out and resume on the next call.
TEST(RemoveTree, StopsWhenTheBudgetRunsOutAndResumes) {
  class countBudget final : public RemovalBudget {
   public:
    explicit countBudget(int n) : left_(n) {}
    bool exhausted() const override { return left_ <= 0; }
    void spend() override { --left_; }

   private:
    int left_;
  };
  TempDir tmp;
  for (int i = 0; i < 5; ++i) WriteFileOrDie(tmp.Sub("d/f" + std::to_string(i)), "x");
  UniqueFD parent(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent.ok());
  countBudget three(3);
  auto first = RemoveTreeAt(parent.get(), "d", "d", three);
  EXPECT_TRUE(first.status);
  EXPECT_FALSE(first.gone);
  EXPECT_TRUE(fs::exists(tmp.Sub("d")));
  countBudget more(10);
  auto second = RemoveTreeAt(parent.get(), "d", "d", more);
  EXPECT_TRUE(second.status);
  EXPECT_TRUE(second.gone);
  EXPECT_FALSE(fs::exists(tmp.Sub("d")));
}

}  // namespace
}  // namespace quarnel
