// Datasets, their snapshots and sync jobs on real files (the fixture in dataset_fixture.h):
// DuckDB files read back by an independent reader, SQLite files by the sqlite3 tool, sources
// from CSV files, workbooks written by python3-openpyxl and tables of a MariaDB server started
// by the test. A hook holds a job's row stream after a given row, so cancellation and Close
// never depend on timing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/cancel_watcher.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"
#include "data_bridge/duckdb_db.h"
#include "data_bridge/record_helpers.h"
#include "data_bridge/dataset_fixture.h"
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
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// ---- rules ----

TEST(DatasetRules, StorageTypesRequestsAndRecords) {
  // Each pair is an input and the engine it resolves to. Case and outer spaces do not matter, so "
  // SQLite " gives "sqlite" and the file analytics.sqlite. Anything else, including empty text and
  // the near miss "sqlite3", falls to DuckDB instead of failing.
  const std::pair<const char*, const char*> storage[] = {
      {"sqlite", "sqlite"}, {" SQLite ", "sqlite"}, {"duckdb", "duckdb"}, {"", "duckdb"}, {"sqlite3", "duckdb"}};
  for (const auto& [in, want] : storage) {
    EXPECT_EQ(normalizeStorageType(in), want) << in;
    EXPECT_EQ(datasetFileName(in), std::string(want) == "sqlite" ? "analytics.sqlite" : "analytics.duckdb") << in;
  }

  // Text fields are trimmed, and the dataset id is also rewritten so that it can serve as one
  // folder name: " my set/1 " is trimmed to "my set/1", then the inner space and the slash each
  // become an underscore, giving "my_set_1".
  auto req = normalizeDataBridgeSyncRequest(
      {.SourceID = " s1 ", .DatasetID = " my set/1 ", .DatasetName = " n ", .StorageType = "SQLITE", .Table = " t "});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->SourceID, "s1");
  EXPECT_EQ(req->DatasetID, "my_set_1");
  EXPECT_EQ(req->DatasetName, "n");
  EXPECT_EQ(req->StorageType, "sqlite");
  EXPECT_EQ(req->Table, "t");
  EXPECT_EQ(normalizeDataBridgeSyncRequest({.SourceID = "s", .StorageType = "other"})->StorageType, "duckdb");
  // An empty storage type must stay empty, unlike the unknown "other" above. It means that the
  // caller asks for no engine, so a dataset keeps the one it has. Filled in as "duckdb" here, a
  // repeated sync of an SQLite dataset would look like a change of engine, which RunSync refuses.
  EXPECT_EQ(normalizeDataBridgeSyncRequest({.SourceID = "s"})->StorageType, "");
  EXPECT_EQ(normalizeDataBridgeSyncRequest({.DatasetID = "d"}).error().text(), "sourceId 不能为空");

  // Decoding tolerates an unknown key and a null value, and leaves cleaning to
  // normalizeDataBridgeSyncRequest.
  auto decoded = syncRequestFromJSON(json::parse(R"({"sourceId":" s ","worksheet":"W","extra":1,"mode":null})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->SourceID, " s ");  // untrimmed until normalised
  EXPECT_EQ(decoded->Worksheet, "W");
  // A value of the wrong kind is an error, not an empty field: a number for the table name, or an
  // array where the object belongs.
  EXPECT_FALSE(syncRequestFromJSON(json::parse(R"({"table":5})")));
  EXPECT_FALSE(syncRequestFromJSON(json::parse("[]")));

  DataBridgeDataset d;
  d.DatasetID = "d";
  d.Name = "D";
  d.StorageType = "duckdb";
  // The text is compared whole, so the order of the keys counts too. Empty optional fields such as
  // schema and allowedApps are left out, while rowCount and syncConfig appear even at zero and
  // empty.
  EXPECT_EQ(toJSON(d).dump(), R"({"datasetId":"d","name":"D","storageType":"duckdb","rowCount":0,"syncConfig":{}})");
  d.Schema = {{"a", "BIGINT"}};
  d.SyncConfig.Table = "t";
  d.AllowedApps = {"x"};
  EXPECT_EQ(toJSON(d).dump(), R"({"datasetId":"d","name":"D","storageType":"duckdb","schema":[{"name":"a","type":"BIGINT"}],)"
                              R"("rowCount":0,"allowedApps":["x"],"syncConfig":{"table":"t"}})");
}

// ---- the DuckDB layer ----

TEST(DuckDBLayerTest, ValuesOfEveryTypeAsTheBridgeReadsThem) {
  // Declared first and so destroyed last, after the connection and the database whose file lies in
  // it.
  TempDir dir;
  auto db = DuckDBDatabase::Open(dir.Sub("t.duckdb"), {});
  ASSERT_TRUE(db) << db.error().text();
  auto conn = (*db)->Connect();
  ASSERT_TRUE(conn);
  // The type must exist before the query below is prepared, because its column e casts to it by
  // name.
  ASSERT_TRUE((*conn)->Exec("CREATE TYPE mood AS ENUM ('sad', 'happy')"));
  // One row with a column per type. The big integers are the upper limits of their types, where a
  // conversion through a narrower integer or a double would show, and the small HUGEINT beside
  // them shows that the value, not the column type, decides the form.
  auto rows = (*conn)->Query(
      "SELECT 'text'::VARCHAR AS v, 7::TINYINT AS i8, (-9)::BIGINT AS i64, 18446744073709551615::UBIGINT AS u64, "
      "170141183460469231731687303715884105727::HUGEINT AS huge, (-5)::HUGEINT AS smallhuge, "
      "340282366920938463463374607431768211455::UHUGEINT AS uhuge, 1.5::FLOAT AS f, 2.25::DOUBLE AS d, "
      "12.50::DECIMAL(10,2) AS dec, 123456789012345678.9::DECIMAL(38,1) AS bigdec, true AS b, "
      "DATE '2024-01-31' AS dt, TIMESTAMP '2024-01-31 08:00:00.5' AS ts, TIMESTAMP_S '2024-01-31 08:00:00' AS ts_s, "
      "TIMESTAMP_MS '2024-01-31 08:00:00.123' AS ts_ms, TIMESTAMP_NS '2024-01-31 08:00:00.123456789' AS ts_ns, "
      "TIMESTAMPTZ '2024-01-31 08:00:00+08:00' AS tstz, TIME '12:34:56' AS tm, INTERVAL 3 DAY AS iv, "
      "'\\x00\\xFF'::BLOB AS bl, [1, NULL, 3] AS lst, [1, 2]::INTEGER[2] AS arr, {'a': 1, 'b': [true]} AS st, "
      "MAP {'k': 10} AS mp, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::UUID AS id, 'happy'::mood AS e, "
      "NULL::INTEGER AS n");
  ASSERT_TRUE(rows) << rows.error().text();
  auto maps = rowsToMaps(**rows);
  ASSERT_TRUE(maps) << maps.error().text();
  ASSERT_EQ(maps->size(), 1u);
  const ValueMap& m = maps->front();
  // Comparing the JSON text checks kind and value together, since text carries quotes and numbers
  // do not. A column name that the row lacks throws in at() instead of passing as null.
  auto text = [&](const char* k) { return valueToJSON(m.at(k)).dump(); };
  // Integers that fit 64 bits, signed or unsigned, are numbers; larger ones become text so that no
  // digit is lost. Times come out in UTC with whole seconds: 08:00:00.5 is written 08:00:00Z, and
  // 08:00 at +08:00 becomes 00:00:00Z. A DATE is midnight of its day, and DECIMAL 12.50 is the
  // number 12.5.
  const std::pair<const char*, const char*> cases[] = {
      {"v", R"("text")"},
      {"i8", "7"},
      {"i64", "-9"},
      {"u64", "18446744073709551615"},
      {"huge", R"("170141183460469231731687303715884105727")"},
      {"smallhuge", "-5"},
      {"uhuge", R"("340282366920938463463374607431768211455")"},
      {"f", "1.5"},
      {"d", "2.25"},
      {"dec", "12.5"},
      {"b", "true"},
      {"dt", R"("2024-01-31T00:00:00Z")"},
      {"ts", R"("2024-01-31T08:00:00Z")"},
      {"ts_s", R"("2024-01-31T08:00:00Z")"},
      {"ts_ms", R"("2024-01-31T08:00:00Z")"},
      {"ts_ns", R"("2024-01-31T08:00:00Z")"},
      {"tstz", R"("2024-01-31T00:00:00Z")"},
      {"tm", R"("12:34:56")"},
      {"iv", R"("3 days")"},
      {"lst", "[1,null,3]"},
      {"arr", "[1,2]"},
      {"st", R"({"a":1,"b":[true]})"},
      {"mp", R"({"k":10})"},
      {"id", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {"e", R"("happy")"},
      {"n", "null"},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(text(key), want) << key;
  }
  // The length is given because a string built from the literal alone would end at its leading
  // zero byte. The bytes are compared directly, not as JSON text, since 0xFF is not valid UTF-8.
  EXPECT_EQ(m.at("bl"), Value(std::string("\x00\xFF", 2)));
  // A DECIMAL becomes a double, which cannot hold these 19 digits: near 1.2e17 neighbouring
  // doubles are 16 apart. Hence the wide tolerance instead of an exact comparison.
  EXPECT_NEAR(std::get<double>(m.at("bigdec").storage()), 123456789012345678.9, 1e3);

  // Column types as DuckDB names them.
  auto again = (*conn)->Query("SELECT 1::BIGINT AS a, 1.5::DECIMAL(10,2) AS b, [1]::VARCHAR[] AS c, now() AS d");
  ASSERT_TRUE(again);
  // Names keep their parameters and suffixes, such as the width and scale of DECIMAL(10,2) and the
  // brackets of a list, so code that maps these names has to expect more than bare type words.
  EXPECT_EQ((*again)->ColumnTypes().value(),
            (std::vector<std::string>{"BIGINT", "DECIMAL(10,2)", "VARCHAR[]", "TIMESTAMP WITH TIME ZONE"}));
}

TEST(DuckDBLayerTest, InstancesAreLockedDownAndInterruptible) {
  TempDir dir;
  // The file really exists and is valid CSV, so the refusal of read_csv below cannot be mistaken
  // for a missing or broken file.
  WriteFileOrDie(dir.Sub("other.csv"), "a\n1\n");
  auto db = DuckDBDatabase::Open(dir.Sub("t.duckdb"), {});
  ASSERT_TRUE(db) << db.error().text();
  auto conn = (*db)->Connect();
  ASSERT_TRUE(conn);
  // No other file, no extension, no change of the settings.
  const std::string refused[] = {
      "SELECT * FROM read_csv('" + dir.Sub("other.csv") + "')",
      "ATTACH '" + dir.Sub("second.duckdb") + "' AS s",
      "SET enable_external_access = true",
      "SET autoload_known_extensions = true",
      "INSTALL httpfs",
      "COPY (SELECT 1) TO '" + dir.Sub("out.csv") + "'",
  };
  // All statements run on one connection, so a SET that got through would also loosen it for those
  // after it. The file checks below cover a statement that reports an error but has already
  // written something.
  for (const auto& sql : refused) {
    auto st = (*conn)->Exec(sql);
    EXPECT_FALSE(st) << sql;
  }
  EXPECT_FALSE(fs::exists(dir.Sub("second.duckdb")));
  EXPECT_FALSE(fs::exists(dir.Sub("out.csv")));

  // A missing file is not made when creation is off: the engine says why.
  auto missing = DuckDBDatabase::Open(dir.Sub("missing.duckdb"), {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("does not exist"), std::string::npos) << missing.error().text();
  EXPECT_FALSE(fs::exists(dir.Sub("missing.duckdb")));

  // A long query ends with DuckDB's interruption once the watched token ends: stopped from
  // another thread (a stop callback), or past its deadline (the shared watchdog thread).
  for (const bool byDeadline : {false, true}) {
    // Each round has its own stop source. In the deadline round nobody requests a stop, so only
    // the 300 ms limit can end the token.
    std::stop_source stop;
    const CancelToken ctx = byDeadline ? CancelToken::WithTimeout(stop.get_token(), 300ms) : CancelToken(stop.get_token());
    // The interrupt comes from another thread while this one is blocked in Exec, so the callback
    // holds a plain pointer. The connection is declared outside the loop and outlives the watcher.
    auto* c = conn->get();
    CancelWatcher watcher(ctx, [c] { c->Interrupt(); });
    // Declared outside the if so that it lives to the end of the round, and after the watcher so
    // that it goes first: its destructor joins the thread before the watcher, the token and the
    // stop source it uses are destroyed.
    std::jthread stopper;
    if (!byDeadline) {
      stopper = std::jthread([&] {
        CancelToken().Wait(300ms);
        stop.request_stop();
      });
    }
    // The join spans 10^11 times 10, so 10^12 rows, which keeps the query running well past the
    // 300 ms after which either round interrupts it.
    auto st = (*conn)->Exec("SELECT count(*) FROM range(100000000000) a, range(10) b");
    ASSERT_FALSE(st) << byDeadline;
    EXPECT_NE(ToLower(st.error().text()).find("interrupt"), std::string::npos) << st.error().text();
    EXPECT_TRUE(watcher.fired());
  }
  // The connection works on after an interruption.
  EXPECT_TRUE((*conn)->Exec("SELECT 1"));
}

// A kept statement is the same one for the same text, starts without the last run's values,
// and reads the table as it is now after another connection replaced it.
TEST(DuckDBLayerTest, KeptStatementsClearTheirValuesAndFollowAReplacedTable) {
  TempDir dir;
  auto db = DuckDBDatabase::Open(dir.Sub("t.duckdb"), {});
  ASSERT_TRUE(db) << db.error().text();
  auto conn = (*db)->Connect();
  // A second connection to the same database instance, so that what it commits is visible to the
  // kept statement of the first.
  auto writer = (*db)->Connect();
  ASSERT_TRUE(conn && writer);
  ASSERT_TRUE((*writer)->Exec("CREATE TABLE t AS SELECT range AS id, 'old' AS v FROM range(3)"));
  const char* sql = "SELECT * FROM t WHERE id = ?";
  auto first = (*conn)->PrepareSingleKept(sql);
  ASSERT_TRUE(first) << first.error().text();
  // Parameters count from 1. The table holds the ids 0, 1 and 2, so the value 2 matches exactly
  // one row.
  ASSERT_TRUE((*first)->Bind(1, Value(int64_t{2})));
  auto rows = (*first)->Execute();
  ASSERT_TRUE(rows) << rows.error().text();
  auto maps = rowsToMaps(**rows);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 1u);
  // The result is released before the same statement is asked for again, so that no open result of
  // the first run overlaps the second.
  rows->reset();

  auto second = (*conn)->PrepareSingleKept(sql);
  ASSERT_TRUE(second);
  // The two handles are compared, not their text: equality means that the connection handed out
  // the statement it had kept and prepared no new one.
  EXPECT_EQ(*second, *first);
  // Nothing is bound here on purpose. With the old value cleared the parameter has none and the
  // run must fail; a success would mean that 2 was still in place and could leak into another
  // caller's query.
  EXPECT_FALSE((*second)->Execute()) << "the value of the last run stayed bound";

  // The new table has one column more, which tells a renewed plan from a stale one: SELECT * must
  // now expand to id, v and extra, where the plan made for the old table knew only two columns.
  ASSERT_TRUE((*writer)->Exec("DROP TABLE t; CREATE TABLE t AS SELECT range AS id, 'new' AS v, 1 AS extra FROM range(3)"));
  auto third = (*conn)->PrepareSingleKept(sql);
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->Bind(1, Value(int64_t{1})));
  auto now = (*third)->Execute();
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ((*now)->Columns().value(), (std::vector<std::string>{"id", "v", "extra"}));
  auto after = rowsToMaps(**now);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().at("v"), Value(std::string("new")));

  // Text that is not one statement is refused and not kept.
  auto two = (*conn)->PrepareSingleKept("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  // The code is checked, not the message, so callers can tell this refusal from an ordinary SQL
  // error.
  EXPECT_EQ(two.error().code(), kDuckDBNotOneStatement);
}

// ---- snapshots on both engines ----

class SnapshotTest : public DatasetTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SnapshotTest, SecondSyncReplacesTableSchemaAndCountAndFailuresLeaveTheOldTable) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string storage = GetParam();
  // Types are inferred from the values. The amounts 2.5 and 3 together make a DOUBLE, and "when"
  // mixes a time with an offset and a bare date, which both count as TIMESTAMP.
  const std::string src = csvSource("orders", "id,amount,when,ok,name\n1,2.5,2024-01-31T08:00:00+08:00,true,a\n"
                                              "2,3,2024-02-01,false,b\n");
  auto first = sync({.SourceID = src, .DatasetID = "orders-ds", .StorageType = storage});
  ASSERT_EQ(first.Status, "completed") << first.Error;
  EXPECT_EQ(first.RowsSynced, 2);
  auto d = svc_->datasetByID("orders-ds");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->StorageType, storage);
  EXPECT_EQ(fs::path(d->DatabasePath).filename(), storage == "sqlite" ? "analytics.sqlite" : "analytics.duckdb");
  EXPECT_EQ(d->RowCount, 2);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"id", "BIGINT"},
                                                      {"amount", "DOUBLE"},
                                                      {"when", "TIMESTAMP"},
                                                      {"ok", "BOOLEAN"},
                                                      {"name", "VARCHAR"}}));
  if (storage == "duckdb") {
    // The time is cast to text by DuckDB itself, so the check sees the stored instant. In the
    // reader's rows a BIGINT arrives as text and a DOUBLE as a number, hence "1" beside 2.5.
    auto r = readDuck(*d, "SELECT id, amount, CAST(\"when\" AS VARCHAR), ok, name FROM snapshot ORDER BY id");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.types, (std::vector<std::string>{"BIGINT", "DOUBLE", "VARCHAR", "BOOLEAN", "VARCHAR"}));
    // The "+08:00" instant is kept: 00:00 UTC, not 08:00.
    EXPECT_EQ(r.rows.dump(), R"([["1",2.5,"2024-01-31 00:00:00",true,"a"],["2",3,"2024-02-01 00:00:00",false,"b"]])");
  } else {
    // SQLite stores the time as text, so the first row keeps its offset, while the bare date of
    // the second was completed to midnight UTC. Booleans are 1 and 0, and the 3 prints as 3.0
    // because its column is a DOUBLE.
    EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT id, amount, \"when\", ok, name FROM snapshot ORDER BY id"),
              "1|2.5|2024-01-31T08:00:00+08:00|1|a\n2|3.0|2024-02-01T00:00:00Z|0|b\n");  // text as read
    // With a rollback journal the finished dataset is one file. WAL mode is remembered in the
    // database file, so a snapshot left in it would make later readers need side files next to it.
    EXPECT_EQ(sqliteCLI(d->DatabasePath, "PRAGMA journal_mode"), "delete\n");
  }

  // A second sync with other columns replaces table, schema and count.
  WriteFileOrDie(files_.Sub("orders.csv"), "code,\"qu\"\"ote\"\nx,1\ny,2\nz,3\n");
  // The source stays the same and only its file was rewritten, so this also shows that every sync
  // reads the file anew.
  auto second = sync({.SourceID = src, .DatasetID = "orders-ds"});
  ASSERT_EQ(second.Status, "completed") << second.Error;
  d = svc_->datasetByID("orders-ds");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->StorageType, storage);  // kept without a storage type in the request
  EXPECT_EQ(d->RowCount, 3);
  // A doubled quote in the CSV header stands for one, so the column is named qu"ote. In SQL the
  // name has to be written with the quote doubled again, as in the query below, where the sum is 1
  // + 2 + 3 = 6.
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"code", "VARCHAR"}, {"qu\"ote", "BIGINT"}}));
  const std::string count = "SELECT count(*), sum(\"qu\"\"ote\") FROM snapshot";
  if (storage == "duckdb") {
    auto r = readDuck(*d, count);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows.dump(), R"([["3","6"]])");
  } else {
    EXPECT_EQ(sqliteCLI(d->DatabasePath, count), "3|6\n");
  }

  // Duplicate column names: the engine refuses the table; the old one stays, and no
  // temporary table is left.
  WriteFileOrDie(files_.Sub("orders.csv"), "a,a\n1,2\n");
  // Both headers are "a". The CSV reader accepts that, and the failure comes only when the engine
  // creates the new table, which is why the wording checked below differs between the engines.
  auto failed = sync({.SourceID = src, .DatasetID = "orders-ds"});
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_NE(failed.Error.find(storage == "sqlite" ? "duplicate column name: a" : "already exists"), std::string::npos)
      << failed.Error;
  d = svc_->datasetByID("orders-ds");
  // The record must still describe the old table, with three rows and two columns. Had it been
  // stored before the new table was in place, record and file would now disagree.
  EXPECT_EQ(d->RowCount, 3);
  EXPECT_EQ(d->Schema.size(), 2u);
  if (storage == "duckdb") {
    auto r = readDuck(*d, "SELECT table_name FROM information_schema.tables ORDER BY 1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows.dump(), R"([["snapshot"]])");
  } else {
    EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT name FROM sqlite_master WHERE type = 'table'"), "snapshot\n");
    EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT count(*) FROM snapshot"), "3\n");
  }
  // A failure is recorded on the source, on the job and on its run. The job and the run must carry
  // the same error text, so the comparison prints 1, and the run also keeps a separate detail. The
  // subquery relies on there being a single failed job.
  EXPECT_EQ(systemSQL("SELECT last_status, last_error IS NOT NULL FROM sources"), "failed|1\n");
  EXPECT_EQ(systemSQL("SELECT status, error = (SELECT error FROM sync_jobs WHERE status = 'failed'), "
                      "detail IS NOT NULL FROM sync_runs WHERE status = 'failed'"),
            "failed|1|1\n");
}

