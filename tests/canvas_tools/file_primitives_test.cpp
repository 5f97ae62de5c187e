#include "canvas_tools/file_primitives.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/atomic_write.h"
#include "canvas_tools/mcp_error.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

mode_t permOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string filePrimitivesMcpCode(const Error& err) {
  auto rec = asCanvasMCPError(err);
  return rec ? rec->ErrorCode : "";
}

TEST(WriteCanvasBytes, CreatesTruncatesAndKeepsBits) {
  TempDir root;
  const std::string file = root.Sub("a/b/c.txt");
  auto noParents = writeCanvasBytes(root.path(), file, "x", false, 0640);
  ASSERT_FALSE(noParents);
  EXPECT_TRUE(noParents.error().IsNotExist()) << noParents.error().text();
  EXPECT_FALSE(fs::exists(root.Sub("a")));

  ASSERT_TRUE(writeCanvasBytes(root.path(), file, "first content", true, 0640));
  EXPECT_EQ(ReadFileOrEmpty(file), "first content");
  EXPECT_EQ(permOf(file), 0640);

  // An existing file is truncated and keeps its bits.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(writeCanvasBytes(root.path(), file, "2", false, 0644));
  EXPECT_EQ(ReadFileOrEmpty(file), "2");
  EXPECT_EQ(permOf(file), 0600);

  // A folder in the way is an error, not a write.
  EXPECT_FALSE(writeCanvasBytes(root.path(), root.Sub("a"), "x", false, 0644));
}

TEST(WriteCanvasBytes, NeverWritesThroughALink) {
  TempDir outside, root;
  const std::string victim = outside.Sub("victim.txt");
  WriteFileOrDie(victim, "keep");

  // A link as the file itself is replaced.
  fs::create_symlink(victim, root.Sub("link.txt"));
  ASSERT_TRUE(writeCanvasBytes(root.path(), root.Sub("link.txt"), "new", false, 0644));
  EXPECT_FALSE(fs::is_symlink(root.Sub("link.txt")));
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("link.txt")), "new");
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");

  // A link as a folder on the way out of the root is refused, also when parents are made.
  fs::create_symlink(outside.path(), root.Sub("out"));
  for (bool create : {false, true}) {
    auto st = writeCanvasBytes(root.path(), root.Sub("out/victim.txt"), "x", create, 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(filePrimitivesMcpCode(st.error()), "SYMLINK_OUTSIDE_PROJECT");
    st = writeCanvasBytes(root.path(), root.Sub("out/new/x.txt"), "x", create, 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(filePrimitivesMcpCode(st.error()), "SYMLINK_OUTSIDE_PROJECT");
  }
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");
  EXPECT_FALSE(fs::exists(outside.Sub("new")));

  // A path lexically outside the root never reaches the disk.
  auto climb = writeCanvasBytes(root.path(), root.path() + "/../escaped.txt", "x", true, 0644);
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().text(), "路径越界");
}

TEST(WriteCanvasBytes, AFifoIsRefusedWithoutBlocking) {
  TempDir root;
  ASSERT_EQ(::mkfifo(root.Sub("pipe").c_str(), 0644), 0);
  EXPECT_FALSE(writeCanvasBytes(root.path(), root.Sub("pipe"), "x", false, 0644));
}

TEST(CopyCanvasPath, FileOntoExistingFile) {
  TempDir root;
  WriteFileOrDie(root.Sub("src.txt"), "source bytes");
  ASSERT_EQ(::chmod(root.Sub("src.txt").c_str(), 0750), 0);
  WriteFileOrDie(root.Sub("dst.txt"), "old");
  ASSERT_EQ(::chmod(root.Sub("dst.txt").c_str(), 0600), 0);

  auto refused = copyCanvasPath(root.path(), root.Sub("src.txt"), root.Sub("dst.txt"), false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.text(), "目标路径已存在");
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("dst.txt")), "old");

  auto replaced = copyCanvasPath(root.path(), root.Sub("src.txt"), root.Sub("dst.txt"), false, true);
  ASSERT_TRUE(replaced.ok()) << replaced.error.text();
  EXPECT_EQ(replaced.bytes, 12);
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("dst.txt")), "source bytes");
  EXPECT_EQ(permOf(root.Sub("dst.txt")), 0600);  // the destination's bits stay

  // A new file takes the source's bits; missing parents need createParents.
  EXPECT_FALSE(copyCanvasPath(root.path(), root.Sub("src.txt"), root.Sub("n/new.txt"), false, false).ok());
  auto made = copyCanvasPath(root.path(), root.Sub("src.txt"), root.Sub("n/new.txt"), true, false);
  ASSERT_TRUE(made.ok()) << made.error.text();
  EXPECT_EQ(permOf(root.Sub("n/new.txt")), 0750);
}

