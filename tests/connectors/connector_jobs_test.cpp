// Connector jobs: slots and refused starts, idempotent replay, queues and bodies,
// cancellation, the restart rules, recovery, pruning and waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fmt/format.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/json.h"
#include "base/paths.h"
#include "client_test_support.h"
#include "connectors/connector_jobs.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using mcp::testing::WaitUntil;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// A door bodies wait at until the test opens it (or their token ends).
struct Gate {
  std::mutex mu;
  // The _any variant is needed because only it has a wait overload that takes a stop token.
  std::condition_variable_any cv;
  // Guarded by mu. Open() sets it and nothing sets it back, so one opening lets later waiters
  // straight through as well.
  bool open = false;
  void Open() {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notice and then sleep
    // for good. Several bodies may be waiting, hence notify_all.
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Waits for the gate; false when the token ended first. Ignores the token when told.
  bool Wait(const CancelToken& token, bool ignoreToken = false) {
    std::unique_lock l(mu);
    if (ignoreToken) {
      // Only Open() ends this wait. A test that uses it has to open the gate on every way out, or
      // the worker stays inside the body.
      cv.wait(l, [&] { return open; });
      return true;
    }
    std::stop_token stop = token.stop_token();
    // This overload returns the predicate's final value: true when the gate is open, even if a
    // stop was asked for as well, and false only when the stop came with the gate still closed.
    return cv.wait(l, stop, [&] { return open; });
  }
};

struct ConnectorJobsFixture {
  // Declared first because root is built from it; destroyed last, so the folder outlives the
  // manager that writes into it.
  TempDir dir;
  std::string root = dir.Sub("jobs");
  // Counts change notices. Atomic, because notices come from worker threads as well as from the
  // test's own calls.
  std::atomic<int> changes{0};
  // Last member, so it is destroyed first: the manager's callback holds this fixture and counts
  // into changes, which must still exist while the manager shuts down.
  std::unique_ptr<canvasConnectorJobManager> m;

  // Builds the manager on root. The state file is read during construction, so a test that wants
  // stored jobs writes state.json before calling this.
  canvasConnectorJobManager& Make() {
    auto made = newCanvasConnectorJobManager(root, [this] { ++changes; });
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    return *m;
  }
  // Reads the file afresh on each call. A missing or unreadable file gives a null value, on which
  // [] yields null again, so a comparison fails instead of throwing.
  json Saved() const {
    auto j = ParseJSON(ReadFileOrEmpty(root + "/state.json"));
    return j ? *j : json();
  }
  // The job of any connector, or none.
  std::optional<CanvasConnectorJob> Find(const std::string& id) const {
    // Two empty filters and a limit of 0 ask for the whole list, so the ID alone decides.
    for (auto& job : m->List("", "", 0)) {
      if (job.ID == id) return job;
    }
    return std::nullopt;
  }
  // An unknown ID gives "", which equals no state the tests look for. A job that has vanished
  // therefore shows up as a failed comparison.
  std::string StateOf(const std::string& id) const {
    auto job = Find(id);
    return job ? job->State : "";
  }
};

// The outputs are captured by value, so the body can run on a worker long after this call has
// returned.
canvasConnectorJobBody succeed(std::vector<CanvasConnectorJobOutput> outputs = {}) {
  return [outputs](const CancelToken&, const canvasConnectorJobHandle&) { return canvasConnectorJobResult{outputs, Ok()}; };
}

// Fills only the three fields that matter to replay: a provider and a key make a job replayable,
// and the hash tells a repeat from a different request under the same key.
canvasConnectorJobMetadata meta(std::string provider, std::string key, std::string hash) {
  canvasConnectorJobMetadata m;
  m.ProviderInstanceID = std::move(provider);
  m.IdempotencyKey = std::move(key);
  m.RequestHash = std::move(hash);
  return m;
}

// Fills the manager with 64 jobs held at one gate, then checks the 65th start, the order in which
// the queue drains, and what is stored after closing.
TEST(ConnectorJobs, SlotsRefusalFIFOAndCounters) {
  Gate gate;  // outlives the manager, whose bodies wait at it
  ConnectorJobsFixture f;
  auto& m = f.Make();
  std::mutex orderMu;
  std::vector<int> order;
  std::vector<std::string> ids;
  // i is captured by value, so each body later records its own place in the starting order;
  // everything else is shared by reference.
  for (int i = 0; i < 64; ++i) {
    // The queue name is trimmed and lower-cased: " Q " turns up as "q" in the counters below. The
    // connector ID is folded in the same way.
    auto job = m.StartWithQueue("TTS", " Q ", "", [&, i](const CancelToken& t, const canvasConnectorJobHandle&) {
      gate.Wait(t);
      std::lock_guard l(orderMu);
      order.push_back(i);
      return canvasConnectorJobResult{};
    }, "canvas-1");
    // The returned job is a snapshot from the moment of starting, so even the first one reads
    // "queued" although it runs soon afterwards.
    ASSERT_EQ(job.State, "queued");
    EXPECT_EQ(job.ConnectorID, "tts");
    ids.push_back(job.ID);
  }
  // The first runs, 63 wait in the one queue "q".
  ASSERT_TRUE(WaitUntil([&] { return f.StateOf(ids[0]) == "running"; }));
  // Read only once the first job is running, because a running job no longer counts in its queue:
  // 64 - 1 = 63.
  auto counters = m.Counters();
  // A slot is taken by waiting jobs as well as by the running one.
  EXPECT_EQ(counters.liveCancels, 64u);
  EXPECT_EQ(counters.jobsHeld, 64u);
  EXPECT_EQ(counters.queueLengths["q"], 63u);
  // A job started without a stage shows "queued" while it runs.
  EXPECT_EQ(m.Get("tts", "canvas-1", ids[0])->Stage, "queued");

  std::atomic<bool> ran{false};
  // This job does not name queue "q", so its refusal shows that the limit of 64 spans queues and
  // is not a length limit on one of them.
  auto refused = m.Start("tts", "", [&](const CancelToken&, const canvasConnectorJobHandle&) {
    ran = true;
    return canvasConnectorJobResult{};
  }, "canvas-1");
  // A refusal is not an error return. The caller gets a finished job with an ID, which can be
  // looked up and is saved like the others.
  EXPECT_EQ(refused.State, "failed");
  EXPECT_EQ(refused.Stage, "rejected");
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Code, "CONNECTOR_QUEUE_FULL");
  EXPECT_EQ(refused.Error->Message, "Connector 任务队列已满，请稍后重试");
  EXPECT_FALSE(refused.FinishedAt.empty());
  EXPECT_EQ(m.Get("TTS", "", refused.ID)->State, "failed");
  EXPECT_EQ(f.Saved()["jobs"][refused.ID]["stage"], "rejected");

