// Splitting a byte stream (a child's output, a pipe) into lines under a length limit: one
// splitter that is fed chunks, and a reader that pulls lines from a descriptor through a
// buffer of fixed size. A line loses its trailing "\n" and "\r"; a bare newline is an empty
// line; an unterminated last line counts as a line. What happens to a line longer than the
// limit is the caller's choice: cut it, drop it whole (the stream is still read on, so the
// writer never blocks), or end the stream there.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel {

// The error of a line over the limit under LongLinePolicy::kEnd.
inline constexpr const char* kLineTooLong = "line too long";

enum class LongLinePolicy {
  kTruncate,  // keep the first maxLine bytes (the "\n" counted among them), drop the rest
  kDrop,      // read the line to its end and hand nothing over
  kEnd,       // the stream ends at that line with kLineTooLong
};

struct LineLimit {
  size_t maxLine = 8192;
  LongLinePolicy longLine = LongLinePolicy::kTruncate;
};

// Fed chunks of one stream; hands every finished line to `emit`. Belongs to one stream.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string line)>;
  LineSplitter(LineLimit limit, Emit emit) : limit_(limit), emit_(std::move(emit)) {}

  // Takes the whole chunk; never fails. Under kEnd nothing more is taken after a long line.
  size_t Write(std::string_view chunk);
  // Hands over the pending unterminated line, if any (a long one follows the policy).
  void Flush();
  // A line went over the limit under kEnd.
  bool overflowed() const { return overflowed_; }

 private:
  void finishLine();

  LineLimit limit_;
  Emit emit_;
  std::string line_;
  bool pending_ = false;    // bytes of an unfinished line arrived
  bool tooLong_ = false;    // the unfinished line went over the limit
  bool overflowed_ = false;
};

// Pulls lines from a descriptor (not owned) that it reads `bufferSize` bytes at a time.
class LineReader {
 public:
  static constexpr size_t kDefaultBuffer = 64 * 1024;
  LineReader(int fd, LineLimit limit, size_t bufferSize = kDefaultBuffer);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; none at the end of the stream; a read failure or, under kEnd, a line over
  // the limit (kLineTooLong) as the error. Once ended or failed it keeps answering the same.
  Result<std::optional<std::string>> Next();

 private:
  int fd_;
  size_t bufferSize_;
  std::vector<char> buf_;  // allocated on the first read
  std::deque<std::string> ready_;
  LineSplitter splitter_;
  bool ended_ = false;
  std::optional<Error> failed_;
};

// Reads the descriptor to its end, handing every line to `emit`; the read failure, or under
// kEnd kLineTooLong, is returned (the lines before it were handed over).
Status ReadLines(int fd, LineLimit limit, const std::function<void(std::string)>& emit,
                 size_t bufferSize = LineReader::kDefaultBuffer);

}  // namespace quarnel
