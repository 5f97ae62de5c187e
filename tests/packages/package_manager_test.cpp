// The package manager over real app folders: listing and its order, loading with icons and
// install sources, app ids that must stay one folder, and removal.
#include "packages/package_manager.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "packages/installed_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::AppSpec;
using testing::ErrorOf;
using testing::WriteAppFolder;
namespace fs = std::filesystem;

// Builds app folders, icons and install records in a temporary base folder and checks what a
// PackageManager on that base makes of them. App files go under apps/ through WriteAppFolder,
// records go under installed/ through the manager itself, and List and Load bring the two together
// in one view of the app. Without a usable record the folder's modification time stands in for the
// install time, so tests about time set it after the folder's files are written. Two tests skip
// the disk and turn an edited Manifest straight into that view.
void setTime(const std::string& p, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

// The verified flag also picks the format version, 2 for a signed record and 1 otherwise. A failed
// ASSERT_TRUE here returns from this helper alone, so the calling test is marked failed but goes
// on.
void writeRecord(const PackageManager& pm, const std::string& appId, const std::string& installedAt,
                 const std::string& keyId = "", bool verified = false) {
  InstallRecord r;
  r.appId = appId;
  r.name = appId;
  r.version = "1.0.0";
  r.installedAt = installedAt;
  r.qnappFormatVersion = verified ? 2 : 1;
  r.signingKeyId = keyId;
  r.signatureVerified = verified;
  ASSERT_TRUE(pm.writeInstallRecord(r));
}

// Member order matters: home_ must exist before homeEnv_ takes its path, and base_ before pm_.
// Destruction runs the other way, so HOME stops being overridden before its folder goes.
class PackageManagerTest : public ::testing::Test {
 protected:
  TestDir base_;
  TestDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  PackageManager pm_{base_.path()};
};

TEST_F(PackageManagerTest, ListMakesTheAppsFolderAndSkipsWhatIsNoApp) {
  auto empty = pm_.List();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(base_.Sub("apps")));

  AppSpec good;
  good.appId = "good";
  WriteAppFolder(base_.path(), "good", good);
  WriteFileOrDie(base_.Sub("apps/plain-file"), "x");
  // The link points to a valid app, so following it would show up as an extra entry good@linked.
  fs::create_directory_symlink(base_.Sub("apps/good"), base_.Sub("apps/linked"));
  WriteFileOrDie(base_.Sub("apps/broken/app.json"), "{not json");
  fs::create_directories(base_.Sub("apps/no-manifest"));
  // A folder whose manifest names another id is listed under the manifest's id.
  AppSpec other;
  other.appId = "other.id";
  other.name = "Other";
  WriteAppFolder(base_.path(), "renamed", other);

  auto list = pm_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::set<std::string> ids;
  // Joining id and folder name shows both halves of the rule in one value, and the set keeps the
  // list's order out of this test.
  for (const auto& a : *list) ids.insert(a.appId + "@" + fs::path(a.path).filename().string());
  EXPECT_EQ(ids, (std::set<std::string>{"good@good", "other.id@renamed"}));

  EXPECT_FALSE(pm_.Load("broken"));
  // The error kind tells an absent manifest from one that does not parse, like the one in broken.
  auto missing = pm_.Load("no-manifest");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// The list runs from newest to oldest. June 1 comes first, the folder time of May 5 second, then
// the two apps that tie at May 1 10:00, ordered by name as alpha and beta, and last the app whose
// time cannot be read.
TEST_F(PackageManagerTest, ListOrdersByInstallTimeThenLowerCasedName) {
  const struct {
    const char* dir;
    const char* name;
    const char* recordTime;  // nullptr: no record, the folder time counts
    time_t folderTime;
  } apps[] = {
      {"beta", "beta", "2026-05-01T10:00:00Z", 0},
      {"alpha", "Alpha", "2026-05-01T10:00:00Z", 0},
      {"newest", "Newest", "2026-06-01T00:00:00Z", 0},
      {"norecord", "NoRecord", nullptr, 1778000000},  // 2026-05-05
      {"badtime", "BadTime", "yesterday", 1600000000},
  };
  for (const auto& a : apps) {
    AppSpec s;
    s.appId = a.dir;
    s.name = a.name;
    WriteAppFolder(base_.path(), a.dir, s);
    if (a.recordTime != nullptr) writeRecord(pm_, a.dir, a.recordTime);
    // Must come after WriteAppFolder, because creating files in a folder updates its modification
    // time. Zero leaves the time alone, as those apps have a readable record.
    if (a.folderTime != 0) setTime(base_.Sub(std::string("apps/") + a.dir), a.folderTime);
  }
  auto list = pm_.List();
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& a : *list) order.push_back(a.appId);
  // "yesterday" is stored as the record says and counts as the zero time.
  EXPECT_EQ(order, (std::vector<std::string>{"newest", "norecord", "alpha", "beta", "badtime"}));
  EXPECT_EQ((*list)[4].installedAt, "yesterday");
}

