// Data sources on the service: ids and validation, saves read back with the sqlite3 tool
// (the password never in the settings), tests of CSV and SQLite sources, deletes, and the
// SQLite source read through the SQL reader.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/source_readers.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// An empty text means the tool is there; any other text is the reason it cannot be used.
std::string missingSqlite3() {
  return RunShell("command -v sqlite3 >/dev/null").ok() ? "" : "sqlite3 is not installed";
}

// svc_ is declared last and is therefore destroyed first, while the clock and the sink it was
// given pointers to still exist. home_ comes before homeEnv_ and sealing_ because both take a path
// from it.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewDataBridgeService(base_.path(), sealing_, nullptr, &sink_, {.clock = &clock_});
    // A fatal failure here keeps the test body from running, so the tests can use svc_ without
    // checking it.
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }
  std::string dbPath() const { return base_.Sub("data_bridge/system.db"); }
  // Asks a separate process, so a test sees what is really in the file and not what the service
  // remembers. The statement stands between double quotes in the shell: it may hold SQL texts in
  // single quotes, but no double quote, dollar sign or backtick. The tool ends each row with a
  // line feed, which the expected texts include.
  std::string sql(const std::string& statement) const {
    auto r = RunShell("sqlite3 '" + dbPath() + "' \"" + statement + "\"");
    EXPECT_TRUE(r.ok()) << statement;
    return r.output;
  }
  // Counts the state events sent so far; tests compare the number to see whether a call announced
  // a change.
  size_t stateEvents() const { return sink_.payloads("data-bridge:state").size(); }

  // The host has spaces around it and the port is unset, so a save has something to trim and to
  // fill in. No id is given, which makes the service derive one from the name.
  static DataBridgeSource mysqlSource(std::string name, std::string password) {
    DataBridgeSource s;
    s.Name = std::move(name);
    s.SourceType = "mysql";
    s.Config.Host = " db.example ";
    s.Config.Database = "sales";
    s.Config.Username = "reader";
    s.Config.Password = std::move(password);
    return s;
  }

  TempDir base_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // The clock starts at 2026-06-09T10:13:20Z and moves only when a test advances it.
  FakeClock clock_{SystemTime(std::chrono::seconds(1781000000))};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  RecordingSink sink_;
  std::unique_ptr<DataBridgeService> svc_;
};

