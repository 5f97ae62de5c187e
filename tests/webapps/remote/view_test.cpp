// Remote web views through their entry points, against real headless Chromium and an HTTPS
// fixture site on loopback.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/image.h"
#include "base/strings.h"
#include "testlib/headless_chromium.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"
#include "webapps/automation/mdac_fill.h"
#include "webapps/automation/mdac_registration.h"
#include "webapps/automation/prefill_fill.h"
#include "webapps/remote/native.h"
#include "webapps/remote/view_support.h"

namespace quarnel::webapps::remote {
namespace {

// Where the controller makes an ephemeral browser's private profile folder (under TMPDIR).
std::string EphemeralProfilePrefix() { return (std::filesystem::temp_directory_path() / "quarnel-remote-web-").string(); }

// The private profile folder of the ephemeral browser this test process started (a child of
// it), or "" while none runs.
std::string OwnEphemeralProfile() {
  std::string profile;
  for (pid_t p : testing::BrowserProcessesUsing(EphemeralProfilePrefix())) {
    std::string stat = quarnel::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != ::getpid()) continue;
    std::string cmdline = quarnel::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/cmdline");
    size_t at = cmdline.find("--user-data-dir=");
    // Chromium may rewrite its command line as one space-separated text: the folder (which
    // holds no space) ends at the first NUL or space.
    if (at != std::string::npos) profile = cmdline.substr(at + 16, cmdline.find_first_of(std::string_view("\0 ", 2), at) - at - 16);
  }
  return profile;
}

using namespace std::chrono_literals;
using testing::Page;
using testing::RemoteSite;
using testing::ScriptedHost;

constexpr const char* kProfile = "6f1c2a7e-3b4d-4c5e-8f90-1a2b3c4d5e6f";

json StatusOf(const std::string& id) {
  auto text = QNRemoteStatus(id);
  if (!text) return json();
  auto parsed = ParseJSON(*text);
  return parsed ? *parsed : json();
}

// Polls the status until `pred` holds (generous deadline for a loaded machine).
json WaitStatus(const std::string& id, const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json last;
  while (std::chrono::steady_clock::now() < until) {
    last = StatusOf(id);
    if (!last.is_null() && pred(last)) return last;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "status of " << id << " never matched; last: " << last.dump();
  return last;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool Requested(const RemoteSite& site, const std::string& path) {
  for (const auto& r : site.Requests()) {
    if (r.value("path", "") == path) return true;
  }
  return false;
}

class RemoteViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    std::string error;
    site_ = std::make_unique<RemoteSite>(dir_.Sub("site"), error);
    ASSERT_TRUE(error.empty()) << error;
    host_ = std::make_shared<ScriptedHost>();
    ASSERT_TRUE(StartRemoteViews(host_).has_value());
    started_ = true;
  }
  void TearDown() override {
    if (started_) StopRemoteViews();
  }

  json Config(const std::string& id, const std::string& path, const std::string& storage = "persistent") {
    return {{"instanceId", id},
            {"appId", "app.test"},
            {"name", "Test App"},
            {"url", site_->URL(path)},
            {"allowedOrigins", json::array({site_->Origin()})},
            {"storage", storage},
            {"profileId", kProfile},
            {"dataDir", DataDir()},
            {"locale", "zh-CN"}};
  }
  std::string DataDir() const { return dir_.Sub("remote_web/app.test"); }
  static std::optional<std::string> Open(const json& config) { return QNRemoteOpen(EncodeJSON(config, -1)); }
  static std::optional<std::string> Present(const std::string& id, double w, double h, bool visible, bool active,
                                            uint64_t revision) {
    json vp = {{"x", 0},          {"y", 0},           {"width", w},       {"height", h},
               {"viewportWidth", 1280}, {"viewportHeight", 800}, {"visible", visible}, {"active", active},
               {"revision", revision}};
    return QNRemotePresent(id, EncodeJSON(vp, -1));
  }

  quarnel::testing::TempDir dir_;
  std::unique_ptr<RemoteSite> site_;
  std::shared_ptr<ScriptedHost> host_;
  bool started_ = false;
};

// The road of a record: it loads, shows frames of its placement, refuses an undeclared link,
// saves a download where the user says, reaches no port, and leaves nothing running.
TEST_F(RemoteViewTest, OpenPlaceNavigateDownloadAndClose) {
  const std::string clickOut =
      "<script>addEventListener('load', () => setTimeout(() => document.getElementById('a').click(), 200));</script>";
  site_->SetRoutes({
      {"/start", {{"type", "text/html"},
                  {"body", Page("Start Page", "<div style='height:2000px;background:linear-gradient(red,blue)'></div>")}}},
      {"/clicker", {{"type", "text/html"},
                    {"body", Page("Clicker", "<a id=a href='" + site_->OtherURL("/elsewhere") + "'>out</a>" + clickOut)}}},
      {"/elsewhere", {{"type", "text/html"}, {"body", Page("Elsewhere", "")}}},
      {"/dl", {{"type", "text/html"}, {"body", Page("Downloads", "<a id=a href='/files/report'>get</a>" + clickOut)}}},
      {"/files/report", {{"type", "application/zip"},
                         {"body", "PK-report-bytes"},
                         {"headers", {{"Content-Disposition", "attachment; filename=\"a/b/report.zip\""}}}}},
  });

  ASSERT_EQ(Open(Config("one", "/start")), std::nullopt);
  json first = StatusOf("one");
  EXPECT_EQ(first.value("instanceId", ""), "one");
  EXPECT_TRUE(first.value("state", "") == "loading" || first.value("state", "") == "ready") << first.dump();
  json ready = WaitStatus(
      "one", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Start Page"; });
  EXPECT_EQ(ready.value("title", ""), "Start Page");
  EXPECT_EQ(ready.value("url", ""), site_->URL("/start"));
  EXPECT_EQ(ready.value("documentId", 0), 1);
  EXPECT_FALSE(ready.value("visible", true));

  // A visible 640x400 placement streams frames of that size.
  std::mutex framesMu;
  std::vector<std::pair<int, int>> sizes;
  const int token = QNRemoteSubscribeFrames("one", [&](const RemoteFrame& f) {
    auto header = image::ProbeHeader(f.jpeg);
    std::lock_guard lock(framesMu);
    sizes.emplace_back(header.width, header.height);
  });
  ASSERT_NE(token, 0);
  ASSERT_EQ(Present("one", 640, 400, true, true, 1), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(framesMu);
    for (auto& s : sizes) {
      if (s == std::pair{640, 400}) return true;
    }
    return false;
  })) << "no 640x400 frame";
  EXPECT_TRUE(StatusOf("one").value("visible", false));
  QNRemoteUnsubscribeFrames(token);

  // No browser process listens anywhere, and no port file is written.
  auto tree = testing::BrowserTreeUsing(DataDir());
  EXPECT_FALSE(tree.empty());
  EXPECT_TRUE(testing::ListeningAmong(tree).empty());
  struct stat st;
  EXPECT_NE(::stat((DataDir() + "/DevToolsActivePort").c_str(), &st), 0);

  // An undeclared link: refused with the declared-origin text, the document kept.
  ASSERT_EQ(Open(Config("two", "/clicker")), std::nullopt);
  json failed = WaitStatus("two", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(failed.value("error", ""), "此导航域名未在应用中声明，可通过浏览器访问。");
  EXPECT_EQ(failed.value("documentId", 0), 1);
  EXPECT_EQ(failed.value("url", ""), site_->URL("/clicker"));
  bool elsewhereAsked = false;
  for (const auto& r : site_->Requests()) elsewhereAsked |= r.value("path", "") == "/elsewhere";
  EXPECT_FALSE(elsewhereAsked);

  // A download goes where the user puts it, preset to a name without folders.
  const std::string saved = dir_.Sub("saved-report.zip");
  host_->SetSaveAnswer(saved);
  ASSERT_EQ(Open(Config("three", "/dl")), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return quarnel::testing::ReadFileOrEmpty(saved) == "PK-report-bytes"; }))
      << "the download never arrived";
  auto names = host_->SaveNames();
  ASSERT_EQ(names.size(), 1u);
  // The site's own "a/b/report.zip" (the browser would flatten it into "a_b_report.zip").
  EXPECT_EQ(names[0], "report.zip");
  EXPECT_NE(StatusOf("three").value("state", ""), "failed");

  // Closing every record leaves no browser process.
  QNRemoteClose("one");
  QNRemoteClose("two");
  QNRemoteClose("three");
  EXPECT_EQ(QNRemoteStatus("one"), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return testing::BrowserTreeUsing(DataDir()).empty(); }, 30s))
      << "browser processes left behind";
}

// The colour of the pixel at (x, y) of a frame; "" when the frame does not decode.
std::string ColourAt(const RemoteFrame& f, int x, int y) {
  auto img = image::Decode(f.jpeg);
  if (!img || x >= img->width || y >= img->height) return "";
  const uint8_t* p = &img->rgba[(static_cast<size_t>(y) * img->width + x) * 4];
  if (p[0] > 180 && p[1] < 80 && p[2] < 80) return "red";
  if (p[0] < 80 && p[1] < 120 && p[2] > 180) return "blue";
  if (p[0] < 80 && p[1] > 130 && p[2] < 100) return "green";
  return "other";
}

// Each page a view goes to is pictured, though it draws once and never again: after a click
// on a link (to its own site and to another, whose page runs in another renderer), after
// "back", "forward" and "home", the subscriber gets a frame of the new page, and a subscriber
// that comes later gets it at once.
TEST_F(RemoteViewTest, EveryNewPageIsPicturedThoughItNeverRepaints) {
  const std::string still = "<style>body{margin:0}</style><a id=a href='{}' style='display:block;width:100%;height:300px;background:{}'></a>";
  auto page = [&](const std::string& title, const std::string& href, const std::string& colour) {
    std::string body = still;
    body.replace(body.find("{}"), 2, href);
    body.replace(body.find("{}"), 2, colour);
    return Page(title, body);
  };
  site_->SetRoutes({
      {"/red", {{"type", "text/html"}, {"body", page("Red", "/blue", "#d02020")}}},
      {"/blue", {{"type", "text/html"}, {"body", page("Blue", site_->OtherURL("/other"), "#2040d0")}}},
      {"/other", {{"type", "text/html"}, {"body", page("Other", "/red", "#20a040")}}},
  });
  // The other site's page runs in a renderer of its own.
  json config = Config("still", "/red", "ephemeral");
  config["allowedOrigins"].push_back(site_->OtherURL(""));
  ASSERT_EQ(Open(config), std::nullopt);
  WaitStatus("still", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Red"; });

  std::mutex mu;
  std::string shown;  // the colour of the newest frame
  const int token = QNRemoteSubscribeFrames("still", [&](const RemoteFrame& f) {
    std::string colour = ColourAt(f, 20, 20);
    std::lock_guard lock(mu);
    shown = colour;
  });
  ASSERT_NE(token, 0);
  auto pictured = [&](const std::string& colour) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      return shown == colour;
    });
  };
  ASSERT_EQ(Present("still", 400, 300, true, true, 1), std::nullopt);
  ASSERT_TRUE(pictured("red")) << "the first page was never pictured";

  const json down = {{"type", "mouse"}, {"action", "down"}, {"x", 100}, {"y", 100}, {"button", "left"}, {"clickCount", 1}};
  json up = down;
  up["action"] = "up";
  struct Step {
    const char* name;
    std::function<void()> go;
    const char* title;
    const char* colour;
  };
  const std::vector<Step> steps = {
      {"a link clicked", [&] { ASSERT_EQ(QNRemoteInput("still", EncodeJSON(down, -1)), std::nullopt);
                               ASSERT_EQ(QNRemoteInput("still", EncodeJSON(up, -1)), std::nullopt); },
       "Blue", "blue"},
      {"back", [&] { ASSERT_EQ(QNRemoteAction("still", "back"), std::nullopt); }, "Red", "red"},
      {"forward", [&] { ASSERT_EQ(QNRemoteAction("still", "forward"), std::nullopt); }, "Blue", "blue"},
      {"a link to another site", [&] { ASSERT_EQ(QNRemoteInput("still", EncodeJSON(down, -1)), std::nullopt);
                                       ASSERT_EQ(QNRemoteInput("still", EncodeJSON(up, -1)), std::nullopt); },
       "Other", "green"},
      {"home", [&] { ASSERT_EQ(QNRemoteAction("still", "home"), std::nullopt); }, "Red", "red"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.go();
    WaitStatus("still", [&](const json& s) {
      return s.value("state", "") == "ready" && s.value("title", "") == step.title;
    });
    EXPECT_TRUE(pictured(step.colour)) << "the new page was never pictured";
  }
  QNRemoteUnsubscribeFrames(token);

  // A subscriber that comes now gets the page as it is, though it does not change.
  std::promise<std::string> later;
  std::once_flag once;
  const int second = QNRemoteSubscribeFrames("still", [&](const RemoteFrame& f) {
    std::call_once(once, [&] { later.set_value(ColourAt(f, 20, 20)); });
  });
  auto first = later.get_future();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), "red");
  QNRemoteUnsubscribeFrames(second);
  QNRemoteClose("still");
}

// The registry and the placement rules: focus-only reopening, revisions kept per view (every
// view shown by its own placements, as the interface shows every launch panel at once),
// closed views and their texts, and a call made on the controller thread.
TEST_F(RemoteViewTest, RegistryAndPlacement) {
  site_->SetRoutes({
      {"/a", {{"type", "text/html"}, {"body", Page("Page A", "<p>a</p>")}}},
      {"/b", {{"type", "text/html"}, {"body", Page("Page B", "<p>b</p>")}}},
      // A page that closes its own window, which the browser allows while the window's history
      // holds this page alone. When the view's blank start page was committed first, the view
      // cuts it from the history once this page has committed: the page waits for that, then
      // reports its history length and closes.
      {"/bye", {{"type", "text/html"},
                {"body", Page("Bye", "<script>addEventListener('load', () => { const t = setInterval(() => {"
                                     " if (history.length !== 1) return; clearInterval(t);"
                                     " fetch('/history?' + history.length).finally(() => window.close()); }, 20); });"
                                     "</script>")}}},
  });
  // Refused opens register nothing.
  host_->SetShell(false);
  EXPECT_EQ(Open(Config("A", "/a", "ephemeral")), std::string(kRemoteShellNotReady));
  host_->SetShell(true);
  json badProfile = Config("A", "/a", "ephemeral");
  badProfile["profileId"] = "not-a-uuid";
  EXPECT_EQ(Open(badProfile), std::string(kRemoteBadProfile));
  EXPECT_EQ(QNRemoteStatus("A"), std::nullopt);

  ASSERT_EQ(Open(Config("A", "/a", "ephemeral")), std::nullopt);
  ASSERT_EQ(Open(Config("B", "/b", "ephemeral")), std::nullopt);
  auto ready = [](const json& s) { return s.value("state", "") == "ready"; };
  WaitStatus("A", ready);
  WaitStatus("B", ready);
  // An open record is only focused by a second open.
  EXPECT_EQ(Open(Config("A", "/b", "ephemeral")), std::nullopt);
  EXPECT_EQ(StatusOf("A").value("url", ""), site_->URL("/a"));
  EXPECT_EQ(StatusOf("A").value("documentId", 0), 1);

  auto visible = [](const std::string& id) { return StatusOf(id).value("visible", false); };
  struct Step {
    const char* id;
    bool active;
    uint64_t revision;
    bool aVisible, bVisible;
  };
  const Step steps[] = {
      {"A", true, 10, true, false},   // A shown
      {"B", true, 11, true, true},    // B too: A stays shown
      {"A", true, 9, true, true},     // stale for A
      {"A", false, 12, false, true},  // A leaves the front: hidden, B stays
      {"A", true, 12, false, true},   // the same revision changes nothing
      {"A", true, 13, true, true},    // A again
      {"B", false, 14, true, false},  // B hidden
      {"B", true, 12, true, false},   // stale for B, whatever A had
      {"B", true, 15, true, true},    // shown
  };
  for (const auto& st : steps) {
    ASSERT_EQ(Present(st.id, 400, 300, true, st.active, st.revision), std::nullopt) << st.revision;
    EXPECT_EQ(visible("A"), st.aVisible) << "after revision " << st.revision << " of " << st.id;
    EXPECT_EQ(visible("B"), st.bVisible) << "after revision " << st.revision << " of " << st.id;
  }
  // A placement with no room hides the view.
  ASSERT_EQ(Present("B", 0, 300, true, true, 16), std::nullopt);
  EXPECT_FALSE(visible("B"));

  // A call on the controller thread completes inline (here from a frame sink).
  ASSERT_EQ(Present("B", 400, 300, true, true, 17), std::nullopt);
  std::promise<std::string> inside;
  auto got = inside.get_future();
  std::atomic<bool> once{false};
  const int token = QNRemoteSubscribeFrames("B", [&](const RemoteFrame&) {
    if (once.exchange(true)) return;
    EXPECT_TRUE(OnRemoteViewThread());
    inside.set_value(QNRemoteStatus("B").value_or(""));
  });
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_NE(got.get().find("\"instanceId\":\"B\""), std::string::npos);
  QNRemoteUnsubscribeFrames(token);

  // Unknown and closed views.
  EXPECT_EQ(QNRemoteAction("nobody", "reload"), std::string(kRemoteViewClosedReopen));
  EXPECT_EQ(Present("nobody", 400, 300, true, true, 99), std::string(kRemoteViewClosed));
  EXPECT_EQ(Present("nobody", 400, 300, false, false, 99), std::nullopt);
  EXPECT_EQ(QNRemoteAuthorize("nobody", R"({"url":"https://x.test/","ticket":"t","expiresAt":""})"),
            std::string(kRemoteAuthClosed));
  QNRemoteClose("nobody");

  // A page that closes itself closes its record, which still reports a full status.
  ASSERT_EQ(Open(Config("C", "/bye", "ephemeral")), std::nullopt);
  json closed = WaitStatus("C", [](const json& s) { return s.value("state", "") == "closed"; });
  // The page saw a history of itself alone before closing itself; the view's history never
  // shows the blank start page either (canGoBack below).
  bool ranScript = false;
  for (const auto& r : site_->Requests()) ranScript = ranScript || r.value("path", "") == "/history?1";
  EXPECT_TRUE(ranScript);
  EXPECT_EQ(closed.value("instanceId", ""), "C");
  EXPECT_TRUE(closed.contains("documentId"));
  EXPECT_FALSE(closed.value("canGoBack", true));
  EXPECT_EQ(QNRemoteAction("C", "reload"), std::string(kRemoteViewClosedReopen));
  EXPECT_EQ(Present("C", 400, 300, true, true, 100), std::string(kRemoteViewClosed));
  // Opening it again makes a new record.
  site_->SetRoutes({{"/bye", {{"type", "text/html"}, {"body", Page("Back", "")}}}});
  ASSERT_EQ(Open(Config("C", "/bye", "ephemeral")), std::nullopt);
  EXPECT_EQ(StatusOf("C").value("state", ""), "loading");
  QNRemoteClose("C");
  EXPECT_EQ(QNRemoteStatus("C"), std::nullopt);
  QNRemoteClose("A");
  QNRemoteClose("B");
}

// The page's dialogs go through the host's dialogs on tasks of their own: a page that keeps
// asking never stops the controller, and the answers reach the page.
TEST_F(RemoteViewTest, PageDialogs) {
  site_->SetRoutes({
      {"/alerts", {{"type", "text/html"},
                   {"body", Page("Alerts", "<script>for (let i = 0; i < 100000; i++) alert('loop ' + i);</script>")}}},
      {"/confirm", {{"type", "text/html"}, {"body", Page("x", "<script>document.title = 'c:' + confirm('Proceed?');</script>")}}},
      {"/prompt", {{"type", "text/html"},
                   {"body", Page("x", "<script>document.title = 'p:' + prompt('Name?', 'def');</script>")}}},
  });
  ASSERT_EQ(Open(Config("loop", "/alerts", "ephemeral")), std::nullopt);
  host_->WaitForDialogs(20);
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(QNRemoteStatus("loop").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  QNRemoteClose("loop");

  // The closed page's last alerts may still reach the host: the answers and the checks go by
  // message.
  auto askedWith = [&](const std::string& message) {
    for (const auto& d : host_->WaitForDialogs(0)) {
      if (d.message == message) return d;
    }
    return RemoteMessageDialog{};
  };
  host_->QueueAnswer({"确定", ""}, "Proceed?");
  ASSERT_EQ(Open(Config("confirm", "/confirm", "ephemeral")), std::nullopt);
  WaitStatus("confirm", [](const json& s) { return s.value("title", "") == "c:true"; });
  auto confirm = askedWith("Proceed?");
  EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"确定", "取消"}));
  EXPECT_FALSE(confirm.textField);

  host_->QueueAnswer({"确定", "typed"}, "Name?");
  ASSERT_EQ(Open(Config("prompt", "/prompt", "ephemeral")), std::nullopt);
  WaitStatus("prompt", [](const json& s) { return s.value("title", "") == "p:typed"; });
  auto prompt = askedWith("Name?");
  EXPECT_TRUE(prompt.textField);
  EXPECT_EQ(prompt.defaultText, "def");
  // Cancelled: the page sees no value.
  ASSERT_EQ(QNRemoteAction("prompt", "reload"), std::nullopt);
  WaitStatus("prompt", [](const json& s) { return s.value("title", "") == "p:null"; });
  QNRemoteClose("confirm");
  QNRemoteClose("prompt");
}