TEST_P(SnapshotTest, SourceWithoutColumnsGivesTheSingleColumnIdAndAQuotedNameStays) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string storage = GetParam();
  // The record is filled by hand and passed straight to writeDatasetSnapshot, without RunSync,
  // because a sync offers no way to choose the table name or a source without columns. The path
  // therefore has to be set here as well.
  DataBridgeDataset d;
  d.DatasetID = "empty";
  d.StorageType = storage;
  d.TableName = "snap\"shot";
  d.DatabasePath = svc_->datasetDatabasePath("empty", storage).value();
  // No columns are set. The two callbacks only note their use: the stream must not be asked for
  // rows when there is no column to put them in, yet close must still run, and exactly once, or
  // the source's resources would stay open.
  DataBridgeSourceData none;
  bool streamed = false;
  none.stream = [&](const DataBridgeRowCallback&) {
    streamed = true;
    return Status(Ok());
  };
  int closes = 0;
  none.close = [&] {
    ++closes;
    return Status(Ok());
  };
  auto n = svc_->writeDatasetSnapshot(CancelToken(), d, none);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(streamed);
  EXPECT_EQ(closes, 1);
  auto columns = svc_->loadDatasetSchemaFromStore(d);
  ASSERT_TRUE(columns) << columns.error().text();
  // A table needs at least one column in both engines, so a source without any gets the
  // placeholder "id" of type VARCHAR, and the empty dataset can still be opened and queried.
  EXPECT_EQ(*columns, (std::vector<DataBridgeColumn>{{"id", "VARCHAR"}}));
  if (storage == "duckdb") {
    auto r = readDuck(d, "SELECT table_name FROM information_schema.tables");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows.dump(), R"([["snap\"shot"]])");
  } else {
    EXPECT_EQ(sqliteCLI(d.DatabasePath, "SELECT name FROM sqlite_master"), "snap\"shot\n");
  }

  // A hostile header is only a column name.
  const std::string src = csvSource("hostile", "\"a\"\"); DROP TABLE x; --\"\n1\n");
  auto job = sync({.SourceID = src, .DatasetID = "hostile", .StorageType = storage});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  auto stored = svc_->GetDataset("hostile");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Schema, (std::vector<DataBridgeColumn>{{"a\"); DROP TABLE x; --", "BIGINT"}}));
}