TEST(CopyCanvasPath, FolderTreeWithLinks) {
  TempDir outside, root;
  WriteFileOrDie(root.Sub("a/b.txt"), "bbb");
  WriteFileOrDie(root.Sub("a/c/d.txt"), "ddddd");
  fs::create_symlink("../b.txt", root.Sub("a/c/rel-link"));
  fs::create_symlink(outside.path(), root.Sub("a/out-link"));
  WriteFileOrDie(outside.Sub("secret.txt"), "not copied");

  auto res = copyCanvasPath(root.path(), root.Sub("a"), root.Sub("e"), false, false);
  ASSERT_TRUE(res.ok()) << res.error.text();
  EXPECT_EQ(res.bytes, 8);
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("e/b.txt")), "bbb");
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("e/c/d.txt")), "ddddd");
  ASSERT_TRUE(fs::is_symlink(root.Sub("e/c/rel-link")));
  EXPECT_EQ(fs::read_symlink(root.Sub("e/c/rel-link")), "../b.txt");
  ASSERT_TRUE(fs::is_symlink(root.Sub("e/out-link")));
  EXPECT_EQ(fs::read_symlink(root.Sub("e/out-link")), outside.path());

  // Again without overwrite: the first existing entry stops it.
  auto again = copyCanvasPath(root.path(), root.Sub("a"), root.Sub("e"), false, false);
  EXPECT_EQ(again.error.text(), "目标路径已存在");

  // With overwrite into a folder that has entries of its own: they stay, same names are
  // replaced, and a link in the destination is replaced rather than written through.
  WriteFileOrDie(root.Sub("e/own.txt"), "own");
  WriteFileOrDie(outside.Sub("b-target.txt"), "outside");
  fs::remove(root.Sub("e/b.txt"));
  fs::create_symlink(outside.Sub("b-target.txt"), root.Sub("e/b.txt"));
  auto merged = copyCanvasPath(root.path(), root.Sub("a"), root.Sub("e"), false, true);
  ASSERT_TRUE(merged.ok()) << merged.error.text();
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("e/own.txt")), "own");
  EXPECT_FALSE(fs::is_symlink(root.Sub("e/b.txt")));
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("e/b.txt")), "bbb");
  EXPECT_EQ(ReadFileOrEmpty(outside.Sub("b-target.txt")), "outside");
}

TEST(CopyCanvasPath, RefusesTheSourceItselfOrAPlaceInsideIt) {
  TempDir root;
  WriteFileOrDie(root.Sub("a/b.txt"), "bbb");
  WriteFileOrDie(root.Sub("f.txt"), "file");
  fs::create_symlink("a", root.Sub("alias"));
  const std::string want = "目标路径不能是源路径本身或位于源目录之内";
  struct Case {
    std::string src, dst;
  };
  const Case cases[] = {
      {root.Sub("a"), root.Sub("a")},
      {root.Sub("a"), root.Sub("a/copy")},
      {root.Sub("a"), root.Sub("a/x/y")},
      {root.Sub("a"), root.Sub("alias/copy")},  // inside once the link is followed
      {root.Sub("alias"), root.Sub("a/copy")},
      {root.Sub("f.txt"), root.Sub("f.txt")},
      {root.path(), root.Sub("anything")},
  };
  for (const auto& c : cases) {
    auto res = copyCanvasPath(root.path(), c.src, c.dst, true, true);
    EXPECT_EQ(res.error.text(), want) << c.src << " -> " << c.dst;
  }
  EXPECT_FALSE(fs::exists(root.Sub("a/copy")));
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("f.txt")), "file");
  // A sibling whose name begins like the source is not inside it.
  EXPECT_TRUE(copyCanvasPath(root.path(), root.Sub("a"), root.Sub("ab"), true, false).ok());
}