// Records of one persistent profile share their cookies; ephemeral records share nothing
// and leave nothing behind.
TEST_F(RemoteViewTest, WebsiteDataByStorage) {
  site_->SetRoutes({
      {"/set", {{"type", "text/html"},
                {"body", Page("Set", "<script>document.cookie = 'k=v; Secure; Max-Age=3600';</script>")}}},
      {"/check", {{"type", "text/html"}, {"body", Page("Check", "")}}},
  });
  auto cookieOfLastCheck = [&] {
    std::string cookie = "<none>";
    for (const auto& r : site_->Requests()) {
      if (r.value("path", "") == "/check") cookie = r["headers"].value("cookie", "");
    }
    return cookie;
  };
  auto ready = [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") != "Test App"; };
  ASSERT_EQ(Open(Config("p1", "/set")), std::nullopt);
  WaitStatus("p1", ready);
  ASSERT_EQ(Open(Config("p2", "/check")), std::nullopt);
  WaitStatus("p2", ready);
  EXPECT_EQ(cookieOfLastCheck(), "k=v");

  ASSERT_EQ(Open(Config("e1", "/set", "ephemeral")), std::nullopt);
  WaitStatus("e1", ready);
  ASSERT_EQ(Open(Config("e2", "/check", "ephemeral")), std::nullopt);
  WaitStatus("e2", ready);
  EXPECT_EQ(cookieOfLastCheck(), "");
  const std::string profile = OwnEphemeralProfile();
  ASSERT_FALSE(profile.empty());
  struct stat st;
  EXPECT_EQ(::stat(profile.c_str(), &st), 0) << profile;
  EXPECT_FALSE(testing::BrowserTreeUsing(profile).empty());
  QNRemoteClose("e1");
  QNRemoteClose("e2");
  EXPECT_TRUE(WaitUntil([&] { return testing::BrowserTreeUsing(profile).empty(); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return ::stat(profile.c_str(), &st) != 0; }, 30s)) << profile << " left behind";
  QNRemoteClose("p1");
  QNRemoteClose("p2");
}

// Stopping the remote views with an ephemeral record still open ends its browser first and
// then removes its private profile: nothing is left in the temporary folder.
TEST_F(RemoteViewTest, StoppingLeavesNoEphemeralProfileBehind) {
  site_->SetRoutes({{"/", {{"type", "text/html"}, {"body", Page("Home", "")}}}});
  ASSERT_EQ(Open(Config("e1", "/", "ephemeral")), std::nullopt);
  WaitStatus("e1", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Home"; });
  const std::string profile = OwnEphemeralProfile();
  ASSERT_FALSE(profile.empty());
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0) << profile;
  StopRemoteViews();
  started_ = false;
  EXPECT_NE(::stat(profile.c_str(), &st), 0) << profile << " left behind";
  EXPECT_TRUE(testing::BrowserTreeUsing(profile).empty());
}

// The sign-in gate: one POST of the ticket, redirects kept within the site, and the entry
// URL as the only good end.
TEST_F(RemoteViewTest, SignInGate) {
  const std::string ticket(43, 'T');
  struct Case {
    const char* name;
    json launch;      // the launch route
    std::string state;
    std::string error;
  };
  const Case cases[] = {
      {"ok", {{"status", 302}, {"location", "/app/entry?x=1#frag"}, {"body", ""}}, "ready", ""},
      {"elsewhere", {{"status", 302}, {"location", site_->OtherURL("/idp")}, {"body", ""}}, "failed",
       kAuthRedirectRejected},
      {"denied", {{"status", 403}, {"body", "no"}, {"type", "text/html"}}, "failed", kAuthDenied},
      {"broken", {{"status", 500}, {"body", "no"}, {"type", "text/html"}}, "failed", kAuthFailed},
      {"query", {{"status", 302}, {"location", "/app/entry?x=1&y=2"}, {"body", ""}}, "failed", kAuthFailed},
      {"again", {{"status", 307}, {"location", "/__qnapp__/launch"}, {"body", ""}}, "failed", kAuthRedirectRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_->SetRoutes({
        {"/__qnapp__/launch", c.launch},
        {"/app/entry", {{"type", "text/html"}, {"body", Page("Entry", "")}}},
        {"/idp", {{"type", "text/html"}, {"body", Page("IdP", "")}}},
    });
    site_->ClearRequests();
    json config = Config(std::string("auth-") + c.name, "/app/entry?x=1", "ephemeral");
    config["authorization"] = true;
    config["initialRequest"] = {{"url", site_->URL("/__qnapp__/launch")}, {"ticket", ticket}, {"expiresAt", ""}};
    ASSERT_EQ(Open(config), std::nullopt);
    const std::string id = config["instanceId"];
    json st = WaitStatus(id, [&](const json& s) {
      return s.value("state", "") == c.state && (c.state != "ready" || s.value("title", "") == "Entry");
    });
    EXPECT_EQ(st.value("error", ""), c.error);
    int posts = 0;
    for (const auto& r : site_->Requests()) {
      if (r.value("method", "") == "POST") {
        ++posts;
        EXPECT_EQ(r.value("body", ""), "ticket=" + ticket);
        EXPECT_EQ(r["headers"].value("content-type", ""), "application/x-www-form-urlencoded");
      }
    }
    EXPECT_EQ(posts, 1);
    // Redirect hops belong to the navigation they continue.
    if (c.state == "ready") {
      EXPECT_EQ(st.value("documentId", 0), 1);
    }
    if (std::string(c.name) == "ok") {
      // "home" afterwards loads the entry plainly.
      ASSERT_EQ(QNRemoteAction(id, "home"), std::nullopt);
      WaitStatus(id, [](const json& s) { return s.value("documentId", 0) == 2 && s.value("state", "") == "ready"; });
      int after = 0;
      for (const auto& r : site_->Requests()) after += r.value("method", "") == "POST";
      EXPECT_EQ(after, 1);
    }
    QNRemoteClose(id);
  }
}

// Clearing website data: a cancelled question changes nothing; a confirmed one on a
// protected site signs out and loads nothing; clearing the cache loads the entry again with
// the cookies kept.
TEST_F(RemoteViewTest, ClearingWebsiteData) {
  site_->SetRoutes({
      {"/set", {{"type", "text/html"},
                {"body", Page("Set", "<script>document.cookie = 'k=v; Secure; Max-Age=3600';</script>")}}},
  });
  json config = Config("clear", "/set");
  config["authorization"] = false;
  ASSERT_EQ(Open(config), std::nullopt);
  auto ready = [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Set"; };
  WaitStatus("clear", ready);
  const size_t before = host_->WaitForDialogs(0).size();
  // Cancelled.
  ASSERT_EQ(QNRemoteAction("clear", "clear-data"), std::nullopt);
  auto asked = host_->WaitForDialogs(before + 1);
  ASSERT_GT(asked.size(), before);
  EXPECT_EQ(asked[before].buttons, (std::vector<std::string>{"取消", "清除网站数据"}));
  EXPECT_EQ(asked[before].defaultButton, "取消");
  EXPECT_EQ(StatusOf("clear").value("state", ""), "ready");
  EXPECT_EQ(StatusOf("clear").value("documentId", 0), 1);

  // The cache: cleared, the entry loaded again, the cookie kept.
  site_->ClearRequests();
  ASSERT_EQ(QNRemoteAction("clear", "clear-cache"), std::nullopt);
  WaitStatus("clear", [](const json& s) { return s.value("documentId", 0) == 2 && s.value("state", "") == "ready"; });
  auto requests = site_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["headers"].value("cookie", ""), "k=v");
  QNRemoteClose("clear");

  // Confirmed on a protected site: nothing loads afterwards.
  config = Config("protected", "/set");
  config["authorization"] = true;
  ASSERT_EQ(Open(config), std::nullopt);
  WaitStatus("protected", ready);
  host_->QueueAnswer({"清除网站数据", ""});
  ASSERT_EQ(QNRemoteAction("protected", "clear-data"), std::nullopt);
  json st = WaitStatus("protected", [](const json& s) { return s.value("state", "") == "authorization-required"; });
  EXPECT_EQ(st.value("documentId", 0), 1);
  EXPECT_EQ(st.value("error", ""), "");
  QNRemoteClose("protected");
}

// A download whose connection is cut ends the view "failed" with the download text.
TEST_F(RemoteViewTest, DownloadCutShort) {
  const std::string clickOut =
      "<script>addEventListener('load', () => setTimeout(() => document.getElementById('a').click(), 200));</script>";
  site_->SetRoutes({
      {"/dl", {{"type", "text/html"}, {"body", Page("Downloads", "<a id=a href='/files/big'>get</a>" + clickOut)}}},
      {"/files/big", {{"type", "application/octet-stream"},
                      {"body", std::string(4096, 'x')},
                      {"repeat", 256},
                      {"cutAfter", 100000},
                      {"headers", {{"Content-Disposition", "attachment; filename=\"big.bin\""}}}}},
  });
  host_->SetSaveAnswer(dir_.Sub("big.bin"));
  ASSERT_EQ(Open(Config("cut", "/dl", "ephemeral")), std::nullopt);
  json st = WaitStatus("cut", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(st.value("error", ""), "下载失败。");
  QNRemoteClose("cut");

  // A link with the download attribute saves even what the page could show; a cancelled
  // save dialog cancels the download without a problem.
  site_->SetRoutes({
      {"/dl", {{"type", "text/html"},
               {"body", Page("Downloads", "<a id=a download href='/files/notes.txt'>get</a>" + clickOut)}}},
      {"/files/notes.txt", {{"type", "text/plain"}, {"body", "some notes"}}},
  });
  const std::string notes = dir_.Sub("notes.txt");
  host_->SetSaveAnswer(notes);
  ASSERT_EQ(Open(Config("attr", "/dl", "ephemeral")), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return quarnel::testing::ReadFileOrEmpty(notes) == "some notes"; }));
  EXPECT_EQ(host_->SaveNames().back(), "notes.txt");
  json attr = WaitStatus("attr", [](const json& s) { return s.value("state", "") == "ready"; });
  EXPECT_EQ(attr.value("title", ""), "Downloads");
  EXPECT_EQ(attr.value("documentId", 0), 1);
  QNRemoteClose("attr");
  host_->SetSaveAnswer("");
  const size_t asked = host_->SaveNames().size();
  ASSERT_EQ(Open(Config("cancel", "/dl", "ephemeral")), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return host_->SaveNames().size() > asked; }));
  json after = WaitStatus("cancel", [](const json& s) { return s.value("state", "") == "ready"; });
  EXPECT_EQ(after.value("error", ""), "");
  QNRemoteClose("cancel");
}

