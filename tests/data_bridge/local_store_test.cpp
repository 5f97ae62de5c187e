// Apps' local databases through the service: the listing and saving of each app's database
// and copy settings, and the app-facing get, put, delete and find on fixture apps, with the
// query log and the files checked with the sqlite3 tool.
#include <filesystem>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/local_find_reference.h"
#include "data_bridge/record_helpers.h"
#include "packages/installed_fixture.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;
using packages::testing::AppSpec;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::missingPython;
using testing::shellQuoted;
namespace fs = std::filesystem;

// The failure's text, or "<ok>".
template <class R>
std::string errorText(const R& r) {
  // A success turns into a fixed text, so a call that was expected to fail shows up as a plain
  // string mismatch, and error() is not read on a result that has none.
  return r ? std::string("<ok>") : r.error().text();
}

// An empty string means the tool is there; other text is the reason handed to REQUIRE_COMPONENT.
// The shell's "command -v" looks the tool up without running it.
std::string localStoreMissingSqliteCLI() {
  return RunShell("command -v sqlite3 >/dev/null").ok() ? "" : "sqlite3 is not installed";
}

// Both arguments are quoted for the shell, so paths and SQL may hold spaces and quotes. The output
// keeps the tool's closing newline, hence the \n in the expected texts. A failed command marks the
// test failed but does not end it.
std::string localStoreSqlite3(const std::string& db, const std::string& command) {
  auto r = RunShell("sqlite3 " + shellQuoted(db) + " " + shellQuoted(command));
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

// A fixture app with a local database, its permissions and, when given, a schema file.
AppSpec localStoreLocalApp(const std::string& appId, const std::string& name, const std::string& schema = "",
                 const json& permissions = {"data.read", "data.write"}) {
  AppSpec s;
  s.appId = appId;
  s.name = name;
  json local{{"enabled", true}};
  if (!schema.empty()) {
    // The manifest entry and the key in files must be the same name, so the two are set together;
    // without a schema neither is.
    local["schemaEntry"] = "schema.json";
    s.files["schema.json"] = schema;
  }
  s.extra["permissions"] = permissions;
  // Sets the whole capabilities object. A test that wants more, such as schemaVersion in the
  // import test, adds it to the returned spec before packing it.
  s.extra["capabilities"] = {{"dataBridge", {{"local", local}}}};
  return s;
}

// gtest builds a new fixture object for each test, so folders, clock and log start fresh. Member
// order matters: svc_ comes last and so is destroyed first, while the clock, package manager and
// sink it was given by pointer still exist, and the environment variables are restored before
// their folders go.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataBridgeServiceOptions options;
    options.clock = &clock_;
    auto made = NewDataBridgeService(base_.path(), sealing_, &pm_, &sink_, options);
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }
  void TearDown() override {
    // svc_ is null when SetUp failed before the move.
    if (svc_) (void)svc_->Close();
  }

  void installApp(const AppSpec& s) { packages::testing::WriteAppFolder(base_.path(), s.appId, s); }
  std::string session(const std::string& appId) { return svc_->StartSession(appId).value(); }
  // The default place hangs off HOME, so it lies in home_ and not in base_: "notes" gives
  // Documents/QuarnelData/notes/notes.sqlite.
  std::string defaultDB(const std::string& appId) const {
    return home_.Sub("Documents/QuarnelData/" + appId + "/" + appId + ".sqlite");
  }
  std::string registry() const { return base_.Sub("data_bridge/local_apps.json"); }
  // The 500 limits the rows read back. The short tests stay far below it; the import test causes
  // 2001 log rows, so the one it looks for has to be among the newest.
  std::vector<DataBridgeQueryLogEntry> logs() { return svc_->ListQueryLogs(500).value(); }
  DataBridgeLocalAppState view(const std::string& appId) { return svc_->hydrateLocalAppState(appId, false).value(); }

  TempDir base_;
  TempDir home_;
  TempDir tmp_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv tmpEnv_{"TMPDIR", tmp_.path()};
  // 1781000000 seconds is 2026-06-09T10:13:20Z, the time expected in stored rows until a test
  // advances the clock.
  FakeClock clock_{SystemTime(std::chrono::seconds(1781000000))};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  packages::PackageManager pm_{base_.path()};
  RecordingSink sink_;
  std::unique_ptr<DataBridgeService> svc_;
};

