/*
 * Checks what a URL text splits into, which texts are refused with which message, and that the
 * text written back is stable. Accepted URLs are flattened by partsOf into a Parts record, so a
 * single comparison covers all its components and a mismatch prints them together. The round-trip
 * tests go from text to URL to text and parse that text once more, comparing it both with a
 * written expectation and with the first parse. The tests share no state, and each table row
 * stands alone.
 */
#include "base/net/url.h"

#include <gtest/gtest.h>

namespace quarnel::net {
namespace {

// What a parse gives, as a flat record easy to compare in a table.
struct Parts {
  std::string scheme, opaque, user, host, hostname, port, path, rawPath, query, fragment;
  bool operator==(const Parts&) const = default;
};

// GoogleTest finds this operator by argument lookup in the namespace of Parts and uses it to print
// both sides of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << "{scheme=" << p.scheme << " opaque=" << p.opaque << " user=" << p.user << " host=" << p.host
            << " hostname=" << p.hostname << " port=" << p.port << " path=" << p.path << " rawPath=" << p.rawPath
            << " query=" << p.query << " fragment=" << p.fragment << "}";
}

Parts partsOf(const URL& u) {
  std::string user;
  // User and password are joined after decoding, so "u%40:p%3A" becomes "u@:p:". The colon is
  // added whenever a password is present, even an empty one, which keeps "u:" distinct from "u".
  if (u.hasUser) user = u.username + (u.hasPassword ? ":" + u.password : "");
  return {u.scheme, u.opaque, user, u.host, u.Hostname(), u.Port(), u.path, u.rawPath, u.rawQuery, u.fragment};
}

TEST(URLParse, Components) {
  struct Case {
    std::string raw;
    Parts want;
    std::string canonical;  // String() of the parse
  };
  // "/a%2Fb/c" decodes to "/a/b/c", so the raw path is needed to write %2F back; "/x" leaves it
  // empty. "/a b" has a raw path too, yet its text escapes the space. "x?" has an empty query and
  // still keeps its question mark.
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM:443/x", {"https", "", "", "Example.COM:443", "Example.COM", "443", "/x", "", "", ""},
       "https://Example.COM:443/x"},
      {"http://[::1]:8080", {"http", "", "", "[::1]:8080", "::1", "8080", "", "", "", ""}, "http://[::1]:8080"},
      {"http://[fe80::1%25en0]/", {"http", "", "", "[fe80::1%en0]", "fe80::1%en0", "", "/", "", "", ""},
       "http://[fe80::1%25en0]/"},
      {"https://u%40:p%3A@h/", {"https", "", "u@:p:", "h", "h", "", "/", "", "", ""}, "https://u%40:p%3A@h/"},
      {"mailto:a@b.c", {"mailto", "a@b.c", "", "", "", "", "", "", "", ""}, "mailto:a@b.c"},
      {"https:example.com", {"https", "example.com", "", "", "", "", "", "", "", ""}, "https:example.com"},
      {"/a%2Fb/c?x=1&y#frag%20x",
       {"", "", "", "", "", "", "/a/b/c", "/a%2Fb/c", "x=1&y", "frag x"},
       "/a%2Fb/c?x=1&y#frag%20x"},
      {"/a b", {"", "", "", "", "", "", "/a b", "/a b", "", ""}, "/a%20b"},
      {"/%41", {"", "", "", "", "", "", "/A", "/%41", "", ""}, "/%41"},
      {"//host/x", {"", "", "", "host", "host", "", "/x", "", "", ""}, "//host/x"},
      {"///x", {"", "", "", "", "", "", "///x", "", "", ""}, "///x"},
      {"file:///tmp/x", {"file", "", "", "", "", "", "/tmp/x", "", "", ""}, "file:///tmp/x"},
      {"x?", {"", "", "", "", "", "", "x", "", "", ""}, "x?"},
      {"https://h:/p", {"https", "", "", "h:", "h", "", "/p", "", "", ""}, "https://h:/p"},
      {"https://*.example.com", {"https", "", "", "*.example.com", "*.example.com", "", "", "", "", ""},
       "https://*.example.com"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().text();
    EXPECT_EQ(partsOf(*u), c.want) << c.raw;
    EXPECT_EQ(u->String(), c.canonical) << c.raw;
  }
}

