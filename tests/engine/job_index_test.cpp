/*
 * Checks the SQLite job index at two levels: directly through record and list, and through a
 * Runner that fills the index from the job folders in the background and later lists from it.
 * Stored rows are read back over a separate database connection, so the assertions see what was
 * committed and not what the index object holds in memory. The rebuild test depends on order:
 * folders first, then the rebuild, then the marker row, and only then the rows and a second
 * Runner. The last test covers the size estimate of a cached job, which needs no database.
 */
#include "engine/job_index.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "engine/runner.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Fills just the four fields that the index tests compare; the others keep their defaults, which
// SizeEstimate relies on for its first sum.
JobInfo jobOf(std::string id, std::string app, std::string status, std::string started) {
  JobInfo j;
  j.id = std::move(id);
  j.appId = std::move(app);
  j.status = std::move(status);
  j.startedAt = std::move(started);
  return j;
}

// The stored row of an id: "status|app|started", or "" when there is none.
std::string rowOf(const std::string& jobsDir, const std::string& id) {
  // Opens its own connection while the index may still be open. Failures come back as texts that
  // match no expected row, so a broken database cannot pass for a missing row, which is "".
  auto db = sqlite::Database::Open(jobsDir + "/index.sqlite3");
  if (!db) return "open failed";
  auto stmt = db->Prepare("SELECT status, app, started FROM jobs WHERE id = ?");
  if (!stmt || !stmt->Bind(1, id)) return "prepare failed";
  auto row = stmt->Step();
  if (!row || !*row) return "";
  return stmt->ColumnText(0) + "|" + stmt->ColumnText(1) + "|" + stmt->ColumnText(2);
}

std::string pragma(const std::string& jobsDir, const std::string& name) {
  auto db = sqlite::Database::Open(jobsDir + "/index.sqlite3");
  auto stmt = db->Prepare("PRAGMA " + name);
  (void)stmt->Step();
  return stmt->ColumnText(0);
}

TEST(JobIndex, RunningNeverReplacesFinal) {
  TempDir tmp;
  auto index = runnerJobIndex::Open(tmp.Sub("jobs"));
  ASSERT_TRUE(index) << index.error().text();
  auto& idx = **index;
  EXPECT_EQ(pragma(tmp.Sub("jobs"), "journal_mode"), "wal");

  ASSERT_TRUE(idx.record(jobOf("job-a", "demo", "completed", "2026-01-01T00:00:02Z")));
  // This late "running" record also carries an earlier start time. The expected row keeps
  // 00:00:02Z, so the whole record is turned down and not just its status.
  ASSERT_TRUE(idx.record(jobOf("job-a", "demo", "running", "2026-01-01T00:00:01Z")));
  EXPECT_EQ(rowOf(tmp.Sub("jobs"), "job-a"), "completed|demo|2026-01-01T00:00:02Z");

  // A running row over a missing one is inserted, and a final row replaces it.
  ASSERT_TRUE(idx.record(jobOf("job-b", "demo", "running", "2026-01-01T00:00:03Z")));
  EXPECT_EQ(rowOf(tmp.Sub("jobs"), "job-b"), "running|demo|2026-01-01T00:00:03Z");
  ASSERT_TRUE(idx.record(jobOf("job-b", "demo", "failed", "2026-01-01T00:00:03Z")));
  EXPECT_EQ(rowOf(tmp.Sub("jobs"), "job-b"), "failed|demo|2026-01-01T00:00:03Z");
  // One final row replaces another.
  ASSERT_TRUE(idx.record(jobOf("job-b", "demo", "cancelled", "2026-01-01T00:00:03Z")));
  EXPECT_EQ(rowOf(tmp.Sub("jobs"), "job-b"), "cancelled|demo|2026-01-01T00:00:03Z");
}

