// Installed apps and their launches through the application object on a real engine: the
// three launch forms and their answers, entries swapped for links or FIFOs, a launch racing
// shutdown, closing (sessions, web instances, jobs, asset grants), closing an app's launches,
// and the asset addresses and data URLs, fetched through the asset route of a headless shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/launch/assets.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/sandbox.h"
#include "engine/engine.h"
#include "packages/package_manager.h"
#include "testlib/test_support.h"
#include "webapps/remote/native.h"
#include "webapps/remote/remote_web.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

constexpr char kPNGBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";
// The literal contains zero bytes, so the length is taken from sizeof less the terminator of the
// literal. Built from the pointer alone, the string would stop at the first zero and keep just the
// 8 signature bytes of the 29.
const std::string kPNG(kPNGBytes, sizeof kPNGBytes - 1);

// The backend a web app runs: it answers a GET with the same small page and counts Content-Length
// from the bytes it sends. log_message is overridden so that requests print nothing. The body
// stays flush left because the raw string is the Python source itself, where indentation counts.
constexpr const char* kBackend = R"PY(from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        b = b"<html><head></head><body>web</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
)PY";

// A job that says it started and then sleeps until cancelled.
constexpr const char* kSleepingJob = "echo up > \"$QUARNEL_WORK_DIR/started\"\nexec sleep 300\n";

// Answers an empty string when the three programs are found, which is what REQUIRE_COMPONENT is
// given when a test can run. Each name brings its own leading space, so two absent programs read
// "missing: bubblewrap python3".
std::string webComponentsMissing() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commands::commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists("/usr/bin/python3")) missing += " python3";
  return missing.empty() ? "" : "missing:" + missing;
}

// A manifest with a page entry and a "process" command that runs job.sh through /bin/sh. A helper
// that keeps these defaults therefore has to write both index.html and job.sh into the app's
// folder.
json manifestOf(const std::string& id, const json& extra = json::object()) {
  json m = {{"schemaVersion", 1},
            {"appId", id},
            {"name", "App " + id},
            {"version", "1.0.0"},
            {"entry", "index.html"},
            {"minQuarnelVersion", "1.8.0"},
            {"commands", {{"process", {{"executable", "/bin/sh"}, {"baseArgs", {"job.sh"}}}}}}};
  // The merge works on top-level keys: an extra "runtime" is added beside "commands", while an
  // extra "commands" would replace that whole object instead of being merged into it.
  m.update(extra);
  return m;
}

