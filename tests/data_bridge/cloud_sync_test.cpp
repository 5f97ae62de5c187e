// The MySQL copy: type mapping and names, the schedule arithmetic on a fake clock, and the
// runs of the local bridge database and of an app's database against a real MariaDB server
// (files made with the sqlite3 tool, results read back with the mariadb client).
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "data_bridge/cloud_sync.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/local_find_reference.h"
#include "packages/installed_fixture.h"
#include "testlib/loopback_port.h"
#include "testlib/mariadb_fixture.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;
using packages::testing::AppSpec;
using quarnel::testing::MariaDBFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::SilentListener;
using quarnel::testing::TempDir;
namespace fs = std::filesystem;

// Unwraps the parse result without a check, so pass only literals known to be valid RFC 3339.
SystemTime utc(const std::string& text) { return ParseRFC3339(text).value(); }

// Polls until the condition holds or the deadline passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  // Measured on the real steady clock, not on the fixture's fake clock, which moves only when a
  // test advances it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the deadline, so one that already holds succeeds at once, and
  // the last sleep is followed by one more test before giving up. A slow condition, such as one
  // that runs a query, can overrun the deadline, since time is checked only between calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- mapping and names ----

TEST(CloudSyncMapping, DeclaredTypesMapInRuleOrder) {
  // The order of the rules shows where a name fits two of them: FLOATING POINT holds both FLOA and
  // the INT of POINT, and is expected as BIGINT, so the integer rule has to win. Case and outer
  // blanks do not matter, exact decimals become DOUBLE, and a column declared without a type falls
  // to LONGTEXT like ordinary text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INTEGER", "BIGINT"},          {" tinyint ", "BIGINT"},     {"BIGINT UNSIGNED", "BIGINT"},
      {"FLOATING POINT", "BIGINT"},   {"REAL", "DOUBLE"},          {"float", "DOUBLE"},
      {"DOUBLE PRECISION", "DOUBLE"}, {"DECIMAL(10,2)", "DOUBLE"}, {"NUMERIC", "DOUBLE"},
      {"BOOLEAN", "TINYINT(1)"},      {"BLOB", "LONGBLOB"},        {"VARBINARY", "LONGBLOB"},
      {"TIMESTAMP", "DATETIME"},      {"date", "DATETIME"},        {"VARCHAR(20)", "LONGTEXT"},
      {"CHARACTER", "LONGTEXT"},      {"", "LONGTEXT"},            {"TEXT", "LONGTEXT"},
  };
  for (const auto& [declared, want] : cases) EXPECT_EQ(mapSQLiteTypeToMySQL(declared), want) << declared;
}