// Every TEST_P of this suite runs once per engine, and GetParam gives the same names that the
// records store as their storage type.
INSTANTIATE_TEST_SUITE_P(Engines, SnapshotTest, ::testing::Values("duckdb", "sqlite"));

// ---- jobs ----

TEST_F(DatasetTest, RunSyncQueuesWithNamesAndReportsStepsInOrder) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string src = csvSource("Sales Q1", "a\n1\n");
  // RunSync returns the job as it was queued and the work goes on in another thread, so the fields
  // checked here are those of the start. With no dataset id given, the id comes from the name:
  // "Sales Data" becomes "Sales_Data".
  auto job = svc_->RunSync(" desktop-user ", {.SourceID = src, .DatasetName = "Sales Data"});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->Status, "queued");
  EXPECT_EQ(job->SourceName, "Sales Q1");
  EXPECT_EQ(job->DatasetName, "Sales Data");
  EXPECT_EQ(job->DatasetID, "Sales_Data");
  EXPECT_EQ(job->RequestedBy, "desktop-user");
  EXPECT_TRUE(HasPrefix(job->JobID, "sync-"));
  auto done = waitJob(job->JobID);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.CurrentStep, "completed");
  EXPECT_EQ(done.Progress, 1);
  std::vector<std::pair<std::string, double>> steps;
  for (const auto& p : sink_.payloads("data-bridge:job-progress")) {
    EXPECT_EQ(p.value("jobId", ""), job->JobID);
    steps.emplace_back(p.value("currentStep", ""), p.value("progress", 0.0));
  }
  // The progress events cover the three working steps and nothing else. The end, with progress 1,
  // is seen on the job itself and in the state event, so a listener that waits for 1 among the
  // progress events would never get it.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, double>>{{"connect", 0.1}, {"read-source", 0.3},
                                                                  {"write-dataset", 0.7}}));
  // The last state event lists the job as it ended, with its names.
  const auto states = sink_.payloads("data-bridge:state");
  ASSERT_FALSE(states.empty());
  const json& last = states.back()["jobs"][0];
  EXPECT_EQ(last.value("status", ""), "completed");
  EXPECT_EQ(last.value("sourceName", ""), "Sales Q1");

  auto d = svc_->datasetByID("Sales_Data");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->StorageType, "duckdb");  // a new dataset without a storage type
  // The engine that was chosen by default is written into the stored configuration too, so it is
  // fixed from the first sync on.
  EXPECT_EQ(d->SyncConfig.StorageType, "duckdb");
  EXPECT_EQ(systemSQL("SELECT status, rows_synced, error IS NULL FROM sync_runs"), "completed|1|1\n");
  EXPECT_EQ(systemSQL("SELECT last_status FROM sources"), "ready\n");

  // Without a dataset id or name the source's name names it.
  auto byName = sync({.SourceID = src});
  EXPECT_EQ(byName.DatasetID, "Sales_Q1");
}