// Runs the App on a real engine but puts recording callbacks in place of the remote-web view, so
// the tests can check what the App asks of a view without a desktop program. Sessions, jobs and
// web instances are the engine's own and are inspected through eng_.
class AppsTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    // The hooks are set before makeApp, which takes the options by move. A test that wants
    // different behaviour later changes the guarded fields the hooks read, such as viewState_ or
    // actionRefusal_, not the options.
    AppOptions options;
    // Each call is appended and succeeds, so the size of opened_ counts openings, including those
    // that "focus", "reload" or "home" cause on a launch that already had its view.
    options.remote_web_open = [this](const webapps::remote::remoteweb::Config& c) -> Status {
      std::lock_guard lock(mu_);
      opened_.push_back(c);
      return Ok();
    };
    options.remote_web_close = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      closed_.push_back(id);
    };
    options.remote_web_present = [this](const std::string& id, const webapps::remote::remoteweb::Viewport& v) -> Status {
      std::lock_guard lock(mu_);
      presented_.emplace_back(id, v);
      return Ok();
    };
    options.remote_web_status = [this](const std::string& id) -> Result<webapps::remote::remoteweb::Status> {
      std::lock_guard lock(mu_);
      asked_.push_back(id);
      webapps::remote::remoteweb::Status st;
      st.InstanceID = id;
      st.State = viewState_;
      return st;
    };
    options.remote_web_action = [this](const std::string& id, const std::string& action) -> Status {
      // The hook and the refusal are copied under the lock and used after it is released. A hook
      // may call AppsClose, which comes back through remote_web_close and takes mu_ again; with
      // the lock still held that would deadlock. A hook that changes actionRefusal_ affects the
      // next action, not the running one.
      std::function<void()> hook;
      std::string refusal;
      {
        std::lock_guard lock(mu_);
        acted_.emplace_back(id, action);
        hook = actionHook_;
        refusal = actionRefusal_;
      }
      if (hook) hook();
      if (!refusal.empty()) return Fail(refusal);
      return Ok();
    };
    // Parks a launch at the point where its sessions are open, so a test can shut the app down in
    // the middle of it. While holdLaunches_ is false it returns at once and records nothing.
    options.launch_sessions_opened = [this](const std::string& id, const liveLaunchInstance& launch) {
      std::unique_lock lock(mu_);
      if (!holdLaunches_) return;
      held_.emplace_back(id, launch);
      cv_.notify_all();
      // Waiting gives mu_ up, which lets a second launch park here too and lets the test read
      // held_. The time limit matters when a test leaves early on a failed assertion: the future
      // of std::async waits in its destructor, before TearDown gets to clear the flag.
      cv_.wait_for(lock, 60s, [&] { return !holdLaunches_; });
    };
    // Low enough to cross with tiny files: the 29 bytes of kPNG are answered as a data URL, and a
    // file of 65 bytes is refused.
    options.data_url_limit = 64;
    makeApp(std::move(options));
    // A share of the App's engine, kept so that a test can still ask about sessions and web
    // instances after the App has shut down.
    eng_ = app_->requireEngine().value();
  }

  void TearDown() override {
    {
      // Lifts the hold before anything is taken down, so that no launch stays parked in the hook
      // while the app is ending.
      std::lock_guard lock(mu_);
      holdLaunches_ = false;
      cv_.notify_all();
    }
    // The shell answers through the middleware and bindings taken from app_, so it is closed
    // before the base class takes the app down.
    if (shell_) shell_->Close();
    AppOverEngineTest::TearDown();
  }

  std::string appDir(const std::string& id) { return base() + "/apps/" + id; }

  // Writes the app straight into the base's apps folder, with no package and no signature. The
  // text 'inlined script' stands in app.js alone, so finding it in a served page proves that the
  // script was inlined.
  void installPage(const std::string& id) {
    WriteFileOrDie(appDir(id) + "/app.json", manifestOf(id, {{"icon", "icon.png"}}).dump());
    WriteFileOrDie(appDir(id) + "/index.html",
                   "<html><head><script src=\"app.js\"></script></head><body><img src=\"icon.png\"></body></html>");
    WriteFileOrDie(appDir(id) + "/app.js", "document.title = 'inlined script';");
    WriteFileOrDie(appDir(id) + "/icon.png", kPNG);
    WriteFileOrDie(appDir(id) + "/job.sh", kSleepingJob);
  }
  void installWeb(const std::string& id) {
    // The manifest keeps the default entry and commands next to the web runtime, so a web app can
    // run the sleeping job while its backend is up.
    json web = {{"executable", "python3"}, {"pythonAdapter", "http-server"}, {"args", {"server.py"}}};
    WriteFileOrDie(appDir(id) + "/app.json", manifestOf(id, {{"runtime", {{"web", web}}}}).dump());
    WriteFileOrDie(appDir(id) + "/index.html", "<p>web</p>");
    WriteFileOrDie(appDir(id) + "/server.py", kBackend);
    WriteFileOrDie(appDir(id) + "/job.sh", kSleepingJob);
  }
  void installRemote(const std::string& id, const json& remote) {
    json m = manifestOf(id, {{"runtime", {{"remoteWeb", remote}}}});
    // app.json is the one file written for a remote website. The default entry and command would
    // name an index.html and a job.sh that do not exist, so both are taken out of the manifest.
    m.erase("entry");
    m.erase("commands");
    m["permissions"] = {"web.network"};
    WriteFileOrDie(appDir(id) + "/app.json", m.dump());
  }

  // A success gives the text "no error" instead of an empty string, so a comparison with an
  // expected refusal fails with a readable message.
  std::string callError(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("no error") : r.error().text();
  }
  // A refused launch fails the test and answers a null json. Callers that go on to read several
  // keys check is_object() first, since turning a missing id into a string throws.
  json launch(const std::string& id) {
    auto r = call("AppsLaunch", json::array({id}));
    EXPECT_TRUE(r) << id << ": " << r.error().text();
    return r ? *r : json();
  }
  // A session counts as open while the engine's bridge still names an app for it. The question
  // goes to the engine and not to the App's launch record, so a session left open after its record
  // was dropped would be noticed.
  bool aiSessionOpen(const std::string& s) { return eng_->AIBridge->appIDForSession(s).has_value(); }
  bool dataSessionOpen(const std::string& s) { return eng_->DataBridge->appIDForSession(s).has_value(); }

  // The asset route of a headless shell over this App.
  std::string origin() {
    // The shell is started by the first fetch and then kept, so tests that fetch nothing start
    // none, and addresses fetched later in a test use the same port.
    if (!shell_) {
      HeadlessShellOptions so;
      so.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
      so.asset_middleware = app_->AppAssetMiddleware();
      auto started = HeadlessShell::Start(so, app_->Bindings());
      EXPECT_TRUE(started) << started.error().text();
      if (!started) return "";
      shell_ = std::move(*started);
    }
    return "http://127.0.0.1:" + std::to_string(shell_->port());
  }
  net::ClientResponse get(const std::string& path) {
    net::ClientRequest req;
    req.url = origin() + path;
    auto r = net::DoRequest(req);
    // A status such as 403 is still a response and passes here; a request that got no response
    // fails the test. Callers check the status themselves.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::ClientResponse{};
  }

  // Starts a sleeping job of the app through JobsRun; answers the pending call and the job id.
  std::pair<std::future<Result<json>>, std::string> startJob(const std::string& appId) {
    // The jobs already on disk are noted first, so the new one can be told apart. When
    // com.example.web2 starts its job, the folder of com.example.web's job is there with its own
    // "started" file and would otherwise be taken for it. A jobs folder that cannot be read counts
    // as empty.
    std::set<std::string> before;
    for (const auto& n : readDirNames(base() + "/jobs").value_or(std::vector<std::string>{})) before.insert(n);
    // JobsRun answers when the job has ended, so it runs on a thread of its own while this one
    // looks for the job. The braces build a single argument that is an object, as in [{"appId":
    // "demo"}].
    auto run = std::async(std::launch::async, [this, appId] { return call("JobsRun", json::array({{{"appId", appId}}})); });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& n : readDirNames(base() + "/jobs").value_or(std::vector<std::string>{})) {
        // The script writes "started" just before it sleeps. Waiting for that file, and not merely
        // for the folder, means a later cancellation hits a running process.
        if (!before.count(n) && fileExists(base() + "/jobs/" + n + "/work/started")) return {std::move(run), n};
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the job of " << appId << " never started";
    // The empty id marks the failure; callers assert on it before they wait for the future.
    return {std::move(run), ""};
  }

  // Members are initialised before SetUp runs, so both variables are in place when the app is
  // made. They point into the temporary folder, which keeps the tests out of the real home
  // directory.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv runtimes_{"QUARNEL_RUNTIME_ROOT", tmp_.Sub("home/runtimes")};
  std::shared_ptr<engine::Engine> eng_;
  std::unique_ptr<HeadlessShell> shell_;

  // Shared between the hooks and the test. It is not recursive, so a test must not hold it while
  // it makes a call that can reach a hook, such as a launch, a close or a shutdown; hence the
  // short scopes around the checks below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<webapps::remote::remoteweb::Config> opened_;  // guarded by mu_
  std::vector<std::string> closed_;                 // guarded by mu_
  std::vector<std::pair<std::string, webapps::remote::remoteweb::Viewport>> presented_;  // guarded by mu_
  std::vector<std::string> asked_;                                    // guarded by mu_
  std::vector<std::pair<std::string, std::string>> acted_;            // guarded by mu_
  std::string viewState_ = "ready";                                   // guarded by mu_
  std::function<void()> actionHook_;                                  // guarded by mu_; runs unlocked
  std::string actionRefusal_;                                         // guarded by mu_; the view's answer
  bool holdLaunches_ = false;                       // guarded by mu_
  // Copies of the parked launches. A launch that is refused afterwards answers an error without
  // ids, so this is where a test finds its instance and sessions.
  std::vector<std::pair<std::string, liveLaunchInstance>> held_;  // guarded by mu_
};

