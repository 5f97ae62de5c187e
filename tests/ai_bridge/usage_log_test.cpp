// The usage log: its line format, appends after a cut-off line, the list, count and daily
// index, and rebuilds after changes made behind the index's back.
#include <sys/stat.h>

#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::ReadFileOrEmpty;
using ::quarnel::testing::WriteFileOrDie;

AIBridgeUsageLogEntry entry(const std::string& app, bool success, const std::string& time = "2026-03-01T08:00:00Z") {
  return {.time = time, .appId = app, .feature = "ai.text.generate", .success = success};
}

TEST_F(BridgeTest, LinesAreCompactWithTheDocumentedKeys) {
  bridge->logUsage({.time = "2026-03-01T09:00:00Z", .appId = "a", .feature = "ai.text.generate",
                    .provider = "p", .model = "m", .success = false, .durationMs = 12, .errorCode = "AI_TIMEOUT",
                    .inputChars = 3, .outputChars = 0});
  bridge->logUsage(entry(" ", true));  // no app: nothing written
  EXPECT_EQ(ReadFileOrEmpty(bridge->usageLogPath()),
            "{\"time\":\"2026-03-01T09:00:00Z\",\"appId\":\"a\",\"feature\":\"ai.text.generate\",\"provider\":\"p\","
            "\"model\":\"m\",\"success\":false,\"durationMs\":12,\"errorCode\":\"AI_TIMEOUT\",\"inputChars\":3}\n");
  struct stat st{};
  ASSERT_EQ(::stat(bridge->usageLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BridgeTest, ACutOffLastLineGetsALineFeedBeforeTheNextEntry) {
  WriteFileOrDie(bridge->usageLogPath(), "{\"time\":\"2026-03-01T07:00:00Z\",\"appId\":\"a\",\"success\":true}");
  bridge->logUsage(entry("b", true));
  const std::string text = ReadFileOrEmpty(bridge->usageLogPath());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto list = bridge->ListUsageLogs(10);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].appId, "b");
  EXPECT_EQ((*list)[1].appId, "a");
}

TEST_F(BridgeTest, ListLimitsCountsAndTheDailyIndex) {
  for (int i = 0; i < 600; ++i) bridge->logUsage(entry("a", i % 2 == 0));
  WriteFileOrDie(bridge->usageLogPath() + ".unrelated", "");
  auto count = bridge->CountUsageLogs();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 600);
  EXPECT_EQ(bridge->dailyCallCount("a", "ai.text.generate"), 300);
  for (int limit : {0, -5, 501}) EXPECT_EQ(bridge->ListUsageLogs(limit)->size(), 100u) << limit;
  EXPECT_EQ(bridge->ListUsageLogs(500)->size(), 500u);

  // A fresh service rebuilds the same answers from the file.
  AIBridgeOptions o;
  o.clock = &clock;
  o.sealing = sealing;
  AIBridgeService again(base.path(), &packages, o);
  EXPECT_EQ(*again.CountUsageLogs(), 600);
  EXPECT_EQ(again.dailyCallCount("a", "ai.text.generate"), 300);
  EXPECT_EQ(again.ListUsageLogs(500)->size(), 500u);

  // Lines that are not entries count but are in no list; blank lines do not count.
  {
    std::string more = "not json\n\n   \n";
    std::string text = ReadFileOrEmpty(bridge->usageLogPath()) + more;
    WriteFileOrDie(bridge->usageLogPath(), text);
  }
  EXPECT_EQ(*bridge->CountUsageLogs(), 601);
  EXPECT_EQ((*bridge->ListUsageLogs(1))[0].appId, "a");

  // Deleting the file by hand resets everything on the next access.
  ASSERT_EQ(::unlink(bridge->usageLogPath().c_str()), 0);
  EXPECT_EQ(*bridge->CountUsageLogs(), 0);
  EXPECT_EQ(bridge->dailyCallCount("a", "ai.text.generate"), 0);
  EXPECT_TRUE(bridge->ClearUsageLogs());  // no file: no error
}

TEST_F(BridgeTest, ALineOverOneMebibyteFailsTheIndexAndTheLimitCountsNothing) {
  bridge->logUsage(entry("a", true));
  std::string text = ReadFileOrEmpty(bridge->usageLogPath()) + std::string(1 << 20, 'x') + "\n";
  WriteFileOrDie(bridge->usageLogPath(), text);
  EXPECT_FALSE(bridge->CountUsageLogs());
  EXPECT_FALSE(bridge->ListUsageLogs(10));
  EXPECT_EQ(bridge->dailyCallCount("a", "ai.text.generate"), 0);
  ASSERT_TRUE(bridge->ClearUsageLogs());
  EXPECT_EQ(*bridge->CountUsageLogs(), 0);
}

TEST_F(BridgeTest, FailedCallsOfInvalidSessionsWriteNoLine) {
  bridge->logFailedUsage("", "ai.vision.analyze", clock.Now(), 3, aiError("AI_SESSION_INVALID", "x"));
  bridge->logFailedUsage("ai-session-unknown", "ai.vision.analyze", clock.Now(), 3, Error("x"));
  EXPECT_FALSE(fileExists(bridge->usageLogPath()));
  // A session whose app no longer loads still logs under its app id.
  const std::string id = bridge->StartSession("gone.app");
  bridge->logFailedUsage(id, "ai.vision.analyze", clock.Now(), 3, Error("x"));
  auto list = bridge->ListUsageLogs(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].appId, "gone.app");
  EXPECT_EQ((*list)[0].errorCode, "AI_PROVIDER_ERROR");
  EXPECT_EQ((*list)[0].time, "2026-03-01T09:00:00Z");
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing
