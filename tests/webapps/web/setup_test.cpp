// Permission profiles and the JSON setup import on real folders, links, FIFOs and files: what
// is stored, when an approval holds, how folders are read out of a setup file, and that the
// private copy stays beneath the app's private data folder.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "packages/manifest/web.h"
#include "testlib/test_support.h"
#include "webapps/web/service_manager.h"

namespace quarnel::webapps::web {
namespace {

namespace fs = std::filesystem;

// This id names both the profile file and the private folder, so profilePath() and privateDir()
// hold only for manifests that keep it.
constexpr const char* kAppID = "com.example.notes";

// The label is derived from the id, which lets a test predict messages that quote it: id "photos"
// gives "Label photos", the name shown when a required folder has no grant.
packages::WebDataDirectorySpec webSetupDir(std::string id, std::string access = "read", bool optional = false) {
  packages::WebDataDirectorySpec d;
  // Copied rather than moved, because the label on the next line still needs the id.
  d.id = id;
  d.label = "Label " + id;
  d.access = std::move(access);
  d.optional = optional;
  return d;
}

// Builds a rule that starts from a key in the setup file. Parent levels, a source directory and a
// relative path stay at their defaults; a test that needs them sets them on the returned rule.
packages::WebSetupDirectorySpec fromKey(std::string id, std::string key, std::vector<std::string> required = {}) {
  packages::WebSetupDirectorySpec r;
  r.id = std::move(id);
  r.jsonKey = std::move(key);
  r.requiredPaths = std::move(required);
  return r;
}

// lstat does not follow links, so a link standing in for a file would report its own mode instead
// of the target's. The mask drops the file type but keeps setuid, setgid and sticky, so a
// comparison with 0700 also fails if one of those is set. When lstat fails, the test is marked
// failed and the zeroed struct gives 0.
int mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the actual error text.
std::string text(const Result<WebSetupPlan>& r) { return r ? std::string("ok") : r.error().text(); }
std::string text(const Status& r) { return r ? std::string("ok") : r.error().text(); }

// A home folder (HOME), the base directory inside it and data folders outside it, one
// manager over the base directory.
class WebSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front because tests compare stored folders with paths built from root_. If the
    // temporary folder were itself reached through a link, the resolved grants would no longer
    // equal those strings.
    root_ = fs::canonical(tmp_.path()).string();
    home_ = root_ + "/home";
    base_ = home_ + "/.quar-nel";
    data_ = root_ + "/data";
    fs::create_directories(base_);
    fs::create_directories(data_);
    // HOME is replaced before the manager is built, so base_ already lies inside the home folder
    // that the manager can see, while data_ lies outside it and can be granted.
    homeEnv_ = std::make_unique<quarnel::testing::ScopedEnv>("HOME", home_);
    manager_ = std::make_unique<WebServiceManager>(base_, nullptr, nullptr, false);
  }
  void TearDown() override { (void)manager_->Close(); }

  // Gives a complete manifest in which only the data directories vary. Approval is bound to a
  // fingerprint of the manifest, so a test that edits a copy of the result gets an app for which
  // the earlier approval does not count.
  static packages::Manifest manifest(std::vector<packages::WebDataDirectorySpec> dirs) {
    packages::Manifest m;
    m.schemaVersion = 1;
    m.appId = kAppID;
    m.name = "Notes";
    m.version = "1.0.0";
    m.minQuarnelVersion = "1.8.0";
    // runtime and the web section inside it start out empty; each must be emplaced before the
    // fields below it can be reached.
    m.runtime.emplace();
    m.runtime->web.emplace();
    m.runtime->web->executable = "python3";
    m.runtime->web->dataDirectories = std::move(dirs);
    m.permissions = {"web.files.read", "web.files.write"};
    return m;
  }
  // A manifest whose folders come from a setup file.
  static packages::Manifest setupManifest(std::vector<packages::WebDataDirectorySpec> dirs,
                                          std::vector<packages::WebSetupDirectorySpec> rules,
                                          std::string format = "") {
    auto m = manifest(std::move(dirs));
    auto& s = m.runtime->web->setup.emplace();
    s.fileLabel = "Settings file";
    s.format = std::move(format);
    // The path has a folder level on purpose: saving the copy must also create "config", whose
    // mode and link handling are tested below.
    s.privatePath = "config/settings.json";
    s.directories = std::move(rules);
    return m;
  }