TEST(CloudSyncMapping, IdentifiersAndCreateStatement) {
  // Outer blanks are trimmed, and a backtick inside the name is doubled so that it cannot end the
  // quoting.
  EXPECT_EQ(quoteMySQLIdentifier(" a`b "), "`a``b`");
  // Two backticks double to four, and the enclosing pair makes six.
  EXPECT_EQ(quoteMySQLIdentifier("``"), "``````");
  // Key columns in column order; unbounded types in a key are bounded.
  EXPECT_EQ(mysqlCreateTableSQL("t", {{"a", "TEXT", true}, {"b", "BLOB", true}, {"v", "", false}}),
            "CREATE TABLE `t` (`a` VARCHAR(255) NOT NULL, `b` VARBINARY(255) NOT NULL, `v` LONGTEXT NULL, "
            "PRIMARY KEY (`a`, `b`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // With no key column the PRIMARY KEY clause is left out altogether, and the column stays
  // nullable.
  EXPECT_EQ(mysqlCreateTableSQL("x", {{"v", "INT", false}}),
            "CREATE TABLE `x` (`v` BIGINT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

TEST(CloudSyncMapping, SiblingNamesStayWithinSixtyFourCharacters) {
  // A name that fits with its suffix is kept whole.
  EXPECT_EQ(mysqlSiblingTableName("orders", "__copy_0123abcd"), "orders__copy_0123abcd");
  const std::string longName(80, 'x');
  // The suffix takes 15 of the 64 characters, so 49 of the 80 remain. The base name is cut, not
  // the suffix, which is what tells sibling tables apart.
  EXPECT_EQ(mysqlSiblingTableName(longName, "__copy_0123abcd").size(), 64u);
  // Cut by characters, never inside one: 60 three-byte characters keep 49 of them.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "表";
  const std::string cut = mysqlSiblingTableName(wide, "__copy_0123abcd");
  // The limit counts characters: 49 of three bytes plus the 15 of the suffix are 64 characters but
  // 162 bytes. A limit in bytes would cut far too early.
  EXPECT_EQ(cut, wide.substr(0, 49 * 3) + "__copy_0123abcd");
}

TEST(CloudSyncMapping, ZonedTimesBecomeUTCDateTimes) {
  // The offset is subtracted to reach UTC: 08:00 at +08:00 is 00:00, and 08:00 at -01:30 is 09:30.
  // A fraction is written with six digits, so .25 becomes .250000. Text without a zone gives
  // nullopt even when it is a well-formed time, because its UTC value cannot be known.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2024-01-31T08:00:00+08:00", "2024-01-31 00:00:00"},
      {"2024-01-31T08:00:00Z", "2024-01-31 08:00:00"},
      {"2024-01-31T08:00:00.25-01:30", "2024-01-31 09:30:00.250000"},
      {"2024-01-31 08:00:00", std::nullopt},
      {"2024-01-31T08:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mysqlDateTimeText(in), want) << in;
}

// ---- schedules ----

TEST(CloudSyncSchedule, IntervalsAndManual) {
  const SystemTime at = utc("2026-03-02T10:20:00Z");
  DataBridgeCloudSyncConfig c;
  c.mode = "interval";
  // Values under the minimum of 5 minutes are not raised to 5 but replaced by the default of 30,
  // as 0 and 4 show. Values above one day are capped at 1440.
  const std::vector<std::pair<int64_t, Duration>> cases = {
      {60, 60min}, {0, 30min}, {4, 30min}, {5, 5min}, {1440, 1440min}, {5000, 1440min}};
  for (const auto& [minutes, want] : cases) {
    c.intervalMinutes = minutes;
    EXPECT_EQ(nextDataBridgeScheduledDelay(at, c), want) << minutes;
  }
  c.mode = "manual";
  // Zero means that no run is scheduled, not that one is due now.
  EXPECT_EQ(nextDataBridgeScheduledDelay(at, c), Duration::zero());
}

TEST(CloudSyncSchedule, DailyTimesInZones) {
  // Pins the machine's zone, which the Local, blank and unknown-name cases below fall back to;
  // otherwise their result would depend on where the test runs.
  ScopedEnv tz("TZ", "Europe/Berlin");
  DataBridgeCloudSyncConfig c;
  c.mode = "daily";
  c.dailyTime = "02:00";
  struct Case {
    std::string zone, time, now;
    Duration want;
  };
  // A run due exactly now is put off to the next day: 02:00 at 02:00 gives 24 h, never zero, which
  // would read as manual. The delay is real elapsed time between two wall times. On 2026-03-28 at
  // 02:00Z Berlin shows 03:00 (UTC+1), and the next 03:00 there is at UTC+2, that is 01:00Z, 23 h
  // later.
  const std::vector<Case> cases = {
      {"UTC", "02:00", "2026-03-02T02:00:00Z", 24h},
      {"UTC", "02:00", "2026-03-02T01:59:00Z", 1min},
      {"Asia/Shanghai", "02:00", "2026-03-01T17:59:00Z", 1min},  // 01:59 in Shanghai
      {"Asia/Shanghai", "02:00", "2026-03-01T18:00:00Z", 24h},
      // The machine's zone for Local, a blank and an unknown name: 01:59 in Berlin (UTC+1).
      {"Local", "02:00", "2026-03-02T00:59:00Z", 1min},
      {"", "02:00", "2026-03-02T00:59:00Z", 1min},
      {"Mars/Olympus", "02:00", "2026-03-02T00:59:00Z", 1min},
      // Across the spring change the same wall time comes 23 h later, across the autumn one 25 h.
      {"Europe/Berlin", "03:00", "2026-03-28T02:00:00Z", 23h},
      {"Europe/Berlin", "03:00", "2026-10-24T01:00:00Z", 25h},
      // 02:30 does not exist on the spring day: the run comes when the gap ends (03:00 CEST).
      {"Europe/Berlin", "02:30", "2026-03-28T01:30:00Z", 23h + 30min},
  };
  for (const auto& k : cases) {
    c.timezone = k.zone;
    c.dailyTime = k.time;
    EXPECT_EQ(nextDataBridgeScheduledDelay(utc(k.now), c), k.want) << k.zone << " " << k.time << " " << k.now;
  }
  c.timezone = "UTC";
  c.dailyTime = "nonsense";  // 02:00
  EXPECT_EQ(nextDataBridgeScheduledDelay(utc("2026-03-02T01:00:00Z"), c), 1h);
}

// ---- runs against MariaDB ----

std::string missingTools() {
  // Returns the first reason the run tests cannot work here, or an empty string when both the
  // server and the sqlite3 tool are present.
  if (auto why = MariaDBFixture::Unavailable(); !why.empty()) return why;
  if (!RunShell("command -v sqlite3 >/dev/null").ok()) return "sqlite3 is not installed";
  return "";
}

// Returns void because ASSERT_TRUE needs that. A failing script therefore leaves only this helper,
// and the calling test goes on with the failure recorded.
void sqlite3(const std::string& db, const std::string& script) {
  auto r = RunShell("sqlite3 " + testing::shellQuoted(db) + " " + testing::shellQuoted(script));
  ASSERT_TRUE(r.ok()) << r.output;
}

// Gives each test its own database and account on one shared server, plus fresh temporary folders
// and a fake clock. The service is not started in SetUp: a test first prepares its SQLite file and
// options, then calls start(), then usually saves the settings before it runs a copy.
class CloudSyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(missingTools());
    // The server is shared between tests and only borrowed here, so server_ is never deleted, and
    // tests must keep to their own database.
    auto server = MariaDBFixture::Shared();
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
    // The one name serves as database and user, and the password is derived from it. sync() builds
    // the same three values again, so both places have to change together.
    database_ = "cs" + std::to_string(++counter());
    ASSERT_TRUE(server_->CreateAccount(database_, "pw-" + database_));
  }
  void TearDown() override {
    // svc_ is null when a test stopped before start() succeeded. The result is dropped because
    // some tests have already closed the service themselves.
    if (svc_) (void)svc_->Close();
  }
  // GoogleTest builds a new fixture object for each test, so the number has to be static to keep
  // the database names distinct.
  static int& counter() {
    static int n = 0;
    return n;
  }

  // The clock in the passed options is overwritten, so each service runs on the fake clock
  // whatever else a test sets.
  void start(DataBridgeServiceOptions options = {}) {
    options.clock = &clock_;
    auto made = NewDataBridgeService(base_.path(), sealing_, &pm_, &sink_, options);
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }

  std::string bridgeDB() const { return home_.Sub("bridge.sqlite"); }

  // Builds settings that reach the run's own database; port 0 stands for the shared server's port.
  // The mode is manual so that no scheduler starts unless a test asks for one.
  DataBridgeCloudSyncConfig sync(int port = 0) const {
    DataBridgeCloudSyncConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = port != 0 ? port : server_->port();
    c.database = database_;
    c.username = database_;
    c.password = "pw-" + database_;
    c.sslMode = "preferred";
    c.mode = "manual";
    return c;
  }
  DataBridgeSettings form() const {
    DataBridgeSettings s;
    s.enabled = true;
    s.localDbPath = bridgeDB();
    s.sync = sync();
    return s;
  }
  // Rows of a statement as root on the run's database, tab-separated.
  std::string mysql(const std::string& statement) const {
    // Uses EXPECT and an empty result on failure, because a function that returns a value cannot
    // use ASSERT. The caller's own comparison then usually fails as well.
    auto r = server_->Sql("USE `" + database_ + "`; " + statement);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "";
  }
  std::string columns(const std::string& table) const {
    // Gives one line per column: name, type, nullability and key mark. The table name is compared
    // as a string, so it is passed as it is, with a backtick neither doubled nor quoted.
    return mysql("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION");
  }
  json storedStatus() const {
    // Reads what was written to disk rather than asking the service. Settings must have been saved
    // first, because the empty text of an absent file does not parse as JSON; a saved file without
    // a status gives an empty object.
    return json::parse(ReadFileOrEmpty(base_.Sub("data_bridge/settings.json"))).value("syncStatus", json::object());
  }

  TempDir base_;
  TempDir home_;
  // Points HOME at a temporary folder for the length of the test. It uses home_, which therefore
  // has to be declared above it.
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // The expected lastSyncAt texts below are this instant plus whatever a test advances.
  FakeClock clock_{utc("2026-03-02T10:20:00Z")};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  packages::PackageManager pm_{base_.path()};
  RecordingSink sink_;
  // Declared after the clock, package manager and sink, which it is given as plain pointers, so it
  // is destroyed before them. Keep this order.
  std::unique_ptr<DataBridgeService> svc_;
  MariaDBFixture* server_ = nullptr;
  std::string database_;
};

TEST_F(CloudSyncRunTest, CopiesTablesWithMappedTypesKeysAndRows) {
  // The rows probe cells whose kind differs from the declaration: column x has no type and holds a
  // blob, a real and a text. The key of we`ird is declared as (b, a), against column order.
  // AUTOINCREMENT makes SQLite create its own sqlite_sequence table, and the two other sqlite
  // names are ordinary tables that only share the prefix.
  sqlite3(bridgeDB(),
          "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR(20), f FLOATING POINT, b BOOLEAN, ts TIMESTAMP, x, bl BLOB);"
          "INSERT INTO t VALUES (1, 'één', 7, 1, '2024-01-31T08:00:00+08:00', x'6869', x'00ff'), (2, NULL, NULL, 0, "
          "NULL, 2.5, NULL), (3, 'c', 3, NULL, NULL, 'text', '');"
          "CREATE TABLE \"we`ird\"(a TEXT, b INTEGER, \"c`ol\" REAL, PRIMARY KEY (b, a));"
          "INSERT INTO \"we`ird\" VALUES ('k', 1, 1.5), ('k', 2, NULL);"
          "CREATE TABLE empty(z);"
          "CREATE TABLE sqlite1data(n); CREATE TABLE SQLiteStats(n); CREATE TABLE s(id INTEGER PRIMARY KEY "
          "AUTOINCREMENT); INSERT INTO s DEFAULT VALUES;");
  start();
  // A table the copy does not name is never touched.
  mysql("CREATE TABLE keep(n INT); INSERT INTO keep VALUES (42);");
  auto saved = svc_->SaveSettings(form());
  ASSERT_TRUE(saved) << saved.error().text();

  auto status = svc_->RunSyncNow(form());
  ASSERT_TRUE(status) << status.error().text();
  // empty, s, t and we`ird; sqlite_sequence, sqlite1data and SQLiteStats are left out.
  EXPECT_EQ(status->status, "success");
  // The rows are 3 in t, 2 in we`ird, 1 in s and none in empty; an empty table still counts as a
  // table copied.
  EXPECT_EQ(status->message, "已同步 4 张表，共 6 条记录。");
  EXPECT_EQ(status->lastSyncAt, "2026-03-02T10:20:00Z");
  const json stored = storedStatus();
  EXPECT_EQ(stored.value("status", ""), "success");
  EXPECT_EQ(stored.value("message", ""), "已同步 4 张表，共 6 条记录。");
  EXPECT_EQ(stored.value("lastSyncAt", ""), "2026-03-02T10:20:00Z");

  EXPECT_EQ(columns("t"),
            "id\tbigint(20)\tNO\tPRI\nv\tlongtext\tYES\t\nf\tbigint(20)\tYES\t\nb\ttinyint(1)\tYES\t\n"
            "ts\tdatetime\tYES\t\nx\tlongtext\tYES\t\nbl\tlongblob\tYES\t\n");
  // The key columns turn from TEXT into a bounded VARCHAR and become NOT NULL, while c`ol outside
  // the key stays nullable.
  EXPECT_EQ(columns("we`ird"), "a\tvarchar(255)\tNO\tPRI\nb\tbigint(20)\tNO\tPRI\nc`ol\tdouble\tYES\t\n");
  const std::string create = mysql("SHOW CREATE TABLE `we``ird`");
  EXPECT_NE(create.find("PRIMARY KEY (`a`,`b`)"), std::string::npos) << create;
  EXPECT_NE(create.find("ENGINE=InnoDB"), std::string::npos) << create;
  EXPECT_NE(create.find("CHARSET=utf8mb4"), std::string::npos) << create;
  // The zoned time arrives in UTC, the blob x'6869' in the untyped column arrives as the text hi,
  // and the empty value in bl stays distinct from NULL.
  EXPECT_EQ(mysql("SELECT id, v, f, b, ts, x, HEX(bl) FROM t ORDER BY id"),
            "1\téén\t7\t1\t2024-01-31 00:00:00\thi\t00FF\n2\tNULL\tNULL\t0\tNULL\t2.5\tNULL\n"
            "3\tc\t3\tNULL\tNULL\ttext\t\n");
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM `we``ird`"), "2\n");
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM empty"), "0\n");
  EXPECT_EQ(mysql("SELECT n FROM keep"), "42\n");
  // The exact list also proves that no staging table is left behind after a successful run.
  EXPECT_EQ(mysql("SHOW TABLES"), "empty\nkeep\ns\nt\nwe`ird\n");

  // A second run replaces the rows rather than adding to them.
  sqlite3(bridgeDB(), "DELETE FROM t WHERE id = 3;");
  auto again = svc_->RunSyncNow(form());
  ASSERT_TRUE(again) << again.error().text();
  // One row fewer than before: 2 in t, 2 in we`ird and 1 in s.
  EXPECT_EQ(again->message, "已同步 4 张表，共 5 条记录。");
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM t"), "2\n");
  EXPECT_EQ(mysql("SHOW TABLES"), "empty\nkeep\ns\nt\nwe`ird\n");
}

TEST_F(CloudSyncRunTest, FailedTableKeepsItsPreviousCopyAndLeavesNoStagingTable) {
  sqlite3(bridgeDB(),
          "CREATE TABLE a(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO a VALUES (1, 'one');"
          "CREATE TABLE b(id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO b VALUES (1, 10), (2, 20);");
  start();
  ASSERT_TRUE(svc_->SaveSettings(form()));
  ASSERT_TRUE(svc_->RunSyncNow(form()));

  // SQLite keeps 'abc' as text in an INTEGER column, but the BIGINT column in MySQL refuses it.
  // Table a comes before b and gains a valid row, so the checks below can show that tables are
  // replaced one by one and not as a whole run.
  sqlite3(bridgeDB(), "INSERT INTO a VALUES (2, 'two'); INSERT INTO b VALUES (3, 'abc');");
  // Moves the time on, so that a failed run which stamped lastSyncAt would show 11:20 instead of
  // 10:20.
  clock_.Advance(1h);
  auto failed = svc_->RunSyncNow(form());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("n"), std::string::npos) << failed.error().text();
  const json stored = storedStatus();
  EXPECT_EQ(stored.value("status", ""), "error");
  EXPECT_EQ(stored.value("message", ""), failed.error().text());
  EXPECT_EQ(stored.value("lastSyncAt", ""), "2026-03-02T10:20:00Z");  // the last success's
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM a"), "2\n");                   // copied before the failure
  EXPECT_EQ(mysql("SELECT id, n FROM b ORDER BY id"), "1\t10\n2\t20\n");  // the previous copy, whole
  EXPECT_EQ(mysql("SHOW TABLES"), "a\nb\n");
}

TEST_F(CloudSyncRunTest, RefusalsBeforeTheCopyChangeNoStatus) {
  start();
  DataBridgeSettings f = form();
  ASSERT_TRUE(svc_->SaveSettings(f));
  const json before = storedStatus();
  struct Case {
    std::function<void(DataBridgeSettings&)> change;
    std::string want;
  };
  // The first two cases leave two fields blank at once and so fix the order of the checks: host,
  // then database, then user. A host of blanks counts as empty.
  const std::vector<Case> cases = {
      {[](DataBridgeSettings& s) { s.sync.host = " "; s.sync.database = ""; }, "云端主机不能为空"},
      {[](DataBridgeSettings& s) { s.sync.database = ""; s.sync.username = ""; }, "云端数据库名不能为空"},
      {[](DataBridgeSettings& s) { s.sync.username = ""; }, "用户名不能为空"},
      {[](DataBridgeSettings& s) { s.sync.enabled = false; }, "云端同步未启用"},
      {[](DataBridgeSettings& s) { s.enabled = false; }, "Data Bridge 未启用"},
  };
  for (const auto& k : cases) {
    DataBridgeSettings s = form();
    k.change(s);
    // The run and the connection test must refuse with the same text, so both are tried on each
    // changed form.
    auto run = svc_->RunSyncNow(s);
    ASSERT_FALSE(run) << k.want;
    EXPECT_EQ(run.error().text(), k.want);
    auto test = svc_->TestCloudConnection(s);
    ASSERT_FALSE(test) << k.want;
    EXPECT_EQ(test.error().text(), k.want);
  }
  EXPECT_EQ(storedStatus(), before);

  // No table: the copy itself fails and records it.
  auto empty = svc_->RunSyncNow(form());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "本地 SQLite 文件中还没有可同步的数据表");
  EXPECT_EQ(storedStatus().value("status", ""), "error");
  EXPECT_EQ(storedStatus().value("message", ""), "本地 SQLite 文件中还没有可同步的数据表");
}

