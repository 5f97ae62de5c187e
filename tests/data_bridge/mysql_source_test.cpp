// MySQL sources against a real MariaDB server started by the test (password accounts over
// TCP): tests of saved and unsaved sources, the time limit against a silent server, the
// parameter whitelist, TLS modes, the SQL reader's types and values, and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/mysql_client.h"
#include "data_bridge/source_readers.h"
#include "testlib/loopback_port.h"
#include "testlib/mariadb_fixture.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::MariaDBFixture;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::SilentListener;
using quarnel::testing::TempDir;

// Returns the first reason found, or an empty string when the tests can run. sqlite3 is needed
// because sql() reads the service's own database with it.
std::string mysqlSourceMissingTools() {
  if (auto why = MariaDBFixture::Unavailable(); !why.empty()) return why;
  if (!RunShell("command -v sqlite3 >/dev/null").ok()) return "sqlite3 is not installed";
  return "";
}

// The server is shared between tests, while the service, its folders and the sink are new for each
// one. Tables therefore outlive a test, which is why the tests create them with IF NOT EXISTS and
// clear or replace their rows first.
class MySQLSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before Shared(), so that no server is asked for where the tools are absent.
    REQUIRE_COMPONENT(mysqlSourceMissingTools());
    auto server = MariaDBFixture::Shared();
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
    // No package manager is passed, since these tests use sources and no apps.
    auto made = NewDataBridgeService(base_.path(), sealing_, nullptr, &sink_);
    ASSERT_TRUE(made) << made.error().text();
    svc_ = std::move(*made);
  }

  // A source of the fixture's qt account on the qt database.
  DataBridgeSource source(std::string table = "") const {
    // The id stays empty, so this is an unsaved source until SaveSource gives it one. The numeric
    // address matters: MySQL clients commonly take "localhost" to mean a Unix socket, and these
    // tests want TCP.
    DataBridgeSource s;
    s.Name = "Orders DB";
    s.SourceType = "mysql";
    s.Config.Host = "127.0.0.1";
    s.Config.Port = server_->port();
    s.Config.Database = MariaDBFixture::kDatabase;
    s.Config.Username = MariaDBFixture::kUser;
    s.Config.Password = MariaDBFixture::kPassword;
    s.Config.Table = std::move(table);
    return s;
  }

  std::string sql(const std::string& statement) const {
    // The statement stands in double quotes for the shell, so it may hold single quotes but no
    // double quotes, dollar signs or backticks.
    auto r = RunShell("sqlite3 '" + base_.Sub("data_bridge/system.db") + "' \"" + statement + "\"");
    EXPECT_TRUE(r.ok()) << statement;
    return r.output;
  }

  void root(const std::string& statements) const {
    // A fatal assertion in a helper leaves just the helper. After a failed statement the test is
    // marked failed but runs on.
    auto r = server_->Sql(statements);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Goes past the service and opens a connection directly, for tests that need the connection
  // itself. Parameters are checked first, so a refused one comes back as an error before anything
  // is dialled.
  Result<std::unique_ptr<MySQLConnection>> connect(const DataBridgeSourceConfig& config, const CancelToken& ctx = {}) {
    auto params = dataBridgeMySQLDSN(config.Password, config);
    if (!params) return Fail(params.error());
    return MySQLConnection::Connect(*params, ctx);
  }

  // Not owned: the shared fixture keeps the server, so a test must not delete it.
  MariaDBFixture* server_ = nullptr;
  TempDir base_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(home_.Sub("secret-store")));
  RecordingSink sink_;
  std::unique_ptr<DataBridgeService> svc_;
};

