#include "app/shell/event_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, json>>;

// A dispatcher that never ticks during a test, so the queue can be inspected as it is.
std::unique_ptr<desktopUIEventDispatcher> Idle(int limit = kUIEventQueueLimit) {
  return newDesktopUIEventDispatcherWithOptions(nullptr, 1h, limit);
}

// Collects delivered events; a delivery of the event named "gate" blocks until Open, so
// tests can queue several events "within one tick".
class Collector {
 public:
  EventDeliverFn Fn() {
    return [this](const std::string& name, const json& payload) {
      std::unique_lock lk(mu_);
      if (name == "gate") {
        gate_entered_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return gate_open_; });
      }
      got_.emplace_back(name, payload);
      times_.push_back(std::chrono::steady_clock::now());
      cv_.notify_all();
    };
  }
  void WaitGateEntered() {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [this] { return gate_entered_; }));
  }
  void Open() {
    std::lock_guard lk(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Waits until n events have been delivered (or a generous limit passes).
  Events WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  Events Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
  Events got_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

std::vector<std::string> Names(const Events& evs) {
  std::vector<std::string> out;
  for (const auto& [name, _] : evs) out.push_back(name);
  return out;
}

TEST(UIEventKeys, CoalesceKeyAndDroppable) {
  struct Case {
    std::string name;
    json payload;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"data-bridge:state", json::object(), "data-bridge:state"},
      {"phone-bridge:state", {{"canvasId", "c1"}}, "phone-bridge:state"},
      {"client-update:progress", nullptr, "client-update:progress"},
      {"data-bridge:job-progress", 3, "data-bridge:job-progress"},
      {"canvas:mcp-activity", {{"canvasId", "c1"}}, "canvas:mcp-activity:c1"},
      {"canvas:workspace-updated", {{"canvasId", "c2"}}, "canvas:workspace-updated:c2"},
      {"canvas:workspace-updated", json::object(), "canvas:workspace-updated"},
      {"canvas:workspace-updated", {{"canvasId", ""}}, "canvas:workspace-updated"},
      {"canvas:workspace-updated", {{"canvasId", 7}}, "canvas:workspace-updated"},
      {"canvas:workspace-updated", json::array({"c1"}), "canvas:workspace-updated"},
      {"canvas:workspace-updated", "c1", "canvas:workspace-updated"},
      {"canvas:log-appended", {{"canvasId", "c1"}}, ""},
      {"job:completed", json::object(), ""},
      {"data-bridge:state2", json::object(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uiEventCoalesceKey(c.name, c.payload), c.key) << c.name << " " << c.payload.dump();
  }

  for (const char* name :
       {"env:log", "job:log", "job.stdout", "job.stderr", "runtime:log", "canvas:log-appended"}) {
    EXPECT_TRUE(uiEventDroppable(name)) << name;
  }
  for (const char* name : {"job:completed", "job.log", "runtime:log:x", "shell:launch-app", ""}) {
    EXPECT_FALSE(uiEventDroppable(name)) << name;
  }
}

// Which emits merge and which stay apart, seen in the queue before any tick.
TEST(UIEventDispatcher, MergesOnlyKeyedEventsKeepingTheEmittersOrder) {
  struct Case {
    std::string what;
    Events emits;
    Events want;
  };
  const std::vector<Case> cases = {
      {"a state event with an event behind it goes to the back; with none it merges in place",
       {{"a", 1}, {"phone-bridge:state", 1}, {"b", 2}, {"phone-bridge:state", 2},
        {"phone-bridge:state", 3}},
       {{"a", 1}, {"b", 2}, {"phone-bridge:state", 3}}},
      {"a merged event never passes one queued after the event it replaces",
       {{"phone-bridge:state", 1}, {"phone-bridge:disconnected", 0}, {"phone-bridge:state", 2}},
       {{"phone-bridge:disconnected", 0}, {"phone-bridge:state", 2}}},
      {"each by-name key merges on its own",
       {{"data-bridge:state", 1}, {"client-update:progress", 1}, {"data-bridge:job-progress", 1},
        {"data-bridge:state", 2}, {"client-update:progress", 2}, {"data-bridge:job-progress", 2}},
       {{"data-bridge:state", 2}, {"client-update:progress", 2}, {"data-bridge:job-progress", 2}}},
      {"per-canvas events merge per id, not across ids",
       {{"canvas:workspace-updated", {{"canvasId", "c1"}, {"n", 1}}},
        {"canvas:workspace-updated", {{"canvasId", "c2"}, {"n", 2}}},
        {"canvas:workspace-updated", {{"canvasId", "c1"}, {"n", 3}}},
        {"canvas:mcp-activity", {{"canvasId", "c1"}, {"n", 4}}}},
       {{"canvas:workspace-updated", {{"canvasId", "c2"}, {"n", 2}}},
        {"canvas:workspace-updated", {{"canvasId", "c1"}, {"n", 3}}},
        {"canvas:mcp-activity", {{"canvasId", "c1"}, {"n", 4}}}}},
      {"payloads without a string canvas id share the name-only key",
       {{"canvas:mcp-activity", json::object()},
        {"canvas:mcp-activity", {{"canvasId", 5}}},
        {"canvas:mcp-activity", {{"canvasId", "x"}}},
        {"canvas:mcp-activity", "plain"}},
       {{"canvas:mcp-activity", {{"canvasId", "x"}}}, {"canvas:mcp-activity", "plain"}}},
      {"other names never merge",
       {{"job:completed", 1}, {"job:completed", 2}, {"job:log", "l1"}, {"job:log", "l2"},
        {"canvas:log-appended", {{"canvasId", "c1"}}}, {"canvas:log-appended", {{"canvasId", "c1"}}}},
       {{"job:completed", 1}, {"job:completed", 2}, {"job:log", "l1"}, {"job:log", "l2"},
        {"canvas:log-appended", {{"canvasId", "c1"}}}, {"canvas:log-appended", {{"canvasId", "c1"}}}}},
      {"an empty name is ignored", {{"", 1}, {"a", 2}}, {{"a", 2}}},
  };
  for (const auto& c : cases) {
    auto d = Idle();
    for (const auto& [name, payload] : c.emits) d->Emit(name, payload);
    EXPECT_EQ(d->Queued(), c.want) << c.what;
  }
}

// A queue of `limit` events named n0, n1, ... with `special` placed at index `at`.
Events Fill(size_t limit, const std::string& special = "", size_t at = 0) {
  Events out;
  for (size_t i = 0; i < limit; ++i) {
    out.emplace_back(!special.empty() && i == at ? special : "n" + std::to_string(i),
                     static_cast<int>(i));
  }
  return out;
}

TEST(UIEventDispatcher, FullQueueEviction) {
  struct Case {
    std::string what;
    int limit;       // as given to the dispatcher
    Events initial;  // fills the queue
    std::pair<std::string, json> incoming;
    Events want;
  };
  std::vector<Case> cases;
  {
    // 256 non-droppable events: a log line is dropped.
    Events full = Fill(256);
    cases.push_back({"log line dropped", 256, full, {"job:log", "x"}, full});
  }
  {
    // 256 non-droppable events: a non-droppable one pushes out the oldest.
    Events full = Fill(256);
    Events want(full.begin() + 1, full.end());
    want.emplace_back("job:completed", "x");
    cases.push_back({"oldest pushed out", 256, full, {"job:completed", "x"}, want});
  }
  for (const char* incoming : {"job:completed", "job:log"}) {
    // A log line in the middle goes first, whatever arrives; the rest keep their order.
    Events full = Fill(256, "runtime:log", 100);
    Events want = full;
    want.erase(want.begin() + 100);
    want.emplace_back(incoming, "x");
    cases.push_back({std::string("middle log line gives way to ") + incoming, 256, full,
                     {incoming, "x"}, want});
  }
  {
    // Only the oldest log line goes when there are several.
    Events full = {{"a", 0}, {"job.stdout", 1}, {"b", 2}, {"job.stderr", 3}};
    Events want = {{"a", 0}, {"b", 2}, {"job.stderr", 3}, {"env:log", 4}};
    cases.push_back({"oldest of several log lines", 4, full, {"env:log", 4}, want});
  }
  {
    // A limit of zero or less holds 256 events.
    Events full = Fill(256);
    Events want(full.begin() + 1, full.end());
    want.emplace_back("z", 0);
    cases.push_back({"limit 0 means 256", 0, full, {"z", 0}, want});
    cases.push_back({"negative limit means 256", -3, full, {"z", 0}, want});
  }
  for (const auto& c : cases) {
    auto d = Idle(c.limit);
    for (const auto& [name, payload] : c.initial) d->Emit(name, payload);
    ASSERT_EQ(d->Queued(), c.initial) << c.what;
    d->Emit(c.incoming.first, c.incoming.second);
    EXPECT_EQ(d->Queued(), c.want) << c.what;
  }
}

TEST(UIEventDispatcher, EvictedEventLeavesNoMergeEntry) {
  auto d = Idle(2);
  d->Emit("phone-bridge:state", 1);
  d->Emit("a", 2);
  d->Emit("b", 3);  // pushes out the state event
  d->Emit("phone-bridge:state", 4);  // must be queued anew, not merged into the lost one
  EXPECT_EQ(d->Queued(), (Events{{"b", 3}, {"phone-bridge:state", 4}}));

  // The same for a per-canvas event pushed out of a queue of one.
  auto d2 = Idle(1);
  d2->Emit("canvas:workspace-updated", {{"canvasId", "c1"}});
  d2->Emit("x", 1);
  d2->Emit("canvas:workspace-updated", {{"canvasId", "c1"}, {"n", 2}});
  EXPECT_EQ(d2->Queued(), (Events{{"canvas:workspace-updated", {{"canvasId", "c1"}, {"n", 2}}}}));
}

TEST(UIEventDispatcher, DeliversInOrderMergingWithinOneTick) {
  Collector col;
  auto d = newDesktopUIEventDispatcherWithOptions(col.Fn(), 1ms, 256);
  // While "gate" is being delivered nothing else can be, so all of these are queued
  // before the next delivery, as if they had arrived within one tick.
  d->Emit("gate", nullptr);
  col.WaitGateEntered();
  d->Emit("phone-bridge:state", 1);
  d->Emit("job:log", "line");
  d->Emit("phone-bridge:state", 2);
  d->Emit("phone-bridge:state", 3);
  d->Emit("job:completed", "done");
  col.Open();
  Events got = col.WaitFor(4);
  EXPECT_EQ(got, (Events{{"gate", nullptr},
                         {"job:log", "line"},
                         {"phone-bridge:state", 3},
                         {"job:completed", "done"}}));

  // After delivery the key is free again: the next state event is queued anew.
  d->Emit("data-bridge:state", 1);
  ASSERT_EQ(col.WaitFor(5).size(), 5u);
  d->Emit("data-bridge:state", 2);
  got = col.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], (std::pair<std::string, json>{"data-bridge:state", 1}));
  EXPECT_EQ(got[5], (std::pair<std::string, json>{"data-bridge:state", 2}));
  d->Stop();
  EXPECT_EQ(col.Got().size(), 6u);
}

