// Web apps through the application object on a real engine: the approval questions of a
// launch in both locales on a scripted shell, the JSON setup import and its confirmation, and
// fixture apps whose sandboxed python3 backends start, write into their granted folders,
// restart after a data import and stop on a reset; the file actions of a running app.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/operations/web.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/json.h"
#include "base/paths.h"
#include "commands/sandbox.h"
#include "engine/engine.h"
#include "packages/manifest/web.h"
#include "canvas/canvas_service.h"
#include "testlib/envelope_server.h"
#include "testlib/shared_service.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

constexpr const char* kWebAppsAppID = "com.example.album";

// The backend of the fixture apps: at start it writes the QUARNEL_DATA_ variables it got into
// its private data folder (seen.json), and with a PHOTOS grant a report into that folder and
// an attempt beside it; then it serves a page, and a chat archive on /archive (on
// /held-archive once the test writes "release" into the data folder).
constexpr const char* kWebAppsBackend = R"PY(import io, json, os, time, zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
E = os.environ

def archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("聊天记录.txt", "·张三\n2024年2月1日 09:05\n你好\n·李四\n2024年2月1日 09:06\n在的\n")
    return buf.getvalue()
seen = {"data": {k: v for k, v in E.items() if k.startswith("QUARNEL_DATA_")}}
photos = E.get("QUARNEL_DATA_PHOTOS")
if photos:
    with open(os.path.join(photos, "report.txt"), "w") as f:
        f.write("made by the backend")
    try:
        with open(os.path.join(os.path.dirname(photos), "escape.txt"), "w") as f:
            f.write("x")
        seen["escape"] = "written"
    except OSError:
        seen["escape"] = "refused"
with open(os.path.join(E["QUARNEL_APP_DATA_DIR"], "seen.json"), "w") as f:
    json.dump(seen, f)

class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.startswith("/archive") or self.path.startswith("/held-archive"):
            if self.path.startswith("/held-archive"):
                # Holds its answer until the test lets it go.
                d = E["QUARNEL_APP_DATA_DIR"]
                open(os.path.join(d, "held"), "w").close()
                while not os.path.exists(os.path.join(d, "release")):
                    time.sleep(0.02)
            b = archive()
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Disposition", 'attachment; filename="family.zip"')
            self.send_header("Content-Length", str(len(b)))
            self.end_headers()
            self.wfile.write(b)
            return
        b = b"<html><head></head><body>album</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)

ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
)PY";

std::string webAppsMissingComponents() {
  std::string missing;
  if (!fs::exists("/usr/bin/bwrap")) missing += " bubblewrap";
  if (commands::commandNetguardPath().empty()) missing += " quarnel-netguard";
  if (!fs::exists("/usr/bin/python3")) missing += " python3";
  return missing.empty() ? "" : "missing:" + missing;
}

json dataDir(const std::string& id, const std::string& access, bool optional = false) {
  json d = {{"id", id}, {"label", "Label " + id}, {"access", access}};
  if (optional) d["optional"] = true;
  return d;
}

// The manifest of a fixture web app with the given runtime.web additions.
json webManifest(const json& web, const json& extra = json::object()) {
  json m = {{"schemaVersion", 1},
            {"appId", kWebAppsAppID},
            {"name", "Album"},
            {"nameI18n", {{"en-US", "Photo Album"}}},
            {"version", "1.0.0"},
            {"entry", "index.html"},
            {"minQuarnelVersion", "1.8.0"},
            {"platforms", json::array()},
            {"commands", json::object()},
            {"permissions", {"web.files.read", "web.files.write"}}};
  json w = {{"executable", "python3"}, {"pythonAdapter", "http-server"}, {"args", {"server.py"}}};
  w.update(web);
  m["runtime"] = {{"web", w}};
  m.update(extra);
  return m;
}

// The form-prefill declaration: two targets and the permission.
json prefill() {
  return {{"capabilities",
           {{"browser",
             {{"profiles", {"form-prefill-v1"}},
              {"targets", {{{"id", "visa"}, {"url", "https://visa.example.com/apply"}},
                           {{"id", "tax"}, {"url", "https://tax.example.com/"}}}}}}}},
          {"permissions", {"web.files.read", "web.files.write", "browser.form.prefill"}}};
}

// The key-bundle layout of a chat account folder: a read-only database folder found from
// "_db_dir" and optionally the sibling app data.
json keyBundleSetup(bool deferred) {
  return {{"dataDirectories", {dataDir("db", "read"), dataDir("extra", "read", true)}},
          {"setup",
           {{"fileLabel", "Key JSON"},
            {"fileLabelI18n", {{"en-US", "Key file"}}},
            {"format", "wcdb-key-bundle"},
            {"privatePath", "keys/key.json"},
            {"deferred", deferred},
            {"directories",
             {{{"id", "db"}, {"jsonKey", "_db_dir"}, {"parentLevels", 1}, {"requiredPaths", {"db_storage"}}},
              {{"id", "extra"}, {"fromDirectory", "db"}, {"parentLevels", 2}, {"relativePath", "app_data"}}}}}}};
}

class WebAppsTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    record_ = tmp_.Sub("opened.txt");
    stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    stub("gdbus", "exit 1\n");
    data_ = path::EvalSymlinks(tmp_.path()).value() + "/data";
    ASSERT_TRUE(MkdirAll(data_, 0755));
    makeApp();
    app_->startup(&shell_);
  }

  // Installs (or replaces) the fixture app with this manifest.
  void install(const json& manifest) {
    const std::string dir = base() + "/apps/" + kWebAppsAppID;
    WriteFileOrDie(dir + "/app.json", manifest.dump(2));
    WriteFileOrDie(dir + "/server.py", kWebAppsBackend);
    WriteFileOrDie(dir + "/index.html", "<p>album</p>");
  }
  packages::Manifest manifest() {
    auto eng = app_->requireEngine();
    EXPECT_TRUE(eng);
    engine_ = *eng;
    auto m = engine_->Packages->LoadManifest(kWebAppsAppID);
    EXPECT_TRUE(m) << m.error().text();
    return *m;
  }
  webapps::web::WebServiceManager& web() {
    manifest();
    return *engine_->WebServices;
  }
  bool approved() { return web().Permissions(manifest()).value().approved; }
  std::string profileFile() { return base() + "/web_runtime/permissions/" + std::string(kWebAppsAppID) + ".json"; }
  std::string folder(const std::string& rel) {
    const std::string p = data_ + "/" + rel;
    EXPECT_TRUE(MkdirAll(p, 0755));
    return p;
  }
  std::string callError(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("no error") : r.error().text();
  }
  std::string approveError() {
    auto r = app_->approveWebRuntime(manifest());
    return r ? std::string("approved") : r.error().text();
  }
  void answerFolders(std::vector<std::string> answers) {
    std::lock_guard lock(shell_.mu);
    for (auto& a : answers) shell_.answers.push_back(std::move(a));
  }
  void answerMessages(std::vector<std::string> answers) {
    std::lock_guard lock(shell_.mu);
    for (auto& a : answers) shell_.messageAnswers.push_back(std::move(a));
  }
  std::vector<TestShell::Ask> takeAsked() {
    std::lock_guard lock(shell_.mu);
    auto out = shell_.asked;
    shell_.asked.clear();
    return out;
  }
  // Waits for the backend's seen.json to hold the text.
  json waitSeen(const std::string& needle) {
    const std::string file = base() + "/app_data/" + std::string(kWebAppsAppID) + "/seen.json";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto text = ReadFile(file);
      if (text && text->find(needle) != std::string::npos) {
        if (auto j = ParseJSON(*text)) return *j;
      }
      std::this_thread::sleep_for(20ms);
    }
    return json();
  }

  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
  ScopedEnv runtimes_{"QUARNEL_RUNTIME_ROOT", tmp_.Sub("home/runtimes")};
  std::string record_, data_;
  TestShell shell_;
};

