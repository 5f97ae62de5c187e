/*
 * Runs the ZIP intake for chat exports from entry names up to finished folders. The first two
 * tests call the name and byte-count helpers directly; the others build real archives with Python
 * in a temporary folder and pass them to the space check, the copy and the extraction. Free space
 * comes from a callback in the options, so results do not depend on the machine's disk. Copy and
 * extraction each validate the archive on their own, which is why several tests send the same bad
 * input through both.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include "base/paths.h"
#include "base/strings.h"
#include "chat_import/archive_intake.h"
#include "chat_import/byte_reader.h"
#include "chat_test_support.h"

namespace quarnel::chat_import {
namespace {

using chat_testing::kZipPreamble;
using chat_testing::RunPython;
using testing::TempDir;

// Success maps to an empty string, so one EXPECT_EQ covers both outcomes and prints the message on
// a mismatch.
std::string errText(const Status& s) { return s ? "" : s.error().message(); }

TEST(ArchiveIntake, NormalizeEntryNames) {
  struct Case {
    const char* name;
    const char* want;  // the path, or the error after "!"
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {" dir\\sub\\f.png ", "dir/sub/f.png"},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"", ""},
      {"   ", ""},
      {"./", ""},
      {".", ""},
      {"a\\..\\..\\x", "!ZIP 包含越界路径"},
      {"..", "!ZIP 包含越界路径"},
      {"../x", "!ZIP 包含越界路径"},
      {"/abs", "!ZIP 包含不安全路径"},
      {"\\abs", "!ZIP 包含不安全路径"},
      {"C:x/y", "!ZIP 包含不安全路径"},
      {"a:b", "!ZIP 包含不安全路径"},
      {"x/C:y", "x/C:y"},
  };
  // A ".." may cancel an earlier segment but not climb past the top: a/../b gives b, while
  // a/../../x drops a and then has nothing left to drop. A colon is refused in the first segment
  // yet accepted in a later one. Names that reduce to nothing succeed with an empty path.
  for (const auto& c : cases) {
    auto r = normalizeWeChatArchiveEntry(c.name);
    const std::string want = c.want;
    if (HasPrefix(want, "!")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, want) << c.name;
    }
  }
  // The explicit length keeps the NUL inside the view; a view made from the bare literal would end
  // after "a" and pass.
  auto nul = normalizeWeChatArchiveEntry(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "ZIP 包含不安全路径");
}

TEST(ArchiveIntake, ContentBytesCountTextEntries) {
  std::vector<WeChatZipEntryInfo> entries = {{"a.TXT", 10}, {"chat.json", 20}, {"x/chat.json", 40},
                                             {"d.txt/", 0}, {"b.txt.png", 5},  {"dir/", 0}};
  auto c = weChatArchiveContentBytes(entries);
  ASSERT_TRUE(c);
  // 10 + 20 + 40 + 5 = 75. Text is 10 for a.TXT plus 20 for the top-level chat.json; the nested
  // chat.json and b.txt.png do not count towards it.
  EXPECT_EQ(c->content, 75u);
  EXPECT_EQ(c->text, 30u);
  EXPECT_FALSE(weChatArchiveContentBytes({}));
  WeChatIntakeLimits small;
  small.maxEntryBytes = 10;
  small.maxTotalBytes = 25;
  // An entry of exactly maxEntryBytes passes and 11 does not. With three entries each one fits,
  // but their sum of 30 exceeds the total of 25.
  EXPECT_TRUE(weChatArchiveContentBytes({{"a", 10}, {"b", 10}}, small));
  EXPECT_FALSE(weChatArchiveContentBytes({{"a", 11}}, small));
  EXPECT_FALSE(weChatArchiveContentBytes({{"a", 10}, {"b", 10}, {"c", 10}}, small));
}

class IntakeFixture : public ::testing::Test {
 protected:
  // Makes dir/name.zip from python statements using `z`.
  std::string MakeZip(const std::string& name, const std::string& body) {
    const std::string out = dir_.Sub(name);
    std::string script = kZipPreamble;
    // The closing statement runs after every body, so a body that patches the finished file closes
    // z itself and rebinds it to an archive on os.devnull.
    script += "z = zf(sys.argv[1])\n" + body + "\nz.close()\n";
    auto r = RunPython(dir_.path(), script, "'" + out + "'");
    // ASSERT macros need a function returning void, hence EXPECT here.
    EXPECT_TRUE(r.ok()) << r.output;
    return out;
  }
  WeChatIntakeOptions Plenty() {
    WeChatIntakeOptions o;
    o.availableBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
    return o;
  }
  TempDir dir_;
  CancelToken never_;
};

TEST_F(IntakeFixture, CopyDigestEqualsSha256sumAndModes) {
  const std::string zip = MakeZip("in.zip", R"(
add(z, "聊天记录.txt", "hello")
add(z, "dir/", b"", 0o40700)
add(z, "dir/run.sh", "#!/bin/sh", 0o100777)
add(z, "dir/secret", "s", 0o100600)
)");
  // New files get their modes through the process umask, so it is pinned. With 022, 0777 becomes
  // 0755 and 0666 becomes 0644, which is what the checks expect whatever mode the ZIP stored.
  const mode_t old = ::umask(022);
  auto digest = copyWeChatArchiveContext(never_, zip, dir_.Sub("canvas/source.zip"), Plenty());
  ASSERT_TRUE(digest) << digest.error().message();
  // The cut keeps the 64 hex digits and drops the file name; the newline stays, so the comparison
  // adds one to the digest.
  auto sum = testing::RunShell("sha256sum '" + zip + "' | cut -c1-64");
  EXPECT_EQ(*digest + "\n", sum.output);
  auto st = extractWeChatArchiveContext(never_, dir_.Sub("canvas/source.zip"), dir_.Sub("canvas/extracted"), Plenty());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  auto modeOf = [](const std::string& p) {
    struct stat s {};
    ::lstat(p.c_str(), &s);
    return s.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(dir_.Sub("canvas/source.zip")), 0600u);
  EXPECT_EQ(modeOf(dir_.Sub("canvas/extracted/dir")), 0755u);
  EXPECT_EQ(modeOf(dir_.Sub("canvas/extracted/dir/run.sh")), 0644u);
  EXPECT_EQ(modeOf(dir_.Sub("canvas/extracted/dir/secret")), 0644u);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("canvas/extracted/聊天记录.txt")), "hello");
}

TEST_F(IntakeFixture, EntryRefusalsAndSkips) {
  struct Case {
    const char* body;
    const char* want;  // "" for success
  } cases[] = {
      {R"(add(z, "a\\..\\..\\x", "x"))", "ZIP 包含越界路径"},
      {R"(add(z, "C:x/y", "x"))", "ZIP 包含不安全路径"},
      {R"(add(z, "/abs", "x"))", "ZIP 包含不安全路径"},
      {R"(add(z, "link", "harmless.txt", 0o120777))", "ZIP 包含不安全的符号链接: link"},
      {R"(add(z, "./", ""); add(z, "  ", "x"); add(z, "ok.txt", "y"))", ""},
  };
  int i = 0;
  // Mode 0o120777 marks a symbolic link, refused even though its target is a plain name in the
  // same folder. In the last case ./ and the blank name reduce to an empty path and are skipped,
  // while ok.txt is still written.
  for (const auto& c : cases) {
    const std::string zip = MakeZip("case" + std::to_string(i) + ".zip", c.body);
    const std::string dest = dir_.Sub("out" + std::to_string(i++));
    auto st = extractWeChatArchiveContext(never_, zip, dest, Plenty());
    EXPECT_EQ(errText(st), c.want) << c.body;
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("out4/ok.txt")), "y");
  // This is where a\..\..\x would land if it were followed from out0: up out of a, then out of
  // out0.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("x")));
}

TEST_F(IntakeFixture, LaterDuplicateOverwrites) {
  const std::string zip = MakeZip("dup.zip", R"(
import warnings
warnings.simplefilter("ignore")
add(z, "a/f.txt", "first")
add(z, "a\\f.txt", "second")
)");
  // The two stored names differ, but both normalize to a/f.txt, so archive order decides the
  // content.
  ASSERT_TRUE(extractWeChatArchiveContext(never_, zip, dir_.Sub("out"), Plenty()));
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Sub("out/a/f.txt")), "second");
}

TEST_F(IntakeFixture, EntryYieldingMoreThanDeclaredStopsAtTheDeclaredSize) {
  // A central directory (and local header) that declares 10 bytes for 1 MiB of
  // deflated data.
  const std::string zip = MakeZip("lie.zip", R"(
add(z, "big.bin", b"A" * (1 << 20))
z.close()
data = bytearray(open(sys.argv[1], "rb").read())
import struct
lh = data.find(b"PK\x03\x04")
struct.pack_into("<I", data, lh + 22, 10)
cd = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, cd + 24, 10)
open(sys.argv[1], "wb").write(bytes(data))
z = zf(os.devnull)
)");
  // Offsets 22 in a local header and 24 in a central one hold the uncompressed size. Both now say
  // 10, so the limit that trips is the declared size, not a configured one.
  auto st = extractWeChatArchiveContext(never_, zip, dir_.Sub("out"), Plenty());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ZIP 内文件过大: big.bin");
  struct stat s {};
  // A partial file may or may not remain after the failure; if it does, it holds no more than the
  // declared 10 bytes.
  if (::stat(dir_.Sub("out/big.bin").c_str(), &s) == 0) {
    EXPECT_LE(s.st_size, 10);
  }
}

TEST_F(IntakeFixture, NulInStoredNameIsRefused) {
  // A placeholder byte of the name patched to NUL in the local and the central header.
  const std::string zip = MakeZip("nul.zip", R"(
add(z, "ok.txt", "fine")
add(z, "aXb.txt", "x")
z.close()
data = open(sys.argv[1], "rb").read().replace(b"aXb.txt", b"a\x00b.txt")
open(sys.argv[1], "wb").write(data)
z = zf(os.devnull)
)");
  // The replacement has the same length, so the offsets in the central directory still hold.
  auto st = extractWeChatArchiveContext(never_, zip, dir_.Sub("out"), Plenty());
  EXPECT_EQ(errText(st), "ZIP 包含不安全路径");
  // A name cut at its NUL would have been written as out/a.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("out/a")));
}

TEST_F(IntakeFixture, EmptyArchive) {
  const std::string zip = MakeZip("empty.zip", "");
  // The same empty archive gives a limit code from the space check and a readable sentence from
  // the extraction.
  EXPECT_EQ(errText(checkWeChatArchiveSpace(zip, dir_.path(), Plenty())), "EXPORT_LIMIT_EXCEEDED");
  EXPECT_EQ(errText(extractWeChatArchiveContext(never_, zip, dir_.Sub("out"), Plenty())), "ZIP 文件为空或文件数量过多");
}

TEST_F(IntakeFixture, DiskFullBoundary) {
  const std::string zip = MakeZip("space.zip", R"(
add(z, "A.TXT", b"t" * 1000)
add(z, "chat.json", b"j" * 300)
add(z, "x/chat.json", b"c" * 200)
add(z, "img.png", b"p" * 500)
)");
  struct stat s {};
  ASSERT_EQ(::stat(zip.c_str(), &s), 0);
  // Content is 1000 + 300 + 200 + 500 = 2000, the copied archive adds its own size, and text
  // counts twice more: 1000 for A.TXT plus 300 for the top-level chat.json. A constant 64 MiB
  // comes on top.
  const uint64_t need = 2000 + static_cast<uint64_t>(s.st_size) + 2 * 1300 + 67108864;
  // One byte short must fail and the exact amount must pass, so the comparison is inclusive.
  for (uint64_t avail : {need - 1, need}) {
    WeChatIntakeOptions o;
    o.availableBytes = [avail](const std::string&) -> Result<uint64_t> { return avail; };
    const std::string dest = dir_.Sub("d" + std::to_string(avail) + "/source.zip");
    auto r = copyWeChatArchiveContext(never_, zip, dest, o);
    if (avail < need) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "EXPORT_DISK_FULL");
      EXPECT_FALSE(std::filesystem::exists(dest));
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(IntakeFixture, ArchiveSizeLimitAndNotAZip) {
  const std::string zip = MakeZip("size.zip", R"(add(z, "a.txt", "x"))");
  struct stat s {};
  ASSERT_EQ(::stat(zip.c_str(), &s), 0);
  WeChatIntakeOptions o = Plenty();
  // The limit is inclusive as well: a file of exactly this size is copied, and one byte less
  // refuses it.
  o.limits.maxArchiveBytes = static_cast<uint64_t>(s.st_size);
  EXPECT_TRUE(copyWeChatArchiveContext(never_, zip, dir_.Sub("ok/source.zip"), o));
  o.limits.maxArchiveBytes = static_cast<uint64_t>(s.st_size) - 1;
  auto r = copyWeChatArchiveContext(never_, zip, dir_.Sub("no/source.zip"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EXPORT_LIMIT_EXCEEDED");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("no/source.zip")));

  testing::WriteFileOrDie(dir_.Sub("plain.zip"), "not a zip at all");
  auto bad = copyWeChatArchiveContext(never_, dir_.Sub("plain.zip"), dir_.Sub("bad/source.zip"), Plenty());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "这不是有效的 ZIP 文件");
  auto badx = extractWeChatArchiveContext(never_, dir_.Sub("plain.zip"), dir_.Sub("badx"), Plenty());
  ASSERT_FALSE(badx);
  EXPECT_EQ(badx.error().message(), "这不是有效的 ZIP 文件");
}

TEST_F(IntakeFixture, FifoAndFolderSourcesAreRefusedAtOnce) {
  const std::string fifo = dir_.Sub("x.zip");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WeChatIntakeOptions o = Plenty();
  // The word goes into the refusal text; left at its default, the message below names 微信 instead.
  o.platformWord = "WhatsApp";
  auto r = copyWeChatArchiveContext(never_, fifo, dir_.Sub("out/source.zip"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "请选择 ZIP 格式的WhatsApp聊天记录包");
  auto d = copyWeChatArchiveContext(never_, dir_.path(), dir_.Sub("out/source.zip"), Plenty());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "请选择 ZIP 格式的微信聊天记录包");
}

TEST_F(IntakeFixture, CancellationStopsTheCopyAndExtraction) {
  const std::string zip = MakeZip("c.zip", R"(add(z, "a.txt", "x"))");
  std::stop_source stop;
  stop.request_stop();
  CancelToken cancelled(stop.get_token());
  auto r = copyWeChatArchiveContext(cancelled, zip, dir_.Sub("out/source.zip"), Plenty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto x = extractWeChatArchiveContext(cancelled, zip, dir_.Sub("x"), Plenty());
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "context canceled");

  // Mid-copy: the reader in front of the input checks the token before every
  // read.
  std::stop_source mid;
  CancelToken token(mid.get_token());
  StringReader input(std::string(100, 'x'));
  weChatContextReader reader(token, input);
  char buf[10];
  // The first read succeeds and at least 90 of the 100 bytes remain, so the second failure comes
  // from the token and not from the end of input.
  ASSERT_TRUE(reader.Read(buf, sizeof buf));
  mid.request_stop();
  auto n = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "context canceled");
}

TEST_F(IntakeFixture, EntryCountLimitsOnZip64Archives) {
  // Both counts exceed the 65535 entries that a classic end record can hold, so Python writes
  // Zip64 records. 100004 entries are accepted and 100005 are not.
  const std::string ok = MakeZip("n4.zip", R"(
for i in range(100004):
    z.writestr("f%d" % i, b"")
)");
  const std::string over = MakeZip("n5.zip", R"(
for i in range(100005):
    z.writestr("f%d" % i, b"")
)");
  EXPECT_TRUE(checkWeChatArchiveSpace(ok, dir_.path(), Plenty()));
  auto st = checkWeChatArchiveSpace(over, dir_.path(), Plenty());
  EXPECT_EQ(errText(st), "EXPORT_LIMIT_EXCEEDED");
  auto r = copyWeChatArchiveContext(never_, over, dir_.Sub("c/source.zip"), Plenty());
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("c/source.zip")));
  auto x = extractWeChatArchiveContext(never_, over, dir_.Sub("x5"), Plenty());
  EXPECT_EQ(errText(x), "ZIP 文件为空或文件数量过多");
  EXPECT_TRUE(extractWeChatArchiveContext(never_, ok, dir_.Sub("x4"), Plenty()));
}

}  // namespace
}  // namespace quarnel::chat_import
