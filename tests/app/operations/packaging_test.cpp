// The build slot and the packaging operations of the application object on a real engine:
// the slot's record, events, cancellation and limits; the checks of a packing request before
// anything is written; packing a QNAPP starter project into a package the package manager
// previews; and the whole road through the headless shell, its dialog answered by a client and
// its progress read from the event stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/operations/packaging.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/host_platform.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "packages/package_manager.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;

TEST(QNAppOutputPath, CleanedNames) {
  struct {
    const char* chosen;
    const char* want;
  } cases[] = {
      {"dir/my app: v1?.zip", "dir/my-app-v1.qnapp"},
      {"/out/.zip", "/out/qnapp.qnapp"},
      {".zip", "qnapp.qnapp"},
      {"/out/X.QNAPP", "/out/X.QNAPP"},
      {"/out/a*b|c\\d.txt", "/out/a-b-c-d.qnapp"},
      {"/out/ <x>\"y\"\n\rz ", "/out/xy-z.qnapp"},
      {"/out/..名 字..", "/out/名-字.qnapp"},
      {"/out/noext", "/out/noext.qnapp"},
      {"/out/", "/out/qnapp.qnapp"},
      {"/out/a - - b.Qnapp", "/out/a-b.Qnapp"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeQNAppOutputPath(c.chosen), c.want) << c.chosen;
}

TEST(QNAppDefaultPackageName, ProposedNames) {
  packages::QNAppSignerPackageAnalysis python;
  python.suggestedFilename = " demo-1.0.0-linux-amd64.qnapp ";
  python.build = packages::QNAppBuildInfo{"nuitka", "main.py", "linux", "amd64", {}};
  packages::QNAppSignerPackageAnalysis plain;
  plain.suggestedFilename = "  ";
  struct {
    const packages::QNAppSignerPackageAnalysis* analysis;
    const char* mode;
    size_t targets;
    const char* want;
  } cases[] = {
      {&python, "python", 2, "demo-1.0.0-universal.qnapp"},
      {&python, "python", 1, "demo-1.0.0-linux-amd64.qnapp"},
      {&python, "normal", 2, "demo-1.0.0-linux-amd64.qnapp"},
      {&plain, "normal", 0, "my proj"},
      {&plain, "python", 3, "-universal.qnapp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qnappDefaultPackageName(*c.analysis, c.mode, c.targets, " /p/my proj "), c.want) << c.mode << c.targets;
  }
}

class PackagingTest : public AppOverEngineTest {
 protected:
  void SetUp() override { writeCanvasStateMCPOff(base()); }

  void start(AppOptions options = {}) {
    makeApp(std::move(options));
    app_->startup(&shell_);
  }

  // A QNAPP starter canvas made current; its folder.
  std::string starterProject() {
    auto project = call("CanvasCreateQNAppProject");
    EXPECT_TRUE(project) << project.error().text();
    return project ? (*project)["rootPath"].get<std::string>() : "";
  }

  json record() {
    auto r = call("QNAppBuildGetOperation");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json();
  }

  // The progress events of the build, in order, through its final one.
  std::vector<json> progressThrough(const std::string& id, const std::string& finalStage) {
    std::vector<json> out;
    for (;;) {
      auto batch = shell_.EventsThrough(kEventQNAppBuildProgress);
      if (batch.empty()) return out;
      const json& p = batch.back().second;
      if (p["operationId"] != id) continue;
      out.push_back(p);
      if (p["stage"] == finalStage) return out;
    }
  }

  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  TestShell shell_;
};

TEST_F(PackagingTest, BuildSlotRecordLinesAndCancel) {
  start();
  // Before any build: an empty record with a list of lines.
  EXPECT_EQ(record(), json::parse(R"({"operationId":"","stage":"","lines":[],"active":false,"cancelRequested":false})"));

  auto lease = app_->beginQNAppBuild("op-1");
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(lease->options.RuntimeRoot, base() + "/runtimes/qnapp-build");
  EXPECT_EQ(record(), json::parse(R"({"operationId":"op-1","stage":"environment","lines":[],"active":true,"cancelRequested":false})"));

  // A second begin is refused and changes nothing.
  auto second = app_->beginQNAppBuild("op-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kQNAppBuildRunning);
  EXPECT_EQ(record()["operationId"], "op-1");

  // Lines are cut at 2000 bytes in the record and the event; 81 lines keep the last 80.
  lease->options.Progress({"", "compile", std::string(2500, 'x')});
  for (int i = 2; i <= 81; ++i) lease->options.Progress({"", "compile", "line " + std::to_string(i)});
  auto events = progressThrough("op-1", "compile");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["line"].get<std::string>(), std::string(2000, 'x'));
  json r = record();
  ASSERT_EQ(r["lines"].size(), 80u);
  EXPECT_EQ(r["lines"][0], "line 2");
  EXPECT_EQ(r["lines"][79], "line 81");
  EXPECT_EQ(r["stage"], "compile");
  lease->options.Progress({"", "compile", std::string(2500, 'y')});
  EXPECT_EQ(record()["lines"][79].get<std::string>().size(), 2000u);

  // Cancels of a blank or another id do nothing; the build's own id is cancelled once.
  for (const char* id : {"", "op-2", "op-1 "}) {
    auto c = call("QNAppBuildCancel", json::array({id}));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(*c, false) << id;
  }
  EXPECT_FALSE(lease->options.Context.Done());
  EXPECT_EQ(call("QNAppBuildCancel", json::array({"op-1"})).value(), true);
  EXPECT_TRUE(lease->options.Context.Stopped());
  EXPECT_EQ(record()["cancelRequested"], true);
  lease->finish(Fail(lease->options.Context.Err()));
  r = record();
  EXPECT_EQ(r["stage"], "cancelled");
  EXPECT_EQ(r["active"], false);
  EXPECT_EQ(r["lines"].size(), 80u);
  auto final = progressThrough("op-1", "cancelled");
  ASSERT_FALSE(final.empty());
  EXPECT_FALSE(final.back().contains("line")) << final.back().dump();
  // The id is stale now; the slot is free again.
  EXPECT_EQ(call("QNAppBuildCancel", json::array({"op-1"})).value(), false);
  auto next = app_->beginQNAppBuild("op-3");
  ASSERT_TRUE(next) << next.error().text();
  next->options.Progress({"", "compile", "compiling"});
  next->finish(Ok());
  EXPECT_EQ(record()["stage"], "done");
  EXPECT_EQ(record()["cancelRequested"], false);
  // A report of the build thread that comes after the ending one is neither recorded nor sent.
  next->options.Progress({"", "compile", "late"});
  EXPECT_EQ(record()["stage"], "done");
  EXPECT_EQ(record()["lines"], json::array({"compiling"}));
  auto after = app_->beginQNAppBuild("op-4");
  ASSERT_TRUE(after) << after.error().text();
  after->finish(Ok());
  std::vector<std::string> sent;
  for (const json& e : progressThrough("op-3", "done")) sent.push_back(e.value("line", ""));
  EXPECT_EQ(sent, (std::vector<std::string>{"compiling", ""}));
  auto following = shell_.EventsThrough(kEventQNAppBuildProgress);
  ASSERT_FALSE(following.empty());
  EXPECT_EQ(following.back().second["operationId"], "op-4") << "an op-3 event came after op-3's end";
}

TEST_F(PackagingTest, BuildIdsTimeLimitAndShutdown) {
  FakeClock clock(SystemTime(std::chrono::seconds(1700000000)));
  AppOptions options;
  options.qnapp_build_clock = &clock;
  options.qnapp_build_time_limit = 50ms;
  start(std::move(options));

  // A blank id is named after the clock; 128 bytes pass, 129 do not.
  auto named = app_->beginQNAppBuild("");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(record()["operationId"], "qnapp-1700000000000000000");
  // The lowered time limit ends the token by itself: the build fails, not cancelled.
  EXPECT_FALSE(named->options.Context.Wait(10min));
  EXPECT_FALSE(named->options.Context.Stopped());
  named->finish(Fail(named->options.Context.Err()));
  EXPECT_EQ(record()["stage"], "failed");

  auto longest = app_->beginQNAppBuild(std::string(128, 'a'));
  ASSERT_TRUE(longest) << longest.error().text();
  longest->finish(Ok());
  auto tooLong = app_->beginQNAppBuild(std::string(129, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), kQNAppBuildIDTooLong);
  EXPECT_EQ(record()["operationId"], std::string(128, 'a'));

  // Shutdown cancels the running build without marking a cancel request, and refuses new ones.
  auto running = app_->beginQNAppBuild("op-running");
  ASSERT_TRUE(running);
  app_->shutdown();
  EXPECT_TRUE(running->options.Context.Stopped());
  EXPECT_EQ(record()["cancelRequested"], false);
  running->finish(Fail(running->options.Context.Err()));
  EXPECT_EQ(record()["stage"], "cancelled");
  auto after = app_->beginQNAppBuild("op-late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kAppShuttingDown);
  app_.reset();
}

TEST_F(PackagingTest, PackingRequestsRefusedBeforeAnythingIsWritten) {
  start();
  const std::string project = starterProject();
  ASSERT_FALSE(project.empty());
  // Without a signing identity the refusal comes before any save dialog.
  {
    auto r = call("QNAppSignerPackageProject", json::array({project, json::object()}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), packages::kQNAppNoSigningIdentity);
    EXPECT_TRUE(shell_.AskedKinds().empty());
  }
  ASSERT_TRUE(call("QNAppSignerCreateIdentity", json::array({""})));
  const std::string out = tmp_.Sub("out");
  ASSERT_TRUE(MkdirAll(out, 0755));
  shell_.fallbackAnswer = "";  // every save dialog is closed

  struct {
    const char* name;
    json options;
    std::string want;
    bool asksSave;
  } cases[] = {
      {"passwords differ", {{"enablePassword", true}, {"packagePassword", "abc123"}, {"confirmPassword", "abc123 "}},
       kQNAppPasswordMismatch, false},
      {"five characters", {{"enablePassword", true}, {"packagePassword", "abcde"}, {"confirmPassword", "abcde"}},
       kQNAppPasswordTooShort, false},
      {"six Chinese characters", {{"enablePassword", true}, {"packagePassword", "六个中文字符"}, {"confirmPassword", "六个中文字符"}},
       kCancelledSave, true},
      {"no password asked", {{"enablePassword", false}, {"packagePassword", "a"}, {"confirmPassword", "b"}},
       kCancelledSave, true},
      {"unknown mode", {{"mode", "Python"}}, "不支持的 QNAPP 打包方式: Python", false},
      {"targets in normal mode", {{"targets", json::array({{{"os", "linux"}, {"arch", "amd64"}}})}},
       kQNAppArtifactsNeedPython, false},
      {"artifacts in normal mode", {{"mode", "normal"}, {"artifactPaths", json::array({"/x.qnbuild"})}},
       kQNAppArtifactsNeedPython, false},
      {"python without its configuration", {{"mode", "python"}}, "源码保护打包需要项目根目录中的 qnapp.build.json", false},
  };
  for (const auto& c : cases) {
    const size_t asked = shell_.AskedKinds().size();
    auto r = call("QNAppSignerPackageProject", json::array({project, c.options}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(shell_.AskedKinds().size(), asked + (c.asksSave ? 1 : 0)) << c.name;
    EXPECT_EQ(record()["operationId"], "") << c.name;  // no build began
  }
  EXPECT_TRUE(fs::is_empty(out));

  // The save dialog offers the analysis's name with the package filter.
  {
    std::lock_guard lock(shell_.mu);
    const auto& ask = shell_.asked.back();
    EXPECT_EQ(ask.kind, "save");
    EXPECT_EQ(ask.options.title, "保存QNAPP应用包");
    EXPECT_TRUE(HasSuffix(ask.options.defaultFilename, ".qnapp")) << ask.options.defaultFilename;
    ASSERT_EQ(ask.options.filters.size(), 1u);
    EXPECT_EQ(ask.options.filters[0].displayName, "Quarnel App (*.qnapp)");
    EXPECT_EQ(ask.options.filters[0].pattern, "*.qnapp");
  }
  // A request of the wrong shape names the argument.
  auto bad = call("QNAppSignerPackageProject", json::array({project, {{"enablePassword", "yes"}}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().text(), "QNAppSignerPackageProject: argument 2: ")) << bad.error().text();

  // Existing packages are never re-signed, answered without making the engine.
  app_->shutdown();
  app_.reset();
  failEngine_ = true;
  makeApp();
  for (auto [op, args] : {std::pair<const char*, json>{"QNAppSignerPickAndAnalyzePackage", json::array()},
                          {"QNAppSignerAnalyzePackageData", json::array({"a.qnapp", "AAAA"})}}) {
    auto r = call(op, args);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().text(), kQNAppResignRefused) << op;
  }
  auto identity = call("QNAppSignerGetIdentity");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(), "engine exploded");
  EXPECT_EQ(enginesMade_.load(), 2);  // the first app's, and the failed attempt just now
}

TEST_F(PackagingTest, CanvasPackingChecksTheCurrentProject) {
  start();
  shell_.fallbackAnswer = "";
  for (const char* op : {"CanvasPackageCurrentQNAppProject", "CanvasBuildAndPackageCurrentQNAppProject"}) {
    auto none = call(op, std::string(op) == "CanvasPackageCurrentQNAppProject" ? json::array() : json::array({"x"}));
    ASSERT_FALSE(none) << op;
    EXPECT_EQ(none.error().text(), kCanvasNotQNApp) << op;
  }
  ASSERT_TRUE(call("CanvasCreateWebProject", json::array({"html", "en-US"})));
  auto html = call("CanvasPackageCurrentQNAppProject");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), kCanvasNotQNApp);

  ASSERT_TRUE(call("QNAppSignerCreateIdentity", json::array({""})));
  ASSERT_FALSE(starterProject().empty());
  auto closed = call("CanvasPackageCurrentQNAppProject");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kCancelledSave);
  EXPECT_EQ(shell_.AskedKinds(), std::vector<std::string>{"save"});

  // Packed under the given id, without an import password.
  shell_.answers.push_back(tmp_.Sub("canvas.qnapp"));
  auto packed = call("CanvasBuildAndPackageCurrentQNAppProject", json::array({"canvas-op"}));
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ((*packed)["outputPath"], tmp_.Sub("canvas.qnapp"));
  EXPECT_EQ((*packed)["requiresPassword"], false);
  EXPECT_EQ(record()["operationId"], "canvas-op");
  EXPECT_EQ(record()["stage"], "done");
}

TEST_F(PackagingTest, PackCancelledAtAStageThenPackedAndPreviewed) {
  AppOptions options;
  options.qnapp_build_progress = [this](const std::string& id, const std::string& stage) {
    if (id == "cancel-me" && stage == "analyze") {
      EXPECT_TRUE(app_->QNAppBuildCancel(id));
    }
  };
  start(std::move(options));
  ASSERT_TRUE(call("QNAppSignerCreateIdentity", json::array({""})));
  const std::string project = starterProject();
  const std::string out = tmp_.Sub("out");
  ASSERT_TRUE(MkdirAll(out, 0755));

  // Cancelled while analysing: reworded, recorded, nothing written, slot free.
  shell_.answers.push_back(out + "/cancelled.qnapp");
  auto cancelled = call("QNAppSignerPackageProject", json::array({project, {{"operationId", "cancel-me"}}}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kQNAppPackCancelled);
  json r = record();
  EXPECT_EQ(r["stage"], "cancelled");
  EXPECT_EQ(r["cancelRequested"], true);
  EXPECT_FALSE(fs::exists(out + "/cancelled.qnapp"));

  // Packed with an import password of six Chinese characters under a name that is cleaned.
  shell_.answers.push_back(out + "/my app: v1?.zip");
  auto packed = call("QNAppSignerPackageProject",
                     json::array({project, {{"enablePassword", true}, {"packagePassword", "六个中文字符"},
                                            {"confirmPassword", "六个中文字符"}, {"operationId", "pack-2"}}}));
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ((*packed)["outputPath"], out + "/my-app-v1.qnapp");
  EXPECT_EQ((*packed)["requiresPassword"], true);
  EXPECT_EQ((*packed)["mode"], "normal");
  EXPECT_EQ(record()["stage"], "done");
  auto events = progressThrough("pack-2", "done");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["stage"], "done");

  auto eng = app_->requireEngine();
  ASSERT_TRUE(eng);
  auto preview = (*eng)->Packages->PreviewImport(out + "/my-app-v1.qnapp");
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_TRUE(preview->requiresPassword);
}

// The signer's operations answer its records and its errors unchanged, arguments in order.
TEST_F(PackagingTest, SignerOperationsThroughTheTable) {
  start();
  auto made = call("QNAppSignerCreateIdentity", json::array({""}));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)["exists"], true);
  EXPECT_EQ(call("QNAppSignerCreateIdentity", json::array({""})).value()["keyId"], (*made)["keyId"]);
  EXPECT_EQ(call("QNAppSignerGetIdentity").value()["keyId"], (*made)["keyId"]);
  auto renewed = call("QNAppSignerRegenerateIdentity");
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE((*renewed)["keyId"], (*made)["keyId"]);

  struct {
    const char* op;
    json args;
    const char* error;  // nullptr: succeeds
    json enabled;       // the password state answered, when not null
  } steps[] = {
      {"QNAppSignerGetPasswordState", json::array(), nullptr, false},
      {"QNAppSignerSetPassword", json::array({"", "12345"}), "开发者密码至少需要 6 个字符", nullptr},
      {"QNAppSignerSetPassword", json::array({"", "secret-1"}), nullptr, true},
      {"QNAppSignerSetPassword", json::array({"wrong", "secret-2"}), "开发者密码不正确", nullptr},
      {"QNAppSignerVerifyPassword", json::array({""}), "需要开发者密码", nullptr},
      {"QNAppSignerVerifyPassword", json::array({"secret-1"}), nullptr, nullptr},
      {"QNAppSignerClearPassword", json::array({"secret-2"}), "开发者密码不正确", nullptr},
      {"QNAppSignerClearPassword", json::array({"secret-1"}), nullptr, false},
      {"QNAppSignerAnalyzePackage", json::array({""}), "请选择 QNAPP 项目文件夹", nullptr},
  };
  for (const auto& st : steps) {
    auto r = call(st.op, st.args);
    if (st.error != nullptr) {
      ASSERT_FALSE(r) << st.op;
      EXPECT_EQ(r.error().text(), st.error) << st.op;
      continue;
    }
    ASSERT_TRUE(r) << st.op << ": " << r.error().text();
    if (!st.enabled.is_null()) {
      EXPECT_EQ((*r)["enabled"], st.enabled) << st.op;
    }
  }

  // The project chosen in the folder dialog is analysed; closing it is a cancellation.
  const std::string project = starterProject();
  shell_.answers.push_back(std::string());
  shell_.answers.push_back(project);
  auto closed = call("QNAppSignerPickAndAnalyzeProject");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kCancelledChoose);
  auto analysed = call("QNAppSignerPickAndAnalyzeProject");
  ASSERT_TRUE(analysed) << analysed.error().text();
  EXPECT_EQ((*analysed)["sourcePath"], project);
  {
    std::lock_guard lock(shell_.mu);
    EXPECT_EQ(shell_.asked.back().kind, "folder");
    EXPECT_EQ(shell_.asked.back().options.title, "选择QNAPP项目文件夹");
  }

  // A build holding the slot refuses the other build operations, its record untouched.
  auto held = app_->beginQNAppBuild("held");
  ASSERT_TRUE(held);
  auto prepare = call("QNAppBuildPrepareEnvironment", json::array({"other"}));
  ASSERT_FALSE(prepare);
  EXPECT_EQ(prepare.error().text(), kQNAppBuildRunning);
  shell_.answers.push_back(tmp_.Sub("blocked.qnapp"));
  auto pack = call("QNAppSignerPackageProject", json::array({project, {{"operationId", "other"}}}));
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().text(), kQNAppBuildRunning);
  EXPECT_FALSE(fs::exists(tmp_.Sub("blocked.qnapp")));
  EXPECT_EQ(record()["operationId"], "held");
  EXPECT_EQ(record()["active"], true);
  held->finish(Ok());
}