TEST(UIEventDispatcher, PacesOneEventPerTick) {
  // An interval of zero ticks every millisecond: paced, not a busy loop that delivers
  // everything at once. (Only a lower bound on time is checked.)
  for (auto interval : {0ms, -5ms, 2ms}) {
    const auto tick = interval.count() <= 0 ? 1ms : interval;
    Collector col;
    const auto start = std::chrono::steady_clock::now();
    auto d = newDesktopUIEventDispatcherWithOptions(col.Fn(), interval, 0);
    for (int i = 0; i < 20; ++i) d->Emit("e" + std::to_string(i), i);
    Events got = col.WaitFor(20);
    ASSERT_EQ(got.size(), 20u) << interval.count();
    EXPECT_EQ(got.front().first, "e0");
    EXPECT_EQ(got.back().first, "e19");
    EXPECT_GE(col.Times().back() - start, 20 * tick) << interval.count();
  }
}

TEST(UIEventDispatcher, MissedTicksAreNotMadeUp) {
  Collector col;
  auto d = newDesktopUIEventDispatcherWithOptions(col.Fn(), 2ms, 0);
  d->Emit("gate", nullptr);
  col.WaitGateEntered();
  for (int i = 0; i < 10; ++i) d->Emit("e" + std::to_string(i), i);
  // Hold the delivery for many ticks; afterwards at most one tick is due at once.
  std::this_thread::sleep_for(60ms);
  const auto released = std::chrono::steady_clock::now();
  col.Open();
  ASSERT_EQ(col.WaitFor(11).size(), 11u);
  // Ten events after the slow one: the first may follow at once, the other nine need a
  // tick each.
  EXPECT_GE(col.Times().back() - released, 9 * 2ms);
}