TEST(SourceRules, IdsFromTexts) {
  // A run of characters that cannot stand in an id becomes one underscore, and separators at the
  // ends are cut: "x / y" gives "x_y" and "My Source!" gives "My_Source".
  EXPECT_EQ(normalizeDataBridgeID("My Source!", "source").value(), "My_Source");
  EXPECT_EQ(normalizeDataBridgeID("  ..a--b__  ", "source").value(), "a--b");
  EXPECT_EQ(normalizeDataBridgeID("销售 2024 数据", "source").value(), "2024");
  EXPECT_EQ(normalizeDataBridgeID("x / y", "source").value(), "x_y");
  // A blank text gives an empty id, not a random one, so a caller can still tell that none was
  // given.
  EXPECT_EQ(normalizeDataBridgeID("   ", "source").value(), "");
  // This text is not blank but leaves no usable character, so the id is the prefix and 32 random
  // hexadecimal digits.
  const std::string random = normalizeDataBridgeID("销售数据", "source").value();
  ASSERT_EQ(random.size(), std::string("source-").size() + 32);
  EXPECT_TRUE(HasPrefix(random, "source-"));
  // The search starts at 7, the length of "source-", so only the random part is checked.
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(SourceRules, NormalisationByType) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::string type, name, host, database, path;
    int64_t port;
    std::string error;
  };
  // The type is looked at first, after trimming and lower-casing: " MySQL " gets as far as the
  // host check. Fields holding only spaces count as empty.
  const Case cases[] = {
      {"xlsx", "n", "", "", "/x", 0, "不支持的数据源类型: xlsx"},
      {" MySQL ", "n", " ", "d", "", 0, "MySQL host 不能为空"},
      {"mysql", "n", "h", "", "", 0, "MySQL database 不能为空"},
      {"mysql", "  ", "h", "d", "", 0, "数据源名称不能为空"},
      {"csv", "n", "", "", "  ", 0, "路径不能为空"},
      {"sqlite", "n", "", "", "", 0, "路径不能为空"},
  };
  for (const auto& c : cases) {
    DataBridgeSource s;
    s.SourceType = c.type;
    s.Name = c.name;
    s.Config.Host = c.host;
    s.Config.Database = c.database;
    s.Config.Path = c.path;
    auto n = normalizeDataBridgeSource(s);
    ASSERT_FALSE(n) << c.type;
    EXPECT_EQ(n.error().text(), c.error);
  }
  DataBridgeSource excel;
  excel.SourceType = "Excel";
  excel.Name = " Book ";
  // "~" is replaced by HOME and the ".." then removes "books". None of these folders exists, so
  // the path is worked out as text alone.
  excel.Config.Path = "~/books/../b.xlsx";
  excel.Config.Worksheet = " S1 ";
  auto n = normalizeDataBridgeSource(excel);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->SourceType, "excel");
  EXPECT_EQ(n->Name, "Book");
  EXPECT_EQ(n->Config.Path, "/home/someone/b.xlsx");
  EXPECT_EQ(n->Config.Worksheet, "S1");
  DataBridgeSource my;
  my.SourceType = "mysql";
  my.Name = "m";
  my.Config.Host = " h ";
  my.Config.Database = "d";
  // A negative port counts as not given and becomes 3306.
  my.Config.Port = -1;
  my.Config.Password = "  pw  ";
  n = normalizeDataBridgeSource(my);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Config.Port, 3306);
  EXPECT_EQ(n->Config.Host, "h");
  EXPECT_EQ(n->Config.Password, "pw");
}