TEST_F(CloudSyncRunTest, PasswordValidationAndConnectionFailures) {
  start();
  // With no password stored, a blank one is refused.
  DataBridgeSettings s = form();
  // This test never saves settings, so there is no stored password that a blank field could stand
  // for.
  s.sync.password = "";
  auto blank = svc_->TestCloudConnection(s);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "云端数据库密码不能为空");

  EXPECT_TRUE(svc_->TestCloudConnection(form()));
  s = form();
  s.sync.password = "wrong";
  auto denied = svc_->TestCloudConnection(s);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(HasPrefix(denied.error().text(), "云端数据库连接失败：")) << denied.error().text();
  // The message carries a fixed prefix for the user, and the underlying error stays reachable as
  // the cause.
  EXPECT_NE(denied.error().cause(), nullptr);

  // A server that accepts and never answers fails within the 8 s limit.
  SilentListener silent;
  s = form();
  s.sync.port = silent.port();
  // Network time limits run in real time, so the fake clock is of no use here. The bound of 20 s
  // leaves a slow machine room above the 8 s limit.
  const auto begun = std::chrono::steady_clock::now();
  auto hung = svc_->TestCloudConnection(s);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(hung);
  EXPECT_TRUE(HasPrefix(hung.error().text(), "云端数据库连接失败：")) << hung.error().text();
  EXPECT_LT(took, 20s);
}

