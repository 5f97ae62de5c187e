/*
 * Checks two separate layers that guard the unpacking of a zip archive: validateZipEntries, which
 * judges the directory listing alone, and extractZip, which writes the files and applies checks of
 * its own. The first tests feed in hand-built entries and raw attribute words, so they need no
 * archive and no large data. The later ones open archives written by Python, run one or both
 * layers on them and then look at what reached the disk.
 */
#include "packages/archive/zip_rules.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "packages/package_test_support.h"
#include "packages/archive/zip_archive.h"

namespace quarnel::packages {
namespace {

using TestDir = quarnel::testing::TempDir;
using testing::PythonModulesMissing;
using testing::RunPython;

// The sizes are only declared, with no data behind them, which lets a row claim gigabytes.
ZipEntry entry(std::string name, uint64_t size, uint64_t compressed, ZipEntryType type = ZipEntryType::kFile) {
  ZipEntry e;
  e.name = std::move(name);
  e.size = size;
  e.compressedSize = compressed;
  e.type = type;
  e.permissions = 0644;
  return e;
}

std::string zipRulesMessageOf(const Status& st) { return st ? std::string() : st.error().message(); }

TEST(ZipRules, DirectoryLimitsAtTheirEdges) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string want;  // empty: accepted
  };
  // The entries share the name f, so these rows also show that the directory rules accept
  // duplicate names.
  std::vector<ZipEntry> many(4096, entry("f", 1, 1));
  std::vector<ZipEntry> tooMany(4097, entry("f", 1, 1));
  // Four entries of 536870912 bytes make exactly 2147483648, 2 GiB, which passes; one byte more
  // does not. The ratio is an integer quotient: 2009 / 10 gives 200 and passes, 2010 / 10 gives
  // 201. A compressed size of 0 skips the division. Backslashes count as separators, so a\..\..\x
  // cleans to ../x, while a/../b cleans to b and stays inside.
  std::vector<Case> cases = {
      {"4096 entries", many, ""},
      {"4097 entries", tooMany, "应用包包含过多文件，已拒绝安装"},
      {"entry of exactly 512 MiB", {entry("big", 536870912, 536870912)}, ""},
      {"one byte more", {entry("big", 536870913, 536870913)}, "应用包文件过大: big"},
      {"2 GiB in all", {entry("a", 536870912, 536870912), entry("b", 536870912, 536870912),
                        entry("c", 536870912, 536870912), entry("d", 536870912, 536870912)}, ""},
      {"over 2 GiB in all", {entry("a", 536870912, 536870912), entry("b", 536870912, 536870912),
                             entry("c", 536870912, 536870912), entry("d", 536870912, 536870912),
                             entry("e", 1, 1)}, "应用包解压后体积过大，已拒绝安装"},
      {"ratio 200", {entry("r", 2000, 10)}, ""},
      {"ratio 200 by integer quotient", {entry("r", 2009, 10)}, ""},
      {"ratio 201", {entry("r", 2010, 10)}, "应用包压缩比异常: r"},
      {"empty stored entry is not ratio-checked", {entry("e", 0, 0)}, ""},
      {"nothing compressed is not ratio-checked", {entry("e", 100, 0)}, ""},
      {"traversal", {entry("../x", 1, 1)}, "应用包包含非法路径: ../x"},
      {"drive letter", {entry("C:/x", 1, 1)}, "应用包包含非法路径: C:/x"},
      {"absolute", {entry("/x", 1, 1)}, "应用包包含非法路径: /x"},
      {"backslash climb", {entry("a\\..\\..\\x", 1, 1)}, "应用包包含非法路径: a\\..\\..\\x"},
      {"stays inside once cleaned", {entry("a/../b", 1, 1)}, ""},
      {"link", {entry("l", 1, 1, ZipEntryType::kSymlink)}, "应用包包含不允许的符号链接: l"},
      {"fifo", {entry("p", 0, 0, ZipEntryType::kFIFO)}, "应用包包含不支持的文件类型: p"},
      {"device", {entry("d", 0, 0, ZipEntryType::kDevice)}, "应用包包含不支持的文件类型: d"},
      {"socket", {entry("s", 0, 0, ZipEntryType::kSocket)}, "应用包包含不支持的文件类型: s"},
      // An entry whose cleaned name is empty is only counted: its type and size do not matter.
      {"empty cleaned name", {entry("./", 999999999999, 1, ZipEntryType::kSymlink)}, ""},
      // The first offending entry decides, and within one entry the rules' order does.
      {"first entry decides", {entry("r", 2010, 10), entry("../x", 1, 1)}, "应用包压缩比异常: r"},
      {"name before size", {entry("../big", 536870913, 1)}, "应用包包含非法路径: ../big"},
  };
  for (const auto& c : cases) EXPECT_EQ(zipRulesMessageOf(validateZipEntries(c.entries)), c.want) << c.what;
}