TEST(WebSetupErrors, EnglishForEveryRowAndCancelledSelections) {
  // Every row of the table reads back in English, and its English holds no Chinese left over.
  const auto& english = webSetupErrorsInEnglish();
  EXPECT_EQ(english.size(), 24u);
  for (const auto& [zh, en] : english) {
    EXPECT_EQ(localizeWebSetupError(Error(zh)).text(), en) << zh;
    EXPECT_TRUE(std::ranges::all_of(en, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << en;
  }
  const std::pair<const char*, const char*> rows[] = {
      {"已取消资料文件选择", "Data file selection cancelled"},
      {"所选文件没有微信数据库密钥，请选择包含 enc_key 的 Key JSON",
       "The file contains no WeChat database keys; choose a key JSON containing enc_key"},
      {"不能将 Quarnel 内部目录授权为外部数据目录", "Quarnel's internal folders cannot be used as external data folders"},
      // Other cancellations name what was cancelled; everything else stays.
      {"已取消 Photos 选择", "Selection cancelled: Photos"},
      {"已取消 照片", "Selection cancelled: 照片"},
      {"已取消表单预填页面授权", "已取消表单预填页面授权"},
      {"资料导入需要在桌面原生窗口中进行", "资料导入需要在桌面原生窗口中进行"},
      {"open /x: permission denied", "open /x: permission denied"},
  };
  for (const auto& [zh, en] : rows) EXPECT_EQ(localizeWebSetupError(Error(zh)).text(), en) << zh;
  EXPECT_TRUE(localizeWebSetupError(Error()).empty());
}

TEST_F(WebAppsTest, KeyBundleLayoutSkipsTheConfirmationAndAnyChangeAsksIt) {
  const std::string account = folder("xwechat_files/wxid_1");
  folder("xwechat_files/wxid_1/db_storage");
  folder("xwechat_files/wxid_1/app_data");
  webapps::web::WebSetupPlan plan;
  plan.directories = {{"db", account}};
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool ask;
  } cases[] = {
      {"the layout", [](json&) {}, false},
      {"one rule", [](json& w) {
         w["setup"]["directories"].erase(1);
         w["dataDirectories"].erase(1);
       }, false},
      {"json-object format", [](json& w) { w["setup"]["format"] = "json-object"; }, true},
      {"a writable folder", [](json& w) { w["dataDirectories"][1]["access"] = "read-write"; }, true},
      {"another key", [](json& w) { w["setup"]["directories"][0]["jsonKey"] = "_dir"; }, true},
      {"another level", [](json& w) { w["setup"]["directories"][0]["parentLevels"] = 2; }, true},
      {"a relative path", [](json& w) { w["setup"]["directories"][0]["relativePath"] = "x"; }, true},
      {"other required paths", [](json& w) { w["setup"]["directories"][0]["requiredPaths"] = {"db_storage", "x"}; }, true},
      {"second rule's levels", [](json& w) { w["setup"]["directories"][1]["parentLevels"] = 1; }, true},
      {"second rule's path", [](json& w) { w["setup"]["directories"][1]["relativePath"] = "other"; }, true},
      {"second rule's required paths", [](json& w) { w["setup"]["directories"][1]["requiredPaths"] = {"x"}; }, true},
      {"second directory required", [](json& w) { w["dataDirectories"][1].erase("optional"); }, true},
      {"a third directory", [](json& w) { w["dataDirectories"].push_back(dataDir("third", "read", true)); }, true},
  };
  for (const auto& c : cases) {
    json w = keyBundleSetup(false);
    c.change(w);
    install(webManifest(w));
    EXPECT_EQ(webJSONSetupNeedsConfirmation(&plan, manifest()), c.ask) << c.what;
  }
  install(webManifest(keyBundleSetup(false)));
  EXPECT_TRUE(webJSONSetupNeedsConfirmation(nullptr, manifest()));
  webapps::web::WebSetupPlan elsewhere;
  elsewhere.directories = {{"db", folder("accounts/wxid_1")}};
  EXPECT_TRUE(webJSONSetupNeedsConfirmation(&elsewhere, manifest()));
}

TEST_F(WebAppsTest, FolderApprovalAskedInManifestOrderAndStoredOnlyWhenComplete) {
  json w = {{"dataDirectories",
             {json{{"id", "photos"}, {"label", "照片"}, {"labelI18n", {{"en-US", "Photos"}}}, {"access", "read-write"}},
              dataDir("refs", "read", true)}}};
  install(webManifest(w));
  // A required folder cancelled: nothing stored, the untranslated label named.
  EXPECT_EQ(approveError(), "尚未授权必需的数据目录: 照片");
  auto asked = takeAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "folder");
  EXPECT_EQ(asked[0].options.title, "照片 (read-write)");
  EXPECT_FALSE(fs::exists(profileFile()));

  // The optional one may stay empty; the approval is stored and the next launch asks nothing.
  const std::string photos = folder("photos");
  answerFolders({photos, ""});
  ASSERT_TRUE(call("SyncLocale", json::array({"en-US"})));
  auto profile = app_->approveWebRuntime(manifest());
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->directories, (std::map<std::string, std::string>{{"photos", photos}}));
  asked = takeAsked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].options.title, "Photos (read-write)");
  EXPECT_EQ(asked[1].options.title, "Label refs (read)");
  EXPECT_TRUE(approved());
  EXPECT_EQ(approveError(), "approved");
  EXPECT_TRUE(takeAsked().empty());

  // An app without data directories gets a profile with its fingerprint alone, without asking.
  install(webManifest(json::object()));
  EXPECT_EQ(approveError(), "approved");
  EXPECT_TRUE(takeAsked().empty());
  EXPECT_EQ(ParseJSON(*ReadFile(profileFile())).value(),
            json({{"fingerprint", packages::WebPermissionsFingerprint(manifest())}}));
}

TEST_F(WebAppsTest, FormPrefillConsentComesFirstInEitherLocale) {
  json w = {{"dataDirectories", {dataDir("photos", "read-write")}}};
  install(webManifest(w, prefill()));
  // Cancelled consent.
  EXPECT_EQ(approveError(), "已取消表单预填页面授权");
  auto asked = takeAsked();
  ASSERT_EQ(asked.size(), 1u);
  const MessageDialogOptions& zh = asked[0].message;
  EXPECT_EQ(zh.kind, "question");
  EXPECT_EQ(zh.title, "允许预填这些页面的表单？");
  EXPECT_EQ(zh.message,
            "此应用请求在 Quarnel 中打开并预填以下页面：\n\nvisa: https://visa.example.com/apply\ntax: "
            "https://tax.example.com/\n\n填写后由你核对、完成人机验证并亲自提交。");
  EXPECT_EQ(zh.buttons, (std::vector<std::string>{"允许", "取消"}));
  EXPECT_EQ(zh.defaultButton, "取消");
  EXPECT_EQ(zh.cancelButton, "取消");

  // Allowed, then the folder cancelled: nothing stored, so the consent comes again.
  answerMessages({"允许"});
  EXPECT_EQ(approveError(), "尚未授权必需的数据目录: Label photos");
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"message", "folder"}));
  takeAsked();
  EXPECT_FALSE(fs::exists(profileFile()));

  ASSERT_TRUE(call("SyncLocale", json::array({"en-US"})));
  answerMessages({"Allow"});
  answerFolders({folder("photos")});
  EXPECT_EQ(approveError(), "approved");
  asked = takeAsked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].message.title, "Allow form prefill on these pages?");
  EXPECT_EQ(asked[0].message.message,
            "This app requests to open and prefill these pages in Quarnel:\n\nvisa: https://visa.example.com/apply\ntax: "
            "https://tax.example.com/\n\nReview the form, complete verification and submit yourself.");
  EXPECT_EQ(asked[0].message.buttons, (std::vector<std::string>{"Allow", "Cancel"}));
  EXPECT_EQ(asked[0].message.defaultButton, "Cancel");
  // Approved: no consent any more.
  EXPECT_EQ(approveError(), "approved");
  EXPECT_TRUE(takeAsked().empty());

  // A deferred-setup app with prefill: only the consent, then it runs unconfigured; nothing
  // is stored.
  install(webManifest(keyBundleSetup(true), prefill()));
  answerMessages({"Allow"});
  auto unconfigured = app_->approveWebRuntime(manifest());
  ASSERT_TRUE(unconfigured) << unconfigured.error().text();
  EXPECT_TRUE(unconfigured->unconfigured);
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"message"}));
  EXPECT_FALSE(approved());
}

