/*
 * Runs small shell scripts as jobs through a real Runner on a temporary base folder, then checks
 * the same job from three sides: the returned JobInfo, the files in its folder under jobs, and the
 * events a recording sink received. The fixture owns that folder and the parts the runner points
 * to; a test first declares its commands, which rewrites the fixture app's app.json, and then
 * starts jobs. Run blocks until the job has ended, so tests that cancel, close or overlap jobs
 * start it on another thread and wait for an event or a counter before they act. The last tests
 * stand apart from the fixture: one checks path matching on hand-built records, the other goes
 * through the whole engine and a restart.
 */
#include "engine/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/process_container.h"
#include "engine/engine.h"
#include "engine/file_store.h"
#include "runtimes/runtime_root.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

using quarnel::testing::RecordingSink;

// The app.json of the fixture app "demo" declaring the commands.
std::string demoManifest(const json& commands) {
  return json{{"schemaVersion", 1}, {"appId", "demo"},        {"name", "Demo"},
              {"version", "1.0.0"}, {"entry", "index.html"}, {"commands", commands}}
      .dump();
}

// A base folder with one fixture app whose commands are shell scripts.
class RunnerFixture : public ::testing::Test {
 protected:
  // The runtime root is set in the environment before anything is built, so that lookups through
  // it stay inside the temporary folder. The runner gets plain pointers to the package manager,
  // the file store and the sink, which the fixture must keep alive for as long as the runner.
  void SetUp() override {
    runtimeRoot_.emplace(runtimes::kRuntimeRootEnv, base_.Sub("runtimes"));
    packages_ = packages::NewPackageManager(base_.path());
    files_ = std::make_unique<FileStore>(base_.path());
    runner_ = NewRunner(base_.path(), packages_.get(), files_.get(), &sink_);
  }
  // The runner closes first, because it works on the file store. Some tests have already closed
  // it, so Close is called a second time here and its result is dropped. The null checks cover a
  // SetUp that stopped half way.
  void TearDown() override {
    if (runner_) (void)runner_->Close();
    if (files_) (void)files_->Close();
  }

  // Declares a command that runs the script with /bin/sh from the app's folder.
  void addCommand(const std::string& id, const std::string& script, json extra = json::object()) {
    // The script is named without a folder, so it is found only because the job's working folder
    // is the app's folder.
    commands_[id] = json{{"executable", "/bin/sh"}, {"baseArgs", {id + ".sh"}}};
    // Extra keys are applied last and replace a default of the same name; an "executable" in extra
    // would win over /bin/sh.
    for (auto& [k, v] : extra.items()) commands_[id][k] = v;
    WriteFileOrDie(base_.Sub("apps/demo/" + id + ".sh"), script);
    // The manifest is written anew with all commands so far, so earlier ones stay declared. Tests
    // with overlapping jobs declare everything before the first start, so that the file does not
    // change under a job that is reading it.
    WriteFileOrDie(base_.Sub("apps/demo/app.json"), demoManifest(commands_));
  }

  // Runs a command of the fixture app and returns when the job has ended, whatever its status. A
  // refusal by Run is reported as a test failure and gives an empty JobInfo, whose id is "". The
  // check is an EXPECT because an ASSERT can't be used in a function that returns a value.
  JobInfo run(const std::string& commandId, std::vector<std::string> inputs = {},
              std::vector<std::string> args = {}) {
    JobRequest req;
    req.appId = "demo";
    req.commandId = commandId;
    req.inputFileIds = std::move(inputs);
    req.args = std::move(args);
    auto job = runner_->Run(CancelToken(), req);
    EXPECT_TRUE(job) << job.error().text();
    return job ? *job : JobInfo{};
  }

  // The last event about the job (by its "jobId" or "id").
  std::pair<std::string, json> lastEventOf(const std::string& jobId) {
    // Each match overwrites the one before, so the newest event stays. Both keys are tried because
    // the two events of a pair name the job differently: "job:log" carries "id", "job.started"
    // carries "jobId". Without a match the name is empty and the payload is null.
    std::pair<std::string, json> last;
    for (const auto& e : sink_.events()) {
      if (e.second.value("jobId", "") == jobId || e.second.value("id", "") == jobId) last = e;
    }
    return last;
  }

  std::string jobFile(const JobInfo& job, const std::string& rel) { return base_.Sub("jobs/" + job.id + "/" + rel); }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // runner goes before the file store, the package manager and the sink it points to, and the
  // temporary folder goes last.
  TempDir base_;
  std::optional<ScopedEnv> runtimeRoot_;
  RecordingSink sink_;
  json commands_ = json::object();
  std::unique_ptr<packages::PackageManager> packages_;
  std::unique_ptr<FileStore> files_;
  std::unique_ptr<Runner> runner_;
};