TEST(RemoteWebHostSide, OpenChecksTheConfigurationAndProfileIDsAreStable) {
  webapps::remote::remoteweb::Config c;
  c.InstanceID = "app-instance-1";
  c.ProfileID = "p";
  c.URL = "https://example.com/";
  c.AllowedOrigins = {"https://example.com"};
  // Without the desktop program's view controller the native layer refuses.
  EXPECT_EQ(webapps::remote::remoteweb::Open(c).error().text(), webapps::remote::kRemoteNotInDesktop);
  // Each round blanks one field of a fresh copy, so the refusal comes from that field alone. The
  // complete configuration above gets a different error from the native layer, which shows that
  // these cases are turned back earlier.
  for (auto blank : {&webapps::remote::remoteweb::Config::InstanceID, &webapps::remote::remoteweb::Config::ProfileID,
                     &webapps::remote::remoteweb::Config::URL}) {
    auto d = c;
    d.*blank = "";
    EXPECT_EQ(webapps::remote::remoteweb::Open(d).error().text(), "远程网站视图配置不完整");
  }
  auto d = c;
  d.AllowedOrigins.clear();
  EXPECT_EQ(webapps::remote::remoteweb::Open(d).error().text(), "远程网站视图配置不完整");

  const std::string id = webapps::remote::remoteweb::ProfileID("/home/u/.quar-nel", "com.example.site");
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))) << id;
  EXPECT_EQ(id, webapps::remote::remoteweb::ProfileID("/home/u/.quar-nel", "com.example.site"));
  EXPECT_NE(id, webapps::remote::remoteweb::ProfileID("/home/v/.quar-nel", "com.example.site"));
  EXPECT_NE(id, webapps::remote::remoteweb::ProfileID("/home/u/.quar-nel", "com.example.other"));
  // The parts are separated by a zero byte, so moving text across the boundary changes it.
  EXPECT_NE(webapps::remote::remoteweb::ProfileID("/a", "bc"), webapps::remote::remoteweb::ProfileID("/ab", "c"));
}

// An engine without its services answers errors, never a crash; a close has nothing to stop.
TEST(AppsWithoutServices, AnswerTheMissingPackageManager) {
  auto app = NewApp("", {}, AppOptions{emptyEngine()});
  EXPECT_EQ(app->AppsList().error().text(), "package manager is not available");
  EXPECT_EQ(app->AppsLaunch("com.example.page").error().text(), "package manager is not available");
  EXPECT_EQ(app->AppsAssetURL("com.example.page", "a.png").error().text(), "package manager is not available");
  EXPECT_EQ(app->AppsAssetDataURL("com.example.page", "a.png").error().text(), "package manager is not available");
  EXPECT_TRUE(app->AppsClose("app-instance-1").has_value());
  // closeAppLaunches answers nothing, so what is tested here is that it and shutdown both run to
  // their end on an engine that has no package manager.
  app->closeAppLaunches("com.example.page");
  app->shutdown();
}

