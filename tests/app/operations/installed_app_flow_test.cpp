// An app's whole road on a fresh base folder: a package signed with this machine's identity
// previews as self-signed, imports, is listed, runs a command as a job, and its entry file is
// fetched with curl through the headless shell's app asset route. Then a hostile unsigned
// ZIP under the development compatibility mode is refused without writing anything.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/launch/assets.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "base/process.h"
#include "commands/sandbox.h"
#include "engine/engine.h"
#include "packages/installed_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using packages::testing::AppSpec;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// The body curl fetches, or the failure.
std::string curlBody(const std::string& url) {
  // With -f an HTTP error status makes curl exit non-zero instead of returning the error page as a
  // body, and -S keeps the message that -s would hide. Curl's own limit of 60 seconds is below the
  // runner's 90, so curl gets to report a timeout itself. Failures come back as text, which then
  // shows up in the caller's comparison.
  ProcessOptions o;
  o.program = "curl";
  o.args = {"-s", "-S", "-f", "--max-time", "60", url};
  o.error_output = ErrorOutputMode::kSeparate;
  o.timeout = 90s;
  auto run = RunProcess(o);
  if (!run) return "run failed: " + run.error().message();
  if (run->exit_code != 0) return "curl failed: " + run->error_output;
  return run->output;
}

