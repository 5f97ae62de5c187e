// Apps' queries on shared data: actions saved by the user, grants and permission checks
// over fixture apps' manifests, finds and action runs on DuckDB and SQLite dataset files
// (DuckDB results compared with @duckdb/node-api's for the same SQL and values), and the
// query log read back with the sqlite3 tool.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"
#include "packages/installed_fixture.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;
using packages::testing::AppSpec;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
namespace fs = std::filesystem;

// An empty string means the tool was found; otherwise the text says what is missing.
// missingDuckReader follows the same convention and ends by returning this result.
std::string missingSqliteCLI() {
  return RunShell("command -v sqlite3 >/dev/null").ok() ? "" : "sqlite3 is not installed";
}

// getenv gives null for an unset variable, and building a std::string from null is undefined, so
// null is turned into an empty string that callers can test.
std::string sourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

// The variable is checked first because the module path below is built from it. The sqlite3 check
// comes last, since the test that compares with the reader also reads the query log through
// sqlite3.
std::string missingDuckReader() {
  if (sourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (!fs::exists(sourceDir() + "/third_party/npm/node_modules/@duckdb/node-api")) {
    return "@duckdb/node-api is not installed under third_party/npm (scripts/setup.sh --test)";
  }
  if (!RunShell("command -v node >/dev/null").ok()) return "node is not installed";
  return missingSqliteCLI();
}

// Inside single quotes the shell gives no character a special meaning except the quote itself.
// Each quote therefore closes the string, adds an escaped quote and opens the string again: a'b
// becomes 'a'\''b'. SQL texts with quoted literals depend on this to reach sqlite3 unchanged.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A fixture app declaring `permissions` and the bridge capability `bridge` (none when null).
AppSpec bridgeApp(const std::string& appId, const json& permissions, const json& bridge) {
  AppSpec s;
  s.appId = appId;
  s.name = "App " + appId;
  s.extra["permissions"] = permissions;
  // With a null bridge the capabilities key is left out entirely, which is a different manifest
  // from one with an empty dataBridge object. The "no capability" case of the permission test
  // needs the key absent.
  if (!bridge.is_null()) s.extra["capabilities"] = {{"dataBridge", bridge}};
  return s;
}

// Fixture holding one bridge service on a temporary folder. Tests write app folders and dataset
// files under that folder, call the service, then look at system.db from outside through
// systemSQL. The service keeps raw pointers to the clock, package manager and sink, so those
// members must outlive it.
class AppQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen({}); }
  // A fresh service on the same folder with `options` (clock and idle time set here).
  void reopen(DataBridgeServiceOptions options) {
    // The old service is closed and destroyed before a new one is made, so two services do not
    // hold the same folder at once. Datasets, actions and stored grants survive because they are
    // on disk; tests start new sessions after a reopen.
    if (svc_) (void)svc_->Close();
    svc_.reset();
    // The short idle time lets a dataset file be released soon after its last use, which duckRows
    // waits for. Values a caller passes for this field or for the clock are overwritten here.
    options.datasetIdleClose = 100ms;
    options.clock = &clock_;
    auto made = NewDataBridgeService(base_.path(), sealing_, &pm_, &sink_, options);
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }
  void TearDown() override {
    if (svc_) (void)svc_->Close();
  }

  // Writes into the same base folder that pm_ was built on, so the permission checks see the
  // manifest. Calling it again for one app id rewrites that app's manifest.
  void installApp(const AppSpec& s) { packages::testing::WriteAppFolder(base_.path(), s.appId, s); }

  // A dataset record with its table written by the snapshot code: columns (name, type) and
  // rows of values in column order.
  DataBridgeDataset makeDataset(const std::string& id, const std::string& storage,
                                const std::vector<DataBridgeColumn>& columns, const std::vector<ValueList>& rows,
                                bool storeSchema = true) {
    // The table is written first and the record saved last, so the stored record already carries
    // the row count and, if wanted, the schema. The file path comes from the service, so later
    // finds open the file written here.
    DataBridgeDataset d;
    d.DatasetID = id;
    d.Name = "Dataset " + id;
    d.StorageType = storage;
    d.TableName = "snapshot";
    d.DatabasePath = svc_->datasetDatabasePath(id, storage).value();
    DataBridgeSourceData src;
    src.columns = columns;
    // The callback refers to the caller's rows by reference, which is sound because
    // writeDatasetSnapshot uses it before this function returns. A failed emit ends the stream and
    // passes its status on.
    src.stream = [&](const DataBridgeRowCallback& emit) -> Status {
      for (const auto& r : rows) {
        if (auto st = emit(r); !st) return st;
      }
      return Ok();
    };
    src.close = [] { return Status(Ok()); };
    auto n = svc_->writeDatasetSnapshot(CancelToken(), d, src);
    EXPECT_TRUE(n) << n.error().text();
    // Without a stored schema the record says nothing about columns, so Schema has to read them
    // from the dataset file. The schema test uses this for its "unstored" dataset.
    if (storeSchema) {
      d.Schema = columns;
      d.HasSchema = true;
    }
    d.RowCount = n ? *n : 0;
    d.CreatedAt = d.UpdatedAt = svc_->nowRFC3339();
    auto saved = svc_->saveDatasetMetadata(d);
    EXPECT_TRUE(saved) << saved.error().text();
    return d;
  }

  // Two rows under the ids 1 and 2, so a find without a filter on such a dataset counts 2.
  DataBridgeDataset smallDataset(const std::string& id, const std::string& storage = "duckdb") {
    return makeDataset(id, storage, {{"id", "BIGINT"}, {"city", "VARCHAR"}},
                       {{int64_t{1}, "Paris"}, {int64_t{2}, "Rome"}});
  }

  // On failure the test is marked failed and an empty string is returned, which later calls refuse
  // as a blank session instead of crashing.
  std::string session(const std::string& appId) {
    auto s = svc_->StartSession(appId);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : std::string();
  }

  // Rows of the independent reader as JSON objects (values in its JSON form), once the
  // bridge's instance on the file has closed.
  json duckRows(const std::string& file, const std::string& sql, const json& values) {
    // DuckDB does not let a second process open a file that another process holds for writing, so
    // the reader has to wait until the service's idle close has released it. After 30 s the wait
    // gives up and the reader's own error shows in the check below.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (svc_->datasetInstances().IsOpen(file) && std::chrono::steady_clock::now() < deadline) {
      CancelToken().Wait(20ms);
    }
    // Every argument passes through shellQuote because the SQL contains double quotes and the
    // values are JSON. Error output is merged into the normal output, so a failing reader's
    // message appears in the test report.
    auto r = RunShell("node " + shellQuote(sourceDir() + "/tests/data_bridge/duckdb_reader.cjs") + " " +
                          shellQuote(sourceDir() + "/third_party/npm") + " " + shellQuote(file) + " " +
                          shellQuote(sql) + " " + shellQuote(values.dump()) + " 2>&1",
                      quarnel::testing::ShellErrors::kShow);
    EXPECT_TRUE(r.ok()) << r.output;
    auto parsed = ParseJSON(r.output);
    // Output that is not JSON gives a null value, which cannot equal the array of rows the tests
    // compare it with.
    if (!parsed) return json();
    json out = json::array();
    for (const auto& row : (*parsed)["rows"]) {
      json o = json::object();
      // The reader sends column names once and each row as a plain array, so the value at position
      // i belongs to the name at position i.
      for (size_t i = 0; i < row.size(); ++i) o[(*parsed)["names"][i].get<std::string>()] = row[i];
      out.push_back(o);
    }
    return out;
  }

  // Runs in a separate process, so it sees what the service has committed to the database file
  // rather than its state in memory. Rows come back one per line with columns joined by |, the
  // form of the expected texts. The bounds test also uses it to change stored actions.
  std::string systemSQL(const std::string& sql) {
    auto r = RunShell("sqlite3 " + shellQuote(base_.Sub("data_bridge/system.db")) + " " + shellQuote(sql),
                      quarnel::testing::ShellErrors::kShow);
    return r.output;
  }

  // Members are destroyed in reverse order, so svc_, declared last, goes first, while the clock,
  // package manager, sink and folders it uses still exist. Keep svc_ last when adding members.
  TempDir base_;
  TempDir home_;
  // HOME points to a temporary folder for the life of the fixture, so code that looks it up does
  // not reach the real user's files.
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // Time starts at a fixed second and moves when a test advances it, so time stamps can be
  // compared exactly with nowRFC3339.
  FakeClock clock_{SystemTime(std::chrono::seconds(1781000000))};
  // Made once per fixture and shared, so a service created by reopen works with the same secret as
  // the one before it.
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  packages::PackageManager pm_{base_.path()};
  RecordingSink sink_;
  std::unique_ptr<DataBridgeService> svc_;
};