  gate.Open();
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 60s), "tts"));
  // The refused body is dropped, not kept for later: it has still not run after the slots became
  // free.
  EXPECT_FALSE(ran.load());
  std::vector<int> want(64);
  for (int i = 0; i < 64; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, want);  // first in, first out
  // Finishing frees the slot but keeps the record: no live cancels, and 64 finished jobs plus the
  // refused one make 65.
  counters = m.Counters();
  EXPECT_EQ(counters.liveCancels, 0u);
  EXPECT_EQ(counters.jobsHeld, 65u);
  // Polled, because the emptied queue's entry may disappear only after WaitIdle has returned.
  EXPECT_TRUE(WaitUntil([&] { return m.Counters().queueLengths.empty(); }));
  auto done = m.Get("tts", "", ids[5]);
  EXPECT_EQ(done->State, "succeeded");
  EXPECT_EQ(done->Stage, "completed");
  // The body never reported progress; success itself sets it to 1.
  EXPECT_EQ(done->Progress, 1);

  // Closing for good.
  m.stopRecoveryHook();
  // After closing, a start still returns a job, failed with a code of its own, so callers can tell
  // closing from a full manager.
  auto closed = m.Start("tts", "", succeed(), "");
  EXPECT_EQ(closed.State, "failed");
  EXPECT_EQ(closed.Error->Code, "CONNECTOR_MANAGER_CLOSED");
  EXPECT_EQ(closed.Error->Message, "Connector 任务管理器已关闭");

  json saved = f.Saved();
  EXPECT_EQ(saved["schemaVersion"], 2);
  // 64 that ran, one refused for lack of a slot and one refused after closing: refused starts are
  // saved too.
  EXPECT_EQ(saved["jobs"].size(), 66u);
  struct stat st {};
  ASSERT_EQ(::stat((f.root + "/state.json").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Stores three jobs with known keys, runs a table of repeated requests against them, then asks
// again after the manager has closed.
TEST(ConnectorJobs, IdempotentReplayTable) {
  // The first job holds the "gpu" queue at the gate, so no job of that queue changes while
  // the table counts change notices.
  Gate gate;
  // Counts bodies that have begun. The count can only reach 1 while the gate is shut, since the
  // three held jobs share one queue.
  std::atomic<int> entered{0};
  auto held = [&](const CancelToken& t, const canvasConnectorJobHandle&) {
    ++entered;
    gate.Wait(t);
    return canvasConnectorJobResult{{}, Ok()};
  };
  ConnectorJobsFixture f;
  auto& m = f.Make();
  CanvasConnectorToolCallContext c1{"c1", "", "", ""};
  auto first = m.StartWithQueueMetadataIdempotent("compute", "gpu", "uploading", held, c1, meta("gpu", "k", "h"));
  ASSERT_FALSE(first.reused || first.conflict);
  // This job and the next wait behind the first in "gpu". One is stored with an empty hash, the
  // other without a provider, for the table rows on k2 and k3.
  auto empties = m.StartWithQueueMetadataIdempotent("compute", "gpu", "", held, c1, meta("gpu", "k2", ""));
  auto bare = m.StartWithQueueMetadataIdempotent("compute", "gpu", "", held, c1, meta("", "k3", "h"));
  // Its running notice was sent before its body began.
  ASSERT_TRUE(WaitUntil([&] { return entered.load() == 1; }));

  // One request and its expected answer. With reused and conflict both false the request is new
  // and has to start a job.
  struct Case {
    std::string name, connector, canvas, key, hash;
    bool reused, conflict;
    std::string sameAs;  // the id expected back when reused
  };
  // Connector, canvas and key pick the stored job, after trimming and case folding where the first
  // row needs it; then the hash decides. Key k2 was stored with an empty hash, so "" replays it
  // while "h" conflicts. Rows that start new jobs come last, so none of their notices can disturb
  // the counts taken for the reused rows.
  const std::vector<Case> cases = {
      {"same everything", "COMPUTE", " c1 ", "k", "h", true, false, first.job.ID},
      {"another hash", "compute", "c1", "k", "x", false, true, ""},
      {"both hashes empty", "compute", "c1", "k2", "", true, false, empties.job.ID},
      {"empty against set", "compute", "c1", "k2", "h", false, true, ""},
      {"another canvas", "compute", "c2", "k", "h", false, false, ""},
      {"another connector", "cloudmodels", "c1", "k", "h", false, false, ""},
      {"no provider, no replay", "compute", "c1", "k3", "h", false, false, ""},
  };
  for (const auto& c : cases) {
    CanvasConnectorToolCallContext ctx{c.canvas, "", "", ""};
    const int before = f.changes.load();
    // The provider is "p2" here but "gpu" on the stored jobs, and replay still works: its value is
    // not compared. What counts is that the stored job has one, which is why k3 is not replayed.
    auto r = m.StartWithQueueMetadataIdempotent(c.connector, "", "", succeed(), ctx, meta("p2", c.key, c.hash));
    EXPECT_EQ(r.reused, c.reused) << c.name;
    EXPECT_EQ(r.conflict, c.conflict) << c.name;
    if (c.reused) {
      EXPECT_EQ(r.job.ID, c.sameAs) << c.name;
      EXPECT_EQ(f.changes.load(), before) << c.name;  // nothing stored or notified
    } else if (c.conflict) {
      // A conflict hands back an empty job, so callers must look at the flag before using the ID.
      EXPECT_TRUE(r.job.ID.empty()) << c.name;
    } else {
      EXPECT_FALSE(r.job.ID.empty()) << c.name;
      // A new job must not be the first one under another flag.
      EXPECT_NE(r.job.ID, first.job.ID) << c.name;
    }
  }
  (void)bare;
  gate.Open();
  // The lookup folds connector and key just as a start does, but starts nothing.
  auto found = m.FindIdempotent(" Compute ", "c1", " k ", "h");
  EXPECT_TRUE(found.reused);
  EXPECT_EQ(found.job.ID, first.job.ID);
  EXPECT_TRUE(m.FindIdempotent("compute", "c1", "k", "zzz").conflict);
  // An empty key matches nothing, so jobs without a key are not taken for repeats of each other.
  EXPECT_FALSE(m.FindIdempotent("compute", "c1", "", "h").reused);

  // Replay still answers once the manager closes.
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), ""));
  m.stopRecoveryHook();
  // A fresh start would now be refused as closed, so the replay lookup has to come before that
  // check. The answer carries the job's present state, "succeeded", not the one it had when first
  // started.
  auto late = m.StartWithQueueMetadataIdempotent("compute", "", "", succeed(), c1, meta("gpu", "k", "h"));
  EXPECT_TRUE(late.reused);
  EXPECT_EQ(late.job.ID, first.job.ID);
  EXPECT_EQ(late.job.State, "succeeded");
}