  // Creates missing parents and accepts a folder that already exists, so it can be called for a
  // parent and then for its child. Returns the absolute path.
  std::string folder(const std::string& rel) {
    const std::string p = data_ + "/" + rel;
    fs::create_directories(p);
    return p;
  }
  // Tests reuse one name for several bodies, such as keys.json in a loop, so each write has to
  // replace the earlier content.
  std::string file(const std::string& rel, const std::string& content) {
    const std::string p = data_ + "/" + rel;
    quarnel::testing::WriteFileOrDie(p, content);
    return p;
  }
  // Spelled out here instead of being asked from the manager, so the tests also pin the layout on
  // disk.
  std::string profilePath() const { return base_ + "/web_runtime/permissions/" + std::string(kAppID) + ".json"; }
  std::string privateDir() const { return base_ + "/app_data/" + std::string(kAppID); }

  // Members are destroyed in reverse order of declaration: the manager goes first, then the HOME
  // override, and the temporary folder last. Moving tmp_ below manager_ would take the folder away
  // while the manager still exists.
  quarnel::testing::TempDir tmp_;
  std::string root_, home_, base_, data_;
  std::unique_ptr<quarnel::testing::ScopedEnv> homeEnv_;
  std::unique_ptr<WebServiceManager> manager_;
};

// ---- profiles ----

TEST_F(WebSetupTest, AppWithoutDirectoriesStoresTheFingerprintAloneAndStaysApproved) {
  const auto m = manifest({});
  // With no profile on disk the call still succeeds and reports "not approved"; an error is kept
  // for a profile that cannot be read.
  auto before = manager_->Permissions(m);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_FALSE(before->approved);

  ASSERT_TRUE(manager_->Approve({}, m));
  auto stored = ReadFile(profilePath());
  ASSERT_TRUE(stored);
  // Compares exact bytes: two-space indent, no final newline, and no directories key when nothing
  // was granted.
  EXPECT_EQ(*stored, "{\n  \"fingerprint\": \"" + packages::WebPermissionsFingerprint(m) + "\"\n}");
  EXPECT_EQ(mode(profilePath()), 0600);
  EXPECT_EQ(mode(base_ + "/web_runtime/permissions"), 0700);
  auto after = manager_->Permissions(m);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->approved);
  EXPECT_FALSE(after->profile.unconfigured);
}

TEST_F(WebSetupTest, ApprovalStoresResolvedFoldersAndGoesStaleWhenTheyOrTheManifestChange) {
  const std::string photos = folder("photos");
  fs::create_directory_symlink(photos, data_ + "/photos-link");
  auto m = manifest({webSetupDir("photos", "read-write")});
  // The grant is given through a link, but the profile keeps the folder it leads to, as the check
  // on the stored path shows.
  ASSERT_TRUE(manager_->Approve({{"photos", data_ + "/photos-link"}}, m));
  auto state = manager_->Permissions(m);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->approved);
  EXPECT_EQ(state->profile.directories.at("photos"), photos);

  // Another version of the app: the old approval no longer holds.
  auto updated = m;
  updated.version = "1.0.1";
  EXPECT_FALSE(manager_->Permissions(updated)->approved);
  // A changed label as well.
  auto relabelled = m;
  relabelled.runtime->web->dataDirectories[0].label = "Pictures";
  EXPECT_FALSE(manager_->Permissions(relabelled)->approved);

  // The granted folder replaced by a link: stale.
  fs::rename(photos, data_ + "/photos-old");
  // The old path still opens the same folder, now by way of a link. It resolves to photos-old,
  // which is no longer the stored path, so the approval lapses although the contents are
  // unchanged.
  fs::create_directory_symlink(data_ + "/photos-old", photos);
  EXPECT_FALSE(manager_->Permissions(m)->approved);
}

TEST_F(WebSetupTest, ApproveRefusesBrokenGrantsAndKeepsTheEarlierProfile) {
  auto m = manifest({webSetupDir("photos")});
  ASSERT_TRUE(manager_->Approve({{"photos", folder("photos")}}, m));
  // Kept as raw bytes, so that any rewrite by the refused calls below would show, even one that
  // still parses.
  const std::string before = *ReadFile(profilePath());
  EXPECT_EQ(text(manager_->Approve({}, m)), "尚未授权数据目录: Label photos");
  // The photos grant is valid here, so the undeclared id alone causes the refusal. Had the profile
  // been written before the check, it would now name p2.
  EXPECT_EQ(text(manager_->Approve({{"photos", folder("p2")}, {"other", folder("o")}}, m)), "未声明的数据目录授权: other");
  EXPECT_FALSE(manager_->Approve({{"photos", data_ + "/missing"}}, m));
  EXPECT_EQ(*ReadFile(profilePath()), before);
}

