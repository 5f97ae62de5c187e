// The checks of a protected website's launch request before its ticket is posted.
#include <gtest/gtest.h>

#include "base/time.h"
#include "webapps/remote_web_authorization.h"

namespace quarnel::webapps::remoteweb {
namespace {

// Checks launch requests against the protected website they claim to belong to, as two tables. The
// first compares pairs of addresses by origin. The second passes a site, launch address, ticket
// and expiry to validateLaunch and expects either acceptance or one exact error text. Its rows
// vary one accepted launch, so a failing row points to the rule it breaks; this 43-character
// ticket is the accepted one they share.
const std::string kTicket(43, 'A');

TEST(RemoteWebAuthorization, SameWebsiteOrigin) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  // A default port equals a missing one (443 for https, 80 for http) and the host ignores case,
  // while a different scheme, host or port separates origins. User information or an unreadable
  // port makes the answer false even where the host is the same.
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
  // Taken once and handed to validateLaunch, so the outcome does not depend on how long the table
  // takes to run.
  const auto now = std::chrono::system_clock::now();
  // The text has its zone after the first 19 characters: substr(0, 19) keeps "YYYY-MM-DDTHH:MM:SS"
  // and drops the zone. That row and the one without expiry expect the expired error, not the
  // invalid-response one.
  const std::string later = FormatRFC3339UTC(now + std::chrono::minutes(5));
  const std::string past = FormatRFC3339UTC(now - std::chrono::seconds(1));
  struct Case {
    const char* name;
    std::string site, url, ticket, expires;
    const char* error;  // nullptr: accepted
  };
  // The site's directory is /app, so a launch under / or /app/ is accepted and one under /other/
  // is refused. The /apps row guards the boundary between names: "/apps" begins with "/app", so a
  // plain prefix comparison would wrongly accept it.
  const std::string site = "https://site.example.com/app/start";
  // The rows with "=", "+" and "/" add one character to 42, giving the right length of 43, so that
  // only the alphabet can refuse them. The URL-safe row is 12 + 31 = 43 characters and passes with
  // "_" and "-". An unparsable site has an error of its own, apart from a bad launch address.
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
    // Adds the row's name to failures inside the loop, which otherwise share the same source
    // position.
    SCOPED_TRACE(c.name);
    auto st = validateLaunch(c.site, LaunchRequest{c.url, c.ticket, c.expires}, now);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // Fatal, because an accepted result has no error to read on the next line; the rows after it
      // are then not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarnel::webapps::remoteweb
