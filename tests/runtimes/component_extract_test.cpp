/*
 * Builds small tar.gz and ZIP archives on disk and runs ExtractComponent on them, checking what it
 * unpacks and the exact message of what it refuses. Tests describe an archive as a list of
 * entries; WriteArchive passes that list to the tar or the ZIP writer by kind, so the same case
 * can run against both formats. Archives that libarchive would not write, such as one declaring
 * more data than it holds, are made by hand as tar bytes and then only gzip-compressed. Archives
 * and extraction roots live in a TempDir, so a test can also look beside the root for files that
 * got out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "runtimes/component_store.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;

// One archive entry as the tests write it.
struct E {
  char type;         // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' named pipe
  std::string name;
  std::string data;  // file content, or the link target
  // Permission bits only; the file type comes from `type`, and each writer joins the two in its
  // own format.
  unsigned mode = 0644;
};

E File(std::string name, std::string data = "x", unsigned mode = 0644) { return {'f', std::move(name), std::move(data), mode}; }
E Dir(std::string name) { return {'d', std::move(name), "", 0755}; }
E Link(std::string name, std::string target) { return {'l', std::move(name), std::move(target), 0777}; }

// Writes a gzip-compressed tar (pax) with libarchive.
void WriteTgz(const std::string& path, const std::vector<E>& entries, unsigned repeat = 1) {
  // The whole list is written `repeat` times into one archive, which lets a single folder entry
  // stand for 100,000 entries. The ASSERT macros return from the enclosing function and so need it
  // to be void; that is why the writers return nothing and WriteArchive returns the path.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  for (unsigned r = 0; r < repeat; ++r) {
    for (const auto& e : entries) {
      // One entry object serves the whole loop. Without clearing it, a link target set for one
      // entry would still be there for the next.
      archive_entry_clear(entry);
      archive_entry_set_pathname(entry, e.name.c_str());
      archive_entry_set_perm(entry, e.mode);
      // Links, folders and pipes carry no data in a tar, so the size starts at zero and only 'f'
      // raises it. A size without matching data would leave the entry incomplete.
      archive_entry_set_size(entry, 0);
      switch (e.type) {
        case 'f':
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
          break;
        case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
        case 'l':
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_symlink(entry, e.data.c_str());
          break;
        case 'h':
          // libarchive has no file type for hard links: it takes a regular entry with a hard link
          // target set and writes the link from that.
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_hardlink(entry, e.data.c_str());
          break;
        case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      }
      ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
      if (e.type == 'f' && !e.data.empty()) {
        ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
      }
    }
  }
  archive_entry_free(entry);
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Gzip-compresses raw bytes (a hand-made tar stream) with libarchive's raw format.
void WriteGzipRaw(const std::string& path, const std::string& bytes) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no header of its own, so after decompression a reader sees exactly
  // `bytes`. The entry below exists because libarchive wants one before it takes data.
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

// A ustar header declaring a regular file of `size` bytes, followed by no data.
std::string TarHeaderOnly(const std::string& name, unsigned long long size) {
  // A tar header is one 512-byte block. Starting from zeros leaves each unset field empty and ends
  // the shorter text fields with a NUL.
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& s) { h.replace(off, s.size(), s); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char sz[13];
  // The size field holds eleven octal digits and a NUL. For example, 1073741825 (1 GiB + 1)
  // becomes 10000000001, which just fills the eleven digits.
  std::snprintf(sz, sizeof sz, "%011llo", size);
  put(124, sz);
  put(136, "00000000000");
  // The checksum is defined over the header with its own field filled with eight spaces, so they
  // must be in place before the sum is taken.
  put(148, "        ");
  h[156] = '0';
  // The literal is split because "\000" would be read as one octal escape. The explicit length of
  // 8 keeps the NUL inside the string, which a plain C string conversion would cut off.
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  // The bytes are added as unsigned values; a signed char would subtract for bytes above 127.
  for (unsigned char c : h) sum += c;
  char ck[8];
  std::snprintf(ck, sizeof ck, "%06o", sum);
  // The stored form is six octal digits, a NUL and a space, replacing the eight spaces used for
  // the sum.
  put(148, std::string(ck, 6) + std::string("\0 ", 2));
  // Two zero blocks mark the end of a tar. With size 0 the result is therefore a complete archive
  // with one empty file.
  return h + std::string(1024, '\0');
}

// Writes a ZIP with libzip, Unix modes in the external attributes.
void WriteZip(const std::string& path, const std::vector<E>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    unsigned type = S_IFREG;
    if (e.type == 'd') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      // libzip reads the buffer when the archive is closed; it frees its own copy.
      void* copy = std::malloc(e.data.size() + 1);
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // In a ZIP, a symbolic link is an ordinary member whose content is the target. Only the type
      // bits in the attributes tell it from a file.
      if (e.type == 'l') type = S_IFLNK;
      if (e.type == 'p') type = S_IFIFO;
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    // The Unix mode sits in the upper 16 bits of the attributes. A link with mode 0777 is 0120777,
    // or 0xA1FF, and is stored as 0xA1FF0000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Any kind other than "zip" is written as tar.gz. The file is named after the kind, so a second
// call with the same folder and kind replaces the first archive.
std::string WriteArchive(const TempDir& dir, const std::string& kind, const std::vector<E>& entries) {
  const std::string path = dir.Sub("archive." + kind);
  if (kind == "zip") {
    WriteZip(path, entries);
  } else {
    WriteTgz(path, entries);
  }
  return path;
}

// lstat describes a link itself and not its target. The mask drops the file type, so 0100755 gives
// 0755.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ExtractComponentTest, UnpacksFoldersFilesAndInsideLinks) {
  // The umask belongs to the whole process and can lower the modes of new files. Fixing it at 022
  // keeps the checks below independent of the caller's setting, as it removes nothing from 0755 or
  // 0640.
  const mode_t mask = [] { mode_t m = ::umask(022); return m; }();
  for (const std::string kind : {"tgz", "zip"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    // The bin and lib folders have no entry ahead of their files, so the extractor must make
    // missing parents itself. The link m goes through another link: q is ".", so q/bin is
    // node-v22/bin, which stays inside the root and must be accepted.
    std::vector<E> entries = {
        Dir("node-v22/"),
        File("node-v22/bin/node", "#!/bin/sh\n", 0777),
        File("node-v22/lib/npm-cli.js", "cli", 0640),
        Link("node-v22/bin/npm", "../lib/npm-cli.js"),
        Link("node-v22/q", "."),
        Link("node-v22/m", "q/bin"),
        File("node-v22/skipped.txt", "no"),
    };
    // The same folder twice is fine (the ZIP writer cannot make that).
    if (kind == "tgz") entries.push_back(Dir("node-v22/bin/"));
    const std::string archive = WriteArchive(dir, kind, entries);
    const std::string out = dir.Sub("extract");
    // The filter gets the entry's full name in the archive. Returning false leaves that entry out
    // without failing the extraction.
    auto s = ExtractComponent(archive, out, kind,
                              [](std::string_view name) { return name != "node-v22/skipped.txt"; });
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(ModeOf(out), 0700u);
    EXPECT_EQ(ReadFileOrEmpty(out + "/node-v22/bin/node"), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(out + "/node-v22/bin/node"), 0755u);  // 0777 masked by 0755
    EXPECT_EQ(ModeOf(out + "/node-v22/lib/npm-cli.js"), 0640u);
    // The link text must be kept as written, not resolved. Reading through it on the next line
    // shows that it also leads to the right file.
    EXPECT_EQ(std::filesystem::read_symlink(out + "/node-v22/bin/npm"), "../lib/npm-cli.js");
    EXPECT_EQ(ReadFileOrEmpty(out + "/node-v22/bin/npm"), "cli");
    EXPECT_FALSE(std::filesystem::exists(out + "/node-v22/skipped.txt"));
  }
  ::umask(mask);
}

TEST(ExtractComponentTest, RefusesHostileArchives) {
  struct Case {
    const char* label;
    std::string kind;
    std::vector<E> entries;
    std::string want;
  };
  const std::string unsafePath = "unsafe component archive path";
  const std::string escapes = "archive link escapes root";
  // The link chains need real resolution. With q pointing to ".", q/.. is the parent of the root,
  // although cleaning the text alone would give "." and look harmless. The backwards case writes m
  // before q exists, so judging each link only against those already made would miss it. In the
  // plain case, ../../../x starts in pkg/bin and climbs three levels where only two lie inside the
  // root.
  const std::vector<Case> cases = {
      {"absolute name", "tgz", {File("/etc/evil")}, unsafePath},
      {"parent name", "tgz", {File("../evil")}, unsafePath},
      {"dot prefix", "tgz", {File("./pkg/file")}, unsafePath},
      {"inner parent", "tgz", {File("pkg/../etc")}, unsafePath},
      {"double slash", "tgz", {File("a//b")}, unsafePath},
      {"backslash", "tgz", {File("a\\b")}, unsafePath},
      {"colon", "tgz", {File("c:evil")}, unsafePath},
      {"zip absolute name", "zip", {File("/etc/evil")}, unsafePath},
      {"zip parent name", "zip", {File("../evil")}, unsafePath},
      {"escaping link", "tgz", {Link("pkg/bin/npm", "../../../x")}, escapes},
      {"zip escaping link", "zip", {Link("pkg/bin/npm", "../../../x")}, escapes},
      {"absolute link", "tgz", {Link("pkg/bin/env", "/usr/bin/env")}, "unsafe archive link"},
      {"backslash link", "tgz", {Link("pkg/l", "..\\x")}, "unsafe archive link"},
      {"link chain", "tgz", {Link("q", "."), Link("m", "q/..")}, escapes},
      {"link chain made backwards", "tgz", {Link("m", "q/.."), Link("q", ".")}, escapes},
      {"zip link chain", "zip", {Link("q", "."), Link("m", "q/..")}, escapes},
      {"chain through a folder link", "tgz", {Dir("d/"), Link("d/up", ".."), Link("d/x", "up/..")}, escapes},
      {"file under a link", "tgz", {Dir("real/"), Link("pkg", "real"), File("pkg/file")},
       "archive path traverses a link"},
      {"zip file under a link", "zip", {Dir("real/"), Link("pkg", "real"), File("pkg/file")},
       "archive path traverses a link"},
      {"duplicate file", "tgz", {File("a.txt"), File("a.txt")}, "duplicate component archive entry: a.txt"},
      {"folder over a file", "tgz", {File("a"), Dir("a/")}, "duplicate component archive entry: a"},
      {"link over a file", "tgz", {File("a"), Link("a", "b")}, "duplicate component archive entry: a"},
      {"hard link", "tgz", {File("a"), {'h', "b", "a"}}, "archive hard links are forbidden"},
      {"named pipe", "tgz", {{'p', "fifo", ""}}, "unsupported component archive entry"},
      {"zip named pipe", "zip", {{'p', "fifo", ""}}, "unsupported component archive entry"},
      {"zip overlong link", "zip", {Link("l", std::string(4097, 'a'))}, "invalid archive link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string archive = WriteArchive(dir, c.kind, c.entries);
    auto s = ExtractComponent(archive, dir.Sub("extract"), c.kind);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
    // The root is dir/extract, so an entry named ../evil would land at dir/evil.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil"));
  }
}

TEST(ExtractComponentTest, Limits) {
  TempDir dir;
  // 100,000 entries pass (one folder, repeated); the 100,001st fails even as an empty folder.
  WriteTgz(dir.Sub("ok.tgz"), {Dir("d/")}, 100000);
  auto ok = ExtractComponent(dir.Sub("ok.tgz"), dir.Sub("ok"), "tgz");
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  // The entries counted are those in the archive, not the distinct paths: the repeated folder
  // makes a single directory on disk.
  WriteTgz(dir.Sub("many.tgz"), {Dir("d/")}, 100001);
  auto many = ExtractComponent(dir.Sub("many.tgz"), dir.Sub("many"), "tgz");
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "component extraction limit exceeded");

  // A declared size over 1 GiB is refused before any data is read.
  WriteGzipRaw(dir.Sub("huge.tgz"), TarHeaderOnly("huge.bin", 1073741825ULL));
  // The archive is tiny and holds only the header, so the refusal has to come from the declared
  // size.
  auto huge = ExtractComponent(dir.Sub("huge.tgz"), dir.Sub("huge"), "tgz");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "component extraction limit exceeded");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("huge/huge.bin")));
}

TEST(ExtractComponentTest, KindsAndDestination) {
  TempDir dir;
  const std::string tgz = WriteArchive(dir, "tgz", {File("a", "a")});
  struct Case {
    std::string archive, dest, kind, want;
  };
  // A bare tar handed over as "tgz" is not gzip.
  WriteGzipRaw(dir.Sub("inner.tgz"), "");
  std::filesystem::create_directory(dir.Sub("real"));
  std::filesystem::create_directory_symlink(dir.Sub("real"), dir.Sub("link"));
  quarnel::testing::WriteFileOrDie(dir.Sub("plain.tar"), TarHeaderOnly("a", 0));
  quarnel::testing::WriteFileOrDie(dir.Sub("afile"), "");
  // The kind argument alone selects the format, and its case matters: the same valid archive is
  // refused as "rar" and as "TGZ". The link case points to a real, empty folder and is refused all
  // the same, because the root itself may not be a link.
  const std::vector<Case> cases = {
      {tgz, dir.Sub("x1"), "rar", "unsupported component archive"},
      {tgz, dir.Sub("x2"), "TGZ", "unsupported component archive"},
      {tgz, dir.Sub("link"), "tgz", "extraction root must be a real directory"},
      {dir.Sub("plain.tar"), dir.Sub("x3"), "tgz", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.dest);
    auto s = ExtractComponent(c.archive, c.dest, c.kind);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Only the failure counts here, not the message for a destination that is a regular file.
  EXPECT_FALSE(ExtractComponent(tgz, dir.Sub("afile"), "tgz").has_value());
  // An empty tar stream is a complete archive.
  EXPECT_TRUE(ExtractComponent(dir.Sub("inner.tgz"), dir.Sub("empty"), "tgz").has_value());
}

}  // namespace
}  // namespace quarnel::runtimes
