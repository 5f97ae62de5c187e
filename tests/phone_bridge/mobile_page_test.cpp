// The phone page's scripts served from the program's embedded copies, before any pairing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "bridge_fixture.h"
#include "base/net/http.h"
#include "base/spawn.h"
#include "phone_bridge/assets.h"
#include "phone_bridge/mobile_page.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"
#include "testlib/https_fixture.h"
#include "testlib/netns_support.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

// Checks each script along the whole chain: the file in the source tree, the copy phoneBridgeAsset
// returns, and the body sent over HTTP must hold the same bytes. A script edited without renewing
// its embedded copy fails here.
TEST_F(BridgeFixture, ThePageScriptsAreServedFromTheirEmbeddedCopies) {
  enable();
  for (const std::string name : {"hash-worker.js", "transfer-client.js"}) {
    const std::string source =
        quarnel::testing::ReadFileOrEmpty(quarnel::testing::TestSourceDir() + "/src/phone_bridge/assets/" + name);
    // Stops on an unreadable file, as two empty strings would otherwise compare equal below.
    ASSERT_FALSE(source.empty()) << name;
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(phoneBridgeAsset(name).has_value()) << name;
    EXPECT_EQ(*phoneBridgeAsset(name), source) << name << ": the embedded bytes are the file's";

    auto got = http("GET", "/phone-bridge/assets/" + name);
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_EQ(got.body, source) << name;
    EXPECT_EQ(got.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.headers.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(got.headers.Get("Referrer-Policy"), "no-referrer");

    // HEAD must announce the length GET would send while carrying no body itself.
    auto head = http("HEAD", "/phone-bridge/assets/" + name);
    EXPECT_EQ(head.status, 200) << name;
    EXPECT_EQ(head.body, "") << name;
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(source.size())) << name;
  }

  // Names that must not yield a script: two that are not served, a path climbing out of the
  // directory, an extra segment after a real name, and an empty name. A redirect is accepted as
  // well as a 404, and the body is compared only for the 404.
  for (const char* name : {"app.js", "assets.h", "../phone_bridge_service.cpp", "hash-worker.js/x", ""}) {
    auto missing = http("GET", std::string("/phone-bridge/assets/") + name);
    EXPECT_TRUE(missing.status == 404 || missing.status == 301) << name << ": " << missing.status;
    if (missing.status == 404) {
      EXPECT_EQ(missing.body, "404 page not found\n") << name;
    }
  }
  auto post = http("POST", "/phone-bridge/assets/hash-worker.js");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
}

// The bootstrap object as the page's script reads it.
std::string bootstrapOf(const std::string& page) {
  // Takes the text between the first assignment and the next semicolon plus newline. JSON strings
  // escape newlines, so a value cannot contain that terminator and cut the result short. A page
  // without the assignment gives an empty string.
  const std::string mark = "const bootstrap = ";
  const size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  const size_t end = page.find(";\n", at);
  return page.substr(at + mark.size(), end - at - mark.size());
}

std::string langOf(const std::string& page) {
  const std::string mark = "<html lang=\"";
  const size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

// The template holds the bootstrap placeholder twice, so replacing only the first occurrence would
// fail the last check.
TEST(PhoneBridgePage, BootstrapValuesCannotEndTheScript) {
  const std::string page = fillPhoneBridgePage(
      "<html lang=\"__PHONE_BRIDGE_LANG__\"><script>const bootstrap = __PHONE_BRIDGE_BOOTSTRAP__;\nx(__PHONE_BRIDGE_BOOTSTRAP__)",
      "en-US", "a</script><script>alert(1)</script>", "t&\"x\"");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(bootstrapOf(page),
            R"({"locale":"en-US","sid":"a\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e","token":"t\u0026\"x\""})");
  EXPECT_EQ(langOf(page), "en-US");
  EXPECT_EQ(page.find("__PHONE_BRIDGE_"), std::string::npos) << "every placeholder is replaced";
}

