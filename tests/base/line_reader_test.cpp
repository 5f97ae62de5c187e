// The line splitter's three long-line policies, and the reader over a real pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/line_reader.h"

namespace quarnel {
namespace {

using Lines = std::vector<std::string>;

// Each row feeds its chunks to a fresh splitter, flushes once, then compares the delivered lines
// and the overflow flag. Chunk borders carry no meaning: "he", "llo\r", "\nwor", "ld" must give
// "hello" and "world", and "world" has no newline, so it appears only if the end of input is
// flushed.
TEST(LineSplitter, Policies) {
  struct Case {
    const char* name;
    LineLimit limit;
    Lines chunks;
    Lines want;
    bool overflow = false;
  };
  const std::string longLine(20, 'z');
  const Case cases[] = {
      {"truncate keeps the head", {8, LongLinePolicy::kTruncate}, {longLine + "\nok\n"}, {"zzzzzzzz", "ok"}},
      {"drop skips the whole line", {8, LongLinePolicy::kDrop}, {"a\n", longLine.substr(0, 5), longLine + "\r\n", "b"},
       {"a", "b"}},
      {"drop keeps a line at the limit", {4, LongLinePolicy::kDrop}, {"abcd\n", "abcde\n", "\n"}, {"abcd", ""}},
      {"end stops at the long line", {8, LongLinePolicy::kEnd}, {"a\n", longLine + "\nlater\n"}, {"a"}, true},
      {"an unterminated long last line", {8, LongLinePolicy::kDrop}, {"a\n" + longLine}, {"a"}},
      {"split across chunks", {64, LongLinePolicy::kEnd}, {"he", "llo\r", "\nwor", "ld"}, {"hello", "world"}},
  };
  for (const auto& c : cases) {
    Lines got;
    LineSplitter s(c.limit, [&](std::string line) { got.push_back(std::move(line)); });
    // Write must report the whole chunk as taken even when the policy discards part of it, as in
    // the kEnd row, where "later" is never delivered.
    for (const auto& chunk : c.chunks) EXPECT_EQ(s.Write(chunk), chunk.size()) << c.name;
    s.Flush();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.overflowed(), c.overflow) << c.name;
  }
}

TEST(LineReader, ReadsAPipeThroughASmallBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The data passes 105,000 bytes, more than a Linux pipe holds by default, so writing it on this
  // thread would block before ReadLines could drain it.
  std::thread writer([w = fds[1]] {
    std::string data = "first\n" + std::string(100000, 'x') + "\nthird\n" + std::string(5000, 'y') + "\nlast";
    (void)!::write(w, data.data(), data.size());
    ::close(w);
  });
  Lines got;
  auto st = ReadLines(fds[0], {4096, LongLinePolicy::kDrop}, [&](std::string l) { got.push_back(std::move(l)); }, 1000);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(st);
  EXPECT_EQ(got, (Lines{"first", "third", "last"}));

  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer2([w = fds[1]] {
    // About 10,000 bytes fit in the pipe, so this writer finishes although the reader gives up at
    // the long line.
    std::string data = "one\n" + std::string(10000, 'x') + "\nnever\n";
    (void)!::write(w, data.data(), data.size());
    ::close(w);
  });
  LineReader r(fds[0], {4096, LongLinePolicy::kEnd}, 512);
  auto one = r.Next();
  // The outer value tells success from failure, the inner one whether a line came.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "one");
  auto over = r.Next();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kLineTooLong);
  EXPECT_FALSE(r.Next());  // stays failed
  ::close(fds[0]);
  writer2.join();
}

}  // namespace
}  // namespace quarnel
