// The local databases of installed apps as the package import provisions them: the file in
// the user's Documents data folder, the registry local_apps.json, a stored path that stays
// in use, and the refusals of paths that name no file.
#include "data_bridge/local_apps.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "packages/installed_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using packages::testing::AppSpec;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

json localDB(const std::string& schemaEntry = "") {
  json local{{"enabled", true}};
  if (!schemaEntry.empty()) local["schemaEntry"] = schemaEntry;
  return {{"capabilities", {{"dataBridge", {{"local", local}}}}}, {"permissions", {"data.read"}}};
}

packages::Manifest manifestOf(const AppSpec& s) {
  return packages::ParseManifest(packages::testing::AppManifest(s).dump()).value();
}

class LocalAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(packages::testing::PythonModulesMissing("zipfile"));
    pm_.SetLocalDatabasePreparer([this](const std::string& dir, const packages::Manifest& m) {
      return prepareInstalledAppLocalDatabase(base_.path(), dir, m);
    });
  }
  std::string package(const AppSpec& s) {
    if (own_.identity.keyId.empty()) own_ = packages::testing::OwnIdentity(base_.path());
    const std::string out = tmp_.Sub(s.appId + "-" + s.version + ".qnapp");
    packages::testing::MakeSignedPackage(tmp_, out, own_.privateKey, own_.identity.keyId, s);
    return out;
  }
  std::string registry() const { return base_.Sub("data_bridge/local_apps.json"); }

  TempDir base_;
  TempDir tmp_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  packages::ResolvedSigningIdentity own_;
  packages::PackageManager pm_{base_.path()};
};

TEST_F(LocalAppsTest, ImportMakesTheDatabaseAndRegistersItOnce) {
  AppSpec v1;
  v1.version = "1.0.0";
  v1.extra = localDB("schema.json");
  v1.files = {{"schema.json", R"({"collections": ["notes"]})"}};
  auto app = pm_.Import(package(v1), "");
  ASSERT_TRUE(app) << app.error().message();
  const std::string db = home_.Sub("Documents/QuarnelData/demo/demo.sqlite");
  ASSERT_TRUE(fs::is_regular_file(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    auto opened = sqlite::Database::Open(db, {.wal = false, .read_only = true, .create = false});
    ASSERT_TRUE(opened) << opened.error().message();
    auto stmt = opened->Prepare("PRAGMA user_version");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->Step().value());
    EXPECT_EQ(stmt->ColumnInt64(0), 1);
  }
  auto stored = ReadJSONFile(registry());
  ASSERT_TRUE(stored);
  ASSERT_EQ((*stored)["apps"].size(), 1u);
  EXPECT_EQ((*stored)["apps"][0]["appId"], "demo");
  EXPECT_EQ((*stored)["apps"][0]["localDbPath"], db);
  EXPECT_TRUE((*stored)["apps"][0]["sync"].is_object());
  const std::string before = ReadFileOrEmpty(registry());

  // The next version, with another home: the stored path stays in use and the registry is
  // not rewritten.
  TempDir otherHome;
  ScopedEnv moved("HOME", otherHome.path());
  AppSpec v2 = v1;
  v2.version = "2.0.0";
  ASSERT_TRUE(pm_.Import(package(v2), ""));
  EXPECT_FALSE(fs::exists(otherHome.Sub("Documents")));
  EXPECT_EQ(ReadFileOrEmpty(registry()), before);
}

TEST_F(LocalAppsTest, BrokenSchemaFailsAfterTheFolderIsInPlace) {
  AppSpec s;
  s.extra = localDB("schema.json");
  s.files = {{"schema.json", "{broken"}};
  auto app = pm_.Import(package(s), "");
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().message().starts_with("解析本地数据库 schema 失败：")) << app.error().message();
  EXPECT_TRUE(fs::exists(base_.Sub("apps/demo/app.json")));
  EXPECT_FALSE(fs::exists(base_.Sub("installed/demo.install.json")));
  EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(LocalAppsTest, PathsAndRegistryRules) {
  AppSpec s;
  s.extra = localDB();
  const packages::Manifest m = manifestOf(s);
  EXPECT_EQ(resolveDataBridgeLocalDBPath("", m).value(), home_.Sub("Documents/QuarnelData/demo/demo.sqlite"));
  EXPECT_EQ(resolveDataBridgeLocalDBPath(" ~/x/../db.sqlite ", m).value(), home_.Sub("db.sqlite"));
  AppSpec plain;
  EXPECT_EQ(resolveDataBridgeLocalDBPath("", manifestOf(plain)).error().message(), "应用未声明本地数据库能力");
  EXPECT_EQ(ensureDataBridgeAppLocalDB(base_.path(), "", "", manifestOf(plain)).error().message(),
            "应用未声明本地数据库能力");

  fs::create_directories(home_.Sub("folder"));
  EXPECT_EQ(ensureDataBridgeAppLocalDB(base_.path(), "", home_.Sub("folder"), m).error().message(),
            "当前路径指向目录，请改为具体的 SQLite 文件路径");
  auto noName = ensureDataBridgeAppLocalDB(base_.path(), "", ".", m);
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "请提供具体的 SQLite 文件路径");
  // An existing file is kept as it is.
  WriteFileOrDie(home_.Sub("kept.sqlite"), "");
  auto kept = ensureDataBridgeAppLocalDB(base_.path(), "", "~/kept.sqlite", m);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, home_.Sub("kept.sqlite"));

  // The registry: a missing file is empty; an entry with a path is left alone; entries match
  // by trimmed id, letter case kept.
  EXPECT_TRUE(loadDataBridgeLocalAppsPersisted(base_.path())->apps.empty());
  WriteFileOrDie(registry(), R"({"apps":[{"appId":" demo ","sync":{"enabled":true,"host":"h"},"syncStatus":{}}],"updatedAt":"t"})");
  EXPECT_EQ(findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "demo").index, 0);
  EXPECT_EQ(findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "Demo").index, -1);
  ASSERT_TRUE(ensureDataBridgeLocalAppPersisted(base_.path(), "/p/db.sqlite", m));
  auto stored = ReadJSONFile(registry()).value();
  ASSERT_EQ(stored["apps"].size(), 1u);
  EXPECT_EQ(stored["apps"][0]["appId"], "demo");
  EXPECT_EQ(stored["apps"][0]["localDbPath"], "/p/db.sqlite");
  EXPECT_EQ(stored["apps"][0]["sync"]["host"], "h");
  EXPECT_NE(stored["updatedAt"], "t");
  const std::string written = ReadFileOrEmpty(registry());
  ASSERT_TRUE(ensureDataBridgeLocalAppPersisted(base_.path(), "/other.sqlite", m));
  EXPECT_EQ(ReadFileOrEmpty(registry()), written);
  WriteFileOrDie(registry(), "[1]");
  EXPECT_FALSE(loadDataBridgeLocalAppsPersisted(base_.path()));
}

}  // namespace
}  // namespace quarnel::data_bridge
