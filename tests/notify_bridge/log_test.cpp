// The notification log: appending, listing newest first within limits, damaged and long
// lines, clearing, and appends from many threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/strings.h"
#include "notify_bridge/support/bridge_fixture.h"

namespace quarnel::notify_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;

// Drives a bridge through appendLog, ListLogs, Snapshot and ClearLogs, and checks both what they
// return and the bytes left in the log file. Each test opens a fixture of its own, so none depends
// on entries from another. The entries built here carry their number in the id and the title but
// share one Time, so newest first can only come from the order of appending.
NotificationLogEntry entry(int n) {
  NotificationLogEntry e;
  e.LogID = "ntf-log-" + std::to_string(n);
  e.Time = "2026-12-17T08:00:00Z";
  e.ChannelID = "local";
  e.Level = "info";
  e.Status = "success";
  e.Title = "title " + std::to_string(n);
  return e;
}

TEST(NotificationLog, ListsTheNewestFirstWithinTheLimit) {
  BridgeFixture f;
  auto& bridge = f.open();
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(bridge.appendLog(entry(i)));
  struct Case {
    int64_t limit;
    size_t count;
  };
  // A limit of 0, below 0 or above the range falls back to 100; 1000 is not cut down to 500. With
  // 600 entries, a count of 100 ends at ntf-log-500.
  for (const auto& c : std::vector<Case>{{0, 100}, {-5, 100}, {1000, 100}, {500, 500}, {1, 1}, {50, 50}}) {
    auto logs = bridge.ListLogs(c.limit);
    ASSERT_TRUE(logs) << logs.error().text();
    ASSERT_EQ(logs->size(), c.count) << c.limit;
    EXPECT_EQ(logs->front().LogID, "ntf-log-599");
    EXPECT_EQ(logs->back().LogID, "ntf-log-" + std::to_string(600 - c.count));
  }
  auto snapshot = bridge.Snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->Logs.size(), 50u);
  EXPECT_EQ(snapshot->Logs.front().LogID, "ntf-log-599");
  const ordered_json j = toJSON(*snapshot);
  // Lists with nothing in them must be encoded as [], not null or a missing key.
  EXPECT_EQ(j["features"], ordered_json::array());
  EXPECT_EQ(j["permissions"], ordered_json::array());

  // Compact lines in the record's key order, empty keys left out; the file is 0600.
  const std::string text = ReadFileOrEmpty(f.logFile());
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"logId":"ntf-log-0","time":"2026-12-17T08:00:00Z","channelId":"local","level":"info","status":"success","title":"title 0"})");
  struct stat st {};
  ASSERT_EQ(::stat(f.logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NotificationLog, DamagedLinesAreSkippedAndAnOverlongLineFailsTheWhole) {
  BridgeFixture f;
  auto& bridge = f.open();
  EXPECT_TRUE(bridge.ListLogs(10)->empty());  // no file yet
  // The first entry ends in CRLF and still counts. Valid JSON is not enough: an array and an
  // object whose logId is a number are skipped like the broken line.
  testing::WriteFileOrDie(f.logFile(), EncodeJSON(toJSON(entry(1)), -1) + "\r\n{broken\n\n[1]\n" +
                                          EncodeJSON(toJSON(entry(2)), -1) + "\n{\"logId\":5}\n");
  auto logs = bridge.ListLogs(10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].LogID, "ntf-log-2");
  EXPECT_EQ((*logs)[1].LogID, "ntf-log-1");

  // The middle line is 10 bytes over 1 MiB. The good entries around it are not returned either,
  // and Snapshot fails with the listing.
  testing::WriteFileOrDie(f.logFile(), EncodeJSON(toJSON(entry(1)), -1) + "\n" + std::string((1 << 20) + 10, 'x') +
                                          "\n" + EncodeJSON(toJSON(entry(2)), -1) + "\n");
  EXPECT_FALSE(bridge.ListLogs(10));
  EXPECT_FALSE(bridge.Snapshot());
}

TEST(NotificationLog, LongTitlesAndMessagesAreCutSoTheLogStaysReadable) {
  BridgeFixture f;
  auto& bridge = f.open();
  NotificationLogEntry big = entry(1);
  big.Title = std::string(4095, 'a') + "通" + std::string(5 << 20, 'b');  // the cut falls inside 通
  big.ErrorMessage = std::string(2 << 20, 'e');
  ASSERT_TRUE(bridge.appendLog(big));
  ASSERT_TRUE(bridge.appendLog(entry(2)));
  // The shortening happens before the write: about 7 MiB of text leaves two lines of some 8 KiB
  // together.
  EXPECT_LT(ReadFileOrEmpty(f.logFile()).size(), size_t(16 * 1024));
  auto logs = bridge.ListLogs(10);
  ASSERT_TRUE(logs) << logs.error().text();
  ASSERT_EQ(logs->size(), 2u);
  // The cap is 4096 bytes, with the ellipsis added on top. Byte 4096 is the first of a three-byte
  // character, so the whole character goes and 4095 letters remain.
  EXPECT_EQ((*logs)[1].Title, std::string(4095, 'a') + "…");
  EXPECT_EQ((*logs)[1].ErrorMessage, std::string(4096, 'e') + "…");
  EXPECT_TRUE(ValidUTF8((*logs)[1].Title));
}

TEST(NotificationLog, ClearingWithoutAFileSucceedsAndEmits) {
  BridgeFixture f;
  auto& bridge = f.open();
  ASSERT_TRUE(bridge.ClearLogs());
  EXPECT_EQ(f.sink.payloads(kNotificationStateEvent).size(), 1u);
  ASSERT_TRUE(bridge.appendLog(entry(1)));
  ASSERT_TRUE(bridge.ClearLogs());
  // Clearing removes the file instead of emptying it.
  EXPECT_FALSE(std::filesystem::exists(f.logFile()));
  EXPECT_TRUE(bridge.ListLogs(10)->empty());
  // The next attempt makes the file again, folder included.
  std::filesystem::remove_all(f.dir.Sub("base/notification_bridge"));
  ASSERT_TRUE(bridge.appendLog(entry(3)));
  EXPECT_EQ(bridge.ListLogs(10)->size(), 1u);
}

TEST(NotificationLog, ConcurrentAppendsLeaveWholeLines) {
  BridgeFixture f;
  auto& bridge = f.open();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  {
    // The jthreads join when this block ends, so the file is read only after the last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          NotificationLogEntry e = entry(t * kEach + i);
          // 3000 bytes stay under the title cap, which keeps the lines long enough for mixed
          // writes to show up as broken JSON.
          e.Title = std::string(3000, static_cast<char>('a' + t));
          (void)bridge.appendLog(e);
        }
      });
    }
  }
  const auto lines = Split(ReadFileOrEmpty(f.logFile()), "\n");
  size_t whole = 0;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    auto parsed = ParseJSON(line);
    ASSERT_TRUE(parsed) << line.substr(0, 80);
    ++whole;
  }
  // The threads ignore the result of appendLog, so this count of 1600 is what reveals a lost
  // entry.
  EXPECT_EQ(whole, size_t(kThreads * kEach));
  EXPECT_EQ(bridge.ListLogs(500)->size(), 500u);
}

}  // namespace
}  // namespace quarnel::notify_bridge
