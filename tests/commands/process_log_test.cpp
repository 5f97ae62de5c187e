/*
 * Checks a process output log that keeps the newest 10 MiB of a stream both in memory and in 1 MiB
 * segment files, each named by the stream offset of its first byte, with a small JSON cursor file
 * listing them. The tests write through a log made by newLog, then compare up to three views of
 * the same stream: read from memory, readPersistedManagedLog from disk, and the segment files
 * joined in name order. Checks on the final cursor file and the joined segments come after
 * close(), because the cursor file lags behind the writes while the log is open.
 */
#include "commands/process_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/json.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

// Must equal the size at which the log rotates its segments, since the expected file names and
// offsets below are computed from it.
constexpr int64_t ProcessLogMiB = 1048576;

// Bytes whose value depends on their stream offset (period 251, which divides no power of
// two), so that a page read at the wrong offset shows.
std::string pattern(int64_t from, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  // The value depends on from + i, so pattern(a, n) equals the n bytes at offset a of pattern(0,
  // total). For example, pattern(250, 2) gives the bytes 250 and 0.
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<char>((from + i) % 251);
  return out;
}

// A failed creation is recorded as a test failure but does not stop the test. The result is then
// null, so callers assert on it before use.
std::shared_ptr<managedCommandLog> newLog(const std::string& p, managedLogWriteFunc write = {}) {
  auto log = managedCommandLog::newManagedCommandLog(p, std::move(write));
  if (!log) ADD_FAILURE() << log.error().text();
  return log ? *log : nullptr;
}

// An unreadable cursor file gives an empty JSON value, which holds neither "next" nor "segments".
json cursorOf(const std::string& logPath) {
  auto v = ReadJSONFile(managedLogCursorPath(logPath));
  return v ? *v : json();
}

// Every segment file of the log, in name order, joined.
std::string segmentsInNameOrder(const std::string& logPath) {
  std::vector<std::string> names;
  const std::string prefix = std::filesystem::path(logPath).filename().string() + ".segment.";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(logPath).parent_path())) {
    // rfind with position 0 only tries a match at the start of the name, so it works as a prefix
    // test.
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().string());
  }
  // Directory iteration has no defined order. The offsets in the names are zero-padded to 20
  // digits, so sorting as text also sorts by stream offset.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += testing::ReadFileOrEmpty(n);
  return all;
}

TEST(ProcessLog, NewLogRotationAndByteExactSegments) {
  testing::TempDir dir;
  const std::string p = dir.Sub("process-1.stdout.log");
  auto log = newLog(p);
  ASSERT_TRUE(log);
  const std::string first = p + ".segment.00000000000000000000";
  EXPECT_EQ(managedLogSegmentPath(p, 0), first);
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compared as raw text, so the key order and the lack of spaces are part of what is checked. A
  // new log already lists one empty segment.
  EXPECT_EQ(testing::ReadFileOrEmpty(managedLogCursorPath(p)), R"({"next":0,"segments":[{"start":0,"size":0}]})");
  EXPECT_FALSE(std::filesystem::exists(p));  // the log path itself is never written

  // Exactly one full segment: no rotation yet.
  const std::string oneMiB = pattern(0, ProcessLogMiB);
  EXPECT_EQ(log->Write(oneMiB), static_cast<size_t>(ProcessLogMiB));
  EXPECT_FALSE(std::filesystem::exists(managedLogSegmentPath(p, ProcessLogMiB)));
  // One more byte opens the next segment and rewrites the cursor file.
  EXPECT_EQ(log->Write(pattern(ProcessLogMiB, 1)), 1u);
  EXPECT_TRUE(std::filesystem::exists(p + ".segment.00000000000001048576"));
  // The cursor file is written when the segment opens, before the byte that caused it is counted:
  // next is 1048576 although 1048577 bytes have been written.
  EXPECT_EQ(testing::ReadFileOrEmpty(managedLogCursorPath(p)),
            R"({"next":1048576,"segments":[{"start":0,"size":1048576},{"start":1048576,"size":0}]})");

  // Odd-sized writes across further boundaries: the segments in name order are the stream.
  int64_t written = ProcessLogMiB + 1;
  // The running total goes from 1048577 to 1118577, 4264322, 4264323 and 5264322. That is five
  // full segments and 21442 bytes in a sixth, still under 10 MiB, so nothing is dropped and a read
  // from 0 is not truncated.
  for (int64_t n : {int64_t{70000}, 3 * ProcessLogMiB + 17, int64_t{1}, int64_t{999999}}) {
    log->Write(pattern(written, n));
    written += n;
  }
  ASSERT_TRUE(log->close());
  EXPECT_EQ(segmentsInNameOrder(p), pattern(0, written));
  EXPECT_EQ(cursorOf(p)["next"], written);
  auto page = readPersistedManagedLog(p, 0, written);
  EXPECT_EQ(page.text, pattern(0, written));
  EXPECT_EQ(page.next, written);
  EXPECT_FALSE(page.truncated);
}