TEST_F(WebSetupTest, BrokenProfileIsAnErrorUntilRevoked) {
  const auto m = manifest({});
  quarnel::testing::WriteFileOrDie(profilePath(), "{\"fingerprint\":");
  EXPECT_FALSE(manager_->Permissions(m));
  // Well-formed JSON with a number where the fingerprint string belongs is an error too, just like
  // the truncated text above.
  quarnel::testing::WriteFileOrDie(profilePath(), "{\"fingerprint\": 7}");
  EXPECT_FALSE(manager_->Permissions(m));
  // Revoke needs only the id and succeeds on a profile that cannot be read, which makes it the way
  // back from a broken file to the plain "not approved" state.
  ASSERT_TRUE(manager_->Revoke(kAppID));
  EXPECT_FALSE(fs::exists(profilePath()));
  auto state = manager_->Permissions(m);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->approved);
  // Revoking an app without a profile succeeds.
  EXPECT_TRUE(manager_->Revoke(kAppID));
}

// The id becomes part of file and folder names, so a separator or ".." in it could lead out of the
// base directory. Each entry point has to refuse it by itself, since any of them can be called
// first.
TEST_F(WebSetupTest, InvalidAppIDsAreRefused) {
  auto m = manifest({});
  for (const char* id : {"", "../x", "a/b", "UPPER CASE"}) {
    // Permissions takes the id from the manifest, while the other three calls get it as an
    // argument.
    m.appId = id;
    EXPECT_EQ(manager_->permissionPath(id).error().text(), "无效的 appId") << id;
    EXPECT_EQ(manager_->Permissions(m).error().text(), "无效的 appId") << id;
    EXPECT_EQ(manager_->Revoke(id).error().text(), "无效的 appId") << id;
    EXPECT_EQ(manager_->setupPrivateRoot(id, true).error().text(), "无效的 appId") << id;
  }
}

TEST_F(WebSetupTest, UnconfiguredProfileOnlyForDeferredSetup) {
  auto deferred = setupManifest({webSetupDir("db")}, {fromKey("db", "_db_dir")});
  deferred.runtime->web->setup->deferred = true;
  auto p = manager_->UnconfiguredProfile(deferred);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->unconfigured);
  EXPECT_TRUE(p->directories.empty());
  EXPECT_EQ(p->fingerprint, packages::WebPermissionsFingerprint(deferred));
  // The unconfigured profile is only returned to the caller; nothing is stored, so it does not
  // count as an approval later.
  EXPECT_FALSE(fs::exists(profilePath()));
  // The db folder is required, yet an empty grant list passes here. The price is that an
  // unconfigured app may have no outside folder and no internet access, as the next two checks
  // show.
  EXPECT_TRUE(validateGrants(p->fingerprint, {}, true, deferred, base_));

  const std::string kNoOutside = "未设置的 Web 应用不得访问外部数据或 Internet";
  EXPECT_EQ(validateGrants(p->fingerprint, {{"db", folder("db")}}, true, deferred, base_).error().text(), kNoOutside);
  auto internet = deferred;
  internet.runtime->web->network = "internet";
  // The fingerprint is recomputed for the changed manifest, so the refusal comes from the network
  // setting and not from a mismatch.
  EXPECT_EQ(validateGrants(packages::WebPermissionsFingerprint(internet), {}, true, internet, base_).error().text(),
            kNoOutside);

  auto plain = setupManifest({webSetupDir("db")}, {fromKey("db", "_db_dir")});
  EXPECT_EQ(manager_->UnconfiguredProfile(plain).error().text(), "应用未声明延后导入设置");
  EXPECT_EQ(manager_->UnconfiguredProfile(manifest({})).error().text(), "应用未声明延后导入设置");
}

// ---- the setup file ----

