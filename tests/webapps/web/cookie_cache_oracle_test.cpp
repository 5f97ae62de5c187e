// The cookie parser, default paths and path matching checked against tough-cookie, and the
// cache's max-age and Age arithmetic against http-cache-semantics (both from npm, run by
// tests/webapps/web/oracles/cookie_cache_oracle.cjs). Rows where this program is deliberately
// stricter than the browser-side reference are listed as such.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"
#include "webapps/web/cache.h"
#include "webapps/web/cookies.h"

namespace quarnel::webapps::web {
namespace {

// All tables are sent to the reference in one JSON document, so node starts only once. Its reply
// holds one array per table in the same order, and the loops below pair results with inputs by
// index.
TEST(WebCookieCacheOracleTest, AgreesWithToughCookieAndHttpCacheSemantics) {
  const std::string npm = quarnel::testing::TestSourceDir() + "/third_party/npm";
  // An empty string means both packages are present; otherwise the text says what has to be
  // installed.
  REQUIRE_COMPONENT(std::filesystem::exists(npm + "/node_modules/tough-cookie") &&
                            std::filesystem::exists(npm + "/node_modules/http-cache-semantics")
                        ? std::string()
                        : std::string("tough-cookie and http-cache-semantics are not installed under third_party/npm"));
  QUARNEL_REQUIRE_PROGRAM("node");

  // Rows marked as deviations are still sent to the reference, which keeps the indexes aligned,
  // but they are judged by a looser check.
  struct Line {
    std::string text;
    bool deviation;  // this parser is stricter on purpose
  };
  const std::vector<Line> lines = {
      {"sid=1", false},
      {"  sid = a b ; Path=/x ", false},
      {"q=\"v,w\"; Max-Age=60", false},
      {"z=1; Max-Age=0", false},
      {"z=1; Max-Age=-5", false},
      {"z=1; Max-Age=soon", false},
      {"e=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT", false},
      {"e=1; Expires=Wednesday, 09-Jun-27 10:18:14 GMT", false},
      {"e=1; Expires=tomorrow", false},
      {"h=1; HttpOnly; SameSite=Lax; Path=/a/b", false},
      {"=1", false},
      {"noequals", false},
      // Stricter: a leading zero makes Max-Age ignored; names must be tokens; values cookie octets.
      {"z=1; Max-Age=012", true},
      {"bad name=1", true},
      {"v=a\\b", true},
  };
  const std::vector<std::string> defaults = {"/a/b/c", "/x", "/", "", "rel/x", "/a/", "/a//b"};
  // Each pair is the cookie's path first, then the request's path; the order matters, as "/docs"
  // matches "/docs/x" but "/docs/" does not match "/docs".
  const std::vector<std::pair<std::string, std::string>> matches = {
      {"/docs", "/docs"}, {"/docs", "/docs/x"}, {"/docs", "/docsearch"}, {"/docs/", "/docs/x"},
      {"/docs/", "/docs"}, {"/", "/anything"},  {"/a/b", "/a"},          {"/a", "/A"}};
  const std::vector<std::vector<std::pair<std::string, std::string>>> ttls = {
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=120"}},
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=30"}, {"Age", "10"}},
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=45"}, {"Age", "44"}},
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=10"}, {"Age", "10"}},
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=0"}},
      {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=60, no-store"}},
  };

  json in;
  for (const auto& l : lines) in["lines"].push_back(l.text);
  in["defaults"] = defaults;
  for (const auto& [c, r] : matches) in["matches"].push_back({c, r});
  for (const auto& headers : ttls) {
    json h = json::object();
    // http-cache-semantics looks headers up by lower-case name, as Node delivers them, so
    // "Cache-Control" must be sent as "cache-control".
    for (const auto& [k, v] : headers) h[ToLower(k)] = v;
    in["ttls"].push_back(h);
  }
  ProcessOptions o;
  o.program = quarnel::testing::FindOnPath("node");
  o.args = {quarnel::testing::TestSourceDir() + "/tests/webapps/web/oracles/cookie_cache_oracle.cjs", npm};
  // The tables travel on standard input; the arguments carry only the script and the folder to
  // load the packages from.
  o.input = in.dump();
  o.timeout = std::chrono::seconds(60);
  auto run = RunProcessOutput(o);
  auto ref = ParseJSON(run.output);
  // A failed run is noticed here, as output that is not JSON, and that output is shown with the
  // failure.
  ASSERT_TRUE(ref) << run.output;

  for (size_t i = 0; i < lines.size(); ++i) {
    const json& want = (*ref)["lines"][i];
    auto got = parseSetCookie(lines[i].text);
    if (lines[i].deviation) {
      // The reference takes it as written; this parser rejects the line or ignores the attribute.
      EXPECT_TRUE(!got || (want["maxAge"].is_number() && got->MaxAge == 0)) << lines[i].text;
      continue;
    }
    // A null in the reply means the reference refused the line, and both sides must agree on that
    // before any field is read.
    ASSERT_EQ(static_cast<bool>(got), !want.is_null()) << lines[i].text;
    if (!got) continue;
    EXPECT_EQ(got->Name, want["name"]) << lines[i].text;
    // The parser strips surrounding quotes and records them in Quoted, while the reference keeps
    // them in the value, so they are put back: v,w is compared as "v,w" with its quotes.
    EXPECT_EQ(got->Quoted ? "\"" + got->Value + "\"" : got->Value, want["value"]) << lines[i].text;
    EXPECT_EQ(got->Path, want["path"]) << lines[i].text;
    const int64_t refMaxAge = want["maxAge"].is_number() ? want["maxAge"].get<int64_t>() : 0;
    // MaxAge uses 0 for an absent or ignored attribute and -1 for immediate deletion. The
    // reference's 0 and -5 therefore both become -1, 60 stays 60, and "soon", which yields no
    // number, becomes 0.
    EXPECT_EQ(got->MaxAge, want["maxAge"].is_number() ? (refMaxAge <= 0 ? -1 : refMaxAge) : 0) << lines[i].text;
    // Only whether a date was accepted is compared, not the date itself.
    EXPECT_EQ(got->Expires.has_value(), want["expires"].get<bool>()) << lines[i].text;
  }
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(cookieDefaultPath(defaults[i]), (*ref)["defaults"][i]) << defaults[i];
  }
  for (size_t i = 0; i < matches.size(); ++i) {
    EXPECT_EQ(cookiePathMatch(matches[i].first, matches[i].second), (*ref)["matches"][i].get<bool>())
        << matches[i].first << " " << matches[i].second;
  }
  // Freshness left = max-age - Age, capped here at 60 seconds.
  const SystemTime now = ParseRFC3339("2026-06-01T00:00:00Z").value();
  for (size_t i = 0; i < ttls.size(); ++i) {
    net::BackendResponse r;
    r.status = 200;
    for (const auto& [k, v] : ttls[i]) r.headers.Add(k, v);
    // The cap is applied to the reference's answer: max-age=120 gives 60, while 30 with Age 10
    // gives 20, 45 with Age 44 gives 1, and 10 with Age 10 gives 0.
    EXPECT_EQ(webCacheTTL(r, now).first.count(), std::min<int64_t>((*ref)["ttls"][i].get<int64_t>(), 60)) << i;
  }
}

}  // namespace
}  // namespace quarnel::webapps::web