TEST_F(DatasetTest, RequestsThatCannotStartWriteNothing) {
  REQUIRE_COMPONENT(missingReaders());
  // The dataset id is valid and new, so a record made before the source is looked up would show in
  // the count below. That count adds two tables and is 0 only if both are empty.
  auto unknown = svc_->RunSync("desktop-user", {.SourceID = "nope", .DatasetID = "d1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "DATA_RESOURCE_NOT_FOUND: 未找到对应数据源");
  auto blank = svc_->RunSync("desktop-user", {.SourceID = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "sourceId 不能为空");
  EXPECT_EQ(systemSQL("SELECT (SELECT count(*) FROM datasets) + (SELECT count(*) FROM sync_jobs)"), "0\n");

  // A storage type other than the dataset's own is refused before anything changes.
  const std::string src = csvSource("s", "a\n1\n");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "lite", .StorageType = "SQLite"}).Status, "completed");
  // The comparison uses the normalised type: "SQLite" above was stored as "sqlite". The job count
  // stays at 1, the sync that succeeded, so the refused request left no job behind.
  auto other = svc_->RunSync("desktop-user", {.SourceID = src, .DatasetID = "lite", .StorageType = "duckdb"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "数据集已使用 sqlite 存储，不能改为 duckdb");
  EXPECT_EQ(systemSQL("SELECT count(*) FROM sync_jobs"), "1\n");

  // After Close nothing starts.
  ASSERT_TRUE(svc_->Close());
  auto closed = svc_->RunSync("desktop-user", {.SourceID = src});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Data Bridge 已关闭");
}

TEST_F(DatasetTest, WorksheetAndTableFallBackFromRequestToStoredConfigToSource) {
  REQUIRE_COMPONENT(missingReaders());
  // The two tables differ in column name, type and row count, so the stored record alone tells
  // which one a sync has read.
  const std::string db = files_.Sub("src.sqlite");
  ASSERT_TRUE(RunShell("sqlite3 " + datasetsShellQuote(db) +
                       " 'CREATE TABLE t1 (a INTEGER); INSERT INTO t1 VALUES (1);"
                       " CREATE TABLE t2 (b TEXT); INSERT INTO t2 VALUES (\"x\"), (\"y\");'")
                  .ok());
  DataBridgeSource s;
  s.Name = "lite";
  s.SourceType = "sqlite";
  s.Config.Path = db;
  s.Config.Table = "t1";
  auto saved = svc_->SaveSource(s);
  ASSERT_TRUE(saved) << saved.error().text();
  // Source's table.
  auto j1 = sync({.SourceID = saved->SourceID, .DatasetID = "fb"});
  ASSERT_EQ(j1.Status, "completed") << j1.Error;
  auto d = svc_->datasetByID("fb");
  EXPECT_EQ(d->SyncConfig.Table, "t1");
  EXPECT_EQ(d->RowCount, 1);
  // The request's table, then kept as the stored configuration.
  ASSERT_EQ(sync({.SourceID = saved->SourceID, .DatasetID = "fb", .Table = "t2"}).Status, "completed");
  ASSERT_EQ(sync({.SourceID = saved->SourceID, .DatasetID = "fb"}).Status, "completed");
  d = svc_->datasetByID("fb");
  EXPECT_EQ(d->SyncConfig.Table, "t2");
  EXPECT_EQ(d->RowCount, 2);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"b", "VARCHAR"}}));
}

