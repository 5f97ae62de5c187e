// The project cache with its eviction rules, lookups and per-project locks.
#include <future>

#include "canvas/persistence_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace persistence_testing;
using namespace std::chrono_literals;

// Fixture for the cache tests. The inherited make() gives a service over the fixture's directory,
// and the probe can hold or fail that service's state file writes.
class ProjectCacheTest : public PersistenceTest {
 protected:
  // Writes state files p1 ... pN.
  void writeStates(int n) {
    // Ids start at 1, so writeStates(9) gives p1 to p9, one more project than the cache normally
    // holds.
    for (int i = 1; i <= n; ++i) {
      const std::string id = "p" + std::to_string(i);
      WriteFileOrDie(projectFile(id), json{{"schemaVersion", 2}, {"project", project(id)}}.dump());
    }
  }
  // Looks through the list of cached ids instead of calling load, because a load would bring a
  // missing project in and could push another one out.
  static bool cached(CanvasService& s, const std::string& id) {
    for (const auto& c : PersistenceTestPeer::cachedIDs(s)) {
      if (c == id) return true;
    }
    return false;
  }
};

// Eight loads fill the cache and the ninth puts it one over the limit. The victim is p1 when p1 is
// free and p2, the next oldest, when p1 is busy.
TEST_F(ProjectCacheTest, ANinthProjectEvictsTheLeastRecentlyUsedOneThatIsNotBusy) {
  // p1 is the least recently used; each case makes it busy in one way (or not at all).
  struct Case {
    const char* name;
    std::function<void(CanvasService&)> makeBusy;
    std::function<void(CanvasService&)> release;
    const char* evicted;
  };
  // Declared before the cases because two lambdas capture it by reference: makeBusy takes the
  // lock, it stays held while p9 loads, and release gives it back.
  std::unique_ptr<canvasProjectLock> held;
  const Case cases[] = {
      {"none", [](CanvasService&) {}, [](CanvasService&) {}, "p1"},
      {"current", [](CanvasService& s) { PersistenceTestPeer::setCurrent(s, "p1"); },
       [](CanvasService& s) { PersistenceTestPeer::setCurrent(s, ""); }, "p2"},
      {"MCP call", [](CanvasService& s) { PersistenceTestPeer::setMCPActive(s, "p1", 1); },
       [](CanvasService& s) { PersistenceTestPeer::setMCPActive(s, "p1", 0); }, "p2"},
      {"project lock",
       [&](CanvasService& s) {
         held = std::make_unique<canvasProjectLock>(s, "p1");
         held->Lock();
       },
       [&](CanvasService&) { ASSERT_TRUE(held->Unlock().has_value()); }, "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and service, so neither cached projects nor busy marks
    // carry over from the case before.
    TempDir fresh;
    CanvasServiceOptions options;
    options.clock = &clock;
    auto made = NewCanvasService(fresh.Sub("b"), nullptr, std::move(options));
    ASSERT_TRUE(made.has_value());
    CanvasService& t = **made;
    for (int i = 1; i <= 9; ++i) {
      const std::string id = "p" + std::to_string(i);
      WriteFileOrDie(fresh.Sub("b/canvas/project_state/" + id + ".json"),
                     json{{"schemaVersion", 2}, {"project", project(id)}}.dump());
    }
    // The load order sets the age: p1 becomes the oldest and p8 the newest.
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(PersistenceTestPeer::load(t, "p" + std::to_string(i)).has_value());
    // This has to come between the eighth and the ninth load, because the ninth load is the one
    // that picks a victim.
    c.makeBusy(t);
    ASSERT_TRUE(PersistenceTestPeer::load(t, "p9").has_value());
    EXPECT_EQ(PersistenceTestPeer::cachedIDs(t).size(), 8u);
    EXPECT_FALSE(cached(t, c.evicted));
    // In the busy cases p1 must still be there. The victim's name is a char pointer, so it is
    // wrapped in a string to compare contents and not addresses.
    EXPECT_TRUE(cached(t, "p1") || std::string(c.evicted) == "p1");
    c.release(t);
  }
}

// Covers the two ends of the rule: one free project among nine is dropped even if it was just
// loaded, and with no free project the cache grows to nine.
TEST_F(ProjectCacheTest, AProjectWithAWriteInFlightStaysAndAllBusyKeepsNine) {
  writeStates(9);
  auto s = make();
  ASSERT_NE(s, nullptr);
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(PersistenceTestPeer::load(*s, "p" + std::to_string(i)).has_value());

  // p1 changes and its write is held at the gate.
  probe.closeGate();
  // The store runs on its own thread because it does not return while the gate holds its write;
  // called directly, it would block the test before openGate.
  auto writing = std::async(std::launch::async, [&] { return PersistenceTestPeer::store(*s, project("p1", "new")); });
  // Without this wait the checks below could run before the write of p1 has begun, and p1 would
  // not yet count as in flight.
  ASSERT_TRUE(probe.waitStarted(1));
  ASSERT_TRUE(PersistenceTestPeer::inFlight(*s, "p1"));
  // Every other cached project is busy with an MCP call.
  for (int i = 2; i <= 8; ++i) PersistenceTestPeer::setMCPActive(*s, "p" + std::to_string(i), 1);
  // p1 is being written and p2 to p8 are in calls, so p9 is trimmed straight away. The load still
  // succeeds and returns the project.
  ASSERT_TRUE(PersistenceTestPeer::load(*s, "p9").has_value());
  EXPECT_EQ(PersistenceTestPeer::cachedIDs(*s).size(), 8u) << "p9 itself is the only free one";
  EXPECT_FALSE(cached(*s, "p9"));
  // The mark goes by id, so it can be set while p9 is out of the cache and protects it as soon as
  // the next load brings it in.
  PersistenceTestPeer::setMCPActive(*s, "p9", 1);
  ASSERT_TRUE(PersistenceTestPeer::load(*s, "p9").has_value());
  EXPECT_EQ(PersistenceTestPeer::cachedIDs(*s).size(), 9u) << "all nine busy: the cache stays above the limit";

  probe.openGate();
  ASSERT_TRUE(writing.get().has_value());
  // The write finished and the persistence trimmed: p1 was the only one free.
  EXPECT_EQ(PersistenceTestPeer::cachedIDs(*s).size(), 8u);
  EXPECT_FALSE(cached(*s, "p1"));
  auto reloaded = PersistenceTestPeer::load(*s, "p1");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->name, "new") << "read again from its state file";
}

