// The web-app cookie jar on a fake clock: the "Set-Cookie" parser and renderer, default
// paths and path matching, what the backend and a page's script may store and read, the
// lifetime cap, the 256-cookie bounds, and the jar file (format, mode, writes skipped when
// nothing persistent changed, and the loads that fail).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "testlib/test_support.h"
#include "webapps/web/cookies.h"
#include "webapps/web/grants.h"
#include "webapps/web/shared.h"

namespace quarnel::webapps::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SystemTime webCookiesStart() { return ParseRFC3339("2026-06-01T00:00:00Z").value(); }

webCookie parsed(std::string_view line) {
  auto c = parseSetCookie(line);
  EXPECT_TRUE(c) << line;
  return c ? *c : webCookie{};
}

TEST(WebCookieParseTest, SetCookieLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string name, value;
    bool quoted;
    std::string path;
    int64_t maxAge;
    bool expires;
  };
  const std::vector<Case> cases = {
      {"sid=1", true, "sid", "1", false, "", 0, false},
      {"  sid = a b ; Path=/x ", true, "sid", "a b", false, "/x", 0, false},
      {"q=\"v,w\"; Max-Age=60", true, "q", "v,w", true, "", 60, false},
      {"z=1; Max-Age=0", true, "z", "1", false, "", -1, false},
      {"z=1; Max-Age=-5", true, "z", "1", false, "", -1, false},
      {"z=1; Max-Age=012", true, "z", "1", false, "", 0, false},  // leading zero: ignored
      {"z=1; Max-Age=soon", true, "z", "1", false, "", 0, false},
      {"e=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT", true, "e", "1", false, "", 0, true},
      {"e=1; Expires=Wednesday, 09-Jun-27 10:18:14 GMT", true, "e", "1", false, "", 0, true},
      {"e=1; Expires=tomorrow", true, "e", "1", false, "", 0, false},
      {"=1", false, "", "", false, "", 0, false},
      {"noequals", false, "", "", false, "", 0, false},
      {"bad name=1", false, "", "", false, "", 0, false},
      {"a(b=1", false, "", "", false, "", 0, false},
      {"v=a\\b", false, "", "", false, "", 0, false},
      {"v=a\"b", false, "", "", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = parseSetCookie(c.line);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(got->Name, c.name) << c.line;
    EXPECT_EQ(got->Value, c.value) << c.line;
    EXPECT_EQ(got->Quoted, c.quoted) << c.line;
    EXPECT_EQ(got->Path, c.path) << c.line;
    EXPECT_EQ(got->MaxAge, c.maxAge) << c.line;
    EXPECT_EQ(got->Expires.has_value(), c.expires) << c.line;
  }

  webCookie all = parsed("a=b; Domain=.Example.com; Secure; HttpOnly; SameSite=strict; Partitioned; Foo=bar; X=\"q\"");
  EXPECT_EQ(all.Domain, ".Example.com");
  EXPECT_TRUE(all.Secure && all.HttpOnly && all.Partitioned);
  EXPECT_EQ(all.SameSite, 3);
  EXPECT_EQ(all.Unparsed, (std::vector<std::string>{" Foo=bar", " X=\"q\""}));
  EXPECT_EQ(parsed("a=b; SameSite").SameSite, 1);
  EXPECT_EQ(parsed("a=b; samesite=NONE").SameSite, 4);
  EXPECT_EQ(renderSetCookie(all), "a=b; Domain=Example.com; HttpOnly; Secure; SameSite=Strict; Partitioned");
  EXPECT_EQ(renderSetCookie(parsed("s=a b; Path=/p; Max-Age=0")), "s=\"a b\"; Path=/p; Max-Age=0");
}

