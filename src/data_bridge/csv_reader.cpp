#include "data_bridge/csv_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace quarnel::data_bridge {

namespace {

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

Error bareQuote(int64_t line, size_t col) {
  return Error(fmt::format("CSV 第 {} 行第 {} 列: 未加引号的字段中出现了引号", line, col));
}

Error badQuote(int64_t line, size_t col) {
  return Error(fmt::format("CSV 第 {} 行第 {} 列: 引号字段的引号多余或缺失", line, col));
}

}  // namespace

Result<int> CsvReader::nextByte() {
  if (pos_ == len_) {
    if (eof_) return -1;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::System("read", errno));
      if (n == 0) {
        eof_ = true;
        return -1;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      break;
    }
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

Result<bool> CsvReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    // Whole runs up to a line feed are copied from the buffer at once.
    if (pos_ < len_) {
      const char* start = buf_ + pos_;
      const void* nl = memchr(start, '\n', len_ - pos_);
      const size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, n);
      pos_ += n;
      if (nl != nullptr) break;
      continue;
    }
    auto b = nextByte();
    if (!b) return Fail(b.error());
    if (*b < 0) break;
    --pos_;  // put it back: the run copy above takes it
  }
  if (line.empty()) return false;
  ++line_;
  const size_t n = line.size();
  if (line.back() != '\n') {
    // The last line without a line feed: a carriage return at its very end goes.
    if (line.back() == '\r') line.pop_back();
  } else if (n >= 2 && line[n - 2] == '\r') {
    line.erase(n - 2, 1);
  }
  return true;
}

Result<std::optional<std::vector<std::string>>> CsvReader::Read() {
  std::string line;
  for (;;) {
    auto got = readLine(line);
    if (!got) return Fail(got.error());
    if (!*got) {
      if (records_ == 0) return Fail(kCSVEmpty);
      return std::optional<std::vector<std::string>>();
    }
    if (line.size() != lengthNL(line)) break;  // empty lines are skipped
  }
  const int64_t recordLine = line_;
  std::vector<std::string> fields;
  std::string field;
  std::string_view rest(line);
  size_t col = 1;
  for (;;) {
    if (rest.empty() || rest.front() != '"') {
      const size_t comma = rest.find(',');
      std::string_view f = comma != std::string_view::npos ? rest.substr(0, comma) : rest.substr(0, rest.size() - lengthNL(rest));
      if (const size_t q = f.find('"'); q != std::string_view::npos) return Fail(bareQuote(line_, col + q));
      fields.emplace_back(f);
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
        if (!rest.empty() && rest.front() == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          ++col;
        } else if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          ++col;
          fields.push_back(field);
          more = false;  // the next field follows on this line
        } else if (rest.size() == lengthNL(rest)) {
          fields.push_back(field);
          rest = std::string_view();
          goto recordDone;
        } else {
          return Fail(badQuote(line_, col));
        }
      } else if (!rest.empty()) {
        field.append(rest);
        auto got = readLine(line);
        if (!got) return Fail(got.error());
        if (!*got) line.clear();
        rest = line;
        col = 1;
      } else {
        return Fail(badQuote(fieldLine, fieldCol));
      }
    }
  }
recordDone:
  ++records_;
  if (fieldsPerRecord_ == 0) {
    fieldsPerRecord_ = fields.size();
  } else if (fields.size() != fieldsPerRecord_) {
    return Fail(fmt::format("CSV 第 {} 行: 有 {} 个字段，与第一条记录的 {} 个不同", recordLine, fields.size(),
                            fieldsPerRecord_));
  }
  return std::optional<std::vector<std::string>>(std::move(fields));
}

}  // namespace quarnel::data_bridge