TEST_F(ProjectCacheTest, AChangeThatFailedToPersistIsNotEvictedUntilAWriteSucceeds) {
  writeStates(9);
  auto s = make();
  ASSERT_NE(s, nullptr);
  probe.failFile("p1.json", true);
  // The store reports the failure, yet the changed project stays in the cache, where it is now
  // newer than its file.
  ASSERT_FALSE(PersistenceTestPeer::store(*s, project("p1", "unsaved")).has_value());
  // With p1 this makes nine projects. p1 is the oldest but unsaved, so p2 goes in its place.
  for (int i = 2; i <= 9; ++i) ASSERT_TRUE(PersistenceTestPeer::load(*s, "p" + std::to_string(i)).has_value());
  EXPECT_TRUE(cached(*s, "p1")) << "the only copy of the change is kept";
  EXPECT_FALSE(cached(*s, "p2"));
  EXPECT_EQ(PersistenceTestPeer::load(*s, "p1")->name, "unsaved");

  probe.failFile("p1.json", false);
  auto kept = PersistenceTestPeer::load(*s, "p1");
  ASSERT_TRUE(kept.has_value());
  // Writes the cached value again, this time with success, which lifts the protection from p1.
  ASSERT_TRUE(PersistenceTestPeer::persist(*s, {*kept}, false).has_value());
  // Eight loads of other ids make p1 the oldest of nine again, although it was read just before,
  // so the last load pushes it out.
  for (int i = 2; i <= 9; ++i) ASSERT_TRUE(PersistenceTestPeer::load(*s, "p" + std::to_string(i)).has_value());
  EXPECT_FALSE(cached(*s, "p1")) << "once written it may leave";
  EXPECT_EQ(readJSON(projectFile("p1"))["project"]["name"], "unsaved");
}