TEST_F(CloudSyncRunTest, SecondRunDuringACopyFailsAtOnce) {
  sqlite3(bridgeDB(), "CREATE TABLE a(n); INSERT INTO a VALUES (1); CREATE TABLE b(n); INSERT INTO b VALUES (2);");
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  DataBridgeServiceOptions options;
  // Stops the first run inside the copy of b, after a has passed, so the second call is certain to
  // meet a copy in progress. The hook captures local variables by reference, so they have to
  // outlive the run.
  options.cloudCopyTableHook = [&](std::string_view table, const CancelToken&) {
    if (table != "b") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  start(options);
  ASSERT_TRUE(svc_->SaveSettings(form()));
  // RunSyncNow returns only when the copy has ended, so the first run needs a thread of its own.
  auto first = std::async(std::launch::async, [&] { return svc_->RunSyncNow(form()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return held; }));
  }
  EXPECT_EQ(storedStatus().value("status", ""), "syncing");
  EXPECT_EQ(storedStatus().value("message", ""), "正在同步本地桥接库...");
  auto second = svc_->RunSyncNow(form());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有同步任务正在执行，请稍后再试");
  // The refused call must not overwrite the status of the run that is still going.
  EXPECT_EQ(storedStatus().value("status", ""), "syncing");
  {
    // Set under the mutex, so that the hook cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->message, "已同步 2 张表，共 2 条记录。");
}

TEST_F(CloudSyncRunTest, CloseEndsACopyInProgress) {
  sqlite3(bridgeDB(), "CREATE TABLE a(n); INSERT INTO a VALUES (1); CREATE TABLE b(n); INSERT INTO b VALUES (2);");
  std::promise<void> reached;
  DataBridgeServiceOptions options;
  options.cloudCopyTableHook = [&](std::string_view table, const CancelToken& ctx) {
    if (table != "b") return;
    // A promise can be set only once, so this hook relies on b being copied a single time.
    reached.set_value();
    // Held until Close ends the copy's token; the next database call then fails.
    while (!ctx.Done()) std::this_thread::sleep_for(10ms);
  };
  start(options);
  ASSERT_TRUE(svc_->SaveSettings(form()));
  auto run = std::async(std::launch::async, [&] { return svc_->RunSyncNow(form()); });
  ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready);
  // Called while the other thread is still inside the hook; ending the token is what lets the hook
  // return.
  EXPECT_TRUE(svc_->Close());
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  // The interrupted run still records its failure, so the status does not stay at syncing.
  EXPECT_EQ(storedStatus().value("status", ""), "error");
  // Table a was finished before the stop and remains; b leaves neither a copy nor a staging table.
  EXPECT_EQ(mysql("SHOW TABLES"), "a\n");
}