TEST_F(WebAppsTest, WithoutAWindowOnlyAppsThatNeedNoQuestionStart) {
  {
    std::lock_guard lock(shell_.mu);
    shell_.attached = false;
  }
  ASSERT_TRUE(call("SyncLocale", json::array({"en-US"})));
  struct Case {
    json manifest;
    std::string want;
  } cases[] = {
      {webManifest({{"dataDirectories", {dataDir("photos", "read")}}}), "资料授权需要在桌面原生窗口中进行"},
      {webManifest(json::object(), prefill()), "表单预填页面授权需要在桌面原生窗口中进行"},
      {webManifest(keyBundleSetup(false)), "资料导入需要在桌面原生窗口中进行"},
      {webManifest(keyBundleSetup(true)), "approved"},  // runs unconfigured
      {webManifest(json::object()), "approved"},
  };
  for (const auto& c : cases) {
    install(c.manifest);
    EXPECT_EQ(approveError(), c.want) << c.manifest.dump();
  }
  EXPECT_TRUE(takeAsked().empty());
}

TEST_F(WebAppsTest, JSONSetupImportAsksForTheFileMissingFoldersAndTheConfirmation) {
  // A json-object setup: one folder from the file, one asked for by hand.
  json w = {{"dataDirectories",
             {json{{"id", "photos"}, {"label", "照片"}, {"labelI18n", {{"en-US", "Photos"}}}, {"access", "read-write"}},
              dataDir("notes", "read")}},
            {"setup",
             {{"fileLabel", "选择设置文件"},
              {"fileLabelI18n", {{"en-US", "Choose the settings file"}}},
              {"privatePath", "settings.json"},
              {"directories", {{{"id", "photos"}, {"jsonKey", "photos"}}}}}}};
  install(webManifest(w));
  const std::string photos = folder("photos"), notes = folder("notes");
  WriteFileOrDie(data_ + "/settings.json", json{{"photos", photos}}.dump());

  // Cancelled file chooser, in both locales.
  EXPECT_EQ(approveError(), "已取消资料文件选择");
  auto asked = takeAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "file");
  EXPECT_EQ(asked[0].options.title, "选择设置文件");
  ASSERT_EQ(asked[0].options.filters.size(), 1u);
  EXPECT_EQ(asked[0].options.filters[0].displayName, "JSON");
  EXPECT_EQ(asked[0].options.filters[0].pattern, "*.json");
  ASSERT_TRUE(call("SyncLocale", json::array({"en-US"})));
  EXPECT_EQ(approveError(), "Data file selection cancelled");
  EXPECT_EQ(takeAsked().at(0).options.title, "Choose the settings file");

  // The folder the file does not give is asked for; cancelled names its label.
  answerFolders({data_ + "/settings.json"});
  EXPECT_EQ(approveError(), "Selection cancelled: Label notes");
  asked = takeAsked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].options.title, "Data path missing or outdated: choose the folder for Label notes");
  ASSERT_TRUE(call("SyncLocale", json::array({"zh-CN"})));
  answerFolders({data_ + "/settings.json"});
  EXPECT_EQ(approveError(), "已取消 Label notes 选择");
  EXPECT_EQ(takeAsked().at(1).options.title, "未找到有效的数据路径，请选择「Label notes」所在文件夹");

  // The confirmation lists both folders; cancelled, nothing is stored.
  answerFolders({data_ + "/settings.json", notes});
  EXPECT_EQ(approveError(), "已取消本地资料访问授权");
  asked = takeAsked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].kind, "message");
  EXPECT_EQ(asked[2].message.title, "允许 Album 访问本地资料？");
  EXPECT_EQ(asked[2].message.message,
            "所选 JSON 文件会保存在此应用的私有目录，无需每次重新选择。此应用将访问以下资料：\n\n• "
            "照片（读取及修改文件）\n" + photos + "\n\n• Label notes（只读，不修改文件）\n" + notes);
  EXPECT_EQ(asked[2].message.buttons, (std::vector<std::string>{"允许并打开", "取消"}));
  EXPECT_EQ(asked[2].message.cancelButton, "取消");
  EXPECT_FALSE(fs::exists(profileFile()));
  EXPECT_FALSE(fs::exists(base() + "/app_data/" + std::string(kWebAppsAppID) + "/settings.json"));

  // English texts, then allowed: the private copy and the profile.
  ASSERT_TRUE(call("SyncLocale", json::array({"en-US"})));
  answerFolders({data_ + "/settings.json", notes});
  answerMessages({"Allow and open"});
  auto profile = app_->approveWebRuntime(manifest());
  ASSERT_TRUE(profile) << profile.error().text();
  asked = takeAsked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].message.title, "Allow Photo Album to access local data?");
  EXPECT_EQ(asked[2].message.message,
            "The selected JSON file will be saved in this app's private folder, so you only need to choose it once. "
            "This app will access:\n\n• Photos (read and modify files)\n" + photos +
                "\n\n• Label notes (read-only; files are not modified)\n" + notes);
  EXPECT_EQ(asked[2].message.buttons, (std::vector<std::string>{"Allow and open", "Cancel"}));
  EXPECT_EQ(profile->directories, (std::map<std::string, std::string>{{"photos", photos}, {"notes", notes}}));
  EXPECT_TRUE(approved());
  EXPECT_EQ(approveError(), "approved");
  EXPECT_TRUE(takeAsked().empty());

  // Only the exact "en-US" gives the English texts.
  webapps::web::WebSetupPlan plan;
  plan.directories = {{"photos", photos}};
  EXPECT_EQ(webSetupConfirmation(plan, "en-us", manifest()).title, "允许 Album 访问本地资料？");
  EXPECT_EQ(webSetupConfirmation(plan, "en-US", manifest()).title, "Allow Photo Album to access local data?");
  EXPECT_EQ(webSetupConfirmation(plan, "en-US", manifest()).message,
            "The selected JSON file will be saved in this app's private folder, so you only need to choose it once. "
            "This app will access:\n\n• Photos (read and modify files)\n" + photos);
}

