// The tool-call log and its debounced persister.
#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;
using namespace std::chrono_literals;

// Everything that varies comes from n and the time is fixed, so a test can tell order from the ids
// and compare a whole event with a freshly built entry.
CanvasLogEntry toolCallLogEntry(int n) {
  CanvasLogEntry e;
  e.id = "canvas-log-" + std::to_string(n);
  e.time = "2026-01-01T00:00:00Z";
  e.toolName = "tool" + std::to_string(n);
  e.canvasId = "c1";
  e.callType = "write";
  e.result = "ok";
  return e;
}

class LogPersisterTest : public PersistenceTest {
 protected:
  // Appends, then waits until the persister took the wake and sleeps on its 2 s timer.
  void append(CanvasService& s, int n) {
    PersistenceTestPeer::appendLog(s, toolCallLogEntry(n));
    // Without this wait an Advance could run before the timer is set, and the two seconds would
    // then count from the later time.
    ASSERT_TRUE(eventually([&] { return PersistenceTestPeer::logPersisterSettled(s) && clock.Sleepers() == 1; }));
  }
  // Gives a wrongly fired timer the time to show up as a write.
  static void settle() { std::this_thread::sleep_for(50ms); }
};

TEST_F(LogPersisterTest, ABurstOfAppendsIsWrittenOnceTwoSecondsAfterTheLast) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 10; ++i) {
    append(*s, i);
    clock.Advance(100ms);  // ten entries within one second
  }
  // The tenth entry came at 900 ms and the loop left the clock at 1000 ms. This step leads to 2899
  // ms, which is 1999 ms after that entry; the extra 1 ms below reaches the deadline.
  clock.Advance(2s - 100ms - 1ms);
  settle();
  EXPECT_EQ(probe.count("state.json"), 0) << "not yet 2 s after the tenth";
  clock.Advance(1ms);
  ASSERT_TRUE(probe.waitCount("state.json", 1));
  const json state = readJSON(statePath());
  ASSERT_EQ(state["logs"].size(), 10u);
  EXPECT_EQ(state["logs"][0]["id"], "canvas-log-9") << "newest first";

  // The persister then waits without a timer.
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 0; }));
  clock.Advance(10s);
  settle();
  EXPECT_EQ(probe.count("state.json"), 1);
}

TEST_F(LogPersisterTest, SteadyAppendsWaitForAPauseOrTheStop) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  // Entries come at 0, 1, 2, 3 and 4 s, and each moves the deadline on. The loop ends at 5 s with
  // the deadline at 6 s, which the single second further down reaches.
  for (int i = 0; i < 5; ++i) {
    append(*s, i);
    clock.Advance(1s);
  }
  settle();
  EXPECT_EQ(probe.count("state.json"), 0) << "no pause of 2 s yet";
  clock.Advance(1s);
  ASSERT_TRUE(probe.waitCount("state.json", 1));

  // The stop writes once more, with or without a pending entry.
  ASSERT_TRUE(PersistenceTestPeer::stopLogPersister(*s).has_value());
  EXPECT_EQ(probe.count("state.json"), 2);
}

TEST_F(LogPersisterTest, TheStopWritesEvenWithoutAnyEntryAndItsFailureReachesClose) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(PersistenceTestPeer::stopLogPersister(*s).has_value());
  EXPECT_EQ(probe.count("state.json"), 1);
  // An empty log is left out of the file rather than stored as an empty array.
  EXPECT_FALSE(readJSON(statePath()).contains("logs"));

  // A second service in another base folder whose state.json cannot be written.
  TempDir other;
  WriteProbe broken;
  broken.failFile("state.json", true);
  CanvasServiceOptions options;
  options.clock = &clock;
  options.writeStateFile = broken.func();
  auto t = NewCanvasService(other.Sub("b"), nullptr, std::move(options));
  ASSERT_TRUE(t.has_value());
  // No entry was appended, yet Close still makes the final write, and the error of that write
  // comes back in its Status.
  Status closed = (*t)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().text().find("disk full"), std::string::npos) << closed.error().text();
}

TEST_F(LogPersisterTest, TheLogKeepsTheNewest200AndAnnouncesEachEntry) {
  RecordingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);
  // One entry more than the log holds: canvas-log-1 drops out and canvas-log-2 becomes the oldest.
  for (int i = 1; i <= 201; ++i) PersistenceTestPeer::appendLog(*s, toolCallLogEntry(i));
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 200u);

  struct Case {
    int limit;
    size_t size;
    const char* first;
  };
  // Zero and negative limits mean the whole log, and a limit above its size is cut to 200. The
  // list starts at the newest entry, so a limit of 5 gives 201 down to 197.
  const Case cases[] = {{0, 200, "canvas-log-201"}, {-4, 200, "canvas-log-201"}, {5, 5, "canvas-log-201"},
                        {500, 200, "canvas-log-201"}, {200, 200, "canvas-log-201"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto logs = s->callRecord().ListLogs(c.limit);
    ASSERT_TRUE(logs.has_value());
    ASSERT_EQ(logs->size(), c.size);
    EXPECT_EQ(logs->front().id, c.first);
  }
  EXPECT_EQ(s->callRecord().ListLogs(0)->back().id, "canvas-log-2") << "the oldest went";
  EXPECT_EQ(s->callRecord().ListLogs(5)->back().id, "canvas-log-197");

  auto events = sink.payloads("canvas:log-appended");
  // Trimming the log takes back no event: 201 were sent although 200 entries remain. They are read
  // without waiting, so each must be out when its append returns.
  ASSERT_EQ(events.size(), 201u);
  EXPECT_EQ(events.back(), (json{{"log", toolCallLogEntry(201)},
                                 {"canvasId", "c1"},
                                 {"time", "2026-01-01T00:00:00Z"},
                                 {"toolName", "tool201"},
                                 {"callType", "write"},
                                 {"result", "ok"}}));
}