TEST_F(MySQLSourceTest, SavedSourceTestsReadyThenFailsAgainstASilentServerWithinTheLimit) {
  // Inside backticks a doubled backtick stands for one, so the table is really named t`x, a name
  // that works only when quoted correctly. REPLACE keeps a second run from hitting the primary
  // key.
  root("CREATE TABLE IF NOT EXISTS qt.`t``x` (id INT PRIMARY KEY, name VARCHAR(20));\n"
       "REPLACE INTO qt.`t``x` VALUES (1, 'one');\n");
  auto saved = svc_->SaveSource(source("qt.t`x"));
  ASSERT_TRUE(saved) << saved.error().text();
  DataBridgeSource byId;
  // Just the id is given, so host, account and password have to come from the stored source.
  byId.SourceID = saved->SourceID;
  auto t = svc_->TestSource(byId);
  ASSERT_TRUE(t.result) << t.result.error().text();
  EXPECT_EQ(t.source.LastStatus, "ready");
  EXPECT_TRUE(t.source.Config.PasswordConfigured);
  EXPECT_TRUE(t.source.Config.Password.empty());
  EXPECT_EQ(sql("SELECT last_status FROM sources"), "ready\n");
  // instr gives 0 for text it does not find, so a sum of 0 means neither piece stands in the
  // stored config.
  EXPECT_EQ(sql("SELECT instr(config_json, 'p@ss') + instr(config_json, 'w0rd') FROM sources"), "0\n");
  EXPECT_TRUE(sink_.waitFor("data-bridge:state", 1s));

  // The statement the test ran, as the server logged it in its process history.
  root("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;");
  t = svc_->TestSource(byId);
  // Switched off before the result is asserted, because a failed assertion would return early and
  // leave logging on in the shared server.
  root("SET GLOBAL general_log = 0;");
  ASSERT_TRUE(t.result) << t.result.error().text();
  // The pattern does not match this query itself, which begins with SELECT argument.
  auto logged = server_->Sql("SELECT argument FROM mysql.general_log WHERE argument LIKE 'SELECT * FROM%'");
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("SELECT * FROM `qt`.`t``x` LIMIT 1"), std::string::npos) << *logged;

  // The same source against a server that never greets: failed within about 5 s, with the
  // stored password.
  SilentListener silent;
  // The given port overrides the stored one, while the fields left empty are filled from the saved
  // source. In MySQL's protocol the server speaks first, so a client connected to a silent
  // listener waits for a greeting.
  byId.Config.Port = silent.port();
  const auto start = std::chrono::steady_clock::now();
  t = svc_->TestSource(byId);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.result);
  EXPECT_GE(silent.accepted(), 1);
  // The lower bound rules out a quick failure such as a refused connection; the upper one leaves a
  // slow machine room above the limit of about 5 s.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 15s) << t.result.error().text();
  EXPECT_TRUE(isDeadlineExceeded(t.result.error())) << t.result.error().text();
  // The outcome is stored under the saved source even though the port came with the request.
  EXPECT_EQ(sql("SELECT last_status FROM sources"), "failed\n");
}

TEST_F(MySQLSourceTest, WrongPasswordAndRefusedParameters) {
  DataBridgeSource s = source();
  s.Config.Password = "wrong";
  auto t = svc_->TestSource(s);
  ASSERT_FALSE(t.result);
  EXPECT_NE(t.result.error().text().find("Access denied for user 'qt'@'127.0.0.1'"), std::string::npos)
      << t.result.error().text();
  EXPECT_EQ(t.source.LastStatus, "failed");
  // The returned source carries the same text as the error, so the two cannot drift apart.
  EXPECT_EQ(t.source.LastError, t.result.error().text());

  // Parameters replace the defaults; a key outside the whitelist never reaches a server.
  s = source();
  s.Config.Params = "parseTime=false";
  EXPECT_TRUE(svc_->TestSource(s).result);
  SilentListener silent;
  for (const char* params : {"allowAllFiles=true", "multiStatements=true"}) {
    // The listener would count a connection attempt, so a count of 0 after the loop proves that
    // the refusal came before dialling.
    s.Config.Port = silent.port();
    s.Config.Params = params;
    t = svc_->TestSource(s);
    ASSERT_FALSE(t.result);
    // The message names the key without its value: "allowAllFiles=true" is cut at the equals sign
    // to "allowAllFiles".
    EXPECT_EQ(t.result.error().text(), "不支持的 MySQL 连接参数: " + std::string(params).substr(0, std::string(params).find('=')));
  }
  EXPECT_EQ(silent.accepted(), 0);
}