TEST(SourceRules, JSONKeysInOrderWithOmissions) {
  DataBridgeSource s;
  s.SourceID = "a";
  s.Name = "A";
  s.SourceType = "mysql";
  s.Config.Host = "h";
  s.Config.Port = 3306;
  s.Config.PasswordConfigured = true;
  s.UpdatedAt = "2026-01-01T00:00:00Z";
  s.LastStatus = "ready";
  // Compared as text because key order matters here. Empty fields such as database and createdAt
  // are left out altogether.
  EXPECT_EQ(toJSON(s).dump(),
            R"({"sourceId":"a","name":"A","sourceType":"mysql","config":{"host":"h","port":3306,"passwordConfigured":true},)"
            R"("updatedAt":"2026-01-01T00:00:00Z","lastStatus":"ready"})");
  // Reading the text and writing it again must give the same text, so the omitted fields have to
  // come back empty.
  auto back = sourceFromJSON(json::parse(toJSON(s).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(toJSON(*back).dump(), toJSON(s).dump());
  // A port given as text is refused and not converted.
  auto bad = sourceFromJSON(json::parse(R"({"name":"x","config":{"port":"3306"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "DATA_INVALID_REQUEST");
  // The name is split at the dots, each part is trimmed and quoted, and the empty part after the
  // last dot is dropped. A backtick inside a part is doubled, so it cannot end the quoting.
  EXPECT_EQ(quoteMySQLQualifiedIdentifier(" qt . t`x . "), "`qt`.`t``x`");
}

TEST(SourceRules, MySQLParametersWhitelist) {
  DataBridgeSourceConfig c;
  c.Host = "h";
  c.Port = 3307;
  c.Database = "d";
  c.Username = "u";
  // Without parameters the defaults apply: two character sets in order of preference, times
  // parsed, and TLS preferred.
  auto p = dataBridgeMySQLDSN("pw", c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
  EXPECT_TRUE(p->parseTime);
  EXPECT_EQ(p->tls, MySQLTLSMode::kPreferred);
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->port, 3307);

  // Any parameter text replaces the default parameters as a whole. Naming only parseTime therefore
  // leaves the list of character sets empty.
  c.Params = "parseTime=false";
  p = dataBridgeMySQLDSN("pw", c);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->parseTime);
  EXPECT_TRUE(p->charsets.empty());

  // Durations carry units and may be combined: 1m30s is 90000 milliseconds. The order of the
  // character sets is kept, and skip-verify comes out as the required TLS mode.
  c.Params = "charset=latin1,utf8mb4&collation=utf8mb4_bin&loc=Local&timeout=1m30s&readTimeout=500ms&"
             "writeTimeout=2s&tls=skip-verify&allowNativePasswords=true&parseTime=1";
  p = dataBridgeMySQLDSN("pw", c);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->charsets, (std::vector<std::string>{"latin1", "utf8mb4"}));
  EXPECT_EQ(p->collation, "utf8mb4_bin");
  EXPECT_TRUE(p->localTime);
  EXPECT_EQ(p->timeout, std::chrono::milliseconds(90000));
  EXPECT_EQ(p->readTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(p->tls, MySQLTLSMode::kRequired);

  // There are two kinds of refusal: a name that is not on the list, even next to one that is, and
  // a listed name with a bad value. Values are percent-decoded before the check, so %2F shows as a
  // slash in the message. "5" fails because it has no unit.
  const std::pair<const char*, const char*> refused[] = {
      {"allowAllFiles=true", "不支持的 MySQL 连接参数: allowAllFiles"},
      {"multiStatements=true", "不支持的 MySQL 连接参数: multiStatements"},
      {"parseTime=true&interpolateParams=true", "不支持的 MySQL 连接参数: interpolateParams"},
      {"loc=Asia%2FShanghai", "MySQL 连接参数 loc 的值无效: \"Asia/Shanghai\""},
      {"timeout=5", "MySQL 连接参数 timeout 的值无效: \"5\""},
      {"collation=utf8mb4_bin;DROP", "MySQL 连接参数 collation 的值无效: \"utf8mb4_bin;DROP\""},
      {"collation=klingon_ci", "MySQL 连接参数 collation 的值无效: \"klingon_ci\""},
      {"tls=maybe", "MySQL 连接参数 tls 的值无效: \"maybe\""},
  };
  for (const auto& [params, error] : refused) {
    c.Params = params;
    auto r = dataBridgeMySQLDSN("pw", c);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().text(), error);
  }
  // With the source's own TLS mode, a second choice in the parameters is refused.
  c.SSLMode = "disabled";
  // The name tls is accepted only while SSLMode is empty. Here it is refused even though the value
  // itself would do.
  c.Params = "tls=true";
  auto both = dataBridgeMySQLDSN("pw", c);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "不支持的 MySQL 连接参数: tls");
  c.Params = "";
  EXPECT_EQ(dataBridgeMySQLDSN("pw", c)->tls, MySQLTLSMode::kDisabled);
  // The mode is matched without regard to case.
  c.SSLMode = "REQUIRED";
  EXPECT_EQ(dataBridgeMySQLDSN("pw", c)->tls, MySQLTLSMode::kRequired);
}

TEST_F(SourcesTest, SaveKeepsThePasswordSealedAndOutOfTheSettings) {
  REQUIRE_COMPONENT(missingSqlite3());
  auto saved = svc_->SaveSource(mysqlSource("My Source!", "  s3cret pass  "));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->SourceID, "My_Source");
  EXPECT_EQ(saved->Config.Host, "db.example");
  EXPECT_EQ(saved->Config.Port, 3306);
  EXPECT_TRUE(saved->Config.PasswordConfigured);
  EXPECT_TRUE(saved->Config.Password.empty());
  EXPECT_EQ(saved->CreatedAt, "2026-06-09T10:13:20Z");
  EXPECT_EQ(stateEvents(), 1u);

  const std::string config = sql("SELECT config_json FROM sources WHERE source_id = 'My_Source'");
  // The whole stored text is compared: the password has no key of its own, and only the flag says
  // that there is one.
  EXPECT_EQ(config, R"({"host":"db.example","port":3306,"database":"sales","username":"reader","passwordConfigured":true})"
                    "\n");
  const std::string sealed = sql("SELECT secret_encrypted FROM sources");
  // The sealed text must not contain the password in readable form, and the length check makes
  // sure that something was stored at all.
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_GT(sealed.size(), 20u);
  // A source that was never tested has NULL in these columns, not an empty text.
  EXPECT_EQ(sql("SELECT count(*) FROM sources WHERE last_status IS NULL AND last_tested_at IS NULL"), "1\n");

  // The stored password is the trimmed one.
  DataBridgeSource byId;
  byId.SourceID = "My_Source";
  // Given only an id, this fills in the rest from the stored row. The password is returned beside
  // the source, never inside it, and its inner space has survived the trimming.
  auto resolved = svc_->resolveSourceInput(byId);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->password, "s3cret pass");
  EXPECT_TRUE(resolved->source.Config.Password.empty());
  EXPECT_TRUE(resolved->source.Config.PasswordConfigured);

  // A re-save without a password keeps the sealed one, the creation time and the test fields.
  ASSERT_TRUE(svc_->withDB([](sqlite::Database& db) {
    // The outcome of a test is written straight into the table, so no MySQL server is needed to
    // get one.
    return execSQL(db, "UPDATE sources SET last_status = 'failed', last_error = 'e', last_tested_at = 't'");
  }));
  clock_.Advance(std::chrono::minutes(5));
  DataBridgeSource again = mysqlSource("Renamed", "");
  // The explicit id makes this save an update. With the name alone the id would be derived again,
  // as in the clash below.
  again.SourceID = "My_Source";
  // The status sent with the form is ignored: the stored "failed" and its error are what come
  // back.
  again.LastStatus = "ready";
  auto resaved = svc_->SaveSource(again);
  ASSERT_TRUE(resaved) << resaved.error().text();
  EXPECT_EQ(resaved->Name, "Renamed");
  EXPECT_TRUE(resaved->Config.PasswordConfigured);
  EXPECT_EQ(resaved->CreatedAt, "2026-06-09T10:13:20Z");
  // Five minutes after the first save. Only this time moves; the creation time stays.
  EXPECT_EQ(resaved->UpdatedAt, "2026-06-09T10:18:20Z");
  EXPECT_EQ(resaved->LastStatus, "failed");
  EXPECT_EQ(resaved->LastError, "e");
  EXPECT_EQ(sql("SELECT secret_encrypted FROM sources"), sealed);

  // A new source whose name gives a stored id is refused, and nothing changes.
  auto clash = svc_->SaveSource(mysqlSource("My Source?", "other"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "同名数据源已存在: My_Source");
  EXPECT_EQ(sql("SELECT name FROM sources"), "Renamed\n");

  // Validation failures store nothing.
  DataBridgeSource bad = mysqlSource("x", "");
  bad.SourceType = "xlsx";
  EXPECT_EQ(svc_->SaveSource(bad).error().text(), "不支持的数据源类型: xlsx");
  EXPECT_EQ(sql("SELECT count(*) FROM sources"), "1\n");
}

