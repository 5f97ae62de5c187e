// The data bridge's settings: normalisation tables, the start-up load with its repair, the
// view and the save, on real SQLite files and a real settings.json.
#include "data_bridge/settings.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "data_bridge/data_bridge_service.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Reads the version through a connection of its own. It opens read-only and without create, so
// asking about a file that is not there cannot make it. Every failure gives -1, which matches
// neither 1 nor 7, the versions the tests expect.
int64_t userVersion(const std::string& file) {
  auto db = sqlite::Database::Open(file, {.wal = false, .read_only = true, .create = false});
  if (!db) return -1;
  auto stmt = db->Prepare("PRAGMA user_version");
  if (!stmt || !stmt->Step().value_or(false)) return -1;
  return stmt->ColumnInt64(0);
}

void setUserVersion(const std::string& file, int v) {
  auto db = sqlite::Database::Open(file, {.wal = false});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("PRAGMA user_version = " + std::to_string(v)));
}

TEST(DataBridgeSettingsRules, Normalisation) {
  // A fixed HOME makes the "~" expansion and the default database path below predictable.
  ScopedEnv home("HOME", "/home/u");
  struct IntervalCase {
    int64_t in, want;
  };
  // The two ends behave differently: a value under 5 falls back to the default 30 and is not
  // raised to 5, while a value over 1440, a full day, is cut to 1440. So 4 gives 30 and 1441 gives
  // 1440.
  for (auto c : {IntervalCase{0, 30}, {4, 30}, {5, 5}, {1440, 1440}, {1441, 1440}, {-3, 30}}) {
    DataBridgeSettings s;
    s.sync.intervalMinutes = c.in;
    EXPECT_EQ(normalizeDataBridgeSettings("", s)->settings.sync.intervalMinutes, c.want) << c.in;
  }
  // Only a port below 1 is replaced by 3306; 70000 comes back unchanged.
  for (auto c : {IntervalCase{0, 3306}, {-1, 3306}, {1, 1}, {70000, 70000}}) {
    DataBridgeSettings s;
    s.sync.port = c.in;
    EXPECT_EQ(normalizeDataBridgeSettings("", s)->settings.sync.port, c.want) << c.in;
  }
  // After trimming, the text must be five characters with the colon in the middle. "7:30" has four
  // and falls back to "02:00", while "+7:30" has five, its hour reads as the signed number 7, and
  // it is written back as "07:30". Hours stop at 23 and minutes at 59.
  const std::pair<const char*, const char*> times[] = {
      {"07:30", "07:30"}, {"23:59", "23:59"}, {" 00:00 ", "00:00"}, {"+7:30", "07:30"}, {"7:30", "02:00"},
      {"24:00", "02:00"}, {"12:60", "02:00"}, {"ab:cd", "02:00"}, {"-1:30", "02:00"}, {"", "02:00"},
  };
  for (const auto& [in, want] : times) EXPECT_EQ(normalizeDataBridgeDailyTime(in), want) << in;
  // Modes are trimmed and matched without regard to case; an unknown word gives the fallback
  // ("manual" here, "preferred" for the SSL mode), not an error.
  EXPECT_EQ(normalizeDataBridgeSyncMode(" Daily"), "daily");
  EXPECT_EQ(normalizeDataBridgeSyncMode("INTERVAL"), "interval");
  EXPECT_EQ(normalizeDataBridgeSyncMode("weekly"), "manual");
  EXPECT_EQ(normalizeDataBridgeSSLMode("REQUIRED"), "required");
  EXPECT_EQ(normalizeDataBridgeSSLMode("verify-full"), "preferred");
  EXPECT_EQ(normalizeDataBridgeProvider("postgres"), "mysql");
  // Only the outer spaces go and a blank becomes "Local"; the case of a zone name is kept.
  EXPECT_EQ(normalizeDataBridgeTimezone(" "), "Local");
  EXPECT_EQ(normalizeDataBridgeTimezone(" Asia/Shanghai "), "Asia/Shanghai");

  DataBridgeSettings s;
  s.localDbPath = "~/data/b.sqlite";
  s.sync.password = "  typed  ";
  s.sync.host = " h ";
  s.syncStatus.status = "success";
  // The first argument is the password already stored. The result carries the password in effect
  // beside the settings, so the settings themselves come out with an empty password and only the
  // passwordConfigured flag.
  auto n = normalizeDataBridgeSettings("old", s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->settings.localDbPath, "/home/u/data/b.sqlite");
  EXPECT_EQ(n->password, "typed");
  EXPECT_TRUE(n->settings.sync.passwordConfigured);
  EXPECT_TRUE(n->settings.sync.password.empty());
  EXPECT_EQ(n->settings.sync.host, "h");
  EXPECT_EQ(n->settings.sync.provider, "mysql");
  // Normalisation lets the status through. It is the save that puts the stored status in its
  // place, as SaveNormalisesChecksAndStores shows.
  EXPECT_EQ(n->settings.syncStatus.status, "success");
  // A blank password keeps the stored one; a blank path becomes the default.
  s.sync.password = " ";
  s.localDbPath = "";
  n = normalizeDataBridgeSettings("old", s);
  EXPECT_EQ(n->password, "old");
  EXPECT_EQ(n->settings.localDbPath, "/home/u/Documents/QuarnelData/bridge.sqlite");

  // With the last flag false the status is forced to "disabled" and the message dropped, but the
  // time of the last sync survives.
  auto st = normalizeDataBridgeSyncStatus("success", "t1", "m", true, false);
  EXPECT_EQ(st.status, "disabled");
  EXPECT_EQ(st.lastSyncAt, "t1");
  EXPECT_EQ(st.message, "");
  // With both flags true, a blank status or a left-over "disabled" turns into "waiting", so a copy
  // that has just been switched on does not go on showing as off.
  EXPECT_EQ(normalizeDataBridgeSyncStatus(" ", "", "", true, true).status, "waiting");
  EXPECT_EQ(normalizeDataBridgeSyncStatus("disabled", "", "", true, true).status, "waiting");
  EXPECT_EQ(normalizeDataBridgeSyncStatus("error", "t", "boom", true, true).message, "boom");

  // The check stops at the first missing field, in the order host, database, user name, password,
  // so the fields are filled one at a time to reach each message. The password is a separate
  // argument because normalised settings no longer hold it, and one of spaces counts as missing.
  DataBridgeCloudSyncConfig c;
  EXPECT_EQ(validateDataBridgeCloudSync("p", c).error().text(), "云端主机不能为空");
  c.host = "h";
  EXPECT_EQ(validateDataBridgeCloudSync("p", c).error().text(), "云端数据库名不能为空");
  c.database = "d";
  EXPECT_EQ(validateDataBridgeCloudSync("p", c).error().text(), "用户名不能为空");
  c.username = "u";
  EXPECT_EQ(validateDataBridgeCloudSync(" ", c).error().text(), "云端数据库密码不能为空");
  EXPECT_TRUE(validateDataBridgeCloudSync("p", c));
}