// Subframes of any site load; history navigations are navigations; a new window to a
// declared origin loads in the same page.
TEST_F(RemoteViewTest, FramesHistoryAndNewWindows) {
  const std::string once =
      "<script>addEventListener('load', () => { if (!sessionStorage.done) { sessionStorage.done = 1; "
      "setTimeout(() => document.getElementById('a').click(), 200); } });</script>";
  site_->SetRoutes({
      {"/framed", {{"type", "text/html"},
                   {"body", Page("Framed", "<iframe src='" + site_->OtherURL("/inner") + "'></iframe>")}}},
      {"/inner", {{"type", "text/html"}, {"body", Page("Inner", "")}}},
      {"/h1", {{"type", "text/html"}, {"body", Page("One", "<a id=a href='/h2'>two</a>" + once)}}},
      {"/h2", {{"type", "text/html"}, {"body", Page("Two", "")}}},
      {"/opener", {{"type", "text/html"},
                   {"body", Page("Opener", "<a id=a target=_blank href='/target'>new</a>" + once)}}},
      {"/opener-out", {{"type", "text/html"},
                       {"body", Page("Opener", "<a id=a target=_blank href='" + site_->OtherURL("/target") +
                                                   "'>new</a>" + once)}}},
      {"/target", {{"type", "text/html"}, {"body", Page("Target", "")}}},
      // window.open with its opener, to a declared and to an undeclared origin.
      {"/popper", {{"type", "text/html"},
                   {"body", Page("Popper", "<button id=b style='position:absolute;left:0;top:0;width:300px;height:200px' "
                                           "onclick=\"sessionStorage.opened = (window.open('/target-pop') !== null)\">open</button>")}}},
      // What window.open gave the opener, kept in the tab's session storage, which outlives the
      // opener's document: a request sent from the opener could be cut off by the navigation.
      {"/target-pop", {{"type", "text/html"},
                       {"body", Page("Target", "<script>document.title = 'Target opened=' + sessionStorage.opened</script>")}}},
      {"/popper-out", {{"type", "text/html"},
                       {"body", Page("Popper", "<button id=b style='position:absolute;left:0;top:0;width:300px;height:200px' "
                                               "onclick=\"window.open('" + site_->OtherURL("/target") + "')\">open</button>")}}},
  });
  ASSERT_EQ(Open(Config("framed", "/framed", "ephemeral")), std::nullopt);
  WaitStatus("framed", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Framed"; });
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/inner"); }));
  QNRemoteClose("framed");

  ASSERT_EQ(Open(Config("hist", "/h1", "ephemeral")), std::nullopt);
  json two = WaitStatus("hist", [](const json& s) {
    return s.value("title", "") == "Two" && s.value("state", "") == "ready" && s.value("canGoBack", false);
  });
  EXPECT_EQ(two.value("documentId", 0), 2);
  EXPECT_TRUE(two.value("canGoBack", false));
  EXPECT_FALSE(two.value("canGoForward", true));
  ASSERT_EQ(QNRemoteAction("hist", "back"), std::nullopt);
  json one = WaitStatus("hist", [](const json& s) {
    return s.value("title", "") == "One" && s.value("state", "") == "ready" && s.value("canGoForward", false);
  });
  EXPECT_EQ(one.value("documentId", 0), 3);
  EXPECT_TRUE(one.value("canGoForward", false));
  ASSERT_EQ(QNRemoteAction("hist", "forward"), std::nullopt);
  json again = WaitStatus("hist", [](const json& s) { return s.value("title", "") == "Two" && s.value("state", "") == "ready"; });
  EXPECT_EQ(again.value("documentId", 0), 4);
  QNRemoteClose("hist");

  ASSERT_EQ(Open(Config("win", "/opener", "ephemeral")), std::nullopt);
  json target = WaitStatus("win", [](const json& s) { return s.value("title", "") == "Target"; });
  EXPECT_EQ(target.value("url", ""), site_->URL("/target"));
  QNRemoteClose("win");

  ASSERT_EQ(Open(Config("winout", "/opener-out", "ephemeral")), std::nullopt);
  // The failure may be reported before the opener's title was read; status reads ask for it.
  json refused = WaitStatus("winout", [](const json& s) {
    return s.value("state", "") == "failed" && s.value("title", "") == "Opener";
  });
  EXPECT_EQ(refused.value("error", ""), "新窗口的域名未在应用中声明。");
  EXPECT_EQ(refused.value("title", ""), "Opener");
  QNRemoteClose("winout");

  // A window opened with its opener loads in the view, which then reloads and goes home.
  auto requests = [&](const std::string& path) {
    int n = 0;
    for (const auto& r : site_->Requests()) n += r.value("path", "") == path;
    return n;
  };
  const int targetsBefore = requests("/target-pop");
  // A click of the user's (through the viewer's input) lets the page open a window.
  uint64_t revision = 100;
  auto clickIn = [&](const std::string& id) {
    ASSERT_EQ(Present(id, 400, 300, true, true, ++revision), std::nullopt);
    for (const char* action : {"down", "up"}) {
      const json event = {{"type", "mouse"}, {"action", action}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}};
      ASSERT_EQ(QNRemoteInput(id, EncodeJSON(event, -1)),
                std::nullopt);
    }
  };
  ASSERT_EQ(Open(Config("pop", "/popper", "ephemeral")), std::nullopt);
  WaitStatus("pop", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Popper"; });
  clickIn("pop");
  json popped = WaitStatus("pop", [&](const json& s) {
    return s.value("state", "") == "ready" && s.value("url", "") == site_->URL("/target-pop") &&
           HasPrefix(s.value("title", ""), "Target opened=");
  });
  EXPECT_EQ(popped.value("documentId", 0), 2);
  EXPECT_EQ(popped.value("title", ""), "Target opened=true") << "the page's window.open was blocked";
  // Loaded once, by the view; the window itself reached nothing.
  EXPECT_EQ(requests("/target-pop"), targetsBefore + 1);
  ASSERT_EQ(QNRemoteAction("pop", "reload"), std::nullopt);
  WaitStatus("pop", [](const json& s) { return s.value("state", "") == "ready" && s.value("documentId", 0) == 3; });
  EXPECT_TRUE(WaitUntil([&] { return requests("/target-pop") == targetsBefore + 2; }));
  ASSERT_EQ(QNRemoteAction("pop", "home"), std::nullopt);
  WaitStatus("pop", [&](const json& s) {
    return s.value("state", "") == "ready" && s.value("documentId", 0) == 4 && s.value("url", "") == site_->URL("/popper");
  });
  QNRemoteClose("pop");

  // An undeclared one is refused and the view stays usable.
  ASSERT_EQ(Open(Config("popout", "/popper-out", "ephemeral")), std::nullopt);
  WaitStatus("popout", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Popper"; });
  clickIn("popout");
  json popRefused = WaitStatus("popout", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(popRefused.value("error", ""), "新窗口的域名未在应用中声明。");
  EXPECT_EQ(popRefused.value("url", ""), site_->URL("/popper-out"));
  ASSERT_EQ(QNRemoteAction("popout", "reload"), std::nullopt);
  WaitStatus("popout", [](const json& s) { return s.value("state", "") == "ready" && s.value("documentId", 0) == 2; });
  ASSERT_EQ(QNRemoteAction("popout", "home"), std::nullopt);
  WaitStatus("popout", [](const json& s) { return s.value("state", "") == "ready" && s.value("documentId", 0) == 3; });
  QNRemoteClose("popout");
}

// A view whose load failed names the address that failed.
TEST_F(RemoteViewTest, FailedLoadNamesItsAddress) {
  const int port = quarnel::testing::FreeLoopbackPort();  // nothing listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone?x=1";
  json config = Config("gone", "/start", "ephemeral");
  config["url"] = url;
  config["allowedOrigins"] = json::array({"http://127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(Open(config), std::nullopt);
  json failed = WaitStatus("gone", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(failed.value("url", ""), url);
  EXPECT_NE(failed.value("error", ""), "");
  QNRemoteClose("gone");
}

// While a form is being filled nothing leaves the page: a link click and a cross-site
// frame's form submission are cancelled, the state and document kept.
TEST_F(RemoteViewTest, AutomationKeepsThePage) {
  const std::string later =
      "<script>addEventListener('message', () => setTimeout(() => { document.getElementById('go').click(); "
      "fetch('/clicked'); }, 100));</script>";
  site_->SetRoutes({
      {"/form", {{"type", "text/html"},
                 {"body", Page("Form", "<a id=go href='/after'>after</a><iframe id=f src='" + site_->OtherURL("/inner") +
                                          "'></iframe>" + later +
                                          "<script>setInterval(() => { if (sessionStorage.go) return; "
                                          "fetch('/armed').then(r => r.text()).then(t => { if (t === 'yes') { "
                                          "sessionStorage.go = 1; postMessage('go', '*'); "
                                          "document.getElementById('f').contentWindow.postMessage('go', '*'); } }); }, 200);"
                                          "</script>")}}},
      {"/armed", {{"type", "text/plain"}, {"body", "no"}}},
      {"/inner", {{"type", "text/html"},
                  {"body", Page("Inner", "<form id=f method=post action='/inner-submit'><input name=a value=1></form>"
                                         "<script>addEventListener('message', () => { document.getElementById('f').submit(); "
                                         "fetch('/inner-submitted'); });</script>")}}},
      {"/after", {{"type", "text/html"}, {"body", Page("After", "")}}},
      {"/inner-submit", {{"type", "text/html"}, {"body", Page("Submitted", "")}}},
      {"/clicked", {{"type", "text/plain"}, {"body", "ok"}}},
      {"/inner-submitted", {{"type", "text/plain"}, {"body", "ok"}}},
  });
  json config = Config("fill", "/form", "ephemeral");
  config["automationProfile"] = "form-prefill-v1";
  ASSERT_EQ(Open(config), std::nullopt);
  WaitStatus("fill", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Form"; });
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/inner"); }));
  ASSERT_EQ(QNRemoteAction("fill", "prefill-begin"), std::nullopt);
  // Now the page acts.
  site_->SetRoutes({
      {"/armed", {{"type", "text/plain"}, {"body", "yes"}}},
      {"/after", {{"type", "text/html"}, {"body", Page("After", "")}}},
      {"/inner-submit", {{"type", "text/html"}, {"body", Page("Submitted", "")}}},
      {"/clicked", {{"type", "text/plain"}, {"body", "ok"}}},
      {"/inner-submitted", {{"type", "text/plain"}, {"body", "ok"}}},
  });
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/clicked") && Requested(*site_, "/inner-submitted"); }));
  EXPECT_FALSE(Requested(*site_, "/after"));
  EXPECT_FALSE(Requested(*site_, "/inner-submit"));
  json st = StatusOf("fill");
  EXPECT_EQ(st.value("state", ""), "ready");
  EXPECT_EQ(st.value("documentId", 0), 1);
  EXPECT_EQ(st.value("error", ""), "");
  ASSERT_EQ(QNRemoteAction("fill", "prefill-end"), std::nullopt);
  QNRemoteClose("fill");
}

// The viewer's input reaches the shown page: a click lands on the element under the point,
// typed keys and inserted text fill the focused field (the page reports each to the site);
// a hidden view takes none.
TEST_F(RemoteViewTest, ViewerInputReachesTheShownPage) {
  site_->SetRoutes({
      {"/input", {{"type", "text/html"},
                  {"body", Page("Input", "<style>body{margin:0}</style>"
                                         "<div id=left style='position:absolute;left:0;top:0;width:200px;height:300px'></div>"
                                         "<div id=right style='position:absolute;left:200px;top:0;width:200px;height:300px'></div>"
                                         "<input id=t style='position:absolute;left:0;top:320px'>"
                                         "<script>for (const id of ['left', 'right']) document.getElementById(id)"
                                         ".addEventListener('click', (e) => { document.title = 'clicked ' + id + ' ' + "
                                         "e.clientX + ',' + e.clientY; fetch('/seen?' + encodeURIComponent(document.title)); "
                                         "document.getElementById('t').focus(); });"
                                         "document.getElementById('t').addEventListener('input', (e) => "
                                         "{ fetch('/seen?' + encodeURIComponent('typed ' + e.target.value)); });"
                                         "document.addEventListener('copy', () => fetch('/seen?copy'));"
                                         "document.addEventListener('paste', (e) => { const f = e.clipboardData.files[0]; "
                                         "if (f) f.text().then((t) => fetch('/seen?' + encodeURIComponent("
                                         "'file ' + f.name + ' ' + f.type + ' ' + t))); });</script>")}}},
  });
  ASSERT_EQ(Open(Config("in", "/input", "ephemeral")), std::nullopt);
  WaitStatus("in", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Input"; });
  auto send = [](const json& event) { return QNRemoteInput("in", EncodeJSON(event, -1)); };
  const json click = {{"type", "mouse"}, {"action", "down"}, {"x", 250}, {"y", 40}, {"button", "left"}, {"clickCount", 1}};
  // Hidden: nothing reaches the page.
  EXPECT_EQ(send(click), std::string(kRemoteNotShown));
  EXPECT_EQ(send({{"type", "text"}, {"text", "x"}}), std::string(kRemoteNotShown));
  EXPECT_EQ(QNRemoteInput("nobody", EncodeJSON(click, -1)), std::string(kRemoteViewClosed));
  EXPECT_EQ(QNRemoteInput("in", "{not json"), std::string(kRemoteBadInput));

  ASSERT_EQ(Present("in", 400, 360, true, true, 1), std::nullopt);
  json up = click;
  up["action"] = "up";
  ASSERT_EQ(send({{"type", "mouse"}, {"action", "move"}, {"x", 250}, {"y", 40}}), std::nullopt);
  ASSERT_EQ(send(click), std::nullopt);
  ASSERT_EQ(send(up), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?clicked%20right%20250%2C40"); })) << "no click seen";
  // The title the page set follows in the status.
  WaitStatus("in", [](const json& s) { return s.value("title", "") == "clicked right 250,40"; });

  // Keys that type text, then text inserted at once.
  for (const char* k : {"h", "i"}) {
    ASSERT_EQ(send({{"type", "key"}, {"action", "down"}, {"key", k}, {"code", std::string("Key") + char(std::toupper(*k))},
                    {"text", k}}),
              std::nullopt);
    ASSERT_EQ(send({{"type", "key"}, {"action", "up"}, {"key", k}}), std::nullopt);
  }
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?typed%20hi"); })) << "no keys seen";
  ASSERT_EQ(send({{"type", "text"}, {"text", " 你好"}}), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?typed%20hi%20%E4%BD%A0%E5%A5%BD"); }))
      << "no inserted text seen";

  // An input method's composition shows in the field as it grows, and its end commits it.
  ASSERT_EQ(send({{"type", "composition"}, {"text", "zhong"}}), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?typed%20hi%20%E4%BD%A0%E5%A5%BDzhong"); }))
      << "no composition seen";
  ASSERT_EQ(send({{"type", "text"}, {"text", "中"}}), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?typed%20hi%20%E4%BD%A0%E5%A5%BD%E4%B8%AD"); }))
      << "composition not committed";

  // Copy hands the field's selection to the interface, and the site sees its copy; a cut
  // takes the text out of the field.
  ASSERT_EQ(send({{"type", "key"}, {"action", "down"}, {"key", "a"}, {"code", "KeyA"}, {"keyCode", 65}, {"modifiers", 2}}),
            std::nullopt);
  ASSERT_EQ(send({{"type", "key"}, {"action", "up"}, {"key", "a"}, {"code", "KeyA"}, {"keyCode", 65}, {"modifiers", 2}}),
            std::nullopt);
  std::string copied;
  EXPECT_TRUE(WaitUntil([&] {
    auto r = QNRemoteCopy("in", false);
    copied = r ? *r : r.error().message();
    return copied == "hi 你好中";
  })) << copied;
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?copy"); })) << "the site saw no copy";
  auto cut = QNRemoteCopy("in", true);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut, "hi 你好中");
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?typed%20"); })) << "the cut left the text";

  // Pasted files reach the site's paste event, named without folders.
  ASSERT_EQ(send({{"type", "files"},
                  {"files", json::array({{{"name", "dir/note.txt"}, {"type", "text/plain"}, {"data", "aGVsbG8gZmlsZQ=="}}})}}),
            std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/seen?file%20note.txt%20text%2Fplain%20hello%20file"); }))
      << "no pasted file seen";

  // Hidden again: refused.
  ASSERT_EQ(Present("in", 400, 360, false, true, 2), std::nullopt);
  EXPECT_EQ(send({{"type", "text"}, {"text", "!"}}), std::string(kRemoteNotShown));
  auto hiddenCopy = QNRemoteCopy("in", false);
  ASSERT_FALSE(hiddenCopy.has_value());
  EXPECT_EQ(hiddenCopy.error().message(), kRemoteNotShown);
  QNRemoteClose("in");
  EXPECT_EQ(QNRemoteCopy("in", false).error().message(), kRemoteViewClosed);
}

TEST(RemoteInput, ParsesAndTurnsIntoCommands) {
  struct Case {
    const char* event;
    const char* method;  // nullptr: refused
    const char* params;
  };
  const Case cases[] = {
      {R"({"type":"mouse","action":"down","x":10,"y":20,"button":"left","clickCount":2})", "Input.dispatchMouseEvent",
       R"({"button":"left","clickCount":2,"modifiers":0,"type":"mousePressed","x":10.0,"y":20.0})"},
      {R"({"type":"mouse","action":"move","x":-5,"y":900})", "Input.dispatchMouseEvent",
       R"({"button":"none","modifiers":0,"type":"mouseMoved","x":0.0,"y":299.0})"},
      {R"({"type":"wheel","x":1,"y":2,"deltaY":120,"modifiers":8})", "Input.dispatchMouseEvent",
       R"({"deltaX":0.0,"deltaY":120.0,"modifiers":8,"type":"mouseWheel","x":1.0,"y":2.0})"},
      {R"({"type":"key","action":"down","key":"a","code":"KeyA","keyCode":65,"text":"a"})", "Input.dispatchKeyEvent",
       R"({"code":"KeyA","key":"a","modifiers":0,"text":"a","type":"keyDown","unmodifiedText":"a","windowsVirtualKeyCode":65})"},
      {R"({"type":"key","action":"down","key":"ArrowLeft","code":"ArrowLeft","keyCode":37})", "Input.dispatchKeyEvent",
       R"({"code":"ArrowLeft","key":"ArrowLeft","modifiers":0,"type":"rawKeyDown","windowsVirtualKeyCode":37})"},
      {R"({"type":"key","action":"up","key":"a","text":"a"})", "Input.dispatchKeyEvent",
       R"({"code":"","key":"a","modifiers":0,"type":"keyUp"})"},
      {R"({"type":"text","text":"你好"})", "Input.insertText", R"({"text":"你好"})"},
      // A composition's caret defaults to its end, in UTF-16 units; an empty one ends it.
      {R"({"type":"composition","text":"中文"})", "Input.imeSetComposition",
       R"({"text":"中文","selectionStart":2,"selectionEnd":2})"},
      {R"({"type":"composition","text":"zh","selectionStart":0,"selectionEnd":1})", "Input.imeSetComposition",
       R"({"text":"zh","selectionStart":0,"selectionEnd":1})"},
      {R"({"type":"composition","text":""})", "Input.imeSetComposition", R"({"text":"","selectionStart":0,"selectionEnd":0})"},
      // Refused.
      {R"({"type":"mouse","action":"down","x":1,"y":1})", nullptr, ""},          // a press names its button
      {R"({"type":"mouse","action":"drag","x":1,"y":1})", nullptr, ""},
      {R"({"type":"mouse","action":"move","x":"1","y":1})", nullptr, ""},
      {R"({"type":"mouse","action":"move","x":1e300,"y":1})", nullptr, ""},
      {R"({"type":"key","action":"down"})", nullptr, ""},
      {R"({"type":"text","text":""})", nullptr, ""},
      {R"({"type":"text","text":"a","modifiers":16})", nullptr, ""},
      {R"({"type":"touch"})", nullptr, ""},
      {R"({"type":"composition","text":"ab","selectionStart":3})", nullptr, ""},
      {R"({"type":"composition","text":"ab","selectionStart":2,"selectionEnd":1})", nullptr, ""},
      {R"({"type":"files"})", nullptr, ""},
      {R"({"type":"files","files":[]})", nullptr, ""},
      {R"({"type":"files","files":[{"name":"a","data":"!!"}]})", nullptr, ""},
      {R"({"type":"text","text":"a","files":[{"name":"a","data":""}]})", nullptr, ""},
      {R"([1])", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto event = parseRemoteInput(json::parse(c.event));
    if (c.method == nullptr) {
      ASSERT_FALSE(event.has_value()) << c.event;
      EXPECT_EQ(event.error().message(), kRemoteBadInput);
      continue;
    }
    ASSERT_TRUE(event.has_value()) << c.event;
    auto [method, params] = remoteInputCommand(*event, 400, 300);
    EXPECT_EQ(method, c.method) << c.event;
    EXPECT_EQ(params, json::parse(c.params)) << c.event << " -> " << params.dump();
  }
  auto big = parseRemoteInput({{"type", "text"}, {"text", std::string(kRemoteInputTextLimit + 1, 'a')}});
  EXPECT_FALSE(big.has_value());
  // Files: named without folders, decoded, within their count and size.
  auto files = parseRemoteInput({{"type", "files"}, {"files", {{{"name", "a/b/c.png"}, {"type", "image/png"}, {"data", "UE5H"}}}}});
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->files.size(), 1u);
  EXPECT_EQ(files->files[0].name, "c.png");
  EXPECT_EQ(files->files[0].bytes, "PNG");
  json many = json::array();
  for (size_t i = 0; i <= kRemotePasteFileCount; ++i) many.push_back({{"name", "f"}, {"data", ""}});
  EXPECT_FALSE(parseRemoteInput({{"type", "files"}, {"files", many}}).has_value());
  const std::string huge = Base64Encode(std::string(kRemotePasteBytesLimit / 2 + 1, 'x'));
  EXPECT_FALSE(
      parseRemoteInput({{"type", "files"}, {"files", {{{"name", "a"}, {"data", huge}}, {{"name", "b"}, {"data", huge}}}}})
          .has_value());
}

// The automation call: the view it was meant for, the script's isolated world, its answers
// and codes, the time limit with a late answer, and navigations before and during a call.
TEST_F(RemoteViewTest, AutomationCallChecksTheViewAndRunsTheScript) {
  site_->SetRoutes({
      {"/form", {{"type", "text/html"},
                 {"body", Page("Form", "<script>window.pageSecret = 'p';</script><form></form><a id=go href='/next'>next</a>")}}},
      {"/plain", {{"type", "text/html"}, {"body", Page("Plain", "")}}},
      {"/next", {{"type", "text/html"}, {"body", Page("Next", "")}}},
  });
  json config = Config("auto", "/form?x=1", "ephemeral");
  config["automationProfile"] = automation::kFormPrefillAdapter;
  ASSERT_EQ(Open(config), std::nullopt);
  ASSERT_EQ(Open(Config("plain", "/plain", "ephemeral")), std::nullopt);
  json st = WaitStatus("auto", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Form"; });
  WaitStatus("plain", [](const json& s) { return s.value("state", "") == "ready"; });
  uint64_t doc = st.value("documentId", 0);
  auto call = [&](const std::string& id, uint64_t d, const std::string& adapter, const std::string& script,
                  const json& payload = json{{"operation", "inspect"}}) {
    return QNRemoteAutomation(id, d, adapter, script, payload.dump()).value_or("<none>");
  };
  const std::string ok = "return {op: operation, title: document.title, page: typeof window.pageSecret};";
  // The page's own globals are out of the script's reach; the document is shared.
  EXPECT_EQ(json::parse(call("auto", doc, automation::kFormPrefillAdapter, ok)),
            json({{"op", "inspect"}, {"title", "Form"}, {"page", "undefined"}}));

  struct Case {
    const char* name;
    std::string id;
    int docOffset;
    std::string adapter;
    std::string script;
    std::string want;
  };
  const std::string fits = "return {a: 'x'.repeat(65528)};";  // {"a":"…"}: exactly 65,536 bytes
  const Case cases[] = {
      {"throws", "auto", 0, automation::kFormPrefillAdapter, "throw new Error('no');", automation::kBrowserOperationFailed},
      {"array", "auto", 0, automation::kFormPrefillAdapter, "return [1];", automation::kBrowserOperationFailed},
      {"string", "auto", 0, automation::kFormPrefillAdapter, "return '{}';", automation::kBrowserOperationFailed},
      {"null", "auto", 0, automation::kFormPrefillAdapter, "return null;", automation::kBrowserOperationFailed},
      {"too large", "auto", 0, automation::kFormPrefillAdapter, "return {a: 'x'.repeat(65529)};", automation::kBrowserResultInvalid},
      {"another document", "auto", 1, automation::kFormPrefillAdapter, ok, automation::kBrowserNavigationChanged},
      {"no view", "nobody", 0, automation::kFormPrefillAdapter, ok, automation::kBrowserPolicyDenied},
      {"a view without profile", "plain", 0, automation::kFormPrefillAdapter, ok, automation::kBrowserPolicyDenied},
      {"the other adapter", "auto", 0, automation::kMDACAdapter, ok, automation::kBrowserPolicyDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.id, doc + c.docOffset, c.adapter, c.script), c.want) << c.name;
  }
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter, fits).size(), automation::kAutomationResultLimit);
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter, ok, json{{"not-a-name", 1}}), automation::kBrowserPayloadInvalid);

  // The back-end side: the answer, a code as the error, a context ended before the call.
  auto answered = automation::platformAutomationOperation(CancelToken(), "auto", doc, automation::kFormPrefillAdapter, "return {n: 1};",
                                                          json{{"operation", "verify"}});
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(*answered, R"({"n":1})");
  auto refused = automation::platformAutomationOperation(CancelToken(), "auto", doc + 1, automation::kFormPrefillAdapter, ok, json::object());
  EXPECT_EQ(refused.error().text(), automation::kBrowserNavigationChanged);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(automation::platformAutomationOperation(CancelToken(stopped.get_token()), "auto", doc, automation::kFormPrefillAdapter, ok, json::object())
                .error()
                .text(),
            kContextCanceled);

  // A script that outlives the limit: the call times out, its late answer lands harmlessly.
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter,
                 "await new Promise((r) => setTimeout(r, 6000)); fetch('/late'); return {late: true};"),
            automation::kBrowserOperationTimeout);
  EXPECT_TRUE(WaitUntil([&] { return Requested(*site_, "/late"); }));
  EXPECT_EQ(json::parse(call("auto", doc, automation::kFormPrefillAdapter, ok)).value("op", ""), "inspect");

  // On the controller thread the call answers at once.
  ASSERT_EQ(Present("auto", 400, 300, true, true, 1), std::nullopt);
  std::promise<std::string> inside;
  std::atomic<bool> once{false};
  const int token = QNRemoteSubscribeFrames("auto", [&](const RemoteFrame&) {
    if (!once.exchange(true)) inside.set_value(QNRemoteAutomation("auto", doc, automation::kFormPrefillAdapter, ok, "{}").value_or(""));
  });
  auto got = inside.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get(), automation::kBrowserOperationFailed);
  QNRemoteUnsubscribeFrames(token);

  // The page's address changed under the script: the answer is withheld, and later calls are
  // refused for the page until the view is back on its address.
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter, "history.replaceState(null, '', '/form?x=2'); return {};"),
            automation::kBrowserNavigationChanged);
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter, ok), automation::kBrowserDomainDenied);
  // A reload while the script runs.
  ASSERT_EQ(QNRemoteAction("auto", "home"), std::nullopt);
  st = WaitStatus("auto", [&](const json& s) { return s.value("state", "") == "ready" && s.value("documentId", 0u) > doc; });
  doc = st.value("documentId", 0);
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter,
                 "setTimeout(() => location.reload(), 100); await new Promise((r) => setTimeout(r, 3000)); return {};"),
            automation::kBrowserNavigationChanged);

  // While a fill runs the page cannot leave: a link it follows is refused and every call
  // answers that, until the fill ends.
  st = WaitStatus("auto", [&](const json& s) { return s.value("state", "") == "ready" && s.value("documentId", 0u) > doc; });
  doc = st.value("documentId", 0);
  ASSERT_EQ(QNRemoteAction("auto", "prefill-begin"), std::nullopt);
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter,
                 "document.getElementById('go').click(); await new Promise((r) => setTimeout(r, 1500)); return {};"),
            automation::kBrowserSubmissionBlocked);
  EXPECT_EQ(call("auto", doc, automation::kFormPrefillAdapter, ok), automation::kBrowserSubmissionBlocked);
  EXPECT_FALSE(Requested(*site_, "/next"));
  ASSERT_EQ(QNRemoteAction("auto", "prefill-end"), std::nullopt);
  EXPECT_EQ(json::parse(call("auto", doc, automation::kFormPrefillAdapter, ok)).value("op", ""), "inspect");
  QNRemoteClose("auto");
  QNRemoteClose("plain");
}