TEST_F(SourcesTest, ListOrderAndDelete) {
  REQUIRE_COMPONENT(missingSqlite3());
  TempDir files;
  WriteFileOrDie(files.Sub("a.csv"), "a\n1\n");
  for (const char* name : {"b", "a", "c"}) {
    DataBridgeSource s;
    s.Name = name;
    s.SourceType = "csv";
    s.Config.Path = files.Sub("a.csv");
    ASSERT_TRUE(svc_->SaveSource(s));
    // "b" and "a" share one timestamp and "c" is a second later. The list puts the newest first
    // and orders equal times alphabetically: c, a, b.
    if (std::string(name) == "a") clock_.Advance(std::chrono::seconds(1));
  }
  auto list = svc_->ListSources();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));

  // A dataset that depends on source "a" is put in by hand; it is the reason the next delete is
  // refused.
  ASSERT_TRUE(svc_->withDB([](sqlite::Database& db) {
    return execSQL(db, "INSERT INTO datasets (dataset_id, name, source_id, storage_type, table_name, created_at, "
                       "updated_at) VALUES ('d1', 'd', 'a', 'duckdb', 'snapshot', 't', 't')");
  }));
  // The id is trimmed before it is looked up, so " a " means the source "a".
  EXPECT_EQ(svc_->DeleteSource(" a ").error().text(), "请先删除或迁移依赖该数据源的数据集");
  EXPECT_EQ(svc_->DeleteSource("  ").error().text(), "sourceId 不能为空");
  const size_t before = stateEvents();
  EXPECT_TRUE(svc_->DeleteSource("b"));
  // Deleting an id that is not stored succeeds as well and still sends its event, hence two more
  // events below.
  EXPECT_TRUE(svc_->DeleteSource("unknown"));
  EXPECT_EQ(stateEvents(), before + 2);
  EXPECT_EQ(sql("SELECT source_id FROM sources ORDER BY source_id"), "a\nc\n");
  auto gone = svc_->sourceByID("b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "DATA_RESOURCE_NOT_FOUND");
  EXPECT_EQ(dataBridgeErrorMessage(gone.error()), "未找到对应数据源");
}

