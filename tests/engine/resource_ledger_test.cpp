/*
 * Exercises the staged-file ledger piece by piece: the identifier check, the pins that keep
 * readers and deletions apart, path keys and link checks, guarded deletion, the SQLite schema and
 * the directory walk. Tests that touch the disk use a temporary directory with real files, links
 * and databases. Refusals are told apart by their exact message, system failures by errno, which
 * has to survive wrapping. Where a deletion is given a snapshot from inspectResourcePath, it must
 * find the same state on disk or leave everything alone.
 */
#include "engine/resource_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "engine/file_store.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Failures come back as text in angle brackets, so a comparison prints the reason instead of
// crashing the test. A failed step and an empty result both give "<no row>".
std::string Query1(sqlite::Database& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  if (!st) return "<" + st.error().message() + ">";
  auto row = st->Step();
  if (!row || !*row) return "<no row>";
  return st->ColumnText(0);
}

TEST(ValidResourceAppID, RefusesOnlyPathBreakingIdentifiers) {
  // An identifier becomes one directory name, so the refused ones are empty, name the current or
  // parent directory, or hold a separator or NUL. "..." and "App." are ordinary names. The NUL
  // case passes its length of 3, because a plain C string would end at "a", which is valid.
  const std::map<std::string, bool> cases = {
      {"app1", true},  {"my app.v2", true}, {"App.", true}, {"应用", true}, {"...", true},
      {"", false},     {".", false},        {"..", false},  {"a/b", false}, {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(validResourceAppID(id), want) << id;
}

class PinsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.Sub("staging/app1/file-0123456789abcdef0123456789abcdef/in.txt");
  void SetUp() override { WriteFileOrDie(file, "x"); }
};

TEST_F(PinsTest, ReadersAndDeletionsExcludeEachOther) {
  // The counts come from a free function and may include pins held elsewhere in the process, so
  // the test compares against this baseline, not zero.
  const StagedPinStats before = stagedPinStats();
  auto a = AcquireStagedPath(file);
  auto b = AcquireStagedPath(file);
  ASSERT_TRUE(a && b);
  // Two pins on one file share one directory entry but count as two readers.
  EXPECT_EQ(stagedPinStats().directories, before.directories + 1);
  EXPECT_EQ(stagedPinStats().readers, before.readers + 2);

  auto del = reserveStagedDeletion(file);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "暂存文件仍在使用");

  // a is released three times, twice by name and once through its call operator, yet readers only
  // falls from +2 to +1. If each call counted, b's pin would be lost and the deletion tried below
  // would go through.
  a->Release();
  a->Release();  // the second call lowers nothing
  (*a)();
  EXPECT_EQ(stagedPinStats().readers, before.readers + 1);
  EXPECT_FALSE(reserveStagedDeletion(file));
  b->Release();
  // The directory entry goes with its last reader, so finished paths leave nothing behind in the
  // table.
  EXPECT_EQ(stagedPinStats().directories, before.directories);

  // Any file of the same directory, in any letter case, has the same key.
  const std::string upper = dir.Sub("STAGING/APP1/FILE-0123456789ABCDEF0123456789ABCDEF/other.bin");
  auto reservation = reserveStagedDeletion(upper);
  ASSERT_TRUE(reservation) << reservation.error().message();
  auto pin = AcquireStagedPath(file);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message(), "暂存文件正在回收");
  // A reservation also shuts out a second deletion, which gets the same message as one blocked by
  // a reader.
  auto second = reserveStagedDeletion(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "暂存文件仍在使用");
  reservation->Release();
  EXPECT_TRUE(AcquireStagedPath(file));  // released at the end of the statement
}

TEST_F(PinsTest, ScopeEndReleasesAndMoveKeepsOneHolder) {
  {
    auto pin = AcquireStagedPath(file);
    ASSERT_TRUE(pin);
    // The moved-from handle must hold nothing: both handles are destroyed at the end of this
    // block, and a double release would lower the count twice.
    StagedPathRelease moved = std::move(*pin);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(pin->held());
    EXPECT_FALSE(reserveStagedDeletion(file));
  }
  EXPECT_TRUE(reserveStagedDeletion(file));
}

TEST(ResourcePathKey, ResolvesLinksAndFoldsCase) {
  TempDir dir;
  fs::create_directories(dir.Sub("real/Sub"));
  fs::create_directory_symlink(dir.Sub("real"), dir.Sub("link"));
  // The first path reaches Sub through a link. In the second, sub/.. has to cancel out even though
  // a case-sensitive file system has no directory "sub" here.
  EXPECT_EQ(resourcePathKey(dir.Sub("link/Sub")), resourcePathKey(dir.Sub("real/sub/../Sub")));
  // A key is also made for a spelling that may not exist on disk, as REAL/sUB does not where case
  // matters.
  EXPECT_EQ(resourcePathKey(dir.Sub("real/Sub")), resourcePathKey(dir.Sub("REAL/sUB")));
  EXPECT_EQ(canonicalResourcePath("/nonexistent-quarnel/a/../b/"), "/nonexistent-quarnel/b");
  // The Kelvin sign U+212A is its own upper-case form, so upper-casing alone would leave it; the
  // key must fold it to plain K. The escape takes exactly four hex digits, so the "e" after it is
  // a letter of the name.
  EXPECT_EQ(resourcePathKey("/nonexistent-quarnel/\u212Aelvin"), "/NONEXISTENT-QUARNEL/KELVIN");
}

