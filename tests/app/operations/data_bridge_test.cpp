// The data bridge operations of the application object through its operation table, over a
// real engine in a temporary base folder (HOME there too, for the apps' local databases): the
// engine gate, records passed through as the service writes them, a sync from a CSV file the
// test writes, the bridge database's save dialog answered by the scripted shell, the app-facing
// calls under a launch's data session, and the MySQL connection test against a real MariaDB.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/operations/data_bridge.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_exact.h"
#include "base/paths.h"
#include "data_bridge/data_bridge_service.h"
#include "engine/engine.h"
#include "testlib/mariadb_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

// Compared for equality with the names in the table, so an operation that is added, removed or
// renamed fails the test until this set follows. Each name also needs a row in kCalls.
const std::set<std::string> kBound = {
    "DataBridgeGetSettings",         "DataBridgeSaveSettings",
    "DataBridgeTestCloudConnection", "DataBridgeRunSyncNow",
    "DataBridgeListLocalApps",       "DataBridgeSaveLocalAppConfig",
    "DataBridgeTestLocalAppCloudConnection", "DataBridgeRunLocalAppSyncNow",
    "DataBridgeChooseLocalDBPath",   "DataBridgeChooseSourceFile",
    "DataBridgeListSourceParts",
    "DataBridgeGetOverview",
    "DataBridgeListSources",         "DataBridgeSaveSource",
    "DataBridgeTestSource",          "DataBridgeDeleteSource",
    "DataBridgeListDatasets",        "DataBridgeGetDataset",
    "DataBridgeDeleteDataset",       "DataBridgeListActions",
    "DataBridgeSaveAction",          "DataBridgeDeleteAction",
    "DataBridgeRunSync",             "DataBridgeListJobs",
    "DataBridgeCancelJob",           "DataBridgeListQueryLogs",
    "DataBridgeListAppGrants",       "DataBridgeSetAppGrant",
    "DataBridgeCheckPermission",     "DataBridgeAllowOnce",
    "DataBridgeSetAppPermission",    "DataBridgeLocalGet",
    "DataBridgeLocalFind",           "DataBridgeLocalPut",
    "DataBridgeLocalDelete",         "DataBridgeDatasetFind",
    "DataBridgeSchema",              "DataBridgeActionRun"};

// Valid arguments of every operation.
const std::vector<std::pair<std::string, json>> kCalls = {
    {"DataBridgeGetSettings", json::array()},
    {"DataBridgeSaveSettings", json::array({{{"enabled", true}}})},
    {"DataBridgeTestCloudConnection", json::array({{{"enabled", true}}})},
    {"DataBridgeRunSyncNow", json::array({{{"enabled", true}}})},
    {"DataBridgeListLocalApps", json::array()},
    {"DataBridgeSaveLocalAppConfig", json::array({{{"appId", "notes"}}})},
    {"DataBridgeTestLocalAppCloudConnection", json::array({{{"appId", "notes"}}})},
    {"DataBridgeRunLocalAppSyncNow", json::array({{{"appId", "notes"}}})},
    {"DataBridgeChooseLocalDBPath", json::array({""})},
    {"DataBridgeChooseSourceFile", json::array({"csv", ""})},
    {"DataBridgeListSourceParts", json::array({"sqlite", "/x.db"})},
    {"DataBridgeGetOverview", json::array()},
    {"DataBridgeListSources", json::array()},
    {"DataBridgeSaveSource", json::array({{{"name", "S"}, {"sourceType", "csv"}, {"config", {{"path", "/x.csv"}}}}})},
    {"DataBridgeTestSource", json::array({{{"name", "S"}, {"sourceType", "csv"}, {"config", {{"path", "/x.csv"}}}}})},
    {"DataBridgeDeleteSource", json::array({"s"})},
    {"DataBridgeListDatasets", json::array()},
    {"DataBridgeGetDataset", json::array({"d"})},
    {"DataBridgeDeleteDataset", json::array({"d"})},
    {"DataBridgeListActions", json::array()},
    {"DataBridgeSaveAction", json::array({{{"name", "A"}, {"datasetId", "d"}, {"sql", "SELECT 1"}}})},
    {"DataBridgeDeleteAction", json::array({"a"})},
    {"DataBridgeRunSync", json::array({{{"sourceId", "s"}}})},
    {"DataBridgeListJobs", json::array()},
    {"DataBridgeCancelJob", json::array({"j"})},
    {"DataBridgeListQueryLogs", json::array({20})},
    {"DataBridgeListAppGrants", json::array()},
    {"DataBridgeSetAppGrant", json::array({{{"appId", "a"}, {"resourceKind", "dataset"}, {"resourceId", "d"}}})},
    {"DataBridgeCheckPermission", json::array({"sid", {{"permission", "data.read"}}})},
    {"DataBridgeAllowOnce", json::array({"sid", {{"permission", "data.read"}}})},
    {"DataBridgeSetAppPermission", json::array({"a", {{"permission", "data.read"}, {"datasetId", "d"}}, "allow"})},
    {"DataBridgeLocalGet", json::array({"sid", {{"collection", "notes"}, {"id", "1"}}})},
    {"DataBridgeLocalFind", json::array({"sid", "notes", json::object()})},
    {"DataBridgeLocalPut", json::array({"sid", {{"collection", "notes"}, {"record", json::object()}}})},
    {"DataBridgeLocalDelete", json::array({"sid", {{"collection", "notes"}, {"id", "1"}}})},
    {"DataBridgeDatasetFind", json::array({"sid", "d", nullptr})},
    {"DataBridgeSchema", json::array({"sid", "d"})},
    {"DataBridgeActionRun", json::array({"sid", "a", json::object()})},
};