TEST_F(AppsTest, EachFormAnswersItsLaunchRecord) {
  REQUIRE_COMPONENT(webComponentsMissing());
  installPage("com.example.page");
  installWeb("com.example.web");
  installRemote("com.example.site", {{"url", "https://site.example.com/start?x=1"},
                                     {"allowedOrigins", {"https://login.example.com"}}});
  installRemote("com.example.private", {{"url", "https://private.example.com/"}, {"storage", "ephemeral"}});
  const std::regex instanceRE("^app-instance-[0-9a-f]{32}$");

  // The flags say which keys the answer must hold, and a false one says the key must be absent. A
  // page and a web app both get the two bridge sessions; a remote website gets neither.
  struct Case {
    std::string id;
    bool page, sessions, web, remote;
  } cases[] = {
      {"com.example.page", true, true, false, false},
      {"com.example.web", false, true, true, false},
      {"com.example.site", false, false, false, true},
  };
  std::map<std::string, json> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json a = launch(c.id);
    answers[c.id] = a;
    ASSERT_TRUE(a.is_object());
    const std::string instance = a["instanceId"];
    EXPECT_TRUE(std::regex_match(instance, instanceRE)) << instance;
    EXPECT_EQ(a["app"]["appId"], c.id);
    EXPECT_EQ(a["baseDir"], appDir(c.id));
    // No form hands its page over inline: a plain page's frame loads it from the asset route.
    EXPECT_EQ(a["html"], "");
    EXPECT_EQ(a.contains("page"), c.page);
    EXPECT_EQ(a.contains("bridgeSessionId"), c.sessions);
    EXPECT_EQ(a.contains("dataSessionId"), c.sessions);
    EXPECT_EQ(a.contains("web"), c.web);
    EXPECT_EQ(a.contains("remoteWeb"), c.remote);
    if (c.sessions) {
      EXPECT_TRUE(aiSessionOpen(a["bridgeSessionId"]));
      EXPECT_TRUE(dataSessionOpen(a["dataSessionId"]));
    }
    auto record = app_->liveLaunch(instance);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->AppID, c.id);
    EXPECT_EQ(record->WebContext != nullptr, c.web);
    EXPECT_EQ(record->RemoteConfig.has_value(), c.remote);
  }

  // The plain page: its launch page at the entry's address under the instance id, with the
  // inlined script, the base address of the app's route folder under that capability and the
  // bridge in page mode with the launch's token, which the live launch keeps.
  json page = answers["com.example.page"];
  const std::string pageInstance = page["instanceId"];
  EXPECT_EQ(page["page"]["url"], appAssetLaunchPath("com.example.page", "index.html", pageInstance));
  const std::string token = page["page"]["bridgeToken"];
  EXPECT_TRUE(std::regex_match(token, std::regex("^bridge-[0-9a-f]{32}$"))) << token;
  EXPECT_EQ(app_->liveLaunch(pageInstance)->PageBridgeToken, token);
  auto served = get(page["page"]["url"].get<std::string>());
  EXPECT_EQ(served.status, 200);
  const std::string& html = served.body;
  EXPECT_NE(html.find("document.title = 'inlined script';"), std::string::npos);
  EXPECT_NE(html.find("<base href=\"" + appAssetLaunchBase("com.example.page", pageInstance) + "\">"), std::string::npos)
      << html;
  // The bridge settings are HTML-escaped in the page, hence the search for &quot; and not for
  // plain quotes.
  EXPECT_NE(html.find("&quot;mode&quot;:&quot;page&quot;,&quot;token&quot;:&quot;" + token + "&quot;"), std::string::npos);
  // The page must not reveal where the app lies on disk: its base is the route address, and the
  // folder's file address appears nowhere in it.
  EXPECT_EQ(html.find(fileURL(appDir("com.example.page"))), std::string::npos);
  // Another launch of the same app has a token of its own.
  json second = launch("com.example.page");
  EXPECT_NE(second["page"]["bridgeToken"], token);

  // The web app: its loopback address, its instance running.
  json web = answers["com.example.web"];
  EXPECT_TRUE(HasPrefix(web["web"]["url"].get<std::string>(), "http://127.0.0.1:"));
  EXPECT_TRUE(eng_->WebServices->Status(web["instanceId"]).has_value());

  // The remote website: its view configuration, opened once per launch.
  json priv = launch("com.example.private");
  // The whole object is compared, so the answer holds the address and the storage and nothing
  // more. The profile and the data folder go to the opener's configuration and stay out of the
  // answer.
  EXPECT_EQ(priv["remoteWeb"], json({{"url", "https://private.example.com/"}, {"storage", "ephemeral"}}));
  std::lock_guard lock(mu_);
  // Of the four apps, the page and the web app open no view. The website was launched in the loop
  // and the private one after it, which fixes their places in opened_.
  ASSERT_EQ(opened_.size(), 2u);
  const auto& cfg = opened_[0];
  EXPECT_EQ(cfg.AppID, "com.example.site");
  EXPECT_EQ(cfg.Name, "App com.example.site");
  EXPECT_EQ(cfg.URL, "https://site.example.com/start?x=1");
  EXPECT_EQ(cfg.AllowedOrigins, (std::vector<std::string>{"https://site.example.com", "https://login.example.com"}));
  // This manifest names no storage, so "persistent" is the default; the private site asks for
  // "ephemeral" and gets it.
  EXPECT_EQ(cfg.Storage, "persistent");
  EXPECT_EQ(cfg.ProfileID, webapps::remote::remoteweb::ProfileID(eng_->BaseDir, "com.example.site"));
  EXPECT_EQ(cfg.DataDir, eng_->BaseDir + "/remote_web/com.example.site");
  EXPECT_EQ(cfg.Locale, app_->currentLocale());
  EXPECT_FALSE(cfg.Authorization);
  EXPECT_EQ(opened_[1].InstanceID, priv["instanceId"]);
  EXPECT_EQ(opened_[1].Storage, "ephemeral");
}