// Follows jobs through the ways a body can end: normally, canceled while running or waiting, by
// error, by exception, and with no body at all.
TEST(ConnectorJobs, BodiesUpdatesCancellationAndFailures) {
  Gate ignore;
  ConnectorJobsFixture f;
  auto& m = f.Make();
  // Opened before the manager goes, also when an assertion ends the test early.
  struct OpenAtExit {
    Gate& gate;
    // Declared after the fixture, so it is destroyed before it, and the body that ignores its
    // token is released before the manager shuts down.
    ~OpenAtExit() { gate.Open(); }
  } openAtExit{ignore};

  // Progress is clamped; a stage is kept; a finished job's handle still writes and notifies.
  std::optional<canvasConnectorJobHandle> kept;
  // Written by the worker and read by the test only after WaitIdle, so it needs no lock.
  std::vector<double> seen;
  auto updating = m.Start("tts", "synth", [&](const CancelToken&, const canvasConnectorJobHandle& h) {
    // The handle is copied out so that it can be used once the job has finished.
    kept = h;
    // A blank stage leaves the old one standing, and -0.5 is clamped to 0. The update below trims
    // its stage and clamps 1.7 to 1, hence the expected {0, 1}.
    h.Update("  ", -0.5);
    seen.push_back(m.Get("tts", "", h.id)->Progress);
    h.Update(" encoding ", 1.7);
    seen.push_back(m.Get("tts", "", h.id)->Progress);
    EXPECT_EQ(m.Get("tts", "", h.id)->Stage, "encoding");
    return canvasConnectorJobResult{};
  }, "");
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), "tts"));
  EXPECT_EQ(seen, (std::vector<double>{0, 1}));
  ::unlink((f.root + "/state.json").c_str());
  // The state file has just been removed, so whatever is read from it below must have been written
  // by the late update.
  const int before = f.changes.load();
  // Progress and stage of a finished job do not move: it stays at "completed" and 1, although the
  // file is rewritten and one notice goes out.
  kept->Update("late", 0.3);
  EXPECT_EQ(f.changes.load(), before + 1);
  EXPECT_EQ(f.Saved()["jobs"][updating.ID]["stage"], "completed");
  EXPECT_EQ(m.Get("tts", "", updating.ID)->Progress, 1);

  // A body that ignores its token and succeeds after Cancel ends "canceled", outputs kept.
  auto stubborn = m.Start("remotion", "", [&](const CancelToken& t, const canvasConnectorJobHandle&) {
    ignore.Wait(t, /*ignoreToken=*/true);
    return canvasConnectorJobResult{{CanvasConnectorJobOutput{"media/a.mp4", "video", "video/mp4", 10, "", 0, 0}}, Ok()};
  }, "");
  // A second job of the same queue waits; cancelling it ends it at once.
  std::atomic<bool> secondRan{false};
  // Shares the queue with the job above because both are started for the same connector without a
  // queue name.
  auto waiting = m.Start("remotion", "", [&](const CancelToken&, const canvasConnectorJobHandle&) {
    secondRan = true;
    return canvasConnectorJobResult{};
  }, "");
  // Waits until the first job really runs, so that the two Cancel calls below meet one waiting and
  // one running job.
  ASSERT_TRUE(WaitUntil([&] { return f.StateOf(stubborn.ID) == "running"; }));
  // A waiting job has no body to wind down, so its state is final as soon as Cancel returns. That
  // is why the next line reads it without waiting.
  EXPECT_TRUE(m.Cancel("REMOTION", "", waiting.ID));
  EXPECT_EQ(f.StateOf(waiting.ID), "canceled");
  // For a running job Cancel only asks. The job ends when its body returns, here after the gate
  // opens.
  EXPECT_TRUE(m.Cancel("remotion", "", stubborn.ID));
  // The ID alone is not enough; the connector has to match as well.
  EXPECT_FALSE(m.Cancel("tts", "", stubborn.ID));  // foreign connector
  ignore.Open();
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), "remotion"));
  auto ended = m.Get("remotion", "", stubborn.ID);
  // The body returned success, but the earlier Cancel decides the state.
  EXPECT_EQ(ended->State, "canceled");
  EXPECT_EQ(ended->Error->Code, "JOB_CANCELED");
  EXPECT_EQ(ended->Error->Message, "任务已取消");
  ASSERT_EQ(ended->Outputs.size(), 1u);
  EXPECT_EQ(ended->Outputs[0].Path, "media/a.mp4");
  EXPECT_FALSE(secondRan.load());
  // False for a job that has already ended, so a true result means that the call found something
  // to cancel.
  EXPECT_FALSE(m.Cancel("remotion", "", stubborn.ID));  // finished

  // Thrown values fail the job and the worker goes on with the next one.
  auto thrown = m.Start("cloudmodels", "", [](const CancelToken&, const canvasConnectorJobHandle&) -> canvasConnectorJobResult {
    // The message of a std::exception goes into the job's error after a fixed prefix.
    throw std::runtime_error("boom");
  }, "");
  auto odd = m.Start("cloudmodels", "", [](const CancelToken&, const canvasConnectorJobHandle&) -> canvasConnectorJobResult {
    // An int has no what(), so the error text falls back to "unknown exception".
    throw 7;
  }, "");
  auto failing = m.Start("cloudmodels", "", [](const CancelToken&, const canvasConnectorJobHandle&) {
    // An error that is returned, not thrown, gets no prefix; its text is only trimmed.
    return canvasConnectorJobResult{{}, Fail(Error("  upstream said no  "))};
  }, "");
  // Queued behind the three failing jobs, so it succeeds only if the queue's worker survived them.
  auto after = m.Start("cloudmodels", "", succeed(), "");
  // A null body is accepted as a job and then fails with its own message.
  auto missing = m.Start("cloudmodels", "", nullptr, "");
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), "cloudmodels"));
  EXPECT_EQ(m.Get("cloudmodels", "", thrown.ID)->Error->Message, "Connector 任务异常: boom");
  EXPECT_EQ(m.Get("cloudmodels", "", thrown.ID)->Error->Code, "CONNECTOR_JOB_FAILED");
  EXPECT_EQ(m.Get("cloudmodels", "", odd.ID)->Error->Message, "Connector 任务异常: unknown exception");
  EXPECT_EQ(m.Get("cloudmodels", "", failing.ID)->Error->Message, "upstream said no");
  EXPECT_EQ(m.Get("cloudmodels", "", failing.ID)->Stage, "failed");
  EXPECT_EQ(m.Get("cloudmodels", "", missing.ID)->Error->Message, "Connector 任务执行器为空");
  EXPECT_EQ(f.StateOf(after.ID), "succeeded");
}