TEST_F(DatasetTest, CancelWhileHeldKeepsThePreviousTableAndCloseLetsAJobRecordItsEnd) {
  REQUIRE_COMPONENT(missingReaders());
  std::string csv = "n\n";
  for (int i = 1; i <= 50; ++i) csv += std::to_string(i) + "\n";
  const std::string src = csvSource("many", csv);
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "held"}).Status, "completed");

  // Armed only after the first sync has ended, or that sync would be the one held at row 10.
  hold_.holdAt(10);
  // Dropping the first two characters removes the old header "n" and its line break. The new file
  // has the header "m" and the rows 1 to 51, so both the column name and the count tell the new
  // data from the old table with 50 rows.
  WriteFileOrDie(files_.Sub("many.csv"), "m\n" + csv.substr(2) + "51\n");
  auto job = start({.SourceID = src, .DatasetID = "held"});
  ASSERT_TRUE(hold_.waitReached());
  // The job's thread is blocked in the hook at this point, and no release follows. The
  // cancellation itself has to end the held stream, or waitJob below would not see the job finish.
  ASSERT_TRUE(svc_->CancelJob(job.JobID));
  auto canceling = svc_->jobByID(job.JobID);
  ASSERT_TRUE(canceling);
  // Either still marked or already ended by the token.
  EXPECT_TRUE(canceling->Status == "canceling" || canceling->Status == "cancelled") << canceling->Status;
  auto done = waitJob(job.JobID);
  EXPECT_EQ(done.Status, "cancelled");
  EXPECT_EQ(done.Error, "已取消");
  // A cancelled job goes back to progress 0 instead of keeping the value it had reached.
  EXPECT_EQ(done.Progress, 0);
  EXPECT_EQ(systemSQL("SELECT error, detail FROM sync_runs WHERE job_id = '" + job.JobID + "'"),
            "已取消|context canceled\n");
  auto d = svc_->datasetByID("held");
  EXPECT_EQ(d->RowCount, 50);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"n", "BIGINT"}}));
  // The second value counts the tables in the file. It must be 1: a half-filled table left by the
  // cancelled write would make it 2.
  auto r = readDuck(*d, "SELECT count(*), (SELECT count(*) FROM information_schema.tables) FROM snapshot");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows.dump(), R"([["50","1"]])");

  // CancelJob of a finished job changes nothing and still emits the state.
  const size_t states = sink_.payloads("data-bridge:state").size();
  ASSERT_TRUE(svc_->CancelJob(job.JobID));
  EXPECT_EQ(svc_->jobByID(job.JobID)->Status, "cancelled");
  EXPECT_GT(sink_.payloads("data-bridge:state").size(), states);
  EXPECT_EQ(svc_->CancelJob(" ").error().text(), "jobId 不能为空");

  // Close during a held job: the job records its end before the database closes.
  hold_.holdAt(5);
  auto closing = start({.SourceID = src, .DatasetID = "held"});
  ASSERT_TRUE(hold_.waitReached());
  // Close is called while the job is still held, so it has to cancel the job and wait until its
  // end is stored. Closing the system database sooner would leave the job looking active in the
  // records read below.
  ASSERT_TRUE(svc_->Close());
  svc_.reset();
  EXPECT_EQ(systemSQL("SELECT status, error FROM sync_jobs WHERE job_id = '" + closing.JobID + "'"),
            "cancelled|已取消\n");
  EXPECT_EQ(systemSQL("SELECT status FROM sync_runs WHERE job_id = '" + closing.JobID + "'"), "cancelled\n");
  // The path comes from the record fetched before the service was destroyed. The file still has
  // the 50 rows of the first sync, after two cancelled attempts.
  EXPECT_EQ(duckRead(d->DatabasePath, "SELECT count(*) FROM snapshot").rows.dump(), R"([["50"]])");
}