// ---- actions ----

TEST(ActionSQLRules, SaveTimeChecksInOrder) {
  // The declared list is what the user names as parameters. When it is empty, the expected params
  // are the placeholders found in the SQL, in order of appearance and without repeats.
  struct Case {
    const char* sql;
    std::vector<std::string> declared;
    std::string error;  // empty: accepted
    std::vector<std::string> params;
  };
  // The checks work on text, not on parsed SQL. A semicolon or "delete" inside a string literal is
  // refused, and 'last-update' contains update as a separate word, while updated_at does not,
  // because the underscore joins it. Placeholders are likewise found in casts, strings and
  // comments, so v::INTEGER yields a parameter INTEGER. A declared list is trimmed, loses blanks
  // and repeats, and then replaces the found names: " b ", "", "b" gives just b, although :a is
  // used too.
  const Case cases[] = {
      {"  select 1  ", {}, "", {}},
      {"WITH t AS (SELECT 1 AS a) SELECT a FROM t", {}, "", {}},
      {"   ", {}, "Action SQL 不能为空", {}},
      {"SELECT 1;", {}, "Action SQL 仅允许单条查询语句", {}},
      {"SELECT ';'", {}, "Action SQL 仅允许单条查询语句", {}},
      {"/*c*/SELECT 1", {}, "Action SQL 只允许 SELECT / WITH 查询", {}},
      {"(SELECT 1)", {}, "Action SQL 只允许 SELECT / WITH 查询", {}},
      {"SELECT replace(a,'x','y') FROM t", {}, "Action SQL 包含不允许的写入或管理语句", {}},
      {"SELECT 'delete'", {}, "Action SQL 包含不允许的写入或管理语句", {}},
      {"SELECT * FROM t WHERE kind = 'last-update'", {}, "Action SQL 包含不允许的写入或管理语句", {}},
      {"SELECT updated_at, Created_By FROM t", {}, "", {}},
      {"SELECT * FROM t WHERE a = :a", {"a", "b"}, "Action 参数 b 未在 SQL 中使用", {}},
      {"SELECT * FROM t WHERE a = :x OR b = :x", {}, "", {"x"}},
      {"SELECT * FROM t WHERE a = :a AND b = :b", {" b ", "", "b"}, "", {"b"}},
      {"SELECT v::INTEGER FROM t", {}, "", {"INTEGER"}},
      {"SELECT ':inside' -- :comment", {}, "", {"inside", "comment"}},
  };
  for (const auto& c : cases) {
    auto r = normalizeAndValidateActionSQL(c.sql, c.declared);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.sql << ": " << r.error().text();
      // Accepted SQL is changed by trimming alone; the named placeholders stay in the stored text
      // and are replaced when the action runs.
      EXPECT_EQ(r->sql, TrimSpace(c.sql));
      EXPECT_EQ(r->params, c.params) << c.sql;
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().text(), c.error) << c.sql;
    }
  }
  // The offset points at the colon and the length includes it: in "a = :x1" the colon is at 4 and
  // the placeholder is 3 long. In ::int the first colon has no name after it, so the second one
  // starts the placeholder. A name may begin with an underscore.
  auto ph = actionPlaceholders("a = :x1 AND b = ::int AND c = :_y");
  ASSERT_EQ(ph.size(), 3u);
  EXPECT_EQ(ph[0].name, "x1");
  EXPECT_EQ(ph[0].offset, 4u);
  EXPECT_EQ(ph[0].length, 3u);
  EXPECT_EQ(ph[1].name, "int");
  EXPECT_EQ(ph[2].name, "_y");
}

// Follows one action through its life: saved with an id made from its name, saved again under that
// id, listed after its dataset has gone, and deleted along with its grant. Direct reads of
// system.db confirm what was stored.
TEST_F(AppQueryTest, ActionsSaveListDeleteAndKeepTheirCreationTime) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  smallDataset("people");
  DataBridgeAction a;
  // With no ActionID given, the id is built from the trimmed name with the inner space turned into
  // an underscore: " By City " gives By_City.
  a.Name = " By City ";
  a.DatasetID = "people";
  a.SQL = "  SELECT * FROM snapshot WHERE city = :city  ";
  a.Mode = " ";
  // A creation time sent by the caller is ignored. The first save uses the service clock, and a
  // later save keeps the stored time.
  a.CreatedAt = "1999-01-01T00:00:00Z";
  auto saved = svc_->SaveAction(a);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->ActionID, "By_City");
  EXPECT_EQ(saved->Name, "By City");
  EXPECT_EQ(saved->SQL, "SELECT * FROM snapshot WHERE city = :city");
  EXPECT_EQ(saved->Params, std::vector<std::string>{"city"});
  EXPECT_EQ(saved->CreatedAt, svc_->nowRFC3339());
  EXPECT_EQ(saved->DatasetName, "Dataset people");
  EXPECT_EQ(saved->ResourceName, "Dataset people");
  // The blank mode and the unset description are stored as NULL, not as empty text, which the two
  // trailing 1 values show.
  EXPECT_EQ(systemSQL("SELECT action_id, params_json, mode IS NULL, description IS NULL FROM actions"),
            "By_City|[\"city\"]|1|1\n");
  const std::string created = saved->CreatedAt;

  // The clock has to move, or the new UpdatedAt would equal the creation time and the check that
  // they differ would fail.
  clock_.Advance(std::chrono::seconds(60));
  a.ActionID = "By_City";
  a.CreatedAt = "2000-01-01T00:00:00Z";
  // The new SQL has no placeholder and the request declares none, so the parameter list of the
  // first save must be emptied, not carried over.
  a.SQL = "SELECT count(*) FROM snapshot";
  auto again = svc_->SaveAction(a);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->CreatedAt, created);
  EXPECT_NE(again->UpdatedAt, created);
  EXPECT_TRUE(again->Params.empty());
  // One row is left, so saving under an existing id updates that row, and the stored creation time
  // is the first one.
  EXPECT_EQ(systemSQL("SELECT count(*), min(created_at) = '" + created + "' FROM actions"), "1|1\n");

  // Refusals store nothing.
  struct Bad {
    DataBridgeAction action;
    std::string error;
  };
  // The last two entries show the order of the SQL checks. Text starting with DROP fails on its
  // first word, while "SELECT 1; DROP TABLE snapshot" passes that and is refused for its semicolon
  // before the forbidden word is reported.
  const Bad bad[] = {
      {{.DatasetID = "people", .SQL = "SELECT 1"}, "Action 名称不能为空"},
      {{.Name = "x", .SQL = "SELECT 1"}, "datasetId 不能为空"},
      {{.Name = "x", .DatasetID = "nope", .SQL = "SELECT 1"}, "DATA_RESOURCE_NOT_FOUND: 未找到对应数据集"},
      {{.Name = "x", .DatasetID = "people", .SQL = "DROP TABLE snapshot"}, "Action SQL 只允许 SELECT / WITH 查询"},
      {{.Name = "x", .DatasetID = "people", .SQL = "SELECT 1; DROP TABLE snapshot"}, "Action SQL 仅允许单条查询语句"},
  };
  for (const auto& b : bad) {
    auto r = svc_->SaveAction(b.action);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
  EXPECT_EQ(systemSQL("SELECT count(*) FROM actions"), "1\n");

  smallDataset("gone");
  clock_.Advance(std::chrono::seconds(60));
  // No name is given but an id is, so the id doubles as the name; the JSON below shows "orphan"
  // for both.
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "orphan", .DatasetID = "gone", .SQL = "SELECT 1"}));
  // The dataset's row is removed by plain SQL instead of the service call, leaving an action that
  // points to a missing dataset. Listing must still return it, with an empty dataset name.
  ASSERT_TRUE(svc_->withDB([](sqlite::Database& db) { return execSQL(db, "DELETE FROM datasets WHERE dataset_id = 'gone'"); }));
  auto listed = svc_->ListActions();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The orphan was saved a minute after By_City was last changed, so the newer action comes first.
  EXPECT_EQ((*listed)[0].ActionID, "orphan");
  EXPECT_EQ((*listed)[0].DatasetName, "");
  EXPECT_EQ((*listed)[1].DatasetName, "Dataset people");
  // Empty fields such as the dataset name, mode, description and parameters are left out of the
  // JSON, not written as empty text.
  EXPECT_EQ(toJSON((*listed)[0]).dump(),
            R"({"actionId":"orphan","name":"orphan","datasetId":"gone","sql":"SELECT 1","createdAt":")" +
                svc_->nowRFC3339() + R"(","updatedAt":")" + svc_->nowRFC3339() + R"("})");

  // This grant exists so that the count after the delete can show that an action's grants go with
  // it.
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "a", .resourceKind = "action", .resourceId = "By_City",
                                 .permission = "data.action", .decision = "allow"}));
  auto deleted = svc_->DeleteAction(" By_City ");
  ASSERT_TRUE(deleted) << deleted.error().text();
  // Deleting an unknown id succeeds, so a repeated delete does no harm, whereas a blank id is an
  // error.
  EXPECT_TRUE(svc_->DeleteAction("never-there"));
  EXPECT_EQ(svc_->DeleteAction("  ").error().text(), "actionId 不能为空");
  // The action left is the orphan; the grant on By_City is gone.
  EXPECT_EQ(systemSQL("SELECT (SELECT count(*) FROM actions), (SELECT count(*) FROM app_grants)"), "1|0\n");
  EXPECT_EQ(svc_->actionByID("By_City").error().text(), "DATA_RESOURCE_NOT_FOUND: 未找到对应 Action");
  EXPECT_EQ(svc_->actionByID(" ").error().text(), "DATA_INVALID_REQUEST: actionId 不能为空");
}