// Shows that two queues of one connector overlap in time, then how WaitIdle treats its deadline
// and its connector filter.
TEST(ConnectorJobs, QueuesRunSideBySideAndWaitIdleHonoursItsToken) {
  Gate never;
  ConnectorJobsFixture f;
  auto& m = f.Make();
  // Each body waits for the other queue's body to have started: only parallel queues pass.
  std::atomic<int> started{0};
  auto body = [&](const CancelToken& t, const canvasConnectorJobHandle&) {
    ++started;
    // If the queues ran one after the other, the first body would loop here with started at 1
    // until canceled, and the WaitIdle below would run into its 30 seconds.
    while (started.load() < 2) {
      // Wait gives false once the token has ended, so cancellation gets the body out of the loop.
      if (!t.Wait(1ms)) return canvasConnectorJobResult{{}, Fail(t.Err())};
    }
    return canvasConnectorJobResult{};
  };
  auto a = m.StartWithQueue("compute", "gpu-a", "", body, "");
  auto b = m.StartWithQueue("compute", "gpu-b", "", body, "");
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), "compute"));
  EXPECT_EQ(f.StateOf(a.ID), "succeeded");
  EXPECT_EQ(f.StateOf(b.ID), "succeeded");

  // Idle: at once. A job that never ends: the deadline's error.
  EXPECT_TRUE(m.WaitIdle(CancelToken(), ""));
  auto stuck = m.Start("tts", "", [&](const CancelToken& t, const canvasConnectorJobHandle&) {
    // This gate is never opened; only CancelConnector further down, through the token, lets the
    // body go.
    never.Wait(t);
    return canvasConnectorJobResult{{}, Fail(t.Err())};
  }, "");
  // The empty connector name waits for jobs of any connector, so the stuck one makes the deadline
  // pass.
  auto st = m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 200ms), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(m.WaitIdle(CancelToken(), "compute"));  // another connector's job does not count
  m.CancelConnector("TTS");
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), ""));
  // The body returned its token's error, yet the job ends "canceled" and not "failed".
  EXPECT_EQ(f.StateOf(stuck.ID), "canceled");
}

