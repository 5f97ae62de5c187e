// The watcher of a token: one run of its action when the token is stopped or its deadline
// passes, deadlines of every live watcher served by one shared thread, and nothing running
// once a watcher is gone.
#include "base/cancel_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using Steady = CancelToken::Clock;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  const auto until = Steady::now() + 60s;
  while (!done()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CancelWatcher, ManyWatchersFromSeveralThreadsShareOneWatchdog) {
  // The watchdog exists before the count is taken.
  { CancelWatcher warm(CancelToken::WithTimeout(std::stop_token(), 0ms), [] {}); }
  constexpr int kThreads = 8;
  constexpr int kPerThread = 16;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::latch armed(kThreads + 1);
  std::latch counted(1);
  const size_t before = threadCount();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<CancelWatcher>> watchers;
      for (int i = 0; i < kPerThread; ++i) {
        // Deadlines spread out and not armed in their order.
        const auto after = std::chrono::milliseconds(100 + ((t * kPerThread + i) * 37) % 400);
        std::atomic<int>* run = &runs[t * kPerThread + i];
        watchers.push_back(std::make_unique<CancelWatcher>(CancelToken::WithTimeout(std::stop_token(), after),
                                                           [run] { run->fetch_add(1); }));
      }
      armed.count_down();
      counted.wait();
      for (auto& w : watchers) ASSERT_TRUE(eventually([&] { return w->fired(); }));
    });
  }
  armed.arrive_and_wait();
  // Only the callers' own threads came: none per watcher.
  EXPECT_LE(threadCount(), before + kThreads);
  counted.count_down();
  threads.clear();
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(CancelWatcher, AnEarlierDeadlineArmedLaterIsServedFirst) {
  std::atomic<bool> late{false};
  std::atomic<bool> early{false};
  CancelWatcher far(CancelToken::WithTimeout(std::stop_token(), 1h), [&] { late = true; });
  CancelWatcher near(CancelToken::WithTimeout(std::stop_token(), 20ms), [&] { early = true; });
  ASSERT_TRUE(eventually([&] { return near.fired(); }));
  EXPECT_TRUE(early.load());
  EXPECT_FALSE(far.fired());
  EXPECT_FALSE(late.load());
}

TEST(CancelWatcher, RunsOnceWhenStoppedAndPastItsDeadline) {
  std::stop_source stop;
  std::atomic<int> runs{0};
  {
    CancelWatcher w(CancelToken(stop.get_token(), Steady::now() - 1s), [&] { runs.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return w.fired(); }));
    stop.request_stop();
    EXPECT_TRUE(w.fired());
  }
  EXPECT_EQ(runs.load(), 1);

  // A stop alone, before the deadline, runs it on the stopping thread.
  std::stop_source second;
  std::atomic<int> stopped{0};
  CancelWatcher w(CancelToken::WithTimeout(second.get_token(), 1h), [&] { stopped.fetch_add(1); });
  EXPECT_FALSE(w.fired());
  second.request_stop();
  EXPECT_TRUE(w.fired());
  EXPECT_EQ(stopped.load(), 1);
}

TEST(CancelWatcher, DestructionWaitsForARunningAction) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto w = std::make_unique<CancelWatcher>(CancelToken::WithTimeout(std::stop_token(), 0ms), [&] {
    started = true;
    CancelToken().Wait(200ms);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  w.reset();
  EXPECT_TRUE(finished.load());

  // A watcher gone before its deadline never runs, and the watchdog serves the next one.
  std::atomic<bool> ran{false};
  { CancelWatcher gone(CancelToken::WithTimeout(std::stop_token(), 30ms), [&] { ran = true; }); }
  CancelWatcher after(CancelToken::WithTimeout(std::stop_token(), 60ms), [] {});
  ASSERT_TRUE(eventually([&] { return after.fired(); }));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace quarnel
