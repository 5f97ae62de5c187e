// A CSV record reader over an open file descriptor, through a 4096-byte buffer: fields
// separated by ",", double-quoted fields with doubled quotes inside that may span lines, a
// quote inside an unquoted field or after a closing quote is an error, leading spaces kept,
// empty lines skipped, every record as many fields as the first. Lines end with a line feed,
// a carriage return and line feed (read as a line feed) or a carriage return alone (as old
// spreadsheet exports write them); inside a quoted field the first two become "\n" of the
// value and a lone carriage return stays itself. No byte-order mark is removed. Errors name
// the line and column.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::data_bridge {

// The failure of reading from an empty file (or one of empty lines only).
inline constexpr const char* kCSVEmpty = "CSV 文件为空";

class CsvReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Reads from fd's current position; the descriptor stays the caller's.
  explicit CsvReader(int fd) : fd_(fd) {}

  // The next record; nullopt at the end of the input. The end of an input without any
  // record is the failure kCSVEmpty.
  Result<std::optional<std::vector<std::string>>> Read();

 private:
  // The next line with its line end: "\n" for "\n" and "\r\n", "\r" for a carriage return
  // alone, nothing for the last line when the input ends without one. False at the end.
  Result<bool> readLine(std::string& line);
  // The byte at the read position, refilling the buffer when it is used up; -1 at the end.
  Result<int> peekByte();

  int fd_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int64_t line_ = 0;          // lines read so far
  int64_t records_ = 0;       // records read so far
  size_t fieldsPerRecord_ = 0;
};

}  // namespace quarnel::data_bridge