TEST_F(AppsTest, RefusedLaunchesLeaveNothingBehind) {
  installPage("com.example.page");
  // An unknown app: the package manager's own error.
  auto unknown = eng_->Packages->Load("com.example.none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(callError("AppsLaunch", json::array({"com.example.none"})), unknown.error().text());

  // The entry swapped for a link out of the folder, then for a FIFO: refused at once.
  WriteFileOrDie(tmp_.Sub("outside.html"), "<p>outside</p>");
  const std::string entry = appDir("com.example.page") + "/index.html";
  ASSERT_EQ(::unlink(entry.c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Sub("outside.html").c_str(), entry.c_str()), 0);
  EXPECT_EQ(callError("AppsLaunch", json::array({"com.example.page"})), kAssetEscapesAppDir);
  ASSERT_EQ(::unlink(entry.c_str()), 0);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here. The
  // launch runs on another thread so that such a wait shows up as a failed expectation.
  auto fifo = std::async(std::launch::async, [&] { return callError("AppsLaunch", json::array({"com.example.page"})); });
  ASSERT_EQ(fifo.wait_for(60s), std::future_status::ready) << "the launch waits on the FIFO";
  EXPECT_NE(fifo.get().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(app_->liveLaunchesOf("com.example.page").empty());

  // A remote website whose view does not open: the opener's error, no record.
  installRemote("com.example.site", {{"url", "https://site.example.com/"}});
  // A second App on the same base folder with no remote-web hooks, so its launch reaches the real
  // opener, which refuses outside the desktop program.
  AppOptions plain;
  plain.engine_factory = realEngineAt(base());
  auto other = NewApp("", {}, std::move(plain));
  auto refused = other->AppsLaunch("com.example.site");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), webapps::remote::kRemoteNotInDesktop);
  EXPECT_TRUE(other->liveLaunchesOf("com.example.site").empty());
  // This App belongs to the test and not to the fixture, so it is shut down here.
  other->shutdown();
}

// The interface's remote-web operations act only on live remote-web launches: a placement
// reaches the view checked and clipped, "focus" opens the stored configuration again, and an
// action that outlives its launch takes back the view it may have reopened.
TEST_F(AppsTest, RemoteWebOperationsActOnLiveLaunchesOnly) {
  installPage("com.example.page");
  installRemote("com.example.site", {{"url", "https://site.example.com/"}});
  const std::string page = launch("com.example.page")["instanceId"];
  const std::string site = launch("com.example.site")["instanceId"];
  const json place = {{"x", -20}, {"y", 10}, {"width", 300}, {"height", 200}, {"viewportWidth", 1000},
                      {"viewportHeight", 800}, {"visible", true}, {"active", true}, {"revision", 3}};

  // Not a remote-web launch, or no launch at all: refused, nothing sent.
  for (const std::string& id : {page, std::string("app-instance-none")}) {
    EXPECT_EQ(callError("AppsRemoteWebStatus", json::array({id})), "远程网站应用实例已关闭");
    EXPECT_EQ(callError("AppsRemoteWebSetViewport", json::array({id, place})), "远程网站应用实例已关闭");
    EXPECT_EQ(callError("AppsRemoteWebAction", json::array({id, "reload"})), "远程网站应用实例已关闭");
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(presented_.empty() && asked_.empty() && acted_.empty());
  }

  // A live launch: status, the clipped placement, actions; bad ones refused before the view.
  auto status = call("AppsRemoteWebStatus", json::array({site}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["state"], "ready");
  EXPECT_EQ((*status)["instanceId"], site);
  ASSERT_TRUE(call("AppsRemoteWebSetViewport", json::array({site, place})));
  json zero = place;
  // Changes one field of a placement that was just accepted, so the refusal can come from the
  // revision alone.
  zero["revision"] = 0;
  EXPECT_EQ(callError("AppsRemoteWebSetViewport", json::array({site, zero})), "无效的网站视图更新序号");
  EXPECT_EQ(callError("AppsRemoteWebAction", json::array({site, "print"})), "不支持的远程网站操作");
  ASSERT_TRUE(call("AppsRemoteWebAction", json::array({site, "clear-data"})));
  {
    std::lock_guard lock(mu_);
    // One entry means the placement with revision 0 was turned back before the view. The
    // comparison of acted_ below shows the same for "print", which is missing from it.
    ASSERT_EQ(presented_.size(), 1u);
    // The placement runs from -20 to 280 (-20 + 300). Cut at the left edge it starts at 0 and is
    // 280 wide. Its right edge lies well inside the viewport width of 1000, so nothing is taken
    // off there.
    EXPECT_EQ(presented_[0].second.X, 0);
    EXPECT_EQ(presented_[0].second.Width, 280);
    EXPECT_TRUE(presented_[0].second.Visible);
    EXPECT_EQ(acted_, (std::vector<std::pair<std::string, std::string>>{{site, "clear-data"}}));
  }

  // "focus" opens the stored configuration again (the view focuses an open one).
  ASSERT_TRUE(call("AppsRemoteWebAction", json::array({site, "focus"})));
  {
    std::lock_guard lock(mu_);
    // The first opening is the launch's and the second is the one "focus" made. Equal address and
    // profile show that the configuration kept with the launch was used again.
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1].InstanceID, site);
    EXPECT_EQ(opened_[1].URL, opened_[0].URL);
    EXPECT_EQ(opened_[1].ProfileID, opened_[0].ProfileID);
    // Starts the list afresh, so that the final check sees just the closings made from here on.
    closed_.clear();
  }

  // A view whose page went away: Reload and Home open it again; other actions are refused.
  {
    std::lock_guard lock(mu_);
    actionRefusal_ = "网站视图已关闭，请重新打开";
  }
  EXPECT_EQ(callError("AppsRemoteWebAction", json::array({site, "back"})), "网站视图已关闭，请重新打开");
  for (const char* action : {"reload", "home"}) {
    ASSERT_TRUE(call("AppsRemoteWebAction", json::array({site, action}))) << action;
  }
  {
    std::lock_guard lock(mu_);
    // Four openings: the launch, "focus", "reload" and "home". The refused "back" added none.
    ASSERT_EQ(opened_.size(), 4u);
    EXPECT_EQ(opened_[3].InstanceID, site);
    EXPECT_EQ(opened_[3].URL, opened_[0].URL);
    // Cleared so that the next "reload" succeeds at the view, and its refusal can come from
    // nothing but the closed launch.
    actionRefusal_.clear();
  }

  // The launch closes while an action runs: the view is closed again and the action refused.
  {
    std::lock_guard lock(mu_);
    // Runs inside the view's action, after the App has found the launch live and before it hears
    // the result. AppsClose makes the first entry in closed_; the action then finds the launch
    // gone and makes the second.
    actionHook_ = [&] { EXPECT_TRUE(app_->AppsClose(site).has_value()); };
  }
  EXPECT_EQ(callError("AppsRemoteWebAction", json::array({site, "reload"})), "远程网站应用实例已关闭");
  std::lock_guard lock(mu_);
  EXPECT_EQ(closed_, (std::vector<std::string>{site, site}));  // by AppsClose, then by the action
  // The hook refers to the local id of the site, so it is dropped before that string goes out of
  // scope.
  actionHook_ = nullptr;
}