// ---- grants and permission checks ----

TEST_F(AppQueryTest, PermissionLadderOverFixtureManifests) {
  // Checks the order in which a permission request is judged, using one app per way of failing,
  // then how stored decisions, marks for one session and the global switch combine.
  smallDataset("sales");
  smallDataset("hidden");
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "totals", .DatasetID = "sales", .SQL = "SELECT 1"}));
  // "hidden" exists but is not listed here, while "hidden-not" is listed but does not exist. The
  // test uses the first to show that existing is not enough: the manifest must list the dataset.
  const json shared = {{"datasets", {"sales", "hidden-not"}}, {"actions", {"totals"}}};
  installApp(bridgeApp("reader", {"data.read", "data.schema", "data.action"}, shared));
  // Two ways to declare all data permissions: "data.*" here and plain "data" in the next app,
  // which also switches on the local database.
  installApp(bridgeApp("star", {"data.*"}, {{"datasets", {"sales"}}}));
  installApp(bridgeApp("plain", {"data"}, {{"datasets", {"sales"}}, {"local", {{"enabled", true}}}}));
  installApp(bridgeApp("nocap", {"data.read"}, nullptr));
  installApp(bridgeApp("noperm", {"data.schema"}, {{"datasets", {"sales"}}}));
  // A stored allow for a dataset the manifest does not list. The case below must still be refused,
  // which shows that the manifest is judged before stored decisions.
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "reader", .resourceKind = "dataset", .resourceId = "hidden",
                                 .permission = "data.read", .decision = "allow"}));
  const std::string reader = session("reader");
  const std::string star = session("star");
  const std::string plain = session("plain");
  const std::string nocap = session("nocap");
  const std::string noperm = session("noperm");
  const std::string ghost = session("ghost");  // no such app installed

  struct Case {
    std::string name, session, permission, dataset, action;
    bool allowed, prompt;
    std::string code, reason;
  };
  // The cases follow the order of the checks: session, form of the request, existence of the
  // resource, manifest, capability, permission, listed resource, stored decision. Several are
  // wrong in more than one way to fix that order: the blank session also has a blank permission
  // and two ids, yet gets the session error, and the missing action is reported although the app
  // "ghost" has no manifest. A needed prompt is not an error, so its code is empty.
  const Case cases[] = {
      {"blank session beats a bad request", " ", "", "a", "b", false, false, "DATA_SESSION_INVALID",
       "Data Bridge session 不能为空"},
      {"unknown session", "data-session-x", "data.read", "sales", "", false, false, "DATA_SESSION_INVALID",
       "Data Bridge session 无效"},
      {"both ids", reader, "data.read", "sales", "totals", false, false, "DATA_INVALID_REQUEST",
       "datasetId 与 actionId 不能同时存在"},
      {"blank permission", reader, " ", "sales", "", false, false, "DATA_INVALID_REQUEST", "permission 不能为空"},
      {"missing action before the manifest", ghost, "data.action", "", "nope", false, false,
       "DATA_RESOURCE_NOT_FOUND", "DATA_RESOURCE_NOT_FOUND: 未找到对应 Action"},
      {"missing dataset", reader, "data.read", "nope", "", false, false, "DATA_RESOURCE_NOT_FOUND",
       "DATA_RESOURCE_NOT_FOUND: 未找到对应数据集"},
      {"manifest unreadable", ghost, "data.read", "sales", "", false, false, "DATA_PERMISSION_DENIED", ""},
      {"no capability", nocap, "data.read", "sales", "", false, false, "DATA_PERMISSION_NOT_DECLARED",
       "应用未声明 Data Bridge 能力"},
      {"permission not declared", noperm, "data.read", "sales", "", false, false, "DATA_PERMISSION_NOT_DECLARED",
       "应用未声明 data.read 权限"},
      {"dataset not listed, even with an allow", reader, "data.read", "hidden", "", false, false,
       "DATA_PERMISSION_NOT_DECLARED", "应用未声明该共享数据集"},
      {"action not listed", star, "data.action", "", "totals", false, false, "DATA_PERMISSION_NOT_DECLARED",
       "应用未声明该共享 Action"},
      {"local read without local", reader, "data.read", "", "", false, false, "DATA_PERMISSION_NOT_DECLARED",
       "应用未声明 local DB 能力"},
      {"local read with local, data declares all", plain, "data.read", "", "", true, false, "", ""},
      {"schema without ids passes", reader, "data.schema", "", "", true, false, "", ""},
      {"data.* declares everything, no decision", star, "data.schema", "sales", "", false, true, "",
       "需要用户授权"},
      {"no decision on an action", reader, "data.action", "", "totals", false, true, "", "需要用户授权"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = svc_->CheckPermission(c.session, c.permission, c.dataset, c.action);
    EXPECT_EQ(check.allowed, c.allowed);
    EXPECT_EQ(check.needsPrompt, c.prompt);
    EXPECT_EQ(check.errorCode, c.code);
    // An empty reason in the table means the text is not compared. The unreadable manifest relies
    // on this, as do the allowed cases.
    if (!c.reason.empty()) {
      EXPECT_EQ(check.reason, c.reason);
    }
    // For a malformed request the answer does not repeat the permission or ids it was given.
    if (c.code == "DATA_INVALID_REQUEST") {
      EXPECT_EQ(check.permission, "");
      EXPECT_EQ(check.datasetId, "");
      EXPECT_EQ(check.actionId, "");
    }
  }
  // Permission and action id are trimmed before use. The request names just the action, yet the
  // answer carries datasetId "sales", taken from the action's record, so a prompt can say which
  // data is involved.
  auto check = svc_->CheckPermission(reader, " data.action ", "", " totals ");
  EXPECT_EQ(check.sourceStatus, "unsigned");
  auto checkJSON = toJSON(check);
  // The status was compared above, and the wording of the other two source fields is left open by
  // removing them before the exact comparison.
  for (const char* key : {"sourceStatus", "sourceLabel", "sourceWarning"}) checkJSON.erase(key);
  EXPECT_EQ(checkJSON.dump(),
            R"({"allowed":false,"needsPrompt":true,"appId":"reader","appName":"App reader","permission":"data.action",)"
            R"("permissionLabel":"执行共享 Action","datasetId":"sales","actionId":"totals","actionName":"totals",)"
            R"("reason":"需要用户授权"})");

  // requireSharedPermission: prompt, deny, allow-once over deny, another session, close.
  auto required = svc_->requireSharedPermission(reader, "data.read", "sales", "");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().text(), "DATA_PERMISSION_REQUIRED: 需要用户授权");
  // A stored deny turns the prompt into a refusal. It belongs to the app and applies to its other
  // sessions too.
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "sales", "", "deny"));
  EXPECT_EQ(svc_->requireSharedPermission(reader, "data.read", "sales", "").error().text(),
            "DATA_PERMISSION_DENIED: 用户已拒绝该应用访问此数据能力");
  // The mark set here belongs to one session and outranks the stored deny for it. The dataset id
  // is trimmed, so " sales " matches later checks on "sales".
  ASSERT_TRUE(svc_->AllowOnce(reader, "data.read", " sales ", ""));
  // Three passes in a row show that "once" means for the life of the session, not for a single
  // call.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(svc_->requireSharedPermission(reader, "data.read", "sales", ""));
  const std::string second = session("reader");
  // Another session of the same app has no mark and so still meets the stored deny.
  EXPECT_EQ(svc_->CheckPermission(second, "data.read", "sales", "").errorCode, "DATA_PERMISSION_DENIED");
  // An empty decision removes the stored one, which brings back the prompt; it does not count as a
  // deny.
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "sales", "", ""));
  EXPECT_TRUE(svc_->CheckPermission(second, "data.read", "sales", "").needsPrompt);
  // Closing the session drops its mark. The new session of the same app is asked again until it
  // gets a mark of its own.
  svc_->CloseSession(reader);
  const std::string third = session("reader");
  EXPECT_TRUE(svc_->CheckPermission(third, "data.read", "sales", "").needsPrompt);
  ASSERT_TRUE(svc_->AllowOnce(third, "data.read", "sales", ""));
  EXPECT_TRUE(svc_->CheckPermission(third, "data.read", "sales", "").allowed);
  // A stored allow needs no mark.
  ASSERT_TRUE(svc_->SetAppPermission(" reader ", "data.action", "", "totals", " allow "));
  // This session was not marked, so it passes on the stored allow alone.
  EXPECT_TRUE(svc_->requireSharedPermission(second, "data.action", "", "totals"));

  // The bridge switched off wins over everything but the session and the request.
  auto settings = svc_->GetSettings();
  settings.enabled = false;
  ASSERT_TRUE(svc_->SaveSettings(settings));
  // The same session and action were allowed just above, so the switch is the sole cause of this
  // refusal.
  EXPECT_EQ(svc_->requireSharedPermission(second, "data.action", "", "totals").error().text(),
            "DATA_BRIDGE_DISABLED: Data Bridge 未启用");
}