TEST(CopyCanvasPath, StaysInsideTheRoot) {
  TempDir outside, root;
  WriteFileOrDie(outside.Sub("secret.txt"), "secret");
  WriteFileOrDie(root.Sub("in.txt"), "in");
  fs::create_symlink(outside.Sub("secret.txt"), root.Sub("secret-link"));
  fs::create_symlink(outside.path(), root.Sub("out"));

  auto read = copyCanvasPath(root.path(), root.Sub("secret-link"), root.Sub("copy.txt"), false, false);
  EXPECT_EQ(filePrimitivesMcpCode(read.error), "SYMLINK_OUTSIDE_PROJECT") << read.error.text();
  auto write = copyCanvasPath(root.path(), root.Sub("in.txt"), root.Sub("out/in.txt"), true, true);
  EXPECT_EQ(filePrimitivesMcpCode(write.error), "SYMLINK_OUTSIDE_PROJECT") << write.error.text();
  EXPECT_FALSE(fs::exists(outside.Sub("in.txt")));
  EXPECT_FALSE(fs::exists(root.Sub("copy.txt")));
}

TEST(MakeCanvasProjectFolder, ParentsExistingAndLinksOut) {
  TempDir outside, root;
  // Without parents a missing parent fails; with them the chain is made.
  auto missing = makeCanvasProjectFolder(root.path(), "a/b", false, "a/b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().text();
  ASSERT_TRUE(makeCanvasProjectFolder(root.path(), "a/b", true, "a/b"));
  EXPECT_TRUE(fs::is_directory(root.Sub("a/b")));
  // An existing folder passes only with parents; a file in the way never does.
  EXPECT_TRUE(makeCanvasProjectFolder(root.path(), "a/b", true, "a/b"));
  auto exists = makeCanvasProjectFolder(root.path(), "a/b", false, "a/b");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().HasErrno(EEXIST)) << exists.error().text();
  WriteFileOrDie(root.Sub("f"), "x");
  EXPECT_FALSE(makeCanvasProjectFolder(root.path(), "f", true, "f"));
  // A folder on the way that leads out of the root stops the walk; nothing is made outside.
  fs::create_symlink(outside.path(), root.Sub("out"));
  auto out = makeCanvasProjectFolder(root.path(), "out/new", true, "out/new");
  ASSERT_FALSE(out);
  EXPECT_EQ(filePrimitivesMcpCode(out.error()), "SYMLINK_OUTSIDE_PROJECT");
  EXPECT_FALSE(fs::exists(outside.Sub("new")));
}

TEST(ReplaceCanvasFileAt, ReplacesAsAWholeAndNeverWritesThroughALink) {
  TempDir outside, root;
  const std::string victim = outside.Sub("victim.txt");
  WriteFileOrDie(victim, "keep");
  fs::create_symlink(victim, root.Sub("page.html"));
  // A stale ".part" link is removed, not written through either.
  fs::create_symlink(victim, root.Sub("page.html.part"));
  UniqueFD dir(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(replaceCanvasFileAt(dir.get(), "page.html", "<p>new</p>", 0644, root.Sub("page.html")));
  EXPECT_EQ(ReadFileOrEmpty(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(root.Sub("page.html")));
  EXPECT_EQ(ReadFileOrEmpty(root.Sub("page.html")), "<p>new</p>");
  EXPECT_EQ(permOf(root.Sub("page.html")), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.Sub("page.html.part"))));
  // A folder at the name fails and leaves no ".part" behind.
  ASSERT_TRUE(fs::create_directory(root.Sub("dir")));
  EXPECT_FALSE(replaceCanvasFileAt(dir.get(), "dir", "x", 0644, root.Sub("dir")));
  EXPECT_FALSE(fs::exists(root.Sub("dir.part")));
}