TEST_F(WebSetupTest, SetupFileSizeShapeAndKind) {
  const auto m = setupManifest({webSetupDir("db", "read", true)}, {fromKey("db", "dbDir")});
  // A JSON object of exactly 4 MiB, then one byte more.
  std::string exact = "{\"pad\":\"" + std::string(kWebSetupMaxBytes - 10, 'x') + "\"}";
  // The wrapper takes 10 bytes, 8 for {"pad":" and 2 for "}, so padding of the limit minus 10
  // lands exactly on the limit.
  ASSERT_EQ(exact.size(), kWebSetupMaxBytes);
  EXPECT_EQ(text(manager_->PrepareJSONSetup(file("exact.json", exact), m)), "ok");
  // The added byte is a space, which leaves the JSON valid, so only the size can be the reason for
  // refusal.
  EXPECT_EQ(text(manager_->PrepareJSONSetup(file("over.json", exact + " "), m)), "请选择不超过 4 MB 的 JSON 文件");

  // The first three bodies are valid JSON but not objects, the next two do not parse, and the last
  // has a second value after a complete object.
  for (const char* body : {"[]", "\"text\"", "null", "{", "", "{} {}"}) {
    EXPECT_EQ(text(manager_->PrepareJSONSetup(file("shape.json", body), m)), "所选文件不是有效的 JSON 对象，请重新选择")
        << body;
  }
  // A blocking open of a FIFO for reading waits until a writer appears, and there is none here.
  // The kind of file must be found out without such a wait, or this test would hang.
  ASSERT_EQ(::mkfifo((data_ + "/fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(text(manager_->PrepareJSONSetup(data_ + "/fifo.json", m)), "请选择普通 JSON 文件");
  EXPECT_EQ(text(manager_->PrepareJSONSetup(folder("folder.json"), m)), "请选择普通 JSON 文件");
  EXPECT_EQ(text(manager_->PrepareJSONSetup(data_ + "/missing.json", m)), "请选择普通 JSON 文件");

  // A link to a regular file is taken; the plan is named after the link.
  file("real.json", "{\"a\":1}");
  fs::create_symlink(data_ + "/real.json", data_ + "/chosen.json");
  auto plan = manager_->PrepareJSONSetup(data_ + "/chosen.json", m);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->filename, "chosen.json");
  EXPECT_EQ(plan->contents, "{\"a\":1}");

  // The file itself is fine; the manifest without a setup section is what gets refused.
  EXPECT_EQ(text(manager_->PrepareJSONSetup(file("x.json", "{}"), manifest({}))), "应用未声明 JSON 文件设置");
}

// The setup format in the manifest adds checks on top of the plain JSON object rules. Entry names
// must be relative paths without "..", a backslash, a colon or a control character, and each
// enc_key must be a string of hex digits.
TEST_F(WebSetupTest, KeyBundleShape) {
  // Thirty-two hex digits are 16 bytes, the shortest key accepted here. The table also takes 256
  // digits (128 bytes) and refuses 30, 258, the odd count 33, and 32 characters that end in "g".
  const std::string key32 = std::string(32, 'a');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"_db_dir":"/x"})", "所选文件没有微信数据库密钥，请选择包含 enc_key 的 Key JSON"},
      {"{}", "所选文件没有微信数据库密钥，请选择包含 enc_key 的 Key JSON"},
      {R"({"message/msg.db":{"enc_key":")" + key32 + R"("}})", "ok"},
      {R"({"a.db":{"enc_key":")" + std::string(256, 'F') + R"("}})", "ok"},
      {R"({"a.db":{"enc_key":")" + std::string(30, 'a') + R"("}})", "所选文件不是有效的微信 Key JSON"},  // 15 bytes
      {R"({"a.db":{"enc_key":")" + std::string(258, 'a') + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a.db":{"enc_key":")" + std::string(33, 'a') + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a.db":{"enc_key":")" + std::string(31, 'a') + "g" + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a.db":{"enc_key":7}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a.db":"key"})", "所选文件不是有效的微信 Key JSON"},
      {R"({"../a.db":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"x/../a.db":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"/a.db":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a\\b.db":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"c:a.db":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
      {R"({"a\nb":{"enc_key":")" + key32 + R"("}})", "所选文件不是有效的微信 Key JSON"},
  };
  const auto m = setupManifest({webSetupDir("db", "read", true)}, {fromKey("db", "_db_dir")}, "wcdb-key-bundle");
  for (const auto& c : cases) {
    EXPECT_EQ(text(manager_->PrepareJSONSetup(file("keys.json", c.body), m)), c.want) << c.body;
  }
}

