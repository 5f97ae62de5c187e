// The checks of a protected website's launch request before its ticket is posted.
#include <gtest/gtest.h>

#include "base/time.h"
#include <atomic>
#include <future>

#include "webapps/remote/native.h"
#include "webapps/remote/remote_web.h"
#include "webapps/remote/remote_web_authorization.h"

namespace quarnel::webapps::remote::remoteweb {
namespace {

// Parentheses, not braces: with braces this would be a string of two characters. 43 is the one
// length that passes; the table below refuses 42 and 44.
const std::string kTicket(43, 'A');

// Scheme, host and port decide, and the paths are ignored. A missing port counts as the scheme's
// default, 443 for https and 80 for http, and letter case in the host does not matter. User
// information or a port that is not a number makes the answer false, even when the hosts agree.
TEST(RemoteWebAuthorization, SameWebsiteOrigin) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"https://site.example.com/a", "https://site.example.com:443/b", true},
      {"https://SITE.example.com/", "https://site.example.com/", true},
      {"http://site.example.com:80/", "http://site.example.com/", true},
      {"https://site.example.com:8443/", "https://site.example.com/", false},
      {"https://other.example.com/", "https://site.example.com/", false},
      {"http://site.example.com/", "https://site.example.com/", false},
      {"https://u@site.example.com/", "https://site.example.com/", false},
      {"https://[::1]:443/", "https://[::1]/", true},
      {"https://site.example.com:x/", "https://site.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameWebsiteOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(RemoteWebAuthorization, ValidateLaunchTable) {
  // One reading of the clock serves both expiry texts and every call below, so the time the test
  // takes cannot turn a valid ticket into an expired one.
  const auto now = std::chrono::system_clock::now();
  const std::string later = FormatRFC3339UTC(now + std::chrono::minutes(5));
  // A whole second back, so the text still lies before `now` if formatting drops the fraction.
  const std::string past = FormatRFC3339UTC(now - std::chrono::seconds(1));
  struct Case {
    const char* name;
    std::string site, url, ticket, expires;
    const char* error;  // nullptr: accepted
  };
  // The site's directory is /app/, the path up to its last slash. A launch address may sit at the
  // root or in that directory, but not in /other/. For a site at /apps the directory is the root,
  // so /app/ is refused although "/apps" begins with "/app".
  const std::string site = "https://site.example.com/app/start";
  // The error tells which input was at fault: the site itself, the expiry, or anything else in the
  // answer. An expiry that is missing or has no zone counts as expired; substr(0, 19) keeps
  // "YYYY-MM-DDTHH:MM:SS" and cuts the zone off. In the ticket, "-" and "_" pass, while "+", "/"
  // and "=" do not. An empty query is refused too, so the "?" alone is enough.
  const Case cases[] = {
      {"root launch", site, "https://site.example.com/__qnapp__/launch", kTicket, later, nullptr},
      {"explicit 443", site, "https://site.example.com:443/__qnapp__/launch", kTicket, later, nullptr},
      {"upper-case host", site, "https://SITE.Example.com/__qnapp__/launch", kTicket, later, nullptr},
      {"launch in the site's directory", site, "https://site.example.com/app/__qnapp__/launch", kTicket, later,
       nullptr},
      {"launch in another directory", site, "https://site.example.com/other/__qnapp__/launch", kTicket, later,
       kInvalidAuthorizationResponse},
      {"launch in a directory of a shorter name", "https://site.example.com/apps", 
       "https://site.example.com/app/__qnapp__/launch", kTicket, later, kInvalidAuthorizationResponse},
      {"other port", site, "https://site.example.com:8443/__qnapp__/launch", kTicket, later,
       kInvalidAuthorizationResponse},
      {"other subdomain", site, "https://login.example.com/__qnapp__/launch", kTicket, later,
       kInvalidAuthorizationResponse},
      {"query", site, "https://site.example.com/__qnapp__/launch?x=1", kTicket, later, kInvalidAuthorizationResponse},
      {"empty query", site, "https://site.example.com/__qnapp__/launch?", kTicket, later,
       kInvalidAuthorizationResponse},
      {"fragment", site, "https://site.example.com/__qnapp__/launch#x", kTicket, later,
       kInvalidAuthorizationResponse},
      {"user information", site, "https://u:p@site.example.com/__qnapp__/launch", kTicket, later,
       kInvalidAuthorizationResponse},
      {"other path", site, "https://site.example.com/launch", kTicket, later, kInvalidAuthorizationResponse},
      {"site without path", "https://site.example.com", "https://site.example.com/__qnapp__/launch", kTicket, later,
       kInvalidAuthorizationResponse},
      {"ticket of 42", site, "https://site.example.com/__qnapp__/launch", std::string(42, 'a'), later,
       kInvalidAuthorizationResponse},
      {"ticket of 44", site, "https://site.example.com/__qnapp__/launch", std::string(44, 'a'), later,
       kInvalidAuthorizationResponse},
      {"ticket with =", site, "https://site.example.com/__qnapp__/launch", std::string(42, 'a') + "=", later,
       kInvalidAuthorizationResponse},
      {"ticket with +", site, "https://site.example.com/__qnapp__/launch", std::string(42, 'a') + "+", later,
       kInvalidAuthorizationResponse},
      {"ticket with /", site, "https://site.example.com/__qnapp__/launch", std::string(42, 'a') + "/", later,
       kInvalidAuthorizationResponse},
      {"ticket of the URL-safe alphabet", site, "https://site.example.com/__qnapp__/launch",
       "abcXYZ0129_-" + std::string(31, 'q'), later, nullptr},
      {"expired a second ago", site, "https://site.example.com/__qnapp__/launch", kTicket, past, kLaunchTicketExpired},
      {"expiry without zone", site, "https://site.example.com/__qnapp__/launch", kTicket, later.substr(0, 19),
       kLaunchTicketExpired},
      {"no expiry", site, "https://site.example.com/__qnapp__/launch", kTicket, "", kLaunchTicketExpired},
      {"unparsable site", "https://site.example.com:x/", "https://site.example.com/__qnapp__/launch", kTicket, later,
       kInvalidProtectedWebsite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateLaunch(c.site, LaunchRequest{c.url, c.ticket, c.expires}, now);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // Leaves the whole test on a wrongly accepted launch, since the next line needs an error to
      // read; the trace names the case.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarnel::webapps::remote::remoteweb

namespace quarnel::webapps::remote::remoteweb {
namespace {

// Without the desktop program's view controller every native open answers that views open
// only there; the hand-off's own steps run in full before it.
Config protectedConfig(const std::string& id) {
  // Complete except for the Authorize callback, which each test supplies. The id differs from test
  // to test because sign-ins are recorded under the instance id, and a shared one could let one
  // test see another's record.
  Config c;
  c.Authorization = true;
  c.InstanceID = id;
  c.AppID = "com.example.protected";
  c.URL = "https://site.example.com/app/start";
  c.AllowedOrigins = {"https://site.example.com"};
  c.Storage = "persistent";
  c.ProfileID = ProfileID("/base", c.AppID);
  return c;
}

LaunchRequest goodLaunch() {
  // Passes validateLaunch for the site of protectedConfig: same origin, in its /app/ directory,
  // with a ticket of 43 characters. The expiry is worked out at each call and so lies five minutes
  // ahead whenever a callback answers.
  return {"https://site.example.com/app/__qnapp__/launch", kTicket,
          FormatRFC3339UTC(std::chrono::system_clock::now() + std::chrono::minutes(5))};
}

TEST(RemoteWebAuthorization, OpensSignInOnceAndLeaveNoRecordWhenTheyFail) {
  ASSERT_FALSE(OnRemoteViewThread());
  auto c = protectedConfig("prot-1");
  // Authorization is demanded but no callback is set, so the open fails before any ticket could be
  // requested.
  EXPECT_EQ(Open(c).error().text(), kAuthorizationUnavailable);

  // Atomic, so the count holds whichever thread Open runs the callback on.
  std::atomic<int> calls = 0;
  struct Case {
    const char* name;
    Result<LaunchRequest> answer;
    std::string error;
  };
  LaunchRequest offOrigin = goodLaunch();
  // Path, ticket and expiry stay good, so the host alone is the reason for refusal.
  offOrigin.URL = "https://evil.example.com/app/__qnapp__/launch";
  // The third row fails as well, but with the native layer's error, which is reached only after
  // the ticket request and the launch checks have passed.
  const Case cases[] = {
      {"the callback's error", Fail("远端网站授权服务不可用，请重试"), "远端网站授权服务不可用，请重试"},
      {"an answer off the site", offOrigin, kInvalidAuthorizationResponse},
      {"a good answer reaches the view", goodLaunch(), kRemoteNotInDesktop},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    calls = 0;
    // Replaced in each round before Open is called. The lambda refers to the current `k`, so it
    // must not be called after its round has ended.
    c.Authorize = [&](const CancelToken& ctx) -> Result<LaunchRequest> {
      calls++;
      EXPECT_TRUE(ctx.deadline().has_value());  // the ticket's 20 s
      return k.answer;
    };
    auto st = Open(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), k.error);
    EXPECT_EQ(calls.load(), 1);
    // All rounds use the same instance id, so a record left by one failed open would carry over
    // into the next case.
    EXPECT_FALSE(hasAuthorization(c.InstanceID));
  }
}

// The first open is held inside its ticket request while a second one for the same instance
// starts. Both must end with the same error from a single call of Authorize.
TEST(RemoteWebAuthorization, TwoOpensAtOnceMakeOneTicketRequest) {
  auto c = protectedConfig("prot-2");
  std::atomic<int> calls = 0;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  c.Authorize = [&](const CancelToken&) -> Result<LaunchRequest> {
    // Only the first call signals and blocks. A second set_value on the promise would throw, and a
    // second call that got this far returns at once, so it shows up as a count of 2.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
    return goodLaunch();
  };
  // std::launch::async forces a thread of its own; a deferred task would not start until get().
  auto first = std::async(std::launch::async, [&] { return Open(c); });
  // Once this returns, the first open is surely inside Authorize, so the second one cannot get
  // ahead of it.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return Open(c); });
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the second open waits";
  release.set_value();
  EXPECT_EQ(first.get().error().text(), kRemoteNotInDesktop);
  // The second reads the first one's failure rather than asking again.
  EXPECT_EQ(second.get().error().text(), kRemoteNotInDesktop);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(hasAuthorization(c.InstanceID));
}

TEST(RemoteWebAuthorization, ClosingDuringTheTicketRequestCancelsTheOpen) {
  auto c = protectedConfig("prot-3");
  std::promise<void> entered;
  c.Authorize = [&](const CancelToken& ctx) -> Result<LaunchRequest> {
    entered.set_value();
    // The wait ends early on cancellation. Without one the callback would hand out a good launch,
    // and the open would end with kRemoteNotInDesktop instead of the expected error.
    ctx.Wait(std::chrono::minutes(2));  // until cancelled
    if (ctx.Done()) return Fail(ctx.Err());
    return goodLaunch();
  };
  auto open = std::async(std::launch::async, [&] { return Open(c); });
  entered.get_future().wait();
  // The record exists while the request is running, which is how Close can find the open and
  // cancel it.
  EXPECT_TRUE(hasAuthorization(c.InstanceID));
  Close(c.InstanceID);
  // 60 s is well below the callback's two minutes, so an open that is ready by then did not just
  // sit out the wait.
  ASSERT_EQ(open.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(open.get().error().text(), kContextCanceled);
  EXPECT_FALSE(hasAuthorization(c.InstanceID));

  // The application's context ending does the same.
  std::stop_source app;
  auto d = protectedConfig("prot-4");
  // The token is set before the open starts. Stopping its source has to reach the context handed
  // to Authorize, without any call to Close.
  d.Context = app.get_token();
  // A promise can be fulfilled only once, so the second half needs its own.
  std::promise<void> entered2;
  d.Authorize = [&](const CancelToken& ctx) -> Result<LaunchRequest> {
    entered2.set_value();
    ctx.Wait(std::chrono::minutes(2));
    if (ctx.Done()) return Fail(ctx.Err());
    return goodLaunch();
  };
  auto open2 = std::async(std::launch::async, [&] { return Open(d); });
  entered2.get_future().wait();
  app.request_stop();
  ASSERT_EQ(open2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(open2.get().error().text(), kContextCanceled);
}

}  // namespace
}  // namespace quarnel::webapps::remote::remoteweb