TEST_F(WebAppsTest, KeyBundleImportAsksNoConfirmation) {
  install(webManifest(keyBundleSetup(false)));
  const std::string account = folder("xwechat_files/wxid_1");
  folder("xwechat_files/wxid_1/db_storage");
  WriteFileOrDie(data_ + "/key.json", json{{"_db_dir", account + "/db_storage"},
                                           {"message/msg_0.db", {{"enc_key", std::string(64, 'a')}}}}
                                          .dump());
  answerFolders({data_ + "/key.json"});
  auto profile = app_->approveWebRuntime(manifest());
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"file"}));
  EXPECT_EQ(profile->directories, (std::map<std::string, std::string>{{"db", account}}));
  // The private copy is the file byte for byte.
  EXPECT_EQ(ReadFile(base() + "/app_data/" + std::string(kWebAppsAppID) + "/keys/key.json").value(),
            ReadFile(data_ + "/key.json").value());
}

// A web app with one read-write folder: asked once, its backend writes there and nowhere
// else, its file is saved through the save dialog, and a reset stops it and asks again.
TEST_F(WebAppsTest, LaunchApprovesOnceRunsTheBackendAndResetAsksAgain) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  install(webManifest({{"dataDirectories", {dataDir("photos", "read-write")}}}));
  const std::string photos = folder("album/photos");
  answerFolders({photos});
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  std::string instance = (*launch)["instanceId"];
  EXPECT_TRUE((*launch)["web"]["url"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"folder"}));
  takeAsked();

  json seen = waitSeen("QUARNEL_DATA_PHOTOS");
  EXPECT_EQ(seen["data"]["QUARNEL_DATA_PHOTOS"], photos);
  EXPECT_EQ(ReadFile(photos + "/report.txt").value_or(""), "made by the backend");
  // Its write beside the granted folder reached nothing of the host's.
  EXPECT_FALSE(fs::exists(data_ + "/album/escape.txt"));
  auto status = call("AppsWebStatus", json::array({instance}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["appId"], kWebAppsAppID);

  // Closed and launched again: nothing is asked.
  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  EXPECT_EQ(callError("AppsWebStatus", json::array({instance})), kWebInstanceClosed);
  ASSERT_TRUE(fs::remove(photos + "/report.txt"));
  ASSERT_TRUE(fs::remove(base() + "/app_data/" + std::string(kWebAppsAppID) + "/seen.json"));
  auto second = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(takeAsked().empty());
  instance = (*second)["instanceId"];
  // The backend writes its report before seen.json.
  EXPECT_EQ(waitSeen("QUARNEL_DATA_PHOTOS")["data"]["QUARNEL_DATA_PHOTOS"], photos);

  // The backend's file, saved through the save dialog.
  const std::string copy = tmp_.Sub("copies/report-copy.txt");
  ASSERT_TRUE(MkdirAll(tmp_.Sub("copies"), 0755));
  answerFolders({copy});
  auto saved = call("AppsWebFileAction", json::array({instance, "saveAs", photos + "/report.txt"}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, copy);
  EXPECT_EQ(ReadFile(copy).value_or(""), "made by the backend");
  auto asked = takeAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "save");
  EXPECT_EQ(asked[0].options.title, "保存文件");
  EXPECT_EQ(asked[0].options.defaultFilename, "report.txt");

  // The reset closes the launch, stops the backend and deletes the profile.
  ASSERT_TRUE(fs::exists(profileFile()));
  ASSERT_TRUE(call("AppsWebResetPermissions", json::array({kWebAppsAppID})));
  EXPECT_FALSE(fs::exists(profileFile()));
  EXPECT_EQ(callError("AppsWebStatus", json::array({instance})), kWebInstanceClosed);
  EXPECT_EQ(web().Status(instance).error().text(), kWebInstanceClosed);
  EXPECT_EQ(callError("AppsWebResetPermissions", json::array({"../x"})), "无效的 appId");
  // The next launch asks again.
  EXPECT_EQ(callError("AppsLaunch", json::array({kWebAppsAppID})), "尚未授权必需的数据目录: Label photos");
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"folder"}));
}