// One successful job followed through its record, its folder, its events and both ways of reading
// it back.
TEST_F(RunnerFixture, CompletedJobEventsRecordAndLayout) {
  addCommand("process", R"(
echo "args: $*"
echo "warn" >&2
echo "id=$QUARNEL_JOB_ID app=$QUARNEL_APP_ID" > "$QUARNEL_OUTPUT_DIR/info.txt"
mkdir -p "$QUARNEL_OUTPUT_DIR/sub" && printf 'x' > "$QUARNEL_OUTPUT_DIR/sub/b.png"
)", json{{"allowedFlags", {"--quality"}}});
  JobRequest req;
  req.appId = "demo";  // no command id: "process"
  req.args = {"--quality=90"};
  auto got = runner_->Run(CancelToken(), req);
  ASSERT_TRUE(got) << got.error().text();
  const JobInfo& job = *got;

  // The prefix "job-" has 4 characters, which leaves 32 for the rest of the id.
  EXPECT_TRUE(job.id.starts_with("job-") && job.id.size() == 36) << job.id;
  EXPECT_EQ(job.commandId, "process");
  EXPECT_EQ(job.status, kJobCompleted);
  EXPECT_TRUE(job.ok);
  EXPECT_EQ(job.exitCode, 0);
  EXPECT_EQ(job.cwd, base_.Sub("apps/demo"));
  EXPECT_EQ(job.command.front(), "/bin/sh");
  EXPECT_EQ(job.command.back(), jobFile(job, "output/result.json"));
  // The runner puts its own --result-json and the path right after the caller's arguments; that
  // path is also the last word of the command.
  EXPECT_NE(job.stdoutText.find("--quality=90 --result-json"), std::string::npos);
  EXPECT_EQ(job.stderrText, "warn\n");
  EXPECT_FALSE(job.endedAt.empty());
  ASSERT_TRUE(job.durationMs);
  // The job's two logs lie in the same output folder, yet only the script's own files are counted
  // as results.
  ASSERT_EQ(job.files.size(), 2u);
  EXPECT_EQ(job.files[0].fileRef, "info.txt");
  EXPECT_EQ(job.files[1].fileRef, "sub/b.png");
  EXPECT_EQ(job.files[1].mime, "image/png");
  EXPECT_EQ(ReadFileOrEmpty(jobFile(job, "output/info.txt")), "id=" + job.id + " app=demo\n");
  EXPECT_EQ(ReadFileOrEmpty(jobFile(job, "output/job.stderr.log")), "warn\n");
  for (const char* dir : {"input", "output", "work"}) EXPECT_TRUE(fs::is_directory(jobFile(job, dir))) << dir;

  // job.json, the final record, and the job's logs are the user's alone (0600), in a 0700 folder.
  struct stat st {};
  ASSERT_EQ(::stat(jobFile(job, "job.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(jobFile(job, "output/job.stdout.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(jobFile(job, "output").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto stored = ReadJSONFile(jobFile(job, "job.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "completed");

  // Events: started with its twin, logs with their twins, one file event per file, then
  // completed with its twin.
  auto events = sink_.events();
  // Ten is the sum for this script: 2 events for the start, 2 for each of the two log lines, 1 for
  // each of the two files and 2 for the end.
  ASSERT_GE(events.size(), 10u);
  EXPECT_EQ(events[0].first, "job:started");
  EXPECT_EQ(events[0].second["status"], "running");
  EXPECT_EQ(events[1].first, "job.started");
  EXPECT_EQ(events[1].second, (json{{"type", "job.started"}, {"jobId", job.id}}));
  // The tail is addressed from the end because the number of log events is not fixed. With n = 10
  // the logs are at 2 to 5, the files at 6 and 7 and the completion at 8 and 9.
  size_t n = events.size();
  EXPECT_EQ(events[n - 4].first, "job.file");
  EXPECT_EQ(events[n - 4].second["file"]["fileRef"], "info.txt");
  EXPECT_EQ(events[n - 3].first, "job.file");
  EXPECT_EQ(events[n - 2].first, "job:completed");
  EXPECT_EQ(events[n - 2].second["status"], "completed");
  EXPECT_EQ(events[n - 1].first, "job.completed");
  EXPECT_EQ(events[n - 1].second["result"]["id"], job.id);
  std::vector<std::string> logEvents;
  // The loop covers just the events between the start pair and the file events. A twin is checked
  // through the "job:log" before it and passed over on its own turn. Expecting it at i + 1 also
  // means that stdout and stderr pairs never interleave.
  for (size_t i = 2; i < n - 4; ++i) {
    const auto& [name, payload] = events[i];
    if (name == "job:log") {
      ASSERT_LT(i + 1, n);
      std::string twin = "job." + payload["stream"].get<std::string>();
      EXPECT_EQ(events[i + 1].first, twin);
      EXPECT_EQ(events[i + 1].second["message"], payload["line"]);
      logEvents.push_back(payload["stream"].get<std::string>() + ": " + payload["line"].get<std::string>());
    }
  }
  // The script writes to two streams whose relative order is not fixed, so both lists are sorted
  // and compared by content.
  std::sort(logEvents.begin(), logEvents.end());
  auto logs = job.logs;
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logEvents, logs);

  // Read back: from the cache now, from job.json after a new runner.
  auto cached = runner_->Get(job.id);
  ASSERT_TRUE(cached);
  // Comparing the encoded records covers every field that is stored, without listing them here.
  EXPECT_EQ(EncodeJSON(ToJSON(*cached)), EncodeJSON(ToJSON(job)));
  ASSERT_TRUE(runner_->Close());
  // The new runner has nothing in its cache, so its answer has to come from job.json. It also has
  // no sink, which must be accepted.
  auto again = NewRunner(base_.path(), packages_.get(), files_.get(), nullptr);
  auto persisted = again->Get(job.id);
  ASSERT_TRUE(persisted) << persisted.error().text();
  EXPECT_EQ(EncodeJSON(ToJSON(*persisted)), EncodeJSON(ToJSON(job)));
}

// How the exit code and the script's result record together decide status, error and exit code.
TEST_F(RunnerFixture, ResultStatuses) {
  struct Case {
    std::string script;
    std::string status;
    std::string error;
    int exitCode;
  };
  // Status decides over "ok" and its letter case is ignored: the third case completes despite
  // "ok":false. A nonzero exit fails the job even when the record says success, but an error text
  // in the record is kept in preference to "exit status 3". Death by a signal gives exit code -1.
  // A record that is not JSON is ignored, so that job is judged by its exit code 0.
  const std::vector<Case> cases = {
      {R"(echo '{"status":"failed","error":"boom"}' > "$QUARNEL_RESULT_JSON")", kJobFailed, "boom", 0},
      {R"(echo '{"status":"failed"}' > "$QUARNEL_RESULT_JSON")", kJobFailed, "任务执行失败", 0},
      {R"(echo '{"ok":false,"status":"SUCCESS"}' > "$QUARNEL_RESULT_JSON")", kJobCompleted, "", 0},
      {R"(echo '{"status":"success"}' > "$QUARNEL_RESULT_JSON"; exit 3)", kJobFailed, "exit status 3", 3},
      {R"(echo '{"status":"success","error":"said so"}' > "$QUARNEL_RESULT_JSON"; exit 3)", kJobFailed, "said so", 3},
      {"kill -9 $$", kJobFailed, "signal: killed", -1},
      {"echo 'not json' > \"$QUARNEL_RESULT_JSON\"", kJobCompleted, "", 0},
  };
  // All commands are declared before the first job starts, because each declaration rewrites the
  // app.json the jobs read.
  for (size_t i = 0; i < cases.size(); ++i) addCommand("c" + std::to_string(i), cases[i].script);
  // Jobs run side by side; each is judged on its own record and its own last event.
  std::vector<std::future<JobInfo>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value; a reference would see the loop variable after it had moved
    // on.
    runs.push_back(std::async(std::launch::async, [this, i] { return run("c" + std::to_string(i)); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    auto job = runs[i].get();
    EXPECT_EQ(job.status, cases[i].status) << cases[i].script;
    EXPECT_EQ(job.error, cases[i].error) << cases[i].script;
    EXPECT_EQ(job.exitCode, cases[i].exitCode) << cases[i].script;
    EXPECT_EQ(job.ok, cases[i].status == kJobCompleted);
    // The sink's very last event may belong to another of these jobs, hence the search by id.
    auto last = lastEventOf(job.id);
    EXPECT_EQ(last.first, cases[i].status == kJobCompleted ? "job.completed" : "job.failed");
    if (cases[i].status == kJobFailed) {
      EXPECT_EQ(last.second["error"], (json{{"code", "JOB_FAILED"}, {"message", cases[i].error}}));
    }
  }
}

TEST_F(RunnerFixture, OutputCaptureLimitsAndPreviews) {
  // A 100 KiB line without a newline: two pieces (64 KiB and the rest), each preview cut to
  // 2048 bytes with the marker.
  addCommand("long", "head -c 102400 /dev/zero | tr '\\0' a");
  // 9437184 bytes are 9 MiB, one more than the capture keeps in memory. The word on stderr shows
  // that the other stream is still captured after stdout has hit its limit.
  addCommand("big", "head -c 9437184 /dev/zero | tr '\\0' b; echo tail >&2");
  addCommand("many", "i=1; while [ $i -le 200 ]; do echo line$i; i=$((i+1)); done");
  auto longRun = std::async(std::launch::async, [this] { return run("long"); });
  auto bigRun = std::async(std::launch::async, [this] { return run("big"); });
  auto manyRun = std::async(std::launch::async, [this] { return run("many"); });

  // A 100 KiB line without a newline: two pieces (64 KiB and the rest), each preview cut to
  // 2048 bytes with the marker.
  auto job = longRun.get();
  // 102400 bytes split into 65536 and 36864. Both pieces are longer than 2048, so both previews
  // come out the same.
  ASSERT_EQ(job.logs.size(), 2u);
  const std::string marker = " …[log preview truncated; full stream is in job log]";
  for (const auto& l : job.logs) EXPECT_EQ(l, "stdout: " + std::string(2048, 'a') + marker);
  // Only the previews are cut; the captured text keeps the full 100 KiB.
  EXPECT_EQ(job.stdoutText.size(), 102400u);

  // More than 8 MiB: the first 8 MiB in memory, all of it in the log file, one note.
  job = bigRun.get();
  EXPECT_EQ(job.status, kJobCompleted);
  EXPECT_EQ(job.stdoutText.size(), kJobCaptureLimit);
  EXPECT_EQ(fs::file_size(jobFile(job, "output/job.stdout.log")), 9437184u);
  EXPECT_EQ(job.stderrText, "tail\n");
  const std::string note = " [Host capture limited to 8 MiB; use result files for larger payloads]";
  // The note is counted in the events, since job.logs keeps only the newest lines and may have
  // dropped it. The other two jobs share the sink, so the id is compared as well.
  int notes = 0;
  for (const auto& [name, payload] : sink_.events()) {
    if (name == "job:log" && payload["id"] == job.id && payload["line"].get<std::string>().ends_with(note)) ++notes;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_LE(job.logs.size(), kJobPreviewLines);

  // 200 lines: the last 128 stay.
  job = manyRun.get();
  ASSERT_EQ(job.logs.size(), 128u);
  // Of 200 lines the first 72 are dropped, which makes line73 the oldest one left.
  EXPECT_EQ(job.logs.front(), "stdout: line73");
  EXPECT_EQ(job.logs.back(), "stdout: line200");

  // GetLogs returns the files and the job's preview lines.
  auto logs = runner_->GetLogs(job.id);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->jobId, job.id);
  EXPECT_EQ(logs->logs, job.logs);
  EXPECT_EQ(logs->stdoutText.size(), ReadFileOrEmpty(jobFile(job, "output/job.stdout.log")).size());
  EXPECT_EQ(logs->exitCode, 0);
}

// Tells whether the process has ended. Signal 0 delivers nothing and only probes the pid; a
// failing probe counts as gone. If the process is there but its stat file can't be read, the
// answer is false, so a caller that polls simply asks again.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A killed child that is not yet reaped counts as gone.
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or a ")", so the last ")"
  // is sought. The state letter is two characters on: in "123 (sleep) Z 1" the ")" is at 10 and
  // the Z at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(RunnerFixture, CancelKillsTheWholeGroup) {
  addCommand("slow", R"(
sleep 300 &
echo $! > "$QUARNEL_WORK_DIR/grandchild.pid"
echo ready
wait
)");
  // The script stores the pid of its background sleep before it prints "ready", so the first
  // stdout event means the pid file is there. Its final wait keeps the shell alive until the
  // cancel.
  auto fut = std::async(std::launch::async, [&] { return run("slow"); });
  if (!sink_.waitFor("job.stdout")) {
    runner_->CancelByApp("demo");  // never leave the 300 s job holding the future
    fut.get();
    FAIL() << "the job never wrote its first line";
  }
  // This is the only job in the test, so the first event is its "job:started", whose payload has
  // the record's "id". Run has not returned yet, so the id can't be had from the job.
  std::string id = sink_.events().front().second["id"];
  auto running = runner_->Get(id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, kJobRunning);
  // A blank app id matches no job rather than every job.
  EXPECT_EQ(runner_->CancelByApp("   "), 0);
  ASSERT_TRUE(runner_->Cancel(id));
  auto job = fut.get();
  EXPECT_EQ(job.status, kJobCancelled);
  EXPECT_EQ(job.error, "任务已取消");
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(sink_.names().back(), "job.cancelled");
  pid_t gc = std::stoi(ReadFileOrEmpty(jobFile(job, "work/grandchild.pid")));
  bool gone = false;
  // The grandchild is not a child of this process and may vanish slightly after Run returns, so it
  // is polled for up to 400 times 5 ms, about 2 seconds.
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = processGone(gc);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "grandchild " << gc << " survived";
  EXPECT_EQ(runner_->Cancel(id).error().text(), "任务不存在或已结束: " + id);
}

TEST_F(RunnerFixture, JobLeadsASessionOfItsOwn) {
  // A job has no controlling terminal to reach: it leads a new session, whose process group
  // (its own id) is the one a cancel kills.
  addCommand("session", "echo \"$$ $(ps -o sid= -p $$) $(ps -o pgid= -p $$)\"\n");
  auto job = run("session");
  ASSERT_EQ(job.status, kJobCompleted) << job.stderrText;
  int pid = 0, sid = 0, pgid = 0;
  // ps may pad its numbers with spaces; %d skips them.
  ASSERT_EQ(std::sscanf(job.stdoutText.c_str(), "%d %d %d", &pid, &sid, &pgid), 3) << job.stdoutText;
  // Under the descendant launcher (where no cgroup can be made) the launcher leads them.
  EXPECT_EQ(pgid, sid);
  // Being apart from the test's own session is what keeps a group kill away from the test program.
  EXPECT_NE(sid, ::getsid(0));
  // Only with a cgroup is the shell itself the leader. With the launcher, that process leads and
  // the shell has a different pid, so this check would not hold.
  if (commands::commandRuntimeContainment() == commands::commandContainment::kCgroup) {
    EXPECT_EQ(sid, pid);
  }
}

TEST_F(RunnerFixture, ExpiredDeadlineEndsTheJobAsFailed) {
  addCommand("slow", "echo ready; sleep 300");
  // The fields go by position: app, command, arguments, staged input ids, and a last one left
  // empty here.
  JobRequest req{"demo", "slow", {}, {}, ""};
  auto job = runner_->Run(CancelToken::WithTimeout({}, std::chrono::milliseconds(1500)), req);
  ASSERT_TRUE(job) << job.error().text();
  // The deadline is not a cancellation: the job fails, killed by it (or, on a slow
  // machine, refused at the start when the deadline passed during the tool lookups).
  EXPECT_EQ(job->status, kJobFailed);
  // Both outcomes give -1: a process killed by a signal has no exit code, and one that never
  // started has none either.
  EXPECT_EQ(job->exitCode, -1);
  EXPECT_TRUE(job->error == "signal: killed" || job->error == kContextDeadlineExceeded) << job->error;
}

TEST_F(RunnerFixture, FinishedRecordsBeyondTheCacheBoundAreReadFromDisk) {
  addCommand("process", "true");
  // Jobs that fail before their start are quick and are remembered like any other.
  std::vector<JobInfo> jobs;
  // One job more than the cache holds, so the first one is pushed out. The unknown input id makes
  // each job fail before a process is started.
  for (size_t i = 0; i < kJobCacheCount + 1; ++i) jobs.push_back(run("process", {"file-missing"}));
  EXPECT_EQ(runner_->counters().cachedJobs, static_cast<int64_t>(kJobCacheCount));
  EXPECT_EQ(runner_->counters().activeJobs, 0);
  // Mark the two oldest records on disk: the evicted one is read back from there.
  for (size_t i = 0; i < 2; ++i) {
    auto stored = ReadJSONFile(jobFile(jobs[i], "job.json"));
    ASSERT_TRUE(stored);
    (*stored)["error"] = "from disk";
    WriteFileOrDie(jobFile(jobs[i], "job.json"), stored->dump());
  }
  // With both files changed, the answer shows its source: the marker means disk, the original
  // error means cache. For jobs[1] it also shows that reading jobs[0] back did not push another
  // record out of the cache.
  EXPECT_EQ(runner_->Get(jobs[0].id)->error, "from disk");
  EXPECT_EQ(runner_->Get(jobs[1].id)->error, jobs[1].error);
  EXPECT_EQ(runner_->Get(jobs.back().id)->error, jobs.back().error);
}

TEST_F(RunnerFixture, DescendantsThatLeaveTheSessionEndWithTheJobAndItsCancel) {
  // A descendant in a session of its own survives the group kill; the job's process
  // container ends it, with either kind of container, also while it holds the job's pipes
  // (which then close at once rather than after the readers' grace).
  const std::string escape = R"(
( setsid sh -c 'echo $$ > "$QUARNEL_WORK_DIR/escaped.tmp"; mv "$QUARNEL_WORK_DIR/escaped.tmp" "$QUARNEL_WORK_DIR/escaped.pid"; exec sleep 300' & )
while [ ! -s "$QUARNEL_WORK_DIR/escaped.pid" ]; do sleep 0.01; done
echo done
)";
  // The pid is written to a temporary name and then moved, so the waiting loop can't see a
  // half-written file. exec keeps the pid, so the number stored is that of the sleep. "done" is
  // printed only once that file exists, which means the descendant has already left the session.
  addCommand("escape", escape);
  addCommand("escape-and-wait", escape + "sleep 300\n");
  REQUIRE_COMPONENT(quarnel::testing::TestSwitchesMissing());
  // First the kind this machine would use, then the launcher. The first is looked up once, before
  // the loop sets the variable that forces a kind. Where the launcher is the machine's own choice,
  // it is run twice.
  for (auto kind : {commands::commandRuntimeContainment(), commands::commandContainment::kLauncher}) {
    const std::string name(commands::commandContainmentName(kind));
    // Lives for one pass, so the next pass starts from the earlier environment.
    ScopedEnv force("QUARNEL_PROCESS_CONTAINMENT", name);
    auto job = run("escape");
    EXPECT_EQ(job.status, kJobCompleted) << name << ": " << job.error;
    EXPECT_EQ(job.stdoutText, "done\n") << name;
    // The sleep inherited the job's pipes. A note from the log reader would mean the pipes stayed
    // open until the grace ran out.
    EXPECT_EQ(job.stderrText.find("Host log reader: "), std::string::npos) << name << ": " << job.stderrText;
    pid_t escaped = std::stoi(ReadFileOrEmpty(jobFile(job, "work/escaped.pid")));
    // There is no polling here, unlike after a cancel of the plain group: the descendant has to be
    // gone by the time Run returns.
    EXPECT_TRUE(processGone(escaped)) << name << ": " << escaped << " survived the job";

    const auto names = sink_.names();
    // The sink keeps the events of earlier jobs and passes, so waiting for any "job.stdout" would
    // return at once. The count before the start plus one stands for this job's first line.
    const size_t lines = static_cast<size_t>(std::count(names.begin(), names.end(), "job.stdout"));
    auto fut = std::async(std::launch::async, [&] { return run("escape-and-wait"); });
    if (!sink_.waitForCount("job.stdout", lines + 1)) {
      // Without this cancel the future would hold the test until the 300 s sleep ends.
      runner_->CancelByApp("demo");
      fut.get();
      FAIL() << name << ": the job never wrote its first line";
    }
    ASSERT_EQ(runner_->CancelByApp("demo"), 1) << name;
    auto cancelled = fut.get();
    EXPECT_EQ(cancelled.status, kJobCancelled) << name;
    escaped = std::stoi(ReadFileOrEmpty(jobFile(cancelled, "work/escaped.pid")));
    EXPECT_TRUE(processGone(escaped)) << name << ": " << escaped << " survived the cancel";
  }
}

TEST_F(RunnerFixture, CloseCancelsRunningJobsAndRefusesNewOnes) {
  addCommand("slow", "echo ready; sleep 300");
  auto a = std::async(std::launch::async, [&] { return run("slow"); });
  auto b = std::async(std::launch::async, [&] { return run("slow"); });
  // Waits up to 2000 times 5 ms, about 10 seconds, until both jobs are counted as active. Closing
  // earlier could refuse one of them instead of cancelling it.
  for (int i = 0; i < 2000 && runner_->counters().activeJobs < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(runner_->Close());
  // Close returned only after both were recorded as cancelled.
  for (auto* f : {&a, &b}) {
    // A wait of zero seconds only asks whether the result is there, so a Close that returned too
    // early fails here instead of being covered up by get.
    ASSERT_EQ(f->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto job = f->get();
    EXPECT_EQ(job.status, kJobCancelled);
    auto stored = ReadJSONFile(jobFile(job, "job.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["status"], "cancelled");
  }
  // The folders are counted before the refused call, since the two cancelled jobs have left theirs
  // behind.
  size_t before = std::distance(fs::directory_iterator(base_.Sub("jobs")), fs::directory_iterator());
  JobRequest req{"demo", "slow", {}, {}, ""};
  auto refused = runner_->Run(CancelToken(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "任务执行器已关闭");
  EXPECT_EQ(std::distance(fs::directory_iterator(base_.Sub("jobs")), fs::directory_iterator()), before);
}

// Requests turned down before a job exists: Run returns an error, makes no job folder and sends no
// event. The next test has the failures that do leave a record.
TEST_F(RunnerFixture, RefusalsLeaveNoJob) {
  addCommand("process", "true", json{{"allowedFlags", {"--quality"}}});
  WriteFileOrDie(base_.Sub("apps/broken/app.json"), "{nope");
  struct Case {
    JobRequest req;
    std::string error;  // "" to only require a failure
  };
  // Flags are compared by the part before "=", so "--speed=1" is looked up as "--speed".
  // "--output" is not in the list of allowed flags either, but the runner's own flags get their
  // own message. The last two cases depend on text from elsewhere, so only the failure is
  // required.
  const std::vector<Case> cases = {
      {{"", "process", {}, {}, ""}, "appId 不能为空"},
      {{"demo", "other", {}, {}, ""}, "应用 demo 未声明 command: other"},
      {{"demo", "process", {"--output=x"}, {}, ""}, "参数 --output 由 Quarnel Runner 管理，应用前端不能传入"},
      {{"demo", "process", {"--speed=1"}, {}, ""}, "参数未在 app.json 白名单中声明: --speed"},
      {{"../demo/../..", "process", {}, {}, ""}, "路径越界"},
      {{"missing", "process", {}, {}, ""}, ""},
      {{"broken", "process", {}, {}, ""}, ""},
  };
  for (const auto& c : cases) {
    auto got = runner_->Run(CancelToken(), c.req);
    ASSERT_FALSE(got) << c.req.appId;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The stop is requested before Run is called, so a valid request must be refused with the
  // cancellation text and without a job.
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = runner_->Run(CancelToken(stopped.get_token()), JobRequest{"demo", "process", {}, {}, ""});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kContextCanceled);
  // The jobs folder may be absent or empty; either is accepted.
  EXPECT_FALSE(fs::exists(base_.Sub("jobs")) && !fs::is_empty(base_.Sub("jobs")));
  EXPECT_TRUE(sink_.events().empty());
}

// Once the request itself is accepted, a failure comes back as a finished job: Run succeeds, and
// the record on disk and the failure events are there as for a job that ran.
TEST_F(RunnerFixture, FailuresBeforeTheStartAreRecordedJobs) {
  addCommand("process", "true");
  // These two are put in commands_ directly because they have no script, so the manifest must then
  // be written by hand.
  commands_["ghost"] = json{{"executable", "./no-such-program"}};
  commands_["outside"] = json{{"executable", "/bin/true"}, {"workingDir", "../../.."}};
  WriteFileOrDie(base_.Sub("apps/demo/app.json"), demoManifest(commands_));
  struct Case {
    std::string command;
    std::vector<std::string> inputs;
    std::string error;  // "" for any non-empty message
  };
  // Each case stops at a different step: a staged input that does not exist, a program that is
  // missing, and a working folder that climbs out of the app's folder.
  const std::vector<Case> cases = {
      {"process", {"file-0123456789abcdef0123456789abcdef"}, ""},
      {"ghost", {}, ""},
      {"outside", {}, "路径越界"},
  };
  for (const auto& c : cases) {
    auto job = run(c.command, c.inputs);
    EXPECT_EQ(job.status, kJobFailed) << c.command;
    EXPECT_EQ(job.exitCode, -1);
    EXPECT_FALSE(job.endedAt.empty());
    if (c.error.empty()) {
      EXPECT_FALSE(job.error.empty());
    } else {
      EXPECT_EQ(job.error, c.error);
    }
    EXPECT_TRUE(fs::exists(jobFile(job, "job.json")));
    EXPECT_EQ(sink_.names().back(), "job.failed");
    // The two failure events come in a fixed order, "job:failed" and then its twin "job.failed".
    EXPECT_EQ(sink_.events()[sink_.events().size() - 2].first, "job:failed");
  }
}

TEST_F(RunnerFixture, StagedInputsAreCopiedAndScratchCleaned) {
  WriteFileOrDie(base_.Sub("src/photo.PNG"), "png-bytes");
  WriteFileOrDie(base_.Sub("src/notes.txt"), "notes");
  auto a = files_->Stage(StageFileRequest{"demo", "", "", base_.Sub("src/photo.PNG"), ""});
  auto b = files_->Stage(StageFileRequest{"demo", "", "", base_.Sub("src/notes.txt"), ""});
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // The arguments begin with "-i" and the path of the first input, so $2 is the copy of the photo.
  // The result record names a file in the work folder, which gives the cleaning a reason to keep
  // that folder.
  addCommand("copy", R"(
ls "$QUARNEL_INPUT_DIR"
cat "$2" > "$QUARNEL_OUTPUT_DIR/seen.txt"
echo keep > "$QUARNEL_WORK_DIR/keep.txt"
printf '{"status":"success","files":[{"path":"%s"}]}' "$QUARNEL_WORK_DIR/keep.txt" > "$QUARNEL_RESULT_JSON"
)");
  JobRequest req{"demo", "copy", {}, {a->id, b->id}, ""};
  auto job = runner_->runWithOptions(CancelToken(), true, true, req);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->status, kJobCompleted) << job->error;
  // Each copy has its place in the request as a three-digit prefix, which keeps the order and
  // keeps equal names apart. The rest of the name stays as it was, upper-case ending included.
  EXPECT_EQ(job->stdoutText, "001_photo.PNG\n002_notes.txt\n");
  EXPECT_EQ(ReadFileOrEmpty(jobFile(*job, "output/seen.txt")), "png-bytes");
  // The input folder is removed; the work folder holds a result file and stays.
  EXPECT_FALSE(fs::exists(jobFile(*job, "input")));
  EXPECT_TRUE(fs::exists(jobFile(*job, "work/keep.txt")));
  EXPECT_TRUE(fs::exists(jobFile(*job, "output")));
  // The staged files are no longer pinned.
  EXPECT_TRUE(files_->Remove(a->id));
}

TEST_F(RunnerFixture, ReadingJobsBack) {
  auto bad = runner_->Get("a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "任务ID非法");
  // None of these can be the name of a single folder, so they are refused for their form and not
  // reported as missing.
  for (const char* id : {"", ".", "..", "a\\b"}) EXPECT_EQ(runner_->Get(id).error().text(), "任务ID非法");
  EXPECT_TRUE(runner_->Get("job-absent").error().IsNotExist());
  // Named by its id: the jobs folder's path stays the host's.
  EXPECT_EQ(runner_->Get("job-absent").error().text(), "任务不存在: job-absent");

  // A record left "running" by an earlier program reads as failed; the file stays.
  std::string dir = base_.Sub("jobs/job-old");
  std::string stored = R"({"id":"job-old","appId":"demo","commandId":"process","ok":false,"status":"running",)"
                       R"("inputDir":"x","outputDir":")" + dir + R"(/output","startedAt":"2026-01-01T00:00:00Z","files":null})";
  // The record is written by hand, with "files" as null and without an end time, and must still be
  // readable.
  WriteFileOrDie(dir + "/job.json", stored);
  // The empty line and the one of two spaces are there to be dropped from the merged lines below,
  // while the text of the file keeps them.
  WriteFileOrDie(dir + "/output/job.stdout.log", "first\n\n  \nsecond\n");
  WriteFileOrDie(dir + "/output/job.stderr.log", "oops\n");
  auto old = runner_->Get("job-old");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(old->status, kJobFailed);
  EXPECT_EQ(old->exitCode, -1);
  EXPECT_EQ(old->error, kJobInterruptedMessage);
  // The failed state is worked out while reading; the bytes on disk must not change.
  EXPECT_EQ(ReadFileOrEmpty(dir + "/job.json"), stored);
  EXPECT_EQ(runner_->Cancel("job-old").error().text(), "任务不存在或已结束: job-old");
  // An id from the caller is cut to 256 characters plus an ellipsis, so the message stays short
  // however long the id is.
  EXPECT_EQ(runner_->Cancel(std::string(100000, 'j')).error().text(), "任务不存在或已结束: " + std::string(256, 'j') + "…");

  // Without preview lines, GetLogs merges the two files' lines.
  auto logs = runner_->GetLogs("job-old");
  ASSERT_TRUE(logs);
  // All of stdout comes before stderr, as the files hold no times to merge them by.
  EXPECT_EQ(logs->logs, (std::vector<std::string>{"stdout: first", "stdout: second", "stderr: oops"}));
  EXPECT_EQ(logs->stderrText, "oops\n");
  EXPECT_EQ(logs->exitCode, -1);
  EXPECT_EQ(runner_->GetLogs("a/b").error().text(), "任务ID非法");

  // A log beyond the read bound: its first and last halves with a note between them.
  std::string huge = "HEAD" + std::string(kJobLogReadLimit, 'x') + "TAIL";
  WriteFileOrDie(dir + "/output/job.stdout.log", huge);
  // The file has changed since the last call, so this also shows that the logs are read anew each
  // time.
  logs = runner_->GetLogs("job-old");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->stdoutText.starts_with("HEADxxx"));
  EXPECT_TRUE(logs->stdoutText.ends_with("xxxTAIL"));
  // The text is 4 + limit + 4 bytes long, which is 8 over the limit.
  EXPECT_NE(logs->stdoutText.find("8 bytes of the job log left out here"), std::string::npos);
  // The 256 leaves room for the note, which comes on top of the limit.
  EXPECT_LT(logs->stdoutText.size(), static_cast<size_t>(kJobLogReadLimit) + 256);
}

// A job refers to a path if one of its files is that path or lies below it, and files in the
// result count like those on the record.
TEST(JobReferences, ResultFileUnderPath) {
  JobInfo job;
  job.files = {ResultFile{"", "a.png", "/base/jobs/job-1/work/out/a.png", "png", "image/png", 1}};
  job.result = JobResult{true, "success", {ResultFile{"", "b", "/base/staging/demo/file-1/b.bin", "", "", 1}}, {}, 0, ""};
  EXPECT_TRUE(Runner::jobReferencesResource("/base/jobs/job-1/work/out/a.png", job));
  EXPECT_TRUE(Runner::jobReferencesResource("/base/jobs/job-1/work", job));
  EXPECT_TRUE(Runner::jobReferencesResource("/base/staging/demo/file-1", job));
  // Matching goes by whole path parts. "wo" is the start of "work", and "workshop" starts with it,
  // yet neither is a folder that holds the file.
  EXPECT_FALSE(Runner::jobReferencesResource("/base/jobs/job-1/wo", job));
  EXPECT_FALSE(Runner::jobReferencesResource("/base/jobs/job-1/workshop", job));
  EXPECT_FALSE(Runner::jobReferencesResource("/base/jobs/job-1/input", job));
  EXPECT_FALSE(Runner::jobReferencesResource("/base/jobs/job-1/work", JobInfo{}));
}

// The whole path from the engine: a staged input reaches the command, the result files are
// listed and the record survives a restart of the engine.
TEST(EngineRunJob, FixtureAppEndToEnd) {
  TempDir base;
  ScopedEnv root(runtimes::kRuntimeRootEnv, base.Sub("runtimes"));
  // The engine's first start makes the local bridge database in the home folder.
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  // Declared outside the inner block, so that it outlives the engine that points to it.
  RecordingSink sink;
  WriteFileOrDie(base.Sub("apps/demo.tools/app.json"), R"({
    "schemaVersion": 1, "appId": "demo.tools", "version": "1.0.0", "entry": "index.html",
    "name": "Demo tools",
    "commands": {"resize": {"executable": "/bin/sh", "baseArgs": ["bin/resize.sh"],
                            "allowedFlags": ["--scale"]}}
  })");
  // The script reads its options in a loop, so it does not depend on the order in which the runner
  // passes them.
  WriteFileOrDie(base.Sub("apps/demo.tools/bin/resize.sh"), R"(
while [ $# -gt 0 ]; do
  case "$1" in
    -i) in="$2"; shift ;;
    -o) out="$2"; shift ;;
    --scale=*) scale="${1#--scale=}" ;;
    --result-json) result="$2"; shift ;;
  esac
  shift
done
mkdir -p "$out/images"
{ printf 'scale=%s;' "$scale"; cat "$in"; } > "$out/images/resized.png"
printf '{"status":"success","files":[{"fileRef":"images/resized.png"}],"warnings":["low light"]}' > "$result"
)");
  WriteFileOrDie(base.Sub("inbox/photo.png"), "PIXELS");

  std::string jobId;
  {
    // The block ends the first engine completely before a second one opens the same base folder.
    auto engine = New(base.path(), &sink);
    ASSERT_TRUE(engine) << engine.error().text();
    auto staged = (*engine)->Files->Stage(StageFileRequest{"demo.tools", "", "", base.Sub("inbox/photo.png"), ""});
    ASSERT_TRUE(staged) << staged.error().text();
    JobRequest req{"demo.tools", "resize", {"--scale=2"}, {staged->id}, ""};
    auto job = (*engine)->RunJob(CancelToken(), req);
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->status, kJobCompleted) << job->error << job->stderrText;
    // The image is named by the result record and also lies in the output folder, but must be
    // listed only once.
    ASSERT_EQ(job->files.size(), 1u);
    const ResultFile& f = job->files[0];
    // The script gives nothing but the fileRef; name, path, type, mime and size are filled in by
    // the host.
    EXPECT_EQ(f.name, "resized.png");
    EXPECT_EQ(f.path, job->outputDir + "/images/resized.png");
    EXPECT_EQ(f.fileRef, "images/resized.png");
    EXPECT_EQ(f.type, "png");
    EXPECT_EQ(f.mime, "image/png");
    // "scale=2;" has 8 bytes and "PIXELS" has 6, so the size is 14.
    EXPECT_EQ(f.size, static_cast<int64_t>(std::string("scale=2;PIXELS").size()));
    EXPECT_EQ(ReadFileOrEmpty(f.path), "scale=2;PIXELS");
    ASSERT_TRUE(job->result);
    EXPECT_EQ(job->result->warnings, std::vector<std::string>{"low light"});
    // RunJob keeps the input and work folders.
    EXPECT_TRUE(fs::exists(job->inputDir + "/001_photo.png"));
    EXPECT_TRUE(fs::is_directory(job->workDir));
    jobId = job->id;
    ASSERT_TRUE((*engine)->Close());
  }
  {
    auto engine = New(base.path(), nullptr);
    ASSERT_TRUE(engine) << engine.error().text();
    // This engine has not run the job, so the record can only come from disk.
    auto job = (*engine)->Runner->Get(jobId);
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->status, kJobCompleted);
    ASSERT_EQ(job->files.size(), 1u);
    EXPECT_EQ(job->files[0].mime, "image/png");
    auto listed = (*engine)->Runner->List(JobFilter{"demo.tools", "", 0});
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, jobId);
    ASSERT_TRUE((*engine)->Close());
  }
}

}  // namespace
}  // namespace quarnel::engine