TEST(DataBridgeSettingsRules, LocalFilesInspectedAndCreated) {
  TempDir dir;
  // A file that is not there has its own status, "missing". A folder, a blank path and a file that
  // is not SQLite are all "error".
  auto missing = inspectDataBridgeLocalDB(dir.Sub("none.sqlite"));
  EXPECT_EQ(missing.status, "missing");
  EXPECT_EQ(missing.message, "本地数据库文件不存在。请重新选择路径并保存，或使用当前路径保存后重新创建数据库。");
  EXPECT_EQ(inspectDataBridgeLocalDB(dir.path()).status, "error");
  EXPECT_EQ(inspectDataBridgeLocalDB(" ").message, "本地数据库路径无效：路径不能为空");
  // The file needs some content: SQLite accepts an empty file as a new, empty database, and the
  // check would then pass.
  WriteFileOrDie(dir.Sub("text.sqlite"), "this is not a database, only text that is long enough to fill a header");
  auto notDB = inspectDataBridgeLocalDB(dir.Sub("text.sqlite"));
  EXPECT_EQ(notDB.status, "error");
  // Only the fixed beginning is compared; rfind with position 0 finds the text at the very start
  // or not at all.
  EXPECT_EQ(notDB.message.rfind("本地 SQLite 文件校验失败：", 0), 0u) << notDB.message;

  // These texts come without the "本地数据库创建失败：" that SaveSettings puts in front of them.
  EXPECT_EQ(ensureDataBridgeLocalDB(dir.path()).error().text(), "当前路径指向目录，请改为具体的 SQLite 文件路径");
  EXPECT_EQ(ensureDataBridgeLocalDB(".").error().text(), "请提供具体的 SQLite 文件路径");
  EXPECT_FALSE(ensureDataBridgeLocalDB(dir.Sub("text.sqlite")));
  // Neither "deep" nor "er" exists yet, so the call has to make the parent folders as well as the
  // file.
  const std::string made = dir.Sub("deep/er/b.sqlite");
  ASSERT_TRUE(ensureDataBridgeLocalDB(made));
  EXPECT_EQ(userVersion(made), 1);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file is for its owner alone, and so is the
  // folder, which also needs the execute bit to be entered: hence 0600 and 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(inspectDataBridgeLocalDB(made).status, "ready");
  // A version another tool keeps in the file stays; an app's own database is set to 1.
  setUserVersion(made, 7);
  // A new SQLite file has version 0, which the first call turned into 1. An existing 7 is left
  // alone by default, and only kAlwaysSet writes 1 over it.
  ASSERT_TRUE(ensureDataBridgeLocalDB(made));
  EXPECT_EQ(userVersion(made), 7);
  ASSERT_TRUE(ensureDataBridgeLocalDB(made, LocalDBVersion::kAlwaysSet));
  EXPECT_EQ(userVersion(made), 1);
}