TEST_F(AppQueryTest, GrantOperationsValidateStoreAndList) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  smallDataset("sales");
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "totals", .Name = "Totals", .DatasetID = "sales", .SQL = "SELECT 1"}));
  installApp(bridgeApp("reader", {"data.read"}, {{"datasets", {"sales"}}}));
  const std::string s = session("reader");

  struct Bad {
    DataBridgeAppGrant grant;
    std::string error;
  };
  // Each entry has one bad field, so the error shows which check fired. The kind and the decision
  // are compared with exact case: "Dataset" and "Allow" are refused.
  const Bad bad[] = {
      {{.appId = " ", .resourceKind = "dataset", .resourceId = "x", .permission = "p", .decision = "allow"},
       "appId 不能为空"},
      {{.appId = "a", .resourceKind = "Dataset", .resourceId = "x", .permission = "p", .decision = "allow"},
       "resourceKind 必须是 dataset 或 action"},
      {{.appId = "a", .resourceKind = "dataset", .resourceId = " ", .permission = "p", .decision = "allow"},
       "resourceId 不能为空"},
      {{.appId = "a", .resourceKind = "dataset", .resourceId = "x", .permission = "", .decision = "allow"},
       "permission 不能为空"},
      {{.appId = "a", .resourceKind = "dataset", .resourceId = "x", .permission = "p", .decision = "Allow"},
       "decision 必须是 allow、deny 或空"},
  };
  for (const auto& b : bad) {
    auto r = svc_->SetAppGrant(b.grant);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // A request without ids means the app's local data, which has no shared resource to attach a
  // decision to, so neither a stored decision nor a mark for the session can be set.
  EXPECT_EQ(svc_->SetAppPermission("reader", "data.read", "", "", "allow").error().text(),
            "只支持对共享 dataset/action 保存授权决策");
  EXPECT_EQ(svc_->AllowOnce(s, "data.read", "", "").error().text(), "allow once 只支持共享 dataset/action");
  EXPECT_EQ(svc_->AllowOnce(s, "data.read", "a", "b").error().text(), "datasetId 与 actionId 不能同时存在");
  EXPECT_EQ(svc_->AllowOnce("nope", "data.read", "sales", "").error().text(), "Data Bridge session 无效");
  EXPECT_EQ(systemSQL("SELECT count(*) FROM app_grants"), "0\n");

  // Counted after the refusals, so the difference below covers just the four successful writes,
  // each of which must send one state event.
  const size_t events = sink_.payloads("data-bridge:state").size();
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "sales", "", "deny"));
  // The second decision replaces the first and refreshes its time, so the reader's row ends up
  // with the same time stamp as the two grants added next.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "sales", "", "allow"));
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "removed-app", .resourceKind = "action", .resourceId = "totals",
                                 .permission = "data.action", .decision = "deny"}));
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "removed-app", .resourceKind = "dataset", .resourceId = "gone",
                                 .permission = "data.read", .decision = "allow"}));
  EXPECT_EQ(sink_.payloads("data-bridge:state").size(), events + 4);
  EXPECT_EQ(systemSQL("SELECT decision FROM app_grants WHERE app_id = 'reader'"), "allow\n");
  // The lookup trims its keys. The next line shows that a decision covers one permission: allowing
  // data.read says nothing about data.schema.
  EXPECT_EQ(svc_->permissionForApp(" reader ", "dataset", "sales ", "data.read"), "allow");
  EXPECT_EQ(svc_->permissionForApp("reader", "dataset", "sales", "data.schema"), "");

  auto listed = svc_->ListAppGrants();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 3u);  // one time stamp: by app id
  EXPECT_EQ((*listed)[0].appName, "App reader");
  EXPECT_EQ((*listed)[0].resourceName, "Dataset sales");
  EXPECT_EQ((*listed)[0].sourceStatus, "unsigned");
  // The two rows of the removed app tie in time and app id, so the test does not assume their
  // order and tells them apart by kind. An app that is not installed is shown by its id.
  for (size_t i : {1, 2}) {
    const auto& g = (*listed)[i];
    EXPECT_EQ(g.appName, "removed-app");
    EXPECT_EQ(g.resourceName, g.resourceKind == "action" ? "Totals" : "");  // the dataset "gone" does not exist
  }

  // A blank decision counts as empty and removes the grant. The call after it removes the same
  // grant again and must succeed as well, leaving two of the three rows.
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "removed-app", .resourceKind = "dataset", .resourceId = "gone",
                                 .permission = "data.read", .decision = " "}));
  ASSERT_TRUE(svc_->SetAppGrant({.appId = "removed-app", .resourceKind = "dataset", .resourceId = "gone",
                                 .permission = "data.read", .decision = ""}));
  EXPECT_EQ(systemSQL("SELECT count(*) FROM app_grants"), "2\n");
}

// ---- finds ----