TEST_F(PackageManagerTest, LoadWithoutRecordUsesTheFolderTimeAndUnknownSource) {
  AppSpec s;
  WriteAppFolder(base_.path(), "demo", s);
  setTime(base_.Sub("apps/demo"), 1778000000);
  auto app = pm_.Load("demo");
  ASSERT_TRUE(app) << app.error().message();
  struct tm local {};
  const time_t t = 1778000000;
  localtime_r(&t, &local);
  char want[64];
  // The view gives folder times in local time, so the expected text is made with localtime_r.
  // Comparing just the part up to the seconds lets the test hold in whatever time zone it runs.
  strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &local);
  EXPECT_TRUE(app->installedAt.starts_with(want)) << app->installedAt;
  EXPECT_EQ(app->sourceStatus, "unsigned");
  EXPECT_EQ(app->sourceLabel, "未知");
  EXPECT_EQ(app->sourceSummary, "该应用缺少安装记录，Quarnel 暂时无法判断它的签名来源。");
  EXPECT_EQ(app->sourceWarning, "如果这是较早导入的应用，建议重新安装一次，以便生成完整的来源记录。");
  EXPECT_EQ(app->path, base_.Sub("apps/demo"));
  EXPECT_FALSE(app->dev);

  // A record with a blank time counts as missing, one with a time is shown as stored.
  writeRecord(pm_, "demo", "  ", "k", true);
  // This record claims a verified signature by key "k", yet the label stays the one for a missing
  // record: with a blank time the rest of the record is not used either.
  EXPECT_EQ(pm_.Load("demo")->sourceLabel, "未知");
  writeRecord(pm_, "demo", "2026-07-01T08:30:00Z");
  auto recorded = pm_.Load("demo");
  EXPECT_EQ(recorded->installedAt, "2026-07-01T08:30:00Z");
  // The status is "unsigned" with and without a record, so the label is what tells the two
  // situations apart.
  EXPECT_EQ(recorded->sourceStatus, "unsigned");
  EXPECT_EQ(recorded->sourceLabel, "未签名");
}

TEST_F(PackageManagerTest, IconsAndRuntimeModes) {
  // The length is given because the text holds zero bytes: 8 signature bytes, 4 length bytes and
  // the 4 letters IHDR make 16. Without it the string would end at the first zero.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Lies beside the app folders, so "../x.png" names a file that exists. The empty data URL of
  // that case therefore comes from leaving the folder, not from a missing file.
  WriteFileOrDie(base_.Sub("apps/x.png"), png);
  struct Case {
    std::string name;
    json extra;
    std::map<std::string, std::string> files;
    std::string wantDataURL;
    std::string wantMode;
  } cases[] = {
      {"png icon", {{"icon", " icons/a.png "}}, {{"icons/a.png", png}}, "data:image/png;base64," + Base64Encode(png), ""},
      {"svg icon", {{"icon", "i.svg"}}, {{"i.svg", "<svg/>"}}, "data:image/svg+xml;base64," + Base64Encode("<svg/>"), ""},
      {"icon outside", {{"icon", "../x.png"}}, {}, "", ""},
      {"missing icon", {{"icon", "nope.png"}}, {}, "", ""},
      {"web", {{"runtime", {{"web", {{"executable", "python3"}, {"args", {"s.py"}}}}}}, {"minQuarnelVersion", "1.8.0"}},
       {}, "", "web"},
  };
  int i = 0;
  for (const auto& c : cases) {
    AppSpec s;
    s.appId = "app" + std::to_string(i++);
    s.extra = c.extra;
    s.files = c.files;
    WriteAppFolder(base_.path(), s.appId, s);
    auto app = pm_.Load(s.appId);
    // A bad icon path does not fail the load; the app comes back with an empty data URL.
    ASSERT_TRUE(app) << c.name << ": " << app.error().message();
    EXPECT_EQ(app->iconDataURL, c.wantDataURL) << c.name;
    // The icon field keeps the manifest's text, spaces included, although the file was found under
    // the trimmed path. The check for the key is needed because reading an absent key of a const
    // json object is undefined.
    if (c.extra.contains("icon")) {
      EXPECT_EQ(app->icon, c.extra["icon"].get<std::string>()) << c.name;
    }
    EXPECT_EQ(app->runtimeMode, c.wantMode) << c.name;
  }
}

