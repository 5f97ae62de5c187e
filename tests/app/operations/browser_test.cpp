// Browser automation sessions through the application object: a fixture web app with a real
// sandboxed backend owns the sessions; the remote views are the test's seams, which record
// what the sessions open, place, act on and close.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/operations/browser.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/json.h"
#include "commands/sandbox.h"
#include "engine/engine.h"
#include "testlib/test_support.h"
#include "webapps/remote/remote_web.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

constexpr const char* kAppID = "com.example.travel";

constexpr const char* kBrowserBackend = R"PY(from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        b = b"<html><body>travel</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
)PY";

std::string missingComponents() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commands::commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists("/usr/bin/python3")) missing += " python3";
  return missing.empty() ? "" : "missing:" + missing;
}

// The views the sessions asked for, as the seams saw them.
struct Views {
  std::mutex mu;
  std::vector<webapps::remote::remoteweb::Config> opened;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> actions;
  std::vector<std::string> presented;
  webapps::remote::remoteweb::Status status;  // what every view reports
  // A status read of holdID waits for release (once), after saying so through entered.
  std::string holdID;
  std::promise<void>* entered = nullptr;
  std::shared_future<void> release;

  std::vector<std::string> closedIDs() {
    std::lock_guard lock(mu);
    return closed;
  }
};

class BrowserSessionsTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    const std::string dir = base() + "/apps/" + kAppID;
    json manifest = {
        {"schemaVersion", 1},
        {"appId", kAppID},
        {"name", "Travel"},
        {"version", "1.0.0"},
        {"entry", "index.html"},
        {"minQuarnelVersion", "1.8.0"},
        {"platforms", json::array()},
        {"commands", json::object()},
        {"runtime", {{"web", {{"executable", "python3"}, {"pythonAdapter", "http-server"}, {"args", {"server.py"}}}}}},
        {"capabilities",
         {{"browser",
           {{"profiles", {"form-prefill-v1", "mdac-registration-v1"}},
            {"targets", {{{"id", "visa"}, {"url", "https://visa.example.com/apply"}},
                         {{"id", "tax"}, {"url", "https://tax.example.com/"}}}}}}}},
        {"permissions", {"browser.form.prefill", "browser.mdac.fill"}}};
    WriteFileOrDie(dir + "/app.json", manifest.dump(2));
    WriteFileOrDie(dir + "/server.py", kBrowserBackend);
    WriteFileOrDie(dir + "/index.html", "<p>travel</p>");

    views_ = std::make_shared<Views>();
    AppOptions o;
    auto v = views_;
    o.remote_web_open = [v](const webapps::remote::remoteweb::Config& c) -> quarnel::Status {
      std::lock_guard lock(v->mu);
      v->opened.push_back(c);
      return Ok();
    };
    o.remote_web_close = [v](const std::string& id) {
      std::lock_guard lock(v->mu);
      v->closed.push_back(id);
    };
    o.remote_web_present = [v](const std::string& id, const webapps::remote::remoteweb::Viewport&) -> quarnel::Status {
      std::lock_guard lock(v->mu);
      v->presented.push_back(id);
      return Ok();
    };
    o.remote_web_status = [v](const std::string& id) -> Result<webapps::remote::remoteweb::Status> {
      std::shared_future<void> hold;
      {
        std::lock_guard lock(v->mu);
        if (!v->holdID.empty() && id == v->holdID) {
          v->holdID.clear();
          hold = v->release;
          v->entered->set_value();
        }
      }
      if (hold.valid()) hold.wait();
      std::lock_guard lock(v->mu);
      auto s = v->status;
      s.InstanceID = id;
      return s;
    };
    o.remote_web_action = [v](const std::string& id, const std::string& a) -> quarnel::Status {
      std::lock_guard lock(v->mu);
      v->actions.emplace_back(id, a);
      return Ok();
    };
    makeApp(std::move(o));
    app_->startup(&shell_);
  }

  // Launches the app (consent allowed) and returns its instance id.
  std::string launch() {
    {
      std::lock_guard lock(shell_.mu);
      shell_.messageAnswers.push_back("允许");
    }
    auto r = call("AppsLaunch", json::array({kAppID}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? (*r)["instanceId"].get<std::string>() : "";
  }
  std::string err(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("no error") : r.error().text();
  }
  void setView(const std::string& state, const std::string& url, uint64_t doc) {
    std::lock_guard lock(views_->mu);
    views_->status.State = state;
    views_->status.URL = url;
    views_->status.DocumentID = doc;
  }

  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv runtimes_{"QUARNEL_RUNTIME_ROOT", tmp_.Sub("home/runtimes")};
  TestShell shell_;
  std::shared_ptr<Views> views_;
};

TEST_F(BrowserSessionsTest, OpenReuseReplacePlaceActAndClose) {
  REQUIRE_COMPONENT(missingComponents());
  const std::string instance = launch();
  ASSERT_FALSE(instance.empty());

  // Refusals before any view opens.
  EXPECT_EQ(err("AppsBrowserOpen", {instance, "form-prefill-v1"}), "BROWSER_PERMISSION_DENIED");
  EXPECT_EQ(err("AppsBrowserOpenTarget", {instance, "bank"}), "BROWSER_TARGET_DENIED");
  EXPECT_EQ(err("AppsBrowserOpen", {"app-instance-00000000000000000000000000000000", "mdac-registration-v1"}),
            "BROWSER_OWNER_CLOSED");
  EXPECT_EQ(err("AppsBrowserStatus", {instance, "form-prefill-v1"}), "BROWSER_CLOSED");
  EXPECT_EQ(err("AppsBrowserClose", {instance, "other-v1"}), "BROWSER_PERMISSION_DENIED");
  ASSERT_TRUE(call("AppsBrowserClose", {instance, "form-prefill-v1"}));  // no session: nothing to do
  {
    std::lock_guard lock(views_->mu);
    EXPECT_TRUE(views_->opened.empty());
  }

  // A declared target opens in an ephemeral view of its own profile.
  auto first = call("AppsBrowserOpenTarget", {instance, "visa"});
  ASSERT_TRUE(first) << first.error().text();
  const std::string viewID = (*first)["viewId"];
  EXPECT_TRUE(viewID.starts_with("app-instance-") && viewID.ends_with(":browser")) << viewID;
  EXPECT_EQ((*first)["phase"], "loading");
  EXPECT_EQ((*first)["open"], true);
  EXPECT_EQ((*first)["profile"], "form-prefill-v1");
  EXPECT_EQ((*first)["origin"], "https://visa.example.com");
  EXPECT_EQ((*first)["total"], 0);
  {
    std::lock_guard lock(views_->mu);
    ASSERT_EQ(views_->opened.size(), 1u);
    const auto& c = views_->opened[0];
    EXPECT_EQ(c.InstanceID, viewID);
    EXPECT_EQ(c.URL, "https://visa.example.com/apply");
    EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"https://visa.example.com"}));
    EXPECT_EQ(c.Storage, "ephemeral");
    EXPECT_EQ(c.AutomationProfile, "form-prefill-v1");
    EXPECT_EQ(c.Name, "Form prefill");
    EXPECT_EQ(c.ProfileID, webapps::remote::remoteweb::ProfileID(base(), std::string(kAppID) + ":visa"));
  }

  // The same target again: the same view, focused by opening it again.
  auto again = call("AppsBrowserOpenTarget", {instance, "visa"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["viewId"], viewID);

  // The view turns ready; placement with a stale id is refused, with its own id it goes on.
  setView("ready", "https://visa.example.com/apply", 4);
  auto ready = call("AppsBrowserStatus", {instance, "form-prefill-v1"});
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ((*ready)["phase"], "ready");
  const json vp = {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"viewportWidth", 1280},
                   {"viewportHeight", 800}, {"visible", true}, {"active", true}, {"revision", 1}};
  EXPECT_EQ(err("AppsBrowserSetViewport", {instance, "app-instance-stale:browser", vp}), "BROWSER_CLOSED");
  ASSERT_TRUE(call("AppsBrowserSetViewport", {instance, viewID, vp}));

  // Actions: only reload and focus; reload shows "loading" until the view is ready again.
  EXPECT_EQ(err("AppsBrowserAction", {instance, "form-prefill-v1", "back"}), "BROWSER_ACTION_DENIED");
  ASSERT_TRUE(call("AppsBrowserAction", {instance, "form-prefill-v1", "reload"}));
  {
    std::lock_guard lock(views_->mu);
    EXPECT_EQ(views_->presented, (std::vector<std::string>{viewID}));
    ASSERT_FALSE(views_->actions.empty());
    EXPECT_EQ(views_->actions.back(), std::make_pair(viewID, std::string("reload")));
  }

  // Closing with the other profile leaves the session; a fill of the other profile finds none.
  EXPECT_EQ(err("AppsBrowserClose", {instance, "mdac-registration-v1"}), "BROWSER_CLOSED");
  EXPECT_EQ(err("AppsBrowserFill", {instance, "mdac-registration-v1", "{}"}), "BROWSER_PAYLOAD_INVALID");
  ASSERT_TRUE(call("AppsBrowserStatus", {instance, "form-prefill-v1"}));

  // Another target replaces the session: the old view closes, a new id is issued.
  auto tax = call("AppsBrowserOpenTarget", {instance, "tax"});
  ASSERT_TRUE(tax) << tax.error().text();
  const std::string taxID = (*tax)["viewId"];
  EXPECT_NE(taxID, viewID);
  EXPECT_EQ(views_->closedIDs(), (std::vector<std::string>{viewID}));
  EXPECT_EQ(err("AppsBrowserSetViewport", {instance, viewID, vp}), "BROWSER_CLOSED");

  // The arrival-card page replaces it in turn, with its 22 fields.
  auto mdac = call("AppsBrowserOpen", {instance, "mdac-registration-v1"});
  ASSERT_TRUE(mdac) << mdac.error().text();
  EXPECT_EQ((*mdac)["total"], 22);
  EXPECT_EQ((*mdac)["origin"], "https://imigresen-online.imi.gov.my");
  {
    std::lock_guard lock(views_->mu);
    EXPECT_EQ(views_->opened.back().Name, "MDAC");
    EXPECT_EQ(views_->opened.back().URL, "https://imigresen-online.imi.gov.my/mdac/main?registerMain");
  }

  // Closing the launch closes the session's view; later calls find no owner.
  const std::string mdacID = (*mdac)["viewId"];
  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  auto closed = views_->closedIDs();
  EXPECT_NE(std::find(closed.begin(), closed.end(), mdacID), closed.end());
  EXPECT_EQ(err("AppsBrowserStatus", {instance, "mdac-registration-v1"}), "BROWSER_OWNER_CLOSED");
}