TEST_F(DatasetTest, TwoSyncsOfOneDatasetBothFinishInTurn) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string a = csvSource("a", "x\n1\n2\n");
  const std::string b = csvSource("b", "y\n1\n2\n3\n");
  // Holding the first job at its first row means that its write has begun before the second job is
  // started, which fixes their order without relying on thread scheduling.
  hold_.holdAt(1);
  auto first = start({.SourceID = a, .DatasetID = "shared"});
  ASSERT_TRUE(hold_.waitReached());
  // The sources differ in column name and row count, so the final table shows whose data it holds.
  auto second = start({.SourceID = b, .DatasetID = "shared"});
  // The second waits for the first's snapshot lock; released, both complete in order.
  hold_.release();
  auto j1 = waitJob(first.JobID);
  auto j2 = waitJob(second.JobID);
  EXPECT_EQ(j1.Status, "completed") << j1.Error;
  EXPECT_EQ(j2.Status, "completed") << j2.Error;
  auto d = svc_->datasetByID("shared");
  ASSERT_TRUE(d);
  auto r = readDuck(*d, "SELECT count(*) FROM snapshot");
  ASSERT_TRUE(r.ok) << r.error;
  // The second wrote after the first: its three rows are the table.
  EXPECT_EQ(r.rows.dump(), R"([["3"]])");
  EXPECT_EQ(d->RowCount, 3);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"y", "BIGINT"}}));
}

TEST_F(DatasetTest, TwoSyncsAtOnceLeaveTheRecordOfTheJobWhoseTableStays) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string a = csvSource("a", "x\n1\n2\n");
  const std::string b = csvSource("b", "y\n1\n2\n3\n");
  ASSERT_EQ(sync({.SourceID = a, .DatasetID = "pair"}).Status, "completed");  // record store 1
  // The path is fetched before the race begins, because the count of waiting writers is kept per
  // database file.
  const std::string file = svc_->datasetByID("pair")->DatabasePath;

  // The first job has committed its table and is about to store its record.
  recordHold_.holdAt(2);
  auto first = start({.SourceID = a, .DatasetID = "pair"});
  ASSERT_TRUE(recordHold_.waitReached());
  // The second either waits for the file's snapshot lock or, were the lock already gone, runs
  // to its end and stores its record before the first stores its own.
  auto second = start({.SourceID = b, .DatasetID = "pair"});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Polling ends on either outcome, so the test reaches its checks at the end in both cases. The
  // long deadline only stops a run in which neither happens.
  for (;;) {
    if (svc_->datasetInstances().WritersWaiting(file) == 1) break;
    auto j = svc_->jobByID(second.JobID);
    if (j && finalStatus(j->Status)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second sync neither waited nor ended";
    CancelToken().Wait(10ms);
  }
  recordHold_.release();
  EXPECT_EQ(waitJob(first.JobID).Status, "completed");
  EXPECT_EQ(waitJob(second.JobID).Status, "completed");

  // Record and table are of one job: the second's, which wrote last.
  auto d = svc_->datasetByID("pair");
  ASSERT_TRUE(d);
  // One query returns the row count and the joined column names, so both describe the same state
  // of the file. The record is then compared with the same values: 3 rows and the column y.
  auto r = readDuck(*d, "SELECT (SELECT count(*) FROM snapshot), (SELECT string_agg(column_name, ',') FROM "
                        "information_schema.columns WHERE table_name = 'snapshot')");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.rows.dump(), R"([["3","y"]])");
  EXPECT_EQ(d->RowCount, 3);
  EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"y", "BIGINT"}}));
}

TEST_F(DatasetTest, ListJobsNewestFirstAtMostAHundredWithNamesOfDeletedSourcesEmpty) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string src = csvSource("gone", "a\n1\n");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "kept"}).Status, "completed");
  ASSERT_TRUE(svc_->withDB([&](sqlite::Database& db) -> Status {
    for (int i = 0; i < 110; ++i) {
      char created[32];
      // The fields are padded with zeros, so the order of the texts is the order of the times. For
      // i = 109 this gives 00:01:49, the latest of the inserted jobs, and all of them are older
      // than the real job made now.
      std::snprintf(created, sizeof created, "2020-01-01T00:%02d:%02dZ", i / 60, i % 60);
      if (auto st = execSQL(db, "INSERT INTO sync_jobs (job_id, source_id, dataset_id, status, created_at) "
                                "VALUES (?, ?, 'kept', 'completed', ?)",
                            {"old-" + std::to_string(i), src, std::string(created)});
          !st) {
        return st;
      }
    }
    return execSQL(db, "DELETE FROM sources");
  }));
  auto jobs = svc_->ListJobs();
  ASSERT_TRUE(jobs) << jobs.error().text();
  // There are 111 jobs, the 110 inserted and the real one, so the limit cuts off the oldest 11.
  ASSERT_EQ(jobs->size(), 100u);
  EXPECT_TRUE(HasPrefix(jobs->front().JobID, "sync-"));  // the real job is the newest
  EXPECT_EQ(jobs->at(1).JobID, "old-109");
  // A source's name is looked up when the jobs are listed, so it is empty once the source is
  // deleted. The job stays in the list all the same.
  EXPECT_EQ(jobs->front().SourceName, "");
  EXPECT_EQ(jobs->front().DatasetName, "gone");  // named after its source when it was made
}

// ---- datasets ----

TEST_F(DatasetTest, DeleteRemovesGrantsActionsRecordFileAndLog) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string src = csvSource("del", "a\n1\n");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "del"}).Status, "completed");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "other"}).Status, "completed");
  auto d = svc_->datasetByID("del");
  ASSERT_TRUE(d);
  ASSERT_TRUE(svc_->withDB([&](sqlite::Database& db) {
    // Two actions belong to the dataset to be deleted and one to the other dataset. A grant on an
    // action names only the action, so the grants of act1 and act2 can be found only through the
    // actions table, before those rows are deleted.
    return db.Exec("INSERT INTO actions (action_id, name, dataset_id, sql_text, created_at, updated_at) VALUES "
                   "('act1', 'a', 'del', 'SELECT 1', 't', 't'), ('act2', 'b', 'del', 'SELECT 2', 't', 't'),"
                   "('act3', 'c', 'other', 'SELECT 3', 't', 't');"
                   "INSERT INTO app_grants VALUES ('app', 'dataset', 'del', 'data.read', 'allow', 't'),"
                   "('app', 'action', 'act1', 'data.action', 'allow', 't'),"
                   "('app', 'action', 'act2', 'data.action', 'allow', 't'),"
                   "('app', 'action', 'act3', 'data.action', 'allow', 't'),"
                   "('app', 'dataset', 'other', 'data.read', 'allow', 't')");
  }));
  // The snapshot's database instance may still be open after the sync. It has to be closed before
  // a file is put in the place of its log.
  ASSERT_TRUE(waitClosed(d->DatabasePath));
  const std::string dir = fs::path(d->DatabasePath).parent_path();
  // The content is no real log, so the file can go only by being removed by its name. A log left
  // behind could be picked up by a later database at the same path.
  WriteFileOrDie(d->DatabasePath + ".wal", "stale");
  WriteFileOrDie(dir + "/keep.txt", "other file");
  ASSERT_TRUE(svc_->DeleteDataset(" del "));
  EXPECT_EQ(systemSQL("SELECT resource_id FROM app_grants ORDER BY 1"), "act3\nother\n");
  EXPECT_EQ(systemSQL("SELECT action_id FROM actions"), "act3\n");
  EXPECT_EQ(systemSQL("SELECT dataset_id FROM datasets"), "other\n");
  EXPECT_FALSE(fs::exists(d->DatabasePath));
  EXPECT_FALSE(fs::exists(d->DatabasePath + ".wal"));
  EXPECT_TRUE(fs::exists(dir));  // another file is still in it
  // The history of jobs is kept although the dataset they wrote to is gone.
  EXPECT_EQ(systemSQL("SELECT count(*) FROM sync_jobs WHERE dataset_id = 'del'"), "1\n");

  // Without another file the folder goes too.
  auto other = svc_->datasetByID("other");
  ASSERT_TRUE(svc_->DeleteDataset("other"));
  EXPECT_FALSE(fs::exists(fs::path(other->DatabasePath).parent_path()));

  auto blank = svc_->DeleteDataset("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "DATA_INVALID_REQUEST: datasetId 不能为空");
  EXPECT_EQ(svc_->DeleteDataset("nope").error().text(), "DATA_RESOURCE_NOT_FOUND: 未找到对应数据集");
}