// ---- views and configuration ----

TEST_F(LocalStoreTest, ListingMakesRegistersAndSortsByName) {
  REQUIRE_COMPONENT(localStoreMissingSqliteCLI());
  // The table name is padded on purpose: both the view and the file must show it trimmed, as "t".
  installApp(localStoreLocalApp("beta", "beta", R"({"collections": ["notes"], "tables": [{"name": " t ", "columns":
      [{"name": "c", "type": "TEXT"}]}]})"));
  installApp(localStoreLocalApp("alpha", "Alpha"));
  // This app declares no local database, so the listing must hold two apps and not three.
  AppSpec plain;
  plain.appId = "plain";
  installApp(plain);
  // Nothing is registered yet, so the entries read back further down can only come from the
  // listing itself.
  ASSERT_FALSE(fs::exists(registry()));
  auto listed = svc_->ListLocalApps();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // Alpha was installed second yet comes first, so the order is not that of installation.
  EXPECT_EQ((*listed)[0].appId, "alpha");
  const DataBridgeLocalAppState& beta = (*listed)[1];
  EXPECT_EQ(beta.localDbPath, defaultDB("beta"));
  EXPECT_EQ(beta.localDbStatus, "ready");
  EXPECT_EQ(beta.dbFile, "beta.sqlite");
  EXPECT_EQ(beta.schemaEntry, "schema.json");
  EXPECT_EQ(beta.collections, std::vector<std::string>{"notes"});
  EXPECT_EQ(beta.tables, std::vector<std::string>{"t"});
  // No copy settings were saved for this app, so these are the defaults: MySQL's usual port, and
  // copying switched off.
  EXPECT_EQ(beta.sync.port, 3306);
  EXPECT_EQ(beta.syncStatus.status, "disabled");
  // A collection becomes a table with the prefix collection_, while a declared table keeps its own
  // name. The tool pads names to the longest one, 16 characters, which is where the trailing
  // blanks come from.
  EXPECT_EQ(localStoreSqlite3(defaultDB("beta"), ".tables"), "collection_notes  t               \n");
  // Reads the registry from disk instead of asking the service, so the entries are known to be
  // written and not just held in memory.
  auto stored = loadDataBridgeLocalAppsPersisted(base_.path()).value();
  ASSERT_EQ(stored.apps.size(), 2u);
  EXPECT_EQ(findPersistedLocalApp(stored.apps, "beta").entry.localDbPath, defaultDB("beta"));
  EXPECT_EQ(findPersistedLocalApp(stored.apps, "beta").entry.updatedAt, "2026-06-09T10:13:20Z");
  // ordered_json keeps insertion order, so begin() is the key written first. The password key must
  // be absent, not merely empty.
  const ordered_json shown = toJSON(beta);
  EXPECT_EQ(shown.begin().key(), "appId");
  EXPECT_FALSE(shown["sync"].contains("password"));

  // One app's broken schema fails the whole listing with its message.
  WriteFileOrDie(base_.Sub("apps/beta/schema.json"), R"({"collections": [""]})");
  // beta was registered by the first listing, so this failure also shows that the schema file is
  // read again for a registered app.
  auto broken = svc_->ListLocalApps();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "local schema collections[0] 不能为空");
}