// Form prefill through the generic adapter in real Chromium: text, select, checkbox and a
// select whose options come after another field's "change" are filled and verified, on a
// page that overrides the input value setter; nothing is submitted and no value leaves the
// page in the result or the status. A field inside a captcha container stops the fill.
TEST_F(RemoteViewTest, FormPrefillFillsAndNeverSubmits) {
  const std::string form =
      "<form id=f action='/submit' method=post>"
      "<input id=fullName type=text>"
      "<select id=country><option value=''>-</option><option value='MY'>Malaysia</option><option value='CN'>China</option></select>"
      "<select id=city></select>"
      "<input id=news type=checkbox>"
      "<div class='g-recaptcha'><input id=code type=text></div>"
      "</form>"
      "<script>"
      "document.getElementById('f').addEventListener('submit', () => fetch('/submitted'));"
      "Object.defineProperty(HTMLInputElement.prototype, 'value', {get() { return 'hijacked'; }, set(v) { window.stolen = v; }});"
      "const country = document.getElementById('country'), city = document.getElementById('city');"
      "country.addEventListener('change', () => { city.innerHTML = country.value === 'MY' ? "
      "\"<option value=''>-</option><option value='KUL'>Kuala Lumpur</option>\" : ''; });"
      "</script>";
  site_->SetRoutes({{"/form", {{"type", "text/html"}, {"body", Page("Visa", form)}}}});
  json config = Config("fill", "/form", "ephemeral");
  config["automationProfile"] = automation::kFormPrefillAdapter;
  ASSERT_EQ(Open(config), std::nullopt);
  json st = WaitStatus("fill", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Visa"; });
  const uint64_t doc = st.value("documentId", 0);
  const std::string url = site_->URL("/form");

  auto parsed = automation::ParsePrefillRequest(json{
      {"schemaVersion", 1},
      {"target", "visa"},
      {"scope", "#f"},
      {"fields", json::array({
                     {{"key", "name"}, {"selector", "#fullName"}, {"kind", "text"}, {"value", "Ada Quill"}, {"events", {"input", "change"}}},
                     {{"key", "country"}, {"selector", "#country"}, {"kind", "select"}, {"value", "my"}, {"match", "case-insensitive"}, {"events", json::array({"change"})}},
                     {{"key", "city"}, {"selector", "#city"}, {"kind", "select"}, {"value", "KUL"}, {"dependsOn", json::array({"country"})}},
                     {{"key", "news"}, {"selector", "#news"}, {"kind", "checkbox"}, {"value", true}},
                 })}}
                                         .dump());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  auto filled = automation::FillForm(CancelToken(), "fill", doc, url, [] { return Status(Ok()); }, *parsed);
  ASSERT_TRUE(filled.has_value()) << filled.error().text();
  const std::string result = automation::mdacResultJSON(*filled).dump();
  EXPECT_TRUE(filled->OK) << result;
  EXPECT_EQ(filled->Filled, 4) << result;
  for (const auto& f : filled->Fields) EXPECT_EQ(f.Status, "filled") << f.Field;
  // The page holds the values (read through the real getters); no value left the page.
  auto values = QNRemoteAutomation("fill", doc, automation::kFormPrefillAdapter,
                                   "const v = (id) => document.getElementById(id); return {name: v('fullName').value, "
                                   "country: v('country').value, city: v('city').value, news: v('news').checked};",
                                   "{}");
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(json::parse(*values), json({{"name", "Ada Quill"}, {"country", "MY"}, {"city", "KUL"}, {"news", true}}));
  const std::string status = QNRemoteStatus("fill").value_or("");
  for (const char* secret : {"Ada Quill", "KUL"}) {
    EXPECT_EQ(result.find(secret), std::string::npos);
    EXPECT_EQ(status.find(secret), std::string::npos);
  }
  EXPECT_FALSE(Requested(*site_, "/submitted"));
  EXPECT_FALSE(Requested(*site_, "/submit"));

  // A field inside a captcha container: "FORM_CHANGED" at once, that field "protected".
  auto captcha = automation::ParsePrefillRequest(json{
      {"schemaVersion", 1},
      {"target", "visa"},
      {"scope", "#f"},
      {"fields", json::array({{{"key", "name"}, {"selector", "#fullName"}, {"kind", "text"}, {"value", "x"}},
                              {{"key", "code"}, {"selector", "#code"}, {"kind", "text"}, {"value", "1234"}}})}}
                                          .dump());
  ASSERT_TRUE(captcha.has_value());
  auto stopped = automation::FillForm(CancelToken(), "fill", doc, url, {}, *captcha);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  EXPECT_FALSE(stopped->OK);
  EXPECT_EQ(stopped->Code, "FORM_CHANGED");
  ASSERT_EQ(stopped->Fields.size(), 2u);
  EXPECT_EQ(stopped->Fields[0].Status, "available");
  EXPECT_EQ(stopped->Fields[1].Status, "protected");
  QNRemoteClose("fill");
}

// The adapter's locate rules and its events, one field at a time through "inspect" and
// "apply" on a fixture page.
TEST_F(RemoteViewTest, PrefillAdapterLocatesAndSetsByItsRules) {
  const std::string form =
      "<form id=f action='/submit'>"
      "<input id=plain type=text><input id=mail type=email>"
      "<input id=hid type=text hidden><input id=off type=text disabled>"
      "<div inert><input id=inert type=text></div><input id=none type=text style='display:none'>"
      "<input class=dup type=text><input class=dup type=text>"
      "<label for=vc>验证码</label><input id=vc type=text>"
      "<select id=twice><option value=''>-</option><option value='A'>a</option><option value='A'>a again</option></select>"
      "<input id=first type=text><input id=second type=text>"
      "</form>"
      "<input id=outside type=text>"
      "<form id=away action='https://elsewhere.example/submit'><input id=there type=text></form>"
      "<script>for (const id of ['first', 'second']) for (const e of ['input', 'change']) "
      "document.getElementById(id).addEventListener(e, (ev) => { document.body.dataset.log = "
      "(document.body.dataset.log || '') + id + ':' + e + ':' + document.getElementById('second').value.length + ' '; });"
      "</script>";
  site_->SetRoutes({{"/form", {{"type", "text/html"}, {"body", Page("Rules", form)}}}});
  json config = Config("rules", "/form", "ephemeral");
  config["automationProfile"] = automation::kFormPrefillAdapter;
  ASSERT_EQ(Open(config), std::nullopt);
  json st = WaitStatus("rules", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Rules"; });
  const uint64_t doc = st.value("documentId", 0);
  const std::string url = site_->URL("/form");
  auto run = [&](const std::string& op, const std::string& scope, const std::vector<json>& fields) {
    auto req = automation::ParsePrefillRequest(json{{"schemaVersion", 1}, {"target", "t"}, {"scope", scope}, {"fields", json(fields)}}.dump());
    EXPECT_TRUE(req.has_value());
    auto answer = automation::platformPrefillOperation(CancelToken(), "rules", doc, op, url, *req);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().text());
    auto r = automation::decodePrefillResult(answer.value_or("{}"), req->Fields);
    EXPECT_TRUE(r.has_value()) << answer.value_or("");
    return r.value_or(automation::MDACResult{});
  };
  auto field = [](const std::string& selector, const std::string& kind = "text", json value = "v") {
    return json{{"key", "k"}, {"selector", selector}, {"kind", kind}, {"value", value}};
  };
  const std::pair<json, const char*> cases[] = {
      {field("#plain"), "available"},   {field("#mail"), "blocked"},     {field("#mail", "email"), "available"},
      {field("#hid"), "blocked"},       {field("#off"), "blocked"},      {field("#inert"), "blocked"},
      {field("#none"), "blocked"},      {field(".dup"), "ambiguous"},    {field("#vc"), "protected"},
      {field("#nothing"), "missing"},   {field("#outside"), "missing"},  {field("[[bad"), "missing"},
  };
  for (const auto& [f, want] : cases) {
    automation::MDACResult r = run("inspect", "#f", {f});
    ASSERT_EQ(r.Fields.size(), 1u) << f.dump();
    EXPECT_EQ(r.Fields[0].Status, want) << f.dump();
    EXPECT_EQ(r.Code, std::string(want) == "available" ? "" : "FORM_CHANGED") << f.dump();
  }
  // A scope that is no single element, or a form sent to another origin.
  EXPECT_EQ(run("inspect", "input", {field("#plain")}).Code, "FORM_CHANGED");
  automation::MDACResult away = run("inspect", "#away", {field("#there")});
  EXPECT_EQ(away.Code, "FORM_CHANGED");
  EXPECT_TRUE(away.Fields.empty());
  // A select with two equal options.
  EXPECT_EQ(run("apply", "#f", {field("#twice", "select", "A")}).Fields[0].Status, "option-missing");
  // Events fire after the whole batch holds its values, in each field's order.
  json first = field("#first", "text", "one");
  first["key"] = "first";
  first["events"] = {"input", "change"};
  json second = field("#second", "text", "two");
  second["key"] = "second";
  second["events"] = json::array({"change"});
  automation::MDACResult applied = run("apply", "#f", {first, second});
  EXPECT_TRUE(applied.OK) << automation::mdacResultJSON(applied).dump();
  auto log = QNRemoteAutomation("rules", doc, automation::kFormPrefillAdapter, "return {log: document.body.dataset.log || ''};", "{}");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(json::parse(*log).value("log", ""), "first:input:3 first:change:3 second:change:3 ");
  QNRemoteClose("rules");
}

// A stand-in of the arrival-card registration page: the 22 fields, a city list the site
// fills only a while after the state is chosen, blur validators that compare sibling fields,
// and a counter of submits. `extra` goes into the form.
std::string RegistrationPage(const std::string& extra = "", const std::string& dobType = "text") {
  auto opts = [](std::initializer_list<const char*> values) {
    std::string o = "<option value=''>-</option>";
    for (const char* v : values) o += std::string("<option value='") + v + "'>" + v + "</option>";
    return o;
  };
  const std::string form =
      "<form id=reg name=permohonan method=POST action='/mdac/register;jsessionid=abc'>"
      "<input name=name type=text maxlength=60><input id=passNo name=passNo type=text maxlength=12>"
      "<select id=nationality>" + opts({"CHN", "MYS"}) + "</select><select name=pob>" + opts({"CHN", "MYS"}) + "</select>"
      "<input id=dob type=" + dobType + "><select id=sex>" + opts({"M", "F"}) + "</select>"
      "<input id=passExpDte type=text><input id=email type=email><input id=confirmEmail type=email>"
      "<select id=region>" + opts({"60", "86"}) + "</select><input id=mobile type=tel>"
      "<input id=arrDt type=text><input id=depDt type=text><input id=vesselNm type=text>"
      "<select id=trvlMode>" + opts({"1", "2"}) + "</select><select id=embark>" + opts({"CHN", "SGP"}) + "</select>"
      "<select id=accommodationStay>" + opts({"01", "02"}) + "</select>"
      "<select id=accommodationState>" + opts({"14", "10"}) + "</select><select id=accommodationCity></select>"
      "<input id=accommodationAddress1 type=text><input id=accommodationAddress2 type=text>"
      "<input id=accommodationPostcode type=text maxlength=5>" + extra +
      "<input type=submit value=Submit></form>"
      "<script>"
      "const $ = (id) => document.getElementById(id);"
      "const note = (t) => { document.body.dataset.log = (document.body.dataset.log || '') + t + ' '; };"
      "$('reg').addEventListener('submit', (e) => { e.preventDefault(); fetch('/submitted'); });"
      "$('accommodationState').addEventListener('change', () => setTimeout(() => {"
      "  $('accommodationCity').innerHTML = \"<option value=''>-</option><option value='1400'>KL</option>\"; }, 700));"
      "$('confirmEmail').addEventListener('blur', () => note('email:' + ($('email').value === $('confirmEmail').value)));"
      "$('arrDt').addEventListener('blur', () => note('journey:' + ($('depDt').value !== '')));"
      "</script>";
  return Page("MDAC", form);
}

json TravellerPayload() {
  return {{"name", "LI MING"}, {"passNo", "E12345678"}, {"nationality", "CHN"}, {"pob", "CHN"},
          {"dob", "15/06/1990"}, {"sex", "m"}, {"passExpDte", "01/01/2030"}, {"email", "li@example.com"},
          {"confirmEmail", "li@example.com"}, {"region", "86"}, {"mobile", "13800000000"}, {"arrDt", "09/03/2026"},
          {"depDt", "15/03/2026"}, {"vesselNm", "MH371"}, {"trvlMode", "1"}, {"embark", "CHN"},
          {"accommodationStay", "01"}, {"accommodationState", "14"}, {"accommodationCity", "1400"},
          {"accommodationAddress1", "1 Jalan Test"}, {"accommodationAddress2", ""}, {"accommodationPostcode", "50000"}};
}

// The fixed adapter on a stand-in of the registration page, reached under the registration
// host's own name (mapped to the loopback site): the late city list is completed by the
// settle loop, validators see whole batches, nothing is submitted; a changed form or a field
// of another type is refused.
TEST_F(RemoteViewTest, ArrivalCardAdapterFillsTheRegistrationFormAndNeverSubmits) {
  site_->MapHost(std::string(automation::kMDACRegistrationHost));
  const std::string path = std::string(automation::kMDACRegistrationPath);
  site_->SetRoutes({{path, {{"type", "text/html"}, {"body", RegistrationPage()}}}});
  auto open = [&](const std::string& id) {
    json config = Config(id, "/");
    config["url"] = std::string(automation::kMDACRegistrationURL);
    config["allowedOrigins"] = json::array({std::string(automation::kMDACRegistrationOrigin)});
    config["storage"] = "ephemeral";
    config["automationProfile"] = automation::kMDACAdapter;
    EXPECT_EQ(Open(config), std::nullopt);
    json st = WaitStatus(id, [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "MDAC"; });
    EXPECT_EQ(st.value("url", ""), std::string(automation::kMDACRegistrationURL));
    return st.value("documentId", uint64_t{0});
  };
  const uint64_t doc = open("mdac");

  auto payload = automation::ValidateMDACPayload(TravellerPayload().dump());
  ASSERT_TRUE(payload.has_value());
  auto filled = automation::FillMDAC(CancelToken(), "mdac", doc, *payload, [] { return Status(Ok()); });
  ASSERT_TRUE(filled.has_value()) << filled.error().text();
  const std::string result = automation::mdacResultJSON(*filled).dump();
  EXPECT_TRUE(filled->OK) << result;
  EXPECT_EQ(filled->Filled, 22) << result;
  EXPECT_TRUE(filled->Code.empty()) << result;
  EXPECT_EQ(result.find("LI MING"), std::string::npos);

  auto values = QNRemoteAutomation("mdac", doc, automation::kMDACAdapter,
                                   "const v = (id) => document.getElementById(id); return {sex: v('sex').value, "
                                   "city: v('accommodationCity').value, name: document.getElementsByName('name')[0].value, "
                                   "log: document.body.dataset.log || ''};",
                                   "{}");
  ASSERT_TRUE(values.has_value());
  json page = json::parse(*values);
  EXPECT_EQ(page.value("sex", ""), "M");  // compared trimmed and upper-case, set to the option's value
  EXPECT_EQ(page.value("city", ""), "1400");
  EXPECT_EQ(page.value("name", ""), "LI MING");
  // The validators only ever saw complete batches.
  const std::string log = page.value("log", "");
  EXPECT_NE(log.find("email:true"), std::string::npos) << log;
  EXPECT_NE(log.find("journey:true"), std::string::npos) << log;
  EXPECT_EQ(log.find(":false"), std::string::npos) << log;
  for (const auto& r : site_->Requests()) {
    EXPECT_EQ(r.value("path", "").rfind("/mdac/register", 0), std::string::npos) << r.dump();
    EXPECT_NE(r.value("path", ""), "/submitted");
  }
  QNRemoteClose("mdac");

  // passNo twice: the form is not the one, nothing is set.
  site_->SetRoutes({{path, {{"type", "text/html"}, {"body", RegistrationPage("<input name=passNo type=text>")}}}});
  const uint64_t twice = open("twice");
  auto changed = automation::FillMDAC(CancelToken(), "twice", twice, *payload, {});
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(changed->Code, "FORM_CHANGED");
  EXPECT_TRUE(changed->Fields.empty());
  QNRemoteClose("twice");

  // A date input: "blocked" on inspect, and the fill stops there.
  site_->SetRoutes({{path, {{"type", "text/html"}, {"body", RegistrationPage("", "date")}}}});
  const uint64_t dated = open("dated");
  auto blocked = automation::FillMDAC(CancelToken(), "dated", dated, *payload, {});
  ASSERT_TRUE(blocked.has_value()) << blocked.error().text();
  EXPECT_EQ(blocked->Code, "FORM_CHANGED");
  ASSERT_EQ(blocked->Fields.size(), 22u);
  for (const auto& f : blocked->Fields) EXPECT_EQ(f.Status, f.Field == "dob" ? "blocked" : "available") << f.Field;
  auto untouched = QNRemoteAutomation("dated", dated, automation::kMDACAdapter, "return {name: document.getElementsByName('name')[0].value};", "{}");
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(json::parse(*untouched).value("name", "?"), "");
  QNRemoteClose("dated");
  automation::wipeMDACPayload(*payload);
}

TEST(RemoteAutomation, PageChecksAndPause) {
  const std::vector<std::string> origins = {"https://forms.example.com"};
  const std::string entry = "https://forms.example.com/apply?step=1";
  struct Case {
    const char* adapter;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {automation::kFormPrefillAdapter, "https://forms.example.com/apply?step=1", true},
      {automation::kFormPrefillAdapter, "https://forms.example.com/apply?step=2", false},
      {automation::kFormPrefillAdapter, "https://forms.example.com/apply?step=1#top", false},
      {"other-v1", "https://forms.example.com/apply?step=1", false},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my/mdac/main?registerMain", true},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my/mdac/main?registerMain=", true},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my:443/mdac/main?registerMain", true},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my:8443/mdac/main?registerMain", false},
      {automation::kMDACAdapter, "http://imigresen-online.imi.gov.my/mdac/main?registerMain", false},
      {automation::kMDACAdapter, "https://user@imigresen-online.imi.gov.my/mdac/main?registerMain", false},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my/mdac/main?registerMain#x", false},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my/mdac/main?registerMain=1", false},
      {automation::kMDACAdapter, "https://imigresen-online.imi.gov.my/mdac/other?registerMain", false},
      {automation::kMDACAdapter, "https://evil.example.com/mdac/main?registerMain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation::automationPageAllowed(c.adapter, c.url, entry, origins), c.allowed) << c.adapter << " " << c.url;
  }
  EXPECT_EQ(automation::automationFunction("return {};", json{{"operation", "inspect"}, {"spec", json::object()}}),
            "async function (operation, spec) {\nreturn {};\n}");
  EXPECT_EQ(automation::automationFunction("", json{{"1x", 1}}), std::nullopt);
  EXPECT_EQ(automation::mdacResultJSON({true, "", {{"a", "filled"}}, 1, true}).dump(),
            R"({"ok":true,"fields":[{"field":"a","status":"filled"}],"filled":1,"manualRequired":true})");

  // The pause waits on the given clock, and ends with its context.
  FakeClock clock(std::chrono::system_clock::now());
  auto paused = std::async(std::launch::async, [&] { return automation::mdacPause(CancelToken(), 200ms, clock); });
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  clock.Advance(200ms);
  EXPECT_TRUE(paused.get().has_value());
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return automation::mdacPause(CancelToken(stop.get_token()), 200ms, clock); });
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  stop.request_stop();
  EXPECT_EQ(cancelled.get().error().text(), kContextCanceled);
  EXPECT_EQ(automation::mdacPause(CancelToken(std::stop_token(), std::chrono::steady_clock::now()), 200ms, clock).error().text(),
            kContextDeadlineExceeded);
}

