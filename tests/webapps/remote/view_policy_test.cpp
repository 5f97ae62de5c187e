// The pure rules of the remote views and their records' wire forms.
#include <gtest/gtest.h>

#include "webapps/remote/native.h"
#include "webapps/remote/remote_web_records.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::remote {
namespace {

// A row holds a URL, the app's declared origins and the verdict. Only the URL side is normalised
// before the comparison: its scheme and host go to lower case and a default port is dropped. The
// declared side is taken as written. User info in the URL or a scheme such as data, about or blob
// ends in a refusal, even where the embedded host is declared.
TEST(RemoteViewPolicy, AllowsComparesTheComputedOrigin) {
  struct Case {
    const char* url;
    std::vector<std::string> declared;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/x", {"https://example.com"}, true},
      {"HTTPS://Example.COM/x", {"https://example.com"}, true},      // scheme and host in any case
      {"https://example.com:443/", {"https://example.com"}, true},   // the default port is no port
      {"http://example.com:80/a", {"http://example.com"}, true},
      {"https://example.com:443/", {"https://example.com:443"}, false},  // a declared default port never matches
      {"https://example.com:8443/", {"https://example.com"}, false},
      {"https://example.com:8443/", {"https://example.com:8443"}, true},
      {"https://example.com/", {"https://EXAMPLE.com"}, false},  // declared origins compare exactly
      {"https://user@example.com/", {"https://example.com"}, false},
      {"https://user:pw@example.com/", {"https://example.com"}, false},
      {"https://[::1]:8443/x", {"https://[::1]:8443"}, true},
      {"http://[::1]/", {"http://[::1]"}, true},
      {"data:text/html,hi", {"https://example.com"}, false},
      {"about:blank", {"https://example.com"}, false},
      {"blob:https://example.com/1234", {"https://example.com"}, false},
      {"", {"https://example.com"}, false},
      {"not a url", {"https://example.com"}, false},
      {"http://example.com/", {"https://example.com"}, false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed URL tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(remoteAllows(c.declared, c.url), c.allowed) << c.url;
  // An IPv6 host keeps its brackets while the default :443 is dropped. value_or turns a missing
  // origin into a plain mismatch.
  EXPECT_EQ(remoteURLOrigin("https://[::1]:443/").value_or(""), "https://[::1]");
}

// The first URL is where the sign-in ended, the second the configured entry. Host case and a
// default port are levelled out and an empty path equals "/", but path case, an extra query
// parameter, another port or another scheme breaks the match.
TEST(RemoteViewPolicy, SignInChecksCompareOriginPathAndQuery) {
  struct Case {
    const char* response;
    const char* entry;
    bool match;
  };
  const Case cases[] = {
      {"https://site.test/app?x=1", "https://site.test/app?x=1", true},
      {"https://site.test/app?x=1#later", "https://site.test/app?x=1", true},  // fragments do not count
      {"https://site.test/app?x=1&y=2", "https://site.test/app?x=1", false},
      {"https://site.test/app", "https://site.test/app?", true},  // an absent query is an empty one
      {"https://site.test/App", "https://site.test/app", false},
      {"https://SITE.test:443/app", "https://site.test/app", true},
      {"https://site.test:8443/app", "https://site.test/app", false},
      {"http://site.test/app", "https://site.test/app", false},
      {"https://site.test/", "https://site.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteEntryMatch(c.response, c.entry), c.match) << c.response;
  // Both sides are normalised here, unlike in remoteAllows, where the declared side must already
  // be in its final form.
  EXPECT_TRUE(remoteSameOrigin("https://a.test/x", "https://A.TEST:443/y"));
  EXPECT_FALSE(remoteSameOrigin("https://a.test/", "https://b.test/"));
  // With no port written, the scheme decides it.
  EXPECT_EQ(remoteEffectivePort("http://a.test/"), 80);
  EXPECT_EQ(remoteEffectivePort("https://a.test/"), 443);
}

TEST(RemoteViewPolicy, TextsNamesAndProfileIds) {
  EXPECT_EQ(remoteText("zh-CN", "中", "en"), "中");
  EXPECT_EQ(remoteText("en-US", "中", "en"), "en");
  // An empty locale falls back to the English text.
  EXPECT_EQ(remoteText("", "中", "en"), "en");
  EXPECT_EQ(remoteDownloadName("a/b/report.zip"), "report.zip");
  EXPECT_EQ(remoteDownloadName("a\\b\\report.zip"), "report.zip");
  EXPECT_EQ(remoteDownloadName("report.zip"), "report.zip");
  // Nothing follows the last separator, so the fixed fallback name is used.
  EXPECT_EQ(remoteDownloadName("a/"), "download");
  EXPECT_EQ(remoteDownloadName(".."), "download");
  // Traced: the part up to the slash goes, leaving " re<tab>port.zip.. "; the tab becomes "_", and
  // the leading space and the trailing dots and space are trimmed, giving "re_port.zip".
  EXPECT_EQ(remoteDownloadName("x/ re\tport.zip.. "), "re_port.zip");
  // The last part holds only spaces and a dot, so trimming empties it and the fallback applies.
  EXPECT_EQ(remoteDownloadName("a/b/ . "), "download");
  // Hex digits may be upper case, but the hyphens are required and a single "g" spoils the id.
  EXPECT_TRUE(remoteValidUUID("6F1C2A7E-3B4D-4C5E-8F90-1A2B3C4D5E6F"));
  EXPECT_FALSE(remoteValidUUID("6f1c2a7e3b4d4c5e8f901a2b3c4d5e6f"));
  EXPECT_FALSE(remoteValidUUID("6f1c2a7e-3b4d-4c5e-8f90-1a2b3c4d5e6g"));
  EXPECT_FALSE(remoteValidUUID(""));
}

TEST(RemoteWebRecords, WireFormsRoundTrip) {
  remoteweb::Config c;
  c.InstanceID = "i1";
  c.URL = "https://site.test/";
  c.AllowedOrigins = {"https://site.test"};
  c.Storage = "persistent";
  c.InitialRequest = remoteweb::LaunchRequest{"https://site.test/__qnapp__/launch", "t", "2026-01-01T00:00:00Z"};
  auto j = remoteweb::configJSON(c);
  // Optional members left unset are omitted from the object, so a reader can tell "not given" from
  // false or empty.
  EXPECT_FALSE(j.contains("authorization"));
  EXPECT_FALSE(j.contains("automationProfile"));
  // Going through dump and parse tests the actual text form, not just the in-memory JSON object.
  auto back = remoteweb::parseConfig(json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->InstanceID, "i1");
  ASSERT_TRUE(back->InitialRequest.has_value());
  EXPECT_EQ(back->InitialRequest->Ticket, "t");
  // A member of the wrong type fails the whole parse instead of being replaced by a default.
  EXPECT_FALSE(remoteweb::parseConfig(json{{"url", 5}}).has_value());
  EXPECT_FALSE(remoteweb::parseViewport(json::array()).has_value());
  // The revision is the largest 64-bit value, 2^64 - 1. A double holds integers exactly only up to
  // 2^53, so a detour through floating point would change it.
  remoteweb::Viewport v{1, 2, 3, 4, 5, 6, true, true, 18446744073709551615ull};
  auto vb = remoteweb::parseViewport(json::parse(remoteweb::viewportJSON(v).dump()));
  ASSERT_TRUE(vb.has_value());
  EXPECT_EQ(vb->Revision, 18446744073709551615ull);
}

TEST(RemoteNative, WithoutTheControllerNothingOpens) {
  // For open and action a returned text is the error and nullopt means success; for status nullopt
  // means there is no such view. This test needs a process in which no controller is running at
  // this moment.
  EXPECT_EQ(QNRemoteOpen("{}"), std::string(kRemoteNotInDesktop));
  EXPECT_EQ(QNRemoteAction("x", "reload"), std::string(kRemoteNotInDesktop));
  EXPECT_EQ(QNRemoteStatus("x"), std::nullopt);
  // There is no result to check: closing an unknown view without a controller must simply return.
  QNRemoteClose("x");
  auto st = remoteweb::platformStatus("x");
  // ASSERT stops the test here if a value came back, so error() is never read from a successful
  // result.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), kRemoteNoWindow);
  auto opened = remoteweb::platformOpen(remoteweb::Config{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kRemoteNotInDesktop);
}

}  // namespace
}  // namespace quarnel::webapps::remote