TEST(FindSQLRules, WorkedExampleLimitsAndRefusals) {
  // The column names a query may use. Names cannot be bound as values and go into the SQL text, so
  // a filter or sort on a name outside this list is refused.
  const std::vector<std::string> allowed = {"age", "city", "name", "score"};
  // Conditions come out in key order, age with gte before lt and then city. The value list must
  // follow the same order because each ? is bound by position: 20, 30, "Paris".
  ValueMap where{{"age", ValueMap{{"gte", int64_t{20}}, {"lt", int64_t{30}}}}, {"city", "Paris"}};
  auto sql = buildFindSQL("snapshot", where, 20, 40, {{"age", "desc"}}, allowed);
  ASSERT_TRUE(sql) << sql.error().text();
  EXPECT_EQ(sql->rowQuery,
            R"(SELECT * FROM "snapshot" WHERE "age" >= ? AND "age" < ? AND "city" = ? ORDER BY "age" DESC )"
            R"(LIMIT 20 OFFSET 40)");
  // The count query shares the WHERE text and its values but has no ORDER BY, LIMIT or OFFSET, so
  // it gives the number of all matches, not the size of the page.
  EXPECT_EQ(sql->countQuery, R"(SELECT COUNT(*) FROM "snapshot" WHERE "age" >= ? AND "age" < ? AND "city" = ?)");
  EXPECT_EQ(sql->values, (ValueList{int64_t{20}, int64_t{30}, "Paris"}));

  struct Page {
    int64_t limit, offset;
    std::string tail;
  };
  // A limit outside 1 to 500 becomes 100; 501 is not cut to 500. A negative offset becomes 0.
  for (const auto& p : std::vector<Page>{{0, 0, "LIMIT 100 OFFSET 0"},
                                         {-1, -3, "LIMIT 100 OFFSET 0"},
                                         {501, 7, "LIMIT 100 OFFSET 7"},
                                         {500, 0, "LIMIT 500 OFFSET 0"},
                                         {1, 0, "LIMIT 1 OFFSET 0"}}) {
    // Sort columns are trimmed and directions are read without regard to case. An entry with a
    // blank column is skipped, and an empty direction means ASC.
    auto q = buildFindSQL("t", {}, p.limit, p.offset, {{" age ", " Desc "}, {" ", "desc"}, {"city", ""}}, allowed);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->rowQuery, R"(SELECT * FROM "t" ORDER BY "age" DESC, "city" ASC )" + p.tail);
    EXPECT_EQ(q->countQuery, R"(SELECT COUNT(*) FROM "t")");
  }

  struct Clause {
    std::string name;
    ValueMap where;
    std::string sql;  // or the error
    ValueList values;
  };
  // Equality with null becomes IS NULL, but "gt" null binds a null, and such a comparison matches
  // no row. An empty list, or "in" with something other than a list, becomes 1 = 0, which also
  // matches nothing. For contains, the value is turned into text between % signs: 12 gives %12%.
  // Operators are trimmed and ignore case, while filter columns must match exactly: "age " and
  // "Age" are refused, although sort columns are trimmed.
  const std::vector<Clause> clauses = {
      {"null", {{"age", nullptr}}, R"("age" IS NULL)", {}},
      {"eq null", {{"age", ValueMap{{"eq", nullptr}}}}, R"("age" IS NULL)", {}},
      {"ne null", {{"age", ValueMap{{"ne", nullptr}}}}, R"("age" IS NOT NULL)", {}},
      {"ne", {{"age", ValueMap{{"ne", int64_t{3}}}}}, R"("age" != ?)", {int64_t{3}}},
      {"gt null binds null", {{"age", ValueMap{{"gt", nullptr}}}}, R"("age" > ?)", {nullptr}},
      {"lte", {{"age", ValueMap{{"lte", 2.5}}}}, R"("age" <= ?)", {2.5}},
      {"list", {{"city", ValueList{"a", "b"}}}, R"("city" IN (?, ?))", {"a", "b"}},
      {"empty list", {{"city", ValueList{}}}, "1 = 0", {}},
      {"in non-list", {{"city", ValueMap{{"in", "a"}}}}, "1 = 0", {}},
      {"In capital", {{"city", ValueMap{{" In ", ValueList{"x"}}}}}, R"("city" IN (?))", {"x"}},
      {"LIKE capital", {{"name", ValueMap{{"LIKE", "A%"}}}}, R"(CAST("name" AS TEXT) LIKE ?)", {"A%"}},
      {"contains number", {{"score", ValueMap{{"contains", int64_t{12}}}}}, R"(CAST("score" AS TEXT) LIKE ?)",
       {"%12%"}},
      {"like bool", {{"score", ValueMap{{"like", true}}}}, R"(CAST("score" AS TEXT) LIKE ?)", {"true"}},
      {"empty operators", {{"age", ValueMap{}}}, "", {}},
      {"between", {{"age", ValueMap{{"between", ValueList{1, 2}}}}}, "不支持的筛选操作: between", {}},
      {"trailing blank", {{"age ", int64_t{1}}}, "不允许的筛选字段: age ", {}},
      {"injection", {{"age\" OR 1=1 --", int64_t{1}}}, "不允许的筛选字段: age\" OR 1=1 --", {}},
      {"case counts", {{"Age", int64_t{1}}}, "不允许的筛选字段: Age", {}},
  };
  for (const auto& c : clauses) {
    SCOPED_TRACE(c.name);
    auto r = buildWhereClause(c.where, allowed);
    // The expected errors start with this character and the SQL texts do not, so one field can
    // hold either. A new error that begins differently would be taken for SQL.
    if (c.sql.find("不") == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.sql);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->sql, c.sql);
      EXPECT_EQ(r->values, c.values);
    }
  }
  EXPECT_EQ(buildOrderClause({{"nope", ""}}, allowed).error().text(), "不允许的排序字段: nope");

  // Action parameters: each placeholder bound in order, missing ones null, listed ones needed.
  auto b = bindNamedActionParams("SELECT :x, :y, :x", {}, {{"x", int64_t{1}}});
  ASSERT_TRUE(b);
  // A name used twice takes two marks, so its value is listed twice: x, y, x with x = 1 and y
  // missing gives 1, null, 1.
  EXPECT_EQ(b->sql, "SELECT ?, ?, ?");
  EXPECT_EQ(b->values, (ValueList{int64_t{1}, nullptr, int64_t{1}}));
  // A declared parameter that is missing is an error, while one given as an explicit null is
  // accepted, as the next line shows. An undeclared missing one, like y above, is bound as null.
  EXPECT_EQ(bindNamedActionParams("SELECT :x", {"x"}, {}).error().text(), "缺少 Action 参数: x");
  EXPECT_TRUE(bindNamedActionParams("SELECT :x", {"x"}, {{"x", nullptr}}));
}

// Adds the storage type as a parameter, so one test body runs on a DuckDB file and on a SQLite
// file and both engines must give the same results.
class FindEngines : public AppQueryTest, public ::testing::WithParamInterface<std::string> {};

// Runs finds and actions through the whole path from session to engine, then compares the log with
// the calls made. The order of the calls matters, since the expected log lists them by rowid.
TEST_P(FindEngines, FindsRunsAndTheirLogRows) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  const std::string storage = GetParam();
  const SystemTime t = SystemTime(std::chrono::seconds(1700000000));
  // The rows serve the filters below: a name containing % and a missing time. Times go in as RFC
  // 3339 text and must come back in the same form from both engines.
  makeDataset("people", storage, {{"id", "BIGINT"}, {"name", "VARCHAR"}, {"seen", "TIMESTAMP"}},
              {{int64_t{1}, "50% off", FormatRFC3339UTC(t)},
               {int64_t{2}, "Bob", nullptr},
               {int64_t{3}, "Carl", FormatRFC3339UTC(t + std::chrono::hours(1))}});
  // A dataset whose table is gone from its file.
  auto broken = makeDataset("broken", storage, {{"id", "BIGINT"}}, {{int64_t{1}}});
  // The placeholder occurs twice but is declared once, so a run binds a single given value in two
  // places.
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "by-id", .DatasetID = "people",
                                .SQL = "SELECT id, name FROM snapshot WHERE id >= :min OR id = :min ORDER BY id",
                                .Params = {"min"}}));
  // The SQL uses v and w, but just w is declared. A run may therefore omit v, but must name w,
  // even if as null.
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "nulls", .DatasetID = "people",
                                .SQL = "SELECT count(*) AS n FROM snapshot WHERE :v IS NULL AND :w IS NULL",
                                .Params = {"w"}}));
  // Saving checks the text of the SQL and not whether its tables exist, so this is accepted and
  // fails when it runs.
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "missing-table", .DatasetID = "people", .SQL = "SELECT * FROM nope"}));
  installApp(bridgeApp("reader", {"data.read", "data.schema", "data.action"},
                       {{"datasets", {"people", "broken"}}, {"actions", {"by-id", "nulls", "missing-table"}}}));
  for (const char* ds : {"people", "broken"}) {
    ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", ds, "", "allow"));
  }
  for (const char* a : {"by-id", "nulls", "missing-table"}) {
    ASSERT_TRUE(svc_->SetAppPermission("reader", "data.action", "", a, "allow"));
  }
  const std::string s = session("reader");

  // The explicit sort fixes the row order; without it neither engine promises one and the exact
  // JSON comparison could fail.
  auto all = svc_->DatasetFind(s, "people", {.Sort = {{"id", ""}}});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->Count, 3);
  EXPECT_EQ(toJSON(*all).dump(),
            R"({"ok":true,"rows":[{"id":1,"name":"50% off","seen":"2023-11-14T22:13:20Z"},)"
            R"({"id":2,"name":"Bob","seen":null},{"id":3,"name":"Carl","seen":"2023-11-14T23:13:20Z"}])"
            R"(,"count":3})");
  // The filter becomes the pattern %%%, which matches "Bob" and "Carl" too, hence 3 and not 1. The
  // odd limit and offset give the defaults in the query but appear in the log as they were sent.
  auto pct = svc_->DatasetFind(s, "people", {.Where = {{"name", ValueMap{{"contains", "%"}}}}, .Limit = -1, .Offset = -3});
  ASSERT_TRUE(pct) << pct.error().text();
  EXPECT_EQ(pct->Count, 3);  // "%" keeps its pattern meaning
  auto none = svc_->DatasetFind(s, "people", {.Where = {{"id", ValueMap{{"gt", nullptr}}}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count, 0);
  auto nulls = svc_->DatasetFind(s, "people", {.Where = {{"seen", nullptr}}});
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Count, 1);
  // The table still exists here, so this find succeeds and accounts for the fifth log row, with
  // one row counted.
  auto missing = svc_->DatasetFind(s, "broken", {});
  ASSERT_TRUE(svc_->Schema(s, "people").has_value() == false);  // data.schema has no grant: a prompt
  // Drop the broken dataset's table behind the bridge's back.
  {
    // The block ends the test's own handle on the file before the next find uses it.
    auto db = svc_->openDatasetDB(broken);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP TABLE snapshot"));
  }
  auto failedFind = svc_->DatasetFind(s, "broken", {.Limit = 7});
  ASSERT_FALSE(failedFind);
  // The engine's message is passed to the caller, so it names the missing table.
  EXPECT_NE(failedFind.error().text().find("snapshot"), std::string::npos) << failedFind.error().text();
  EXPECT_EQ(svc_->DatasetFind(s, "people", {.Where = {{"nope", 1}}}).error().text(), "不允许的筛选字段: nope");

  auto run = svc_->ActionRun(s, "by-id", {.Params = {{"min", int64_t{2}}}});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(toJSON(*run).dump(), R"({"ok":true,"rows":[{"id":2,"name":"Bob"},{"id":3,"name":"Carl"}],"count":2})");
  EXPECT_EQ(svc_->ActionRun(s, "by-id", {}).error().text(), "缺少 Action 参数: min");
  // w given as null and v not declared: both bind NULL.
  auto nullRun = svc_->ActionRun(s, "nulls", {.Params = {{"w", nullptr}}});
  ASSERT_TRUE(nullRun) << nullRun.error().text();
  EXPECT_EQ(toJSON(*nullRun).dump(), R"({"ok":true,"rows":[{"n":3}],"count":1})");
  auto failedRun = svc_->ActionRun(s, "missing-table", {});
  ASSERT_FALSE(failedRun);
  EXPECT_NE(failedRun.error().text().find("nope"), std::string::npos) << failedRun.error().text();

  // Refusals before the query write nothing.
  EXPECT_EQ(svc_->DatasetFind("", "people", {}).error().text(), "DATA_SESSION_INVALID: Data Bridge session 不能为空");
  EXPECT_EQ(svc_->ActionRun(s, "nope", {}).error().text(), "DATA_RESOURCE_NOT_FOUND: DATA_RESOURCE_NOT_FOUND: 未找到对应 Action");

  // Ten rows for the calls that got past the permission check and, for actions, the parameter
  // check. The refused filter field is logged as a failed find, but the missing action parameter,
  // the blank session, the unknown action and the schema call without a grant leave no row.
  EXPECT_EQ(systemSQL("SELECT query_type, success, row_count, coalesce(detail, '-'), coalesce(action_id, '-'), "
                      "error IS NOT NULL FROM query_logs ORDER BY rowid"),
            "dataset.find|1|3|limit=0 offset=0|-|0\n"
            "dataset.find|1|3|limit=-1 offset=-3|-|0\n"
            "dataset.find|1|0|limit=0 offset=0|-|0\n"
            "dataset.find|1|1|limit=0 offset=0|-|0\n"
            "dataset.find|1|1|limit=0 offset=0|-|0\n"
            "dataset.find|0|0|limit=7 offset=0|-|1\n"
            "dataset.find|0|0|limit=0 offset=0|-|1\n"
            "action.run|1|2|-|by-id|0\n"
            "action.run|1|1|-|nulls|0\n"
            "action.run|0|0|-|missing-table|1\n");
  (void)missing;
}