// A test calls start() first, then drives operations by name through ok() or err(), depending on
// the outcome it expects. service() gives direct access to the engine's data bridge, for comparing
// an operation's answer with the service's own record.
class DataBridgeOperationsTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    // HOME is redirected before any app exists, because paths that begin with "~" and the apps'
    // local databases are resolved against it. The member keeps the override in force until the
    // fixture is destroyed.
    home_ = std::make_unique<ScopedEnv>("HOME", tmp_.Sub("home"));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("home"), 0755));
    writeCanvasStateMCPOff(base());
  }
  // Kept apart from makeApp() because the table test needs the bound operations without a
  // start-up.
  void start() {
    makeApp();
    app_->startup(&shell_);
  }
  // The reference is reached through engine_, a member of the fixture, and not through the local
  // result. Calling this also makes sure that an engine exists, which the gate test relies on.
  data_bridge::DataBridgeService& service() {
    auto eng = app_->requireEngine();
    EXPECT_TRUE(eng.has_value());
    engine_ = *eng;
    return *engine_->DataBridge;
  }
  // Records a failure and carries on with a null value. Since null is also the answer of several
  // successful operations, a comparison with nullptr would hold after a failure too; it is the
  // EXPECT here that marks the test as failed.
  json ok(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  // An unexpected success is turned into an error whose text holds the answer, so a comparison
  // with the expected text or code fails and shows what came back.
  Error err(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    if (r) return Error("(succeeded: " + r->dump() + ")");
    return r.error();
  }
  // A page app that declares the dataset "sales" for reading and a local database with the
  // collection "notes".
  void installDataApp(const std::string& id) {
    // The names have to agree with the rest of the test: "sales" is the dataset id passed to
    // syncCSV(), and schemaEntry names the schema.json written below, which declares the
    // collection "notes". It has to run before AppsLaunch is called for the same id.
    json m = {{"schemaVersion", 1},
              {"appId", id},
              {"name", "Data App " + id},
              {"version", "1.0.0"},
              {"entry", "index.html"},
              {"commands", {{"process", {{"executable", "/bin/true"}}}}},
              {"permissions", {"data.read", "data.schema", "data.write"}},
              {"capabilities",
               {{"dataBridge",
                 {{"datasets", {"sales"}}, {"local", {{"enabled", true}, {"schemaEntry", "schema.json"}}}}}}}};
    WriteFileOrDie(base() + "/apps/" + id + "/app.json", m.dump());
    WriteFileOrDie(base() + "/apps/" + id + "/index.html", "<!doctype html><title>data</title>");
    WriteFileOrDie(base() + "/apps/" + id + "/schema.json", R"({"collections": ["notes"]})");
  }
  // A CSV source over a file the test writes, and a finished sync of it into `datasetId`.
  json syncCSV(const std::string& datasetId) {
    // One header line and three records, which is where the later expectations of 3 rows and the 2
    // columns id and city come from.
    WriteFileOrDie(tmp_.Sub("sales.csv"), "id,city\n1,Paris\n2,Rome\n3,Oslo\n");
    json source = ok("DataBridgeSaveSource",
                     json::array({{{"name", "Sales CSV"}, {"sourceType", "csv"}, {"config", {{"path", tmp_.Sub("sales.csv")}}}}}));
    // The answer describes a job that may still be queued, so its end has to be looked up in the
    // job list by jobId.
    json job = ok("DataBridgeRunSync", json::array({{{"sourceId", source["sourceId"]}, {"datasetId", datasetId}}}));
    EXPECT_EQ(job["requestedBy"], "desktop-user");
    // The deadline uses the steady clock, so a change of the system time can neither shorten nor
    // extend the 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json jobs = ok("DataBridgeListJobs");
      for (const auto& j : jobs) {
        // Any status other than queued or running ends the wait, failures included, so callers
        // check for "completed" themselves. The entry from the list is returned instead of the
        // first answer, because it carries the final status and row count.
        if (j["jobId"] == job["jobId"] && j["status"] != "queued" && j["status"] != "running") return j;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // On a timeout the whole job list goes into the failure message, and the null record
        // returned next also fails the caller's check of the status.
        ADD_FAILURE() << "the sync did not end: " << jobs.dump();
        return json();
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<ScopedEnv> home_;
  // One shell serves every app that a test creates, so its record of dialogs spans a restart. Its
  // lists are read and changed under mu.
  TestShell shell_;
};

// Needs no engine: makeApp() alone fills the table. The prefix filter leaves out the operations
// that belong to other parts of the app.
TEST_F(DataBridgeOperationsTest, TableBindsEveryOperation) {
  makeApp();
  std::set<std::string> bound;
  for (const auto& [name, fn] : ops_) {
    if (name.starts_with("DataBridge")) bound.insert(name);
  }
  EXPECT_EQ(bound, kBound);
  // Holds kCalls to the same set of names. Without this, a newly bound operation could be missing
  // from kCalls and the loops of the gate test would pass without having tried it.
  std::set<std::string> called;
  for (const auto& [op, args] : kCalls) called.insert(op);
  EXPECT_EQ(called, kBound);
}

// Two phases run over all of kCalls: first with an engine that fails to start, then with a working
// engine after shutdown has begun. The error has to be the same for every operation within a
// phase.
TEST_F(DataBridgeOperationsTest, EngineGateAnswersTheEngineErrorBeforeTheServiceSeesACall) {
  failEngine_ = true;
  start();
  // The arguments in kCalls have valid shapes, so an argument error cannot come back in place of
  // the engine's own.
  for (const auto& [op, args] : kCalls) EXPECT_EQ(err(op, args).text(), "engine exploded") << op;
  // The service keeps its files in this folder, so its absence shows that none of the calls got as
  // far as creating them.
  EXPECT_FALSE(dirExists(base() + "/data_bridge"));

  // Once shutdown has begun, an engine that exists is refused too.
  failEngine_ = false;
  // The failing app is shut down and released before start() builds another one over the same base
  // folder. Changing failEngine_ alone would not affect an app that already exists.
  app_->shutdown();
  app_.reset();
  start();
  // Called for its effect: the engine has to exist at this point, so that the refusals below come
  // from the shutdown and not from an engine that was not there.
  service();
  // kCalls contains operations that save settings. Comparing the file's text before and after
  // shows that no refused call wrote to it; if there is no file yet, both reads give an empty
  // string.
  const std::string settingsBefore = ReadFileOrEmpty(base() + "/data_bridge/settings.json");
  app_->shutdown();
  for (const auto& [op, args] : kCalls) EXPECT_EQ(err(op, args).text(), kAppShuttingDown) << op;
  EXPECT_EQ(ReadFileOrEmpty(base() + "/data_bridge/settings.json"), settingsBefore);
  // kCalls includes the two operations that open a dialog, and the shell is shared by both phases,
  // so an empty list covers the failing engine as well as the shutdown.
  std::lock_guard lock(shell_.mu);
  EXPECT_TRUE(shell_.asked.empty()) << "the database dialog was shown without an engine";
}

TEST_F(DataBridgeOperationsTest, RecordsPassThroughAsTheServiceWritesThem) {
  start();
  // A MySQL source with a password: the answer is the stored record, the password only
  // marked as configured.
  json saved = ok("DataBridgeSaveSource",
                  json::array({{{"name", "Orders DB"},
                                {"sourceType", "mysql"},
                                {"note", "  kept  "},
                                {"config",
                                 {{"host", "127.0.0.1"},
                                  {"port", 3306},
                                  {"database", "shop"},
                                  {"username", "reader"},
                                  {"password", "s3cret-pw"},
                                  {"table", "orders"}}}}}));
  auto listed = service().ListSources();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The whole record is compared with the service's own, so a field that the operation dropped,
  // renamed or reformatted would show up, the spaces around the note included.
  EXPECT_EQ(saved, json(data_bridge::toJSON((*listed)[0])));
  EXPECT_EQ(saved["config"]["passwordConfigured"], true);
  EXPECT_FALSE(saved["config"].contains("password"));
  // Searches the full text of the answer, which also catches the password under some other key,
  // where the check on "password" alone would miss it.
  EXPECT_EQ(saved.dump().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(ok("DataBridgeListSources"), json::array({saved}));

  // Settings round-trip through the service's own record.
  json settings = ok("DataBridgeGetSettings");
  EXPECT_EQ(settings, json(data_bridge::toJSON(service().GetSettings())));
  settings["enabled"] = false;
  json stored = ok("DataBridgeSaveSettings", json::array({settings}));
  EXPECT_EQ(stored["enabled"], false);
  // The later read is compared with the answer of the save, not with the settings that were sent,
  // so the service is free to adjust a record while storing it.
  EXPECT_EQ(ok("DataBridgeGetSettings"), stored);

  // A record of the wrong shape is refused naming the key, and nothing is stored.
  EXPECT_EQ(err("DataBridgeSaveSource", json::array({"orders"})).text(),
            "DataBridgeSaveSource: argument 1 must be an object, got string");
  // The session id "sid" belongs to no launch, yet the error is about the field's type: the shape
  // of an argument is checked before the session is looked up. Arguments are counted from 1 in
  // these messages.
  EXPECT_EQ(err("DataBridgeCheckPermission", json::array({"sid", {{"permission", 7}}})).text(),
            "DataBridgeCheckPermission: argument 2: 权限请求字段类型错误: permission");
  EXPECT_EQ(err("DataBridgeListQueryLogs", json::array({"20"})).text(),
            "DataBridgeListQueryLogs: argument 1 must be an integer, got string");
  // Still the one source saved at the start, so the refused save left nothing behind.
  EXPECT_EQ(ok("DataBridgeListSources").size(), 1u);

  // The service's errors come back unchanged, codes included.
  Error missing = err("DataBridgeGetDataset", json::array({"nope"}));
  // The text is the code, a colon and the message, so a caller can branch on code() without taking
  // the text apart.
  EXPECT_EQ(missing.code(), "DATA_RESOURCE_NOT_FOUND");
  EXPECT_EQ(missing.text(), "DATA_RESOURCE_NOT_FOUND: 未找到对应数据集");
}

// Follows one dataset through its life: sync, inspection, cancelling a job that has already ended,
// and then removal in the order that the dependency between source and dataset demands.
TEST_F(DataBridgeOperationsTest, SyncFromTheInterfaceIsTheDesktopUsersAndFillsTheDataset) {
  start();
  json job = syncCSV("sales");
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["requestedBy"], "desktop-user");
  // The header line of the CSV is not counted: four lines in the file give three rows.
  EXPECT_EQ(job["rowsSynced"], 3);
  json dataset = ok("DataBridgeGetDataset", json::array({"sales"}));
  EXPECT_EQ(dataset["rowCount"], 3);
  ASSERT_EQ(dataset["schema"].size(), 2u);
  EXPECT_EQ(dataset["schema"][0]["name"], "id");
  EXPECT_EQ(dataset["schema"][1]["name"], "city");
  EXPECT_EQ(ok("DataBridgeGetOverview")["datasetCount"], 1);

  // Cancelling: a finished or unknown job is no failure, a blank id is the service's error.
  EXPECT_EQ(ok("DataBridgeCancelJob", json::array({job["jobId"]})), nullptr);
  EXPECT_EQ(ok("DataBridgeCancelJob", json::array({"sync-none"})), nullptr);
  EXPECT_EQ(err("DataBridgeCancelJob", json::array({" "})).text(), "jobId 不能为空");
  // A source that a dataset uses stays; once the dataset is gone (its file too) it goes.
  const std::string source = job["sourceId"];
  EXPECT_FALSE(err("DataBridgeDeleteSource", json::array({source})).text().empty());
  EXPECT_EQ(ok("DataBridgeListSources").size(), 1u);
  // The path comes from the record fetched earlier. After the deletion the dataset can no longer
  // be asked for it, so dataset must keep the old answer for the second check.
  ASSERT_TRUE(fileExists(dataset["databasePath"]));
  EXPECT_EQ(ok("DataBridgeDeleteDataset", json::array({"sales"})), nullptr);
  EXPECT_FALSE(fileExists(dataset["databasePath"]));
  EXPECT_EQ(ok("DataBridgeDeleteSource", json::array({source})), nullptr);
  EXPECT_EQ(ok("DataBridgeListSources"), json::array());
}

// The typed path is split into a file name and a folder for the save dialog. The name is kept in
// any case, while the folder is proposed only if it exists; a blank path falls back to
// bridge.sqlite with no folder.
TEST_F(DataBridgeOperationsTest, ChooseLocalDBPathProposesTheTypedPath) {
  start();
  // Creates x but not missing, which makes the difference between the two "~" cases:
  // "~/x/db.sqlite" proposes home/x, while "~/missing/other.db" proposes an empty folder and still
  // keeps other.db. The last case adds that home/x/../x is reduced to home/x.
  ASSERT_TRUE(MkdirAll(tmp_.Sub("home/x"), 0755));
  struct Case {
    std::string typed;
    std::string filename;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"", "bridge.sqlite", ""},
      {"   ", "bridge.sqlite", ""},
      {"~/x/db.sqlite", "db.sqlite", tmp_.Sub("home/x")},
      {"~/missing/other.db", "other.db", ""},
      {tmp_.Sub("home/x/../x/abs.sqlite"), "abs.sqlite", tmp_.Sub("home/x")},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before the operation runs. The dialog is answered by the
      // same shell during that call, so holding mu across it could block the shell from recording
      // the request.
      std::lock_guard lock(shell_.mu);
      shell_.asked.clear();
      // One answer is queued for each case before the call, and asked is emptied at the same time,
      // so the options inspected below belong to this case.
      shell_.answers.push_back(std::string("/chosen/" + c.filename));
    }
    EXPECT_EQ(ok("DataBridgeChooseLocalDBPath", json::array({c.typed})), "/chosen/" + c.filename) << c.typed;
    std::lock_guard lock(shell_.mu);
    // Must be an ASSERT: the next lines index asked[0], which does not exist if no dialog was
    // opened.
    ASSERT_EQ(shell_.asked.size(), 1u) << c.typed;
    const DialogOptions& o = shell_.asked[0].options;
    EXPECT_EQ(shell_.asked[0].kind, "save") << c.typed;
    EXPECT_EQ(o.title, "选择 Data Bridge SQLite 文件");
    EXPECT_EQ(o.defaultFilename, c.filename) << c.typed;
    EXPECT_EQ(o.defaultDirectory, c.folder) << c.typed;
    ASSERT_EQ(o.filters.size(), 1u);
    EXPECT_EQ(o.filters[0].displayName, "SQLite Database (*.sqlite;*.db)");
    EXPECT_EQ(o.filters[0].pattern, "*.sqlite;*.db");
  }
  // Cancelling fails with the cancellation text; nothing is made and no setting changes.
  const json before = ok("DataBridgeGetSettings");
  {
    std::lock_guard lock(shell_.mu);
    // An empty path is how the shell reports that the user closed the dialog without choosing.
    shell_.answers.push_back(std::string());
  }
  EXPECT_EQ(err("DataBridgeChooseLocalDBPath", json::array({"~/x/db.sqlite"})).text(), "已取消选择");
  // Proposing a path must not create it. The folder home/x does exist, so a file made by mistake
  // would have had a place to appear.
  EXPECT_FALSE(fileExists(tmp_.Sub("home/x/db.sqlite")));
  EXPECT_EQ(ok("DataBridgeGetSettings"), before);
}