TEST_F(PackageManagerTest, RemoteWebWinsOverWeb) {
  // app.json cannot declare both; the view still decides for the remote website.
  Manifest m = ParseManifest(AppManifest(AppSpec{}).dump()).value();
  m.runtime.emplace();
  m.runtime->web.emplace();
  m.runtime->remoteWeb.emplace();
  EXPECT_EQ(manifestToInstalledApp(base_.Sub("apps/demo"), false, m).runtimeMode, "remote-web");
  // web is still set here, so the mode falls back to it once remoteWeb is gone.
  m.runtime->remoteWeb.reset();
  EXPECT_EQ(manifestToInstalledApp(base_.Sub("apps/demo"), false, m).runtimeMode, "web");
}

TEST_F(PackageManagerTest, TheViewSaysWhichJobsFilesAndSetupTheAppDeclares) {
  Manifest m = ParseManifest(AppManifest(AppSpec{}).dump()).value();
  m.commands.clear();
  // Captures m by reference and builds a new view on each call, so every check below sees the
  // edits made just before it.
  auto view = [&] { return manifestToInstalledApp(base_.Sub("apps/demo"), false, m); };
  // Nothing declared: no command, no dialog, no setup, and none of the three keys written.
  json plain = json(RecordToJSON(view()));
  for (const char* key : {"commands", "fileDialog", "webSetup"}) EXPECT_FALSE(plain.contains(key)) << key;

  m.commands["process"] = CommandSpec{"/bin/true", {}, "", {}, ""};
  m.commands["make"] = CommandSpec{"/bin/true", {}, "", {}, ""};
  m.fileDialog = FileDialogSpec{"", {}};  // declared without filters: the default dialog
  // "process" was added first, but the names come out sorted.
  EXPECT_EQ(view().commands, (std::vector<std::string>{"make", "process"}));
  EXPECT_FALSE(view().fileDialog.has_value());
  m.fileDialog->filters.push_back({"Text", "*.txt"});
  ASSERT_TRUE(view().fileDialog.has_value());
  EXPECT_EQ(json(RecordToJSON(view()))["fileDialog"]["filters"][0]["pattern"], "*.txt");

  m.runtime.emplace();
  m.runtime->web.emplace();
  EXPECT_FALSE(view().webSetup);
  m.runtime->web->setup.emplace();
  EXPECT_TRUE(view().webSetup);
  EXPECT_EQ(json(RecordToJSON(view()))["webSetup"], true);
}

TEST_F(PackageManagerTest, OversizedIconIsNotRead) {
  AppSpec s;
  s.extra = {{"icon", "big.png"}};
  WriteAppFolder(base_.path(), "demo", s);
  const std::string big = base_.Sub("apps/demo/big.png");
  WriteFileOrDie(big, "\x89PNG");
  // truncate stretches the 4-byte file to one byte over the limit without writing the content. The
  // second call cuts it to exactly kMaxIconBytes, which is still accepted, so the limit is
  // inclusive.
  ASSERT_EQ(::truncate(big.c_str(), kMaxIconBytes + 1), 0);
  auto app = pm_.Load("demo");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->icon, "big.png");
  EXPECT_EQ(app->iconDataURL, "");
  ASSERT_EQ(::truncate(big.c_str(), kMaxIconBytes), 0);
  EXPECT_TRUE(pm_.Load("demo")->iconDataURL.starts_with("data:image/png;base64,"));
}