TEST(ZipRules, EntryModesFromTheCreatorSystem) {
  struct Case {
    uint8_t system;
    uint32_t attr;
    const char* name;
    ZipEntryType type;
    uint32_t perm;
  };
  // Systems 3 and 19 carry a Unix mode in the upper 16 bits: 0120777 splits into the link type and
  // permissions 0777. Systems 0, 10 and 14 use the low DOS attribute bits, where 0x10 marks a
  // folder and 0x01 takes away writing, 0666 to 0444. A trailing slash makes a directory but
  // leaves perm as decoded. The set-id bit of 04755 survives here; the extraction removes it.
  const Case cases[] = {
      {3, 0100644u << 16, "f", ZipEntryType::kFile, 0644},
      {3, 0104755u << 16, "f", ZipEntryType::kFile, 04755},
      {3, 0120777u << 16, "l", ZipEntryType::kSymlink, 0777},
      {3, 0010644u << 16, "p", ZipEntryType::kFIFO, 0644},
      {3, 0020644u << 16, "c", ZipEntryType::kDevice, 0644},
      {3, 0060644u << 16, "b", ZipEntryType::kDevice, 0644},
      {3, 0140644u << 16, "s", ZipEntryType::kSocket, 0644},
      {3, 0040755u << 16, "d", ZipEntryType::kDirectory, 0755},
      {19, 0100600u << 16, "f", ZipEntryType::kFile, 0600},
      {0, 0x10, "d", ZipEntryType::kDirectory, 0777},
      {0, 0x01, "f", ZipEntryType::kFile, 0444},
      {10, 0x00, "f", ZipEntryType::kFile, 0666},  // NTFS
      {14, 0x00, "f", ZipEntryType::kFile, 0666},  // VFAT
      {7, 0xFFFFFFFFu, "f", ZipEntryType::kFile, 0},  // an unknown creator carries nothing
      {3, 0100644u << 16, "d/", ZipEntryType::kDirectory, 0644},
      {3, 0010644u << 16, "p/", ZipEntryType::kDirectory, 0644},  // the name wins over the type bits
      {3, 0030644u << 16, "u", ZipEntryType::kFile, 0644},       // type bits no system defines
  };
  for (const auto& c : cases) {
    const ZipEntryMode m = decodeZipEntryMode(c.system, c.attr, c.name);
    EXPECT_EQ(zipEntryTypeOf(m), c.type) << c.name << " system " << int(c.system);
    EXPECT_EQ(m.perm, c.perm) << c.name << " system " << int(c.system);
  }
}