TEST_F(BridgeFixture, ThePageIsFilledWithItsLocaleAndBootstrap) {
  enable();
  PhoneBridgeCreateSessionRequest make;
  make.locale = "en-US";
  ASSERT_TRUE(service->CreateSession(make).has_value());
  // Uses the session created just above; its locale is what the third case expects back.
  const auto [sid, token] = sidAndBindToken();
  const std::string sessionLocale = "en-US";
  const std::string other = "zh-CN";
  const std::string otherHeader = "zh-TW,zh;q=0.9";
  struct Case {
    std::string query;
    std::string acceptLanguage;
    std::string wantLocale;
    std::string why;
  };
  // The order of precedence is the query's locale, then the session's if both sid and token match,
  // then Accept-Language. The second case separates the first from the rest: session and header
  // both say en-US, yet zh-Hans in the query gives zh-CN. In the wrong-token and wrong-sid cases,
  // en-US would reveal that the session's locale was used.
  const std::vector<Case> cases = {
      {"?sid=" + sid + "&token=" + token + "&locale=en", "zh-CN", "en-US", "the query's locale"},
      {"?sid=" + sid + "&token=" + token + "&locale=zh-Hans", "en-US", "zh-CN", "the query's locale"},
      {"?sid=" + sid + "&token=" + token, otherHeader, sessionLocale, "the session's locale for its sid and token"},
      {"?sid=" + sid + "&token=wrong", otherHeader, other, "Accept-Language when the token is wrong"},
      {"?sid=other&token=" + token, otherHeader, other, "Accept-Language when the sid is another"},
      {"", "en-US,en;q=0.9", "en-US", "Accept-Language without a query"},
  };
  for (const auto& c : cases) {
    auto got = http("GET", "/mobile" + c.query, "", {{"Accept-Language", c.acceptLanguage}});
    ASSERT_EQ(got.status, 200) << c.why;
    EXPECT_EQ(got.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(got.headers.Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(langOf(got.body), c.wantLocale) << c.why;
    // The locale in the script must agree with the lang attribute checked above.
    auto boot = ParseJSON(bootstrapOf(got.body));
    ASSERT_TRUE(boot.has_value()) << c.why << ": " << bootstrapOf(got.body);
    EXPECT_EQ((*boot)["locale"], c.wantLocale) << c.why;
  }
  // sid and token trimmed and passed through, whatever they are.
  auto odd = http("GET", "/mobile?sid=%20%3C%2Fscript%3E%20&token=%20abc%20&locale=en");
  ASSERT_EQ(odd.status, 200);
  // The sid decodes to a closing script tag with a space on each side; the spaces are trimmed,
  // then the brackets escaped. The query's en becomes en-US.
  EXPECT_EQ(bootstrapOf(odd.body), R"({"locale":"en-US","sid":"\u003c/script\u003e","token":"abc"})");
  auto post = http("POST", "/mobile");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
}  // namespace quarnel::phone_bridge

namespace quarnel::phone_bridge {
namespace {

// The page as a phone on the LAN meets it: pb_node in a namespace of its own with a veth
// address, Chromium and the page flow (tests/frontend/mobile_page_flow_test.mjs) in the peer
// namespace, where the page's origin is no secure context.
TEST(PhoneBridgePageOnTheLan, ThePageBindsUploadsAndDownloadsFromAnotherHost) {
  quarnel::testing::NetNamespace bridgeNs;
  REQUIRE_COMPONENT(bridgeNs.why());
  quarnel::testing::NetNamespace phoneNs;
  REQUIRE_COMPONENT(phoneNs.why());
  // Both ends share one /24, so they reach each other directly without a further route.
  ASSERT_TRUE(bridgeNs.ConnectVeth(phoneNs, "10.77.31.1/24", "10.77.31.2/24"));

  // The phone namespace's prefix comes first, so node and the processes it starts run on the
  // phone's side.
  std::vector<std::string> argv = phoneNs.ExecPrefix();
  argv.push_back("node");
  argv.push_back(quarnel::testing::TestSourceDir() + "/tests/frontend/mobile_page_flow_test.mjs");
  std::string prefix;
  // An environment value is one string, so the words of the bridge namespace's prefix are joined
  // with single spaces.
  for (const auto& w : bridgeNs.ExecPrefix()) prefix += (prefix.empty() ? "" : " ") + w;
  std::vector<std::string> env;
  // The additions go onto a copy of this process's environment, so the child still gets variables
  // such as PATH.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string("QUARNEL_PB_NODE=") + QUARNEL_PB_NODE);
  env.push_back("QUARNEL_PB_NODE_PREFIX=" + prefix);
  env.push_back("QUARNEL_PB_LAN_ADDRESS=10.77.31.1");
  env.push_back("QUARNEL_TEST_SOURCE_DIR=" + quarnel::testing::TestSourceDir());

  proc::SpawnOptions o;
  o.path = argv[0];
  o.argv = argv;
  o.env = env;
  o.stdout_mode = proc::Stdio::kInherit;
  o.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  auto done = child->WaitFor(std::chrono::minutes(8));
  // Both layers are checked, the wait itself and the exit status inside it, before the double
  // dereference below.
  ASSERT_TRUE(done && done->has_value()) << "the page flow did not end";
  const proc::ExitStatus status = **done;
  // Exit code 77 means skipped, and has to be handled before the next check, which would count it
  // as a failure.
  if (status.exited && status.code == 77) GTEST_SKIP() << "a component of the page flow is missing";
  EXPECT_TRUE(status.exited && status.code == 0) << "the page flow failed in the namespace: " << status.code;
}

}  // namespace
}  // namespace quarnel::phone_bridge