TEST_F(WebSetupTest, FoldersInferredFromTheFileAndFromEarlierRules) {
  const std::string account = folder("xwechat_files/wxid_1");
  folder("xwechat_files/wxid_1/db_storage");
  folder("app_data");
  auto rootRule = fromKey("db", "_db_dir", {"db_storage"});
  // The key names wxid_1/db_storage; one level up is wxid_1, which does contain the required
  // db_storage, so db becomes the account folder.
  rootRule.parentLevels = 1;
  packages::WebSetupDirectorySpec extra;
  extra.id = "extra";
  // This rule starts from the result found for db, not from the file. Two levels up from
  // xwechat_files/wxid_1 is the data folder, and adding app_data gives the path expected below.
  extra.fromDirectory = "db";
  extra.parentLevels = 2;
  extra.relativePath = "app_data";
  // The db rule stands before the extra rule, so its folder is already known when extra is worked
  // out.
  const auto m = setupManifest({webSetupDir("db"), webSetupDir("extra", "read", true)}, {rootRule, extra});

  auto plan = manager_->PrepareJSONSetup(file("k.json", json{{"_db_dir", account + "/db_storage"}}.dump()), m);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->directories, (std::map<std::string, std::string>{{"db", account}, {"extra", data_ + "/app_data"}}));

  // A number, a relative path or a missing key gives nothing.
  for (const json& value : {json(7), json("relative/dir"), json(nullptr)}) {
    auto p = manager_->PrepareJSONSetup(file("k.json", json{{"_db_dir", value}}.dump()), m);
    ASSERT_TRUE(p);
    // Both folders are missing, not only db: extra has no starting point once db yields nothing.
    // The plan itself is still valid, which leaves room to pick folders by hand.
    EXPECT_TRUE(p->directories.empty()) << value.dump();
  }
}

TEST_F(WebSetupTest, RequiredPathLinkedOutsideCountsAsMissing) {
  const std::string account = folder("acct");
  folder("elsewhere/db_storage");
  // The required name exists in the account folder but leads outside it. Counting it as present
  // would accept a folder that does not hold the data itself.
  fs::create_directory_symlink(data_ + "/elsewhere/db_storage", account + "/db_storage");
  const auto m = setupManifest({webSetupDir("db")}, {fromKey("db", "dir", {"db_storage"})});
  auto plan = manager_->PrepareJSONSetup(file("k.json", json{{"dir", account}}.dump()), m);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->directories.empty());
  // The same rule gives two outcomes: reading the file just leaves the folder out, while checking
  // a chosen folder returns the reason.
  EXPECT_EQ(manager_->setupDirectoryPath(account, m.runtime->web->setup->directories[0]).error().text(),
            "所选文件夹中没有所需资料，请选择正确的账号文件夹");
  // A required path inside the folder through an inside link is fine.
  fs::remove(account + "/db_storage");
  folder("acct/real_storage");
  fs::create_directory_symlink(account + "/real_storage", account + "/db_storage");
  EXPECT_TRUE(manager_->setupDirectoryPath(account, m.runtime->web->setup->directories[0]));
}

TEST_F(WebSetupTest, HandPickedFolders) {
  const auto m = setupManifest({webSetupDir("db"), webSetupDir("notes")}, {fromKey("db", "dir", {"db_storage"})});
  auto plan = manager_->PrepareJSONSetup(file("k.json", "{}"), m);
  ASSERT_TRUE(plan);
  const auto& rule = m.runtime->web->setup->directories[0];
  EXPECT_EQ(manager_->setupDirectoryPath("", rule).error().text(), "请选择资料所在的文件夹");
  EXPECT_EQ(manager_->setupDirectoryPath("rel", rule).error().text(), "请选择资料所在的文件夹");
  EXPECT_EQ(manager_->setupDirectoryPath(data_ + "/none", rule).error().text(), "资料文件夹不存在，请重新选择");
  // The base directory has no db_storage either, yet the message is about forbidden roots, so that
  // check comes before the one for required paths.
  EXPECT_EQ(manager_->setupDirectoryPath(base_, rule).error().text(),
            "请授权具体的数据子目录，不能授权系统根目录、Home 或 Quarnel 根目录");

  EXPECT_EQ(text(manager_->SelectJSONSetupDirectory(&*plan, "db", folder("plain"), m)),
            "所选文件夹中没有所需资料，请选择正确的账号文件夹");
  EXPECT_EQ(text(manager_->SelectJSONSetupDirectory(&*plan, "ghost", folder("g"), m)), "未声明的资料目录");
  // A declared directory without a rule passes on the folder checks alone.
  ASSERT_TRUE(manager_->SelectJSONSetupDirectory(&*plan, "notes", folder("notes"), m));
  folder("acct/db_storage");
  ASSERT_TRUE(manager_->SelectJSONSetupDirectory(&*plan, "db", data_ + "/acct", m));
  // The plan holds exactly the two accepted folders; the refused picks above left nothing behind
  // in it.
  EXPECT_EQ(plan->directories,
            (std::map<std::string, std::string>{{"db", data_ + "/acct"}, {"notes", data_ + "/notes"}}));
  // A null plan is reported as an outdated setup instead of being dereferenced.
  EXPECT_EQ(text(manager_->SelectJSONSetupDirectory(nullptr, "db", data_ + "/acct", m)),
            "设置已变更，请重新选择资料文件");
}

