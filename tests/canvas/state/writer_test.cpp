// The ordered state writer and the persistence that every change goes through.
#include <future>
#include <latch>

#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;
using namespace std::chrono_literals;

// A write function whose writes wait at a gate; records the revision order it saw.
struct GatedWrites {
  // Guards the three fields below; the condition variable serves both directions, for a write
  // waiting at the gate and for a test waiting for a write to begin.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counted before the gate, while the order is recorded behind it, so a blocked write shows up in
  // the first and not yet in the second.
  int started = 0;
  std::vector<int> order;

  // The returned function keeps a pointer to this object, so the gate must outlive the writer. The
  // tests declare it first, which destroys it last.
  canvasStateWriteFunc func() {
    return [this](const std::string&, const ordered_json& payload, const JSONTexts&) -> Status {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // Waiting gives the mutex back; without that, release() and waitStarted() could not get in
      // and the write would stay blocked.
      cv.wait(lock, [&] { return open; });
      order.push_back(payload.value("n", 0));
      return Ok();
    };
  }
  // The gate stays open from here on, so later writes pass straight through.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false after 30 seconds, so a write that does not begin fails the test instead of
  // hanging it.
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return started >= n; });
  }
};

// One request with a single write. The path is ignored by the gate; the number in the payload is
// what ends up in the recorded order.
std::vector<canvasStateWrite> writeNumbered(int n) { return {{"unused", ordered_json{{"n", n}}, {}}}; }

