/*
 * Builds real archives with zip, tar and Python's archive modules, unpacks them with
 * extractCanvasZip or extractCanvasTarGz, and compares the result and the disk with what is
 * expected. Archives are made in one temporary folder and unpacked into another, so a stray file
 * is easy to spot. A result carries its file list and byte count even when it holds an error:
 * entries written before the failing one stay and are still listed. Many checks run both
 * extractors through the same steps, and the rest pin down where they differ, such as the error
 * text for a climbing path and when entries are counted.
 */
#include "canvas_tools/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "canvas_tools/mcp_error.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using Files = std::vector<std::string>;

// Missing tools are reported as the reason the test cannot run.
std::string missingTools() {
  // Stops at the first tool that is absent and names it; "" means all three were found and the
  // tests can run.
  for (const char* tool : {"zip", "tar", "python3"}) {
    if (!quarnel::testing::RunShell("command -v " + std::string(tool) + " >/dev/null 2>&1").ok()) {
      return std::string(tool) + " is not installed";
    }
  }
  return "";
}

// ASSERT returns from this helper alone, not from the test that called it. After a failed command
// the test goes on, marked as failed.
void run(const std::string& cmd) { ASSERT_EQ(quarnel::testing::RunShell(cmd).status, 0) << cmd; }

// Writes a Python script that makes an archive (with zipfile or tarfile) and runs it.
void python(const TempDir& dir, const std::string& script) {
  // Each call overwrites make.py and runs it inside dir, so the bare archive names in the scripts
  // land there. The path stands in single quotes and must not contain one.
  WriteFileOrDie(dir.Sub("make.py"), script);
  run("cd '" + dir.path() + "' && python3 make.py");
}

// Gives "" for an error that carries no MCP record, so comparing with a code fails cleanly instead
// of reading a missing record.
std::string mcpCode(const Error& err) {
  auto rec = asCanvasMCPError(err);
  return rec ? rec->ErrorCode : "";
}

class ArchiveExtract : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_COMPONENT(missingTools()); }
  TempDir work, target;
};