// The source type is matched without regard to case or surrounding spaces: " CSV " has to offer
// the same filter as "csv". The folder follows the same rule as in the save dialog, so home/tables
// is proposed and the absent home/missing is not.
TEST_F(DataBridgeOperationsTest, ChooseSourceFileOffersTheKindsTheSourceTypeReads) {
  start();
  ASSERT_TRUE(MkdirAll(tmp_.Sub("home/tables"), 0755));
  struct Case {
    std::string type;
    std::string typed;
    std::string firstPattern;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"csv", "", "*.csv;*.tsv;*.txt", ""},
      {" CSV ", "~/tables/old.csv", "*.csv;*.tsv;*.txt", tmp_.Sub("home/tables")},
      {"excel", "~/missing/book.xlsx", "*.xlsx", ""},
      {"sqlite", "~/tables/x.db", "*.sqlite;*.sqlite3;*.db", tmp_.Sub("home/tables")},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(shell_.mu);
      shell_.asked.clear();
      shell_.answers.push_back(std::string("/chosen/file"));
    }
    EXPECT_EQ(ok("DataBridgeChooseSourceFile", json::array({c.type, c.typed})), "/chosen/file") << c.type;
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 1u) << c.type;
    EXPECT_EQ(shell_.asked[0].kind, "file") << c.type;
    const DialogOptions& o = shell_.asked[0].options;
    ASSERT_FALSE(o.filters.empty()) << c.type;
    // Just the first filter is pinned, being the one that fits the source type; further filters
    // may follow it.
    EXPECT_EQ(o.filters[0].pattern, c.firstPattern) << c.type;
    EXPECT_EQ(o.defaultDirectory, c.folder) << c.type;
  }
  // A source type that reads no file opens no dialog.
  {
    std::lock_guard lock(shell_.mu);
    // Clears the request left by the last case, since otherwise the check for an empty list would
    // fail even though mysql opened no dialog.
    shell_.asked.clear();
  }
  EXPECT_EQ(err("DataBridgeChooseSourceFile", json::array({"mysql", ""})).text(), "数据源类型 mysql 不读取文件");
  std::lock_guard lock(shell_.mu);
  EXPECT_TRUE(shell_.asked.empty());
}

