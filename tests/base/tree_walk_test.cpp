// Walks of real folder trees: order, links never followed, skipped folders, and files that
// change under the walk (a link or a FIFO put in place of a file it saw).
#include "base/tree_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// Lists the entries in the order the walk reports them, each marked by kind: "/" for a folder, "@"
// for a link, "?" for anything else that is not a regular file.
std::vector<std::string> walkedPaths(const std::string& root, const std::string& skipDir = "") {
  std::vector<std::string> out;
  auto st = WalkTreeNoFollow(root, [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    std::string kind = e.IsDir() ? "/" : e.IsSymlink() ? "@" : e.IsRegular() ? "" : "?";
    out.push_back(e.rel + kind);
    // The entry is recorded before this answer, so a skipped folder is still listed itself and
    // only its contents are left out.
    return e.rel == skipDir ? TreeWalkStep::kSkipDir : TreeWalkStep::kContinue;
  });
  EXPECT_TRUE(st) << st.error().text();
  return out;
}

TEST(TreeWalkTest, ByteOrderFoldersFirstLinksNotFollowed) {
  // Files are created out of order, so a walk that kept creation order would fail.
  TempDir t;
  WriteFileOrDie(t.Sub("b/z.txt"), "z");
  WriteFileOrDie(t.Sub("b/a.txt"), "a");
  WriteFileOrDie(t.Sub("B.txt"), "B");
  WriteFileOrDie(t.Sub("a"), "a");
  WriteFileOrDie(t.Sub("\xC3\xA9.txt"), "e");  // sorts after every ASCII name
  TempDir outside;
  WriteFileOrDie(outside.Sub("secret"), "s");
  // If the link were followed, b/link/secret would show up in the list.
  ASSERT_EQ(::symlink(outside.path().c_str(), t.Sub("b/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.Sub("fifo").c_str(), 0600), 0);
  // Bytes decide the order, so "B" (0x42) comes before "a" (0x61). The contents of b follow it
  // directly, ahead of its next sibling fifo.
  EXPECT_EQ(walkedPaths(t.path()), (std::vector<std::string>{"B.txt", "a", "b/", "b/a.txt", "b/link@", "b/z.txt",
                                                              "fifo?", "\xC3\xA9.txt"}));
  // A trailing slash on the root leaves the relative paths unchanged, and skipping b does not end
  // the walk: fifo is still reported.
  EXPECT_EQ(walkedPaths(t.path() + "/", "b"), (std::vector<std::string>{"B.txt", "a", "b/", "fifo?", "\xC3\xA9.txt"}));
}

TEST(TreeWalkTest, FailuresEndTheWalk) {
  TempDir t;
  WriteFileOrDie(t.Sub("a"), "a");
  WriteFileOrDie(t.Sub("b"), "b");
  int calls = 0;
  auto st = WalkTreeNoFollow(t.path(), [&](const TreeWalkEntry&) -> Result<TreeWalkStep> {
    ++calls;
    return Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop here");
  // Two files exist, so one call shows that the first failure ended the walk; its error comes back
  // unchanged.
  EXPECT_EQ(calls, 1);
  auto missing = WalkTreeNoFollow(t.Sub("none"), [](const TreeWalkEntry&) -> Result<TreeWalkStep> {
    return TreeWalkStep::kContinue;
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(TreeWalkTest, AFileSwappedAfterItWasSeenIsRefused) {
  TempDir t;
  TempDir outside;
  WriteFileOrDie(outside.Sub("secret"), "secret");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> swap;  // replaces the file at the path
  } cases[] = {
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    // The path must be free here: writing through a leftover link would change the outside file,
    // and opening a leftover FIFO for writing could block. Each round therefore ends by unlinking
    // it.
    WriteFileOrDie(t.Sub("f"), "data");
    Status opened = Ok();
    // The swap happens inside the callback, after the walk has looked at the entry and before it
    // is opened, so e still describes the old file.
    auto st = WalkTreeNoFollow(t.path(), [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
      ::unlink(e.path.c_str());
      c.swap(e.path);
      // A plain blocking open of the FIFO would hang here, as it has no writer.
      auto fd = OpenWalkedFile(e);
      // The failure is kept aside instead of returned, so the walk itself can succeed. If the
      // callback never ran, opened would stay Ok and the check below would fail.
      if (!fd) opened = Fail(fd.error());
      return TreeWalkStep::kContinue;
    });
    ASSERT_TRUE(st) << c.name;
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code(), kNotWalkedFileCode) << c.name;
    ::unlink(t.Sub("f").c_str());
  }

  // Unchanged, the file opens and reads as usual.
  WriteFileOrDie(t.Sub("g"), "data");
  auto st = WalkTreeNoFollow(t.path(), [&](const TreeWalkEntry& e) -> Result<TreeWalkStep> {
    auto fd = OpenWalkedFile(e);
    if (!fd) return Fail(fd.error());
    auto digest = fdSHA256(fd->get(), e.path);
    if (!digest) return Fail(digest.error());
    // The digest is read through the descriptor, so a match shows that it gives the walked file's
    // bytes from the start.
    EXPECT_EQ(digest->hex, SHA256Hex("data"));
    return TreeWalkStep::kContinue;
  });
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace quarnel