TEST(CheckResourcePath, EveryElementExistsAndNoneIsALink) {
  TempDir dir;
  const std::string root = dir.Sub("root");
  WriteFileOrDie(path::Join({root, "a/b/file.txt"}), "x");
  WriteFileOrDie(dir.Sub("outside/file.txt"), "x");
  fs::create_directory_symlink(dir.Sub("outside"), path::Join({root, "a/linkdir"}));
  fs::create_symlink(path::Join({root, "a/b/file.txt"}), path::Join({root, "a/b/linkfile"}));
  fs::create_directory_symlink(root, dir.Sub("rootlink"));

  struct Case {
    std::string root;
    std::string path;
    std::string want;  // "" = passes; "ENOENT" = not-found error
  };
  // Bounds are judged on the cleaned path text: a/../../outside leaves the root and is out of
  // bounds, while a/linkdir lies inside by name and is refused as a link, although its target is
  // outside. A link whose target is inside the root is refused too, and so is a root that is
  // itself a link.
  const Case cases[] = {
      {root, path::Join({root, "a/b/file.txt"}), ""},
      {root, root, ""},
      {root, path::Join({root, "a/b"}), ""},
      {root, dir.Sub("outside/file.txt"), "资源路径越界"},
      {root, path::Join({root, "a/../../outside/file.txt"}), "资源路径越界"},
      {root, "relative/file.txt", "资源路径越界"},
      {root, path::Join({root, "a/linkdir/file.txt"}), "资源路径包含符号链接"},
      {root, path::Join({root, "a/b/linkfile"}), "资源路径包含符号链接"},
      {dir.Sub("rootlink"), dir.Sub("rootlink/a/b/file.txt"), "资源路径包含符号链接"},
      {root, path::Join({root, "a/b/missing.txt"}), "ENOENT"},
      {root, path::Join({root, "a/b/file.txt/deeper"}), "ENOTDIR"},
  };
  for (const auto& c : cases) {
    Status s = checkResourcePath(c.root, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().message();
    } else if (c.want == "ENOENT") {
      ASSERT_FALSE(s) << c.path;
      EXPECT_TRUE(s.error().IsNotExist()) << s.error().message();
    } else if (c.want == "ENOTDIR") {
      ASSERT_FALSE(s) << c.path;
      // A regular file stands where a directory is needed, so the system reports ENOTDIR rather
      // than ENOENT, and the two must stay distinguishable.
      EXPECT_TRUE(s.error().HasErrno(ENOTDIR)) << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().message(), c.want) << c.path;
    }
  }
  EXPECT_TRUE(rejectResourceLink(path::Join({root, "a/linkdir/file.txt"})));  // only the last element
  // One element shorter than the path above, this one ends in the link itself.
  EXPECT_EQ(rejectResourceLink(path::Join({root, "a/linkdir"})).error().message(), "资源路径包含符号链接");
}

class SafeDeleteTest : public ::testing::Test {
 protected:
  // Each initializer below uses the member before it, so the order dir, base, idDir, file must
  // stay.
  TempDir dir;
  std::string base = dir.Sub("base");
  std::string idDir = path::Join({base, "staging/app1/file-0123456789abcdef0123456789abcdef"});
  std::string file = path::Join({idDir, "in.txt"});
  void SetUp() override { WriteFileOrDie(file, "data"); }
};

TEST_F(SafeDeleteTest, RemovesTheFileAndItsFolder) {
  auto seen = inspectResourcePath(file);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(removeOwnedStagedFileIfUnchanged(file, base, *seen));
  EXPECT_FALSE(fs::exists(idDir));
  // Cleanup stops at the file's own folder; the app's folder stays for its other files.
  EXPECT_TRUE(fs::exists(path::Dir(idDir)));
}