// One set of find arguments is sent three times: refused before the user has answered, accepted
// after an allow-once, and refused with a different code after the app is closed. Since the
// arguments stay the same, the outcome depends on the session and its permission alone.
TEST_F(DataBridgeOperationsTest, AppCallsRunUnderTheLaunchDataSession) {
  start();
  installDataApp("reader");
  ASSERT_EQ(syncCSV("sales")["status"], "completed");
  // The launch answer carries two ids: dataSessionId goes with the data calls, instanceId is what
  // AppsClose takes.
  json launch = ok("AppsLaunch", json::array({"reader"}));
  const std::string session = launch.value("dataSessionId", "");
  ASSERT_FALSE(session.empty()) << launch.dump();

  // A read of the shared dataset needs the user's answer first.
  json check = ok("DataBridgeCheckPermission", json::array({session, {{"permission", "data.read"}, {"datasetId", "sales"}}}));
  EXPECT_EQ(check["needsPrompt"], true) << check.dump();
  EXPECT_EQ(check["appName"], "Data App reader");
  const json find = json::array({session, "sales", {{"sort", json::array({{{"field", "id"}, {"direction", "desc"}}})}}});
  // Asking for the check above grants nothing by itself: the read is still refused until
  // DataBridgeAllowOnce is called for the same permission and dataset.
  Error refused = err("DataBridgeDatasetFind", find);
  EXPECT_EQ(refused.code(), "DATA_PERMISSION_REQUIRED") << refused.text();

  EXPECT_EQ(ok("DataBridgeAllowOnce", json::array({session, {{"permission", "data.read"}, {"datasetId", "sales"}}})), nullptr);
  json rows = ok("DataBridgeDatasetFind", find);
  EXPECT_EQ(rows["ok"], true);
  EXPECT_EQ(rows["count"], 3);
  ASSERT_EQ(rows["rows"].size(), 3u);
  // Sorting by id in descending order gives 3, 2, 1, so the first row is Oslo. In the file's own
  // order it would be Paris, which makes this a check that the sort was applied.
  EXPECT_EQ(rows["rows"][0]["city"], "Oslo");

  // The local store under the same session; values come back as they were sent.
  json put = ok("DataBridgeLocalPut",
                json::array({session, {{"collection", "notes"}, {"record", {{"id", "n1"}, {"title", "  spaced  "}}}}}));
  EXPECT_EQ(put["title"], "  spaced  ");
  EXPECT_EQ(ok("DataBridgeLocalGet", json::array({session, {{"collection", "notes"}, {"id", "n1"}}}))["title"], "  spaced  ");
  EXPECT_EQ(ok("DataBridgeLocalFind", json::array({session, "notes", nullptr}))["count"], 1);
  // Deleting answers true, and the read that follows answers null without an error, so an absent
  // record is not a failure.
  EXPECT_EQ(ok("DataBridgeLocalDelete", json::array({session, {{"collection", "notes"}, {"id", "n1"}}})), true);
  EXPECT_EQ(ok("DataBridgeLocalGet", json::array({session, {{"collection", "notes"}, {"id", "n1"}}})), nullptr);

  // The log names the reads; the closed launch's session is gone and so is its allow-once.
  json logs = ok("DataBridgeListQueryLogs", json::array({50}));
  bool logged = false;
  // Looks for one matching entry among all of them, because the log may hold other queries and
  // their order is not part of the check.
  for (const auto& e : logs) logged = logged || (e["queryType"] == "dataset.find" && e["appId"] == "reader");
  EXPECT_TRUE(logged) << logs.dump();
  ASSERT_TRUE(call("AppsClose", json::array({launch["instanceId"]})));
  // The code differs from the earlier DATA_PERMISSION_REQUIRED: a closed session is reported as
  // such, before any question of permission.
  EXPECT_EQ(err("DataBridgeDatasetFind", find).code(), "DATA_SESSION_INVALID");
  json again = ok("AppsLaunch", json::array({"reader"}));
  json recheck = ok("DataBridgeCheckPermission",
                    json::array({again["dataSessionId"], {{"permission", "data.read"}, {"datasetId", "sales"}}}));
  // The same app asks for the same dataset and has to prompt again, so the allow-once was tied to
  // the first launch's session and not to the app.
  EXPECT_EQ(recheck["needsPrompt"], true) << recheck.dump();
}