// Runs a python3 program with base's process runner: popen's own wait would race the
// engine's reaping of every child of the process once an engine has run in it.
std::string runPython(const TempDir& dir, const std::string& program, std::vector<std::string> args) {
  // Each call overwrites program.py in the given folder, so calls sharing a folder must run one
  // after another. The program sees `args` from sys.argv[1] on. An empty return means success,
  // anything else is the failure text, so callers compare with "".
  WriteFileOrDie(dir.Sub("program.py"), program);
  ProcessOptions o;
  o.program = packages::testing::kPython;
  o.args = {dir.Sub("program.py")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.error_output = ErrorOutputMode::kSeparate;
  o.timeout = 120s;
  auto run = RunProcess(o);
  if (!run) return "run failed: " + run.error().message();
  if (run->exit_code != 0) return "python3 failed: " + run->error_output;
  return "";
}

// A signed container of the app, its payload ZIP made by Python's zipfile.
void makeSignedPackage(const TempDir& tmp, const std::string& out, const SecretBytes& key, const std::string& keyId,
                       const AppSpec& s) {
  // The file names and contents reach Python through a JSON file, which avoids any quoting on a
  // command line. files.json and payload.zip are overwritten by the next package built in the same
  // folder.
  json files = json::object();
  for (const auto& [name, data] : packages::testing::AppFiles(s)) files[name] = data;
  WriteFileOrDie(tmp.Sub("files.json"), files.dump());
  const std::string zip = tmp.Sub("payload.zip");
  // The script marks each entry as made on Unix and stores the mode in the upper 16 bits of
  // external_attr: 0o100644 is a regular file that its owner may write and everyone may read.
  ASSERT_EQ(runPython(tmp, R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in json.load(open(sys.argv[2])).items():
        zi = zipfile.ZipInfo(name)
        zi.create_system = 3
        zi.external_attr = 0o100644 << 16
        z.writestr(zi, data)
)PY", {zip, tmp.Sub("files.json")}), "");
  packages::testing::ContainerSpec spec;
  spec.zipPath = zip;
  spec.keyId = keyId;
  // Copies the app's id, name, version and entry into the container's metadata so that it agrees
  // with the app.json inside the payload. The callback holds `s` by reference, which is fine
  // because the container is written before this function returns.
  spec.edit = [&](packages::QNAppHeader&, packages::QNAppMeta& meta) {
    meta.appId = s.appId;
    meta.name = s.name;
    meta.version = s.version;
    meta.entry = s.entry;
  };
  packages::testing::WriteContainer(out, key, spec);
}

// Fixture with separate folders for the engine's base, the home, scratch files and the frontend.
// startApp() is called by each test and not by SetUp, so that a signing identity, packages and
// environment settings can be in place before the engine starts.
class InstalledAppFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means that the component is there; otherwise the text names what is missing.
    REQUIRE_COMPONENT(std::string(fs::exists("/usr/bin/curl") ? "" : "curl is not installed"));
    REQUIRE_COMPONENT(std::string(fs::exists(packages::testing::kPython) ? "" : "python3 is not installed"));
  }
  // The app comes first, because the shell takes its asset middleware and bindings, and the engine
  // is asked for last. A failed ASSERT leaves this function only, so each test checks engine_
  // before using it.
  void startApp() {
    WriteFileOrDie(frontend_.Sub("index.html"), "<!doctype html><title>ui</title>");
    const std::string base = base_.path();
    app_ = NewApp("", {}, AppOptions{realEngineAt(base)});
    HeadlessShellOptions so;
    so.frontend_dir = frontend_.path();
    so.asset_middleware = app_->AppAssetMiddleware();
    auto shell = HeadlessShell::Start(so, app_->Bindings());
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    auto eng = app_->requireEngine();
    ASSERT_TRUE(eng) << eng.error().message();
    engine_ = *eng;
  }
  void TearDown() override {
    // The test's own reference to the engine goes first, then the shell closes so that no more
    // requests come in, and the app shuts down last. The pointers are tested because a test can
    // end before startApp() has filled them.
    engine_.reset();
    if (shell_) shell_->Close();
    if (app_) app_->shutdown();
  }

  TempDir base_;
  TempDir home_;
  TempDir tmp_;
  TempDir frontend_;
  // Declared after the folders, since members are built in order and this one needs home_'s path.
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // Clears the variable, so a compatibility mode set on the developer's machine cannot change
  // which packages are accepted.
  ScopedEnv compat_{"QUARNEL_QNAPP_COMPAT_MODE", std::nullopt};
  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(InstalledAppFlowTest, SelfSignedPackageImportsRunsAndIsServed) {
  // This machine's identity (the files the engine's signer reads), and a package signed with it.
  packages::QNAppSignerService signer(base_.path());
  auto made = signer.CreateIdentity(false);
  ASSERT_TRUE(made) << made.error().message();
  auto signing = signer.resolveSigningIdentity();
  ASSERT_TRUE(signing) << signing.error().message();
  AppSpec s;
  s.appId = "hello.app";
  s.name = "Hello";
  // The local data bridge is declared here because the checks after the import expect a database
  // file for this app.
  s.extra = {{"capabilities", {{"dataBridge", {{"local", {{"enabled", true}}}}}}}, {"permissions", {"data.read"}}};
  const std::string pkg = tmp_.Sub("hello.qnapp");
  makeSignedPackage(tmp_, pkg, signing->privateKey, signing->identity.keyId, s);

  startApp();
  ASSERT_TRUE(engine_);
  auto view = engine_->Signer->GetIdentity();
  ASSERT_TRUE(view) << view.error().message();
  // The engine has read the same identity from the base folder. If it had another key, the package
  // would not count as signed by this machine.
  EXPECT_EQ(view->keyId, signing->identity.keyId);

  packages::PackageManager& pm = *engine_->Packages;
  auto preview = pm.PreviewImport(pkg);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->sourceStatus, "self_signed");
  // The preview changes nothing that the import relies on: Import gets the package path again, and
  // the list must then show the same source status.
  auto installed = pm.Import(pkg, "");
  ASSERT_TRUE(installed) << installed.error().message();
  auto list = pm.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].appId, "hello.app");
  EXPECT_EQ((*list)[0].sourceStatus, "self_signed");
  // A finished import has to clear its staging folder.
  EXPECT_TRUE(packages::testing::StagingEntries(base_.path()).empty());
  // The engine hands the app's local database to the data bridge.
  EXPECT_TRUE(fs::is_regular_file(home_.Sub("Documents/QuarnelData/hello.app/hello.app.sqlite")));
  EXPECT_TRUE(fs::is_regular_file(base_.Sub("data_bridge/local_apps.json")));

  engine::JobRequest req;
  req.appId = "hello.app";
  req.commandId = "hello";
  auto job = engine_->RunJob(CancelToken(), req);
  ASSERT_TRUE(job) << job.error().message();
  // The status is checked apart from the call's result, and the job's error and stderr are printed
  // if it is not completed.
  EXPECT_EQ(job->status, engine::kJobCompleted) << job->error << job->stderrText;
  EXPECT_NE(job->stdoutText.find("hello from hello.app"), std::string::npos) << job->stdoutText;

  const std::string instance = newLaunchInstanceID("hello.app").value();
  // The grant ties this launch instance to the app and comes before the fetch, whose URL carries
  // the instance.
  app_->grantAppAssetAccess(instance, "hello.app");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(shell_->port()) + appAssetLaunchPath("hello.app", "index.html", instance);
  // What the route serves must equal the entry file that went into the package, byte for byte.
  EXPECT_EQ(curlBody(url), packages::testing::AppFiles(s)["index.html"]);
}