TEST_F(SafeDeleteTest, RefusesWhatItDoesNotOwn) {
  struct Case {
    std::string path;
    std::string want;
  };
  WriteFileOrDie(path::Join({base, "staging/app1/loose.txt"}), "x");
  fs::create_directories(path::Join({idDir, "subdir"}));
  fs::create_symlink(file, path::Join({idDir, "link.txt"}));
  // loose.txt lies one level too high and deep.txt one too low, while elsewhere/a/b/c has the
  // usual depth but lies outside base. The last two were never created, yet the answer concerns
  // ownership, not a missing file.
  const Case cases[] = {
      {path::Join({base, "staging/app1/loose.txt"}), "暂存文件归属非法"},
      {path::Join({idDir, "subdir/deep.txt"}), "暂存文件归属非法"},
      {dir.Sub("elsewhere/a/b/c"), "暂存文件归属非法"},
      {path::Join({idDir, "subdir"}), "暂存文件不是普通文件"},
      {path::Join({idDir, "link.txt"}), "资源路径包含符号链接"},
  };
  for (const auto& c : cases) {
    Status s = removeOwnedStagedFileIfUnchanged(c.path, base);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message(), c.want) << c.path;
  }
  // Refusing link.txt must leave the link's target untouched as well.
  EXPECT_EQ(ReadFileOrEmpty(file), "data");
}

TEST_F(SafeDeleteTest, AFileReplacedSinceItWasSeenStays) {
  auto seen = inspectResourcePath(file);
  ASSERT_TRUE(seen);
  fs::remove(file);
  // The size goes from 4 to 11 bytes, so the change shows even if the file system hands the new
  // file the old inode number.
  WriteFileOrDie(file, "new content");
  Status s = removeOwnedStagedFileIfUnchanged(file, base, *seen);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "暂存文件在识别后发生变化");
  EXPECT_EQ(ReadFileOrEmpty(file), "new content");
}

TEST_F(SafeDeleteTest, ASecondFileInTheFolder) {
  WriteFileOrDie(path::Join({idDir, "extra.txt"}), "x");
  // With an expected state the directory must hold only the file: nothing is deleted.
  auto seen = inspectResourcePath(file);
  ASSERT_TRUE(seen);
  Status s = removeOwnedStagedFileIfUnchanged(file, base, *seen);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "暂存目录在识别后发生变化");
  EXPECT_TRUE(fs::exists(file));
  // Without one the file goes and the folder stays.
  s = removeOwnedStagedFileIfUnchanged(file, base);
  ASSERT_FALSE(s);
  // This failure still means the file is gone: only removing the folder failed. A caller must not
  // read it as "nothing happened".
  EXPECT_EQ(s.error().message(), "已删除暂存文件，目录保留: remove " + idDir + ": directory not empty");
  ASSERT_NE(s.error().cause(), nullptr);
  // The cause keeps the errno, so callers can test for it without parsing the message.
  EXPECT_TRUE(s.error().HasErrno(ENOTEMPTY));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(path::Join({idDir, "extra.txt"})));
}

TEST(ResourceLedger, SchemaAndWriteAheadJournal) {
  TempDir dir;
  FileStore store(dir.path());
  ASSERT_TRUE(store.ensureLedger());
  auto db = sqlite::Database::Open(dir.Sub("host-resources.sqlite3"));
  ASSERT_TRUE(db);
  std::set<std::string> names;
  // SQLite makes its own indexes, such as those for text primary keys, under sqlite_ names; they
  // are left out. Comparing the whole set also catches an unexpected extra table.
  auto st = db->Prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(st);
  while (true) {
    auto row = st->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    names.insert(st->ColumnText(0));
  }
  EXPECT_EQ(names, (std::set<std::string>{"table:staged_resources", "table:staged_references",
                                          "table:resource_reference_metadata", "table:resource_index_state",
                                          "index:staged_references_path"}));
  EXPECT_EQ(Query1(*db, "PRAGMA journal_mode"), "wal");
  // SQLite reports a default as SQL source text, so the quotes belong to the value.
  EXPECT_EQ(Query1(*db, "SELECT dflt_value FROM pragma_table_info('staged_resources') WHERE name='purpose'"),
            "'user-staged'");
}

TEST(ResourceLedger, SynchronousModeIsAnOpenOption) {
  TempDir dir;
  sqlite::OpenOptions o;
  o.synchronous = "NORMAL";
  auto db = sqlite::Database::Open(dir.Sub("x.sqlite3"), o);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Query1(*db, "PRAGMA synchronous"), "1");
  EXPECT_EQ(Query1(*db, "PRAGMA busy_timeout"), "5000");
  // A value that is more than a mode word makes Open fail instead of running as SQL.
  o.synchronous = "NORMAL; DROP TABLE x";
  EXPECT_FALSE(sqlite::Database::Open(dir.Sub("y.sqlite3"), o));
}