// An app's record with whole numbers beyond 64 bits, sent as the binding reads a call's text:
// put, got and found again, each answer written with every digit it was stored with.
TEST_F(DataBridgeOperationsTest, AppRecordsKeepEveryDigitOfTheirNumbers) {
  start();
  installDataApp("reader");
  const std::string session = ok("AppsLaunch", json::array({"reader"})).value("dataSessionId", "");
  ASSERT_FALSE(session.empty());
  // The text is compared character by character, so its keys stand in alphabetical order without
  // any spaces, as the encoder writes them. The value of "max" is 2^64 - 1, the largest that fits
  // an unsigned 64-bit integer, and "over" is one more; "ratio" checks that a fraction passes
  // through as well.
  const std::string record =
      R"({"amount":123456789012345678901234567890,"id":"big","low":-123456789012345678901234567890,)"
      R"("max":18446744073709551615,"over":18446744073709551616,"ratio":0.5})";
  // The arguments are built as text and read by the exact parser, because no built-in C++ integer
  // holds 30 digits and an ordinary JSON parse would turn such a number into a double and lose its
  // last digits.
  auto args = ParseJSONExactWhole(R"([")" + session + R"(",{"collection":"notes","record":)" + record + "}]");
  ASSERT_TRUE(args) << args.error().text();
  EXPECT_EQ(EncodeJSON(ok("DataBridgeLocalPut", *args), -1), record);
  EXPECT_EQ(EncodeJSON(ok("DataBridgeLocalGet", json::array({session, {{"collection", "notes"}, {"id", "big"}}})), -1),
            record);
  // The record is embedded in the expected answer as the same text, so the find has to keep the
  // digits inside a list of rows too, not just in a single record.
  EXPECT_EQ(EncodeJSON(ok("DataBridgeLocalFind", json::array({session, "notes", nullptr})), -1),
            R"({"count":1,"ok":true,"rows":[)" + record + "]}");
  // A find that names the long number finds the record (the find engine compares numbers by
  // the doubles they spell).
  auto where = ParseJSONExactWhole(R"([")" + session + R"(","notes",{"where":{"amount":123456789012345678901234567890}}])");
  ASSERT_TRUE(where);
  // Doubles of this size lie 2^44 apart, so a condition ending in 891 instead of 890 would spell
  // the same double and match this record too.
  EXPECT_EQ(ok("DataBridgeLocalFind", *where)["count"], 1);
}