// One job in the form the state file holds. Progress 0.4 and stage "work" differ from what a
// restart sets, so the tests can see which values were kept and which replaced.
json fileJob(const std::string& id, const std::string& connector, const std::string& state,
             const std::string& createdAt) {
  return {{"id", id}, {"connectorId", connector}, {"canvasId", "c"}, {"state", state}, {"progress", 0.4},
          {"stage", "work"}, {"createdAt", createdAt}};
}

// Loads a file left with unfinished jobs: those that cannot be picked up again are failed, and the
// one that can waits for a resume.
TEST(ConnectorJobs, RestartRulesRecoveryAndBrokenFile) {
  ConnectorJobsFixture f;
  json jobs = {
      {"tts-1", fileJob("tts-1", "tts", "running", "2026-01-01T00:00:01Z")},
      {"gpu-1", fileJob("gpu-1", "compute", "running", "2026-01-01T00:00:02Z")},
      {"gpu-2", fileJob("gpu-2", "compute", "queued", "2026-01-01T00:00:03Z")},
      {"done", fileJob("done", "tts", "succeeded", "2026-01-01T00:00:04Z")},
  };
  // A leftover error on the recoverable job, there to show that loading clears it.
  jobs["gpu-1"]["error"] = {{"code", "X"}, {"message", "y"}};
  // A compute job is recoverable only with enough metadata. gpu-1 has a provider, a remote prompt
  // ID and a project root; gpu-2 lacks the root and is interrupted like the tts job.
  json metadata = {
      {"gpu-1", {{"providerInstanceId", "compute-gpu"}, {"remotePromptId", "p1"}, {"projectRoot", "/tmp/p"},
                 {"canvasId", "c"}}},
      {"gpu-2", {{"providerInstanceId", "compute-gpu"}, {"remotePromptId", "p2"}}},  // no project root
  };
  WriteFileOrDie(f.root + "/state.json", json{{"schemaVersion", 2}, {"jobs", jobs}, {"metadata", metadata}}.dump());
  auto& m = f.Make();

  auto tts = m.Get("tts", "", "tts-1");
  EXPECT_EQ(tts->State, "failed");
  EXPECT_EQ(tts->Stage, "interrupted");
  // Interrupting resets the stored 0.4 to 0, whereas the recoverable job below keeps its 0.4.
  EXPECT_EQ(tts->Progress, 0);
  EXPECT_EQ(tts->Error->Code, "JOB_INTERRUPTED");
  EXPECT_EQ(tts->Error->Message, "Quarnel 重启，未完成的 Connector 任务已中断");
  auto gpu1 = m.Get("compute", "", "gpu-1");
  // It goes back from "running" to "queued", since no body is attached to it until Resume is
  // called.
  EXPECT_EQ(gpu1->State, "queued");
  EXPECT_EQ(gpu1->Stage, "recovering");
  EXPECT_EQ(gpu1->Progress, 0.4);
  EXPECT_FALSE(gpu1->Error);
  EXPECT_EQ(m.Get("compute", "", "gpu-2")->Stage, "interrupted");
  EXPECT_EQ(m.Get("tts", "", "done")->State, "succeeded");
  EXPECT_EQ(f.Saved()["jobs"]["tts-1"]["stage"], "interrupted");  // written back
  EXPECT_EQ(m.Counters().liveCancels, 0u);  // awaiting recovery holds no slot

  // A job awaiting recovery keeps WaitIdle waiting.
  EXPECT_FALSE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 100ms), "compute"));
  // Only gpu-1 is left to offer: gpu-2 has already been failed as interrupted.
  auto recoverable = m.RecoverableComputeJobs();
  ASSERT_EQ(recoverable.size(), 1u);
  EXPECT_EQ(recoverable.begin()->first, "gpu-1");

  // The hook resumes the job once a finish frees a slot.
  std::atomic<int> hookRuns{0};
  m.setRecoveryHook([&] {
    ++hookRuns;
    // The hook may run more than once, so it asks for the current list each time instead of
    // keeping one.
    for (const auto& [id, md] : m.RecoverableComputeJobs()) {
      m.Resume(id, md.ProviderInstanceID, [](const CancelToken&, const canvasConnectorJobHandle& h) {
        // Trimmed and stored in the job's metadata; the saved file below holds "p1-again".
        h.SetRemotePromptID(" p1-again ");
        return canvasConnectorJobResult{};
      });
    }
  });
  // Its outcome does not matter; it is here because its finish sets off the hook.
  m.Start("tts", "", succeed(), "");
  // gpu-1 counts as unfinished while it awaits recovery, so this cannot return between the small
  // job's end and the end of the resumed one.
  ASSERT_TRUE(m.WaitIdle(CancelToken::WithTimeout(std::stop_token(), 30s), ""));
  EXPECT_GE(hookRuns.load(), 1);
  EXPECT_EQ(f.StateOf("gpu-1"), "succeeded");
  EXPECT_EQ(f.Saved()["metadata"]["gpu-1"]["remotePromptId"], "p1-again");
  EXPECT_FALSE(m.Resume("gpu-1", "compute-gpu", succeed()));  // finished

  // A file that is not JSON stops the construction.
  ConnectorJobsFixture broken;
  WriteFileOrDie(broken.root + "/state.json", "{not json");
  auto made = newCanvasConnectorJobManager(broken.root, nullptr);
  // Construction fails here instead of starting empty. The error keeps the parser's error as its
  // cause.
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("读取 Connector 任务状态失败: ")) << made.error().message();
  EXPECT_NE(made.error().cause(), nullptr);
}

