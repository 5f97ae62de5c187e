/*
 * Checks how a FileStore records which staged files are held by jobs and how it answers whether a
 * path is still referenced. References enter the ledger either directly, from a job's file lists,
 * or through a scan of the job records stored under the base; the tests read and edit the ledger
 * tables with SQL to see or force each state. A failed recording makes the store refuse to answer
 * until a scan succeeds, and a scan cannot succeed while a publication is open. Whether the
 * references are verified belongs to the store object, so a reopened store has to scan again,
 * while the ledger rows persist on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>

#include <gtest/gtest.h>

#include "engine/file_store.h"
#include "resource_test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Aborts each insert into staged_references, which makes a recording fail inside its transaction.
// Dropping fail_refs lifts the block.
constexpr const char* kFailInsert =
    "CREATE TRIGGER fail_refs BEFORE INSERT ON staged_references BEGIN SELECT RAISE(ABORT,'x'); END;";

class StagedReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(MissingSqliteTool());
    // The tests run SQL on the ledger tables directly, so these have to exist before the first
    // statement.
    ASSERT_TRUE(store.ensureLedger());
  }
  // A staged file of app1; its folder is <base>/staging/app1/<id>.
  StagedFile StageOne() {
    // Repeated calls use the same name and content, yet each result lies in an id folder of its
    // own; the tests rely on this to tell a from b.
    StageFileRequest req;
    req.appId = "app1";
    req.name = "in.png";
    req.dataBase64 = Base64Encode("png");
    auto staged = store.Stage(req);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error().message());
    // ASSERT macros cannot be used in a function that returns a value, so a failure is reported by
    // EXPECT and an empty StagedFile is handed back.
    return staged ? *staged : StagedFile{};
  }
  std::string Refs() { return LedgerSQL(base, "SELECT job_id || ' ' || path FROM staged_references ORDER BY path"); }

  // Members are built in declaration order: base needs dir, and store needs base. Reordering them
  // would use a member before it exists.
  TempDir dir;
  std::string base = dir.Sub("base");
  FileStore store{base};
};

TEST_F(StagedReferencesTest, RecordsKeysUnderStagingAndMarksArtifacts) {
  const StagedFile a = StageOne();
  const StagedFile b = StageOne();
  const std::string aDir = path::Dir(a.path);
  const std::string bDir = path::Dir(b.path);

  // A result inside a's folder marks a; one naming b's folder itself is kept but marks
  // nothing; a job file outside staging records nothing.
  JobInfo job = JobWithFiles("job-1", {path::Join({aDir, "out.png"}), bDir}, {dir.Sub("elsewhere/x.txt")});
  ASSERT_TRUE(store.recordJobReferences(job));
  // The ledger stores path keys, so the expected paths go through the same conversion. Which id
  // folder sorts first is not fixed, hence the sort; both lines share the prefix "job-1 ", so this
  // matches the ORDER BY path in Refs.
  std::vector<std::string> want = {"job-1 " + resourcePathKey(path::Join({aDir, "out.png"})),
                                   "job-1 " + resourcePathKey(bDir)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Refs(), want[0] + "\n" + want[1]);
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + a.id + "'"), kPurposeTaskArtifact);
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + b.id + "'"), kPurposeUserStaged);

  // A job's own file list is gathered as well as its result's.
  ASSERT_TRUE(store.recordJobReferences(JobWithFiles("job-2", {}, {path::Join({bDir, "more.txt"})})));
  // b was still user-staged after job-1, which named only its folder. The file more.txt lies
  // inside that folder, so job-2 turns b into an artifact.
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + b.id + "'"), kPurposeTaskArtifact);

  // No files: success, nothing new.
  ASSERT_TRUE(store.recordJobReferences(JobWithFiles("job-3", {})));
  // Two rows from job-1 and one from job-2; job-3 adds none.
  EXPECT_EQ(LedgerSQL(base, "SELECT COUNT(*) FROM staged_references"), "3");
  EXPECT_FALSE(store.referencesUnsafe());
}

// The answer comes from walking up from the asked path until a recorded row is met, so a row on a
// folder covers what lies below it.
TEST_F(StagedReferencesTest, AReferenceProtectsEveryPathBelowIt) {
  const StagedFile a = StageOne();
  const std::string idDir = path::Dir(a.path);
  const std::string appDir = path::Dir(idDir);
  const std::string staging = path::Dir(appDir);
  // Never created on disk: the answer rests on the path and the ledger, not on the file being
  // there.
  const std::string below = path::Join({idDir, "deep", "x.bin"});
  for (const std::string& referenced : {a.path, idDir, appDir, staging}) {
    SCOPED_TRACE(referenced);
    // Without this, the row for the id folder would stay and cover the later rounds, which would
    // then pass whatever they recorded.
    LedgerSQL(base, "DELETE FROM staged_references");
    ASSERT_TRUE(store.recordJobReferences(JobWithFiles("job-1", {referenced})));
    // Nothing can lie below a file, so a.path is asked for itself; the three folders are tested
    // through the deeper path.
    auto got = store.stagedPathIsReferenced(referenced == a.path ? a.path : below);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got);
  }
  // Only the file itself referenced: a sibling folder of the app is not protected.
  LedgerSQL(base, "DELETE FROM staged_references");
  ASSERT_TRUE(store.recordJobReferences(JobWithFiles("job-1", {a.path})));
  // A path inside staging with no covering row is a plain false, in contrast to the error for a
  // path outside staging.
  auto sibling = store.stagedPathIsReferenced(path::Join({appDir, "file-00000000000000000000000000000000", "s.json"}));
  ASSERT_TRUE(sibling) << sibling.error().message();
  EXPECT_FALSE(*sibling);

  // Outside staging the walk reaches the root without meeting staging.
  auto outside = store.stagedPathIsReferenced(dir.Sub("other/file.txt"));
  ASSERT_FALSE(outside);
  // The message says that the staged reference path is out of bounds.
  EXPECT_EQ(outside.error().message(), "暂存引用路径越界");
  // ...unless a row covers one of its ancestors (recording never writes one outside staging).
  ASSERT_TRUE(store.recordJobReferences(JobWithFiles("job-9", {dir.path()})));
  EXPECT_EQ(LedgerSQL(base, "SELECT COUNT(*) FROM staged_references WHERE job_id='job-9'"), "0");
  // Inserted by hand, since recording has just refused it. The key has to come from
  // resourcePathKey, or the walk would not match it.
  LedgerSQL(base, "INSERT INTO staged_references VALUES('job-9','" + resourcePathKey(dir.path()) + "')");
  auto covered = store.stagedPathIsReferenced(dir.Sub("other/file.txt"));
  ASSERT_TRUE(covered) << covered.error().message();
  EXPECT_TRUE(*covered);
}

TEST_F(StagedReferencesTest, AFailedRecordingMakesTheAnswerUnsafeUntilAVerificationSucceeds) {
  const StagedFile a = StageOne();
  LedgerSQL(base, kFailInsert);
  // Opened before the failure and closed only by calling finish, so the publication spans the
  // recording and the first verification.
  auto finish = store.beginJobReferencePublication();
  auto recorded = store.recordJobReferences(JobWithFiles("job-1", {a.path}));
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(store.referencesUnsafe());
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + a.id + "'"), kPurposeUserStaged)
      << "the transaction is rolled back";
  // A false here could let cleanup remove a file whose reference was just lost, so the store
  // returns an error, saying that references must be rebuilt and cleanup is postponed.
  auto asked = store.stagedPathIsReferenced(a.path);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "任务产物引用需要重建，暂存清理已推迟");

  // While the failed publication is open, a verification cannot clear the state.
  LedgerSQL(base, "DROP TRIGGER fail_refs");
  // The trigger is gone, so the open publication is what stops this scan; the message says that
  // artifacts are being published.
  auto verified = store.ensureHistoricalStagedReferences(CancelToken());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "任务产物正在发布，旧暂存清理已推迟");
  EXPECT_TRUE(store.referencesUnsafe());

  finish(true);
  ASSERT_TRUE(store.ensureHistoricalStagedReferences(CancelToken()));
  EXPECT_TRUE(store.referencesVerified());
  EXPECT_FALSE(store.referencesUnsafe());
  // Checks only that an answer is given again, not that it is true: job-1 was never written as a
  // stored record, so the scan had nothing to restore its row from.
  EXPECT_TRUE(store.stagedPathIsReferenced(a.path).has_value());
}

TEST_F(StagedReferencesTest, VerificationRecordsStoredJobsAndRescansOnlyChangedRecords) {
  const StagedFile a = StageOne();
  const StagedFile b = StageOne();
  WriteJobRecord(base, JobWithFiles("job-a", {path::Join({path::Dir(a.path), "out.png"})}));
  WriteJobRecord(base, JobWithFiles("job-b", {path::Join({path::Dir(b.path), "out.png"})}));
  // Reading this garbage would fail the scan, so the success below shows that the entry was passed
  // over.
  WriteFileOrDie(path::Join({base, "jobs", "not-a-job", "job.json"}), "garbage");  // skipped by name
  WriteFileOrDie(path::Join({base, "jobs", "job-file"}), "garbage");                // not a folder

  ASSERT_TRUE(store.ensureHistoricalStagedReferences(CancelToken()));
  EXPECT_TRUE(store.referencesVerified());
  EXPECT_EQ(LedgerSQL(base, "SELECT job_id FROM staged_references ORDER BY job_id"), "job-a\njob-b");
  // One metadata row per scanned job. It is kept in the ledger, which is how a restarted store can
  // recognise an unchanged record.
  EXPECT_EQ(LedgerSQL(base, "SELECT job_id FROM resource_reference_metadata ORDER BY job_id"), "job-a\njob-b");
  EXPECT_EQ(LedgerSQL(base, "SELECT purpose FROM staged_resources WHERE id='" + b.id + "'"), kPurposeTaskArtifact);
  ASSERT_TRUE(store.Close());

  // job-a's record becomes garbage of the same size and time: unchanged for the cache, so a
  // restarted store does not open it. job-b's changes its size and must be read again.
  const std::string jobA = path::Join({base, "jobs", "job-a", "job.json"});
  struct stat before {};
  ASSERT_EQ(::stat(jobA.c_str(), &before), 0);
  // Fills the record with as many '#' as it had bytes, so its size stays the same and only its
  // time still has to be put back.
  WriteFileOrDie(jobA, std::string(static_cast<size_t>(before.st_size), '#'));
  // Access and modification time both take the old modification time, at full nanosecond
  // precision, so that the comparison sees no change.
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, jobA.c_str(), times, 0), 0);
  {
    FileStore restarted(base);
    EXPECT_FALSE(restarted.referencesVerified());
    // Succeeds only if job-a is not parsed, since its content is no longer JSON.
    ASSERT_TRUE(restarted.ensureHistoricalStagedReferences(CancelToken()));
  }
  WriteFileOrDie(path::Join({base, "jobs", "job-b", "job.json"}), "##");
  FileStore restarted(base);
  auto second = restarted.ensureHistoricalStagedReferences(CancelToken());
  ASSERT_FALSE(second);
  // job-a still holds garbage too, yet the error names job-b: the unchanged record is skipped
  // again and the resized one is read.
  EXPECT_EQ(second.error().message(), "unverified job metadata: job-b");
  EXPECT_FALSE(restarted.referencesVerified());
}

// Each case prepares a single job folder, job-x, whose record must not be accepted, and expects
// the scan to fail as a whole.
TEST(StagedReferencesVerification, EachBadJobRecordLeavesTheReferencesUnverified) {
  REQUIRE_COMPONENT(MissingSqliteTool());
  struct Case {
    const char* name;
    std::function<void(const std::string& jobDir)> prepare;
    std::string message;  // empty: the not-found error
  };
  // "two values" has a valid record followed by a second JSON value, and "other id" has a valid
  // record whose id, job-y, differs from its folder's name. Both parse at first sight, so they
  // test the stricter checks.
  const std::vector<Case> cases = {
      {"no job.json", [](const std::string& d) { fs::create_directories(d); }, ""},
      {"two values",
       [](const std::string& d) {
         WriteFileOrDie(d + "/job.json", EncodeJSON(ToJSON(JobWithFiles("job-x", {})), -1) + " {}");
       },
       "unverified job metadata: job-x"},
      {"other id",
       [](const std::string& d) { WriteFileOrDie(d + "/job.json", EncodeJSON(ToJSON(JobWithFiles("job-y", {})), 2)); },
       "unverified job metadata: job-x"},
      {"too large",
       [](const std::string& d) {
         WriteFileOrDie(d + "/job.json", "");
         // 64 MiB is 67,108,864 bytes, so this is one byte more. Truncate extends the empty file
         // without any content being written.
         ASSERT_EQ(::truncate((d + "/job.json").c_str(), 67'108'865), 0);
       },
       "unverified job metadata size/type: job-x"},
      {"a FIFO",
       [](const std::string& d) {
         fs::create_directories(d);
         // Opening a FIFO for reading normally blocks until a writer appears, so the type has to
         // be caught without waiting or the test would hang.
         ASSERT_EQ(::mkfifo((d + "/job.json").c_str(), 0600), 0);
       },
       "unverified job metadata size/type: job-x"},
      {"a link",
       [](const std::string& d) {
         WriteFileOrDie(d + "/real.json", EncodeJSON(ToJSON(JobWithFiles("job-x", {})), 2));
         // The target is a valid record with the right id, which leaves the link itself as the
         // only reason to fail. The message says that the path contains a symbolic link.
         fs::create_symlink(d + "/real.json", d + "/job.json");
       },
       "资源路径包含符号链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir.Sub("base");
    c.prepare(path::Join({base, "jobs", "job-x"}));
    FileStore store(base);
    auto verified = store.ensureHistoricalStagedReferences(CancelToken());
    ASSERT_FALSE(verified);
    if (c.message.empty()) {
      EXPECT_TRUE(verified.error().IsNotExist()) << verified.error().message();
    } else {
      EXPECT_EQ(verified.error().message(), c.message);
    }
    EXPECT_FALSE(store.referencesVerified());
  }
}

TEST(StagedReferencesVerification, AMissingJobsFolderCountsAsEmptyAndCancellationStops) {
  TempDir dir;
  FileStore store(dir.Sub("base"));
  std::stop_source stop;
  // Requested before the scan starts, so the outcome does not depend on timing. The record written
  // next is valid, leaving cancellation as the only cause of failure.
  stop.request_stop();
  WriteFileOrDie(dir.Sub("base/jobs/job-1/job.json"), EncodeJSON(ToJSON(JobWithFiles("job-1", {})), 2));
  auto cancelled = store.ensureHistoricalStagedReferences(CancelToken(stop.get_token()));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isCancelled(cancelled.error()));
  EXPECT_FALSE(store.referencesVerified());

  fs::remove_all(dir.Sub("base/jobs"));
  // The same store is used again: an earlier cancelled scan must not keep a later one from
  // succeeding.
  ASSERT_TRUE(store.ensureHistoricalStagedReferences(CancelToken()));
  EXPECT_TRUE(store.referencesVerified());
}

}  // namespace
}  // namespace quarnel::engine