TEST_F(MySQLSourceTest, TLSModesAgainstServersWithAndWithoutTLS) {
  // The shared server runs without TLS: "required" must fail there, while "preferred" falls back
  // to a plain connection.
  DataBridgeSource s = source();
  s.Config.SSLMode = "required";
  auto t = svc_->TestSource(s);
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().text(), "MySQL 服务器未启用 TLS");
  s.Config.SSLMode = "preferred";
  EXPECT_TRUE(svc_->TestSource(s).result);
  s.Config.SSLMode = "disabled";
  EXPECT_TRUE(svc_->TestSource(s).result);

  // A second server is started because the shared one cannot offer TLS.
  auto tlsServer = MariaDBFixture::Start({.tls = true});
  ASSERT_TRUE(tlsServer) << tlsServer.error().text();
  s.Config.Port = (*tlsServer)->port();
  // The empty mode belongs in this list: it encrypts when the server can, and the other tests use
  // it against the server without TLS, so it acts like "preferred".
  for (const char* mode : {"required", "preferred", ""}) {
    s.Config.SSLMode = mode;
    auto conn = connect(s.Config);
    ASSERT_TRUE(conn) << mode << ": " << conn.error().text();
    // Has to be read before the connection is moved into the source handle below.
    EXPECT_FALSE((*conn)->SslCipher().empty()) << mode;
    // The server sees the same: the session's own cipher is not empty.
    auto data = streamSQLData({}, mysqlSourceHandle(std::move(*conn)), "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_TRUE(data) << data.error().text();
    std::vector<ValueList> rows;
    ASSERT_TRUE(data->stream([&](const ValueList& r) {
      rows.push_back(r);
      return Ok();
    }));
    EXPECT_TRUE(data->close());
    // The statement gives one row of name and value, so column 1 holds the cipher.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(asString(rows[0].at(1)).empty()) << mode;
  }
  // The server still offers TLS, so the plain connection is the setting's doing.
  s.Config.SSLMode = "disabled";
  auto plain = connect(s.Config);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE((*plain)->SslCipher().empty());
  s.Config.SSLMode = "required";
  EXPECT_TRUE(svc_->TestSource(s).result);
}