TEST_F(LocalStoreTest, SavingMakesTheFileAgainAndKeepsThePasswordSealed) {
  REQUIRE_COMPONENT(localStoreMissingSqliteCLI());
  installApp(localStoreLocalApp("notes", "Notes", R"({"collections": ["notes"]})"));
  ASSERT_TRUE(svc_->ListLocalApps());
  // The file has to go after the first listing: an app not yet registered would just get its
  // database made, as the test above shows.
  fs::remove(defaultDB("notes"));
  auto missing = svc_->ListLocalApps();
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)[0].localDbStatus, "missing");
  EXPECT_EQ((*missing)[0].localDbMessage,
            "本地数据库文件不存在。请重新选择路径并保存，或使用当前路径保存后重新创建数据库。");
  EXPECT_FALSE(fs::exists(defaultDB("notes")));  // listing does not make a registered file again

  // Starting from the listed view keeps the app id and the registered path, so the save makes the
  // file again at the same place.
  DataBridgeLocalAppState request = (*missing)[0];
  request.sync.enabled = true;
  // Blanks around the host and capitals in the mode are deliberate; the saved view must show
  // "db.example" and "daily".
  request.sync.host = " db.example ";
  request.sync.database = "notes";
  request.sync.username = "me";
  request.sync.password = "s3cret";
  request.sync.mode = "DAILY";
  auto saved = svc_->SaveLocalAppConfig(request);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->localDbStatus, "ready");
  EXPECT_EQ(saved->sync.host, "db.example");
  EXPECT_EQ(saved->sync.mode, "daily");
  // The password goes in but does not come back: the view reports just that one is stored.
  EXPECT_TRUE(saved->sync.passwordConfigured);
  EXPECT_EQ(saved->sync.password, "");
  EXPECT_EQ(saved->syncStatus.status, "waiting");
  EXPECT_EQ(localStoreSqlite3(defaultDB("notes"), ".tables"), "collection_notes\n");
  const std::string file = ReadFileOrEmpty(registry());
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  auto entry = findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "notes").entry;
  const std::string firstSeal = entry.passwordEncrypted;
  // Without this round trip, the search for the plain text above would also pass if the password
  // had been dropped.
  EXPECT_EQ(svc_->decryptSecret(firstSeal).value(), "s3cret");

  // A blank password keeps the stored one, sealed anew; no view holds it.
  DataBridgeLocalAppState again = view("notes");
  EXPECT_EQ(again.sync.password, "");
  EXPECT_TRUE(again.sync.passwordConfigured);
  // Changing another field in the same request shows that the save took effect while the blank
  // password left the stored one alone.
  again.sync.host = "other.example";
  ASSERT_TRUE(svc_->SaveLocalAppConfig(again));
  entry = findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "notes").entry;
  EXPECT_EQ(entry.sync.host, "other.example");
  // Sealing the same password twice gives different texts, so comparing sealed texts cannot tell
  // whether it changed; it has to be decrypted.
  EXPECT_NE(entry.passwordEncrypted, firstSeal);
  EXPECT_EQ(svc_->decryptSecret(entry.passwordEncrypted).value(), "s3cret");

  // A new path: the database is made there; the old file stays.
  DataBridgeLocalAppState moved = view("notes");
  // The ~ stands for HOME, which is home_ here. The folder "elsewhere" does not exist yet, so the
  // save must create it as well.
  moved.localDbPath = "~/elsewhere/n.sqlite";
  auto movedSaved = svc_->SaveLocalAppConfig(moved);
  ASSERT_TRUE(movedSaved) << movedSaved.error().text();
  EXPECT_EQ(movedSaved->localDbPath, home_.Sub("elsewhere/n.sqlite"));
  EXPECT_EQ(localStoreSqlite3(home_.Sub("elsewhere/n.sqlite"), ".tables"), "collection_notes\n");
  EXPECT_TRUE(fs::exists(defaultDB("notes")));

  DataBridgeLocalAppState blank;
  EXPECT_EQ(svc_->SaveLocalAppConfig(blank).error().text(), "appId 不能为空");
  // A port given as text is refused, not converted, and the message names the nested field as
  // sync.port.
  auto fromJSON = localAppStateFromJSON(json{{"appId", "x"}, {"sync", {{"port", "3306"}}}});
  ASSERT_FALSE(fromJSON);
  EXPECT_EQ(fromJSON.error().text(), "json: cannot unmarshal string into field sync.port of type int64");
}