// Members are built in the order they are declared, so home_ must stand before homeEnv_ and
// sealing_, which use its path. The bridge's own files live under base_ and the default database
// under home_, which lets a test tell the two places apart.
class DataBridgeSettingsTest : public ::testing::Test {
 protected:
  // Each call builds a new service over the same folder, secret and clock, so a second call after
  // the first service is gone acts as a restart.
  Result<std::unique_ptr<DataBridgeService>> open() {
    return NewDataBridgeService(base_.path(), sealing_, nullptr, nullptr, {.clock = &clock_});
  }
  std::string settingsFile() const { return base_.Sub("data_bridge/settings.json"); }
  std::string defaultDB() const { return home_.Sub("Documents/QuarnelData/bridge.sqlite"); }
  // Parses the file afresh at every call. A missing file reads as empty text, on which the parser
  // throws, and that fails the test.
  json stored() const { return json::parse(ReadFileOrEmpty(settingsFile())); }

  TempDir base_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // This instant is 2026-06-09T10:13:20Z, the updatedAt expected in the settings text below.
  FakeClock clock_{SystemTime(std::chrono::seconds(1781000000))};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
};

TEST_F(DataBridgeSettingsTest, FirstStartWritesDefaultsAndCreatesTheDatabase) {
  auto svc = open();
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_EQ(userVersion(defaultDB()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFileOrEmpty(settingsFile());
  // The whole text is compared, which fixes the key order, the indentation and the omission of
  // empty fields such as host and password. The path goes in without JSON escaping, which works as
  // long as the temporary folder's name has no quote or backslash.
  const std::string want = R"({
  "enabled": true,
  "localDbPath": ")" + defaultDB() + R"(",
  "sync": {
    "enabled": false,
    "provider": "mysql",
    "port": 3306,
    "sslMode": "preferred",
    "mode": "manual",
    "intervalMinutes": 30,
    "dailyTime": "02:00",
    "timezone": "Local"
  },
  "syncStatus": {
    "status": "disabled"
  },
  "updatedAt": "2026-06-09T10:13:20Z"
})";
  EXPECT_EQ(text, want);

  DataBridgeSettings view = (*svc)->GetSettings();
  // This status is worked out for the view; the stored text above has no such key.
  EXPECT_EQ(view.localDbStatus, "ready");
  EXPECT_FALSE(view.sync.passwordConfigured);
  ordered_json j = toJSON(view);
  EXPECT_EQ(j.at("localDbStatus"), "ready");
  EXPECT_FALSE(j.at("sync").contains("password"));
  EXPECT_TRUE((*svc)->isDataBridgeEnabled());
}