// Hostile archives made by Python's zipfile: each is refused by the directory rules and,
// handed to the extraction without them, by the extraction too; nothing lands outside it.
constexpr const char* kHostileArchives = R"PY(
import os, sys, zipfile
out = sys.argv[1]
def mk(name, entries, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(os.path.join(out, name), 'w', method) as z:
        for arc, data, mode in entries:
            zi = zipfile.ZipInfo(arc)
            zi.create_system = 3
            zi.external_attr = mode << 16
            z.writestr(zi, data)
reg = 0o100644
mk('traversal.zip', [('ok.txt', 'x', reg), ('../x', 'evil', reg)])
mk('absolute.zip', [('/x', 'evil', reg)])
mk('drive.zip', [('C:/x', 'evil', reg)])
mk('backslash.zip', [('a\\..\\..\\x', 'evil', reg)])
mk('link.zip', [('ln', '/etc/passwd', 0o120777), ('ln/passwd', 'evil', reg)])
mk('fifo.zip', [('pipe', '', 0o010644)])
mk('chardev.zip', [('dev', '', 0o020644)])
mk('safe.zip', [('a/../b', 'b', reg), ('./app.json', '{}', reg), ('dir\\file.txt', 'f', reg),
                ('suid', 'S', 0o104755), ('sub/', '', 0o040755)])
# A deflated entry whose central directory understates its size: 4000 bytes declared as 10.
mk('understated.zip', [('big.txt', 'A' * 4000, reg)], zipfile.ZIP_DEFLATED)
data = bytearray(open(os.path.join(out, 'understated.zip'), 'rb').read())
cd = data.rfind(b'PK\x01\x02')
data[cd + 24:cd + 28] = (10).to_bytes(4, 'little')
open(os.path.join(out, 'understated.zip'), 'wb').write(bytes(data))
# A stored entry that the directory says is longer than its data.
mk('overstated.zip', [('short.txt', 'B' * 100, reg)])
data = bytearray(open(os.path.join(out, 'overstated.zip'), 'rb').read())
cd = data.rfind(b'PK\x01\x02')
data[cd + 24:cd + 28] = (200).to_bytes(4, 'little')
open(os.path.join(out, 'overstated.zip'), 'wb').write(bytes(data))
with zipfile.ZipFile(os.path.join(out, 'many.zip'), 'w') as z:
    for i in range(4097):
        z.writestr('f%d' % i, '')
)PY";

// Gives each test freshly written archives and a target two levels below the temporary folder. A
// test opens an archive, passes its entries to one or both layers, extracts into dest() and then
// inspects the folders around it.
class HostileArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(PythonModulesMissing("zipfile"));
    // The script creates files but no folder, so zips has to exist before it runs.
    std::filesystem::create_directories(zips());
    auto r = RunPython(tmp_.path(), kHostileArchives, zips());
    // A fatal failure in SetUp keeps the test body from running without its archives.
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string zips() const { return tmp_.Sub("zips"); }
  std::string outRoot() const { return tmp_.Sub("out"); }
  // One level of climbing ends in out/, which expectNothingOutsideDest walks; two levels end in
  // the temporary folder itself.
  std::string dest() const { return tmp_.Sub("out/dest"); }

  std::unique_ptr<ZipArchive> open(const std::string& name) {
    auto a = ZipArchive::OpenFile(zips() + "/" + name);
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error().message());
    // ASSERT macros cannot be used in a function that returns a value, so a failure comes back as
    // null and the caller has to test for it. The caller owns the archive and keeps it until the
    // extraction is done.
    return a ? std::move(*a) : nullptr;
  }

  // Every path below out/ lies inside out/dest.
  void expectNothingOutsideDest() {
    // The iterator throws when out/ is missing, so call this after an extraction has created it.
    // It lists a linked folder without entering it.
    for (const auto& p : std::filesystem::recursive_directory_iterator(outRoot())) {
      const std::string s = p.path().string();
      // The added slash keeps a sibling such as out/dest2 from passing as part of out/dest.
      EXPECT_TRUE(s == dest() || s.starts_with(dest() + "/")) << "written outside the target: " << s;
    }
  }

  TestDir tmp_;
};