TEST(WebCookieParseTest, ValidityAndPaths) {
  webCookie c = parsed("a=b");
  EXPECT_TRUE(validCookie(c));
  c.Path = "/a;b";
  EXPECT_FALSE(validCookie(c));
  c.Path = "/a\x01";
  EXPECT_FALSE(validCookie(c));
  c = parsed("a=b; Partitioned");
  EXPECT_FALSE(validCookie(c));  // partitioned without Secure
  c = parsed("a=b; Domain=bad_domain..x");
  EXPECT_FALSE(validCookie(c));

  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"/a/b/c", "/a/b"}, {"/x", "/"}, {"/", "/"}, {"", "/"}, {"rel/x", "/"}, {"/a/", "/a"}};
  for (const auto& [req, want] : defaults) EXPECT_EQ(cookieDefaultPath(req), want) << req;

  struct Match {
    std::string cookie, request;
    bool match;
  };
  const std::vector<Match> matches = {
      {"/docs", "/docs", true},    {"/docs", "/docs/x", true},   {"/docs", "/docsearch", false},
      {"/docs/", "/docs/x", true}, {"/docs/", "/docs", false},   {"/", "/anything", true},
      {"/a/b", "/a", false},       {"/a", "/A", false},
  };
  for (const auto& m : matches) EXPECT_EQ(cookiePathMatch(m.cookie, m.request), m.match) << m.cookie << " " << m.request;
}

class WebCookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = fs::canonical(tmp_.path()).string() + "/web_runtime/cookies/com.example.app.json"; }
  std::shared_ptr<webCookieJar> load() {
    auto jar = webCookieJar::load(file_, &clock_);
    EXPECT_TRUE(jar) << (jar ? "" : jar.error().text());
    return jar ? *jar : nullptr;
  }
  Status set(webCookieJar& jar, std::vector<std::string> lines, std::string_view path, bool script = false) {
    std::vector<webCookie> cs;
    for (const auto& l : lines) cs.push_back(parsed(l));
    return jar.set(std::move(cs), path, script);
  }
  ino_t inode() {
    struct stat st {};
    return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  quarnel::testing::TempDir tmp_;
  std::string file_;
  FakeClock clock_{webCookiesStart()};
};

TEST_F(WebCookieJarTest, StoringAndReadingByPath) {
  auto jar = load();
  ASSERT_TRUE(set(*jar, {"d=1"}, "/a/b/c"));
  ASSERT_TRUE(set(*jar, {"x=1"}, "/x"));
  EXPECT_EQ(jar->header("/a/b/z", false), "d=1; x=1");
  EXPECT_EQ(jar->header("/a", false), "x=1");

  // Longer paths first (same name at / and /a: for /a/b the /a one first); equal lengths by name.
  ASSERT_TRUE(set(*jar, {"s=root; Path=/", "s=deep; Path=/a", "b=1; Path=/", "q=a b; Path=/q", "r=a,b; Path=/q",
                         "t=\"t\"; Path=/q"},
                  "/"));
  EXPECT_EQ(jar->header("/a/b", false), "d=1; s=deep; b=1; s=root; x=1");
  EXPECT_EQ(jar->header("/q", false), "q=\"a b\"; r=\"a,b\"; t=\"t\"; b=1; s=root; x=1");

  // Max-Age 0 or negative deletes the cookie of that name and path only.
  ASSERT_TRUE(set(*jar, {"s=gone; Path=/a; Max-Age=0", "q=gone; Path=/q; Max-Age=-1"}, "/"));
  EXPECT_EQ(jar->header("/a/b", false), "d=1; b=1; s=root; x=1");
  EXPECT_EQ(jar->header("/q", false), "r=\"a,b\"; t=\"t\"; b=1; s=root; x=1");
}

TEST_F(WebCookieJarTest, ACookieWhoseDefaultPathIsNotUTF8IsNotKeptAndTheJarStillSaves) {
  // The jar file is JSON: a cookie without a path of its own, answered for a request path that
  // is not UTF-8 (a page may ask for "/a%FF/b"), once threw out of the save. It is dropped; the
  // cookies with it are kept and saved.
  auto jar = load();
  for (const std::string requestPath : {"/a\xff/b", "/dir\xc3/page", "/\xe4\xb8/x"}) {
    ASSERT_TRUE(set(*jar, {"bad=1; Max-Age=60", "good=1; Path=/; Max-Age=60", "deep=1; Path=/deep; Max-Age=60"},
                    requestPath));
    EXPECT_EQ(jar->header("/deep/x", false), "deep=1; good=1") << requestPath;
  }
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->header("/deep/x", false), "deep=1; good=1");
}