TEST_F(CloudSyncRunTest, RequiredTLSAgainstAccountsThatRequireIt) {
  sqlite3(bridgeDB(), "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2);");
  // The shared server has no TLS, so this test starts a second one, with an account of the same
  // name so that form() needs only another port.
  auto tls = MariaDBFixture::Start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().text();
  ASSERT_TRUE((*tls)->CreateAccount(database_, "pw-" + database_));
  // With REQUIRE SSL the server itself rejects an unencrypted login, so a successful copy proves
  // that the connection was encrypted.
  ASSERT_TRUE((*tls)->Sql("ALTER USER '" + database_ + "'@'127.0.0.1' REQUIRE SSL; FLUSH PRIVILEGES;"));
  start();
  DataBridgeSettings s = form();
  s.sync.port = (*tls)->port();
  s.sync.sslMode = "required";
  ASSERT_TRUE(svc_->SaveSettings(s));
  auto copied = svc_->RunSyncNow(s);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->message, "已同步 1 张表，共 2 条记录。");
  // Asks the TLS server directly, because mysql() talks to the shared one.
  auto count = (*tls)->Sql("SELECT COUNT(*) FROM `" + database_ + "`.t");
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, "2\n");

  s.sync.sslMode = "disabled";  // the account refuses a plain login
  auto plain = svc_->TestCloudConnection(s);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(HasPrefix(plain.error().text(), "云端数据库连接失败：")) << plain.error().text();

  s = form();  // the shared server runs without TLS
  // Required must fail when the server offers no TLS, and not fall back to a plain connection.
  s.sync.sslMode = "required";
  auto none = svc_->TestCloudConnection(s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(HasPrefix(none.error().text(), "云端数据库连接失败：")) << none.error().text();
}