TEST_F(ArchiveExtract, ZipAndTarGzFromTheCommandLineTools) {
  WriteFileOrDie(work.Sub("top/src/a.txt"), "aaaa");
  WriteFileOrDie(work.Sub("top/b.sh"), "#!/bin/sh\n");
  fs::create_directories(work.Sub("top/empty"));
  ASSERT_EQ(::chmod(work.Sub("top/b.sh").c_str(), 0750), 0);
  // The archives keep the top/ prefix, and stripping one component turns top/src/a.txt into
  // src/a.txt. The folder top/empty is stored as an entry of its own.
  run("cd '" + work.path() + "' && zip -qr t.zip top && tar -czf t.tar.gz top && tar -cf t.tar top");

  for (const char* archive : {"t.zip", "t.tar.gz"}) {
    TempDir out;
    const bool zip = std::string(archive) == "t.zip";
    auto res = zip ? extractCanvasZip(work.Sub(archive), out.path(), 1, false)
                   : extractCanvasTarGz(work.Sub(archive), out.path(), 1, false);
    ASSERT_TRUE(res.ok()) << archive << ": " << res.error.text();
    // The tools store files in the order the file system lists them, so the order is not fixed.
    // The conflict check below accepts either name for the same reason.
    Files sorted = res.files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Files{"b.sh", "src/a.txt"})) << archive;
    // "aaaa" is 4 bytes and "#!/bin/sh\n" is 10; folders add nothing.
    EXPECT_EQ(res.bytes, 4 + 10) << archive;
    EXPECT_EQ(ReadFileOrEmpty(out.Sub("src/a.txt")), "aaaa");
    struct stat st {};
    ASSERT_EQ(::stat(out.Sub("b.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750) << archive;
    EXPECT_TRUE(fs::is_directory(out.Sub("empty"))) << archive;

    // Twice without overwrite: the first existing file fails, folders are no conflict.
    auto again = zip ? extractCanvasZip(work.Sub(archive), out.path(), 1, false)
                     : extractCanvasTarGz(work.Sub(archive), out.path(), 1, false);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error.text() == "归档解压目标已存在: b.sh" || again.error.text() == "归档解压目标已存在: src/a.txt")
        << again.error.text();
    // The content is changed first; otherwise finding "aaaa" afterwards would not prove that the
    // file was written again.
    WriteFileOrDie(out.Sub("src/a.txt"), "changed");
    auto over = zip ? extractCanvasZip(work.Sub(archive), out.path(), 1, true)
                    : extractCanvasTarGz(work.Sub(archive), out.path(), 1, true);
    ASSERT_TRUE(over.ok()) << over.error.text();
    EXPECT_EQ(ReadFileOrEmpty(out.Sub("src/a.txt")), "aaaa");

    // Stripping everything skips every entry.
    TempDir none;
    // The deepest path, top/src/a.txt, has three components, so stripping 3 leaves no name for any
    // entry. That is a success with an empty list, not an error.
    auto stripped = zip ? extractCanvasZip(work.Sub(archive), none.path(), 3, false)
                        : extractCanvasTarGz(work.Sub(archive), none.path(), 3, false);
    ASSERT_TRUE(stripped.ok()) << stripped.error.text();
    EXPECT_TRUE(stripped.files.empty());
  }

  // The tar reader takes gzip only: a plain tar and a ZIP are refused.
  for (const char* archive : {"t.tar", "t.zip"}) {
    auto res = extractCanvasTarGz(work.Sub(archive), target.path(), 0, false);
    EXPECT_FALSE(res.ok()) << archive;
  }
  EXPECT_FALSE(extractCanvasZip(work.Sub("t.tar.gz"), target.path(), 0, false).ok());
  EXPECT_FALSE(extractCanvasZip(work.Sub("missing.zip"), target.path(), 0, false).ok());
  // None of the refused archives left anything behind in the shared target.
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST_F(ArchiveExtract, ZipEntryNames) {
  struct Case {
    const char* entry;
    const char* error;    // empty: extracted
    const char* written;  // the file made inside the target
  };
  // Backslashes count as separators, so win\dir\z.txt makes folders and C:\x is refused just like
  // C:/x. A leading "/" or "./" is dropped and the rest stays inside the target, while a name with
  // ".." that climbs out is refused and quoted in the error.
  const Case cases[] = {
      {"../x", "拒绝路径穿越条目: ../x", ""},
      {"/etc/x", "", "etc/x"},
      {"C:/x", "拒绝路径穿越条目: C:/x", ""},
      {"C:\\x", "拒绝路径穿越条目: C:\\x", ""},
      {"a/../../x", "拒绝路径穿越条目: a/../../x", ""},
      {"./ok/y.txt", "", "ok/y.txt"},
      {"win\\dir\\z.txt", "", "win/dir/z.txt"},
  };
  for (const auto& c : cases) {
    // The target sits one level down in a folder of its own, so "a/../../x" would land in
    // box/x, which the test owns (not in a shared /tmp/x another program may have made).
    TempDir box;
    const std::string target = box.Sub("t");
    fs::create_directories(target);
    // The raw triple-quoted Python string keeps backslashes as they are, so the archive holds the
    // entry name exactly as the table gives it.
    python(work, std::string("import zipfile\nwith zipfile.ZipFile('n.zip', 'w') as z:\n") +
                     "    z.writestr('first.txt', 'one')\n    z.writestr(" + "r'''" + c.entry + "''', 'data')\n");
    auto res = extractCanvasZip(work.Sub("n.zip"), target, 0, false);
    if (*c.error == '\0') {
      ASSERT_TRUE(res.ok()) << c.entry << ": " << res.error.text();
      EXPECT_EQ(res.files, (Files{"first.txt", c.written}));
      EXPECT_EQ(ReadFileOrEmpty(target + "/" + c.written), "data") << c.entry;
    } else {
      EXPECT_EQ(res.error.text(), c.error) << c.entry;
      EXPECT_EQ(res.files, (Files{"first.txt"})) << c.entry;  // what came before stays
      EXPECT_EQ(ReadFileOrEmpty(target + "/first.txt"), "one");
    }
    EXPECT_FALSE(fs::exists(box.Sub("x"))) << c.entry;
  }
}

TEST_F(ArchiveExtract, ZipLinkEntryFailsAfterEarlierEntries) {
  // A ZIP has no link type of its own: a Unix entry, which create_system 3 marks, keeps its file
  // mode in the upper 16 bits of external_attr, and the link's destination is the entry's data.
  // Without those two fields this would be an ordinary file named link.
  python(work, R"(import zipfile, stat
with zipfile.ZipFile('l.zip', 'w') as z:
    z.writestr('before.txt', 'kept')
    info = zipfile.ZipInfo('link')
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, '/etc/passwd')
    z.writestr('after.txt', 'never')
)");
  auto res = extractCanvasZip(work.Sub("l.zip"), target.path(), 0, true);
  EXPECT_EQ(res.error.text(), "拒绝符号链接条目: link");
  EXPECT_EQ(res.files, (Files{"before.txt"}));
  // The 4 bytes of "kept"; the refused entry adds nothing, and after.txt is never reached.
  EXPECT_EQ(res.bytes, 4);
  EXPECT_EQ(ReadFileOrEmpty(target.Sub("before.txt")), "kept");
  EXPECT_FALSE(fs::exists(target.Sub("link")));
  EXPECT_FALSE(fs::exists(target.Sub("after.txt")));
}