TEST_F(WebAppsTest, FileActionsKeepToTheAppsOwnFiles) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  install(webManifest({{"dataDirectories", {dataDir("photos", "read-write"), dataDir("refs", "read")}}}));
  const std::string photos = folder("photos"), refs = folder("refs");
  WriteFileOrDie(refs + "/readme.txt", "reference");
  answerFolders({photos, refs});
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  const std::string instance = (*launch)["instanceId"];
  takeAsked();
  const std::string privateDir = base() + "/app_data/" + std::string(kWebAppsAppID);
  WriteFileOrDie(privateDir + "/report.pdf", "%PDF report");
  ASSERT_TRUE(MkdirAll(privateDir + "/folder", 0755));
  ASSERT_EQ(::mkfifo((privateDir + "/pipe").c_str(), 0600), 0);
  WriteFileOrDie(data_ + "/outside.txt", "outside");
  ASSERT_EQ(::symlink((data_ + "/outside.txt").c_str(), (privateDir + "/link.txt").c_str()), 0);

  auto action = [&](const std::string& what, const std::string& p) {
    return call("AppsWebFileAction", json::array({instance, what, p}));
  };
  auto error = [&](const std::string& what, const std::string& p) {
    auto r = action(what, p);
    return r ? std::string("no error") : r.error().text();
  };
  // A relative path is the private data folder's; a read-only grant may be copied.
  answerFolders({tmp_.Sub("report.pdf")});
  EXPECT_EQ(action("saveAs", "report.pdf").value_or(""), tmp_.Sub("report.pdf"));
  EXPECT_EQ(ReadFile(tmp_.Sub("report.pdf")).value_or(""), "%PDF report");
  answerFolders({tmp_.Sub("readme.txt")});
  EXPECT_EQ(action("saveAs", refs + "/readme.txt").value_or(""), tmp_.Sub("readme.txt"));

  struct Case {
    std::string action, path, want;
  } cases[] = {
      {"revealFile", "folder", "只支持普通文件"},
      {"saveAs", "pipe", "只支持普通文件"},
      {"revealFile", "/dev/null", "文件不在该应用的授权目录内"},
      {"saveAs", "link.txt", "文件不在该应用的授权目录内"},
      {"saveAs", data_ + "/outside.txt", "文件不在该应用的授权目录内"},
      {"move", "report.pdf", "不支持的 Web 文件操作"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.action, c.path), c.want) << c.action << " " << c.path;
  EXPECT_FALSE(error("saveAs", "missing.pdf").empty());

  // Choosing the source itself leaves it as it is; another file gets the contents and keeps
  // its mode; a cancel saves nothing.
  answerFolders({privateDir + "/report.pdf"});
  EXPECT_EQ(action("saveAs", "report.pdf").value_or(""), privateDir + "/report.pdf");
  EXPECT_EQ(ReadFile(privateDir + "/report.pdf").value_or(""), "%PDF report");
  const std::string other = tmp_.Sub("other.pdf");
  WriteFileOrDie(other, "a much longer earlier content");
  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  answerFolders({other});
  ASSERT_TRUE(action("saveAs", "report.pdf"));
  EXPECT_EQ(ReadFile(other).value_or(""), "%PDF report");
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(error("saveAs", "report.pdf"), kCancelledSave);

  // Reveal goes to the file manager.
  ASSERT_TRUE(action("revealFile", "report.pdf"));
  EXPECT_NE(ReadFile(record_).value_or("").find(privateDir), std::string::npos);

  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  EXPECT_EQ(error("saveAs", "report.pdf"), "应用实例已关闭");
}

TEST_F(WebAppsTest, DownloadFetchesFromTheAppAndOffersTheSaveDialog) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  install(webManifest({{"dataDirectories", {dataDir("photos", "read-write")}}}));
  answerFolders({folder("photos")});
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  const std::string instance = (*launch)["instanceId"];
  takeAsked();
  const std::string downloads = base() + "/web_runtime/downloads";

  const std::string dest = tmp_.Sub("export.html");
  answerFolders({dest});
  auto saved = call("AppsWebDownload", json::array({instance, "/export?id=1", ""}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, dest);
  EXPECT_EQ(ReadFile(dest).value_or(""), "<html><head></head><body>album</body></html>");
  EXPECT_TRUE(std::filesystem::is_empty(downloads));

  // A cancelled dialog and a refused path leave nothing behind either.
  EXPECT_EQ(callError("AppsWebDownload", json::array({instance, "/export", "x.csv"})), kCancelledSave);
  EXPECT_EQ(callError("AppsWebDownload", json::array({instance, "//elsewhere/x", ""})), "无效的应用下载路径");
  EXPECT_TRUE(std::filesystem::is_empty(downloads));

  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  EXPECT_EQ(callError("AppsWebDownload", json::array({instance, "/export", ""})), kWebInstanceClosed);
}