TEST_F(WebCookieJarTest, ScriptsAndBackendRules) {
  auto jar = load();
  ASSERT_TRUE(set(*jar, {"h=secret; HttpOnly; Path=/", "p=plain; Path=/"}, "/"));
  // The script never sees HttpOnly cookies; the backend does.
  EXPECT_EQ(jar->header("/", true), "p=plain");
  EXPECT_EQ(jar->header("/", false), "h=secret; p=plain");
  // A script can neither overwrite nor delete an HttpOnly cookie, nor set one.
  ASSERT_TRUE(set(*jar, {"h=mine; Path=/", "n=1; HttpOnly; Path=/"}, "/", true));
  ASSERT_TRUE(set(*jar, {"h=x; Path=/; Expires=Thu, 01 Jan 2015 00:00:00 GMT"}, "/", true));
  EXPECT_EQ(jar->header("/", false), "h=secret; p=plain");
  // A past expiry from the script deletes an ordinary cookie.
  ASSERT_TRUE(set(*jar, {"p=x; Path=/; Expires=Thu, 01 Jan 2015 00:00:00 GMT"}, "/", true));
  EXPECT_EQ(jar->header("/", false), "h=secret");

  // Never stored: Secure, the two prefixes, partitioned, a foreign domain from the script.
  ASSERT_TRUE(set(*jar, {"s=1; Secure", "__Secure-a=1", "__Host-a=1; Path=/", "pt=1; Secure; Partitioned"}, "/"));
  ASSERT_TRUE(set(*jar, {"f=1; Domain=example.com"}, "/", true));
  EXPECT_EQ(jar->header("/", false), "h=secret");
  // From the backend every cookie is host-only; the script may name 127.0.0.1.
  ASSERT_TRUE(set(*jar, {"bd=1; Domain=example.com; Path=/"}, "/"));
  ASSERT_TRUE(set(*jar, {"sd=1; Domain=127.0.0.1; Path=/"}, "/", true));
  EXPECT_EQ(jar->header("/", false), "bd=1; h=secret; sd=1");

  // Longer than 4,096 bytes rendered: dropped.
  ASSERT_TRUE(set(*jar, {"big=" + std::string(4100, 'v')}, "/"));
  EXPECT_EQ(jar->header("/", false).find("big="), std::string::npos);
}