TEST_F(CloudSyncRunTest, IntervalSchedulerRunsAfterAFullIntervalAndStopsWhenManual) {
  sqlite3(bridgeDB(), "CREATE TABLE t(n); INSERT INTO t VALUES (1);");
  start();
  DataBridgeSettings s = form();
  s.sync.mode = "interval";
  s.sync.intervalMinutes = 60;
  // Read before the save, since the scheduler may begin its first sleep before SaveSettings
  // returns.
  const int64_t sleeps = clock_.SleepsStarted();
  ASSERT_TRUE(svc_->SaveSettings(s));
  // The clock may move only once the scheduler sleeps. A sleep begun after the advance would count
  // its hour from the later time.
  ASSERT_TRUE(waitFor([&] { return clock_.SleepsStarted() > sleeps; }, 60s));
  clock_.Advance(59min);
  EXPECT_NE(storedStatus().value("status", ""), "success");
  const int64_t before = clock_.SleepsStarted();
  clock_.Advance(1min);  // 11:20
  // The scheduler sleeps again only after its run, so a new sleep tells that the copy is over and
  // its status can be read.
  ASSERT_TRUE(waitFor([&] { return clock_.SleepsStarted() > before; }, 60s));
  EXPECT_EQ(storedStatus().value("status", ""), "success");
  EXPECT_EQ(storedStatus().value("lastSyncAt", ""), "2026-03-02T11:20:00Z");
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM t"), "1\n");

  // A save that turns the copy manual ends the scheduler's wait and starts none.
  s.sync.mode = "manual";
  ASSERT_TRUE(svc_->SaveSettings(s));
  // Sleepers() counts the waits under way now, while SleepsStarted() only grows. Zero here means
  // that the old wait ended and no new one began.
  ASSERT_TRUE(waitFor([&] { return clock_.Sleepers() == 0; }, 60s));
}