// A sink that records which thread let each log event out and holds the first one until
// the test releases it.
class HoldingSink : public EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    if (name != "canvas:log-appended") return;
    std::unique_lock lock(mu_);
    const bool first = ids_.empty();
    // The id is recorded before the wait below, so waitForCount can see an event that is still
    // held. Waiting on cv_ gives up mu_, which lets the test read the lists and call release
    // meanwhile.
    ids_.push_back(payload["log"]["id"].get<std::string>());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    if (first) cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitForCount(size_t n) {
    std::unique_lock lock(mu_);
    // The limit is real time, so an event that never comes fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ids_.size() >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> ids_;
  std::vector<std::thread::id> threads_;
};

TEST_F(LogPersisterTest, ACallLetsOutTheEventsUpToItsOwnAndLeavesLaterOnesToTheEmitter) {
  // Declared before the service and so destroyed after it, since the service's emitter thread may
  // still call the sink.
  HoldingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);
  // The first call's event is held in the sink: the calls after it find an emitter at work
  // and leave theirs waiting.
  std::thread::id firstCaller;
  // This call blocks inside Emit until release, so it needs a thread of its own. firstCaller is
  // read only after the join, which makes the unguarded write fine.
  std::thread first([&] {
    firstCaller = std::this_thread::get_id();
    PersistenceTestPeer::appendLogAsACall(*s, toolCallLogEntry(1));
  });
  // Event 1 must be at the sink before the next calls start; otherwise one of them could become
  // the held one and block the test thread before it reaches release.
  ASSERT_TRUE(sink.waitForCount(1));
  for (int i = 2; i <= 5; ++i) PersistenceTestPeer::appendLogAsACall(*s, toolCallLogEntry(i));
  EXPECT_EQ(sink.ids().size(), 1u) << "later events wait for the one at the sink";
  sink.release();
  first.join();
  ASSERT_TRUE(sink.waitForCount(5));
  EXPECT_EQ(sink.ids(), (std::vector<std::string>{"canvas-log-1", "canvas-log-2", "canvas-log-3", "canvas-log-4",
                                                  "canvas-log-5"}));
  // The first call returned having let out its own event only; the emitter thread took the rest.
  const auto threads = sink.threads();
  // Index 0 is the first call's own event, so the check starts with the second.
  for (size_t i = 1; i < threads.size(); ++i) {
    EXPECT_NE(threads[i], firstCaller) << i;
    EXPECT_NE(threads[i], std::this_thread::get_id()) << i;
  }
  // With no one at the sink, a call's event is out when it returns.
  ASSERT_TRUE(eventually([&] { return PersistenceTestPeer::callRecordEmitterIdle(*s); }));
  PersistenceTestPeer::appendLogAsACall(*s, toolCallLogEntry(6));
  EXPECT_EQ(sink.ids().size(), 6u);
  EXPECT_EQ(sink.threads().back(), std::this_thread::get_id());
  ASSERT_TRUE(s->Close().has_value());
  // After Close the calls let their events out themselves.
  PersistenceTestPeer::appendLogAsACall(*s, toolCallLogEntry(7));
  EXPECT_EQ(sink.ids().back(), "canvas-log-7");
}

TEST_F(LogPersisterTest, EventsOfConcurrentCallsLeaveInTheOrderOfTheLog) {
  RecordingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);
  // 8 times 25 makes 200 entries with ids 1 to 200, just what the log holds. With more, the oldest
  // would drop out and the full comparison below would fail.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) PersistenceTestPeer::appendLogAsACall(*s, toolCallLogEntry(1 + t * kEach + i));
    });
  }
  for (auto& t : threads) t.join();
  // Joining the threads is not enough: a call may leave its event to the emitter, which can still
  // be sending.
  ASSERT_TRUE(sink.waitForCount("canvas:log-appended", kThreads * kEach));
  std::vector<std::string> emitted;
  for (const auto& p : sink.payloads("canvas:log-appended")) emitted.push_back(p["log"]["id"]);
  auto logs = s->callRecord().ListLogs(0);
  ASSERT_TRUE(logs.has_value());
  std::vector<std::string> logged;
  // The log lists the newest first while events arrive oldest first, hence the reverse walk. Which
  // thread's entry comes first is open; only the agreement of both orders counts.
  for (auto it = logs->rbegin(); it != logs->rend(); ++it) logged.push_back(it->id);
  EXPECT_EQ(emitted, logged);
}

TEST_F(LogPersisterTest, AStoredLogLongerThan200LoadsWholeAndClearingRemovesTheKey) {
  json logs = json::array();
  for (int i = 0; i < 250; ++i) logs.push_back(toolCallLogEntry(i));
  // The file has to be in place before make, because the service reads it when it is created.
  WriteFileOrDie(statePath(), json{{"schemaVersion", 2}, {"logs", logs}}.dump());
  auto s = make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 250u);
  // Loading does not trim, but the next append does: 250 plus 1 comes down to 200, so 51 old
  // entries go at once.
  PersistenceTestPeer::appendLog(*s, toolCallLogEntry(999));
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 200u);

  ASSERT_TRUE(s->callRecord().ClearLogs().has_value());
  EXPECT_TRUE(s->callRecord().ListLogs(0)->empty());
  // The clock has not moved since the append, so no timer can have caused this write: ClearLogs
  // saves the state itself before it returns.
  const json state = readJSON(statePath());
  EXPECT_EQ(state["schemaVersion"], 2);
  EXPECT_FALSE(state.contains("logs"));
}

}  // namespace
}  // namespace quarnel::canvas