TEST_F(MySQLSourceTest, SQLReaderTypesAndValues) {
  // The empty sql_mode lets the server take the date 0000-00-00, which strict modes can refuse.
  // 18446744073709551615 is the largest unsigned 64-bit value, and the second row is NULL except
  // for a small number in the same column.
  root("CREATE TABLE IF NOT EXISTS qt.types (dt DATETIME, flag TINYINT(1), price DECIMAL(10,2), "
       "big BIGINT UNSIGNED, ratio DOUBLE, name VARCHAR(20), data BLOB, d DATE, t TIME);\n"
       "DELETE FROM qt.types;\n"
       "SET SESSION sql_mode = '';\n"
       "INSERT INTO qt.types VALUES ('2024-01-31 10:00:00', 1, 12.50, 18446744073709551615, 2.5, 'h\xC3\xA9llo', "
       "x'0102', '0000-00-00', '08:30:00'), (NULL, NULL, NULL, 7, NULL, NULL, NULL, NULL, NULL);\n");
  // gtest's fatal assertions need a function returning void, so this lambda reports with EXPECT
  // and returns early by hand instead of reading a failed result.
  auto readAll = [&](const std::string& params, std::vector<DataBridgeColumn>* columns) {
    DataBridgeSource s = source();
    s.Config.Params = params;
    auto conn = connect(s.Config);
    EXPECT_TRUE(conn) << conn.error().text();
    std::vector<ValueList> rows;
    if (!conn) return rows;
    auto data = streamSQLData({}, mysqlSourceHandle(std::move(*conn)), "SELECT * FROM " + quoteMySQLQualifiedIdentifier("qt.types"));
    EXPECT_TRUE(data) << data.error().text();
    if (!data) return rows;
    *columns = data->columns;
    EXPECT_TRUE(data->stream([&](const ValueList& r) {
      rows.push_back(r);
      return Ok();
    }));
    EXPECT_TRUE(data->close());
    return rows;
  };
  std::vector<DataBridgeColumn> columns;
  auto rows = readAll("", &columns);
  // These are the types announced for the columns, and they can differ from what a row holds:
  // price is announced as DOUBLE and t as TIMESTAMP, yet both arrive as text.
  EXPECT_EQ(columns, (std::vector<DataBridgeColumn>{{"dt", "TIMESTAMP"},
                                                    {"flag", "BIGINT"},
                                                    {"price", "DOUBLE"},
                                                    {"big", "BIGINT"},
                                                    {"ratio", "DOUBLE"},
                                                    {"name", "VARCHAR"},
                                                    {"data", "VARCHAR"},
                                                    {"d", "TIMESTAMP"},
                                                    {"t", "TIMESTAMP"}}));
  ASSERT_EQ(rows.size(), 2u);
  // The decimal stays text and so keeps its last zero. The big number is above the signed 64-bit
  // maximum and becomes text too, while the 7 in the next row fits and is an integer. The zero
  // date has no valid time and turns into null.
  EXPECT_EQ(rows[0], (ValueList{"2024-01-31T10:00:00Z", int64_t{1}, "12.50", "18446744073709551615", 2.5,
                                "h\xC3\xA9llo", std::string("\x01\x02"), Value(), "08:30:00"}));
  // get returns null for another kind of value, so these lines pin the kind held as well as the
  // content.
  EXPECT_NE(rows[0][1].get<int64_t>(), nullptr);
  EXPECT_NE(rows[0][2].get<std::string>(), nullptr);
  EXPECT_NE(rows[0][3].get<std::string>(), nullptr);
  EXPECT_EQ(rows[1], (ValueList{Value(), Value(), Value(), int64_t{7}, Value(), Value(), Value(), Value(), Value()}));

  // Without parseTime dates stay the server's text.
  rows = readAll("parseTime=false", &columns);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value("2024-01-31 10:00:00"));
  // The zero date that parsing turned into null is readable here, since nothing is parsed.
  EXPECT_EQ(rows[0][7], Value("0000-00-00"));
}

TEST_F(MySQLSourceTest, CharacterSetsAndCollationTakeEffect) {
  // Failures come back as text with a prefix, so a refused character set can be compared in the
  // same way as a working one.
  auto sessionSettings = [&](const std::string& params) -> std::string {
    DataBridgeSource s = source();
    s.Config.Params = params;
    auto conn = connect(s.Config);
    if (!conn) return "connect: " + conn.error().text();
    auto data = streamSQLData({}, mysqlSourceHandle(std::move(*conn)),
                              "SELECT @@character_set_client, @@collation_connection");
    if (!data) return "query: " + data.error().text();
    std::string out;
    (void)data->stream([&](const ValueList& r) {
      out = asString(r.at(0)) + " " + asString(r.at(1));
      return Ok();
    });
    (void)data->close();
    return out;
  };
  EXPECT_EQ(sessionSettings(""), "utf8mb4 utf8mb4_general_ci");
  // An unknown name in the list is passed over and the next one tried; latin1 then brings its own
  // default collation.
  EXPECT_EQ(sessionSettings("charset=klingon,latin1"), "latin1 latin1_swedish_ci");
  EXPECT_EQ(sessionSettings("charset=utf8mb4&collation=utf8mb4_bin"), "utf8mb4 utf8mb4_bin");
  // With no usable name left, the connection fails instead of falling back to the default.
  EXPECT_TRUE(HasPrefix(sessionSettings("charset=klingon"), "connect: ")) << sessionSettings("charset=klingon");
}