TEST_F(ArchiveExtract, TarEntryTypesAndNames) {
  struct Case {
    const char* make;  // Python lines adding entries to the open tarfile t
    const char* error;
  };
  // Links, pipes and devices are refused by type, with the entry's name in the text, even a hard
  // link to a file unpacked just before. Climbing names give a fixed text without the name, unlike
  // the ZIP reader.
  const Case cases[] = {
      {"i = tarfile.TarInfo('ln'); i.type = tarfile.SYMTYPE; i.linkname = 'x'; t.addfile(i)",
       "暂不支持的归档条目类型: ln"},
      {"i = tarfile.TarInfo('hard'); i.type = tarfile.LNKTYPE; i.linkname = 'first.txt'; t.addfile(i)",
       "暂不支持的归档条目类型: hard"},
      {"i = tarfile.TarInfo('fifo'); i.type = tarfile.FIFOTYPE; t.addfile(i)", "暂不支持的归档条目类型: fifo"},
      {"i = tarfile.TarInfo('dev'); i.type = tarfile.CHRTYPE; t.addfile(i)", "暂不支持的归档条目类型: dev"},
      {"i = tarfile.TarInfo('../x'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))", "路径越界"},
      {"i = tarfile.TarInfo('a/../../x'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))", "路径越界"},
  };
  for (const auto& c : cases) {
    TempDir box;
    const std::string target = box.Sub("t");
    fs::create_directories(target);
    python(work, std::string("import io, tarfile\nwith tarfile.open('e.tar.gz', 'w:gz') as t:\n") +
                     "    i = tarfile.TarInfo('first.txt'); i.size = 3; t.addfile(i, io.BytesIO(b'one'))\n    " +
                     c.make + "\n");
    auto res = extractCanvasTarGz(work.Sub("e.tar.gz"), target, 0, true);
    EXPECT_EQ(res.error.text(), c.error) << c.make;
    EXPECT_EQ(res.files, (Files{"first.txt"})) << c.make;
    EXPECT_FALSE(fs::exists(box.Sub("x"))) << c.make;
  }

  // Absolute names land inside the target; long names (PAX and GNU headers) arrive whole.
  const std::string longName = std::string(120, 'n') + "/" + std::string(120, 'm') + ".txt";
  // The long name has 120 + 1 + 124 = 245 characters, far over the 100-byte name field of a tar
  // header, so both formats must carry it in an extra header. A reader that ignored that header
  // would return a shortened name.
  python(work, "import io, tarfile\nfor fmt, name in ((tarfile.PAX_FORMAT, 'p.tar.gz'), (tarfile.GNU_FORMAT, 'g.tar.gz')):\n"
               "    with tarfile.open(name, 'w:gz', format=fmt) as t:\n"
               "        i = tarfile.TarInfo('/abs/x.txt'); i.size = 2; t.addfile(i, io.BytesIO(b'ab'))\n"
               "        i = tarfile.TarInfo('" + longName + "'); i.size = 1; t.addfile(i, io.BytesIO(b'L'))\n");
  for (const char* archive : {"p.tar.gz", "g.tar.gz"}) {
    TempDir out;
    auto res = extractCanvasTarGz(work.Sub(archive), out.path(), 0, false);
    ASSERT_TRUE(res.ok()) << archive << ": " << res.error.text();
    EXPECT_EQ(res.files, (Files{"abs/x.txt", longName})) << archive;
    EXPECT_EQ(ReadFileOrEmpty(out.Sub(longName)), "L");
  }
}

TEST_F(ArchiveExtract, TarSparseEntryIsRefused) {
  // GNU tar stores a file with holes as a sparse entry.
  run("cd '" + work.path() + "' && truncate -s 1M holes && printf x >> holes && tar --sparse -czf s.tar.gz holes");
  // The appended x sits behind a 1 MiB hole, and that hole is what makes tar write the sparse
  // type; a file without one would be stored as a regular entry.
  auto res = extractCanvasTarGz(work.Sub("s.tar.gz"), target.path(), 0, false);
  EXPECT_EQ(res.error.text(), "暂不支持的归档条目类型: holes");
  EXPECT_FALSE(fs::exists(target.Sub("holes")));
}