// A protected site's views sign in with the application's context and a ticket callback (the
// manifest admits "quarnel" only, so no other spelling reaches a launch).
TEST_F(AppsTest, ProtectedSitesCarryTheirSignIn) {
  installRemote("com.example.protected", {{"url", "https://site.example.com/"}, {"authorization", "quarnel"}});
  installRemote("com.example.open", {{"url", "https://site.example.com/"}});
  launch("com.example.protected");
  launch("com.example.open");
  std::lock_guard lock(mu_);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_TRUE(opened_[0].Authorization);
  EXPECT_TRUE(static_cast<bool>(opened_[0].Authorize));
  // True for a token that is tied to a stop source, where a default-made one answers false. The
  // sign-in can therefore be told to stop.
  EXPECT_TRUE(opened_[0].Context.stop_possible());
  EXPECT_FALSE(opened_[0].InitialRequest.has_value());
  EXPECT_FALSE(opened_[1].Authorization);
  EXPECT_FALSE(static_cast<bool>(opened_[1].Authorize));
}

TEST_F(AppsTest, ShutdownClosesEveryRemoteView) {
  installRemote("com.example.site", {{"url", "https://site.example.com/"}});
  installRemote("com.example.other", {{"url", "https://other.example.com/"}, {"storage", "ephemeral"}});
  const std::string a = launch("com.example.site")["instanceId"];
  const std::string b = launch("com.example.other")["instanceId"];
  app_->shutdown();
  std::lock_guard lock(mu_);
  std::vector<std::string> closed = closed_;
  // The order in which shutdown closes the views is not part of the test, so both lists are
  // sorted. Comparing whole lists also catches a view that is closed twice or not at all.
  std::sort(closed.begin(), closed.end());
  std::vector<std::string> want = {a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(closed, want);
}

// Two launches are parked with their parts already open, the app is shut down around them, and
// then they are let go. Each must answer the shutdown error and take back what it opened: the web
// app its sessions and instance, the website its view.
TEST_F(AppsTest, ALaunchRacingShutdownClosesWhatItOpened) {
  REQUIRE_COMPONENT(webComponentsMissing());
  installWeb("com.example.web");
  installRemote("com.example.site", {{"url", "https://site.example.com/"}});
  {
    std::lock_guard lock(mu_);
    // Set before either launch starts; a launch that passed the hook earlier would complete and
    // leave nothing to race.
    holdLaunches_ = true;
  }
  auto web = std::async(std::launch::async, [&] { return call("AppsLaunch", json::array({"com.example.web"})); });
  auto site = std::async(std::launch::async, [&] { return call("AppsLaunch", json::array({"com.example.site"})); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 120s, [&] { return held_.size() == 2; })) << "the launches never opened their sessions";
  }
  std::string webInstance, siteInstance, ai, data;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, launch] : held_) {
      if (launch.AppID == "com.example.web") {
        webInstance = id;
        ai = launch.BridgeSessionID;
        data = launch.DataSessionID;
      } else {
        siteInstance = id;
      }
    }
  }
  // Shows that the parts exist before the shutdown. Without this the checks at the end would also
  // pass for launches that never opened anything.
  ASSERT_TRUE(eng_->WebServices->Status(webInstance).has_value());
  ASSERT_TRUE(aiSessionOpen(ai));
  ASSERT_TRUE(dataSessionOpen(data));

  app_->shutdown();
  {
    std::lock_guard lock(mu_);
    // The hold is lifted after shutdown has returned, so both launches go on in an app that is
    // already shut down.
    holdLaunches_ = false;
    cv_.notify_all();
  }
  for (auto* f : {&web, &site}) {
    auto r = f->get();
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().text(), kAppShuttingDown);
  }
  EXPECT_FALSE(app_->liveLaunch(webInstance));
  EXPECT_FALSE(app_->liveLaunch(siteInstance));
  EXPECT_FALSE(aiSessionOpen(ai));
  EXPECT_FALSE(dataSessionOpen(data));
  auto left = eng_->WebServices->Status(webInstance);
  EXPECT_FALSE(left.has_value()) << "still there: " << left->status << " " << left->error;
  std::lock_guard lock(mu_);
  // Searches for the id and does not count, because the test leaves open how often the view is
  // closed.
  EXPECT_NE(std::find(closed_.begin(), closed_.end(), siteInstance), closed_.end()) << closed_.size();
}