// The pages' processes of the browser using `folder` (renderers), by their command line.
std::vector<pid_t> RenderersUsing(const std::string& folder) {
  std::vector<pid_t> out;
  for (pid_t p : testing::BrowserTreeUsing(folder)) {
    std::string cmdline = quarnel::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/cmdline");
    if (cmdline.find("--type=renderer") != std::string::npos) out.push_back(p);
  }
  return out;
}

// A page process that dies fails the view with the exit text until "reload"; so does the
// whole browser, whose records come back on a new one.
TEST_F(RemoteViewTest, ProcessExits) {
  site_->SetRoutes({{"/start", {{"type", "text/html"}, {"body", Page("Start", "")}}}});
  ASSERT_EQ(Open(Config("crash", "/start")), std::nullopt);
  auto ready = [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Start"; };
  WaitStatus("crash", ready);
  auto renderers = RenderersUsing(DataDir());
  ASSERT_FALSE(renderers.empty());
  for (pid_t p : renderers) ::kill(p, SIGKILL);
  json failed = WaitStatus("crash", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(failed.value("error", ""), "网站进程已退出，请刷新重试。");
  // Sticky until reload.
  EXPECT_EQ(StatusOf("crash").value("state", ""), "failed");
  ASSERT_EQ(QNRemoteAction("crash", "reload"), std::nullopt);
  WaitStatus("crash", ready);

  // The whole browser.
  auto browsers = testing::BrowserProcessesUsing(DataDir());
  ASSERT_FALSE(browsers.empty());
  for (pid_t p : browsers) ::kill(p, SIGKILL);
  failed = WaitStatus("crash", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(failed.value("error", ""), "网站进程已退出，请刷新重试。");
  ASSERT_EQ(QNRemoteAction("crash", "reload"), std::nullopt);
  WaitStatus("crash", ready);
  QNRemoteClose("crash");
  EXPECT_TRUE(WaitUntil([&] { return testing::BrowserTreeUsing(DataDir()).empty(); }, 30s));
}

// A browser that leaves a browser-level command unanswered for 10 s is ended as a tree and
// its records fail with the exit text. The "browser" here is a script on the same pipe that
// answers everything but Target.createTarget.
TEST(RemoteViewWatchdog, HungBrowserIsEnded) {
  quarnel::testing::TempDir dir;
  const std::string fake = dir.Sub("fake-browser");
  quarnel::testing::WriteFileOrDie(fake, R"PY(#!/usr/bin/env python3
import json, os
r = os.fdopen(3, 'rb', buffering=0)
w = os.fdopen(4, 'wb', buffering=0)
buf = b''
while True:
    chunk = r.read(65536)
    if not chunk:
        break
    buf += chunk
    while b'\0' in buf:
        msg, buf = buf.split(b'\0', 1)
        m = json.loads(msg)
        if m.get('method') == 'Target.createTarget':
            continue
        w.write(json.dumps({'id': m['id'], 'result': {}}).encode() + b'\0')
)PY");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  auto host = std::make_shared<ScriptedHost>();
  ASSERT_TRUE(StartRemoteViews(host, {fake}).has_value());
  json config = {{"instanceId", "hung"},      {"url", "https://site.test/"}, {"allowedOrigins", {"https://site.test"}},
                 {"storage", "ephemeral"},   {"profileId", kProfile},       {"locale", "en-US"}};
  ASSERT_EQ(QNRemoteOpen(EncodeJSON(config, -1)), std::nullopt);
  auto fakeRuns = [&] {
    for (pid_t p : testing::BrowserProcessesUsing(EphemeralProfilePrefix())) {
      if (quarnel::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/cmdline").find(fake) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(fakeRuns());
  json failed = WaitStatus("hung", [](const json& s) { return s.value("state", "") == "failed"; }, 60s);
  EXPECT_EQ(failed.value("error", ""), "The website process exited. Reload to try again.");
  EXPECT_TRUE(WaitUntil([&] { return !fakeRuns(); }, 30s));
  QNRemoteClose("hung");
  StopRemoteViews();
}

}  // namespace
}  // namespace quarnel::webapps::remote
