// The limit on guessing a pair code through discovery, on a fake clock.
#include "phone_bridge/pair_code_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::phone_bridge {
namespace {

using namespace std::chrono_literals;

std::string wrong(int i) {
  std::string s = std::to_string(100000 + i);
  return s == "123456" ? "999999" : s;
}

TEST(PairCodeLimiter, ASourceIsLockedAfterTwentyDistinctWrongCodes) {
  FakeClock clock(SystemTime{} + 1000h);
  pairCodeAttemptLimiter l(clock);
  const std::string live = "123456";
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(l.admit("192.168.77.2", wrong(i), live));
  EXPECT_TRUE(l.admit("192.168.77.2", live, live)) << "20 wrong codes still leave the right one answered";
  // Repeats and malformed codes never count.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(l.admit("192.168.77.2", wrong(0), live));
  EXPECT_FALSE(l.admit("192.168.77.2", "12345", live));
  EXPECT_FALSE(l.admit("192.168.77.2", "abcdef", live));
  EXPECT_TRUE(l.admit("192.168.77.2", live, live));
  // The 21st distinct wrong code locks that source, the right code included, for 10 minutes.
  EXPECT_FALSE(l.admit("192.168.77.2", wrong(20), live));
  EXPECT_FALSE(l.admit("192.168.77.2", live, live));
  EXPECT_TRUE(l.admit("192.168.77.3", live, live)) << "another source is not locked";
  clock.Advance(10min - 1s);
  EXPECT_FALSE(l.admit("192.168.77.2", live, live));
  clock.Advance(1s);
  EXPECT_TRUE(l.admit("192.168.77.2", live, live));

  // Wrong codes older than the window fall out of the count.
  pairCodeAttemptLimiter slow(clock);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(slow.admit("10.0.0.5", wrong(i), live));
  clock.Advance(10min);
  for (int i = 20; i < 40; ++i) EXPECT_FALSE(slow.admit("10.0.0.5", wrong(i), live));
  EXPECT_TRUE(slow.admit("10.0.0.5", live, live));
}

TEST(PairCodeLimiter, AHundredDistinctWrongCodesCloseTheSession) {
  FakeClock clock(SystemTime{} + 1000h);
  pairCodeAttemptLimiter l(clock);
  const std::string live = "123456";
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(l.admit("10.0.0." + std::to_string(i % 9 + 1), wrong(i), live));
  EXPECT_FALSE(l.closed());
  EXPECT_TRUE(l.admit("10.0.0.50", live, live));
  EXPECT_FALSE(l.admit("10.0.0.51", wrong(99), live));
  EXPECT_TRUE(l.closed());
  EXPECT_FALSE(l.admit("10.0.0.50", live, live)) << "no discovery at all for this session";
  l.reset();
  EXPECT_FALSE(l.closed());
  EXPECT_TRUE(l.admit("10.0.0.50", "654321", "654321"));
  // Without a live code nothing is answered.
  EXPECT_FALSE(l.admit("10.0.0.50", "654321", ""));
}

}  // namespace
}  // namespace quarnel::phone_bridge