TEST_F(DataBridgeSettingsTest, StartRepairsTheLocalDatabasePath) {
  { ASSERT_TRUE(open()); }
  // Deleted while closed: made again, empty, where it was.
  fs::remove(defaultDB());
  {
    // The inner scope ends this service before the file is changed again and the next one starts.
    auto svc = open();
    ASSERT_TRUE(svc) << svc.error().text();
    EXPECT_EQ(userVersion(defaultDB()), 1);
    EXPECT_EQ(stored().at("localDbPath"), defaultDB());
  }
  // Another tool's version stays.
  setUserVersion(defaultDB(), 7);
  { ASSERT_TRUE(open()); }
  EXPECT_EQ(userVersion(defaultDB()), 7);
  // A file that is not SQLite: the bridge moves to its own folder and stores that path.
  WriteFileOrDie(defaultDB(), "this is not a database, only text that is long enough to fill a header");
  {
    auto svc = open();
    ASSERT_TRUE(svc) << svc.error().text();
    // The fallback lies under the base folder, not under HOME. Because its path is stored, later
    // starts use it too.
    const std::string fallback = base_.Sub("data_bridge/bridge.sqlite");
    EXPECT_EQ(stored().at("localDbPath"), fallback);
    EXPECT_EQ((*svc)->GetSettings().localDbPath, fallback);
    EXPECT_EQ(userVersion(fallback), 1);
  }
  // A damaged settings file stops the service.
  WriteFileOrDie(settingsFile(), "{\"enabled\": tru");
  // Two kinds of damage are tried: JSON that breaks off, and whole JSON where a text stands for a
  // boolean. Neither is replaced by defaults.
  EXPECT_FALSE(open());
  WriteFileOrDie(settingsFile(), "{\"enabled\": \"yes\"}");
  EXPECT_FALSE(open());
}