TEST(ProcessLog, WindowAfterTwentyFiveMiBLiveAndFromDisk) {
  testing::TempDir dir;
  const std::string p = dir.Sub("process-1.stdout.log");
  auto log = newLog(p);
  ASSERT_TRUE(log);
  const int64_t total = 25 * ProcessLogMiB;
  const std::string all = pattern(0, total);
  // 65536 divides 1 MiB evenly, so sixteen writes fill a segment exactly and no write crosses a
  // boundary here.
  for (int64_t off = 0; off < total; off += 65536) log->Write(std::string_view(all).substr(off, 65536));

  auto live = log->read(0, kManagedLogPageBytes);
  // With 25 MiB written and 10 MiB kept, the oldest byte left is at 15 MiB. Cursor 0 lies before
  // it, so the page begins there and is marked truncated.
  EXPECT_EQ(live.start, 15 * ProcessLogMiB);
  EXPECT_TRUE(live.truncated);
  EXPECT_EQ(live.text, all.substr(15 * ProcessLogMiB, kManagedLogPageBytes));
  EXPECT_EQ(live.next, 15 * ProcessLogMiB + kManagedLogPageBytes);
  EXPECT_EQ(log->retainedBytes(), static_cast<size_t>(10 * ProcessLogMiB));

  // Before the close the cursor file lags; the reader refreshes the newest segment.
  auto early = readPersistedManagedLog(p, 0, kManagedLogPageBytes);
  EXPECT_EQ(early.start, 15 * ProcessLogMiB);
  EXPECT_TRUE(early.truncated);
  EXPECT_EQ(early.text, live.text);

  ASSERT_TRUE(log->close());
  std::vector<int64_t> starts;
  const json cursor = cursorOf(p);
  for (const auto& s : cursor["segments"]) starts.push_back(s["start"].get<int64_t>());
  std::vector<int64_t> want;
  for (int64_t m = 15; m < 25; ++m) want.push_back(m * ProcessLogMiB);
  EXPECT_EQ(starts, want);
  // This is the segment just before the window, the last one that had to be deleted.
  EXPECT_FALSE(std::filesystem::exists(managedLogSegmentPath(p, 14 * ProcessLogMiB)));
  EXPECT_EQ(segmentsInNameOrder(p), all.substr(15 * ProcessLogMiB));

  // Paging through the disk copy in 256 KiB steps gives the same bytes as memory.
  int64_t next = 0;
  std::string fromDisk;
  for (;;) {
    auto page = readPersistedManagedLog(p, next, kManagedLogPageBytes);
    // An empty page is the only end signal. The first page jumps from cursor 0 to 15 MiB, and from
    // then on page.next leads through 40 pages of 256 KiB.
    if (page.text.empty()) break;
    fromDisk += page.text;
    next = page.next;
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(fromDisk, all.substr(15 * ProcessLogMiB));
  // read itself does not cap the limit to one page, so a single call can return the whole 10 MiB
  // window.
  EXPECT_EQ(log->read(15 * ProcessLogMiB, 10 * ProcessLogMiB).text, fromDisk);
}

TEST(ProcessLog, SingleHugeWriteKeepsTheLastTenMiB) {
  testing::TempDir dir;
  const std::string p = dir.Sub("process-1.stderr.log");
  auto log = newLog(p);
  ASSERT_TRUE(log);
  const std::string all = pattern(0, 12 * ProcessLogMiB);
  // One write larger than the whole window must still be split at segment boundaries. Of 12 MiB
  // the first 2 MiB go, so the oldest file left starts at exactly 2 MiB.
  log->Write(all);
  auto r = log->read(0, 10 * ProcessLogMiB);
  EXPECT_EQ(r.start, 2 * ProcessLogMiB);
  EXPECT_EQ(r.text, all.substr(2 * ProcessLogMiB));
  ASSERT_TRUE(log->close());
  EXPECT_FALSE(std::filesystem::exists(managedLogSegmentPath(p, ProcessLogMiB)));
  EXPECT_TRUE(std::filesystem::exists(managedLogSegmentPath(p, 2 * ProcessLogMiB)));
  EXPECT_EQ(segmentsInNameOrder(p), all.substr(2 * ProcessLogMiB));
}

TEST(ProcessLog, CursorRules) {
  testing::TempDir dir;
  auto log = newLog(dir.Sub("x.stdout.log"));
  ASSERT_TRUE(log);
  log->Write("hello world");
  struct Case {
    int64_t cursor;
    int64_t limit;
    std::string text;
    int64_t next;
    bool truncated;
  };
  // The stream is 11 bytes long, so 11 is the largest cursor that can come back.
  for (const auto& c : std::vector<Case>{
           {0, 5, "hello", 5, false},
           {6, 100, "world", 11, false},
           {11, 100, "", 11, false},  // at the end: nothing, same cursor
           {500, 100, "", 11, false},  // beyond the end: the end
           {-3, 4, "hell", 4, true},   // negative: from the oldest byte, truncated
           {2, 0, "", 2, false},       // no room
       }) {
    auto r = log->read(c.cursor, c.limit);
    EXPECT_EQ(r.text, c.text) << c.cursor;
    EXPECT_EQ(r.next, c.next) << c.cursor;
    // start names the oldest byte the log holds, not where the page begins, so it stays 0 even
    // when reading from cursor 6.
    EXPECT_EQ(r.start, 0) << c.cursor;
    EXPECT_EQ(r.truncated, c.truncated) << c.cursor;
  }
  // Zero and negative limits mean the default page size, larger ones are cut to it, and smaller
  // positive ones pass unchanged.
  EXPECT_EQ(managedLogsPageLimit(0), kManagedLogPageBytes);
  EXPECT_EQ(managedLogsPageLimit(-5), kManagedLogPageBytes);
  EXPECT_EQ(managedLogsPageLimit(kManagedLogPageBytes + 1), kManagedLogPageBytes);
  EXPECT_EQ(managedLogsPageLimit(7), 7);
}

TEST(ProcessLog, PersistedReadingFallbacks) {
  testing::TempDir dir;
  const std::string p = dir.Sub("p.stdout.log");

  // No files at all: empty, both cursors 0.
  auto none = readPersistedManagedLog(p, 5, 100);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.start, 0);
  // The requested cursor 5 lies beyond an empty stream and is pulled back to its end, 0.
  EXPECT_EQ(none.next, 0);

  // A plain file at the log path is the whole stream.
  testing::WriteFileOrDie(p, "plain output");
  auto plain = readPersistedManagedLog(p, 6, 100);
  EXPECT_EQ(plain.text, "output");
  EXPECT_EQ(plain.next, 12);

  // A cursor file listing eleven segments is ignored; the segment files are found by name,
  // and a segment missing from the middle is jumped over.
  testing::WriteFileOrDie(managedLogSegmentPath(p, 0), "abc");
  // Together with the file above, this leaves offsets 3 to 9 without data.
  testing::WriteFileOrDie(managedLogSegmentPath(p, 10), "klm");
  json segs = json::array();
  // Eleven is one more than the ten segments that a full window leaves in the cursor file.
  for (int i = 0; i < 11; ++i) segs.push_back({{"start", i}, {"size", 1}});
  testing::WriteFileOrDie(managedLogCursorPath(p), json{{"next", 11}, {"segments", segs}}.dump());
  auto scanned = readPersistedManagedLog(p, 0, 100);
  EXPECT_EQ(scanned.text, "abcklm");
  EXPECT_EQ(scanned.next, 13);
  auto fromGap = readPersistedManagedLog(p, 5, 100);
  // Cursor 5 falls in the gap and moves on to 10. That is not truncation, because the oldest
  // segment still starts at 0, before the cursor.
  EXPECT_EQ(fromGap.text, "klm");
  EXPECT_FALSE(fromGap.truncated);

  // A valid cursor file whose oldest segment was rotated away: truncated, from the oldest.
  testing::WriteFileOrDie(managedLogCursorPath(p),
                          R"({"next":13,"segments":[{"start":10,"size":3}]})");
  auto rotated = readPersistedManagedLog(p, 1, 100);
  // The file of segment 0 still exists, yet its "bc" is not returned: a valid cursor file decides
  // which segments count, and the oldest it lists starts at 10.
  EXPECT_EQ(rotated.text, "klm");
  EXPECT_EQ(rotated.start, 10);
  EXPECT_TRUE(rotated.truncated);
}

