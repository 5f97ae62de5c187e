// The tool-call log and its debounced persister.
#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;
using namespace std::chrono_literals;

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
  Status closed = (*t)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().text().find("disk full"), std::string::npos) << closed.error().text();
}

TEST_F(LogPersisterTest, TheLogKeepsTheNewest200AndAnnouncesEachEntry) {
  RecordingSink sink;
  auto s = make(&sink);
  ASSERT_NE(s, nullptr);
  for (int i = 1; i <= 201; ++i) PersistenceTestPeer::appendLog(*s, toolCallLogEntry(i));
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 200u);

  struct Case {
    int limit;
    size_t size;
    const char* first;
  };
  const Case cases[] = {{0, 200, "canvas-log-201"}, {-4, 200, "canvas-log-201"}, {5, 5, "canvas-log-201"},
                        {500, 200, "canvas-log-201"}, {200, 200, "canvas-log-201"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto logs = s->ListLogs(c.limit);
    ASSERT_TRUE(logs.has_value());
    ASSERT_EQ(logs->size(), c.size);
    EXPECT_EQ(logs->front().id, c.first);
  }
  EXPECT_EQ(s->ListLogs(0)->back().id, "canvas-log-2") << "the oldest went";
  EXPECT_EQ(s->ListLogs(5)->back().id, "canvas-log-197");

  auto events = sink.payloads("canvas:log-appended");
  ASSERT_EQ(events.size(), 201u);
  EXPECT_EQ(events.back(), (json{{"log", toolCallLogEntry(201)},
                                 {"canvasId", "c1"},
                                 {"time", "2026-01-01T00:00:00Z"},
                                 {"toolName", "tool201"},
                                 {"callType", "write"},
                                 {"result", "ok"}}));
}

TEST_F(LogPersisterTest, AStoredLogLongerThan200LoadsWholeAndClearingRemovesTheKey) {
  json logs = json::array();
  for (int i = 0; i < 250; ++i) logs.push_back(toolCallLogEntry(i));
  WriteFileOrDie(statePath(), json{{"schemaVersion", 2}, {"logs", logs}}.dump());
  auto s = make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 250u);
  PersistenceTestPeer::appendLog(*s, toolCallLogEntry(999));
  EXPECT_EQ(PersistenceTestPeer::logCount(*s), 200u);

  ASSERT_TRUE(s->ClearLogs().has_value());
  EXPECT_TRUE(s->ListLogs(0)->empty());
  const json state = readJSON(statePath());
  EXPECT_EQ(state["schemaVersion"], 2);
  EXPECT_FALSE(state.contains("logs"));
}

}  // namespace
}  // namespace quarnel::canvas
