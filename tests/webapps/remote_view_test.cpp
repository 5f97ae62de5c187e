// Remote web views through their entry points, against real headless Chromium and an HTTPS
// fixture site on loopback.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/image.h"
#include "base/strings.h"
#include "testlib/headless_chromium.h"
#include "testlib/test_support.h"
#include "webapps/remote_native.h"
#include "webapps/remote_view_support.h"

namespace quarnel::webapps {
namespace {

using namespace std::chrono_literals;
using testing::Page;
using testing::RemoteSite;
using testing::ScriptedHost;

// Runs remote web views end to end: a fixture starts a local site and the view service, and the
// test drives both through the QNRemote calls. Requests go in as JSON, and results come back
// through a status that is polled, a frame callback, the site's request log and the host's save
// questions. StartRemoteViews must succeed before a record is opened. The records share one data
// directory, which also serves to find their browser processes.
constexpr const char* kProfile = "6f1c2a7e-3b4d-4c5e-8f90-1a2b3c4d5e6f";

// Folds a missing record and unparsable text into one null value, so a caller cannot tell the two
// apart from it.
json StatusOf(const std::string& id) {
  auto text = QNRemoteStatus(id);
  if (!text) return json();
  auto parsed = ParseJSON(*text);
  return parsed ? *parsed : json();
}

// Polls the status until `pred` holds (generous deadline for a loaded machine).
json WaitStatus(const std::string& id, const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = 60s) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + limit;
  json last;
  while (std::chrono::steady_clock::now() < until) {
    last = StatusOf(id);
    // The null check comes first, so predicates are called only with a status that was present and
    // parsed.
    if (!last.is_null() && pred(last)) return last;
    std::this_thread::sleep_for(50ms);
  }
  // ADD_FAILURE rather than an ASSERT, because a fatal assertion needs a void function. The caller
  // continues with the last status, and its own checks show what differs.
  ADD_FAILURE() << "status of " << id << " never matched; last: " << last.dump();
  return last;
}

// Records no failure itself, unlike WaitStatus, so callers wrap the result in an EXPECT.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return pred();
}

class RemoteViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
    std::string error;
    site_ = std::make_unique<RemoteSite>(dir_.Sub("site"), error);
    // A fatal failure here skips the test body but not TearDown, which is why started_ records
    // whether there is a service to stop.
    ASSERT_TRUE(error.empty()) << error;
    host_ = std::make_shared<ScriptedHost>();
    ASSERT_TRUE(StartRemoteViews(host_).has_value());
    started_ = true;
  }
  void TearDown() override {
    if (started_) StopRemoteViews();
  }

  // Declares the site's own origin as the single allowed one, so a page from OtherURL() falls
  // outside the declaration.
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
  // The viewport stays 1280x800 whatever the placement. The 640x400 used below is half of it in
  // both directions, so the proportions match.
  static std::optional<std::string> Present(const std::string& id, double w, double h, bool visible, bool active,
                                            uint64_t revision) {
    json vp = {{"x", 0},          {"y", 0},           {"width", w},       {"height", h},
               {"viewportWidth", 1280}, {"viewportHeight", 800}, {"visible", visible}, {"active", active},
               {"revision", revision}};
    return QNRemotePresent(id, EncodeJSON(vp, -1));
  }

  // Declared before site_ and so destroyed after it: the folder outlives the site that uses it.
  quarnel::testing::TempDir dir_;
  std::unique_ptr<RemoteSite> site_;
  std::shared_ptr<ScriptedHost> host_;
  bool started_ = false;
};

