/*
 * Exercises the SQLite wrapper against real databases, in temporary folders where files, locks or
 * a second connection matter and in memory elsewhere. The helpers open a database and read back
 * one value through Prepare, Step and a column getter, the same path the tests follow by hand.
 * Step yields true for a row and false at the end, and a statement needs Reset before it is bound
 * and run again. Failures come back as values whose text, code and retryable flag are checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/sqlite.h"
#include "testlib/test_support.h"

namespace quarnel::sqlite {
namespace {

using quarnel::testing::TempDir;

// The error is read only when the expectation fails, since the streamed part is not evaluated
// otherwise. The database is then moved out of the result to the caller.
Database OpenOrDie(const std::string& path, const OpenOptions& options = {}) {
  auto db = Database::Open(path, options);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

std::string QueryText(Database& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return st->ColumnText(0);
}

// The table name is joined into the SQL because SQLite cannot bind a name as a parameter. An
// aggregate gives one row even for an empty table, so Step must yield true.
int64_t Count(Database& db, const std::string& table) {
  auto st = db.Prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(*st->Step());
  return st->ColumnInt64(0);
}

TEST(SqliteTest, OpenAppliesWalAndBusyTimeoutByDefault) {
  TempDir dir;
  Database db = OpenOrDie(dir.Sub("a.db"));
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(db, "PRAGMA busy_timeout"), "5000");

  // A second file is used because WAL mode is stored in the database file and would carry over
  // from the first one.
  OpenOptions plain;
  plain.wal = false;
  plain.busy_timeout_ms = 0;
  plain.foreign_keys = true;
  Database other = OpenOrDie(dir.Sub("b.db"), plain);
  EXPECT_EQ(QueryText(other, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(QueryText(other, "PRAGMA busy_timeout"), "0");
  EXPECT_EQ(QueryText(other, "PRAGMA foreign_keys"), "1");
}

TEST(SqliteTest, OpenFailuresNameThePath) {
  TempDir dir;
  // SQLite creates a missing file but not its missing parent folders.
  const std::string path = dir.Sub("no/such/dir/x.db");
  auto db = Database::Open(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "open " + path + ": unable to open database file");
  EXPECT_EQ(db.error().code(), "SQLITE_CANTOPEN");

  // Neither opening may create the file: the first because it is read-only, the second because
  // creation is switched off while writing is allowed.
  OpenOptions ro;
  ro.read_only = true;
  EXPECT_FALSE(Database::Open(dir.Sub("missing.db"), ro).has_value());
  ro.read_only = false;
  ro.create = false;
  EXPECT_FALSE(Database::Open(dir.Sub("missing.db"), ro).has_value());
}

// lstat looks at the name itself and does not follow a link. A missing file gives 0, which can
// never match the modes expected below.
unsigned SqliteModeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SqliteTest, PrivateFilesAreTheOwnersAloneWithTheirJournals) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back later. With 0022 a new file would
  // normally be readable by others, so a mode of 0600 must come from the private option.
  const mode_t oldMask = ::umask(0022);
  OpenOptions priv;
  priv.private_file = true;
  {
    // New: the file and the write-ahead files SQLite makes beside it.
    Database db = OpenOrDie(dir.Sub("new.db"), priv);
    // The write brings the write-ahead files into being. Their modes are checked while the
    // database is open, since SQLite normally removes them when the last connection closes.
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    EXPECT_EQ(SqliteModeOf(dir.Sub("new.db")), 0600u);
    EXPECT_EQ(SqliteModeOf(dir.Sub("new.db-wal")), 0600u);
    EXPECT_EQ(SqliteModeOf(dir.Sub("new.db-shm")), 0600u);
  }
  {
    // Found wider (an earlier run without the option, with its journal left): narrowed,
    // the content kept.
    Database db = OpenOrDie(dir.Sub("old.db"), OpenOptions{.wal = false});
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (7)"));
  }
  // Without this wider start, finding 0600 later would not show that anything was narrowed.
  ASSERT_EQ(SqliteModeOf(dir.Sub("old.db")), 0644u);
  quarnel::testing::WriteFileOrDie(dir.Sub("old.db-journal"), "");
  ASSERT_EQ(::chmod(dir.Sub("old.db-journal").c_str(), 0644), 0);
  {
    OpenOptions again = priv;
    // Rollback mode uses the "-journal" name, which matches the file planted above.
    again.wal = false;
    Database db = OpenOrDie(dir.Sub("old.db"), again);
    EXPECT_EQ(QueryText(db, "SELECT x FROM t"), "7");
    EXPECT_EQ(SqliteModeOf(dir.Sub("old.db")), 0600u);
  }
  // SQLite may delete a leftover journal on its own, so the mode is checked only if the file is
  // still there.
  if (std::filesystem::exists(dir.Sub("old.db-journal"))) {
    EXPECT_EQ(SqliteModeOf(dir.Sub("old.db-journal")), 0600u);
  }
  ::umask(oldMask);

  // A link at the name is neither followed nor narrowed through.
  quarnel::testing::WriteFileOrDie(dir.Sub("elsewhere.db"), "");
  ASSERT_EQ(::chmod(dir.Sub("elsewhere.db").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir.Sub("elsewhere.db"), dir.Sub("link.db"));
  EXPECT_FALSE(Database::Open(dir.Sub("link.db"), priv).has_value());
  EXPECT_EQ(SqliteModeOf(dir.Sub("elsewhere.db")), 0644u);
}

TEST(SqliteTest, BindsAndReadsEveryType) {
  Database db = OpenOrDie(":memory:");
  ASSERT_TRUE(db.Exec("CREATE TABLE t(v); -- one column of any type\n").has_value());
  // The explicit length keeps all four bytes; without it the string would end at the NUL after
  // "a".
  const std::string blob("a\0b\xff", 4);
  auto insert = db.Prepare("INSERT INTO t(v) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  // This is -(2^53 + 1), which a double cannot hold exactly, so any detour through floating point
  // would show.
  ASSERT_TRUE(insert->Bind(1, int64_t{-9007199254740993}).has_value());
  ASSERT_TRUE(*insert->Step() == false);
  insert->Reset();
  // Reset comes first because SQLite refuses to bind to a statement that has been stepped and not
  // reset. A failed ASSERT in here leaves only the lambda, not the test.
  const auto bind_and_run = [&](auto value) {
    insert->Reset();
    ASSERT_TRUE(insert->Bind(1, value).has_value());
    ASSERT_FALSE(*insert->Step());
  };
  bind_and_run(2.5);
  bind_and_run(std::string_view("中文 text"));
  bind_and_run(Blob{blob});
  bind_and_run(nullptr);
  bind_and_run(7);     // int
  bind_and_run(true);  // bool as 1
  // A default string_view has a null data pointer, which SQLite's own blob binding would store as
  // NULL. The row must still be a zero-length blob.
  bind_and_run(Blob{std::string_view()});
  // One direct insert and seven through the lambda make row 8.
  EXPECT_EQ(db.LastInsertRowId(), 8);

  auto sel = db.Prepare("SELECT v, typeof(v) AS kind FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->ColumnCount(), 2);
  EXPECT_EQ(sel->ColumnName(1), "kind");
  struct Want {
    std::string kind;
    std::string text;
  };
  // The entries follow the order of the inserts. NULL and the empty blob both read as empty text,
  // so the kind and ColumnIsNull tell them apart.
  const Want want[] = {{"integer", "-9007199254740993"}, {"real", "2.5"}, {"text", "中文 text"},
                       {"blob", blob},                   {"null", ""},    {"integer", "7"},
                       {"integer", "1"},                 {"blob", ""}};
  for (const auto& w : want) {
    auto row = sel->Step();
    ASSERT_TRUE(row.has_value() && *row);
    EXPECT_EQ(sel->ColumnText(1), w.kind);
    EXPECT_EQ(w.kind == "blob" ? sel->ColumnBlob(0) : sel->ColumnText(0), w.text) << w.kind;
    EXPECT_EQ(sel->ColumnIsNull(0), w.kind == "null");
  }
  EXPECT_FALSE(*sel->Step());

  // Reading back the first values as numbers.
  sel->Reset();
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->ColumnInt64(0), -9007199254740993);
  ASSERT_TRUE(*sel->Step());
  EXPECT_DOUBLE_EQ(sel->ColumnDouble(0), 2.5);
}

TEST(SqliteTest, NamedParametersAndStatementReuse) {
  Database db = OpenOrDie(":memory:");
  ASSERT_TRUE(db.Exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v INTEGER); "
                      "INSERT INTO kv VALUES ('a', 1); INSERT INTO kv VALUES ('b', 2);")
                  .has_value());
  auto get = db.Prepare("SELECT v FROM kv WHERE k = :key");
  ASSERT_TRUE(get.has_value());
  const int idx = get->ParameterIndex(":key");
  // SQLite numbers parameters from 1, which leaves 0 free to mean that the name is unknown.
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(get->ParameterIndex(":missing"), 0);
  for (auto [key, want] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
    get->Reset();
    ASSERT_TRUE(get->Bind(idx, key).has_value());
    ASSERT_TRUE(*get->Step());
    EXPECT_EQ(get->ColumnInt64(0), want);
  }
  auto upd = db.Prepare("UPDATE kv SET v = v + 10");
  ASSERT_TRUE(upd.has_value());
  ASSERT_FALSE(*upd->Step());
  // The update touches both rows; the count is of rows changed, not of statements run.
  EXPECT_EQ(db.Changes(), 2);
}

TEST(SqliteTest, ErrorsCarrySqliteTextAndCode) {
  Database db = OpenOrDie(":memory:");
  auto bad = db.Prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "near \"SELEC\": syntax error");
  EXPECT_EQ(bad.error().code(), "SQLITE_ERROR");
  // SQLite compiles blank text to no statement without an error, so the wrapper has to turn that
  // into a failure itself.
  EXPECT_FALSE(db.Prepare("  ").has_value());

  ASSERT_TRUE(db.Exec("CREATE TABLE u(id INTEGER PRIMARY KEY, name TEXT UNIQUE)").has_value());
  ASSERT_TRUE(db.Exec("INSERT INTO u(name) VALUES ('x')").has_value());
  auto dup = db.Exec("INSERT INTO u(name) VALUES ('x')");
  ASSERT_FALSE(dup.has_value());
  // The code is the general constraint name; the kind of constraint and the column appear only in
  // the message.
  EXPECT_EQ(dup.error().code(), "SQLITE_CONSTRAINT");
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: u.name");
  EXPECT_FALSE(dup.error().retryable());

  // A failing statement in the middle of a script stops the script.
  auto script = db.Exec("INSERT INTO u(name) VALUES ('y'); bogus; INSERT INTO u(name) VALUES ('z')");
  ASSERT_FALSE(script.has_value());
  // The rows are "x" from before and "y" from the script. What ran before the failure stays, as
  // Exec does not undo it, and "z" is never reached.
  EXPECT_EQ(Count(db, "u"), 2);

  auto st = db.Prepare("SELECT ?1");
  ASSERT_TRUE(st.has_value());
  // The statement has one parameter, so index 3 is out of range.
  auto range = st->Bind(3, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().code(), "SQLITE_RANGE");
}

TEST(SqliteTest, TransactionsCommitOrRollBack) {
  TempDir dir;
  Database db = OpenOrDie(dir.Sub("tx.db"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x)").has_value());
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)").has_value());
    // Leaving the scope without Commit rolls back.
  }
  EXPECT_EQ(Count(db, "t"), 0);
  {
    auto tx = Transaction::Begin(db, Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    // The first Commit ended the transaction, so a second one is an error. Leaving the scope
    // afterwards must not undo the row, as the count below confirms.
    EXPECT_FALSE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count(db, "t"), 1);
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (3)").has_value());
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  EXPECT_EQ(Count(db, "t"), 1);
  // The committed row is on disk for another connection.
  Database reader = OpenOrDie(dir.Sub("tx.db"));
  EXPECT_EQ(Count(reader, "t"), 1);
}

TEST(SqliteTest, LockedDatabaseReportsBusyAsRetryable) {
  TempDir dir;
  OpenOptions no_wait;
  // Without a wait the clash is reported at once instead of after the default five seconds.
  no_wait.busy_timeout_ms = 0;
  Database a = OpenOrDie(dir.Sub("busy.db"), no_wait);
  Database b = OpenOrDie(dir.Sub("busy.db"), no_wait);
  ASSERT_TRUE(a.Exec("CREATE TABLE t(x)").has_value());
  // An immediate transaction takes SQLite's single write lock when it begins, before any write, so
  // the second Begin is the call that fails.
  auto holder = Transaction::Begin(a, Transaction::Mode::kImmediate);
  ASSERT_TRUE(holder.has_value());
  auto second = Transaction::Begin(b, Transaction::Mode::kImmediate);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "SQLITE_BUSY");
  EXPECT_TRUE(second.error().retryable());
  ASSERT_TRUE(holder->Commit().has_value());
  EXPECT_TRUE(Transaction::Begin(b, Transaction::Mode::kImmediate).has_value());
}

TEST(SqliteTest, StatementOutlivingItsDatabaseStaysSafe) {
  // The lambda returns only the statement, so its Database object is destroyed before the first
  // Step. The statement must keep the connection usable for itself.
  auto st = [] {
    Database db = OpenOrDie(":memory:");
    EXPECT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (42)").has_value());
    auto s = db.Prepare("SELECT x FROM t");
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }();
  ASSERT_TRUE(*st.Step());
  EXPECT_EQ(st.ColumnInt64(0), 42);

  Database moved = OpenOrDie(":memory:");
  Database target = std::move(moved);
  EXPECT_FALSE(moved.valid());
  EXPECT_TRUE(target.valid());
  target.Close();
  // After Close, a call returns an error instead of reaching a closed connection.
  EXPECT_FALSE(target.Exec("SELECT 1").has_value());
}

}  // namespace
}  // namespace quarnel::sqlite