TEST_F(DatasetTest, GetReadsColumnsFromTheFileWhenTheRecordHasNone) {
  REQUIRE_COMPONENT(missingReaders());
  const std::string src = csvSource("g", "a,b\n1,x\n");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "g", .StorageType = "sqlite"}).Status, "completed");
  ASSERT_EQ(sync({.SourceID = src, .DatasetID = "h"}).Status, "completed");
  ASSERT_TRUE(svc_->withDB([&](sqlite::Database& db) {
    // Both ways of having no usable value are set: a schema that is JSON null, as a new record
    // stores it, and a list of apps that is not JSON at all. Neither may make reading the dataset
    // fail.
    return execSQL(db, "UPDATE datasets SET schema_json = 'null', allowed_apps_json = 'not json'");
  }));
  // One dataset is in SQLite and one in DuckDB, and both must report the same column types from
  // their files.
  for (const char* id : {"g", "h"}) {
    auto d = svc_->GetDataset(id);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Schema, (std::vector<DataBridgeColumn>{{"a", "BIGINT"}, {"b", "VARCHAR"}})) << id;
    EXPECT_TRUE(d->AllowedApps.empty());
  }
  auto listed = svc_->ListDatasets();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(listed->front().Schema.empty());  // the list reads no file

  // A table missing from the file: the dataset without columns, no failure. The file is not
  // made when it is missing either.
  ASSERT_TRUE(svc_->withDB([&](sqlite::Database& db) {
    // The two cases differ: "g" keeps its file but names a table that is not in it, while "h"
    // points to a file that does not exist.
    return db.Exec("UPDATE datasets SET table_name = 'missing' WHERE dataset_id = 'g';"
                       "UPDATE datasets SET database_path = database_path || '.gone' WHERE dataset_id = 'h'");
  }));
  for (const char* id : {"g", "h"}) {
    auto d = svc_->GetDataset(id);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE(d->Schema.empty()) << id;
  }
  auto h = svc_->datasetByID("h");
  // GetDataset turns a failed read into a dataset without columns, so the loader is called
  // directly here to show that it does report the error. Opening a database can create its file,
  // hence the check that reading made none.
  auto missing = svc_->loadDatasetSchemaFromStore(*h);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(h->DatabasePath));
}

TEST_F(DatasetTest, NewDatasetRecordStoresNullSchemaAndEmptyAllowedApps) {
  REQUIRE_COMPONENT(missingReaders());
  DataBridgeDataset d;
  d.DatasetID = " new set ";
  // The list is trimmed, and blanks and repeats are dropped, with the first occurrence setting the
  // order: " app.b " becomes app.b, the empty entry goes, app.a follows, and the second app.b is
  // skipped.
  d.AllowedApps = {" app.b ", "", "app.a", "app.b"};
  ASSERT_TRUE(svc_->saveDatasetMetadata(d));
  // The id is cleaned and also serves as the name when none is given. A missing source is stored
  // as SQL NULL, while a missing schema is the JSON text null, so a reader has to handle both
  // forms.
  EXPECT_EQ(systemSQL("SELECT dataset_id, name, storage_type, schema_json, row_count, allowed_apps_json, table_name, "
                      "sync_config_json, source_id IS NULL, database_path LIKE '%/datasets/new_set/analytics.duckdb' "
                      "FROM datasets"),
            "new_set|new_set|duckdb|null|0|[\"app.b\",\"app.a\"]|snapshot|{}|1|1\n");
  d.DatasetID = "plain";
  d.AllowedApps.clear();
  ASSERT_TRUE(svc_->saveDatasetMetadata(d));
  EXPECT_EQ(systemSQL("SELECT allowed_apps_json FROM datasets WHERE dataset_id = 'plain'"), "[]\n");
  // A second save keeps created_at.
  ASSERT_TRUE(svc_->withDB([](sqlite::Database& db) {
    // A date far in the past makes it certain that the value was kept: a save that wrote a new
    // creation time could not produce it.
    return execSQL(db, "UPDATE datasets SET created_at = '2000-01-01T00:00:00Z' WHERE dataset_id = 'plain'");
  }));
  d.Name = "renamed";
  ASSERT_TRUE(svc_->saveDatasetMetadata(d));
  EXPECT_EQ(systemSQL("SELECT name, created_at FROM datasets WHERE dataset_id = 'plain'"),
            "renamed|2000-01-01T00:00:00Z\n");
  // The id is not cleaned here, unlike in a sync request. An id that would lead out of the
  // datasets folder is refused outright.
  EXPECT_EQ(svc_->datasetDatabasePath("../x", "duckdb").error().text(), "路径越界");
}

// ---- whole roads ----