// A web app hands a chat archive from its own route to a new chat canvas: only with the
// permission, only while it runs, one hand-off at a time in the program.
TEST_F(WebAppsTest, ChatArchiveHandOffMakesACanvasOneAtATime) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  const std::string downloads = base() + "/web_runtime/downloads";
  const std::string dataDir = base() + "/app_data/" + std::string(kWebAppsAppID);
  auto handOff = [&](const std::string& instance, const std::string& p, const std::string& name) {
    return call("AppsWebImportWeChatArchive", json::array({instance, p, name}));
  };
  auto handOffError = [&](const std::string& instance, const std::string& p) {
    auto r = handOff(instance, p, "");
    return r ? std::string("no error") : r.error().text();
  };

  // Without the permission nothing is fetched.
  install(webManifest(json::object()));
  auto plain = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(plain) << plain.error().text();
  std::string instance = (*plain)["instanceId"];
  EXPECT_EQ(handOffError(instance, "/archive"), "CANVAS_IMPORT_NOT_ALLOWED");
  EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
  EXPECT_EQ(handOffError("no-such-instance", "/archive"), "CANVAS_HOST_UNAVAILABLE");
  ASSERT_TRUE(call("AppsClose", json::array({instance})));

  install(webManifest(json::object(), {{"permissions", {"web.files.read", "canvas.wechat.import"}}}));
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  instance = (*launch)["instanceId"];
  auto archiveName = [&](const json& project) {
    auto data = canvas().chat().GetWeChatCanvasData(project["id"].get<std::string>());
    EXPECT_TRUE(data) << data.error().text();
    return data ? data->metadata.originalFileName : std::string();
  };

  // The name the app's answer gives, or the one the app passes.
  auto made = handOff(instance, "/archive?id=1", "");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)["projectType"], "wechat");
  EXPECT_EQ(archiveName(*made), "family.zip");
  EXPECT_TRUE(fs::exists((*made)["rootPath"].get<std::string>() + "/source.zip"));
  auto named = handOff(instance, "/archive", "家人.zip");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(archiveName(*named), "家人.zip");
  EXPECT_NE((*named)["id"], (*made)["id"]);
  EXPECT_TRUE(fs::is_empty(downloads));

  // A second hand-off while the first one's answer is held.
  auto first = std::async(std::launch::async, [&] { return handOff(instance, "/held-archive", ""); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(dataDir + "/held") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dataDir + "/held")) << "the held request never reached the backend";
  EXPECT_EQ(handOffError(instance, "/archive"), "EXPORT_BUSY");
  WriteFileOrDie(dataDir + "/release", "");
  auto held = first.get();
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(archiveName(*held), "family.zip");

  // The download's and the Canvas's errors come back as they are, and leave nothing behind.
  EXPECT_EQ(handOffError(instance, "//elsewhere/x"), "无效的应用下载路径");
  EXPECT_EQ(handOffError(instance, "/"), "保存微信聊天记录原包失败: 这不是有效的 ZIP 文件");
  EXPECT_TRUE(fs::is_empty(downloads));

  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  EXPECT_EQ(handOffError(instance, "/archive"), "CANVAS_HOST_UNAVAILABLE");
}