// The instantiation covers the whole suite, so the FindEngines tests defined further down also run
// once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, FindEngines, ::testing::Values("duckdb", "sqlite"));

// ---- bounds of action runs ----

TEST_P(FindEngines, RunsAreOneReadOnlyQueryWithinTimeAndSize) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  const std::string storage = GetParam();
  std::vector<ValueList> rows;
  // A thousand rows make joins costly without much data: three copies joined give 10^9 rows and
  // four give 10^12, far beyond the row and time limits set below.
  for (int64_t i = 0; i < 1000; ++i) rows.push_back({i});
  makeDataset("big", storage, {{"id", "BIGINT"}}, rows);
  const std::string secretFile = base_.Sub("secret.txt");
  // A text that cannot occur by chance, so finding it in an error or in the log would prove that
  // the file had been read.
  quarnel::testing::WriteFileOrDie(secretFile, "the-secret-text-7731");
  const std::string attached = base_.Sub("attached.db");
  struct Saved {
    const char* id;
    const char* sql;
  };
  // The first three texts pass the save checks because they are single SELECT queries. The planted
  // ones are saved as harmless queries first, so that their rows, ids and grants exist when the
  // text is swapped.
  const Saved saved[] = {
      {"read-file", "SELECT * FROM read_text(:p)"},
      {"rows", "SELECT a.id FROM snapshot a, snapshot b, snapshot c"},
      {"slow", "SELECT count(*) AS n FROM snapshot a, snapshot b, snapshot c, snapshot d"},
      {"planted-two", "SELECT 1"},
      {"planted-delete", "SELECT 2"},
      {"planted-attach", "SELECT 3"},
      {"planted-update", "SELECT 4"},
      {"planted-insert", "SELECT 5"},
      {"planted-create", "SELECT 6"},
  };
  std::vector<std::string> ids;
  for (const auto& a : saved) {
    auto r = svc_->SaveAction({.ActionID = a.id, .DatasetID = "big", .SQL = a.sql});
    ASSERT_TRUE(r) << a.id << ": " << r.error().text();
    ids.push_back(a.id);
  }
  // Texts the save would refuse, planted straight into system.db.
  EXPECT_EQ(svc_->SaveAction({.ActionID = "x", .DatasetID = "big", .SQL = "SELECT 1; DROP TABLE snapshot"})
                .error().text(),
            "Action SQL 仅允许单条查询语句");
  // Writing to system.db directly skips the checks made on saving, so a run must judge the stored
  // text again or have the engine refuse it.
  systemSQL("UPDATE actions SET sql_text = 'SELECT 1; DROP TABLE snapshot' WHERE action_id = 'planted-two'");
  systemSQL("UPDATE actions SET sql_text = 'DELETE FROM snapshot' WHERE action_id = 'planted-delete'");
  systemSQL("UPDATE actions SET sql_text = 'ATTACH DATABASE ''" + attached + "'' AS other' WHERE action_id = "
            "'planted-attach'");
  systemSQL("UPDATE actions SET sql_text = 'UPDATE snapshot SET id = -1' WHERE action_id = 'planted-update'");
  systemSQL("UPDATE actions SET sql_text = 'INSERT INTO snapshot VALUES (5000)' WHERE action_id = 'planted-insert'");
  systemSQL("UPDATE actions SET sql_text = 'CREATE TABLE copied AS SELECT * FROM snapshot' WHERE action_id = "
            "'planted-create'");
  installApp(bridgeApp("reader", {"data.read", "data.action"}, {{"datasets", {"big"}}, {"actions", ids}}));
  for (const auto& id : ids) ASSERT_TRUE(svc_->SetAppPermission("reader", "data.action", "", id, "allow"));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "big", "", "allow"));

  // The low limits are set after the setup, and the session is started on the new service. The
  // stored grants still apply, since they are read from disk.
  reopen({.actionTimeout = 1s, .actionMaxRows = 1500});
  const std::string s = session("reader");
  struct Case {
    const char* id;
    ValueMap params;
    std::string error;  // exact, or empty for any engine error
  };
  // The planted writes are refused under both engines but not with the same text: DuckDB runs give
  // the fixed message, while for SQLite the empty entry accepts whatever error comes. The two
  // statements joined by a semicolon get the same message in both.
  const Case cases[] = {
      {"read-file", {{"p", secretFile}}, ""},
      {"rows", {}, "Action 结果超过上限"},
      {"slow", {}, "Action 执行超时"},
      {"planted-two", {}, "Action SQL 仅允许单条查询语句"},
      {"planted-delete", {}, storage == "duckdb" ? "Action SQL 只允许 SELECT / WITH 查询" : ""},
      {"planted-attach", {}, storage == "duckdb" ? "Action SQL 只允许 SELECT / WITH 查询" : ""},
      {"planted-update", {}, storage == "duckdb" ? "Action SQL 只允许 SELECT / WITH 查询" : ""},
      {"planted-insert", {}, storage == "duckdb" ? "Action SQL 只允许 SELECT / WITH 查询" : ""},
      {"planted-create", {}, storage == "duckdb" ? "Action SQL 只允许 SELECT / WITH 查询" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = svc_->ActionRun(s, c.id, {.Params = c.params});
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(r.error().text().find("the-secret-text"), std::string::npos);
  }
  // Opening a database by ATTACH would create the file, so its absence shows that the statement
  // did not take effect.
  EXPECT_FALSE(fs::exists(attached));
  auto left = svc_->DatasetFind(s, "big", {.Limit = 1});
  ASSERT_TRUE(left) << left.error().text();
  // Count is the number of matching rows even with a limit of 1. Still 1000 means that neither the
  // planted delete nor the insert changed the table.
  EXPECT_EQ(left->Count, 1000);
  // These failures are logged even when the SQL was refused before it ran, since the permission
  // check had already passed.
  EXPECT_EQ(systemSQL("SELECT action_id, success FROM query_logs WHERE query_type = 'action.run' ORDER BY rowid"),
            "read-file|0\nrows|0\nslow|0\nplanted-two|0\nplanted-delete|0\nplanted-attach|0\nplanted-update|0\n"
            "planted-insert|0\nplanted-create|0\n");
  EXPECT_EQ(systemSQL("SELECT count(*) FROM query_logs WHERE error LIKE '%the-secret-text%'"), "0\n");

  // The byte cap too.
  reopen({.actionMaxBytes = 100});
  // The options are built anew, so the earlier time and row limits no longer apply and the result
  // is stopped by its size in bytes. Both caps give the same message.
  auto big = svc_->ActionRun(session("reader"), "rows", {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Action 结果超过上限");
}

// Runs at once from several threads: each lookup gets the row of its own value (the
// statements kept per connection carry no value over), and each slow run is cut at its own
// deadline while the lookups around it go on.
TEST_P(FindEngines, ManyRunsAtOnceGetTheirOwnRowsOrTheirDeadline) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  const std::string storage = GetParam();
  std::vector<ValueList> rows;
  // The name is derived from the id, so a row mixed up between two runs shows as a mismatch
  // between its columns.
  for (int64_t i = 0; i < 1000; ++i) rows.push_back({i, "n" + std::to_string(i)});
  makeDataset("big", storage, {{"id", "BIGINT"}, {"name", "VARCHAR"}}, rows);
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "one", .DatasetID = "big", .SQL = "SELECT * FROM snapshot WHERE id = :id"}));
  ASSERT_TRUE(svc_->SaveAction(
      {.ActionID = "slow", .DatasetID = "big", .SQL = "SELECT count(*) AS n FROM snapshot a, snapshot b, snapshot c, snapshot d"}));
  installApp(bridgeApp("reader", {"data.action"}, {{"actions", {"one", "slow"}}}));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.action", "", "one", "allow"));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.action", "", "slow", "allow"));
  // The deadline is long enough for a lookup to finish among the slow runs, while a join of 10^12
  // rows cannot finish in it.
  reopen({.actionTimeout = 3s});
  const std::string s = session("reader");

  constexpr int kThreads = 8;
  constexpr int kLookups = 20;
  // Each thread writes to its own slot, so no lock is needed. The slots are read after the threads
  // have ended.
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this block ends, so the checks and the log query below see finished
    // runs.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run; the rest is shared by reference and outlives them.
      threads.emplace_back([&, t] {
        auto fail = [&](const std::string& what) {
          // The first failure is kept, because later ones in the same thread may just follow from
          // it.
          if (failures[t].empty()) failures[t] = what;
        };
        for (int i = 0; i < kLookups; ++i) {
          // The slow run comes at a different place in each thread.
          if (i == t) {
            auto slow = svc_->ActionRun(s, "slow", {});
            if (slow || slow.error().text() != "Action 执行超时") {
              fail("slow: " + (slow ? std::string("finished") : slow.error().text()));
            }
          }
          // The step values make the 160 ids differ across all threads and rounds, so a row
          // belonging to another run cannot pass unnoticed. For t = 7 and i = 19 the sum is 917 +
          // 323 = 1240, giving id 240.
          const int64_t id = (t * 131 + i * 17) % 1000;
          auto r = svc_->ActionRun(s, "one", {.Params = {{"id", id}}});
          if (!r) {
            fail("lookup: " + r.error().text());
          } else if (r->Count != 1 || r->Rows[0].at("id") != Value(id) ||
                     r->Rows[0].at("name") != Value("n" + std::to_string(id))) {
            fail("lookup " + std::to_string(id) + ": " + valueToJSON(Value(ValueList(r->Rows.begin(), r->Rows.end()))).dump());
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // 8 threads with 20 lookups make 160 successes, and one slow run per thread makes 8 failures.
  // Missing or doubled log rows under load would change these counts.
  EXPECT_EQ(systemSQL("SELECT action_id, success, count(*) FROM query_logs WHERE query_type = 'action.run' "
                      "GROUP BY action_id, success ORDER BY action_id"),
            "one|1|160\nslow|0|8\n");
}

// ---- an app's find and run compared with an independent reader ----

TEST_F(AppQueryTest, WorkedExampleMatchesTheIndependentReaderAndIsLogged) {
  REQUIRE_COMPONENT(missingDuckReader());
  const char* cities[] = {"Paris", "Rome", "Oslo"};
  std::vector<ValueList> rows;
  // Since 90 is a multiple of 3, the city follows from the age: Paris has the ages divisible by 3.
  // The 10000 rows hold 111 full rounds of ages and ten more rows with ages 0 to 9.
  for (int64_t i = 0; i < 10000; ++i) rows.push_back({i, i % 90, cities[i % 3], 0.5 * static_cast<double>(i)});
  auto d = makeDataset("people", "duckdb", {{"id", "BIGINT"}, {"age", "BIGINT"}, {"city", "VARCHAR"}, {"score", "DOUBLE"}},
                       rows);
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "by-city", .DatasetID = "people",
                                .SQL = "SELECT city, count(*) AS n FROM snapshot WHERE age >= :a GROUP BY city ORDER BY city",
                                .Params = {"a"}}));
  installApp(bridgeApp("reader", {"data.read", "data.action"}, {{"datasets", {"people"}}, {"actions", {"by-city"}}}));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "people", "", "allow"));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.action", "", "by-city", "allow"));
  const std::string s = session("reader");

  DataBridgeFindRequest req;
  // Paris with ages 20 to 29 leaves 21, 24 and 27, each on 111 rows, so 333 rows match. The page
  // skips 40 and takes 20, all of age 27, starting at id 27 + 40 * 90 = 3627.
  req.Where = {{"age", ValueMap{{"gte", int64_t{20}}, {"lt", int64_t{30}}}}, {"city", "Paris"}};
  // Many rows share an age, so the id is needed as a second key. Without it the engine could
  // choose different rows for the page than the reader does.
  req.Sort = {{"age", "desc"}, {"id", "asc"}};
  req.Limit = 20;
  req.Offset = 40;
  auto found = svc_->DatasetFind(s, "people", req);
  ASSERT_TRUE(found) << found.error().text();
  auto ran = svc_->ActionRun(s, "by-city", {.Params = {{"a", int64_t{45}}}});
  ASSERT_TRUE(ran) << ran.error().text();

  // Numbers as text on both sides: the reader gives BIGINT as text.
  auto flat = [](json rows) {
    for (auto& row : rows) {
      for (auto& [k, v] : row.items()) {
        if (v.is_number()) v = v.dump();
      }
    }
    return rows;
  };
  json mine = json::array();
  // The rows pass through their JSON text and are parsed again, so they take the same form as the
  // reader's rows, which also arrive as text.
  for (const auto& r : found->Rows) mine.push_back(json::parse(valueToJSON(Value(r)).dump()));
  const json values = {20, 30, "Paris"};
  // The SQL is written out by hand instead of being taken from buildFindSQL, so a mistake in the
  // builder shows as a difference.
  const json theirs = duckRows(d.DatabasePath,
                               R"(SELECT * FROM "snapshot" WHERE "age" >= ? AND "age" < ? AND "city" = ? )"
                               R"(ORDER BY "age" DESC, "id" ASC LIMIT 20 OFFSET 40)",
                               values);
  EXPECT_EQ(found->Rows.size(), 20u);
  EXPECT_EQ(flat(mine), flat(theirs));
  const json count = duckRows(d.DatabasePath,
                              R"(SELECT COUNT(*) AS n FROM "snapshot" WHERE "age" >= ? AND "age" < ? AND "city" = ?)",
                              values);
  ASSERT_EQ(count.size(), 1u);
  // The reader returns the count as text, so the bridge's number is turned into text for the
  // comparison.
  EXPECT_EQ(std::to_string(found->Count), count[0]["n"].get<std::string>());

  json runMine = json::array();
  for (const auto& r : ran->Rows) runMine.push_back(json::parse(valueToJSON(Value(r)).dump()));
  const json runTheirs =
      duckRows(d.DatabasePath, "SELECT city, count(*) AS n FROM snapshot WHERE age >= ? GROUP BY city ORDER BY city", {45});
  // Ages from 45 up include all three cities, each with 15 ages on 111 rows, so there are three
  // groups of 1665.
  EXPECT_EQ(ran->Count, 3);
  EXPECT_EQ(flat(runMine), flat(runTheirs));

  // For the find, row_count is the total number of matches and not the 20 rows returned. Sorting
  // by query type puts the action row first.
  EXPECT_EQ(systemSQL("SELECT query_type, app_id, coalesce(dataset_id, '-'), coalesce(action_id, '-'), success, "
                      "row_count FROM query_logs ORDER BY query_type"),
            "action.run|reader|people|by-city|1|3\n"
            "dataset.find|reader|people|-|1|" + std::to_string(found->Count) + "\n");
}