TEST_F(DataBridgeOperationsTest, CloudConnectionTestAgainstMariaDB) {
  // A missing MariaDB skips the test on a developer's machine but fails it under CI, where a
  // silent skip would hide that the connection is no longer being tested.
  if (auto why = quarnel::testing::MariaDBFixture::Unavailable(); !why.empty()) {
    if (quarnel::testing::UnderCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto server = quarnel::testing::MariaDBFixture::Shared();
  ASSERT_TRUE(server) << server.error().text();
  start();
  // The settings travel as the call's argument and are not saved first, so the test connects with
  // exactly these values. The port is asked from the running fixture.
  json settings = {{"enabled", true},
                   {"sync",
                    {{"enabled", true},
                     {"host", "127.0.0.1"},
                     {"port", (*server)->port()},
                     {"database", quarnel::testing::MariaDBFixture::kDatabase},
                     {"username", quarnel::testing::MariaDBFixture::kUser},
                     {"password", quarnel::testing::MariaDBFixture::kPassword},
                     {"sslMode", "disabled"}}}};
  EXPECT_EQ(ok("DataBridgeTestCloudConnection", json::array({settings})), nullptr);
  // Nothing but the password changes from the call that just succeeded, so the refusal cannot be
  // blamed on the host, port or database.
  settings["sync"]["password"] = "wrong";
  Error refused = err("DataBridgeTestCloudConnection", json::array({settings}));
  // Matches a part of the server's message, because MariaDB goes on to name the client's host,
  // which may differ between machines. The name in the text has to stay equal to the fixture's
  // kUser.
  EXPECT_NE(refused.text().find("Access denied for user 'qt'"), std::string::npos) << refused.text();
}

}  // namespace
}  // namespace quarnel::app