TEST_F(PackageManagerTest, AppIdsMustNameOneFolder) {
  AppSpec s;
  WriteAppFolder(base_.path(), "demo", s);
  writeRecord(pm_, "demo", "2026-07-01T08:30:00Z");
  // Valid manifests in apps/ and in the base folder itself give ids such as "." and ".." something
  // to find, so a refusal cannot be mistaken for a missing app.
  WriteFileOrDie(base_.Sub("apps/app.json"), AppManifest(s).dump());
  WriteFileOrDie(base_.Sub("app.json"), AppManifest(s).dump());

  EXPECT_EQ(ErrorOf(pm_.Remove("")), "appId 不能为空");
  for (const std::string& id :
       std::vector<std::string>{".", "..", "x/..", "demo/..", "../x", "/demo", std::string("de\0mo", 5)}) {
    EXPECT_EQ(ErrorOf(pm_.Remove(id)), "路径越界") << id;
    EXPECT_EQ(ErrorOf(pm_.Load(id)), "路径越界") << id;
    EXPECT_EQ(ErrorOf(pm_.LoadManifest(id)), "路径越界") << id;
    EXPECT_EQ(ErrorOf(pm_.AppDir(id)), "路径越界") << id;
    EXPECT_EQ(ErrorOf(pm_.readInstallRecord(id)), "路径越界") << id;
  }
  // Remove was among the refused calls, so the app and its record must both have survived the
  // loop.
  EXPECT_TRUE(fs::exists(base_.Sub("apps/demo/app.json")));
  EXPECT_TRUE(fs::exists(base_.Sub("installed/demo.install.json")));
  EXPECT_EQ(pm_.AppDir("demo").value(), base_.Sub("apps/demo"));
  // AppDir checks the id and builds the path, but does not ask whether the folder exists.
  EXPECT_EQ(pm_.AppDir("not-there").value(), base_.Sub("apps/not-there"));
}

TEST_F(PackageManagerTest, RemoveDeletesFolderAndRecord) {
  AppSpec s;
  WriteAppFolder(base_.path(), "demo", s);
  // Both folders get the same spec and so the same id in their manifests. That keep survives shows
  // that Remove goes by folder name.
  WriteAppFolder(base_.path(), "keep", s);
  writeRecord(pm_, "demo", "2026-07-01T08:30:00Z");
  ASSERT_TRUE(pm_.Remove("demo"));
  EXPECT_FALSE(fs::exists(base_.Sub("apps/demo")));
  EXPECT_FALSE(fs::exists(base_.Sub("installed/demo.install.json")));
  EXPECT_TRUE(fs::exists(base_.Sub("apps/keep/app.json")));
  // Without a record, and when nothing is there at all.
  EXPECT_TRUE(pm_.Remove("keep"));
  EXPECT_TRUE(pm_.Remove("never-installed"));
}

TEST_F(PackageManagerTest, InstallRecordFile) {
  InstallRecord r;
  r.appId = "demo";
  r.name = "Demo";
  r.version = "1.0.0";
  r.installedAt = "2026-07-01T08:30:00Z";
  r.qnappFormatVersion = 1;
  r.sourcePackageSha256 = "ab";
  r.installPath = "/x/apps/demo";
  ASSERT_TRUE(pm_.writeInstallRecord(r));
  const std::string p = base_.Sub("installed/demo.install.json");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Compares the exact bytes: key order, two-space indent and no final newline. The empty payload
  // hash and the false signature flag are written, while the unset signing key id is left out.
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(p),
            "{\n  \"appId\": \"demo\",\n  \"name\": \"Demo\",\n  \"version\": \"1.0.0\",\n"
            "  \"installedAt\": \"2026-07-01T08:30:00Z\",\n  \"qnappFormatVersion\": 1,\n"
            "  \"sourcePackageSha256\": \"ab\",\n  \"payloadSha256\": \"\",\n  \"signatureVerified\": false,\n"
            "  \"installPath\": \"/x/apps/demo\"\n}");
  auto back = pm_.readInstallRecord("demo");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sourcePackageSha256, "ab");
}

}  // namespace
}  // namespace quarnel::packages