// The web-app service runs one instance of an app at a time, so the launch that stays open is
// another app's.
TEST_F(AppsTest, ClosingOneLaunchEndsItsPartsAndTheAppsJobs) {
  REQUIRE_COMPONENT(webComponentsMissing());
  installWeb("com.example.web");
  installWeb("com.example.web2");
  json first = launch("com.example.web");
  json second = launch("com.example.web2");
  EXPECT_EQ(callError("AppsLaunch", json::array({"com.example.web"})), "该 Web 应用已在运行，请先关闭已有实例");
  // The refused second launch left no record of its own and did not disturb the running one.
  EXPECT_EQ(app_->liveLaunchesOf("com.example.web").size(), 1u);
  const std::string one = first["instanceId"], two = second["instanceId"];
  auto [job, jobID] = startJob("com.example.web");
  ASSERT_FALSE(jobID.empty());
  // Started while the first app's job is running, so the close below has another app's job that it
  // must leave alone.
  auto [otherJob, otherJobID] = startJob("com.example.web2");
  ASSERT_FALSE(otherJobID.empty());

  // The spaces around the id check that it is trimmed before the lookup.
  ASSERT_TRUE(call("AppsClose", json::array({" " + one + " "})));
  // The script would sleep for 300 seconds, so this returns early because the close cancelled the
  // job. A cancelled job is still a successful call, with the outcome in "status".
  auto ended = job.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ((*ended)["status"], "cancelled");
  EXPECT_FALSE(aiSessionOpen(first["bridgeSessionId"]));
  EXPECT_FALSE(dataSessionOpen(first["dataSessionId"]));
  EXPECT_FALSE(eng_->WebServices->Status(one).has_value());
  EXPECT_FALSE(app_->liveLaunch(one));
  // The other launch stays as it was.
  EXPECT_TRUE(app_->liveLaunch(two));
  EXPECT_TRUE(aiSessionOpen(second["bridgeSessionId"]));
  EXPECT_TRUE(eng_->WebServices->Status(two).has_value());
  EXPECT_TRUE(app_->liveLaunchesOf("com.example.web").empty());
  // A wait of zero only asks whether the call has finished; timeout means the job is still
  // running.
  EXPECT_EQ(otherJob.wait_for(0s), std::future_status::timeout) << "another app's job ended";

  // A second close of the id, an unknown id and a blank id: nothing left to fail.
  EXPECT_TRUE(call("AppsClose", json::array({one})));
  EXPECT_TRUE(call("AppsClose", json::array({"app-instance-unknown"})));
  EXPECT_TRUE(call("AppsClose", json::array({"  "})));
  EXPECT_TRUE(app_->liveLaunch(two));
  // A closed web app launches again.
  json again = launch("com.example.web");
  EXPECT_TRUE(again.contains("web"));
  // Ends the second job too. Its future would otherwise wait for the sleeping script when the test
  // leaves.
  ASSERT_TRUE(call("AppsClose", json::array({two})));
  auto otherEnded = otherJob.get();
  ASSERT_TRUE(otherEnded);
  EXPECT_EQ((*otherEnded)["status"], "cancelled");
}