TEST_F(WebCookieJarTest, LifetimesAndTheFile) {
  auto jar = load();
  ASSERT_TRUE(set(*jar, {"session=1; Path=/"}, "/"));
  EXPECT_FALSE(fs::exists(file_)) << "session cookies never reach the file";

  ASSERT_TRUE(set(*jar, {"long=1; Path=/; Max-Age=315360000", "short=2; Path=/; Max-Age=60; Foo=bar"}, "/"));
  auto text = ReadFile(file_).value();
  auto list = ParseJSON(text).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Name"], "long");
  EXPECT_EQ(ParseRFC3339(list[0]["Expires"].get<std::string>()).value(), webCookiesStart() + 400 * 24h);
  EXPECT_EQ(list[1]["Name"], "short");
  std::vector<std::string> keys;
  const ordered_json ordered = ParseOrderedJSON(text).value();
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Value", "Quoted", "Path", "Domain", "Expires", "RawExpires",
                                            "MaxAge", "Secure", "HttpOnly", "SameSite", "Partitioned", "Raw",
                                            "Unparsed"}));
  EXPECT_EQ(list[1]["MaxAge"], 0);
  EXPECT_EQ(list[1]["Raw"], "");
  EXPECT_TRUE(list[1]["Unparsed"].is_null());
  EXPECT_NE(text.find("\n  {"), std::string::npos) << "indented by two spaces";
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same cookie again: no write.
  const ino_t before = inode();
  ASSERT_TRUE(set(*jar, {"short=2; Path=/; Max-Age=60"}, "/"));
  EXPECT_EQ(inode(), before);

  // A new run reads the persistent cookies back; the session one is gone.
  auto again = load();
  EXPECT_EQ(again->header("/", false), "long=1; short=2");
  ASSERT_TRUE(set(*again, {"short=2; Path=/; Max-Age=60"}, "/"));
  EXPECT_EQ(inode(), before) << "a loaded jar knows its file";

  // Expiry: skipped by header, dropped by the next set.
  clock_.Advance(61s);
  EXPECT_EQ(again->header("/", false), "long=1");
  ASSERT_TRUE(set(*again, {}, "/"));
  EXPECT_EQ(ParseJSON(ReadFile(file_).value()).value().size(), 1u);

  // A failed write is returned and the change stays in memory. Made right after a write, the
  // change is gathered for the writer (or written at once when the last write is already
  // 250 ms old): close() writes it and returns the failure, and from then on the set that
  // makes a change writes it.
  fs::remove(file_);
  fs::create_directory(file_);
  (void)set(*again, {"n=1; Path=/; Max-Age=60"}, "/");
  EXPECT_FALSE(again->close());
  EXPECT_EQ(again->header("/", false), "long=1; n=1");
  EXPECT_FALSE(set(*again, {"m=1; Path=/; Max-Age=60"}, "/"));
  EXPECT_EQ(again->header("/", false), "long=1; m=1; n=1");
  // Once the file can be written, the next set writes everything the failures held back.
  fs::remove(file_);
  ASSERT_TRUE(set(*again, {}, "/"));
  EXPECT_EQ(load()->header("/", false), "long=1; m=1; n=1");
}

TEST_F(WebCookieJarTest, ABurstOfChangesIsGatheredAndCloseWritesTheLast) {
  // Changes one after another, each made right after the last: the first is written at once,
  // the rest are gathered; close() writes the last of them. Until then the file holds the
  // first change or a later one, always a whole jar.
  auto jar = load();
  constexpr int kChanges = 500;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_TRUE(set(*jar, {"n=" + std::to_string(i) + "; Path=/; Max-Age=600"}, "/"));
    EXPECT_EQ(jar->header("/", false), "n=" + std::to_string(i));
  }
  {
    auto meanwhile = webCookieJar::load(file_, &clock_);
    ASSERT_TRUE(meanwhile) << meanwhile.error().text();
    const std::string h = (*meanwhile)->header("/", false);
    ASSERT_TRUE(HasPrefix(h, "n=")) << h;
    const int held = std::stoi(h.substr(2));
    EXPECT_GE(held, 1);
    EXPECT_LE(held, kChanges);
    ASSERT_TRUE((*meanwhile)->close());  // it made no change: nothing to write
  }
  ASSERT_TRUE(jar->close());
  EXPECT_EQ(load()->header("/", false), "n=500");
  // After close the jar still takes changes, each written by its own set.
  ASSERT_TRUE(set(*jar, {"n=501; Path=/; Max-Age=600"}, "/"));
  EXPECT_EQ(load()->header("/", false), "n=501");
}