// ---- an app's local database ----

AppSpec localApp(const std::string& appId, const std::string& name) {
  AppSpec s;
  s.appId = appId;
  s.name = name;
  // The file name has to match the schemaEntry below, and the schema declares the one collection
  // that the tests write to.
  s.files["schema.json"] = R"({"collections": ["notes"]})";
  s.extra["permissions"] = {"data.read", "data.write"};
  s.extra["capabilities"] = {{"dataBridge", {{"local", {{"enabled", true}, {"schemaEntry", "schema.json"}}}}}};
  return s;
}

TEST_F(CloudSyncRunTest, AppRunCopiesCollectionsAndStoresItsSettings) {
  packages::testing::WriteAppFolder(base_.path(), "notes", localApp("notes", "Notes"));
  start();
  ASSERT_TRUE(svc_->SaveSettings(form()));
  const std::string sessionId = svc_->StartSession("notes").value();
  DataBridgeLocalPutRequest put;
  put.collection = "notes";
  put.record = ValueMap{{"id", Value("n1")}, {"title", Value("first")}};
  ASSERT_TRUE(svc_->LocalPut(sessionId, put));
  put.record = ValueMap{{"id", Value("n2")}, {"title", Value("second")}};
  ASSERT_TRUE(svc_->LocalPut(sessionId, put));

  DataBridgeLocalAppState a = svc_->hydrateLocalAppState("notes", false).value();
  // These settings have not been saved before the run; the run itself has to store them, as the
  // registry checks below show.
  a.sync = sync();
  auto ran = svc_->RunLocalAppSyncNow(a);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->syncStatus.status, "success");
  // Only one table can be here, so its name is read back instead of being assumed.
  const std::string table = mysql("SHOW TABLES");
  ASSERT_FALSE(table.empty());
  const std::string name = TrimSpace(table);
  EXPECT_EQ(columns(name).substr(0, std::string("id\tvarchar(255)\tNO\tPRI\n").size()), "id\tvarchar(255)\tNO\tPRI\n")
      << columns(name);
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM `" + name + "`"), "2\n");

  // The form's settings and password are stored with the status.
  const json registry = json::parse(ReadFileOrEmpty(base_.Sub("data_bridge/local_apps.json")));
  const json& entry = registry.at("apps").at(0);
  EXPECT_EQ(entry.at("sync").value("host", ""), "127.0.0.1");
  EXPECT_FALSE(entry.at("sync").value("passwordEncrypted", "").empty());
  // The password must not appear in readable form anywhere in the registry file.
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("data_bridge/local_apps.json")).find("pw-" + database_), std::string::npos);
  EXPECT_EQ(entry.at("syncStatus").value("status", ""), "success");
  // This state comes from the registry and not from sync(), so the connection works only if the
  // stored password can be read back.
  EXPECT_TRUE(svc_->TestLocalAppCloudConnection(svc_->hydrateLocalAppState("notes", false).value()));

  // A later run whose table fails keeps the earlier copy whole.
  // Here the key of a new record is longer than the 255 characters MySQL keys it by.
  sqlite3(ran->localDbPath, "CREATE TABLE aa(n INTEGER); INSERT INTO aa VALUES (1);"
                            "INSERT INTO collection_notes VALUES (replace(hex(zeroblob(300)), '00', 'k'), '{}', 'x', 'x');");
  auto failed = svc_->RunLocalAppSyncNow(svc_->hydrateLocalAppState("notes", false).value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM `" + name + "`"), "2\n");
  EXPECT_EQ(mysql("SHOW TABLES"), "aa\n" + name + "\n");
  const json after = json::parse(ReadFileOrEmpty(base_.Sub("data_bridge/local_apps.json")));
  EXPECT_EQ(after.at("apps").at(0).at("syncStatus").value("status", ""), "error");
  EXPECT_EQ(after.at("apps").at(0).at("syncStatus").value("message", ""), failed.error().text());
}

