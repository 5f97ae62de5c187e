// A protected website's sign-in from end to end: the application object launches a
// remote-web app whose manifest asks for the program's authorization, the ticket comes from
// the cloud API stand-in (envelope_server.py), the view in headless Chromium posts it to the
// HTTPS fixture site once and lands on the entry page. Clearing the website data signs out:
// the next status poll makes exactly one new cloud request and signs in again. A failed
// sign-in is kept, so polls make no request until "reload" makes exactly one.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/account_token.h"
#include "testlib/envelope_server.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"
#include "webapps/remote/view_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kRemoteWebSigninAppID = "com.example.protected";
constexpr const char* kAccountToken = "account-token-of-the-test";
// The ticket endpoint; the program's other cloud calls at start-up get the stand-in's default.
constexpr const char* kTicketPath = "remote-web/launch-ticket";

class RemoteWebSignInTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    std::string error;
    site_ = std::make_unique<webapps::remote::testing::RemoteSite>(tmp_.Sub("site"), error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(cloud_.Start(tmp_.Sub("cloud-requests.jsonl")), "");
    api_.emplace("QUARNEL_API_BASE_URL", cloud_.baseURL());
    token_.emplace(cloud::kAccountTokenEnv, kAccountToken);
    site_->SetRoutes({
        {"/__qnapp__/launch", {{"status", 303}, {"location", "/app/entry"}, {"body", ""}}},
        {"/app/entry", {{"type", "text/html"}, {"body", webapps::remote::testing::Page("Entry", "<p>signed in</p>")}}},
    });
    writeCanvasStateMCPOff(base());
    json manifest = {{"schemaVersion", 1},
                     {"appId", kRemoteWebSigninAppID},
                     {"name", "Protected"},
                     {"version", "1.0.0"},
                     {"minQuarnelVersion", "1.8.0"},
                     {"permissions", {"web.network"}},
                     {"runtime",
                      {{"remoteWeb", {{"url", site_->URL("/app/entry")}, {"storage", "ephemeral"}, {"authorization", "quarnel"}}}}}};
    WriteFileOrDie(base() + "/apps/" + kRemoteWebSigninAppID + "/app.json", manifest.dump());
    makeApp();
    app_->startup(&shell_);
  }

  // Queues one good ticket answer of the cloud; answers the ticket.
  std::string ScriptTicket(char fill) {
    const std::string ticket = std::string(42, fill) + "9";
    cloud_.Script(json::array({{{"status", 200},
                                {"path", kTicketPath},
                                {"json",
                                 {{"code", 0},
                                  {"message", "ok"},
                                  {"data",
                                   {{"ticket", ticket},
                                    {"launch_url", site_->URL("/__qnapp__/launch")},
                                    {"expires_at", FormatRFC3339UTC(std::chrono::system_clock::now() + 5min)}}}}}}}));
    return ticket;
  }

  std::vector<json> TicketRequests() {
    std::vector<json> out;
    for (const auto& r : cloud_.Requests()) {
      if (r.value("path", "").find(kTicketPath) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> SitePosts() {
    std::vector<std::string> out;
    for (const auto& r : site_->Requests()) {
      if (r.value("method", "") == "POST") out.push_back(r.value("body", ""));
    }
    return out;
  }

  json StatusOf(const std::string& id) {
    auto r = call("AppsRemoteWebStatus", json::array({id}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json();
  }
  // Polls as the viewer does until `pred` holds.
  json PollUntil(const std::string& id, const std::function<bool(const json&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 90s;
    json last;
    while (std::chrono::steady_clock::now() < until) {
      last = StatusOf(id);
      if (pred(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the status never matched; last: " << last.dump();
    return last;
  }
  bool ReadyOnEntry(const json& s) {
    return s.value("state", "") == "ready" && s.value("url", "") == site_->URL("/app/entry");
  }
  // "clear-data" confirmed in the dialog.
  void ClearData(const std::string& id) {
    {
      std::lock_guard lock(shell_.mu);
      shell_.messageAnswers.push_back(std::string(app_->currentLocale() == "en-US" ? "Clear website data" : "清除网站数据"));
    }
    ASSERT_TRUE(call("AppsRemoteWebAction", json::array({id, "clear-data"})));
  }

  quarnel::testing::EnvelopeServer cloud_;
  std::unique_ptr<webapps::remote::testing::RemoteSite> site_;
  std::optional<ScopedEnv> api_, token_;
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.Sub("home/.local/share")};
  TestShell shell_;
};

TEST_F(RemoteWebSignInTest, TicketFromTheCloudSignsInAgainAfterClearingAndKeepsAFailure) {
  const std::string first = ScriptTicket('A');
  auto launched = call("AppsLaunch", json::array({kRemoteWebSigninAppID}));
  ASSERT_TRUE(launched) << launched.error().text();
  const std::string id = launched->value("instanceId", "");
  ASSERT_FALSE(id.empty()) << launched->dump();

  // One cloud request, with the account's token and the entry URL as written; one POST of
  // its ticket to the site; the view lands on the entry page.
  PollUntil(id, [&](const json& s) { return ReadyOnEntry(s); });
  auto tickets = TicketRequests();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["headers"].value("Authorization", ""), std::string("Bearer ") + kAccountToken);
  auto asked = ParseJSON(tickets[0].value("body", ""));
  ASSERT_TRUE(asked) << tickets[0].dump();
  EXPECT_NE(asked->dump().find(site_->URL("/app/entry")), std::string::npos) << asked->dump();
  EXPECT_NE(asked->dump().find(kRemoteWebSigninAppID), std::string::npos) << asked->dump();
  EXPECT_EQ(SitePosts(), std::vector<std::string>{"ticket=" + first});

  // Clearing the data signs out; the next poll makes one request and signs in again.
  const std::string second = ScriptTicket('B');
  ClearData(id);
  PollUntil(id, [&](const json& s) { return ReadyOnEntry(s) && SitePosts().size() == 2; });
  EXPECT_EQ(TicketRequests().size(), 2u);
  EXPECT_EQ(SitePosts().back(), "ticket=" + second);

  // A refused ticket: the failure is kept and polls ask the cloud no more.
  cloud_.Script(json::array({{{"status", 200}, {"path", kTicketPath}, {"json", {{"code", 40301}, {"message", "该账号无权访问此网站"}}}}}));
  ClearData(id);
  json failed = PollUntil(id, [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_NE(failed.value("error", ""), "");
  EXPECT_EQ(failed.value("error", "").find(kAccountToken), std::string::npos);
  EXPECT_EQ(TicketRequests().size(), 3u);
  for (int i = 0; i < 5; ++i) {
    json again = StatusOf(id);
    EXPECT_EQ(again.value("state", ""), "failed");
    EXPECT_EQ(again.value("error", ""), failed.value("error", ""));
  }
  EXPECT_EQ(TicketRequests().size(), 3u);
  EXPECT_EQ(SitePosts().size(), 2u);

  // "reload" retries with exactly one request.
  const std::string third = ScriptTicket('C');
  ASSERT_TRUE(call("AppsRemoteWebAction", json::array({id, "reload"})));
  PollUntil(id, [&](const json& s) { return ReadyOnEntry(s) && SitePosts().size() == 3; });
  EXPECT_EQ(TicketRequests().size(), 4u);
  EXPECT_EQ(SitePosts().back(), "ticket=" + third);

  ASSERT_TRUE(call("AppsClose", json::array({id})));
}

}  // namespace
}  // namespace quarnel::app
