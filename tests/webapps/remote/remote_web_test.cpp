// The host-side checks of remote views: the website data name, placements and their
// clipping, and what an open, a placement or an action refuses before any view is reached.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "webapps/automation/form_prefill.h"
#include "webapps/automation/mdac_registration.h"
#include "webapps/remote/native.h"
#include "webapps/remote/remote_web.h"

namespace quarnel::webapps::remote::remoteweb {
namespace {

TEST(RemoteWeb, ProfileIDIsUUIDShapedAndNamesTheBaseDirectory) {
  const std::string a = ProfileID("/home/a/.quarnel", "com.example.site");
  // 32 hexadecimal digits and four dashes, in groups of 8, 4, 4, 4 and 12. That puts the dashes at
  // 8, 13, 18 and 23; the digits must be lower case.
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  // The name is a pure function of its two inputs: the same pair gives the same name again, and a
  // change in either part gives another.
  EXPECT_EQ(a, ProfileID("/home/a/.quarnel", "com.example.site"));
  EXPECT_NE(a, ProfileID("/home/b/.quarnel", "com.example.site"));
  EXPECT_NE(a, ProfileID("/home/a/.quarnel", "com.example.other"));
  // The separator keeps the two parts apart.
  EXPECT_NE(ProfileID("ab", "c"), ProfileID("a", "bc"));
}

Viewport placement(double x, double y, double w, double h, bool visible = true, bool active = true,
                   uint64_t revision = 1) {
  // With its defaults this is an acceptable placement on a page of 1000 by 800, so each case below
  // departs from it only where its name says.
  Viewport v;
  v.X = x;
  v.Y = y;
  v.Width = w;
  v.Height = h;
  v.ViewportWidth = 1000;
  v.ViewportHeight = 800;
  v.Visible = visible;
  v.Active = active;
  v.Revision = revision;
  return v;
}

TEST(RemoteWeb, NormalizeChecksAndClipsPlacements) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rows that expect an error stop after `error`; the remaining members are then zero and are not
  // compared.
  struct Case {
    const char* name;
    Viewport in;
    const char* error;  // nullptr: accepted
    double x, y, w, h;
    bool visible;
  };
  Viewport big = placement(0, 0, 65536, 10);
  // The page is widened too, since on the usual page of 1000 the width would be accepted but
  // clipped to 1000.
  big.ViewportWidth = 65536;
  // Here the page stays at 1000. The oversized width is refused rather than clipped, so the limit
  // is checked on the values as given.
  Viewport tooBig = placement(0, 0, 65536.5, 10);
  Viewport negPage = placement(0, 0, 10, 10);
  // The page's own size is held to the same rules as the view's, with the same two errors.
  negPage.ViewportHeight = -1;
  Viewport nanPage = placement(0, 0, 10, 10);
  nanPage.ViewportWidth = nan;
  // Clipping keeps the part of the view that lies on the page. With x -100 and width 300 the view
  // spans -100 to 200, leaving x 0 and width 200. At x -500 it ends at -200, so nothing is left: x
  // 0, width 0. At x 1200 it is moved to the edge, x 1000, width 0. A result is visible only if it
  // was asked to be, is active and is not empty. "size before sign" breaks two rules, and the size
  // error wins.
  const Case cases[] = {
      {"revision 0", placement(0, 0, 10, 10, true, true, 0), kBadRevision},
      {"revision 2^53", placement(0, 0, 10, 10, true, true, 9007199254740992ULL), kBadRevision},
      {"revision 2^53-1", placement(0, 0, 10, 10, true, true, 9007199254740991ULL), nullptr, 0, 0, 10, 10, true},
      {"width 65536", big, nullptr, 0, 0, 65536, 10, true},
      {"width 65536.5", tooBig, kBadViewportSize},
      {"NaN width", placement(0, 0, nan, 10), kBadViewportSize},
      {"infinite y", placement(0, inf, 10, 10), kBadViewportSize},
      {"NaN page", nanPage, kBadViewportSize},
      {"negative width", placement(0, 0, -1, 10), kNegativeViewportSize},
      {"negative page", negPage, kNegativeViewportSize},
      {"size before sign", placement(0, 0, -1, nan), kBadViewportSize},
      {"x -100", placement(-100, 10, 300, 100), nullptr, 0, 10, 200, 100, true},
      {"left of the page", placement(-500, 10, 300, 100), nullptr, 0, 10, 0, 100, false},
      {"right of the page", placement(1200, 10, 300, 100), nullptr, 1000, 10, 0, 100, false},
      {"larger than the page", placement(-10, -10, 5000, 5000), nullptr, 0, 0, 1000, 800, true},
      {"visible but inactive", placement(10, 10, 100, 100, true, false), nullptr, 10, 10, 100, 100, false},
      {"hidden", placement(10, 10, 100, 100, false, true), nullptr, 10, 10, 100, 100, false},
      {"empty", placement(10, 10, 0, 100), nullptr, 10, 10, 0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Normalize(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Exact comparison of doubles is fine here, because the expected values are whole numbers that
    // a double holds exactly.
    EXPECT_EQ(r->X, c.x);
    EXPECT_EQ(r->Y, c.y);
    EXPECT_EQ(r->Width, c.w);
    EXPECT_EQ(r->Height, c.h);
    EXPECT_EQ(r->Visible, c.visible);
    // Passed through as given, unlike Visible, which is worked out: a view asked to be visible
    // while inactive comes back with Visible false.
    EXPECT_EQ(r->Active, c.in.Active);
    EXPECT_EQ(r->Revision, c.in.Revision);
    EXPECT_EQ(r->ViewportWidth, c.in.ViewportWidth);
  }
}

Config siteConfig() {
  // A complete configuration for an ordinary site, with neither a sign-in nor an automation
  // profile. Unchanged, it reaches the native layer.
  Config c;
  c.InstanceID = "inst-1";
  c.AppID = "com.example.site";
  c.URL = "https://site.example.com/";
  c.AllowedOrigins = {"https://site.example.com"};
  c.Storage = "persistent";
  c.ProfileID = ProfileID("/base", "com.example.site");
  return c;
}

// Without a running controller the native layer answers that views open only in the
// desktop program: an open that reaches it gets that answer, one refused before gets its own.
TEST(RemoteWeb, OpenRefusesIncompleteAndOutOfPolicyConfigurations) {
  ASSERT_FALSE(OnRemoteViewThread());
  struct Case {
    const char* name;
    // Applied to a fresh siteConfig(), so each case differs from the complete configuration only
    // by this edit.
    std::function<void(Config&)> change;
    std::string error;
  };
  auto prefill = [](const std::string& url, const std::string& origin) {
    // Captured by value: the inner function runs in the loop below, long after the strings passed
    // in here are gone.
    return [=](Config& c) {
      c.AutomationProfile = "form-prefill-v1";
      c.Storage = "ephemeral";
      c.URL = url;
      c.AllowedOrigins = {origin};
    };
  };
  auto mdac = [](const std::string& url, std::vector<std::string> origins, const std::string& storage) {
    return [=](Config& c) {
      // This profile is bound to one exact address and one origin: a single "=" added to the
      // address, or a second origin beside the right one, is refused.
      c.AutomationProfile = "mdac-registration-v1";
      c.Storage = storage;
      c.URL = url;
      c.AllowedOrigins = origins;
    };
  };
  const std::string reg(automation::kMDACRegistrationURL), regOrigin(automation::kMDACRegistrationOrigin);
  const Case cases[] = {
      {"complete", [](Config&) {}, kRemoteNotInDesktop},
      {"no instance", [](Config& c) { c.InstanceID.clear(); }, kRemoteConfigIncomplete},
      {"no profile", [](Config& c) { c.ProfileID.clear(); }, kRemoteConfigIncomplete},
      {"no url", [](Config& c) { c.URL.clear(); }, kRemoteConfigIncomplete},
      {"no origins", [](Config& c) { c.AllowedOrigins.clear(); }, kRemoteConfigIncomplete},
      {"protected without a sign-in", [](Config& c) { c.Authorization = true; }, kAuthorizationUnavailable},
      {"prefill", prefill("https://Forms.example.com:8443/a?b", "https://Forms.example.com:8443"),
       kRemoteNotInDesktop},
      {"prefill origin in another case", prefill("https://Forms.example.com/a", "https://forms.example.com"),
       kBrowserPolicyDenied},
      {"prefill over http", prefill("http://forms.example.com/a", "http://forms.example.com"), kBrowserPolicyDenied},
      {"prefill with user", prefill("https://u@forms.example.com/a", "https://u@forms.example.com"),
       kBrowserPolicyDenied},
      {"prefill with a star", prefill("https://forms.example.com/*", "https://forms.example.com"),
       kBrowserPolicyDenied},
      {"prefill persistent",
       [&](Config& c) {
         // Starts from an accepted prefill configuration and then overrides the storage. The order
         // matters, since prefill itself sets Storage to "ephemeral".
         prefill("https://forms.example.com/a", "https://forms.example.com")(c);
         c.Storage = "persistent";
       },
       kBrowserPolicyDenied},
      {"registration", mdac(reg, {regOrigin}, "ephemeral"), kRemoteNotInDesktop},
      {"registration persistent", mdac(reg, {regOrigin}, "persistent"), kBrowserPolicyDenied},
      {"registration elsewhere", mdac(reg + "=", {regOrigin}, "ephemeral"), kBrowserPolicyDenied},
      {"registration with two origins", mdac(reg, {regOrigin, "https://example.com"}, "ephemeral"),
       kBrowserPolicyDenied},
      {"unknown profile",
       [](Config& c) {
         c.AutomationProfile = "other-v1";
         c.Storage = "ephemeral";
       },
       kBrowserPolicyDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = siteConfig();
    c.change(config);
    auto st = Open(config);
    // Every case fails, the good ones included, so the error text alone tells how far an open got:
    // kRemoteNotInDesktop means that it passed all host-side checks.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(RemoteWeb, PlacementsAndActionsAreCheckedBeforeTheNativeLayer) {
  auto bad = Present("inst-1", placement(0, 0, 10, 10, true, true, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kBadRevision);
  // The same placement with revision 1 instead of 0 gets through Normalize's rules and fails only
  // in the native layer.
  auto good = Present("inst-1", placement(0, 0, 10, 10));
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error().text(), kRemoteNotInDesktop);

  for (const char* a : {"back", "forward", "reload", "home", "focus", "browser", "clear-cache", "clear-data",
                        "prefill-begin", "prefill-end"}) {
    auto st = Action("inst-1", a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kRemoteNotInDesktop) << a;
  }
  // Action names are matched exactly: another letter case, a trailing space or an empty name is
  // unsupported, and that answer comes before the native layer's.
  for (const char* a : {"", "Reload", "print", "reload "}) {
    auto st = Action("inst-1", a);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kUnsupportedAction) << a;
  }
  auto status = GetStatus("inst-1");
  ASSERT_FALSE(status);
  // Asking for the status of an instance that has no view gives an error of its own, not the one
  // from the native layer that the actions get.
  EXPECT_EQ(status.error().text(), kNoRemoteWindow);
  Close("inst-1");  // nothing to close
}

TEST(RemoteWeb, PrefillOriginKeepsTheHostAsWritten) {
  // Host case and port stay as written, while path and query are dropped. An open compares this
  // text with the allowed origin, which is why an origin in another letter case is refused above.
  EXPECT_EQ(automation::PrefillOrigin("https://Forms.Example.com:8443/x?y"), "https://Forms.Example.com:8443");
  EXPECT_EQ(automation::PrefillOrigin("https://forms.example.com"), "https://forms.example.com");
  EXPECT_EQ(automation::PrefillOrigin("not a url"), "");
  EXPECT_EQ(automation::PrefillOrigin("https://host:x/"), "");
  EXPECT_TRUE(automation::ValidPrefillURL("https://forms.example.com/a?b=c"));
  // 26 characters of prefix and 2,048 more make 2,074, which is over the length limit.
  EXPECT_FALSE(automation::ValidPrefillURL("https://forms.example.com/" + std::string(2048, 'a')));
  // In the C++ literal this is one backslash followed by "b". The next two addresses lack the "//"
  // and the host.
  EXPECT_FALSE(automation::ValidPrefillURL("https://forms.example.com/a\\b"));
  EXPECT_FALSE(automation::ValidPrefillURL("https:forms.example.com"));
  EXPECT_FALSE(automation::ValidPrefillURL("https:///path"));
}

}  // namespace
}  // namespace quarnel::webapps::remote::remoteweb