// The road of a record: it loads, shows frames of its placement, refuses an undeclared link,
// saves a download where the user says, reaches no port, and leaves nothing running.
TEST_F(RemoteViewTest, OpenPlaceNavigateDownloadAndClose) {
  // The page clicks its own element "a" 200 ms after the load event, so a page using this script
  // must contain that id.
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
  // Loading runs alongside the test, so either state is right this soon after opening.
  EXPECT_TRUE(first.value("state", "") == "loading" || first.value("state", "") == "ready") << first.dump();
  json ready = WaitStatus(
      "one", [](const json& s) { return s.value("state", "") == "ready" && s.value("title", "") == "Start Page"; });
  EXPECT_EQ(ready.value("title", ""), "Start Page");
  EXPECT_EQ(ready.value("url", ""), site_->URL("/start"));
  // Here and below, the default passed to value() is one the check rejects, so an absent field
  // fails too.
  EXPECT_EQ(ready.value("documentId", 0), 1);
  EXPECT_FALSE(ready.value("visible", true));

  // A visible 640x400 placement streams frames of that size.
  std::mutex framesMu;
  std::vector<std::pair<int, int>> sizes;
  // The callback writes to locals under framesMu, so it may run on another thread while the test
  // reads sizes.
  const int token = QNRemoteSubscribeFrames("one", [&](const RemoteFrame& f) {
    auto header = image::ProbeHeader(f.jpeg);
    std::lock_guard lock(framesMu);
    sizes.emplace_back(header.width, header.height);
  });
  ASSERT_NE(token, 0);
  ASSERT_EQ(Present("one", 640, 400, true, true, 1), std::nullopt);
  // Searches the whole list instead of the newest frame, so frames of another size before or after
  // do not matter.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(framesMu);
    for (auto& s : sizes) {
      if (s == std::pair{640, 400}) return true;
    }
    return false;
  })) << "no 640x400 frame";
  EXPECT_TRUE(StatusOf("one").value("visible", false));
  // The callback refers to framesMu and sizes, so the subscription ends while both are still in
  // scope.
  QNRemoteUnsubscribeFrames(token);

  // No browser process listens anywhere, and no port file is written.
  auto tree = testing::BrowserTreeUsing(DataDir());
  // Without this, an empty process list would make the next check pass while proving nothing.
  EXPECT_FALSE(tree.empty());
  EXPECT_TRUE(testing::ListeningAmong(tree).empty());
  struct stat st;
  EXPECT_NE(::stat((DataDir() + "/DevToolsActivePort").c_str(), &st), 0);

  // An undeclared link: refused with the declared-origin text, the document kept.
  ASSERT_EQ(Open(Config("two", "/clicker")), std::nullopt);
  json failed = WaitStatus("two", [](const json& s) { return s.value("state", "") == "failed"; });
  EXPECT_EQ(failed.value("error", ""), "此导航域名未在应用中声明，可通过浏览器访问。");
  // Still 1: the refused navigation did not count as a new document.
  EXPECT_EQ(failed.value("documentId", 0), 1);
  EXPECT_EQ(failed.value("url", ""), site_->URL("/clicker"));
  // The status tells what the view reports; the request log tells whether the browser asked for
  // the page anyway.
  bool elsewhereAsked = false;
  for (const auto& r : site_->Requests()) elsewhereAsked |= r.value("path", "") == "/elsewhere";
  EXPECT_FALSE(elsewhereAsked);

  // A download goes where the user puts it, preset to a name without folders.
  const std::string saved = dir_.Sub("saved-report.zip");
  // Set before opening, because the page starts the download by itself.
  host_->SetSaveAnswer(saved);
  ASSERT_EQ(Open(Config("three", "/dl")), std::nullopt);
  // Comparing the full content keeps waiting while the file is absent or partly written.
  EXPECT_TRUE(WaitUntil([&] { return quarnel::testing::ReadFileOrEmpty(saved) == "PK-report-bytes"; }))
      << "the download never arrived";
  auto names = host_->SaveNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].find('/'), std::string::npos) << names[0];
  // Leaves open how the folders in "a/b/report.zip" are dropped: "report.zip" and "a_b_report.zip"
  // would both pass.
  EXPECT_TRUE(HasSuffix(names[0], "report.zip")) << names[0];
  EXPECT_NE(StatusOf("three").value("state", ""), "failed");

  // Closing every record leaves no browser process.
  QNRemoteClose("one");
  QNRemoteClose("two");
  QNRemoteClose("three");
  EXPECT_EQ(QNRemoteStatus("one"), std::nullopt);
  // Processes may take a moment to exit after the close calls, so this is polled, while the status
  // must be gone at once.
  EXPECT_TRUE(WaitUntil([&] { return testing::BrowserTreeUsing(DataDir()).empty(); }, 30s))
      << "browser processes left behind";
}

}  // namespace
}  // namespace quarnel::webapps