TEST(ResourceLedger, AnOldLedgerWithoutReferencesForgetsItsScanCacheOnce) {
  TempDir dir;
  const std::string file = dir.Sub("host-resources.sqlite3");
  {
    // This older layout has scan metadata but no staged_references table, so the job-1 row vouches
    // for references that were never stored. ensureLedger must drop it, which gives the count of 0
    // below.
    auto db = sqlite::Database::Open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE staged_resources (id TEXT PRIMARY KEY, metadata TEXT NOT NULL, purpose TEXT NOT NULL DEFAULT 'user-staged');"
        "CREATE TABLE resource_reference_metadata (job_id TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL);"
        "INSERT INTO resource_reference_metadata VALUES ('job-1', 10, 20);"));
  }
  {
    FileStore store(dir.path());
    ASSERT_TRUE(store.ensureLedger());
  }
  auto db = sqlite::Database::Open(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Query1(*db, "SELECT COUNT(*) FROM resource_reference_metadata"), "0");
  // The references table exists by now, so this row must survive the next ensureLedger; clearing
  // at every start would throw the cache away each time.
  ASSERT_TRUE(db->Exec("INSERT INTO resource_reference_metadata VALUES ('job-2', 1, 2)"));
  {
    FileStore store(dir.path());
    ASSERT_TRUE(store.ensureLedger());
  }
  EXPECT_EQ(Query1(*db, "SELECT COUNT(*) FROM resource_reference_metadata"), "1");
}

TEST(ResourceLedger, ARowWhosePathIsALinkIsRefused) {
  TempDir dir;
  std::string id;
  std::string linkId = "file-ffffffffffffffffffffffffffffffff";
  {
    FileStore store(dir.path());
    StageFileRequest req;
    req.appId = "app1";
    req.name = "real.txt";
    req.dataBase64 = Base64Encode("real");
    auto f = store.Stage(req);
    ASSERT_TRUE(f);
    id = f->id;
    // A row pointing at a link, inside staging, to the real file.
    StagedFile fake = *f;
    fake.id = linkId;
    fake.path = path::Join({dir.path(), "staging/app1", linkId, "real.txt"});
    fs::create_directories(path::Dir(fake.path));
    // The link sits in a well-formed folder and leads to a real staged file, so only its being a
    // link can get it refused.
    fs::create_symlink(f->path, fake.path);
    ASSERT_TRUE(store.recordStaged(kPurposeUserStaged, fake));
    // A row pointing outside staging.
    StagedFile outside = *f;
    outside.id = "file-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    outside.path = dir.Sub("elsewhere.txt");
    WriteFileOrDie(outside.path, "x");
    ASSERT_TRUE(store.recordStaged(kPurposeUserStaged, outside));
  }
  // A new store has to read the rows from the ledger, not from what the first one kept in memory.
  FileStore fresh(dir.path());
  auto linked = fresh.Get(linkId);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "资源路径包含符号链接");
  auto outside = fresh.Get("file-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "资源路径越界");
  // The two bad rows must not spoil the lookup of a good one.
  EXPECT_TRUE(fresh.Get(id));
}

TEST(StreamResourceEntries, VisitsEveryEntryOnceWithItsType) {
  TempDir dir;
  const std::string root = dir.Sub("many");
  fs::create_directories(root);
  for (int i = 0; i < 450; ++i) WriteFileOrDie(root + "/f" + std::to_string(i), "");
  fs::create_directory(root + "/sub");
  fs::create_symlink(root + "/sub", root + "/link");
  std::map<std::string, ResourceEntry::Type> seen;
  Status s = streamResourceEntries(CancelToken(), root, [&](const ResourceEntry& e) {
    // emplace reports false for a name already seen, so an entry visited twice fails here.
    EXPECT_TRUE(seen.emplace(e.name, e.type).second) << e.name;
  });
  ASSERT_TRUE(s) << s.error().message();
  // 450 files, one directory and one link.
  EXPECT_EQ(seen.size(), 452u);
  EXPECT_EQ(seen["f0"], ResourceEntry::Type::kRegular);
  EXPECT_EQ(seen["sub"], ResourceEntry::Type::kDirectory);
  // The link leads to a directory but is reported as a link, so the walk does not look through it.
  EXPECT_EQ(seen["link"], ResourceEntry::Type::kSymlink);

  auto missing = streamResourceEntries(CancelToken(), dir.Sub("none"), [](const ResourceEntry&) {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());

  // Cancelled midway: the walk stops with the token's error.
  std::stop_source stop;
  int calls = 0;
  Status cancelled = streamResourceEntries(CancelToken(stop.get_token()), root, [&](const ResourceEntry&) {
    if (++calls == 10) stop.request_stop();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // Exactly 10 calls means cancellation is noticed between single entries.
  EXPECT_EQ(calls, 10);

  auto two = readSingleResourceEntry(root);
  ASSERT_TRUE(two);
  // Of 452 entries just two come back, enough to tell "one" from "more than one" without reading
  // the whole folder.
  EXPECT_EQ(two->size(), 2u);
  fs::create_directory(dir.Sub("empty"));
  auto none = readSingleResourceEntry(dir.Sub("empty"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quarnel::engine