// Such a job has neither a body nor a worker that could end it, so Cancel has to finish it by
// itself.
TEST(ConnectorJobs, CancelOfAJobAwaitingRecovery) {
  ConnectorJobsFixture f;
  json jobs = {{"gpu-1", fileJob("gpu-1", "compute", "running", "2026-01-01T00:00:02Z")}};
  json metadata = {{"gpu-1", {{"providerInstanceId", "g"}, {"remotePromptId", "p"}, {"projectRoot", "/r"}}}};
  WriteFileOrDie(f.root + "/state.json", json{{"jobs", jobs}, {"metadata", metadata}}.dump());
  auto& m = f.Make();
  EXPECT_TRUE(m.Cancel("compute", "c", "gpu-1"));
  EXPECT_EQ(m.Get("compute", "", "gpu-1")->State, "canceled");
  // The token has no deadline, so this call would hang if the canceled job still counted as
  // awaiting recovery.
  EXPECT_TRUE(m.WaitIdle(CancelToken(), ""));
}

// Loads more finished jobs than are kept and checks which go, then checks the order and the
// filters of List.
TEST(ConnectorJobs, ListOrderAndPruning) {
  ConnectorJobsFixture f;
  json jobs = json::object();
  // 199 ordinary finished jobs from 00:01:00 on, then two within one second whose texts sort
  // the wrong way round, and a junk time that is older than every real one.
  for (int i = 0; i < 199; ++i) {
    std::string id = fmt::format("job-{:03d}", i);
    // Sixty jobs to a minute, starting at minute 1: i = 125 gives 1 + 2 = 3 and 5, that is
    // 00:03:05, and the last, i = 198, gives 00:04:18.
    jobs[id] = fileJob(id, "cloudmodels", "succeeded", fmt::format("2026-01-01T00:{:02d}:{:02d}Z", 1 + i / 60, i % 60));
  }
  jobs["late-5"] = fileJob("late-5", "cloudmodels", "succeeded", "2026-01-01T00:00:05.5Z");
  // As text this sorts before late-5, because '1' comes before 'Z', though .51 is the later
  // instant.
  jobs["late-51"] = fileJob("late-51", "cloudmodels", "succeeded", "2026-01-01T00:00:05.51Z");
  // Joined naively, this ID would turn cloud-responses/<ID>.bin into escape.bin in the root
  // folder, the file written below to catch that.
  jobs["../escape"] = fileJob("../escape", "cloudmodels", "failed", "not a time");
  jobs["source"] = fileJob("source", "cloudmodels", "succeeded", "2026-01-01T00:00:01Z");
  jobs["saver"] = fileJob("saver", "compute", "running", "2026-01-01T00:59:00Z");
  // The provider, prompt ID and project root keep "saver" recoverable, hence unfinished, and
  // cloudSourceJobId ties "source" to it.
  json metadata = {{"saver", {{"providerInstanceId", "g"}, {"remotePromptId", "p"}, {"projectRoot", "/r"},
                              {"cloudSourceJobId", "source"}}}};
  WriteFileOrDie(f.root + "/state.json", json{{"jobs", jobs}, {"metadata", metadata}}.dump());
  WriteFileOrDie(f.root + "/cloud-responses/late-5.bin", "x");
  WriteFileOrDie(f.root + "/cloud-responses/late-51.bin", "x");
  WriteFileOrDie(f.root + "/escape.bin", "outside");
  // 204 jobs: the four oldest unprotected ones go ("../escape", "late-5", "late-51",
  // "job-000"); "source", older still, is protected by the unfinished "saver".
  auto& m = f.Make();
  EXPECT_FALSE(f.Find("../escape"));
  EXPECT_FALSE(f.Find("late-5"));
  EXPECT_FALSE(f.Find("late-51"));
  EXPECT_FALSE(f.Find("job-000"));
  EXPECT_TRUE(f.Find("job-001"));
  EXPECT_TRUE(f.Find("source"));
  EXPECT_TRUE(f.Find("saver"));
  // The stored response body goes together with its pruned job.
  EXPECT_FALSE(std::filesystem::exists(f.root + "/cloud-responses/late-5.bin"));
  EXPECT_TRUE(std::filesystem::exists(f.root + "/escape.bin"));  // never a path outside
  // Pruning happens while loading, and the file is brought to the same 200 as memory.
  EXPECT_EQ(m.Counters().jobsHeld, 200u);
  EXPECT_EQ(f.Saved()["jobs"].size(), 200u);

  // Newest first, by instant: .51 before .5 (the text order would say otherwise).
  ConnectorJobsFixture g;
  json two = {{"a", fileJob("a", "tts", "succeeded", "2026-01-01T00:00:05.5Z")},
              {"b", fileJob("b", "tts", "succeeded", "2026-01-01T00:00:05.51Z")},
              {"c", fileJob("c", "tts", "succeeded", "garbage")},
              {"d", fileJob("d", "TTS", "succeeded", "2026-01-01T00:00:04Z")}};
  two["d"]["canvasId"] = "other";
  WriteFileOrDie(g.root + "/state.json", json{{"jobs", two}}.dump());
  auto& n = g.Make();
  std::vector<std::string> ids;
  for (const auto& j : n.List("tts", "", 0)) ids.push_back(j.ID);
  // .51, then .5, then 04, and last the unreadable time, which counts as oldest. "d" is found
  // although the file spells its connector "TTS".
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_EQ(n.List("tts", "", 2).size(), 2u);
  // The canvas filter is trimmed, and a negative limit does not cut the list, just as 0 does not.
  EXPECT_EQ(n.List("tts", " other ", -1).size(), 1u);
  EXPECT_EQ(n.List("compute", "", 0).size(), 0u);
}