TEST_F(AppsTest, ClosingAPageLaunchRevokesItsAssetsAndCancelsJobsOfEveryLaunch) {
  installPage("demo");
  // The id begins with "demo", so a match on a prefix instead of the whole id would wrongly close
  // this app's launch below.
  installPage("demo2");
  json a = launch("demo");
  json b = launch("demo");
  json other = launch("demo2");
  const std::string asset = appAssetLaunchPath("demo", "icon.png", a["instanceId"].get<std::string>());
  auto served = get(asset);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPNG);

  auto [job, jobID] = startJob("demo");
  ASSERT_FALSE(jobID.empty());
  // Closing the other launch of the app also ends the job.
  ASSERT_TRUE(call("AppsClose", json::array({b["instanceId"]})));
  auto ended = job.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ((*ended)["status"], "cancelled");
  // The other launch of the app stays, with its sessions and its asset grant.
  EXPECT_TRUE(app_->liveLaunch(a["instanceId"].get<std::string>()));
  EXPECT_TRUE(aiSessionOpen(a["bridgeSessionId"]));
  EXPECT_FALSE(aiSessionOpen(b["bridgeSessionId"]));
  EXPECT_EQ(get(asset).status, 200);
  // The address differs from the served one in the instance id alone, so the 403 comes from the
  // closed launch and not from the file.
  EXPECT_EQ(get(appAssetLaunchPath("demo", "icon.png", b["instanceId"].get<std::string>())).status, 403);

  ASSERT_TRUE(call("AppsClose", json::array({a["instanceId"]})));
  EXPECT_EQ(get(asset).status, 403);
  EXPECT_FALSE(aiSessionOpen(a["bridgeSessionId"]));

  // closeAppLaunches(" demo ") ends the launches of "demo" alone.
  json c = launch("demo");
  app_->closeAppLaunches(" demo ");
  EXPECT_TRUE(app_->liveLaunchesOf("demo").empty());
  EXPECT_EQ(app_->liveLaunchesOf("demo2"), std::vector<std::string>{other["instanceId"].get<std::string>()});
  EXPECT_EQ(get(appAssetLaunchPath("demo", "icon.png", c["instanceId"].get<std::string>())).status, 403);
  EXPECT_EQ(get(appAssetLaunchPath("demo2", "icon.png", other["instanceId"].get<std::string>())).status, 200);
}

TEST_F(AppsTest, AssetAddressesCarryTheAppsCapabilityUntilItsLaunchesClose) {
  // The folder gets no app.json, so these calls work from the files alone. The spaces in the app
  // id and the file name show that each path segment is percent-encoded, as in "a%20b" and
  // "y%20z.png".
  WriteFileOrDie(appDir("a b") + "/x/y z.png", kPNG);
  WriteFileOrDie(appDir("a b") + "/big.bin", std::string(65, 'x'));
  WriteFileOrDie(tmp_.Sub("secret.png"), kPNG);
  // The link's name is harmless and its target is a readable image, so a refusal must come from
  // where the link leads.
  ASSERT_EQ(::symlink(tmp_.Sub("secret.png").c_str(), (appDir("a b") + "/out.png").c_str()), 0);

  auto url = call("AppsAssetURL", json::array({"a b", "x/y z.png"}));
  ASSERT_TRUE(url) << url.error().text();
  const std::string path = *url;
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(^/__quarnel_app_asset/a%20b/asset-[0-9a-f]{32}/x/y%20z\.png$)")))
      << path;
  // One capability per app, the same for every asset of it.
  auto again = call("AppsAssetURL", json::array({"a b", "./x/y z.png"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, path);
  auto fetched = get(path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, kPNG);

  const std::pair<json, std::string> refusals[] = {
      {json::array({"a b", "../x"}), "资源路径非法"},
      {json::array({"a b", "  "}), "资源路径不能为空"},
      {json::array({" ", "x/y z.png"}), "appId 不能为空"},
  };
  // Both operations get the same bad arguments and must refuse them with the same text, so neither
  // can skip a check the other makes.
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(callError("AppsAssetURL", args), text) << args.dump();
    EXPECT_EQ(callError("AppsAssetDataURL", args), text) << args.dump();
  }

  auto data = call("AppsAssetDataURL", json::array({"a b", "x/y z.png"}));
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, dataURLForAsset("x/y z.png", kPNG));
  EXPECT_TRUE(HasPrefix(data->get<std::string>(), "data:image/png;base64,"));
  EXPECT_EQ(callError("AppsAssetDataURL", json::array({"a b", "out.png"})), kAssetEscapesAppDir);
  EXPECT_EQ(callError("AppsAssetDataURL", json::array({"a b", "big.bin"})), "文件过大，无法读取为 data URL: big.bin");

  // Closing the app's launches ends the capability; the next address carries a new one.
  app_->closeAppLaunches("a b");
  // The app was never launched: the capability came from asking for an address. Closing its
  // launches still ends it, which the 403 shows.
  EXPECT_EQ(get(path).status, 403);
  auto fresh = call("AppsAssetURL", json::array({"a b", "x/y z.png"}));
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, path);
  EXPECT_EQ(get(*fresh).status, 200);
}

TEST_F(AppsTest, ListingIsThePackageManagers) {
  installPage("com.example.page");
  installRemote("com.example.site", {{"url", "https://site.example.com/"}});
  auto listed = call("AppsList");
  ASSERT_TRUE(listed) << listed.error().text();
  auto direct = eng_->Packages->List();
  ASSERT_TRUE(direct);
  ASSERT_EQ(listed->size(), direct->size());
  // Compared by position, so the operation must keep the package manager's order.
  for (size_t i = 0; i < direct->size(); ++i) EXPECT_EQ((*listed)[i]["appId"], (*direct)[i].appId);
  // Two empty lists would also be equal; the fixed count makes sure that both apps were really
  // listed.
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace quarnel::app