TEST_F(CloudSyncRunTest, AppSchedulerFollowsTheRegistryAndCloseEndsItsWait) {
  packages::testing::WriteAppFolder(base_.path(), "notes", localApp("notes", "Notes"));
  start();
  ASSERT_TRUE(svc_->SaveSettings(form()));
  const std::string sessionId = svc_->StartSession("notes").value();
  DataBridgeLocalPutRequest put;
  put.collection = "notes";
  put.record = ValueMap{{"id", Value("n1")}};
  ASSERT_TRUE(svc_->LocalPut(sessionId, put));

  DataBridgeLocalAppState a = svc_->hydrateLocalAppState("notes", false).value();
  a.sync = sync();
  a.sync.mode = "interval";
  a.sync.intervalMinutes = 5;
  int64_t sleeps = clock_.SleepsStarted();
  ASSERT_TRUE(svc_->SaveLocalAppConfig(a));
  ASSERT_TRUE(waitFor([&] { return clock_.SleepsStarted() > sleeps; }, 60s));
  // Read again now that the scheduler is asleep, so that the next increase can come only after the
  // scheduled run.
  sleeps = clock_.SleepsStarted();
  clock_.Advance(5min);
  ASSERT_TRUE(waitFor([&] { return clock_.SleepsStarted() > sleeps; }, 60s));
  const std::string registry = base_.Sub("data_bridge/local_apps.json");
  json stored = json::parse(ReadFileOrEmpty(registry));
  EXPECT_EQ(stored.at("apps").at(0).at("syncStatus").value("status", ""), "success");
  EXPECT_EQ(mysql("SELECT COUNT(*) FROM collection_notes"), "1\n");

  // Turned manual in the file alone: the wait under way ends with one more run, then the
  // scheduler sees the stored mode and ends by itself.
  stored["apps"][0]["sync"]["mode"] = "manual";
  quarnel::testing::WriteFileOrDie(registry, stored.dump());
  // The second record makes the last run visible: the copy then holds two rows instead of one.
  ASSERT_TRUE(svc_->LocalPut(sessionId, DataBridgeLocalPutRequest{"notes", ValueMap{{"id", Value("n2")}}}));
  clock_.Advance(5min);
  // Both conditions are needed, because nobody sleeps while a copy is running either. The row
  // count shows that the last run has finished.
  ASSERT_TRUE(waitFor([&] { return clock_.Sleepers() == 0 && mysql("SELECT COUNT(*) FROM collection_notes") == "2\n"; },
                      60s));

  // Scheduled again, then Close ends the wait.
  a.sync.mode = "daily";
  sleeps = clock_.SleepsStarted();
  ASSERT_TRUE(svc_->SaveLocalAppConfig(a));
  // Close must meet a wait in progress, so the test first makes sure that the scheduler is asleep.
  ASSERT_TRUE(waitFor([&] { return clock_.Sleepers() == 1; }, 60s));
  EXPECT_TRUE(svc_->Close());
  // Checked without polling: by the time Close returns, the wait must already have ended.
  EXPECT_EQ(clock_.Sleepers(), 0);
}

}  // namespace
}  // namespace quarnel::data_bridge