TEST_F(SourcesTest, TestingCSVSources) {
  REQUIRE_COMPONENT(missingSqlite3());
  TempDir files;
  WriteFileOrDie(files.Sub("ok.csv"), "id,name\n1,x\n");
  WriteFileOrDie(files.Sub("empty.csv"), "");

  // An unsaved source is tested and nothing is written or sent.
  DataBridgeSource unsaved;
  unsaved.Name = "u";
  unsaved.SourceType = "csv";
  unsaved.Config.Path = files.Sub("ok.csv");
  // The outcome is in t.result and the source, with its status filled in, in t.source; the source
  // is therefore usable after a failure too.
  auto t = svc_->TestSource(unsaved);
  EXPECT_TRUE(t.result) << t.result.error().text();
  EXPECT_EQ(t.source.LastStatus, "ready");
  EXPECT_EQ(t.source.LastTestedAt, "2026-06-09T10:13:20Z");
  EXPECT_FALSE(t.source.Config.PasswordConfigured);
  EXPECT_EQ(stateEvents(), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM sources"), "0\n");

  // A saved one is tested from its id alone; the outcome is stored.
  unsaved.Config.Path = files.Sub("empty.csv");
  // Saving does not read the file, so a source with an empty CSV is stored and its fault shows
  // only in the test.
  auto saved = svc_->SaveSource(unsaved);
  ASSERT_TRUE(saved);
  // A minute passes, so the times below can only come from the test and not from the save.
  clock_.Advance(std::chrono::minutes(1));
  DataBridgeSource byId;
  byId.SourceID = saved->SourceID;
  t = svc_->TestSource(byId);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().text(), "CSV 文件为空");
  EXPECT_EQ(t.source.LastStatus, "failed");
  // The request held nothing but the id, so this name was taken from the stored row.
  EXPECT_EQ(t.source.Name, "u");
  EXPECT_EQ(sql("SELECT last_status || '|' || last_error || '|' || last_tested_at || '|' || updated_at FROM sources"),
            "failed|CSV 文件为空|2026-06-09T10:14:20Z|2026-06-09T10:14:20Z\n");
  // A field sent along with the id takes the place of the stored one for the test, while the type
  // still comes from the row. The outcome is stored, and success sets the old error back to NULL.
  byId.Config.Path = files.Sub("ok.csv");
  t = svc_->TestSource(byId);
  EXPECT_TRUE(t.result);
  EXPECT_EQ(sql("SELECT last_status || '|' || ifnull(last_error, 'NULL') FROM sources"), "ready|NULL\n");
  // One event for the save and one for each of the two stored tests; testing the unsaved source
  // sent none.
  EXPECT_EQ(stateEvents(), 3u);

  // An unknown id without a type fails before any test.
  DataBridgeSource unknown;
  // There is neither a row nor a type to go by, so the lookup itself is the error.
  unknown.SourceID = "nope";
  t = svc_->TestSource(unknown);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().code(), "DATA_RESOURCE_NOT_FOUND");
}