// load names the precise cause of a failure, while byID turns the same failures into one "not
// found" message with the trimmed id.
TEST_F(ProjectCacheTest, LookupsAndTheirFailures) {
  // The file is named after one id and holds another, so loading it under the file name is
  // refused.
  WriteFileOrDie(projectFile("copied"), json{{"schemaVersion", 2}, {"project", project("original")}}.dump());
  WriteFileOrDie(projectFile("noid"), R"({"schemaVersion":2,"project":{"id":"  ","name":"x"}})");
  WriteFileOrDie(projectFile("broken"), "{");
  WriteFileOrDie(projectFile("moved"),
                 json{{"schemaVersion", 2}, {"project", {{"id", "moved"}, {"managedRootPath", " /srv/moved "}}}}.dump());
  auto s = make();
  ASSERT_NE(s, nullptr);
  // Puts "original" in the cache under another name than the one inside copied.json, which shows
  // later whether the refused load overwrote it.
  ASSERT_TRUE(PersistenceTestPeer::store(*s, project("original", "kept")).has_value());

  struct Case {
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"copied", "未找到画布项目: copied"},
      {"noid", "未找到画布项目: noid"},
      {"broken", "未找到画布项目: broken"},
      {" nope ", "未找到画布项目: nope"},
      {"../x", "未找到画布项目: ../x"},
      // A huge id is quoted with its first 256 characters only.
      {std::string(100000, 'h'), "未找到画布项目: " + std::string(256, 'h') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    auto p = PersistenceTestPeer::byID(*s, c.id);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.message);
  }
  auto copied = PersistenceTestPeer::load(*s, "copied");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().text(), "画布项目状态无效: copied");
  EXPECT_EQ(PersistenceTestPeer::load(*s, "original")->name, "kept") << "the cached project is not replaced";
  auto noid = PersistenceTestPeer::load(*s, "noid");
  ASSERT_FALSE(noid.has_value());
  EXPECT_EQ(noid.error().text(), "Canvas 项目状态缺少 ID: noid");
  auto blank = PersistenceTestPeer::load(*s, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().IsNotExist());

  // A blank id asks byID for the current project, which is an error until one has been set.
  auto none = PersistenceTestPeer::byID(*s, " ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "当前没有打开的画布");
  PersistenceTestPeer::setCurrent(*s, "original");
  EXPECT_EQ(PersistenceTestPeer::byID(*s, "")->name, "kept");
  EXPECT_EQ(PersistenceTestPeer::current(*s)->name, "kept");

  // Loading records the directory override; leaving the cache drops it.
  ASSERT_TRUE(PersistenceTestPeer::load(*s, "moved").has_value());
  s->directories().setProjectDirectoryOverride("moved", "/override");  // what a migration would record
  EXPECT_EQ(s->directories().projectDir("moved").value_or(""), "/override");
  writeStates(9);
  // "original" is current and stays. Together with "moved" and p1 to p6 that makes eight, so
  // loading p7 drops "moved" and its override.
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(PersistenceTestPeer::load(*s, "p" + std::to_string(i)).has_value());
  EXPECT_FALSE(cached(*s, "moved"));
  EXPECT_EQ(s->directories().projectDir("moved").value_or(""), "/srv/moved") << "read again from its state file";
}

TEST_F(ProjectCacheTest, ProjectLocksSerialiseOneKeyAndVanishAfterUse) {
  auto s = make();
  ASSERT_NE(s, nullptr);
  canvasProjectLock a(*s, "k1");
  a.Lock();
  EXPECT_TRUE(s->projectLockActive("k1"));

  // Another key does not wait.
  canvasProjectLock other(*s, "k2");
  other.Lock();
  ASSERT_TRUE(other.Unlock().has_value());
  EXPECT_FALSE(s->projectLockActive("k2"));

  // The same key waits for the holder.
  std::atomic<bool> secondHeld{false};
  std::thread second([&] {
    canvasProjectLock b(*s, "k1");
    b.Lock();
    secondHeld = true;
    EXPECT_TRUE(b.Unlock().has_value());
  });
  // Gives the second thread time to reach its Lock call. A thread that starts late cannot fail the
  // check below, since the flag then is still false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondHeld.load());
  ASSERT_TRUE(a.Unlock().has_value());
  second.join();
  EXPECT_TRUE(secondHeld.load());
  EXPECT_FALSE(s->projectLockActive("k1")) << "no entry once nobody holds or awaits it";

  // A second Unlock on the same value returns an error status and leaves the lock table alone.
  Status again = a.Unlock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "unlock of unlocked canvas project lock");

  {
    canvasProjectLock scoped(*s, kCanvasHomeRootLockKey);
    scoped.Lock();
    EXPECT_TRUE(s->projectLockActive(kCanvasHomeRootLockKey));
  }
  EXPECT_FALSE(s->projectLockActive(kCanvasHomeRootLockKey)) << "released when the value goes";
}

}  // namespace
}  // namespace quarnel::canvas