TEST(JobIndex, ListOrderAndFilters) {
  TempDir tmp;
  auto index = runnerJobIndex::Open(tmp.Sub("jobs"));
  ASSERT_TRUE(index);
  auto& idx = **index;
  // job-3 and job-4 share a start time on purpose, to make the tie-break visible.
  for (const auto& j : {jobOf("job-1", "a", "completed", "2026-01-01T00:00:01Z"),
                        jobOf("job-2", "b", "failed", "2026-01-01T00:00:03Z"),
                        jobOf("job-3", "a", "failed", "2026-01-01T00:00:02Z"),
                        jobOf("job-4", "a", "failed", "2026-01-01T00:00:02Z")}) {
    ASSERT_TRUE(idx.record(j));
  }
  using V = std::vector<std::string>;
  struct Case {
    std::string app, status;
    int limit;
    V want;
  };
  // Newest start first: job-2 (:03), then the tie at :02, then job-1 (:01). A limit of 0 or -1
  // means no limit, and a limit of 2 cuts after sorting, which leaves job-2 and job-4. An empty
  // app or status matches everything; an unknown app gives an empty list and no error.
  const std::vector<Case> cases = {
      {"", "", 0, V{"job-2", "job-4", "job-3", "job-1"}},  // ties by id descending
      {"", "", -1, V{"job-2", "job-4", "job-3", "job-1"}},
      {"", "", 2, V{"job-2", "job-4"}},
      {"a", "", 0, V{"job-4", "job-3", "job-1"}},
      {"a", "failed", 0, V{"job-4", "job-3"}},
      {"", "completed", 0, V{"job-1"}},
      {"c", "", 0, V{}},
  };
  for (const auto& c : cases) {
    auto ids = idx.list(c.app, c.status, c.limit);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.want) << c.app << "/" << c.status << "/" << c.limit;
  }
}

// Treats every failure as "not set yet", so it can be polled while the rebuild is still at work on
// the database.
bool markerSet(const std::string& jobsDir) {
  auto db = sqlite::Database::Open(jobsDir + "/index.sqlite3");
  if (!db) return false;
  auto stmt = db->Prepare("SELECT value FROM index_state WHERE key = 'rebuilt'");
  if (!stmt) return false;
  auto row = stmt->Step();
  return row && *row && stmt->ColumnText(0) == "1";
}

// Takes the folder name apart from the job's id so that a test can make the two disagree.
void writeJob(const std::string& jobsDir, const std::string& folder, const JobInfo& job) {
  WriteFileOrDie(jobsDir + "/" + folder + "/job.json", EncodeJSON(ToJSON(job)));
}