TEST_F(WebSetupTest, ApprovalPutsThePrivateCopyInPlaceThenTheProfile) {
  folder("acct/db_storage");
  const auto m = setupManifest({webSetupDir("db")}, {fromKey("db", "dir", {"db_storage"})});
  // The token gives the file a value that must not show up when the plan is printed or turned into
  // JSON.
  const std::string body = json{{"dir", data_ + "/acct"}, {"token", "secret"}}.dump();
  auto plan = manager_->PrepareJSONSetup(file("k.json", body), m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(fmt::format("{}", *plan), "native JSON setup proposal (contents redacted)");
  std::ostringstream shown;
  shown << *plan;
  EXPECT_EQ(shown.str(), "native JSON setup proposal (contents redacted)");
  // The JSON form has the file name and the folders but not the contents, so the token stays out
  // of it.
  EXPECT_EQ(plan->ToJSON().dump(), "{\"filename\":\"k.json\",\"directories\":{\"db\":\"" + data_ + "/acct\"}}");

  // Not yet approved: no copy, no profile.
  EXPECT_FALSE(manager_->Permissions(m)->approved);
  ASSERT_TRUE(manager_->ApproveJSONSetup(&*plan, m));
  const std::string copy = privateDir() + "/config/settings.json";
  // The copy is byte for byte what was chosen, not a re-serialised version.
  EXPECT_EQ(*ReadFile(copy), body);
  EXPECT_EQ(mode(copy), 0600);
  EXPECT_EQ(mode(privateDir()), 0700);
  EXPECT_EQ(mode(privateDir() + "/config"), 0700);
  auto state = manager_->Permissions(m);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->approved);
  EXPECT_EQ(state->profile.directories.at("db"), data_ + "/acct");
  // The folders are worked out again from the private copy, so this also shows that the saved file
  // still satisfies the rules.
  auto saved = manager_->readSavedJSONSetup(m);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->directories.at("db"), data_ + "/acct");

  // An app update invalidates a plan made before it.
  auto updated = m;
  updated.version = "2.0.0";
  // The plan is tied to the manifest it was prepared for. The file and folders have not changed,
  // but the new version alone makes the plan outdated.
  EXPECT_EQ(text(manager_->ApproveJSONSetup(&*plan, updated)), "设置已变更，请重新选择资料文件");
  EXPECT_EQ(text(manager_->ApproveJSONSetup(nullptr, m)), "设置已变更，请重新选择资料文件");

  // The private copy replaced by a link (to a good copy): refused, and the approval is gone.
  fs::rename(copy, data_ + "/outside.json");
  // The bytes behind the link are the approved ones, so the refusal is about the link and not the
  // content. The stored profile is untouched, yet Permissions also depends on the private copy and
  // reports "not approved".
  fs::create_symlink(data_ + "/outside.json", copy);
  EXPECT_EQ(text(manager_->readSavedJSONSetup(m)), "应用私有 JSON 文件缺失或无效");
  EXPECT_FALSE(manager_->Permissions(m)->approved);
  fs::remove(copy);
  EXPECT_EQ(text(manager_->readSavedJSONSetup(m)), "应用私有 JSON 文件缺失或无效");
  // A folder where the copy belongs: refused on read, and a save there fails without leaving
  // its temporary file behind.
  fs::create_directories(copy + "/inner");
  EXPECT_EQ(text(manager_->readSavedJSONSetup(m)), "应用私有 JSON 文件缺失或无效");
  EXPECT_EQ(text(manager_->ApproveJSONSetup(&*plan, m)), "无法保存应用私有设置");
  // The copy is written under a temporary name starting with ".setup-" first, so a failed save has
  // to remove that file as well.
  for (const auto& e : fs::directory_iterator(privateDir() + "/config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".setup-")) << e.path();
  }
}

