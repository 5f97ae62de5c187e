// Reference resolution against a base URL: the examples of RFC 3986 section 5.4, and the
// Location forms servers send.
#include <gtest/gtest.h>

#include "base/net/url.h"

namespace quarnel::net {
namespace {

// One base serves all rows, so its parts show what a reference replaces and what it keeps. For
// "../g" the last segment d;p goes first, leaving /b/c/, then ".." removes c, which gives /b/g.
// With "../../../g" there are more ".." than segments, and the surplus stops at the root: /g.
TEST(URLResolve, RFC3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // The expected text is the serialized form, escapes included: "/a b" must come out as /a%20b,
  // while the %2F of a Location stays as sent and is not turned into a slash.
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // Locations as servers send them.
      {"https://other.example/x/../y?z", "https://other.example/y?z"},
      {"/site/a%2Fb.html", "http://a/site/a%2Fb.html"},
      {"/a b", "http://a/a%20b"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    // The empty reference has to parse as well, as it stands for the base itself. A failed parse
    // ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace quarnel::net