// ---- the local store ----

TEST_F(LocalStoreTest, PutGetDeleteAndTheirLogRows) {
  REQUIRE_COMPONENT(localStoreMissingSqliteCLI());
  // Without a schema no collection names are declared, so the app may use names of its own
  // choosing.
  installApp(localStoreLocalApp("notes", "Notes"));
  const std::string s = session("notes");
  // First use makes and registers the database.
  auto made = svc_->LocalPut(s, {"Notes", ValueMap{{"title", Value("a <b> & c")}}});
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = asString(made->at("id"));
  EXPECT_TRUE(id.starts_with("local-")) << id;
  // The prefix "local-" has 6 characters and 32 more follow it, 38 in all.
  EXPECT_EQ(id.size(), 6u + 32u);
  EXPECT_EQ(findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "notes").entry.localDbPath,
            defaultDB("notes"));
  EXPECT_EQ(localStoreSqlite3(defaultDB("notes"), "SELECT data_json, created_at FROM collection_Notes"),
            "{\"id\":\"" + id + "\",\"title\":\"a \\u003cb\\u003e \\u0026 c\"}|2026-06-09T10:13:20Z\n");

  // A number id keys "7" and stays a number; big numbers keep every digit; a second put
  // keeps created_at and replaces the record whole.
  ASSERT_TRUE(svc_->LocalPut(s, {"notes", ValueMap{{"id", Value(7)}, {"a", Value(1)}}}));
  // The hour between the two puts makes created_at (10:13:20) and updated_at (11:13:20) tell
  // apart.
  clock_.Advance(1h);
  // Thirty digits fit neither a 64-bit integer nor a double exactly, so the number has to come
  // from JSON text and not from a C++ literal.
  auto big = parseJSONValue(R"({"id": 7, "n": 123456789012345678901234567890})").value();
  ASSERT_TRUE(svc_->LocalPut(s, {"notes", *big.get<ValueMap>()}));
  EXPECT_EQ(localStoreSqlite3(defaultDB("notes"), "SELECT id, data_json, created_at, updated_at FROM collection_notes WHERE id = '7'"),
            "7|{\"id\":7,\"n\":123456789012345678901234567890}|2026-06-09T10:13:20Z|2026-06-09T11:13:20Z\n");
  // The id is trimmed before the lookup, so " 7 " finds the key "7".
  auto got = svc_->LocalGet(s, {"notes", " 7 "});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->get<ValueMap>()->at("id"), Value(7));
  EXPECT_EQ(got->get<ValueMap>()->count("a"), 0u);

  // An unknown id is no error: get succeeds with null and delete succeeds with false, and both
  // still write a log row with count 0.
  auto unknown = svc_->LocalGet(s, {"notes", "nope"});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->isNull());
  auto deleted = svc_->LocalDelete(s, {"notes", "nope"});
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(svc_->LocalDelete(s, {"notes", " 7 "}).value());

  // The log: three puts, get 1, get 0, delete 0, delete 1 (all at one time of the fake
  // clock but the last three).
  std::multiset<std::tuple<std::string, int64_t, std::string>> got2;
  for (const auto& row : logs()) {
    EXPECT_TRUE(row.success);
    EXPECT_EQ(row.appId, "notes");
    // The detail is the collection name as the caller wrote it, which is why "Notes" and "notes"
    // appear apart. A multiset ignores the order of rows and still counts the two equal puts,
    // which a set would merge.
    got2.insert({row.queryType, row.rowCount, row.detail});
  }
  EXPECT_EQ(got2, (std::multiset<std::tuple<std::string, int64_t, std::string>>{
                      {"local.put", 1, "Notes"},
                      {"local.put", 1, "notes"},
                      {"local.put", 1, "notes"},
                      {"local.get", 1, "notes"},
                      {"local.get", 0, "notes"},
                      {"local.delete", 0, "notes"},
                      {"local.delete", 1, "notes"}}));
}