TEST_F(DataBridgeSettingsTest, SaveNormalisesChecksAndStores) {
  auto made = open();
  ASSERT_TRUE(made) << made.error().text();
  // The reference points into the object that made owns, so made has to stay in place to the end
  // of the test.
  DataBridgeService& svc = **made;

  DataBridgeSettings s = svc.GetSettings();
  s.sync.enabled = true;
  s.sync.host = " db.example ";
  s.sync.database = "d";
  s.sync.username = "u";
  s.sync.password = "  s3cret ";
  s.sync.mode = " Daily";
  s.syncStatus = {"success", "2020-01-01T00:00:00Z", "sent by the interface"};
  auto saved = svc.SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->sync.passwordConfigured);
  EXPECT_EQ(saved->sync.mode, "daily");
  EXPECT_EQ(saved->syncStatus.status, "waiting");  // the stored status, not the sent one
  EXPECT_EQ(saved->syncStatus.lastSyncAt, "");
  json file = stored();
  // Only the sealed form is written. The flag is left out because it depends on whether the sealed
  // password can be opened, as the last test of this fixture shows.
  ASSERT_TRUE(file.at("sync").contains("passwordEncrypted"));
  EXPECT_FALSE(file.at("sync").contains("password"));
  EXPECT_FALSE(file.at("sync").contains("passwordConfigured"));
  EXPECT_FALSE(file.contains("localDbStatus"));
  // The password was trimmed before it was sealed, so "  s3cret " opens as "s3cret".
  EXPECT_EQ(svc.decryptSecret(file.at("sync").at("passwordEncrypted").get<std::string>()).value(), "s3cret");

  // A blank password keeps the stored one.
  s.sync.password = "";
  saved = svc.SaveSettings(s);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->sync.passwordConfigured);
  // A save returns only the flag, so the kept password is read through this call, which normalises
  // against the stored settings.
  auto transient = svc.normalizeTransientSettings(s);
  ASSERT_TRUE(transient);
  EXPECT_EQ(transient->password, "s3cret");

  // Turning the copy off shows "disabled" with no message.
  s.sync.enabled = false;
  saved = svc.SaveSettings(s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->syncStatus.status, "disabled");
  EXPECT_EQ(saved->syncStatus.message, "");

  // A folder path fails and changes nothing.
  const std::string before = ReadFileOrEmpty(settingsFile());
  DataBridgeSettings folder = s;
  folder.localDbPath = home_.path();
  auto refused = svc.SaveSettings(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "本地数据库创建失败：当前路径指向目录，请改为具体的 SQLite 文件路径");
  // Both sides must be unchanged after a refusal: the file here and the settings the service holds
  // in the next check.
  EXPECT_EQ(ReadFileOrEmpty(settingsFile()), before);
  EXPECT_EQ(svc.GetSettings().localDbPath, defaultDB());

  // A new path gets a new empty database; the old file stays.
  DataBridgeSettings moved = s;
  moved.localDbPath = "~/other/b2.sqlite";
  ASSERT_TRUE(svc.SaveSettings(moved));
  EXPECT_EQ(userVersion(home_.Sub("other/b2.sqlite")), 1);
  EXPECT_TRUE(fs::exists(defaultDB()));
  EXPECT_EQ(stored().at("localDbPath"), home_.Sub("other/b2.sqlite"));

  // Deleted: the view shows it missing; the next save makes it again.
  fs::remove(home_.Sub("other/b2.sqlite"));
  // The file was removed after the save, so this view can only say "missing" if GetSettings looks
  // at the disk when it is called.
  DataBridgeSettings view = svc.GetSettings();
  EXPECT_EQ(view.localDbStatus, "missing");
  EXPECT_FALSE(view.localDbMessage.empty());
  ASSERT_TRUE(svc.SaveSettings(view));
  EXPECT_TRUE(fs::exists(home_.Sub("other/b2.sqlite")));

  // With the bridge off the database is not looked at.
  fs::remove(home_.Sub("other/b2.sqlite"));
  DataBridgeSettings off = view;
  // The view still carries "missing". With the bridge off the save succeeds, reports "disabled"
  // instead and does not make the file again.
  off.enabled = false;
  saved = svc.SaveSettings(off);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->localDbStatus, "disabled");
  EXPECT_FALSE(fs::exists(home_.Sub("other/b2.sqlite")));
  EXPECT_FALSE(svc.isDataBridgeEnabled());
}

TEST_F(DataBridgeSettingsTest, AStoredPasswordThatCannotBeOpenedIsKept) {
  {
    auto svc = open();
    ASSERT_TRUE(svc);
    DataBridgeSettings s = (*svc)->GetSettings();
    // The cloud copy is still off, so a password without a host is accepted.
    s.sync.password = "first";
    ASSERT_TRUE((*svc)->SaveSettings(s));
  }
  const std::string sealed = stored().at("sync").at("passwordEncrypted").get<std::string>();
  // Another installation's sealing secret.
  sealing_ = std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("other-store")));
  auto svc = open();
  ASSERT_TRUE(svc) << svc.error().text();
  EXPECT_FALSE((*svc)->GetSettings().sync.passwordConfigured);
  // The start succeeds with a password it cannot open, shows it as not configured and leaves the
  // sealed text as it was, so it stays usable should the old secret come back.
  EXPECT_EQ(stored().at("sync").at("passwordEncrypted"), sealed);
  DataBridgeSettings s = (*svc)->GetSettings();
  s.sync.host = "changed";
  ASSERT_TRUE((*svc)->SaveSettings(s));
  // Saving another field with a blank password must not clear the sealed text, although the view
  // said that no password was configured.
  EXPECT_EQ(stored().at("sync").at("passwordEncrypted"), sealed);
  // A typed password replaces it.
  s.sync.password = "second";
  auto saved = (*svc)->SaveSettings(s);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->sync.passwordConfigured);
  const std::string resealed = stored().at("sync").at("passwordEncrypted").get<std::string>();
  EXPECT_NE(resealed, sealed);
  // The new text opens with the secret now in use.
  EXPECT_EQ((*svc)->decryptSecret(resealed).value(), "second");
}

}  // namespace
}  // namespace quarnel::data_bridge