// ---- the query log ----

TEST_F(AppQueryTest, QueryLogListsNewestFirstWithNamesAndStoresBlanksAsNull) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  smallDataset("sales");
  smallDataset("gone");
  ASSERT_TRUE(svc_->SaveAction({.ActionID = "totals", .Name = "Totals", .DatasetID = "sales", .SQL = "SELECT 1"}));
  installApp(bridgeApp("reader", {"data.read"}, {{"datasets", {"sales"}}}));
  // 600 entries are more than the largest list of 500, so the limit has an effect. The remainders
  // vary app, dataset and outcome so that the three newest entries cover different name lookups.
  for (int i = 0; i < 600; ++i) {
    // A second between entries gives each its own time, which makes "newest first" a definite
    // order.
    clock_.Advance(1s);
    DataBridgeQueryLogEntry e;
    e.appId = i % 2 == 0 ? "reader" : "removed-app";
    e.datasetId = i % 3 == 0 ? "gone" : "sales";
    e.actionId = i == 599 ? "totals" : " ";
    e.queryType = "dataset.find";
    e.success = i % 5 != 0;
    e.error = " ";
    e.detail = "";
    e.rowCount = i;
    svc_->logQuery(e);
  }
  // Deleting the dataset must leave its log rows in place, as the count of 600 after it shows.
  ASSERT_TRUE(svc_->DeleteDataset("gone"));
  EXPECT_EQ(systemSQL("SELECT count(*), count(error), count(detail), count(action_id) FROM query_logs"),
            "600|0|0|1\n");
  // As for finds, a limit outside 1 to 500 falls back to 100 instead of being cut to the nearest
  // bound.
  for (int64_t limit : {0, -1, 501}) {
    auto listed = svc_->ListQueryLogs(limit);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 100u) << limit;
  }
  auto listed = svc_->ListQueryLogs(500);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 500u);
  const auto& newest = (*listed)[0];
  // For i = 599 the app is the removed one, since 599 is odd, and the dataset is "sales", since
  // 599 leaves 2 when divided by 3. This is also the one entry with an action.
  EXPECT_EQ(newest.rowCount, 599);
  // The log leaves the name of an unknown app empty, unlike the grant list, which shows the id in
  // its place.
  EXPECT_EQ(newest.appName, "");  // removed-app is not installed
  EXPECT_EQ(newest.datasetName, "Dataset sales");
  EXPECT_EQ(newest.actionName, "Totals");
  EXPECT_TRUE(newest.logId.starts_with("query-"));
  const auto& second = (*listed)[1];  // i = 598
  EXPECT_EQ(second.appName, "App reader");
  const auto& third = (*listed)[2];  // i = 597: the dataset "gone", deleted
  EXPECT_EQ(third.datasetId, "gone");
  EXPECT_EQ(third.datasetName, "");
  // Empty names, the error, the detail and the action id are left out of the JSON, while numbers
  // stay even when zero, like durationMs.
  EXPECT_EQ(toJSON(third).dump(), R"({"logId":")" + third.logId + R"(","time":")" + third.time +
                                       R"(","appId":"removed-app","datasetId":"gone","queryType":"dataset.find",)"
                                       R"("success":true,"durationMs":0,"rowCount":597})");
  auto empty = svc_->ListQueryLogs(5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 5u);
}