// Order matters here: the refusals and the checks that no file and no log row came of them must
// run before the first call that succeeds, since that one creates both.
TEST_F(LocalStoreTest, RefusalsOpenNothingAndLogNothing) {
  installApp(localStoreLocalApp("listed", "Listed", R"({"collections": ["notes"]})"));
  installApp(localStoreLocalApp("reader", "Reader", "", {"data.read"}));
  AppSpec noLocal;
  noLocal.appId = "nolocal";
  noLocal.extra["permissions"] = {"data.read"};
  noLocal.extra["capabilities"] = {{"dataBridge", {{"datasets", {"x"}}}}};
  installApp(noLocal);
  const std::string listed = session("listed");
  const std::string reader = session("reader");
  // The calls are kept as lambdas so that they run inside the loop, where a mismatch prints its
  // index. The app "reader" may read but not write: its get passes the permission check and stops
  // at the name, where "!!!" counts as empty, while its put stops at the permission.
  struct Case {
    std::function<std::string()> call;
    std::string error;
  } cases[] = {
      {[&] { return errorText(svc_->LocalPut(listed, {"notes", {}})); }, "record 不能为空"},
      {[&] { return errorText(svc_->LocalGet(listed, {"other", "1"})); },
       "DATA_PERMISSION_NOT_DECLARED: 应用未声明该本地 collection"},
      {[&] { return errorText(svc_->LocalGet(reader, {"!!!", "1"})); }, "collection 不能为空"},
      {[&] { return errorText(svc_->LocalPut(reader, {"n", ValueMap{{"a", Value(1)}}})); },
       "DATA_PERMISSION_NOT_DECLARED: 应用未声明 data.write 权限"},
      {[&] { return errorText(svc_->LocalFind(session("nolocal"), "n", {})); },
       "DATA_PERMISSION_NOT_DECLARED: 应用未声明 local DB 能力"},
      {[&] { return errorText(svc_->LocalDelete("", {"n", "1"})); },
       "DATA_SESSION_INVALID: Data Bridge session 不能为空"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].call(), cases[i].error) << i;
  }
  EXPECT_FALSE(fs::exists(defaultDB("reader")));
  EXPECT_FALSE(fs::exists(defaultDB("listed")));
  EXPECT_TRUE(logs().empty());
  // A listed name passes trimmed.
  ASSERT_TRUE(svc_->LocalGet(listed, {" notes ", "1"}));

  // "Notes" and "notes" name one table when the schema lists none.
  installApp(localStoreLocalApp("free", "Free"));
  const std::string free = session("free");
  ASSERT_TRUE(svc_->LocalPut(free, {"Notes", ValueMap{{"id", Value("1")}}}));
  // get returns a null pointer when the value is of another kind, so a non-null one means a record
  // was found and not the null of an unknown id.
  EXPECT_TRUE(svc_->LocalGet(free, {"notes", "1"})->get<ValueMap>() != nullptr);

  // The bridge switched off refuses all four.
  auto settings = svc_->GetSettings();
  settings.enabled = false;
  ASSERT_TRUE(svc_->SaveSettings(settings));
  const std::string off = "DATA_BRIDGE_DISABLED: Data Bridge 未启用";
  EXPECT_EQ(svc_->LocalGet(free, {"notes", "1"}).error().text(), off);
  EXPECT_EQ(svc_->LocalPut(free, {"notes", ValueMap{{"a", Value(1)}}}).error().text(), off);
  EXPECT_EQ(svc_->LocalDelete(free, {"notes", "1"}).error().text(), off);
  EXPECT_EQ(svc_->LocalFind(free, "notes", {}).error().text(), off);
}

