// The platform runtime and app environment operations through the operation table on a real
// engine, with Debian's python3 (and ffmpeg) first on the search path.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "runtimes/runtime_env_fixture.h"
#include "runtimes/runtime_status.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ScopedEnv;

// Drives detection, listing, checking and installing of runtimes against one engine folder below
// the test's temporary directory. Detection records a status for each runtime, and the list and
// check operations must answer those same records. SetUp builds the application object but does
// not call startup, so the first two tests go through call() alone. The install test hands startup
// a headless shell on the same operation table, then posts the install over HTTP while a second
// thread reads the event stream.
class AppRuntimesTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(std::string(fs::exists("/usr/bin/python3") ? "" : "Debian's python3 is required"));
    writeCanvasStateMCPOff(base());
    makeApp();
  }

  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  // The install test looks for its environment and log under base/runtimes, so a root inherited
  // from the caller's environment must not apply.
  ScopedEnv rootEnv_{"QUARNEL_RUNTIME_ROOT", std::nullopt};
};

TEST_F(AppRuntimesTest, DetectRecordsWhatTheListThenShows) {
  auto detected = call("RuntimesDetect", json::array());
  ASSERT_TRUE(detected) << detected.error().text();
  // Fatal because the code below indexes records 0 and 1 and loops to 5.
  ASSERT_EQ(detected->size(), 5u);
  // Refers into detected and hides the fixture's base() for the rest of this test.
  const json& base = (*detected)[0];
  EXPECT_EQ(base["id"], "base-runtime");
  // The status depends on the host's Python packages; a machine without them fails only under CI.
  if (base["status"] == "builtin") {
    EXPECT_TRUE(HasPrefix(base["version"].get<std::string>(), "Python v3.")) << base.dump();
    EXPECT_NE(base["version"].get<std::string>().find(" / Pillow v"), std::string::npos);
  } else {
    EXPECT_FALSE(testing::UnderCI()) << "Debian's Pillow, typer and rich are required: " << base.dump();
  }
  // Read even without ffmpeg, so the second record must carry a version string either way.
  const std::string canvasVersion = (*detected)[1]["version"].get<std::string>();
  if (!testing::FindOnPath("ffmpeg").empty()) {
    EXPECT_NE(canvasVersion.find("ffmpeg version "), std::string::npos) << canvasVersion;
  }
  for (const auto& r : *detected) EXPECT_TRUE(r.contains("checkedAt")) << r.dump();

  // The list view reads the status files back: the same records.
  auto listed = call("RuntimesList", json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const json& d = (*detected)[i];
    const json& l = (*listed)[i];
    // Whole records are compared, checkedAt included, so a list that probed again and stamped a
    // new time would differ.
    if (d["id"] != "video-runtime") {
      EXPECT_EQ(l, d);
      continue;
    }
    // The video record's Node part is read afresh: its Node labels go, its Node states move last.
    EXPECT_EQ(l["status"], d["status"]);
    EXPECT_EQ(l["missingComponents"], d["missingComponents"]);
    EXPECT_EQ(l["componentStates"].size(), d["componentStates"].size());
  }
  // The outer array holds the arguments, the inner one the ids; an empty inner list selects all
  // five runtimes.
  auto all = call("RuntimeCheck", json::array({json::array()}));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, *listed);
  // Blanks around an id are trimmed before the lookup.
  auto one = call("RuntimeCheck", json::array({json::array({" base-runtime "})}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], base);
  // One unknown id fails the whole call, valid ids included. The message quotes it untrimmed: its
  // own space plus that of " x" gives two.
  auto unknown = call("RuntimeCheck", json::array({json::array({"base-runtime", " x"})}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "未知运行环境:  x");

  // Unlike RuntimeCheck, this operation does not trim, so the leading blank alone makes the id
  // unknown.
  auto logs = call("RuntimeOpenLogs", json::array({" base-runtime"}));
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().text(), "unknown runtime:  base-runtime");
  auto removal = call("RuntimeRemoveWindowsSandboxSetup", json::array());
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().text(), "Windows sandbox setup is only available on Windows");
}