TEST_F(AppQueryTest, SchemaFromTheRecordOrTheFileLoggedWithItsColumnCount) {
  REQUIRE_COMPONENT(missingSqliteCLI());
  makeDataset("stored", "duckdb", {{"id", "BIGINT"}, {"city", "VARCHAR"}}, {{int64_t{1}, "Paris"}});
  // This record has no columns stored, so its schema has to come from the SQLite file, which keeps
  // the declared type BIGINT.
  makeDataset("unstored", "sqlite", {{"id", "BIGINT"}}, {{int64_t{1}}}, /*storeSchema=*/false);
  installApp(bridgeApp("reader", {"data.schema"}, {{"datasets", {"stored", "unstored"}}}));
  const std::string s = session("reader");
  // The refused call is made before the marks are set and leaves no row in the log checked at the
  // end.
  EXPECT_EQ(svc_->Schema(s, "stored").error().text(), "DATA_PERMISSION_REQUIRED: 需要用户授权");
  ASSERT_TRUE(svc_->AllowOnce(s, "data.schema", "stored", ""));
  ASSERT_TRUE(svc_->AllowOnce(s, "data.schema", "unstored", ""));
  auto stored = svc_->Schema(s, " stored ");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(toJSON(*stored).dump(),
            R"({"datasetId":"stored","columns":[{"name":"id","type":"BIGINT"},{"name":"city","type":"VARCHAR"}]})");
  auto fromFile = svc_->Schema(s, "unstored");
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_EQ(fromFile->Columns, (std::vector<DataBridgeColumn>{{"id", "BIGINT"}}));
  // For schema calls row_count holds the number of columns: 2 for the stored schema and 1 for the
  // one read from the file.
  EXPECT_EQ(systemSQL("SELECT query_type, dataset_id, success, duration_ms, row_count, detail IS NULL FROM query_logs "
                      "ORDER BY rowid"),
            "dataset.schema|stored|1|0|2|1\ndataset.schema|unstored|1|0|1|1\n");
}

}  // namespace
}  // namespace quarnel::data_bridge

// ---- the apps' manifests between calls ----

namespace quarnel::data_bridge {
namespace {

// The bridge keeps an app's manifest between calls only while app.json keeps its identity:
// a manifest rewritten in place (new size and time) or replaced by another file of the same
// size and time (new inode) takes effect at the app's next call.
TEST_F(AppQueryTest, AManifestChangedOnDiskTakesEffectAtTheNextCall) {
  // The two dataset names have the same length, so swapping one for the other in the manifest
  // keeps the file size unchanged.
  smallDataset("shared");
  smallDataset("sharex");
  const std::string manifest = base_.Sub("apps/reader/app.json");
  auto writeApp = [&](const std::string& dataset) {
    installApp(bridgeApp("reader", {"data.read"}, {{"datasets", {dataset}}}));
  };
  // Times well in the past, so that the bridge may keep what it read.
  auto age = [&](const char* when) { ASSERT_TRUE(RunShell("touch -d '" + std::string(when) + "' " + shellQuote(manifest)).ok()); };
  writeApp("shared");
  age("2 hours ago");
  // Both datasets get a stored allow, so what changes between the calls below is the manifest's
  // declaration alone.
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "shared", "", "allow"));
  ASSERT_TRUE(svc_->SetAppPermission("reader", "data.read", "sharex", "", "allow"));
  const std::string s = session("reader");
  // The second find can use the manifest kept from the first, so both the fresh and the kept
  // reading are exercised.
  for (int i = 0; i < 2; ++i) {
    auto found = svc_->DatasetFind(s, "shared", {.Limit = 10});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Count, 2);
  }

  // Rewritten in place: another dataset declared instead.
  writeApp("elsewhere");
  // Sets a time other than the first manifest's, so the rewrite shows in the file time as well as
  // in the size.
  age("1 hour ago");
  auto refused = svc_->DatasetFind(s, "shared", {.Limit = 10});
  ASSERT_FALSE(refused);
  EXPECT_EQ(dataBridgeErrorMessage(refused.error()), "应用未声明该共享数据集");

  // Back to "shared", then replaced by a file of the same size and time that declares
  // "sharex" instead: only the inode differs.
  writeApp("shared");
  age("1 hour ago");
  // This find makes the bridge read the current manifest. Without it the swap below would not be
  // tested against a kept copy.
  ASSERT_TRUE(svc_->DatasetFind(s, "shared", {.Limit = 10}));
  const std::string before = manifest + ".old";
  // Copying with -p keeps the modification time, so the copy can serve as the reference for touch
  // and for the two checks after the swap.
  ASSERT_TRUE(RunShell("cp -p " + shellQuote(manifest) + " " + shellQuote(before)).ok());
  // The new text goes to a separate file that is renamed over the manifest. Editing in place would
  // keep the inode, the very thing that has to change here. The time is copied before the rename,
  // so the manifest does not appear with a newer one.
  ASSERT_TRUE(RunShell("sed 's/\"shared\"/\"sharex\"/' " + shellQuote(before) + " > " + shellQuote(manifest + ".new") +
                       " && touch -r " + shellQuote(before) + " " + shellQuote(manifest + ".new") + " && mv " +
                       shellQuote(manifest + ".new") + " " + shellQuote(manifest))
                  .ok());
  // These two checks guard the setup: if size or time differed, the refusal below could pass
  // without the inode being looked at.
  ASSERT_EQ(fs::file_size(before), fs::file_size(manifest));
  ASSERT_EQ(fs::last_write_time(before), fs::last_write_time(manifest));
  auto now = svc_->DatasetFind(s, "shared", {.Limit = 10});
  ASSERT_FALSE(now);
  EXPECT_EQ(dataBridgeErrorMessage(now.error()), "应用未声明该共享数据集");
  // Finding "sharex" shows that the new manifest was read and applied, and that the refusal above
  // was not a general failure to load it.
  auto other = svc_->DatasetFind(s, "sharex", {.Limit = 10});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->Count, 2);
}

}  // namespace
}  // namespace quarnel::data_bridge
