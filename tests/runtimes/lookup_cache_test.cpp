// The cache of machine lookups: answers kept for the refresh period, probes made without the
// cache's lock, answers forgotten on a change, and a bounded number of keys.
#include <gtest/gtest.h>

#include <string>

#include "runtimes/lookup_cache.h"

namespace quarnel::runtimes {
namespace {

using namespace std::chrono_literals;

TEST(LookupCacheTest, AnswersFromTheCacheUntilThePeriodPasses) {
  FakeClock clock(std::chrono::system_clock::now());
  ToolLookupCache cache(2s, &clock);
  int probes = 0;
  auto probe = [&]() -> Result<std::string> {
    ++probes;
    return "/usr/bin/node" + std::to_string(probes);
  };
  EXPECT_FALSE(cache.Peek("node").has_value()) << "never probed";
  EXPECT_EQ(cache.Get("node", probe).value(), "/usr/bin/node1");
  EXPECT_EQ(cache.Get("node", probe).value(), "/usr/bin/node1");
  ASSERT_TRUE(cache.Peek("node").has_value());
  EXPECT_TRUE(cache.Peek("node")->fresh);

  clock.Advance(2s);
  // A stale answer is still handed out by Peek, marked stale; Get probes again.
  ASSERT_TRUE(cache.Peek("node").has_value());
  EXPECT_FALSE(cache.Peek("node")->fresh);
  EXPECT_EQ(cache.Peek("node")->value.value(), "/usr/bin/node1");
  EXPECT_EQ(cache.Get("node", probe).value(), "/usr/bin/node2");
  EXPECT_EQ(probes, 2);

  // Failures are answers too: a missing tool is not looked for on every call.
  auto missing = [&]() -> Result<std::string> {
    ++probes;
    return Fail("not found");
  };
  EXPECT_FALSE(cache.Get("git", missing).has_value());
  EXPECT_FALSE(cache.Get("git", missing).has_value());
  EXPECT_EQ(probes, 3);
}

TEST(LookupCacheTest, ProbesRunWithoutTheCacheLock) {
  ToolLookupCache cache(1min);
  (void)cache.Get("npm", [] { return Result<std::string>("/usr/bin/npm"); });
  // A probe that reads the cache itself would wait forever if the lock were held meanwhile.
  auto answer = cache.Get("node", [&]() -> Result<std::string> {
    auto other = cache.Peek("npm");
    return other ? other->value : Fail("no npm");
  });
  EXPECT_EQ(answer.value(), "/usr/bin/npm");
}

TEST(LookupCacheTest, InvalidateForgetsAnswersAndDropsThoseOfProbesThenRunning) {
  ToolLookupCache cache(1min);
  (void)cache.Get("node", [] { return Result<std::string>("/old/node"); });
  // The machine changes while a probe runs: its answer may describe the old state.
  auto answer = cache.Refresh("python3", [&]() -> Result<std::string> {
    cache.Invalidate();
    return "/old/python3";
  });
  EXPECT_EQ(answer.value(), "/old/python3");
  EXPECT_FALSE(cache.Peek("python3").has_value());
  EXPECT_FALSE(cache.Peek("node").has_value());
  EXPECT_EQ(cache.Get("node", [] { return Result<std::string>("/new/node"); }).value(), "/new/node");
}

TEST(LookupCacheTest, KeepsAtMostItsCapacityDroppingTheOldestProbe) {
  FakeClock clock(std::chrono::system_clock::now());
  LookupCache<int> cache(1min, &clock, 2);
  (void)cache.Get("a", [] { return 1; });
  clock.Advance(1s);
  (void)cache.Get("b", [] { return 2; });
  clock.Advance(1s);
  (void)cache.Get("c", [] { return 3; });
  EXPECT_FALSE(cache.Peek("a").has_value());
  EXPECT_EQ(cache.Peek("b")->value, 2);
  EXPECT_EQ(cache.Peek("c")->value, 3);
}

}  // namespace
}  // namespace quarnel::runtimes