TEST(UIEventDispatcher, StopDiscardsQueuedEventsAndWaitsForDelivery) {
  Collector col;
  auto d = newDesktopUIEventDispatcherWithOptions(col.Fn(), 1ms, 256);
  d->Emit("gate", nullptr);
  col.WaitGateEntered();
  d->Emit("queued1", 1);
  d->Emit("queued2", 2);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    d->Stop();
    stopped = true;
  });
  // Stop discards the queue at once, then waits for the delivery in progress.
  for (int i = 0; i < 10000 && !d->Queued().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(d->Queued().empty());
  EXPECT_FALSE(stopped.load());
  col.Open();
  stopper.join();
  EXPECT_TRUE(stopped.load());

  // Nothing after stop is queued or delivered; later stops only wait.
  d->Emit("late", 3);
  d->Emit("phone-bridge:state", 4);
  EXPECT_TRUE(d->Queued().empty());
  d->Stop();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Names(col.Got()), (std::vector<std::string>{"gate"}));
}

TEST(UIEventDispatcher, ConcurrentStopsAllWait) {
  Collector col;
  auto d = newDesktopUIEventDispatcherWithOptions(col.Fn(), 1ms, 256);
  d->Emit("gate", nullptr);
  col.WaitGateEntered();
  std::atomic<int> returned{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] {
    d->Stop();
    ++returned;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returned.load(), 0);  // every caller waits for the delivery in progress
  col.Open();
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(returned.load(), 3);
}

TEST(UIEventDispatcher, MissingDeliveryFunctionDrainsQuietly) {
  auto d = newDesktopUIEventDispatcherWithOptions(nullptr, 1ms, 256);
  d->Emit("a", 1);
  d->Emit("b", 2);
  for (int i = 0; i < 10000 && !d->Queued().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(d->Queued().empty());
}

TEST(UIEventDispatcher, ThrowingDeliveryDoesNotStopTheQueue) {
  Collector col;
  auto inner = col.Fn();
  auto d = newDesktopUIEventDispatcherWithOptions(
      [&](const std::string& name, const json& payload) {
        if (name == "bad") throw std::runtime_error("window gone");
        inner(name, payload);
      },
      1ms, 256);
  d->Emit("bad", 1);
  d->Emit("good", 2);
  EXPECT_EQ(Names(col.WaitFor(1)), (std::vector<std::string>{"good"}));
}

}  // namespace
}  // namespace quarnel::app