TEST(ProcessLog, FailingDiskKeepsOutputInMemory) {
  testing::TempDir dir;
  const std::string p = dir.Sub("p.stdout.log");
  // Declared before the log, because the write function holds a reference to it and must not
  // outlive it.
  int calls = 0;
  auto log = newLog(p, [&](int fd, const char* data, size_t n) -> ssize_t {
    if (++calls > 1) {
      // Fails the way write(2) does, with -1 and errno set, since the error message is built from
      // errno.
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, n);
  });
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->writeError());
  EXPECT_EQ(log->Write("on disk\n"), 8u);
  // The full length is reported although the disk write failed, so whoever feeds the log sees no
  // short write.
  EXPECT_EQ(log->Write("lost on disk\n"), 13u);
  EXPECT_EQ(log->Write("memory only\n"), 12u);
  auto err = log->writeError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "PROCESS_LOG_WRITE_FAILED");
  EXPECT_TRUE(err->Retryable);
  EXPECT_EQ(err->Message.rfind("受管进程日志写入失败: write ", 0), 0u) << err->Message;
  EXPECT_NE(err->Message.find("no space left on device"), std::string::npos) << err->Message;
  EXPECT_EQ(calls, 2);  // disk writing stopped for good
  EXPECT_EQ(log->read(0, 100).text, "on disk\nlost on disk\nmemory only\n");
  (void)log->close();
  // Only the first write reached the file, while memory holds all three.
  EXPECT_EQ(testing::ReadFileOrEmpty(managedLogSegmentPath(p, 0)), "on disk\n");
}