TEST_F(LocalStoreTest, ImportedAppPutsAndFindsAgainstTheReference) {
  REQUIRE_COMPONENT(packages::testing::PythonModulesMissing("zipfile"));
  REQUIRE_COMPONENT(localStoreMissingSqliteCLI());
  REQUIRE_COMPONENT(missingPython());
  // Makes the import create the database. The table and version checks below run before the
  // service is used for this app, so what they see was made by this callback.
  pm_.SetLocalDatabasePreparer([this](const std::string& dir, const packages::Manifest& m) {
    return prepareInstalledAppLocalDatabase(base_.path(), dir, m);
  });
  AppSpec s = localStoreLocalApp("demo", "Demo", R"({"collections": ["notes"], "tables": [{"name": "t", "columns":
      [{"name": "id", "type": "INTEGER", "primaryKey": true}, {"name": "v", "type": "TEXT"}],
      "indexes": [{"name": "t_v", "columns": ["v"]}]}]})");
  s.extra["capabilities"]["dataBridge"]["local"]["schemaVersion"] = 2;
  auto own = packages::testing::OwnIdentity(base_.path());
  const std::string package = tmp_.Sub("demo.qnapp");
  packages::testing::MakeSignedPackage(tmp_, package, own.privateKey, own.identity.keyId, s);
  auto imported = pm_.Import(package, "");
  ASSERT_TRUE(imported) << imported.error().text();
  fs::remove(package);
  // TMPDIR points to this folder too. Emptying it after packing leaves the scan for leftovers of
  // the find a clean start.
  for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
  const std::string db = defaultDB("demo");
  // Ordering by rowid gives creation order, so the table comes before its index.
  EXPECT_EQ(localStoreSqlite3(db, "SELECT sql FROM sqlite_master WHERE name IN ('t', 't_v') ORDER BY rowid"),
            "CREATE TABLE \"t\" (\"id\" INTEGER PRIMARY KEY, \"v\" TEXT)\nCREATE INDEX \"t_v\" ON \"t\" (\"v\")\n");
  EXPECT_EQ(localStoreSqlite3(db, "PRAGMA user_version"), "2\n");

  const std::string sess = session("demo");
  for (int i = 0; i < 2000; ++i) {
    // 1009 is smaller than 2000, so scores repeat: records 1 and 1010 both get 856. The order of
    // ties is therefore part of the comparison with the reference.
    ValueMap record{{"id", Value("n" + std::to_string(i))}, {"score", Value((i * 7919) % 1009)}};
    if (i % 9 == 0) record["score"] = Value(std::to_string((i * 31) % 1009));  // numeric text
    ASSERT_TRUE(svc_->LocalPut(sess, {"notes", std::move(record)})) << i;
  }
  clock_.Advance(1s);  // the find's log row is the newest
  DataBridgeFindRequest request;
  request.Sort = {{"score", "desc"}};
  // The window covers the 1501st to the 1600th row in descending order, so a correct result needs
  // far more than the top rows sorted.
  request.Offset = 1500;
  request.Limit = 100;
  auto found = svc_->LocalFind(sess, "notes", request);
  ASSERT_TRUE(found) << found.error().text();
  // Count is the number of matches before offset and limit are applied, not the 100 rows returned.
  EXPECT_EQ(found->Count, 2000);
  std::vector<std::string> ids;
  for (const auto& row : found->Rows) ids.push_back(asString(row.at("id")));
  TempDir scratch;
  // The reference reads the same table straight from the database file, so both sides sort the
  // same stored data, and the ids are compared in order.
  EXPECT_EQ(ids, testing::referenceSortIds(scratch.path(), db, "collection_notes", "score", "desc", 1500, 100));
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quarnel-data-find-")) << e.path();
  }
  int finds = 0;
  for (const auto& row : logs()) {
    if (row.queryType != "local.find") continue;
    ++finds;
    // The log holds the number of matches as well, not the size of the page.
    EXPECT_EQ(row.rowCount, 2000);
  }
  // Without this count the loop above would pass even if no find had been logged.
  EXPECT_EQ(finds, 1);
}

}  // namespace
}  // namespace quarnel::data_bridge