// A web app's shared service through the application: the ticket comes from the cloud (the
// stand-in) for the service URL with the account's token and this installation's device id,
// the service (PHP's built-in server) signs the instance in and answers the action, and a
// rejected session signs in with a new ticket on the next call.
TEST_F(WebAppsTest, SharedRequestSignsInWithACloudTicket) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  quarnel::testing::EnvelopeServer cloud;
  REQUIRE_COMPONENT(cloud.Start(tmp_.Sub("cloud-requests.jsonl")));
  quarnel::testing::PhpSharedService service;
  ASSERT_TRUE(MkdirAll(tmp_.Sub("shared"), 0755));
  REQUIRE_COMPONENT(service.Start(tmp_.Sub("shared")));
  // A fresh engine that talks to the stand-in.
  app_->shutdown();
  ScopedEnv api("QUARNEL_API_BASE_URL", cloud.baseURL());
  ScopedEnv token("QUARNEL_ACCOUNT_TOKEN", "account-token-1");
  makeApp();
  app_->startup(&shell_);

  install(webManifest({{"network", "internet"}, {"sharedService", {{"url", service.url()}, {"actions", {"send"}}}}},
                      {{"permissions", {"web.files.read", "web.network"}}}));
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  const std::string instance = (*launch)["instanceId"];
  auto ticketAnswer = [&](const std::string& ticket) {
    const std::string later = FormatRFC3339(std::chrono::system_clock::now() + std::chrono::minutes(5));
    return json{{"status", 200},
                {"path", "/api/v1/quarnel/remote-web/launch-ticket"},
                {"json", {{"code", 0}, {"message", "ok"},
                          {"data", {{"ticket", ticket}, {"launch_url", service.launchURL()}, {"expires_at", later}}}}}};
  };
  auto request = [&](const std::string& action, const std::string& payload) {
    return call("AppsWebSharedRequest", json::array({instance, action, payload}));
  };

  cloud.Script(json::array({ticketAnswer(std::string(43, 'A'))}));
  auto sent = request("send", R"({"text":"hi"})");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_EQ((*sent)["payload"]["text"], "hi");
  // Only the ticket requests count (the program may ask the cloud other things meanwhile).
  auto tickets = [&] {
    std::vector<json> out;
    for (auto& r : cloud.Requests()) {
      if (r["path"] == "/api/v1/quarnel/remote-web/launch-ticket") out.push_back(r);
    }
    return out;
  };
  auto asked = tickets();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"], "/api/v1/quarnel/remote-web/launch-ticket");
  EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer account-token-1");
  const json body = json::parse(asked[0]["body"].get<std::string>());
  EXPECT_EQ(body["app_id"], kWebAppsAppID);
  EXPECT_EQ(body["entry_url"], service.url());
  EXPECT_EQ(body["device_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(service.Requests().front()["body"], "ticket=" + std::string(43, 'A'));

  // Rejected: "ok" false, then a new ticket and a new session.
  service.Action("403");
  auto dropped = request("send", "{}");
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ((*dropped)["ok"], false);
  service.Action("echo");
  cloud.Script(json::array({ticketAnswer(std::string(43, 'B'))}));
  auto again = request("send", "{}");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE((*again)["session"], (*sent)["session"]);
  EXPECT_EQ(tickets().size(), 2u);
  EXPECT_EQ(service.Requests().back()["headers"]["cookie"], "sid=" + (*again)["session"].get<std::string>());

  // The cloud's refusal is passed on; nothing reaches the service.
  service.Action("401");
  ASSERT_TRUE(request("send", "{}"));
  const size_t before = service.Requests().size();
  cloud.Script(json::array({json{{"status", 200},
                                 {"path", "/api/v1/quarnel/remote-web/launch-ticket"},
                                 {"json", {{"code", 40301}, {"message", "app not registered"}}}}}));
  auto refused = request("send", "{}");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("app not registered"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("account-token-1"), std::string::npos);
  EXPECT_EQ(service.Requests().size(), before);

  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  auto closed = request("send", "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), kWebInstanceClosed);
}

// A deferred key-bundle app starts unconfigured; its data import takes the key file and the
// folder, and the same instance comes back with the grant.
TEST_F(WebAppsTest, DeferredAppImportsItsDataAndRestartsTheSameInstance) {
  REQUIRE_COMPONENT(webAppsMissingComponents());
  install(webManifest(keyBundleSetup(true)));
  auto launch = call("AppsLaunch", json::array({kWebAppsAppID}));
  ASSERT_TRUE(launch) << launch.error().text();
  const std::string instance = (*launch)["instanceId"];
  EXPECT_TRUE(takeAsked().empty());
  EXPECT_EQ(waitSeen("data")["data"], json::object());
  EXPECT_FALSE(approved());
  WriteFileOrDie(base() + "/app_data/" + std::string(kWebAppsAppID) + "/report.pdf", "x");
  EXPECT_EQ(callError("AppsWebFileAction", json::array({instance, "saveAs", "report.pdf"})), "应用授权已失效");

  // The key file names a folder that is not there: the folder is asked for by hand.
  const std::string account = folder("xwechat_files/wxid_1");
  folder("xwechat_files/wxid_1/db_storage");
  WriteFileOrDie(data_ + "/key.json", json{{"_db_dir", data_ + "/gone/db_storage"},
                                           {"message/msg_0.db", {{"enc_key", std::string(64, 'b')}}}}
                                          .dump());
  answerFolders({data_ + "/key.json", account});
  auto imported = call("AppsWebImportData", json::array({instance}));
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_NE((*imported)["url"], (*launch)["web"]["url"]);
  EXPECT_EQ(shell_.AskedKinds(), (std::vector<std::string>{"file", "folder"}));
  takeAsked();
  EXPECT_TRUE(approved());
  EXPECT_EQ(waitSeen("QUARNEL_DATA_DB")["data"]["QUARNEL_DATA_DB"], account);
  auto status = call("AppsWebStatus", json::array({instance}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["instanceId"], instance);

  // A restart that fails leaves the instance stopped with the start error.
  const std::string server = base() + "/apps/" + std::string(kWebAppsAppID) + "/server.py";
  shell_.holdNext();
  auto failing = std::async(std::launch::async, [&] { return call("AppsWebImportData", json::array({instance})); });
  shell_.waitHeld();
  WriteFileOrDie(server, "import sys\nsys.exit(3)\n");
  answerFolders({data_ + "/key.json", account});
  shell_.release();
  auto failed = failing.get();
  EXPECT_FALSE(failed);
  EXPECT_EQ(web().Status(instance).error().text(), kWebInstanceClosed);
  WriteFileOrDie(server, kWebAppsBackend);
  takeAsked();

  // One import at a time: a second one while the first waits in its file chooser.
  shell_.holdNext();
  auto first = std::async(std::launch::async, [&] { return call("AppsWebImportData", json::array({instance})); });
  shell_.waitHeld();
  EXPECT_EQ(callError("AppsWebImportData", json::array({instance})), "已有资料导入正在进行");
  // The launch closed while the dialog is open: the import ends without a restart.
  ASSERT_TRUE(call("AppsClose", json::array({instance})));
  answerFolders({data_ + "/key.json", account});
  shell_.release();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), kWebInstanceClosed);
  EXPECT_EQ(web().Status(instance).error().text(), kWebInstanceClosed);
  EXPECT_EQ(callError("AppsWebImportData", json::array({instance})), kWebInstanceClosed);
}

}  // namespace
}  // namespace quarnel::app