TEST_F(BrowserSessionsTest, WatcherClosesTheSessionWhenTheBackendStops) {
  REQUIRE_COMPONENT(missingComponents());
  const std::string instance = launch();
  ASSERT_FALSE(instance.empty());
  auto opened = call("AppsBrowserOpen", {instance, "mdac-registration-v1"});
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string viewID = (*opened)["viewId"];

  auto eng = app_->requireEngine();
  ASSERT_TRUE(eng);
  ASSERT_TRUE((*eng)->WebServices->Stop(instance));
  // The watcher's next round sees the backend gone and closes the view.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto closed = views_->closedIDs();
    if (std::find(closed.begin(), closed.end(), viewID) != closed.end()) break;
    std::this_thread::sleep_for(20ms);
  }
  auto closed = views_->closedIDs();
  EXPECT_NE(std::find(closed.begin(), closed.end(), viewID), closed.end());
  EXPECT_EQ(err("AppsBrowserStatus", {instance, "mdac-registration-v1"}), "BROWSER_OWNER_CLOSED");
  EXPECT_FALSE(app_->browserViewLive(viewID));
}


TEST_F(BrowserSessionsTest, AFillHoldsTheSessionAndAnotherPageEndsIt) {
  REQUIRE_COMPONENT(missingComponents());
  const std::string instance = launch();
  ASSERT_FALSE(instance.empty());
  auto opened = call("AppsBrowserOpen", {instance, "mdac-registration-v1"});
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string viewID = (*opened)["viewId"];

  // The page never finishes loading: the fill waits for it, holding the session.
  setView("loading", "https://imigresen-online.imi.gov.my/mdac/main?registerMain", 1);
  const json payload = {{"name", "LI MING"}, {"passNo", "E1"}, {"nationality", "CHN"}, {"pob", "CHN"},
                        {"dob", "15/06/1990"}, {"sex", "M"}, {"passExpDte", "01/01/2030"}, {"email", "a@b.c"},
                        {"confirmEmail", "a@b.c"}, {"region", "86"}, {"mobile", "1"}, {"arrDt", "09/03/2026"},
                        {"depDt", "09/03/2026"}, {"vesselNm", "X"}, {"trvlMode", "1"}, {"embark", "CHN"},
                        {"accommodationStay", "01"}, {"accommodationState", "14"}, {"accommodationCity", "1400"},
                        {"accommodationAddress1", "A"}, {"accommodationAddress2", ""}, {"accommodationPostcode", "5"}};
  std::promise<std::string> done;
  std::thread filler([&] { done.set_value(err("AppsBrowserFill", {instance, "mdac-registration-v1", payload.dump()})); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  json st;
  while (std::chrono::steady_clock::now() < until) {
    auto r = call("AppsBrowserStatus", {instance, "mdac-registration-v1"});
    if (r && (*r)["phase"] == "filling") {
      st = *r;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(st.value("phase", ""), "filling");
  {
    std::lock_guard lock(views_->mu);
    ASSERT_FALSE(views_->actions.empty());
    EXPECT_EQ(views_->actions.front(), std::make_pair(viewID, std::string("home")));  // reloaded from its start
  }
  // Busy for another fill and for actions; an open of the same page answers the status.
  EXPECT_EQ(err("AppsBrowserFill", {instance, "mdac-registration-v1", payload.dump()}), "BROWSER_BUSY");
  EXPECT_EQ(err("AppsBrowserAction", {instance, "mdac-registration-v1", "reload"}), "BROWSER_BUSY");
  auto same = call("AppsBrowserOpen", {instance, "mdac-registration-v1"});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ((*same)["phase"], "filling");
  EXPECT_EQ((*same)["viewId"], viewID);

  // Another page replaces the session at once: the old view closes and the fill ends.
  auto other = call("AppsBrowserOpenTarget", {instance, "visa"});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE((*other)["viewId"], viewID);
  auto closed = views_->closedIDs();
  EXPECT_NE(std::find(closed.begin(), closed.end(), viewID), closed.end());
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "BROWSER_OWNER_CLOSED");
  filler.join();
  EXPECT_EQ(err("AppsBrowserStatus", {instance, "mdac-registration-v1"}), "BROWSER_CLOSED");
  auto visa = call("AppsBrowserStatus", {instance, "form-prefill-v1"});
  ASSERT_TRUE(visa) << visa.error().text();
  EXPECT_EQ((*visa)["phase"], "loading");
  // A prefill request that breaks a rule is refused before any page is touched.
  EXPECT_EQ(err("AppsBrowserPrefill", {instance, "{\"schemaVersion\":1}"}), "BROWSER_PAYLOAD_INVALID");
}

// A status read that began before another target replaced the session answers the session
// that replaced it, never the replaced one's "closed": the page takes its pane down on a
// closed status, and the new session's outcome would then show nowhere.
TEST_F(BrowserSessionsTest, AStatusReadDuringAReplacementAnswersTheNewSession) {
  REQUIRE_COMPONENT(missingComponents());
  const std::string instance = launch();
  ASSERT_FALSE(instance.empty());
  auto visa = call("AppsBrowserOpenTarget", {instance, "visa"});
  ASSERT_TRUE(visa) << visa.error().text();
  const std::string visaID = (*visa)["viewId"];

  std::promise<void> entered;
  std::promise<void> release;
  {
    std::lock_guard lock(views_->mu);
    views_->holdID = visaID;
    views_->entered = &entered;
    views_->release = release.get_future().share();
  }
  std::promise<std::string> answer;
  std::thread reader([&] {
    auto r = call("AppsBrowserStatus", {instance, "form-prefill-v1"});
    answer.set_value(r ? r->dump() : "error " + r.error().text());
  });
  // The read holds the visa session and waits inside the view's status while the tax target
  // replaces and closes it.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  auto tax = call("AppsBrowserOpenTarget", {instance, "tax"});
  ASSERT_TRUE(tax) << tax.error().text();
  const std::string taxID = (*tax)["viewId"];
  EXPECT_EQ(views_->closedIDs(), (std::vector<std::string>{visaID}));
  release.set_value();
  reader.join();

  const std::string text = answer.get_future().get();
  ASSERT_FALSE(text.starts_with("error ")) << text;
  const json st = json::parse(text);
  EXPECT_EQ(st.value("open", false), true) << text;
  EXPECT_EQ(st.value("viewId", ""), taxID) << text;
  EXPECT_EQ(st.value("origin", ""), "https://tax.example.com") << text;
}

// The phase a status refresh makes of the view's state, from each phase.
TEST(BrowserAutomationSession, RefreshFollowsTheViewAndKeepsFillsAndFailures) {
  std::stop_source owner;
  browserAutomationSession session(owner.get_token(), "app-instance-1:browser", "mdac-registration-v1", "mdac",
                                   "https://imigresen-online.imi.gov.my/mdac/main?registerMain", 22);
  auto st = session.snapshot();
  EXPECT_EQ(st.Phase, "loading");
  EXPECT_EQ(st.ViewID, "app-instance-1:browser");
  EXPECT_EQ(st.Origin, "https://imigresen-online.imi.gov.my");
  EXPECT_EQ(st.Total, 22);
  EXPECT_EQ(session.refresh("ready", 3).Phase, "ready");

  // A fill ended in review on document 3; the user submits: a new document drops the result.
  webapps::automation::MDACResult result;
  result.OK = true;
  BrowserAutomationStatus review;
  review.Open = true;
  review.Phase = "review";
  review.Result = result;
  session.setDocumentID(3);
  session.update(review);
  EXPECT_EQ(session.refresh("ready", 3).Phase, "review");
  auto moved = session.refresh("ready", 4);
  EXPECT_EQ(moved.Phase, "loading");
  EXPECT_FALSE(moved.Result.has_value());
  EXPECT_EQ(session.refresh("ready", 4).Phase, "ready");

  // A view that failed to load; a failure and a fill in progress stay as they are.
  auto failed = session.refresh("failed", 4);
  EXPECT_EQ(failed.Phase, "failed");
  EXPECT_EQ(failed.Code, "BROWSER_LOAD_FAILED");
  EXPECT_EQ(session.refresh("ready", 9).Phase, "failed");
  BrowserAutomationStatus filling;
  filling.Open = true;
  filling.Phase = "filling";
  session.update(filling);
  EXPECT_EQ(session.refresh("loading", 10).Phase, "filling");

  // The owner's context ends the session; its closed status has no view id.
  EXPECT_TRUE(session.live());
  owner.request_stop();
  EXPECT_FALSE(session.live());
  BrowserAutomationStatus closed;
  closed.Phase = "closed";
  session.update(closed);
  auto last = session.snapshot().toJSON();
  EXPECT_FALSE(last.contains("viewId"));
  EXPECT_EQ(last["open"], false);
  EXPECT_EQ(last["profile"], "mdac-registration-v1");
}

}  // namespace
}  // namespace quarnel::app