TEST_F(SourcesTest, AStoredPasswordThatDoesNotOpenFailsTheTest) {
  auto saved = svc_->SaveSource(mysqlSource("m", "pw"));
  ASSERT_TRUE(saved);
  // Well-formed Base64 over random bytes, so the text decodes but was not sealed with this
  // installation's secret.
  const std::string foreign = Base64Encode(RandomBytes(48).value());
  ASSERT_TRUE(svc_->withDB([&](sqlite::Database& db) {
    return execSQL(db, "UPDATE sources SET secret_encrypted = ?", {foreign});
  }));
  DataBridgeSource byId;
  byId.SourceID = saved->SourceID;
  auto resolved = svc_->resolveSourceInput(byId);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "Data Bridge Secret 无法解密");
  auto t = svc_->TestSource(byId);
  ASSERT_FALSE(t.result);
  // The test reports the same error as resolving the source, so it fails on the secret and not on
  // a connection.
  EXPECT_EQ(t.result.error().text(), "Data Bridge Secret 无法解密");
  // A password typed in the form is used as it is.
  byId.Config.Password = "typed";
  // The stored text is still unreadable here; a typed password takes its place before any attempt
  // to open it.
  EXPECT_EQ(svc_->resolveSourceInput(byId)->password, "typed");
}

TEST(SourceRules, FilePartsToChooseFrom) {
  REQUIRE_COMPONENT(missingSqlite3());
  TempDir files;
  const std::string db = files.Sub("parts.db");
  // The tables are created out of alphabetical order, so the sorting shows. AUTOINCREMENT makes
  // SQLite add its own sqlite_sequence table, which must not be listed.
  ASSERT_TRUE(RunShell("sqlite3 '" + db + "' \"CREATE TABLE zeta (id INTEGER PRIMARY KEY AUTOINCREMENT); "
                       "CREATE TABLE alpha (x); CREATE VIEW middle AS SELECT x FROM alpha; "
                       "INSERT INTO zeta DEFAULT VALUES;\"").ok());
  // Tables and views by name; SQLite's own tables (sqlite_sequence here) are not offered.
  auto parts = sourceFileParts(" SQLite ", db);
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(*parts, (std::vector<std::string>{"alpha", "middle", "zeta"}));
  // The journal mode of a write-ahead log is recorded in the database file itself. "delete" shows
  // that listing the tables did not change the user's file.
  EXPECT_EQ(RunShell("sqlite3 '" + db + "' 'PRAGMA journal_mode'").output, "delete\n");
  struct Case {
    std::string type;
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"sqlite", "  ", "数据源路径不能为空"}, Case{"csv", db, "数据源类型 csv 没有可选的工作表或表"},
                        Case{"mysql", db, "数据源类型 mysql 没有可选的工作表或表"}}) {
    auto r = sourceFileParts(c.type, c.path);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().text(), c.error) << c.type;
  }
  // A missing file is neither listed nor made.
  EXPECT_FALSE(sourceFileParts("sqlite", files.Sub("typo.db")));
  // SQLite creates a missing file when it is opened in the usual way, so a mistyped path could
  // leave an empty database behind.
  EXPECT_FALSE(fileExists(files.Sub("typo.db")));
  EXPECT_FALSE(sourceFileParts("excel", files.Sub("missing.xlsx")));
}