TEST(JobIndex, RebuildIndexesOnlyGoodFoldersAndRecordsThatItRan) {
  TempDir base;
  std::string jobs = base.Sub("jobs");
  writeJob(jobs, "job-1", jobOf("job-1", "demo", "completed", "2026-01-01T00:00:01Z"));
  fs::create_symlink(jobs + "/job-1", jobs + "/job-2");                                     // a link
  fs::create_directories(jobs + "/job-3");                                                  // no record
  writeJob(jobs, "notes", jobOf("notes", "demo", "completed", "2026-01-01T00:00:01Z"));    // not a job
  writeJob(jobs, "job-5", jobOf("job-other", "demo", "completed", "2026-01-01T00:00:01Z"));  // other id
  WriteFileOrDie(jobs + "/job-6/job.json", "{broken");                                       // undecodable
  WriteFileOrDie(jobs + "/job-7", "a file");                                                 // not a folder
  writeJob(jobs, "job-8", jobOf("job-8", "demo", "running", "2026-01-01T00:00:02Z"));      // left running

  packages::PackageManager pm(base.path());
  {
    // The inner scope ends this runner before a second one is created over the same base folder.
    Runner runner(base.path(), &pm, nullptr, nullptr);
    runner.StartIndexRebuild();
    bool done = false;
    // The rebuild runs in the background, so its marker is polled: 2000 tries with 5 ms pauses,
    // about ten seconds at least before giving up.
    for (int i = 0; i < 2000 && !done; ++i) {
      done = markerSet(jobs);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(runner.Close());
  }
  EXPECT_EQ(rowOf(jobs, "job-1"), "completed|demo|2026-01-01T00:00:01Z");
  // The rebuild stores the status as job.json has it; the change to failed shows up only when a
  // later runner lists the job.
  EXPECT_EQ(rowOf(jobs, "job-8"), "running|demo|2026-01-01T00:00:02Z");
  // job-5 and job-other are the folder name and the recorded id of one mismatched job; neither may
  // get a row.
  for (const char* id : {"job-2", "job-3", "notes", "job-5", "job-other", "job-6", "job-7"}) {
    EXPECT_EQ(rowOf(jobs, id), "") << id;
  }

  // A later runner lists from the index; the job left running by an earlier program reads
  // as failed, and no longer matches a "running" filter.
  writeJob(jobs, "job-9", jobOf("job-9", "demo", "completed", "2026-01-01T00:00:03Z"));  // after the rebuild
  Runner runner(base.path(), &pm, nullptr, nullptr);
  auto listed = runner.List(JobFilter{});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);  // the marker is set: job-9 is not walked again
  EXPECT_EQ((*listed)[0].id, "job-8");
  EXPECT_EQ((*listed)[0].status, kJobFailed);
  EXPECT_EQ((*listed)[0].exitCode, -1);
  EXPECT_EQ((*listed)[0].error, kJobInterruptedMessage);
  EXPECT_EQ((*listed)[1].id, "job-1");
  // job-8 was indexed as "running", so a filter that went by that stored status alone would return
  // it.
  auto running = runner.List(JobFilter{"", "running", 0});
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());

  // A row whose folder was removed by hand is skipped.
  fs::remove_all(jobs + "/job-1");
  listed = runner.List(JobFilter{"demo", "", 0});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "job-8");
  ASSERT_TRUE(runner.Close());
}

TEST(JobIndex, UnopenableIndexIsReported) {
  TempDir base;
  // With a plain file at the jobs path, no database can be created beneath it.
  WriteFileOrDie(base.Sub("jobs"), "a file where the folder should be");
  struct Sink : EventSink {
    std::vector<std::pair<std::string, json>> events;
    void Emit(std::string_view name, const json& payload) override { events.emplace_back(name, payload); }
  } sink;
  packages::PackageManager pm(base.path());
  Runner runner(base.path(), &pm, nullptr, &sink);
  runner.StartIndexRebuild();
  // Checked without waiting: the failed open is reported before StartIndexRebuild returns.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "runtime:log");
  EXPECT_EQ(sink.events[0].second["level"], "error");
  EXPECT_TRUE(sink.events[0].second["message"].get<std::string>().starts_with("Job metadata/index: "));
  auto listed = runner.List(JobFilter{});
  // An index that cannot be opened makes List fail; an empty list would look like "no jobs".
  EXPECT_FALSE(listed);
}

TEST(JobCache, SizeEstimate) {
  JobInfo j = jobOf("job-1", "app", "completed", "t");
  // A fixed 512 plus the bytes of "job-1", "app", "completed" and "t": 530.
  EXPECT_EQ(jobCacheSize(j), 512 + 5 + 3 + 9 + 1);
  j.command = {"ab"};
  j.logs = {"xyz"};
  j.files = {ResultFile{"r", "n", "p", "t", "m", 9}};
  j.result = JobResult{true, "ok", {ResultFile{"", "nn", "", "", "", 0}}, {"w"}, 0, "e"};
  // On top of the 530: 16 plus length for the command and log strings, 128 plus its five
  // one-letter texts for the file, 64 plus "e" and "ok" for the result, 16 plus 1 for "w", and 128
  // plus "nn" for the nested file. That makes 914; the file's numeric 9 adds nothing.
  EXPECT_EQ(jobCacheSize(j), 512 + 18 + (2 + 16) + (3 + 16) + (128 + 5) + (64 + 1 + 2) + (16 + 1) + (128 + 2));
}

}  // namespace
}  // namespace quarnel::engine