TEST_F(ArchiveExtract, ALinkInTheTargetLeadingOutIsNeverWrittenThrough) {
  TempDir outside;
  fs::create_symlink(outside.path(), target.Sub("lib"));
  // Three ways through the link: a tar file below it, a tar folder below it, and a ZIP file below
  // it. The folder case matters because creating lib/sub would already change the outside folder
  // without writing a file.
  python(work, R"(import io, tarfile, zipfile
with tarfile.open('l.tar.gz', 'w:gz') as t:
    i = tarfile.TarInfo('lib/x.js'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))
with tarfile.open('d.tar.gz', 'w:gz') as t:
    i = tarfile.TarInfo('lib/sub'); i.type = tarfile.DIRTYPE; t.addfile(i)
with zipfile.ZipFile('l.zip', 'w') as z:
    z.writestr('lib/x.js', 'x')
)");
  for (const char* archive : {"l.tar.gz", "d.tar.gz", "l.zip"}) {
    const bool zip = std::string(archive) == "l.zip";
    auto res = zip ? extractCanvasZip(work.Sub(archive), target.path(), 0, true)
                   : extractCanvasTarGz(work.Sub(archive), target.path(), 0, true);
    // Overwriting is allowed in these calls, so the refusal comes from where the link leads and
    // not from a conflict with an existing name.
    EXPECT_EQ(mcpCode(res.error), "SYMLINK_OUTSIDE_PROJECT") << archive << ": " << res.error.text();
    EXPECT_TRUE(res.files.empty());
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link as the file itself: leading out it fails like a folder link; leading to a file
  // inside the target it is replaced, not written through.
  WriteFileOrDie(outside.Sub("victim.txt"), "keep");
  WriteFileOrDie(target.Sub("inner.txt"), "inner");
  // Removes the link itself; the folder it points to stays.
  fs::remove(target.Sub("lib"));
  fs::create_symlink(outside.Sub("victim.txt"), target.Sub("out.txt"));
  fs::create_symlink("inner.txt", target.Sub("in.txt"));
  python(work, "import zipfile\nwith zipfile.ZipFile('f.zip', 'w') as z:\n    z.writestr('in.txt', 'new')\n"
               "with zipfile.ZipFile('o.zip', 'w') as z:\n    z.writestr('out.txt', 'new')\n");
  auto out = extractCanvasZip(work.Sub("o.zip"), target.path(), 0, true);
  EXPECT_EQ(mcpCode(out.error), "SYMLINK_OUTSIDE_PROJECT") << out.error.text();
  EXPECT_EQ(ReadFileOrEmpty(outside.Sub("victim.txt")), "keep");
  auto in = extractCanvasZip(work.Sub("f.zip"), target.path(), 0, true);
  ASSERT_TRUE(in.ok()) << in.error.text();
  // in.txt is now a regular file with the new content. Had the write followed the link, inner.txt
  // would hold "new".
  EXPECT_FALSE(fs::is_symlink(target.Sub("in.txt")));
  EXPECT_EQ(ReadFileOrEmpty(target.Sub("in.txt")), "new");
  EXPECT_EQ(ReadFileOrEmpty(target.Sub("inner.txt")), "inner");
}

TEST_F(ArchiveExtract, BoundsOnEntriesAndBytes) {
  // Each archive unpacks to 3 × 1000 bytes but is much smaller itself, so the byte limit has to
  // count unpacked data.
  python(work, R"(import io, tarfile, zipfile
with zipfile.ZipFile('b.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for n in range(3):
        z.writestr('f%d.txt' % n, 'x' * 1000)
with tarfile.open('b.tar.gz', 'w:gz') as t:
    for n in range(3):
        i = tarfile.TarInfo('f%d.txt' % n); i.size = 1000; t.addfile(i, io.BytesIO(b'x' * 1000))
)");
  for (const char* archive : {"b.zip", "b.tar.gz"}) {
    const bool zip = std::string(archive) == "b.zip";
    auto extract = [&](const canvasArchiveLimits& limits) {
      // The folder is deleted when the lambda returns, so the checks below use just the result.
      TempDir out;
      return zip ? extractCanvasZip(work.Sub(archive), out.path(), 0, false, limits)
                 : extractCanvasTarGz(work.Sub(archive), out.path(), 0, false, limits);
    };
    auto entries = extract({.maxEntries = 2, .maxBytes = 1 << 20});
    EXPECT_EQ(entries.error.text(), "归档条目过多，已拒绝解压") << archive;
    // The ZIP directory is counted before anything is written; tar entries as they are read.
    EXPECT_EQ(entries.files.size(), zip ? 0u : 2u) << archive;
    // Two files make 2000 bytes and fit; the third would reach 3000 and pass 2500, so the first
    // two remain in the list.
    auto bytes = extract({.maxEntries = 10, .maxBytes = 2500});
    EXPECT_EQ(bytes.error.text(), "归档解压后体积过大，已拒绝解压") << archive;
    EXPECT_EQ(bytes.files.size(), 2u) << archive;
    EXPECT_LE(bytes.bytes, 2500) << archive;
    // Both limits are met exactly, 3 entries and 3000 bytes, and that is still allowed; refusal
    // starts above them.
    auto exact = extract({.maxEntries = 3, .maxBytes = 3000});
    EXPECT_TRUE(exact.ok()) << archive << ": " << exact.error.text();
    EXPECT_EQ(exact.bytes, 3000) << archive;
  }
}

}  // namespace
}  // namespace quarnel::canvas_tools
