// The storage count of a folder tree and the strict Base64 decoder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/dir_size.h"
#include "base/encoding.h"
#include "base/encoding_strict.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

TEST(DirSize, CountsFilesAndLinksNeverFollowingThem) {
  testing::TempDir dir;
  // A missing path and an empty one count as 0 and are not errors.
  EXPECT_EQ(dirSize(dir.Sub("missing")), 0);
  EXPECT_EQ(dirSize(""), 0);
  testing::WriteFileOrDie(dir.Sub("root/a.txt"), std::string(100, 'a'));
  // 100 bytes here above and 23 two levels down make the 123 expected below; the folders
  // themselves add nothing.
  testing::WriteFileOrDie(dir.Sub("root/sub/deeper/b.txt"), std::string(23, 'b'));
  // Reachable from root only through the link, so following it would show up as 5000 bytes too
  // many.
  testing::WriteFileOrDie(dir.Sub("outside/big.bin"), std::string(5000, 'x'));
  const std::string target = dir.Sub("outside");
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub("root/link").c_str()), 0);
  struct stat st {};
  // A link's own size is the length of its target path, which changes with the temporary folder,
  // so it is measured and not written as a number.
  ASSERT_EQ(::lstat(dir.Sub("root/link").c_str(), &st), 0);
  // The link counts with its own size; the folder it names is not walked.
  EXPECT_EQ(dirSize(dir.Sub("root")), 123 + st.st_size);
  EXPECT_EQ(dirSize(dir.Sub("root/a.txt")), 100);
  // A folder that cannot be read is skipped.
  if (::geteuid() != 0) {
    // Root passes permission checks, hence the condition around this. With mode 0 the 23 bytes
    // below sub drop out while the rest still counts; the mode is put back afterwards so that the
    // tree can be removed.
    ASSERT_EQ(::chmod(dir.Sub("root/sub").c_str(), 0), 0);
    EXPECT_EQ(dirSize(dir.Sub("root")), 100 + st.st_size);
    ::chmod(dir.Sub("root/sub").c_str(), 0755);
  }
}

TEST(Base64Strict, OnlyTheOneWrittenFormDecodes) {
  // Lengths 0 to 6 cover the three possible tails: no padding, "==" and "=".
  for (const std::string& plain :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto decoded = Base64DecodeStrict(Base64Encode(plain));
    ASSERT_TRUE(decoded) << plain;
    EXPECT_EQ(*decoded, plain);
  }
  // An unfinished last group is reported at its first byte, so "Zm9vYmE" gives 4. Bits left over
  // must be zero: "Zg==" is "f", but the "h" in "Zh==" sets a bit that belongs to no byte, and the
  // error points at it, byte 1. "Zm9=" fails at byte 2 for the same reason. The "-" of the URL
  // alphabet is foreign here.
  const std::pair<const char*, const char*> bad[] = {
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"Zm9vYmE", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zh==", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zm9v-A==", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, message] : bad) {
    auto decoded = Base64DecodeStrict(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text(), message) << text;
  }
  // The lenient decoder still skips line breaks.
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy").value(), "foobar");
}

}  // namespace
}  // namespace quarnel