TEST_F(DatasetTest, MariaDBTableSyncedIntoANewDuckDBDataset) {
  REQUIRE_COMPONENT(missingReaders());
  REQUIRE_COMPONENT(MariaDBFixture::Unavailable());
  // The server is shared, so a table may be left from an earlier use, and the script below drops
  // it before creating it.
  auto server = MariaDBFixture::Shared();
  ASSERT_TRUE(server) << server.error().text();
  // The second row is NULL in every column but the key, and the third has a zero flag and a
  // negative price, so missing values, zero and sign must each come through unchanged.
  auto made = (*server)->Sql(
      "DROP TABLE IF EXISTS qt.typed; CREATE TABLE qt.typed (id INT PRIMARY KEY, at DATETIME, flag TINYINT(1), "
      "price DECIMAL(10,2), note VARCHAR(20));"
      "INSERT INTO qt.typed VALUES (1, '2024-01-31 08:00:00', 1, 12.50, 'a'), (2, NULL, NULL, NULL, NULL),"
      "(3, '1999-12-31 23:59:59', 0, -0.01, 'c');");
  ASSERT_TRUE(made) << made.error().text();
  DataBridgeSource s;
  s.Name = "shop";
  s.SourceType = "mysql";
  s.Config.Host = "127.0.0.1";
  s.Config.Port = (*server)->port();
  s.Config.Database = MariaDBFixture::kDatabase;
  s.Config.Username = MariaDBFixture::kUser;
  s.Config.Password = MariaDBFixture::kPassword;
  s.Config.Table = "qt.typed";
  auto saved = svc_->SaveSource(s);
  ASSERT_TRUE(saved) << saved.error().text();
  auto job = sync({.SourceID = saved->SourceID, .DatasetName = "Typed"});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  std::vector<std::string> steps;
  for (const auto& p : sink_.payloads("data-bridge:job-progress")) steps.push_back(p.value("currentStep", ""));
  EXPECT_EQ(steps, (std::vector<std::string>{"connect", "read-source", "write-dataset"}));

  auto d = svc_->datasetByID("Typed");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RowCount, 3);
  auto r = readDuck(*d, "SELECT id, CAST(\"at\" AS VARCHAR), flag, price, note, (SELECT count(*) FROM snapshot) "
                        "FROM snapshot ORDER BY id");
  ASSERT_TRUE(r.ok) << r.error;
  // TINYINT(1) arrives as an integer and not as a boolean, and DECIMAL as a DOUBLE. The second
  // column is VARCHAR only because the query casts it; the stored types are checked below.
  EXPECT_EQ(r.types, (std::vector<std::string>{"BIGINT", "VARCHAR", "BIGINT", "DOUBLE", "VARCHAR", "BIGINT"}));
  EXPECT_EQ(r.rows.dump(), R"([["1","2024-01-31 08:00:00","1",12.5,"a","3"],["2",null,null,null,null,"3"],)"
                           R"(["3","1999-12-31 23:59:59","0",-0.01,"c","3"]])");
  auto types = readDuck(*d, "SELECT column_name, data_type FROM information_schema.columns ORDER BY ordinal_position");
  ASSERT_TRUE(types.ok) << types.error;
  EXPECT_EQ(types.rows.dump(), R"([["id","BIGINT"],["at","TIMESTAMP"],["flag","BIGINT"],["price","DOUBLE"],)"
                               R"(["note","VARCHAR"]])");

  // A TIME column is typed TIMESTAMP and its text does not cast: the job fails with
  // DuckDB's words and the dataset keeps its table.
  ASSERT_TRUE((*server)->Sql("DROP TABLE IF EXISTS qt.clock; CREATE TABLE qt.clock (t TIME);"
                             "INSERT INTO qt.clock VALUES ('12:34:56');"));
  // The stored source is used again and only the table is replaced by the request, so the failing
  // sync aims at the dataset that already holds three rows.
  auto failed = sync({.SourceID = saved->SourceID, .DatasetID = "Typed", .Table = "qt.clock"});
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_NE(failed.Error.find("12:34:56"), std::string::npos) << failed.Error;
  EXPECT_EQ(svc_->datasetByID("Typed")->RowCount, 3);
}

TEST_F(DatasetTest, WorkbookIntoSQLiteThenACancelledCSVSyncLeavesIt) {
  REQUIRE_COMPONENT(missingReaders());
  REQUIRE_COMPONENT(missingOpenpyxl());
  // The source will name the sheet "Other" and the request "Main", so the rows that arrive show
  // which of the two was followed. The path is passed to the script as an argument and is not
  // pasted into its text.
  const std::string book = files_.Sub("book.xlsx");
  auto wrote = RunShell("/usr/bin/python3 -c " + datasetsShellQuote(
                                                     "import sys, datetime, openpyxl\n"
                                                     "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Main'\n"
                                                     "wb.create_sheet('Other').append(['z'])\n"
                                                     "ws.append(['name', 'qty', 'price', 'day'])\n"
                                                     "ws.append(['apple', 3, 1.25, datetime.date(2024, 1, 31)])\n"
                                                     "ws.append(['pear', 5, 2, datetime.date(2024, 2, 1)])\n"
                                                     "wb.save(sys.argv[1])\n") +
                        " " + datasetsShellQuote(book));
  ASSERT_TRUE(wrote.ok()) << wrote.output;
  DataBridgeSource s;
  s.Name = "book";
  s.SourceType = "excel";
  s.Config.Path = book;
  s.Config.Worksheet = "Other";
  auto saved = svc_->SaveSource(s);
  ASSERT_TRUE(saved) << saved.error().text();
  auto job = sync({.SourceID = saved->SourceID, .DatasetID = "book", .StorageType = "sqlite", .Worksheet = "Main"});
  ASSERT_EQ(job.Status, "completed") << job.Error;
  auto d = svc_->datasetByID("book");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SyncConfig.Worksheet, "Main");
  // The price 2 prints as 2.0 because 1.25 makes the column a DOUBLE, and the dates of the sheet
  // are stored as text at midnight UTC.
  const std::string expected = "apple|3|1.25|2024-01-31T00:00:00Z\npear|5|2.0|2024-02-01T00:00:00Z\n";
  EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT * FROM snapshot"), expected);
  // SQLite keeps the declared type names as written, so the types chosen for the snapshot can be
  // read back from the table itself.
  EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT type FROM pragma_table_info('snapshot')"),
            "VARCHAR\nBIGINT\nDOUBLE\nTIMESTAMP\n");

  // A CSV source synced into the same dataset, cancelled while held mid-stream.
  std::string csv = "name,qty\n";
  for (int i = 0; i < 20; ++i) csv += "n" + std::to_string(i) + "," + std::to_string(i) + "\n";
  const std::string src = csvSource("flat", csv);
  hold_.holdAt(7);
  // The request names no storage type, so the dataset stays on SQLite. The source is now of
  // another kind with other columns, which would replace the table completely if the job were not
  // cancelled at row 7.
  auto held = start({.SourceID = src, .DatasetID = "book"});
  ASSERT_TRUE(hold_.waitReached());
  ASSERT_TRUE(svc_->CancelJob(held.JobID));
  EXPECT_EQ(waitJob(held.JobID).Status, "cancelled");
  EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT * FROM snapshot"), expected);
  // The unfinished write must leave nothing behind in the file, neither a second table nor an
  // index, so the snapshot is the only entry.
  EXPECT_EQ(sqliteCLI(d->DatabasePath, "SELECT name FROM sqlite_master"), "snapshot\n");
  EXPECT_EQ(svc_->datasetByID("book")->RowCount, 2);
}

}  // namespace
}  // namespace quarnel::data_bridge
