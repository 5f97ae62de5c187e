#include "data_bridge/record_fields.h"

#include <cstdint>
#include <cstring>

#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Containers nested deeper than this are left to the full decoder.
constexpr int kMaxDepth = 64;

constexpr bool hasZeroByte(uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }

// Whether any of eight string bytes needs a closer look: a quote, a backslash, a control
// character or a byte of a multi-byte sequence.
constexpr bool needsLook(uint64_t x) {
  return hasZeroByte(x ^ (kOnes * '"')) || hasZeroByte(x ^ (kOnes * '\\')) ||
         (((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs)) != 0;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over an object's text. Every method answers false both for a text that is not
// valid JSON and for one the pass leaves to the full decoder; true means the decoder
// accepts the text and the spans are right.
class QuickScan {
 public:
  QuickScan(std::string_view text, const std::vector<std::string>& names, std::vector<std::string_view>& spans)
      : p_(text.data()), end_(text.data() + text.size()), names_(names), spans_(spans) {}

  bool topObject() {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return atEnd();
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* keyStart = p_ + 1;
      bool escaped = false;
      if (!string(&escaped)) return false;
      // A key written with escapes could spell a wanted name: decoded whole instead.
      if (escaped) return false;
      const std::string_view key(keyStart, static_cast<size_t>(p_ - 1 - keyStart));
      if (!colon()) return false;
      const char* valueStart = p_;
      if (!value(1)) return false;
      for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == key) spans_[i] = std::string_view(valueStart, static_cast<size_t>(p_ - valueStart));
      }
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return atEnd();
    }
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  bool colon() {
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return string(&escaped);
      }
      case '{': return container(depth, true);
      case '[': return container(depth, false);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return (*p_ == '-' || isDigit(*p_)) && number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool container(int depth, bool object) {
    if (depth >= kMaxDepth) return false;
    const char close = object ? '}' : ']';
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    while (true) {
      if (object) {
        if (p_ == end_ || *p_ != '"') return false;
        bool escaped = false;
        if (!string(&escaped) || !colon()) return false;
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  // A number by the JSON grammar whose value is surely finite as a double (the decoder
  // refuses one that overflows): below 10^308 by its digits and exponent.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    const int64_t whole = p_ - digits;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    return whole + exponent <= 308;
  }

  // A string from its opening quote; *escaped tells whether it held an escape.
  bool string(bool* escaped) {
    ++p_;
    while (true) {
      while (end_ - p_ >= 8) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        if (needsLook(x)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        *escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; return true;
      case 'u': break;
      default: return false;
    }
    ++p_;
    const int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate needs its low half right after it.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    const int low = hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return -1;
      unit = unit * 16 + d;
    }
    p_ += 4;
    return unit;
  }

  // One well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, at most
  // U+10FFFF).
  bool utf8() {
    const auto c = static_cast<unsigned char>(*p_);
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const auto d = static_cast<unsigned char>(p_[i]);
      if (d < lo || d > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    p_ += more + 1;
    return true;
  }

  const char* p_;
  const char* end_;
  const std::vector<std::string>& names_;
  std::vector<std::string_view>& spans_;
};

// The value of one checked span, as parseJSONValue reads it; text without escapes and short
// whole numbers are read here directly.
Result<Value> spanValue(std::string_view span) {
  if (span.front() == '"' && span.find('\\') == std::string_view::npos) {
    return Value(std::string(span.substr(1, span.size() - 2)));
  }
  const bool negative = span.front() == '-';
  const std::string_view digits = negative ? span.substr(1) : span;
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return Value(negative ? -n : n);
  }
  return parseJSONValue(span);
}

}  // namespace

Status RecordFieldReader::read(std::string_view text, std::vector<Value>& values) const {
  values.assign(names_.size(), Value());
  std::vector<std::string_view> spans(names_.size());
  bool quick = QuickScan(text, names_, spans).topObject();
  for (size_t i = 0; quick && i < spans.size(); ++i) {
    if (spans[i].empty()) continue;
    auto v = spanValue(spans[i]);
    if (!v) {
      quick = false;
      break;
    }
    values[i] = std::move(*v);
  }
  if (quick) return Ok();
  auto object = decodeJSONMap(text);
  if (!object) return Fail(object.error());
  for (size_t i = 0; i < names_.size(); ++i) {
    auto it = object->find(names_[i]);
    values[i] = it == object->end() ? Value() : it->second;
  }
  return Ok();
}

}  // namespace quarnel::data_bridge