TEST_F(WebSetupTest, PrivateCopyIsInPlaceBeforeTheProfileIsWritten) {
  folder("acct/db_storage");
  const auto m = setupManifest({webSetupDir("db")}, {fromKey("db", "dir", {"db_storage"})});
  auto plan = manager_->PrepareJSONSetup(file("k.json", json{{"dir", data_ + "/acct"}}.dump()), m);
  ASSERT_TRUE(plan);
  // The profile cannot be written (a file stands where its folder belongs): the copy is there.
  quarnel::testing::WriteFileOrDie(base_ + "/web_runtime/permissions", "not a folder");
  // The profile step is made to fail so that the order becomes visible: only a copy saved earlier
  // can exist afterwards. In the opposite order, a failure in between could leave an approval
  // without its settings file.
  EXPECT_FALSE(manager_->ApproveJSONSetup(&*plan, m));
  EXPECT_TRUE(fs::is_regular_file(privateDir() + "/config/settings.json"));
  // This is an error rather than "not approved", because the profile path runs through a regular
  // file.
  EXPECT_FALSE(manager_->Permissions(m));
}

TEST_F(WebSetupTest, PrivateFolderThatIsALinkIsRefused) {
  folder("acct/db_storage");
  const auto m = setupManifest({webSetupDir("db")}, {fromKey("db", "dir", {"db_storage"})});
  auto plan = manager_->PrepareJSONSetup(file("k.json", json{{"dir", data_ + "/acct"}}.dump()), m);
  ASSERT_TRUE(plan);
  // app_data is a real folder here, so the app's own folder is the only link on the path.
  fs::create_directories(base_ + "/app_data");
  const std::string outside = folder("fake_private");
  fs::create_directory_symlink(outside, privateDir());
  EXPECT_EQ(text(manager_->ApproveJSONSetup(&*plan, m)), "应用私有数据目录无效");
  // The refusal must come before any write: nothing appears in the link's target, and no profile
  // is stored.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(profilePath()));
  EXPECT_EQ(text(manager_->readSavedJSONSetup(m)), "应用私有数据目录无效");
  // A link inside the private folder on the way to the copy: refused, nothing written there.
  fs::remove(privateDir());
  // Removing the link above left its target alone and freed the name, so a real private folder can
  // take its place.
  fs::create_directories(privateDir() + "/real-config");
  // The link stays inside the private folder and is refused all the same. This is stricter than
  // for required paths in a granted folder, where a link that stays inside is accepted.
  fs::create_directory_symlink(privateDir() + "/real-config", privateDir() + "/config");
  EXPECT_EQ(text(manager_->ApproveJSONSetup(&*plan, m)), "无法创建应用私有设置目录");
  EXPECT_TRUE(fs::is_empty(privateDir() + "/real-config"));
  fs::remove_all(privateDir());
  // app_data itself a link.
  fs::remove(privateDir());
  // fs::remove deletes a folder only when it is empty, which is why the app's private folder had
  // to go first.
  fs::remove(base_ + "/app_data");
  fs::create_directory_symlink(folder("fake_app_data"), base_ + "/app_data");
  EXPECT_EQ(text(manager_->ApproveJSONSetup(&*plan, m)), "应用私有数据目录无效");
  EXPECT_TRUE(fs::is_empty(data_ + "/fake_app_data"));
}

// The translation is trimmed before use, so "  Photos  " gives "Photos", and one made of spaces
// alone falls back to the default label. A locale without an entry does the same, and the lookup
// is case-sensitive: "en-us" does not find "en-US".
TEST(WebSetupLabelTest, TranslationWhenNotBlank) {
  const std::map<std::string, std::string> tr = {{"en-US", "  Photos  "}, {"ja-JP", "   "}};
  EXPECT_EQ(WebSetupLabel("照片", tr, "en-US"), "Photos");
  EXPECT_EQ(WebSetupLabel("照片", tr, "ja-JP"), "照片");
  EXPECT_EQ(WebSetupLabel("照片", tr, "zh-CN"), "照片");
  EXPECT_EQ(WebSetupLabel("照片", tr, "en-us"), "照片");
}

}  // namespace
}  // namespace quarnel::webapps::web