TEST_F(SourcesTest, SQLiteSourcesAreReadOnlyAndTypedFromDeclarations) {
  REQUIRE_COMPONENT(missingSqlite3());
  TempDir files;
  const std::string db = files.Sub("user.db");
  // "label" has no declared type, and the second row is NULL in all but its id, so the values
  // alone could not settle the types.
  ASSERT_TRUE(RunShell("sqlite3 '" + db + "' \"CREATE TABLE items (id INTEGER, label, price REAL, seen DATETIME, "
                       "raw BLOB); INSERT INTO items VALUES (1, 'a', 2.5, '2024-01-31 10:00:00', x'0102'), "
                       "(2, NULL, NULL, NULL, NULL);\"").ok());
  DataBridgeSource s;
  s.Name = "lite";
  s.SourceType = "sqlite";
  s.Config.Path = db;
  s.Config.Table = "main.items";
  auto t = svc_->TestSource(s);
  EXPECT_TRUE(t.result) << t.result.error().text();
  s.Config.Table = "main.nothing";
  t = svc_->TestSource(s);
  ASSERT_FALSE(t.result);
  // SQLite's own message is passed on, with the table name as the source gives it.
  EXPECT_EQ(t.result.error().text(), "no such table: main.nothing");
  // A mistyped path is not created.
  s.Config.Path = files.Sub("typo.db");
  // With no table named, the failure must come from the missing file alone.
  s.Config.Table = "";
  t = svc_->TestSource(s);
  ASSERT_FALSE(t.result);
  EXPECT_FALSE(fileExists(files.Sub("typo.db")));
  EXPECT_EQ(RunShell("sqlite3 '" + db + "' 'PRAGMA journal_mode'").output, "delete\n");

  auto opened = openSQLiteSource(db);
  ASSERT_TRUE(opened) << opened.error().text();
  // The opened database moves into the handle, so opened must not be used after this line.
  auto data = streamSQLData({}, sqliteSourceHandle(std::move(*opened)), "SELECT * FROM \"main\".\"items\"");
  ASSERT_TRUE(data) << data.error().text();
  // The types follow the declarations: "label", which has none, and the BLOB column both become
  // VARCHAR.
  EXPECT_EQ(data->columns, (std::vector<DataBridgeColumn>{{"id", "BIGINT"},
                                                          {"label", "VARCHAR"},
                                                          {"price", "DOUBLE"},
                                                          {"seen", "TIMESTAMP"},
                                                          {"raw", "VARCHAR"}}));
  std::vector<ValueList> rows;
  // The stream hands over one row at a time by reference, so each is copied to outlast its call.
  // The callback returns Ok to say that the row was taken.
  ASSERT_TRUE(data->stream([&](const ValueList& row) {
    rows.push_back(row);
    return Ok();
  }));
  EXPECT_TRUE(data->close());
  ASSERT_EQ(rows.size(), 2u);
  // Although its column is TIMESTAMP, the time arrives as the text that was stored, and the two
  // BLOB bytes arrive as a string of the same bytes.
  EXPECT_EQ(rows[0], (ValueList{int64_t{1}, "a", 2.5, "2024-01-31 10:00:00", std::string("\x01\x02")}));
  EXPECT_EQ(rows[1], (ValueList{int64_t{2}, Value(), Value(), Value(), Value()}));
  // get returns a pointer that is null if another kind is held, so this checks that the bytes are
  // really a string.
  EXPECT_NE(rows[0][4].get<std::string>(), nullptr);
}

}  // namespace
}  // namespace quarnel::data_bridge