// The 18 requests are one in the running write, sixteen in the queue and one that finds no place.
TEST(CanvasStateWriter, QueueHoldsSixteenBehindTheRunningWriteAndKeepsRevisionOrder) {
  GatedWrites gate;
  canvasStateWriter writer(gate.func());
  std::vector<std::shared_ptr<canvasStateWriteRequest>> requests;
  for (int i = 1; i <= 18; ++i) {
    auto r = writer.prepare(writeNumbered(i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->revision, static_cast<uint64_t>(i));
    requests.push_back(*r);
  }
  writer.enqueue(requests[0]);
  // Without this wait the first request might still take up a place in the queue, and the loop
  // below would block on request 17.
  ASSERT_TRUE(gate.waitStarted(1)) << "the worker took the first request and is blocked in it";
  // Requests 2 to 17 fill the queue without waiting.
  for (int i = 1; i <= 16; ++i) writer.enqueue(requests[i]);

  std::atomic<bool> eighteenthIn{false};
  // The call is expected to block, so it needs a thread of its own.
  std::thread late([&] {
    writer.enqueue(requests[17]);
    eighteenthIn = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(eighteenthIn.load()) << "the 18th request waits for a free place";

  // Must come before the join: the late thread gets its place when the worker moves on, which it
  // cannot do with the gate shut.
  gate.release();
  late.join();
  EXPECT_TRUE(eighteenthIn.load());
  // Waiting for the results also means that the worker is done with the order, which is read below
  // without the mutex.
  for (auto& r : requests) EXPECT_TRUE(r->result.get().has_value());
  std::vector<int> expected;
  for (int i = 1; i <= 18; ++i) expected.push_back(i);
  EXPECT_EQ(gate.order, expected);
}

TEST(CanvasStateWriter, LaterRevisionWaitsForEarlierAndCloseAdmitsPreparedRequests) {
  GatedWrites gate;
  // Set without the mutex, since no writer thread exists yet. This test is about admission, so the
  // writes themselves need not block.
  gate.open = true;
  canvasStateWriter writer(gate.func());
  auto first = writer.prepare(writeNumbered(1));
  auto second = writer.prepare(writeNumbered(2));
  ASSERT_TRUE(first && second);

  std::thread early([&] { writer.enqueue(*second); });  // must wait for revision 1
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_TRUE(gate.order.empty()) << "revision 2 is not admitted before revision 1";
  }
  // Prepared before the close but enqueued after it has begun, so the close has a promise to keep.
  auto third = writer.prepare(writeNumbered(3));
  ASSERT_TRUE(third.has_value());

  // Close waits until every prepared request is in the queue.
  auto closing = std::async(std::launch::async, [&] { writer.close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(writer.prepare(writeNumbered(4)).has_value()) << "closed for new requests";
  // Admitting revision 1 lets the waiting revision 2 in, hence the join before revision 3. After
  // that nothing prepared is missing and the close can return.
  writer.enqueue(*first);
  early.join();
  writer.enqueue(*third);
  closing.get();
  // Read right after the close returned, so closing also waits for the admitted writes to be made,
  // not just queued.
  EXPECT_EQ(gate.order, (std::vector<int>{1, 2, 3}));

  auto refused = writer.prepare(writeNumbered(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Canvas 状态写入器已关闭");
  writer.close();  // a second close returns at once
}

TEST(CanvasStateWriter, WritesOfOneRequestStopAtTheFirstFailure) {
  std::vector<std::string> written;
  canvasStateWriter writer([&](const std::string& path, const ordered_json&, const JSONTexts&) -> Status {
    // The middle of three writes fails. The first stays written, with no rollback, and the third
    // is not attempted.
    if (path == "b") return Fail("disk full");
    written.push_back(path);
    return Ok();
  });
  auto r = writer.prepare({{"a", ordered_json::object()}, {"b", ordered_json::object()}, {"c", ordered_json::object()}});
  ASSERT_TRUE(r.has_value());
  writer.enqueue(*r);
  Status st = (*r)->result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(written, std::vector<std::string>{"a"});
}

class StateWriterServiceTest : public PersistenceTest {};

// Both rounds keep one write of the project blocked while a second call comes in, with new content
// or with the same.
TEST_F(StateWriterServiceTest, ASecondPersistWhileTheFirstIsBlockedEndsWithTheSecondContent) {
  for (bool sameContent : {false, true}) {
    SCOPED_TRACE(sameContent ? "same content again" : "changed content");
    TempDir fresh;
    probe.reset();
    CanvasServiceOptions options;
    options.clock = &clock;
    options.writeStateFile = probe.func();
    auto made = NewCanvasService(fresh.Sub("b"), nullptr, std::move(options));
    ASSERT_TRUE(made.has_value());
    auto& s = **made;
    const std::string file = fresh.Sub("b/canvas/project_state/p1.json");

    CanvasProject first = project("p1", "first");
    ASSERT_TRUE(PersistenceTestPeer::persist(s, {first}, false).has_value());
    ASSERT_EQ(probe.count("p1.json"), 1);

    CanvasProject changed = project("p1", "second");
    probe.closeGate();
    auto a = std::async(std::launch::async, [&] { return PersistenceTestPeer::persist(s, {changed}, false); });
    // The count includes the write of the first version, so 2 means that the changed one has
    // reached the gate.
    ASSERT_TRUE(probe.waitStarted(2));
    EXPECT_TRUE(PersistenceTestPeer::inFlight(s, "p1"));
    CanvasProject again = sameContent ? changed : project("p1", "third");
    auto b = std::async(std::launch::async, [&] { return PersistenceTestPeer::persist(s, {again}, false); });
    // The second call gets mu_ (the first released it) and queues behind the first.
    ASSERT_TRUE(eventually([&] { return PersistenceTestPeer::revisionOf(s, "p1") == 3; }));
    probe.openGate();
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    // The blocked write could still fail, so equal content is no proof that it is on disk;
    // skipping the second call could leave the old version there.
    EXPECT_EQ(probe.count("p1.json"), 3) << "a write in flight turns the equality shortcut off";
    EXPECT_EQ(readJSON(file)["project"]["name"], again.name);
    EXPECT_FALSE(PersistenceTestPeer::inFlight(s, "p1"));
  }
}

TEST_F(StateWriterServiceTest, ConcurrentPersistsLeaveTheStateOfTheLastLockHolder) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  constexpr int kTasks = 8;
  std::mutex orderMu;
  std::vector<std::string> lockOrder;
  // Lets the eight threads go at the same moment, so that they really compete for the lock.
  std::latch start(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      CanvasProject p = project("shared", "task-" + std::to_string(i));
      Status st = PersistenceTestPeer::storeWith(*s, p, [&] {
        // The callback notes the order in which the calls held the lock; the last name noted is
        // the one that must remain.
        std::lock_guard lock(orderMu);
        lockOrder.push_back(p.name);
      });
      EXPECT_TRUE(st.has_value());
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_EQ(lockOrder.size(), static_cast<size_t>(kTasks));
  // The project file, the recent list and the project in memory must agree on the same winner,
  // whatever the order of the threads was.
  EXPECT_EQ(readJSON(projectFile("shared"))["project"]["name"], lockOrder.back());
  EXPECT_EQ(readJSON(statePath())["recentProjects"][0]["name"], lockOrder.back());
  auto cached = PersistenceTestPeer::load(*s, "shared");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->name, lockOrder.back());
}

TEST_F(StateWriterServiceTest, UnchangedProjectWritesNothingAndKeepsTheLock) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  CanvasProject p = project("p1");
  ASSERT_TRUE(PersistenceTestPeer::persist(*s, {p}, false).has_value());
  // Drops the count of the first write, so that zero below speaks for the second call alone.
  probe.reset();
  bool held = false;
  ASSERT_TRUE(PersistenceTestPeer::persistCheckingHeld(*s, {p}, false, held).has_value());
  EXPECT_EQ(probe.started(), 0);
  EXPECT_TRUE(held) << "nothing to write: mu_ is never released";

  // With the global file the project is still skipped, state.json is written.
  ASSERT_TRUE(PersistenceTestPeer::persistCheckingHeld(*s, {p}, true, held).has_value());
  EXPECT_EQ(probe.count("p1.json"), 0);
  EXPECT_EQ(probe.count("state.json"), 1);
  EXPECT_TRUE(held) << "mu_ is held again on return";
}

TEST_F(StateWriterServiceTest, AFailedWriteIsWrittenAgainByTheNextPersistence) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  CanvasProject p = project("p1");
  probe.failFile("p1.json", true);
  Status failed = PersistenceTestPeer::persist(*s, {p}, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "disk full");
  // The snapshot is what lets a later call skip an equal project. If it stayed after a failed
  // write, the retry below would be skipped and the content lost.
  EXPECT_FALSE(PersistenceTestPeer::hasSnapshot(*s, "p1"));
  // Project files come before the global file in a request, so the state file does not get ahead
  // of a project that was not stored.
  EXPECT_EQ(probe.count("state.json"), 0) << "the writes after the failed one are not made";

  probe.failFile("p1.json", false);
  ASSERT_TRUE(PersistenceTestPeer::persist(*s, {p}, false).has_value());
  // The count is 1 and not 2, so the probe leaves the failed attempt out.
  EXPECT_EQ(probe.count("p1.json"), 1) << "written again with no change";
  ASSERT_TRUE(PersistenceTestPeer::persist(*s, {p}, false).has_value());
  EXPECT_EQ(probe.count("p1.json"), 1) << "and then skipped again";
}

TEST_F(StateWriterServiceTest, StateFilesArePrivateAndNeverHoldProjectsOrTunnelSecrets) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  PersistenceTestPeer::editConfig(*s, [](mcp::CanvasMCPConfig& c) {
    c.CloudflareRunCommand = "cloudflared tunnel run --token eyJhIjoiU0VDUkVUIn0secret";
    c.CloudflareTunnelToken = "eyJhIjoiU0VDUkVUIn0secret";
  });
  // An image project with inline image data in three places and a file listing; the checks at the
  // end look for these in the stored file.
  CanvasProject image = project("img1");
  image.kind = "image";
  image.projectType = "image";
  image.workspace.pm.img = "data:image/png;base64,AAAA";
  image.workspace.pm.processedImg = "data:image/png;base64,BBBB";
  image.workspace.pm.versions.push_back({"v1", "generated", "原图", "generated/a.png", "data:image/png;base64,CCCC",
                                         "image/png", "", "2026-01-01T00:00:00Z", true});
  image.workspace.entries.push_back({"a.png", "a.png", "file", "", 1, "", false});
  ASSERT_TRUE(PersistenceTestPeer::store(*s, image).has_value());

  // One store call writes both files, and both must be readable by their owner alone.
  for (const auto& file : {statePath(), projectFile("img1")}) {
    EXPECT_EQ(modeOf(file), 0600u) << file;
  }
  const std::string stateText = ReadFileOrEmpty(statePath());
  const json state = readJSON(statePath());
  EXPECT_EQ(state["schemaVersion"], 2);
  EXPECT_FALSE(state.contains("projects"));
  EXPECT_FALSE(state["config"].contains("cloudflareRunCommand"));
  EXPECT_FALSE(state["config"].contains("cloudflareTunnelToken"));
  EXPECT_EQ(stateText.find("SECRET"), std::string::npos);
  EXPECT_EQ(s->mcpConfig().CloudflareTunnelToken, "eyJhIjoiU0VDUkVUIn0secret") << "memory keeps it";

  const json stored = readJSON(projectFile("img1"));
  EXPECT_EQ(stored["schemaVersion"], 2);
  EXPECT_FALSE(stored["project"]["workspace"].contains("entries"));
  EXPECT_FALSE(stored["project"]["workspace"]["pm"].contains("img"));
  EXPECT_FALSE(stored["project"]["workspace"]["pm"].contains("processedImg"));
  // The version entry itself stays in the list; just its inline data is left out.
  EXPECT_FALSE(stored["project"]["workspace"]["pm"]["versions"][0].contains("dataUrl"));
}

TEST_F(StateWriterServiceTest, AfterCloseEveryPersistenceWithSomethingToWriteFails) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  CanvasProject p = project("p1");
  // Leaves the project stored and unchanged, which the case with nothing to write depends on.
  ASSERT_TRUE(PersistenceTestPeer::persist(*s, {p}, false).has_value());
  ASSERT_TRUE(s->Close().has_value());

  struct Case {
    const char* name;
    std::vector<CanvasProject> projects;
    bool global;
    bool fails;
  };
  // A call with an unchanged project succeeds even now, because it does not get as far as the
  // closed writer.
  const Case cases[] = {
      {"changed project", {project("p1", "changed")}, false, true},
      {"global file", {}, true, true},
      {"nothing to write", {p}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = PersistenceTestPeer::persist(*s, c.projects, c.global);
    EXPECT_EQ(st.has_value(), !c.fails);
    if (!st) {
      EXPECT_EQ(st.error().text(), "Canvas 状态写入器已关闭");
    }
  }
  // The refusal also reaches a public operation that has to save its change.
  EXPECT_FALSE(s->callRecord().ClearLogs().has_value());
}

TEST_F(StateWriterServiceTest, ProjectIdsThatCannotNameAFileAreRefusedBeforeAnyWrite) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  for (const std::string id : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(id);
    // The good project stands first in the list. As no write was even started, the ids must be
    // checked before the first file is touched.
    Status st = PersistenceTestPeer::persist(*s, {project("ok"), project(id)}, true);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("无效的 Canvas ID"), std::string::npos);
  }
  EXPECT_EQ(probe.started(), 0);
  // This is where "../escape" would lead from the folder of project files.
  EXPECT_FALSE(exists(root() + "/escape.json"));
}

}  // namespace
}  // namespace quarnel::canvas