TEST_F(WebCookieJarTest, CountBoundsAndLoads) {
  auto jar = load();
  std::vector<std::string> lines;
  for (int i = 0; i < 256; ++i) lines.push_back("c" + std::to_string(i) + "=v; Path=/; Max-Age=600");
  ASSERT_TRUE(set(*jar, lines, "/"));
  ASSERT_TRUE(set(*jar, {"extra=1; Path=/", "c0=changed; Path=/; Max-Age=600", "c1=x; Path=/; Max-Age=0"}, "/"));
  std::string h = jar->header("/", false);
  EXPECT_EQ(h.find("extra="), std::string::npos);
  EXPECT_NE(h.find("c0=changed"), std::string::npos);
  EXPECT_EQ(h.find("c1="), std::string::npos);
  // With room again, a new pair is taken.
  ASSERT_TRUE(set(*jar, {"extra=1; Path=/"}, "/"));
  EXPECT_NE(jar->header("/", false).find("extra=1"), std::string::npos);
  // Its last changes reach the file now, not over the files written below.
  ASSERT_TRUE(jar->close());

  // Files: 257 elements fail the load; other damage fails it too; bad elements are skipped.
  ordered_json many = ordered_json::array();
  webCookie c = parsed("k=v; Path=/");
  c.Expires = webCookiesStart() + 1h;
  for (int i = 0; i < 257; ++i) {
    c.Name = "k" + std::to_string(i);
    many.push_back(c.ToJSON());
  }
  ASSERT_TRUE(writeWebJSON(file_, many));
  auto over = webCookieJar::load(file_, &clock_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Web cookie store exceeds 256 cookies");
  for (const std::string bad : {"{", "{}", "[{\"Name\": 5}]", "[{\"Expires\": \"soon\"}]"}) {
    ASSERT_TRUE(WriteFileAtomic(file_, bad));
    EXPECT_FALSE(webCookieJar::load(file_, &clock_)) << bad;
  }
  ordered_json mixed = ordered_json::array();
  c.Name = "keep";
  mixed.push_back(c.ToJSON());
  webCookie session = parsed("session=1; Path=/");
  mixed.push_back(session.ToJSON());
  webCookie domain = c;
  domain.Name = "dom";
  domain.Domain = "example.com";
  mixed.push_back(domain.ToJSON());
  webCookie badName = c;
  badName.Name = "a b";
  mixed.push_back(badName.ToJSON());
  ASSERT_TRUE(writeWebJSON(file_, mixed));
  auto kept = load();
  EXPECT_EQ(kept->header("/", false), "keep=v");
  ASSERT_TRUE(WriteFileAtomic(file_, "null"));
  EXPECT_EQ(load()->header("/", false), "");
}

// A shared service's session cookies: kept for the one service host by domain and path,
// Secure ones over https only, replaced by name and path, removed by a past expiry.
TEST(WebSharedCookiesTest, MatchedByHostPathAndScheme) {
  const std::string signIn = "http://127.0.0.1:8080/svc/__qnapp__/launch";
  webSharedCookies jar;
  jar.store({"sid=1; Path=/svc/", "nopath=1", "foreign=1; Domain=example.com; Path=/", "sec=1; Path=/; Secure",
             "gone=1; Path=/; Max-Age=0", "old=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
             "deep=1; Path=/svc/a", "top=1; Path=/", "bad name=1; Path=/", "dom=1; Domain=127.0.0.1; Path=/svc/"},
            signIn, webCookiesStart());
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/svc/?action=send", "sid=1; dom=1; top=1"},
      {"http://127.0.0.1:8080/svc/__qnapp__/x", "nopath=1; sid=1; dom=1; top=1"},
      {"https://127.0.0.1:8080/svc/", "sid=1; dom=1; sec=1; top=1"},
      {"http://127.0.0.1:8080/svc/a/b", "deep=1; sid=1; dom=1; top=1"},
      {"http://127.0.0.1:8080/other", "top=1"},
      {"http://localhost:8080/svc/", ""},
      {"http://127.0.0.2:8080/svc/", ""},
      {"not a url\x01", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jar.header(c.url, webCookiesStart()), c.want) << c.url;

  // Replaced by name and path; a later past expiry removes; Max-Age counts from storing.
  jar.store({"sid=2; Path=/svc/", "top=1; Path=/; Max-Age=-1", "short=1; Path=/; Max-Age=60"}, signIn, webCookiesStart());
  EXPECT_EQ(jar.header("http://127.0.0.1:8080/svc/", webCookiesStart()), "sid=2; dom=1; short=1");
  EXPECT_EQ(jar.header("http://127.0.0.1:8080/svc/", webCookiesStart() + 61s), "sid=2; dom=1");
}

}  // namespace
}  // namespace quarnel::webapps::web