TEST_F(InstalledAppFlowTest, HostileZipUnderDevModeIsRefusedAndLeavesNothing) {
  // Set before startApp(), and on top of the fixture's own setting, which had cleared the
  // variable.
  ScopedEnv mode("QUARNEL_QNAPP_COMPAT_MODE", "dev");
  const std::string zip = tmp_.Sub("hostile.qnapp");
  // The ZIP has a manifest and an entry page like an ordinary app, plus two entries that climb
  // out. "a/../../evil.txt" goes into a, back to the root and one level above it;
  // "../../outside.txt" goes up two levels at once.
  ASSERT_EQ(runPython(tmp_, R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('app.json', '{"schemaVersion":1,"appId":"evil","name":"Evil","version":"1.0.0","entry":"index.html","commands":{"x":{"executable":"/bin/sh","baseArgs":[]}}}')
    z.writestr('index.html', 'x')
    z.writestr('a/../../evil.txt', 'escaped')
    z.writestr('../../outside.txt', 'escaped')
)PY", {zip}), "");
  startApp();
  ASSERT_TRUE(engine_);
  // The engine's own services write into the base folder meanwhile: only the folders an
  // import writes are compared.
  auto tree = [&] {
    // A folder that does not exist sets the error code and yields the end iterator, so it adds
    // nothing to the list. Only paths are collected, so the comparison notices added and removed
    // entries but not changed contents.
    std::vector<std::string> out;
    for (const char* sub : {"apps", "installed", "staging"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(base_.Sub(sub), ec); it != fs::recursive_directory_iterator(); ++it) {
        out.push_back(it->path().string());
      }
    }
    return out;
  };
  // Taken after the engine has started, so that folders it makes on its own do not look like
  // traces of the import.
  const auto before = tree();

  auto got = engine_->Packages->Import(zip, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "这个应用包包含异常文件结构，Quarnel 为了安全已阻止安装。请联系提供方重新导出。");
  EXPECT_EQ(tree(), before);
  // Searches the whole base folder by file name, since an escaped entry could land outside the
  // three folders compared above. The error-code forms are used because the engine may change the
  // tree during the walk, and a vanished folder must not throw.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base_.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    EXPECT_TRUE(name != "evil.txt" && name != "outside.txt") << it->path();
  }
  EXPECT_TRUE(packages::testing::StagingEntries(base_.path()).empty());
}

}  // namespace
}  // namespace quarnel::app

namespace quarnel::app {
namespace {

// A web app's package replaced while the app runs: its launches are closed and its backend
// stopped before the new package goes in, and the earlier approval is stale afterwards.
TEST_F(InstalledAppFlowTest, ImportOverARunningWebAppStopsItFirst) {
  // Launching the web backend needs both of these, so the test asks for them before it builds any
  // package.
  REQUIRE_COMPONENT(std::string(fs::exists("/usr/bin/bwrap") ? "" : "bubblewrap is not installed"));
  REQUIRE_COMPONENT(std::string(commands::commandNetguardPath().empty() ? "quarnel-netguard is not built" : ""));
  ScopedEnv runtimes("QUARNEL_RUNTIME_ROOT", home_.Sub("runtimes"));
  // The system folders alone, so that the backend's python3 does not depend on the developer's own
  // PATH.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  packages::QNAppSignerService signer(base_.path());
  ASSERT_TRUE(signer.CreateIdentity(false));
  auto signing = signer.resolveSigningIdentity();
  ASSERT_TRUE(signing) << signing.error().message();
  AppSpec s;
  s.appId = "web.album";
  s.name = "Album";
  s.version = "1.0.0";
  s.extra = {{"minQuarnelVersion", "1.8.0"},
             {"runtime", {{"web", {{"executable", "python3"}, {"pythonAdapter", "http-server"}, {"args", {"server.py"}}}}}}};
  // The backend answers every GET with the two bytes "ok" and keeps serving until it is stopped,
  // so it is still running when the second package arrives.
  s.files = {{"server.py", R"PY(from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
)PY"}};
  const std::string v1 = tmp_.Sub("album-1.qnapp"), v2 = tmp_.Sub("album-2.qnapp");
  makeSignedPackage(tmp_, v1, signing->privateKey, signing->identity.keyId, s);
  // The two packages have the same app id, key and files; the version is the only difference. The
  // first one is already written, so changing `s` now affects the second alone.
  s.version = "1.1.0";
  makeSignedPackage(tmp_, v2, signing->privateKey, signing->identity.keyId, s);

  startApp();
  ASSERT_TRUE(engine_);
  // A path that does not exist gives an error, and the proper import right after it still works.
  EXPECT_FALSE(app_->importAppPackage(tmp_.Sub("missing.qnapp"), ""));
  auto first = app_->importAppPackage(v1, "");
  ASSERT_TRUE(first) << first.error().message();
  // Without dialogs: the app declares no data folders.
  auto launch = app_->AppsLaunch("web.album");
  ASSERT_TRUE(launch) << launch.error().message();
  const std::string instance = (*launch)["instanceId"];
  // The status succeeds while the backend runs, which makes the error expected after the second
  // import meaningful.
  ASSERT_TRUE(engine_->WebServices->Status(instance));
  // Loaded while 1.0.0 is still installed, because the import below replaces the manifest on disk.
  // The launch has left this version approved.
  const auto before = engine_->Packages->LoadManifest("web.album").value();
  EXPECT_TRUE(engine_->WebServices->Permissions(before).value().approved);

  auto second = app_->importAppPackage(v2, "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->version, "1.1.0");
  // The engine's service and the app's operation both have to say that the instance is closed, so
  // neither keeps a stale view of the launch.
  EXPECT_EQ(engine_->WebServices->Status(instance).error().text(), "Web 应用实例已关闭");
  EXPECT_EQ(app_->AppsWebStatus(instance).error().text(), "Web 应用实例已关闭");
  const auto after = engine_->Packages->LoadManifest("web.album").value();
  // The approval given for 1.0.0 does not carry over to 1.1.0, although the app id and the signing
  // key are unchanged.
  EXPECT_FALSE(engine_->WebServices->Permissions(after).value().approved);
}

}  // namespace
}  // namespace quarnel::app