// Works the memory estimate out by hand, then compares a cloned job with its source.
TEST(ConnectorJobs, RetainedBytesAndCopies) {
  CanvasConnectorJob job;
  job.ID = "connector-job-1";  // 15
  job.ConnectorID = "tts";     // 3
  job.Stage = "done";          // 4
  // A fixed 256 plus the text lengths 15 + 3 + 4 = 22, so 278.
  EXPECT_EQ(canvasConnectorJobRetainedBytes(job), 256 + 22);
  job.Outputs.push_back({"a/b.wav", "audio", "audio/wav", 1, "ff", 0, 0});
  job.Error = CanvasConnectorJobError{"E", "msg"};
  // The output adds 96 and its texts, 7 + 5 + 9 + 2; the error adds 32 and its texts, 1 + 3. That
  // makes 278 + 119 + 36 = 433.
  EXPECT_EQ(canvasConnectorJobRetainedBytes(job), 256 + 22 + 96 + 7 + 5 + 9 + 2 + 32 + 1 + 3);
  CanvasCloudHTTPResponse r;
  r.ContentType = "application/json";
  r.Headers = {{"X", "yy"}};
  r.Body = json{{"k", "vv"}, {"n", json::array({1, 2})}};
  // object 48 + ("k" 1 + "vv" 18 + 48) + ("n" 1 + array (24 + 32 + 16 + 16) + 48)
  EXPECT_EQ(canvasConnectorBodyRetainedBytes(r.Body), 48 + 67 + 1 + 88 + 48);
  // An absent body costs nothing, not even the fixed part of an empty one.
  EXPECT_EQ(canvasConnectorBodyRetainedBytes(std::nullopt), 0);
  job.Response = r;
  auto copy = cloneCanvasConnectorJob(job);
  EXPECT_EQ(copy.Response->Body, r.Body);
  // Comparing the JSON forms covers each field that is written out, so a forgotten one shows
  // without being named here.
  EXPECT_EQ(canvasConnectorJobToJSON(copy), canvasConnectorJobToJSON(job));
}

}  // namespace
}  // namespace quarnel::connectors