TEST(ProcessLog, WatchForTheScratchFolderName) {
  const std::string tempDir = "/base/runtimes/command/tmp/c1/process-0123abcd";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool referenced;
  };
  // The watch looks for the last folder name of the path, ignoring case, and must also find it
  // when it is spread over several writes. In the near miss the joined text ends in "abce" instead
  // of "abcd".
  for (const auto& c : std::vector<Case>{
           {"quiet", {"nothing to see\n", "still nothing"}, false},
           {"exact", {"tmp at process-0123abcd/task\n"}, true},
           {"upper", {"PROCESS-0123ABCD"}, true},
           {"mixed", {"Process-0123AbCd"}, true},
           {"split in two", {"xx process-01", "23abcd yy"}, true},
           {"split in many", {"pro", "c", "ess-", "0", "123a", "bcd"}, true},
           {"near miss", {"process-0123abc", "e"}, false},
       }) {
    testing::TempDir dir;
    auto log = newLog(dir.Sub("p.stdout.log"));
    ASSERT_TRUE(log);
    // Set before the first write, so that the watch sees the output as it passes through.
    log->protectPath(tempDir);
    for (const auto& w : c.writes) log->Write(w);
    EXPECT_EQ(log->referencesPath(tempDir), c.referenced) << c.name;
  }
  // The name is passed in lower and upper case, and each character may match either form, so mixed
  // case such as "XbC" is found.
  EXPECT_TRUE(containsGeneratedPathFold("aXbC", "xbc", "XBC"));
  EXPECT_FALSE(containsGeneratedPathFold("xb", "xbc", "XBC"));

  // Without the watch, the exact path in memory still counts; a missing log path never does.
  testing::TempDir dir;
  auto log = newLog(dir.Sub("q.stdout.log"));
  log->Write("cd " + tempDir + " && ls\n");
  EXPECT_TRUE(log->referencesPath(tempDir));
  EXPECT_FALSE(log->referencesPath(""));
  EXPECT_FALSE(log->referencesPath("/elsewhere"));
}

TEST(ProcessLog, DiscardRemovesTheFilesOfAnUnstartedProcess) {
  testing::TempDir dir;
  const std::string p = dir.Sub("p.stdout.log");
  auto log = newLog(p);
  ASSERT_TRUE(log);
  // Creating the log already made a segment and a cursor file, and both must go for the folder to
  // be empty.
  log->discardUnstarted();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quarnel::commands
