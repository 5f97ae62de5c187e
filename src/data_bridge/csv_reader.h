// A CSV record reader over an open file descriptor, through a 4096-byte buffer: fields
// separated by ",", double-quoted fields with doubled quotes inside that may span lines, a
// quote inside an unquoted field or after a closing quote is an error, leading spaces kept,
// empty lines skipped, every record as many fields as the first. Lines end with a line feed,
// a carriage return and line feed (read as a line feed) or a carriage return alone (as old
// spreadsheet exports write them); inside a quoted field the first two become "\n" of the
// value and a lone carriage return stays itself. No byte-order mark is removed. Errors name
// the line and column.
#pragma once

#include <cstdint>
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

  // Where a reader over part of a file starts: the part begins at a record boundary of the
  // whole file, after `linesBefore` lines, whose records have `fieldsPerRecord` fields.
  struct Part {
    int64_t begin = 0;
    int64_t end = -1;  // -1: up to the end of the file
    int64_t linesBefore = 0;
    size_t fieldsPerRecord = 0;
  };
  // Reads the byte range of `part` with positioned reads (the descriptor's own position
  // is left alone), as the reader of the whole file would read it from that boundary:
  // the same records, and failures naming the same lines. No range is ever "empty".
  CsvReader(int fd, const Part& part)
      : fd_(fd), ranged_(true), next_(part.begin), end_(part.end), line_(part.linesBefore),
        records_(part.fieldsPerRecord > 0 ? 1 : 0), fieldsPerRecord_(part.fieldsPerRecord) {}

  // The next record; nullopt at the end of the input. The end of an input without any
  // record is the failure kCSVEmpty.
  Result<std::optional<std::vector<std::string>>> Read();
  // The same into `fields` (its strings reused); false at the end of the input.
  Result<bool> ReadInto(std::vector<std::string>& fields);

  // Lines read so far (blank lines and the lines inside quoted fields included).
  int64_t lines() const { return line_; }
  // Just after the last byte the reader used: a file offset for a ranged reader, else the
  // count of bytes used from where the descriptor stood at the start.
  int64_t offset() const { return next_ - static_cast<int64_t>(len_ - pos_); }

 private:
  // The next line with its line end: "\n" for "\n" and "\r\n", "\r" for a carriage return
  // alone, nothing for the last line when the input ends without one. False at the end.
  Result<bool> readLine(std::string& line);
  // The byte at the read position, refilling the buffer when it is used up; -1 at the end.
  Result<int> peekByte();

  int fd_;
  bool ranged_ = false;
  int64_t next_ = 0;  // ranged: the file offset of the next read
  int64_t end_ = -1;  // ranged: the end of the range, -1 for the end of the file
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int64_t line_ = 0;          // lines read so far
  int64_t records_ = 0;       // records read so far
  size_t fieldsPerRecord_ = 0;
  std::string lineBuf_;   // the line being split, kept for its capacity
  std::string fieldBuf_;  // a quoted field being gathered, likewise
};

}  // namespace quarnel::data_bridge
