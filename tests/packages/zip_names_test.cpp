/*
 * Checks that cleaning an archive entry name tidies separators and dots yet keeps a leading "..",
 * slash or drive prefix for the unsafe rule to refuse.
 */
#include "packages/zip_names.h"

#include <gtest/gtest.h>

namespace quarnel::packages {
namespace {

TEST(ZipNames, CleaningKeepsWhatTheUnsafeRuleMustSee) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"./a/b.txt", "a/b.txt"},
      {"././a", "a"},  // one "./" removed, the next cleaned away
      {"a\\b\\c.txt", "a/b/c.txt"},
      {".\\a", "a"},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"a/../../b", "../b"},
      {"../x", "../x"},
      {"..", ".."},
      {"/etc/x", "/etc/x"},
      {"/../x", "/x"},
      {"C:\\x", "C:/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanZipName(c.in), c.want) << c.in;
}

// The rule judges the text as given: "a/../x" is refused although cleaning would make it "x",
// while "a/b/.." and "..a" pass.
TEST(ZipNames, UnsafeNames) {
  for (const char* name : {"/etc/x", "/", "C:/x", "z:/", "..", "../x", "a/../x", "a/b/../../../x"}) {
    EXPECT_TRUE(isUnsafeZipPath(name)) << name;
  }
  for (const char* name : {"", "a/b", "..a", "a..", "a/..b", "C:x", "1:/x", "a/b/..", "./x"}) {
    EXPECT_FALSE(isUnsafeZipPath(name)) << name;
  }
}

}  // namespace
}  // namespace quarnel::packages
