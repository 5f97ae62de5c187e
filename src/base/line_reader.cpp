/*
 * Turns a byte stream into lines by pushing chunks through a splitter and pulling finished lines
 * from a queue. LineReader::Next reads the descriptor only while ready_ is empty; the splitter's
 * callback fills that queue, and one read may add several lines or none. A failure or the end is
 * stored and reported only once the queue has drained, so lines finished earlier still come out,
 * in order.
 */
#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace quarnel {

size_t LineSplitter::Write(std::string_view chunk) {
  const size_t total = chunk.size();
  while (!chunk.empty() && !overflowed_) {
    const size_t nl = chunk.find('\n');
    const bool ends = nl != std::string_view::npos;
    std::string_view piece = ends ? chunk.substr(0, nl + 1) : chunk;
    chunk.remove_prefix(piece.size());
    pending_ = true;
    if (limit_.longLine == LongLinePolicy::kTruncate) {
      // The newline takes room here too: with maxLine 4, "abcdef\n" is kept as "abcd", and later
      // pieces of that line add nothing.
      if (line_.size() < limit_.maxLine) line_.append(piece.substr(0, limit_.maxLine - line_.size()));
    } else if (!tooLong_) {
      // The "\n" does not count against the limit here.
      std::string_view content = ends ? piece.substr(0, piece.size() - 1) : piece;
      // With maxLine 4, "abcd\n" fits, while "abc" followed by "de" makes 5 and marks the line.
      if (line_.size() + content.size() > limit_.maxLine) {
        tooLong_ = true;
        line_.clear();
        line_.shrink_to_fit();
        if (limit_.longLine == LongLinePolicy::kEnd) {
          overflowed_ = true;
          break;
        }
      } else {
        line_.append(piece);
      }
    }
    if (ends) finishLine();
  }
  return total;
}

void LineSplitter::Flush() {
  if (pending_ && !overflowed_) finishLine();
}

void LineSplitter::finishLine() {
  const bool drop = tooLong_;
  pending_ = false;
  tooLong_ = false;
  std::string line = std::move(line_);
  // A moved-from string has an unspecified value, so it is cleared before the next line is built
  // in it.
  line_.clear();
  if (drop) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (emit_) emit_(std::move(line));
}

// A size of 0 would make read return 0, which Next takes for the end, so the default replaces it.
LineReader::LineReader(int fd, LineLimit limit, size_t bufferSize)
    : fd_(fd),
      bufferSize_(bufferSize == 0 ? kDefaultBuffer : bufferSize),
      splitter_(limit, [this](std::string line) { ready_.push_back(std::move(line)); }) {}

Result<std::optional<std::string>> LineReader::Next() {
  while (ready_.empty()) {
    if (failed_) return Fail(*failed_);
    if (ended_) return std::optional<std::string>();
    if (buf_.empty()) buf_.resize(bufferSize_);
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = Error::System("read", errno);
      continue;
    }
    if (n == 0) {
      splitter_.Flush();
      ended_ = true;
      continue;
    }
    splitter_.Write(std::string_view(buf_.data(), static_cast<size_t>(n)));
    if (splitter_.overflowed()) failed_ = Error(kLineTooLong);
  }
  std::string line = std::move(ready_.front());
  ready_.pop_front();
  return std::optional<std::string>(std::move(line));
}

Status ReadLines(int fd, LineLimit limit, const std::function<void(std::string)>& emit, size_t bufferSize) {
  LineReader reader(fd, limit, bufferSize);
  for (;;) {
    auto line = reader.Next();
    if (!line) return Fail(line.error());
    if (!*line) return Ok();
    if (emit) emit(std::move(**line));
  }
}

}  // namespace quarnel