TEST_F(MySQLSourceTest, TheClientNeverSendsLocalFiles) {
  root("CREATE TABLE IF NOT EXISTS qt.lines (line TEXT);\nDELETE FROM qt.lines;\n");
  TempDir dir;
  // The file exists and can be read, so a failure below is not down to a wrong path.
  quarnel::testing::WriteFileOrDie(dir.Sub("secret.txt"), "local secret\n");
  auto conn = connect(source().Config);
  ASSERT_TRUE(conn) << conn.error().text();
  // With LOCAL the server asks the client to send the file over the connection, so it is the
  // client that has to decline.
  auto rows = (*conn)->Query("LOAD DATA LOCAL INFILE '" + dir.Sub("secret.txt") + "' INTO TABLE qt.lines", {});
  ASSERT_FALSE(rows);
  // The error alone would not prove that nothing was sent; the empty table shows that no line
  // arrived.
  EXPECT_EQ(server_->Sql("SELECT COUNT(*) FROM qt.lines").value(), "0\n");
}

// The connections of the qt account the server has open (the test's own root session aside).
int openConnections(MariaDBFixture* server) {
  // A failed query gives -1, which matches no real count, so the waiting loop simply tries again.
  auto r = server->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'qt'");
  return r ? std::stoi(TrimSpace(*r)) : -1;
}

// The server may drop a session slightly after the client has closed it, so the count is polled
// every 50 ms, and false is returned after 60 s.
bool waitForConnections(MariaDBFixture* server, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (openConnections(server) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(MySQLSourceTest, CancellationStopsTheStreamWithinOneRowAndClosesTheConnection) {
  // seq_1_to_20000 is a table that MariaDB's sequence engine makes up on the fly. With 20000 rows
  // the stream is far from its end when it is cancelled.
  root("CREATE TABLE IF NOT EXISTS qt.many (n INT);\nDELETE FROM qt.many;\n"
       "INSERT INTO qt.many SELECT seq FROM qt.seq_1_to_20000;\n");
  // Connections left from earlier tests must be gone first, or the final wait for 0 would say
  // nothing clear about this one.
  ASSERT_TRUE(waitForConnections(server_, 0));
  std::stop_source stop;
  auto conn = connect(source().Config);
  ASSERT_TRUE(conn) << conn.error().text();
  auto data = streamSQLData(CancelToken(stop.get_token()), mysqlSourceHandle(std::move(*conn)), "SELECT * FROM qt.many");
  ASSERT_TRUE(data) << data.error().text();
  int rows = 0;
  auto st = data->stream([&](const ValueList&) -> Status {
    // The callback asks for the stop and still returns Ok, so the error must come from the token,
    // and a count of 3 shows that no fourth row was delivered.
    if (++rows == 3) stop.request_stop();
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCancelled(st.error())) << st.error().text();
  EXPECT_EQ(rows, 3);
  EXPECT_TRUE(data->close());
  EXPECT_TRUE(waitForConnections(server_, 0));
}

TEST_F(MySQLSourceTest, AWatcherEndsABlockedCall) {
  auto conn = connect(source().Config);
  ASSERT_TRUE(conn) << conn.error().text();
  std::stop_source stop;
  // The stop arrives while the main thread is blocked and no row is coming, so a check between
  // rows could not notice it. stop is declared before the thread and so outlives it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rows = (*conn)->Query("SELECT SLEEP(60)", CancelToken(stop.get_token()));
  // The cancellation may surface from Query or from the first Next, depending on where the call
  // waits; both paths end in st.
  Status st = rows ? Status() : Status(Fail(rows.error()));
  if (rows) {
    auto more = (*rows)->Next();
    st = more ? Status() : Status(Fail(more.error()));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(isCancelled(st.error())) << st.error().text();
  // Well under the 60 s of the sleep, so the statement cannot have ended by itself.
  EXPECT_LT(took, 30s);
  // The result is closed ahead of the connection it reads from.
  if (rows) (void)(*rows)->Close();
  (*conn)->Close();
}

}  // namespace
}  // namespace quarnel::data_bridge