TEST(URLParse, Refusals) {
  // The second string is the end of the error text. An empty one marks a row that must parse.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://a b.com/", "invalid character \" \" in host name"},
      {"https://h:x/", "invalid port \":x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {":x", "missing protocol scheme"},
      {"a:b/c", ""},  // a scheme with an opaque part, not a refusal
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%2", "invalid URL escape \"%2\""},
      {"http://h%41.com/", "invalid URL escape \"%41\""},
      {"https://u[@h/", "net/url: invalid userinfo"},
      {"/a\nb", "net/url: invalid control character in URL"},
      {"/a\x7f", "net/url: invalid control character in URL"},
      {"/x#%zz", "invalid URL escape \"%zz\""},
      {"http://[fe80::1%25en%2F0]/", "invalid URL escape \"%2F\""},
  };
  for (const auto& [raw, want] : cases) {
    auto u = ParseURL(raw);
    // This branch must come before the refusal check, and it has to skip the suffix check too,
    // since every text ends with the empty string.
    if (want.empty()) {
      EXPECT_TRUE(u) << raw;
      continue;
    }
    ASSERT_FALSE(u) << raw;
    EXPECT_TRUE(u.error().text().ends_with(want)) << raw << ": " << u.error().text();
  }
}

// The canonical text of an accepted URL parses again to the same URL, also where a host or a
// zone holds bytes of multi-byte characters, which it writes escaped (found by fuzzing: such
// a zone was accepted raw and its escaped form refused).
TEST(URLParse, CanonicalTextParsesAgain) {
  // The literals are split after some bytes because a hex escape takes as many hex digits as
  // follow: "\x8b0" would be one escape, whereas "\x8b" "0" is the byte followed by the digit 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://[fe80::1%25e\x8b" "0]:443/p", "https://[fe80::1%25e%8B0]:443/p"},
      {"https://[f\x86" "80::1%25e\xb6" "0]:443/p", "https://[f%8680::1%25e%B60]:443/p"},
      {"http://[::1%25\xc3\xa9th0]/", "http://[::1%25%C3%A9th0]/"},
      {"http://h\xc3\xa9.example/", "http://h%C3%A9.example/"},
  };
  for (const auto& [raw, canonical] : cases) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u) << raw << ": " << u.error().text();
    EXPECT_EQ(u->String(), canonical);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << canonical << ": " << again.error().text();
    // Equal parts mean that %8B in the canonical text decodes to the same byte the raw text held,
    // so no escape was escaped a second time.
    EXPECT_EQ(partsOf(*again), partsOf(*u)) << canonical;
    EXPECT_EQ(again->String(), canonical);
  }
}

// No host, and a path that begins with "//" whose raw form is not kept (it holds a space):
// the canonical text escapes the second slash, so it reads back as the same path, not a host.
TEST(URLParse, PathBeginningWithTwoSlashesStaysAPath) {
  // In "/%2Fh/a b" the path decodes to "//h/a b". Written plainly as "//h/a%20b" it would read
  // back with h as the host, hence %2F in the canonical text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http:/%2Fh/a b", "http:/%2Fh/a%20b"},
      {"/%2Fh/a b", "/%2Fh/a%20b"},
      {"http:/%2Fer:s$40ss@exampl\xd4.co :880/a%BF1", "http:/%2Fer:s$40ss@exampl%D4.co%20:880/a%BF1"},
  };
  for (const auto& [raw, canonical] : cases) {
    auto u = ParseURL(raw);
    ASSERT_TRUE(u) << raw << ": " << u.error().text();
    EXPECT_EQ(u->String(), canonical);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << canonical << ": " << again.error().text();
    // An empty host alone would not show that the path survived, so the decoded path is compared
    // with the first parse as well.
    EXPECT_EQ(again->host, "");
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->String(), canonical);
  }
}

TEST(URLParse, QueryParameters) {
  auto u = ParseURL("/p?a=1&b=x+y&c%5Fd&bad=%zz&semi;colon=1&&=empty");
  ASSERT_TRUE(u);
  // Pairs keep the order of the query. "+" becomes a space, c%5Fd is a name without a value, and
  // "=empty" is a value without a name. The bad escape, the piece with a semicolon and the empty
  // piece between the two ampersands give no pair.
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y"}, {"c_d", ""}, {"", "empty"}};
  EXPECT_EQ(u->Query(), want);
  // Names are looked up in decoded form, and a name without "=" counts as present. A dropped piece
  // is absent under its name, as the next two checks show.
  EXPECT_TRUE(u->HasQueryParam("c_d"));
  EXPECT_FALSE(u->HasQueryParam("bad"));
  EXPECT_FALSE(u->HasQueryParam("semi"));
}

}  // namespace
}  // namespace quarnel::net