TEST_F(AppRuntimesTest, AppRequirementsAndEnvironments) {
  // An app with the built-in table and no manifest.
  auto status = call("AppRuntimeStatus", json::array({"tolvarine"}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["appId"], "tolvarine");
  ASSERT_EQ((*status)["requirements"].size(), 2u);
  EXPECT_EQ((*status)["requirements"][0]["id"], "ai-image-runtime");
  EXPECT_EQ((*status)["requirements"][1]["id"], "base-runtime");
  EXPECT_FALSE((*status)["allReady"].get<bool>());

  auto env = call("EnvCheck", json::array({"tolvarine"}));
  ASSERT_TRUE(env) << env.error().text();
  ASSERT_EQ((*env)["dependencies"].size(), 4u);
  EXPECT_EQ((*env)["dependencies"][0]["id"], "python");
  // SetUp has already required /usr/bin/python3 and the search path starts there.
  EXPECT_EQ((*env)["dependencies"][0]["status"], "installed");

  // An app that is not installed: both resolutions fail with the manifest's error inside.
  auto missingStatus = call("AppRuntimeStatus", json::array({"absent-app"}));
  ASSERT_FALSE(missingStatus);
  EXPECT_TRUE(HasPrefix(missingStatus.error().text(), "读取应用 runtime 声明失败: ")) << missingStatus.error().text();
  auto missingEnv = call("EnvCheck", json::array({"absent-app"}));
  ASSERT_FALSE(missingEnv);
  EXPECT_TRUE(HasPrefix(missingEnv.error().text(), "读取应用环境配置失败: ")) << missingEnv.error().text();
  // Refused although python was just reported as installed: the system interpreter is left to the
  // user.
  auto system = call("EnvInstall", json::array({"tolvarine", "python"}));
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().text(), "Python 3 需要由用户安装系统运行时");
}

TEST_F(AppRuntimesTest, InstallThroughTheShellStreamsItsLines) {
  using namespace std::chrono_literals;
  // The managed environment under the engine's runtime root, pip replaced by the stand-in.
  testing::ManagedPythonFixture env(tmp_.Sub("base/runtimes"));
  REQUIRE_COMPONENT(env.error);
  env.SystemSitePackages(false);
  env.InstallStubPip(tmp_.Sub("pip.json"));
  env.Control(json::object());

  HeadlessShellOptions options;
  options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
  auto shell = HeadlessShell::Start(options, ops_);
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  app_->startup(shell->get());
  const std::string base = "http://127.0.0.1:" + std::to_string((*shell)->port());

  // The future is declared after base and shell, so on an early return its destructor waits for
  // the thread while the captured objects still exist.
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base + "/events";
    req.timeout = 600s;
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    std::string seen;
    (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
      seen.append(chunk);
      // Returning false ends the stream. The search covers all text so far because a marker may be
      // split between chunks; "[Failed]" also stops it, so a failed install need not run into the
      // timeout.
      return seen.find("[Done] Runtime ready.") == std::string::npos && seen.find("[Failed]") == std::string::npos;
    });
    return seen;
  });
  // The install is posted only once the reader is connected, otherwise its first lines could go
  // out with nobody listening.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*shell)->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*shell)->EventStreams(), 1u);

  // Hides the fixture's call(), as this request has to pass through the shell's HTTP side.
  net::ClientRequest call;
  call.method = "POST";
  call.url = base + "/bind/RuntimeInstall";
  call.body = R"(["advanced-analysis-runtime"])";
  call.timeout = 600s;
  call.headers.Set("Content-Type", "application/json");
  call.headers.Set(kShellTokenHeader, (*shell)->token());
  auto res = net::DoRequest(call);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->status, 200) << res->body;
  json answer = json::parse(res->body)["result"];
  EXPECT_EQ(answer["status"], "installed") << res->body;
  EXPECT_EQ(answer["logs"].back(), "[Done] Runtime ready.");

  // Blocks until the reader has met one of its markers or its request has ended.
  const std::string seen = reader.get();
  EXPECT_NE(seen.find("event: runtime:log"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[Done] Runtime ready."), std::string::npos) << seen;
  const std::string log = testing::ReadFileOrEmpty(tmp_.Sub("base/runtimes/logs/advanced-analysis-runtime/runtime.log"));
  EXPECT_NE(log.find("[system] [Done] Runtime ready."), std::string::npos);
  // The application holds a plain pointer to the shell, so it shuts down before the shell closes.
  app_->shutdown();
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