// A write is reported done only once it is on the disk: the content synced, and the folder of
// a name it made. Each sync is a step the writer takes (seen through the fault hook), and a
// failed one fails the write; a replacement then keeps the old content and leaves no ".part".
TEST(CanvasFileWrites, SyncBeforeReportingDoneAndFailWhenASyncFails) {
  struct Case {
    const char* name;
    bool replace;          // replaceCanvasFileAt rather than writeCanvasBytes
    bool existing;         // the file is there before
    std::vector<AtomicWriteStep> steps;
  };
  const std::vector<Case> cases = {
      {"new file", false, false, {AtomicWriteStep::kSync, AtomicWriteStep::kSyncFolder}},
      {"file written in place", false, true, {AtomicWriteStep::kSync}},
      {"replacement", true, true, {AtomicWriteStep::kSync, AtomicWriteStep::kSyncFolder}},
      {"replacement of nothing", true, false, {AtomicWriteStep::kSync, AtomicWriteStep::kSyncFolder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string file = root.Sub("page.html");
    if (c.existing) WriteFileOrDie(file, "old");
    UniqueFD dir(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.ok());
    auto write = [&] {
      return c.replace ? replaceCanvasFileAt(dir.get(), "page.html", "new", 0644, file)
                       : writeCanvasBytes(root.path(), file, "new", false, 0644);
    };

    std::vector<AtomicWriteStep> seen;
    SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string& path) {
      if (path == file) seen.push_back(step);
      return 0;
    });
    Status done = write();
    SetAtomicWriteFaultForTesting(nullptr);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(seen, c.steps);
    EXPECT_EQ(ReadFileOrEmpty(file), "new");

    for (AtomicWriteStep failing : c.steps) {
      if (c.existing) {
        WriteFileOrDie(file, "old");
      } else {
        fs::remove(file);
      }
      SetAtomicWriteFaultForTesting([&](AtomicWriteStep step, const std::string&) { return step == failing ? EIO : 0; });
      Status failed = write();
      SetAtomicWriteFaultForTesting(nullptr);
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().text().find("sync"), std::string::npos) << failed.error().text();
      if (c.replace && failing == AtomicWriteStep::kSync) {
        EXPECT_EQ(ReadFileOrEmpty(file), c.existing ? "old" : "");
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(root.Sub("page.html.part"))));
    }
  }
}

TEST(CanvasStripArchiveName, Table) {
  struct Case {
    const char* name;
    int strip;
    const char* want;
  };
  const Case cases[] = {
      {"top/src/a.txt", 1, "src/a.txt"}, {"top/", 1, ""},          {"top/a.txt", 2, ""},
      {"top/src/a.txt", 0, "top/src/a.txt"}, {"top/src/a.txt", -3, "top/src/a.txt"},
      {"/etc/x", 0, "etc/x"},            {"/etc/x", 1, "etc/x"},    {"/etc/x", 2, "x"},
      {"./a/b", 1, "b"},                 {"a\\b\\c", 1, "b/c"},     {"../x", 0, "../x"},
      {"a/../../x", 0, "../x"},          {"./", 0, ""},             {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasStripArchiveName(c.name, c.strip), c.want) << c.name << " " << c.strip;
}

TEST(CanvasCommandLooksDangerous, Table) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;  // empty: may run
  };
  const std::vector<Case> cases = {
      {"sudo", {"ls"}, "禁止执行 sudo 命令"},
      {" sudo ls", {}, "禁止执行 sudo 命令"},
      {"sudoedit", {"x"}, "禁止执行 sudo 命令"},
      {"ls", {"&&", "sudo", "rm", "x"}, "禁止执行 sudo 命令"},
      {"ls && SUDO rm x", {}, "禁止执行 sudo 命令"},
      {"curl", {"x", "|", "sh"}, "禁止执行管道式远程脚本"},
      {"curl x |bash", {}, "禁止执行管道式远程脚本"},
      {"curl x | BASH", {}, "禁止执行管道式远程脚本"},
      {"cat", {"~/.ssh/config"}, "命令包含受限路径或危险片段: ~/.ssh"},
      {"cat ~/Library/Keychains/x", {}, "命令包含受限路径或危险片段: ~/library/keychains"},
      {"ls", {"/usr/local"}, "命令包含受限路径或危险片段: /usr"},
      {"rm", {"-rf", "/tmp/x"}, "命令包含受限路径或危险片段: rm -rf /"},
      {"cat ~/.aws/credentials /etc/hosts", {}, "命令包含受限路径或危险片段: ~/.aws"},  // list order decides
      {"/bin/ls", {}, "命令包含受限路径或危险片段: /bin"},
      {"echo", {"sudo"}, ""},
      {"curl x |sh", {}, ""},
      {"git", {"status"}, ""},
      {"Sudo", {"ls"}, ""},  // the leading word is compared as written
      {"node", {"build/index.js"}, ""},
  };
  for (const auto& c : cases) {
    auto st = canvasCommandLooksDangerous(c.command, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.command << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.command;
      EXPECT_EQ(st.error().text(), c.want) << c.command;
    }
  }
}

}  // namespace
}  // namespace quarnel::canvas_tools
