/*
 * Turns bytes into CSV records in three layers: peekByte refills the buffer, readLine gathers one
 * line and normalises its end, and ReadInto splits it into fields, fetching more lines while a
 * quoted field is open. The layers share the buffer position and the line counter, which lets a
 * failure name its place. The first record, or the part given to a ranged reader, fixes the field
 * count for the records after it.
 */
#include "data_bridge/csv_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace quarnel::data_bridge {

namespace {

// 1 when the line ends with its line end ("\n", or "\r" for a carriage return alone).
size_t lengthNL(std::string_view s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r') ? 1 : 0; }

Error bareQuote(int64_t line, size_t col) {
  return Error(fmt::format("CSV 第 {} 行第 {} 列: 未加引号的字段中出现了引号", line, col));
}

Error badQuote(int64_t line, size_t col) {
  return Error(fmt::format("CSV 第 {} 行第 {} 列: 引号字段的引号多余或缺失", line, col));
}

}  // namespace

Result<int> CsvReader::peekByte() {
  if (pos_ == len_) {
    if (eof_) return -1;
    for (;;) {
      size_t want = kBufferSize;
      // The remaining length is held at 0 or more, so a reader at the end of its range wants 0
      // bytes and takes that as the end without a read.
      if (ranged_ && end_ >= 0) want = static_cast<size_t>(std::min<int64_t>(want, std::max<int64_t>(end_ - next_, 0)));
      const ssize_t n = want == 0 ? 0 : ranged_ ? ::pread(fd_, buf_, want, next_) : ::read(fd_, buf_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::System("read", errno));
      if (n == 0) {
        // The end is remembered, so later calls return -1 without reading again.
        eof_ = true;
        return -1;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      next_ += n;
      break;
    }
  }
  // The cast keeps byte 0xFF at 255; as a signed char it would be -1 and pass for the end of the
  // input.
  return static_cast<unsigned char>(buf_[pos_]);
}

Result<bool> CsvReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    // Whole runs up to a line end are copied from the buffer at once.
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const char* end = buf_ + len_;
      const char* stop = std::find_if(start, end, [](char c) { return c == '\n' || c == '\r'; });
      line.append(start, stop);
      pos_ += static_cast<size_t>(stop - start);
      // The buffer ended in mid-line: the next turn finds pos_ equal to len_ and refills through
      // peekByte below.
      if (stop == end) continue;
      ++pos_;
      if (*stop == '\n') {
        line.push_back('\n');
        break;
      }
      // A carriage return: with a line feed after it (perhaps in the next read) the pair is
      // one "\n"; alone it ends the line as itself.
      auto next = peekByte();
      if (!next) return Fail(next.error());
      // At the end of the input *next is -1, so a carriage return as the last byte takes the else
      // branch and stays itself.
      if (*next == '\n') {
        ++pos_;
        line.push_back('\n');
      } else {
        line.push_back('\r');
      }
      break;
    }
    auto b = peekByte();
    if (!b) return Fail(b.error());
    if (*b < 0) break;
  }
  // A blank line still holds its line end here, so an empty string can only mean that the input
  // ended.
  if (line.empty()) return false;
  ++line_;
  return true;
}

Result<std::optional<std::vector<std::string>>> CsvReader::Read() {
  std::vector<std::string> fields;
  auto got = ReadInto(fields);
  if (!got) return Fail(got.error());
  if (!*got) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(fields));
}

// After a failure `fields` may mix parts of this record with strings of the one before, so use it
// only when the result is true.
Result<bool> CsvReader::ReadInto(std::vector<std::string>& fields) {
  std::string& line = lineBuf_;
  for (;;) {
    auto got = readLine(line);
    if (!got) return Fail(got.error());
    if (!*got) {
      // A ranged reader with a known field count starts with records_ at 1, so an empty range ends
      // with false instead of this failure.
      if (records_ == 0) return Fail(kCSVEmpty);
      return false;
    }
    if (line.size() != lengthNL(line)) break;  // empty lines are skipped
  }
  // Taken now because line_ moves on when a quoted field spans lines.
  const int64_t recordLine = line_;
  size_t count = 0;
  // The next field's string, reused from the last record where there is one.
  auto nextField = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count++];
    f.clear();
    return f;
  };
  std::string& field = fieldBuf_;
  std::string_view rest(line);
  size_t col = 1;
  for (;;) {
    if (rest.empty() || rest.front() != '"') {
      const size_t comma = rest.find(',');
      // For "ab,c\n" the first field is cut at the comma and the last loses its line end. After
      // "a," the rest is empty, which yields a final empty field.
      std::string_view f = comma != std::string_view::npos ? rest.substr(0, comma) : rest.substr(0, rest.size() - lengthNL(rest));
      // Columns count bytes from 1: in a,b"c the second field starts at column 3 and its quote is
      // at index 1, so column 4 is named.
      if (const size_t q = f.find('"'); q != std::string_view::npos) return Fail(bareQuote(line_, col + q));
      nextField().assign(f);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    // A quoted field, possibly over several lines.
    const int64_t fieldLine = line_;
    const size_t fieldCol = col;
    rest.remove_prefix(1);
    ++col;
    field.clear();
    bool more = true;
    while (more) {
      const size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        col += q + 1;
        // In "a""b",c the first inner quote is followed by another, so one quote joins the value;
        // the quote after b is followed by a comma and closes the field.
        if (!rest.empty() && rest.front() == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          ++col;
        } else if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          ++col;
          nextField().assign(field);
          more = false;  // the next field follows on this line
        } else if (rest.size() == lengthNL(rest)) {
          nextField().assign(field);
          rest = std::string_view();
          goto recordDone;
        } else {
          return Fail(badQuote(line_, col));
        }
      } else if (!rest.empty()) {
        // The text, line end included, must be copied before readLine runs, because rest is a view
        // into the buffer that readLine overwrites.
        field.append(rest);
        auto got = readLine(line);
        if (!got) return Fail(got.error());
        // At the end of the input rest becomes empty, and the next turn reports the unclosed field
        // at the place where it opened.
        if (!*got) line.clear();
        rest = line;
        col = 1;
      } else {
        return Fail(badQuote(fieldLine, fieldCol));
      }
    }
  }
recordDone:
  // Drops strings left over from an earlier, longer record.
  fields.resize(count);
  ++records_;
  if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = fields.size();
  } else if (fields.size() != fieldsPerRecord_) {
    return Fail(fmt::format("CSV 第 {} 行: 有 {} 个字段，与第一条记录的 {} 个不同", recordLine, fields.size(),
                            fieldsPerRecord_));
  }
  return true;
}

}  // namespace quarnel::data_bridge