// A project packed with source protection: the build environment report, the artifact export's
// dialog and its build through the slot, an artifact choice closed, and the platform checks.
TEST_F(PackagingTest, SourceProtectionProjectArtifactsAndEnvironment) {
  start();
  const std::string project = tmp_.Sub("python-project");
  const std::string os = HostOS(), arch = HostArch();
  quarnel::testing::WriteFileOrDie(project + "/app.json", R"({"schemaVersion":1,"appId":"demo.app","name":"Demo",
    "version":"1.0.0","minQuarnelVersion":"1.8.0","entry":"index.html","platforms":[{"os":"*","arch":"*"}],
    "runtime":{"requirements":[{"id":"python-runtime"}],"web":{"executable":"python3","args":["main.py","--port"],
    "pythonPath":["src"],"pythonAdapter":"http-server"}}})");
  quarnel::testing::WriteFileOrDie(project + "/qnapp.build.json",
                                   R"({"schemaVersion":1,"python":{"entry":"main.py","sourcePaths":["src"],"outputName":"server"},
    "assets":["index.html"],"targets":[{"os":")" + os + R"(","arch":")" + arch + R"("},{"os":"windows","arch":"amd64"}]})");
  quarnel::testing::WriteFileOrDie(project + "/main.py", "print('server')\n");
  quarnel::testing::WriteFileOrDie(project + "/src/lib.py", "X = 1\n");
  quarnel::testing::WriteFileOrDie(project + "/index.html", "<h1>demo</h1>");
  ASSERT_TRUE(call("QNAppSignerCreateIdentity", json::array({""})));

  auto env = call("QNAppBuildGetEnvironment");
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ((*env)["os"], os);
  EXPECT_EQ((*env)["arch"], arch);
  EXPECT_EQ((*env)["nuitkaVersion"], "4.2.2");

  // The export's dialog closed: nothing begins.
  shell_.answers.push_back(std::string());
  auto closed = call("QNAppBuildExportArtifact", json::array({project, "exp-1"}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kCancelledExport);
  {
    std::lock_guard lock(shell_.mu);
    const auto& ask = shell_.asked.back();
    EXPECT_EQ(ask.options.title, "导出本平台编译产物");
    EXPECT_EQ(ask.options.defaultFilename, "demo.app-1.0.0-" + os + "-" + arch + ".qnbuild");
    ASSERT_EQ(ask.options.filters.size(), 1u);
    EXPECT_EQ(ask.options.filters[0].pattern, "*.qnbuild");
  }
  EXPECT_EQ(record()["operationId"], "");

  // Exported through the slot: the build's error comes back as it is, recorded as failed (the
  // managed compiler is not installed here).
  shell_.answers.push_back(tmp_.Sub("artifact"));
  auto exported = call("QNAppBuildExportArtifact", json::array({project, "exp-2"}));
  ASSERT_FALSE(exported);
  EXPECT_TRUE(HasPrefix(exported.error().text(), "编译环境尚未就绪")) << exported.error().text();
  json r = record();
  EXPECT_EQ(r["operationId"], "exp-2");
  EXPECT_EQ(r["stage"], "failed");
  EXPECT_EQ(r["active"], false);
  EXPECT_FALSE(fs::exists(tmp_.Sub("artifact.qnbuild")));

  // An artifact choice closed answers the empty record.
  shell_.answers.push_back(std::string());
  auto picked = call("QNAppBuildPickArtifact", json::array({project, "windows", "amd64"}));
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ((*picked)["path"], "");
  EXPECT_EQ((*picked)["bytes"], 0);

  // Two targets without the other platform's artifact fail the platform check before the dialog.
  const size_t asked = shell_.AskedKinds().size();
  json targets = json::array({{{"os", os}, {"arch", arch}}, {{"os", "windows"}, {"arch", "amd64"}}});
  auto missing = call("QNAppSignerPackageProject", json::array({project, {{"mode", "python"}, {"targets", targets}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "每个额外平台都需要一个匹配的 .qnbuild 产物");
  EXPECT_EQ(shell_.AskedKinds().size(), asked);
  EXPECT_EQ(record()["operationId"], "exp-2");
}

// The road of the interface: the page asks for the pack through POST /bind, answers the save
// dialog the shell puts to it, and reads the progress from the event stream.
TEST_F(PackagingTest, PackThroughTheHeadlessShellStreamsProgressUntilDone) {
  makeApp();
  HeadlessShellOptions options;
  options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
  auto shell = HeadlessShell::Start(options, ops_);
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  app_->startup(shell->get());
  const std::string base = "http://127.0.0.1:" + std::to_string((*shell)->port());
  auto bind = [&](const std::string& op, const json& args) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + "/bind/" + op;
    req.body = args.dump();
    req.timeout = 300s;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    return net::DoRequest(req);
  };
  ASSERT_EQ(bind("QNAppSignerCreateIdentity", json::array({""}))->status, 200);
  auto created = bind("CanvasCreateQNAppProject", json::array());
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : created.error().text());
  const std::string project = json::parse(created->body)["result"]["rootPath"];
  const std::string target = tmp_.Sub("shared") + "/starter.qnapp";
  ASSERT_TRUE(MkdirAll(tmp_.Sub("shared"), 0755));

  // The stream client hands on the save dialog's request id and reads on until the build ends.
  std::promise<std::string> dialogID;
  auto reader = std::async(std::launch::async, [&] {
    net::ClientRequest req;
    req.url = base + "/events";
    req.timeout = 300s;
    req.headers.Set(kShellTokenHeader, (*shell)->token());
    const std::string asked = "event: shell:dialog-requested\ndata: ";
    std::string seen;
    bool handed = false;
    (void)net::DoStreamingRequest(req, [&](std::string_view chunk) {
      seen.append(chunk);
      const size_t at = seen.find(asked);
      if (!handed && at != std::string::npos && seen.find('\n', at + asked.size()) != std::string::npos) {
        const size_t from = at + asked.size();
        dialogID.set_value(json::parse(seen.substr(from, seen.find('\n', from) - from))["requestId"]);
        handed = true;
      }
      return seen.find(R"("stage":"done")") == std::string::npos && seen.find(R"("stage":"failed")") == std::string::npos;
    });
    if (!handed) dialogID.set_value("");
    return seen;
  });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*shell)->EventStreams() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*shell)->EventStreams(), 1u);

  auto packing = std::async(std::launch::async, [&] {
    return bind("QNAppSignerPackageProject", json::array({project, {{"operationId", "starter-pack"}}}));
  });
  const std::string id = dialogID.get_future().get();
  ASSERT_FALSE(id.empty());
  auto answered = bind("ShellAnswerDialog", json::array({id, target}));
  ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : answered.error().text());
  auto res = packing.get();
  ASSERT_TRUE(res.has_value()) << res.error().text();
  ASSERT_EQ(res->status, 200) << res->body;
  const json saved = json::parse(res->body)["result"];
  EXPECT_EQ(saved["outputPath"], target);
  EXPECT_EQ(saved["requiresPassword"], false);

  const std::string seen = reader.get();
  EXPECT_NE(seen.find("event: qnapp-build:progress"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"({"operationId":"starter-pack","stage":"done"})"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(R"("stage":"failed")"), std::string::npos) << seen;

  auto eng = app_->requireEngine();
  ASSERT_TRUE(eng);
  auto preview = (*eng)->Packages->PreviewImport(target);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_FALSE(preview->requiresPassword);
  // The import preview the page asks for accepts it as well.
  ASSERT_EQ(ops_.count("AppsPreviewImport"), 1u);
  auto previewed = bind("AppsPreviewImport", json::array({target}));
  ASSERT_TRUE(previewed.has_value()) << previewed.error().text();
  EXPECT_EQ(previewed->status, 200) << previewed->body;

  // A line cut inside a character reaches the page with the character's remains replaced.
  auto split = app_->beginQNAppBuild("split");
  ASSERT_TRUE(split);
  split->options.Progress({"", "compile", std::string(1999, 'a') + "中"});
  split->finish(Ok());
  auto op = bind("QNAppBuildGetOperation", json::array());
  ASSERT_TRUE(op && op->status == 200) << (op ? op->body : op.error().text());
  EXPECT_EQ(json::parse(op->body)["result"]["lines"][0], std::string(1999, 'a') + "\uFFFD");
  app_->shutdown();
  (*shell)->Close();
}

}  // namespace
}  // namespace quarnel::app