TEST_F(HostileArchives, RefusedByTheRulesAndByTheExtraction) {
  struct Case {
    const char* zip;
    const char* rule;
    const char* extraction;
  };
  // In link.zip the link comes before ln/passwd and is the entry named, so the refusal precedes
  // anything that could be written through it. many.zip has no extraction text: its entry count is
  // put to the directory rules alone.
  const Case cases[] = {
      {"traversal.zip", "应用包包含非法路径: ../x", "拒绝路径穿越条目: ../x"},
      {"absolute.zip", "应用包包含非法路径: /x", "拒绝路径穿越条目: /x"},
      {"drive.zip", "应用包包含非法路径: C:/x", "拒绝路径穿越条目: C:/x"},
      {"backslash.zip", "应用包包含非法路径: a\\..\\..\\x", "拒绝路径穿越条目: a\\..\\..\\x"},
      {"link.zip", "应用包包含不允许的符号链接: ln", "拒绝符号链接条目: ln"},
      {"fifo.zip", "应用包包含不支持的文件类型: pipe", "拒绝特殊文件条目: pipe"},
      {"chardev.zip", "应用包包含不支持的文件类型: dev", "拒绝特殊文件条目: dev"},
      {"many.zip", "应用包包含过多文件，已拒绝安装", nullptr},
  };
  for (const auto& c : cases) {
    auto archive = open(c.zip);
    ASSERT_TRUE(archive);
    EXPECT_EQ(zipRulesMessageOf(validateZipEntries(archive->entries())), c.rule) << c.zip;
    if (c.extraction != nullptr) {
      EXPECT_EQ(zipRulesMessageOf(extractZip(*archive, archive->entries(), dest())), c.extraction) << c.zip;
    }
  }
  expectNothingOutsideDest();
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("x")));
}

TEST_F(HostileArchives, NamesThatStayInsideLandCleaned) {
  auto archive = open("safe.zip");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(validateZipEntries(archive->entries()));
  auto st = extractZip(*archive, archive->entries(), dest());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dest() + "/b"), "b");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dest() + "/app.json"), "{}");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(dest() + "/dir/file.txt"), "f");
  EXPECT_TRUE(std::filesystem::is_directory(dest() + "/sub"));
  struct stat sb{};
  ASSERT_EQ(::stat((dest() + "/suid").c_str(), &sb), 0);
  // 07000 covers set-user-id, set-group-id and sticky. The entry was stored as 04755, so its
  // special bit has to go while the owner's execute bit stays.
  EXPECT_EQ(sb.st_mode & 07000, 0u) << "the set-id bit was carried over";
  EXPECT_EQ(sb.st_mode & 0100, 0100u);
  expectNothingOutsideDest();
}

// The script alters the uncompressed size in the central directory, so listing and data disagree:
// understated.zip declares 10 bytes for 4000, overstated.zip 200 for 100. Both quotients stay far
// below the ratio limit, so the directory rules accept them and the extraction has to notice.
TEST_F(HostileArchives, DeclaredSizesBoundWhatIsWritten) {
  for (const char* name : {"understated.zip", "overstated.zip"}) {
    auto archive = open(name);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(validateZipEntries(archive->entries())) << name;
    auto st = extractZip(*archive, archive->entries(), dest());
    ASSERT_FALSE(st) << name << " was extracted";
    // The data that runs longer is cut by our copy; data that runs shorter libzip already
    // finds inconsistent with the directory, or our copy does.
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.find("应用包文件内容与记录的大小不符: ") != std::string::npos ||
                (std::string(name) == "overstated.zip" && msg.find("inconsistent") != std::string::npos))
        << name << ": " << msg;
  }
  struct stat sb{};
  // The file may be absent after the failed extraction; if it is there, it holds at most the
  // declared 10 bytes.
  if (::stat((dest() + "/big.txt").c_str(), &sb) == 0) {
    EXPECT_LE(sb.st_size, 10) << "wrote past the declared size";
  }
  expectNothingOutsideDest();
}

TEST_F(HostileArchives, AFileInTheWayIsNotFollowed) {
  // A link already inside the target that points outside is not written through.
  std::filesystem::create_directories(dest());
  std::filesystem::create_directories(tmp_.Sub("elsewhere"));
  // The link is called dir because safe.zip holds dir\file.txt, whose parent folder would then
  // resolve to elsewhere.
  std::filesystem::create_directory_symlink(tmp_.Sub("elsewhere"), dest() + "/dir");
  auto archive = open("safe.zip");
  ASSERT_TRUE(archive);
  EXPECT_FALSE(extractZip(*archive, archive->entries(), dest()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("elsewhere")));
}

}  // namespace
}  // namespace quarnel::packages
