/*
 * Validates JSON text and splits a top-level object into its members without converting numbers,
 * by copying checked source text into an output string. A scanner holds one position that its
 * methods move forward, recursing through value for nested objects and arrays. A false return
 * abandons the whole scan, so partial output is discarded by scanRawJSONObject. Keys are the one
 * part that gets decoded, so that different spellings of a key meet in one map entry;
 * encodeRawJSONObject turns such a map back into text.
 */
#include "cli/raw_json.h"

#include <cstdint>

#include "base/hex_digit.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnel::cli {

namespace {

// Deeper nesting than this is refused, as standard decoders do.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A validating scanner that copies each value compacted into an output string.
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // At the end this gives a NUL, which matches no structural character or digit, so callers need
  // no separate bounds check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  size_t pos() const { return pos_; }

  // One value (no surrounding white space consumed) appended compacted to out.
  bool value(std::string& out, int depth) {
    // The depth is the number of containers open around this value; the limit bounds the recursion
    // and with it the stack use.
    if (depth > kMaxDepth || atEnd()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out, depth + 1, nullptr);
    if (c == '[') return array(out, depth + 1);
    if (c == '"') return string(out);
    if (c == '-' || isDigit(c)) return number(out);
    // Only the literal's own letters are compared. In "nullx" the scan stops after "null", and the
    // caller then fails on the "x".
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        out.append(lit);
        pos_ += lit.size();
        return true;
      }
    }
    return false;
  }

  // An object; with members set, each member's compacted value is stored under its key.
  bool object(std::string& out, int depth, rawJSONMembers* members) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '{'
    out.push_back('{');
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      out.push_back('}');
      return true;
    }
    // Leaves only through a return: true at the closing brace, false on the first syntax error.
    // After a comma the next round demands a key, so a trailing comma as in {"a":1,} is refused.
    for (bool first = true;; first = false) {
      if (!first) out.push_back(',');
      skipSpace();
      if (peek() != '"') return false;
      const size_t keyStart = pos_;
      if (!string(out)) return false;
      // The key is taken from the source, not from out, where string may have replaced characters
      // with escapes.
      const std::string_view keyLiteral = s_.substr(keyStart, pos_ - keyStart);
      skipSpace();
      if (peek() != ':') return false;
      ++pos_;
      out.push_back(':');
      skipSpace();
      // The member gets its own buffer so that its text can go both to out and into the map.
      std::string member;
      if (!value(member, depth)) return false;
      out.append(member);
      if (members != nullptr) {
        auto key = decodeJSONStringLiteral(keyLiteral);
        if (!key) return false;
        (*members)[*key] = std::move(member);
      }
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        out.push_back('}');
        return true;
      }
      return false;
    }
  }

 private:
  bool array(std::string& out, int depth) {
    ++pos_;  // '['
    out.push_back('[');
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      out.push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out.push_back(',');
      skipSpace();
      // Appends straight to out, as elements need not be kept apart the way object members do.
      if (!value(out, depth)) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out.push_back(']');
        return true;
      }
      return false;
    }
  }

  // Copies a literal including its quotes and leaves existing escapes untouched. False means an
  // unterminated string, a raw control character or a bad escape.
  bool string(std::string& out) {
    ++pos_;  // '"'
    out.push_back('"');
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out.push_back('"');
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          // The six characters are the backslash, the u and four hex digits; checking the length
          // first keeps the loop inside the text.
          if (pos_ + 6 > s_.size()) return false;
          for (size_t k = 2; k < 6; ++k) {
            if (HexDigitValue(s_[pos_ + k]) < 0) return false;
          }
          out.append(s_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        out.append(s_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if (c == '<') {
        out.append("\\u003c");
      } else if (c == '>') {
        out.append("\\u003e");
      } else if (c == '&') {
        out.append("\\u0026");
      } else if (c == 0xE2 && pos_ + 2 < s_.size() && static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s_[pos_ + 2]) == 0xA8 || static_cast<unsigned char>(s_[pos_ + 2]) == 0xA9)) {
        out.append(static_cast<unsigned char>(s_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        pos_ += 3;
        continue;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++pos_;
    }
    return false;
  }

  bool number(std::string& out) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero ends the integer part: for "01" the scan stops before the "1", and the caller
    // refuses what follows.
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++pos_;
    }
    // Copies the digits as they stand, so "1.0" and "1e5" are not normalised.
    out.append(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> decodeJSONStringLiteral(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  std::string out;
  const std::string_view body = lit.substr(1, lit.size() - 2);
  // Reads four hex digits at an offset in body, or gives -1 when they are cut short or not hex.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > body.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = HexDigitValue(body[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Catches a literal whose closing quote is itself escaped, leaving a lone backslash at the end
    // of body.
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int hi = hex4(i + 2);
        if (hi < 0) return std::nullopt;
        // Moves past the first escape, so that i now points at a possible low surrogate.
        i += 6;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (cp >= 0xD800 && cp < 0xDC00) {
          int lo = i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' ? hex4(i + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            // Joins a surrogate pair: for D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            // Only the first escape is consumed here; whatever follows is decoded by itself in the
            // next round.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendRune(out, cp);
        // Skips the i += 2 below, since i has already been advanced by 6 or 12.
        continue;
      }
      default: return std::nullopt;
    }
    i += 2;
  }
  return out;
}

rawJSONObject scanRawJSONObject(std::string_view text) {
  rawJSONObject result;
  scanner sc(text);
  sc.skipSpace();
  std::string compact;
  bool ok;
  rawJSONMembers members;
  const char first = sc.peek();
  if (first == '{') {
    // Calls object directly to collect the members. Depth 1 is what value would pass for an
    // outermost object, and nested objects get no map.
    ok = sc.object(compact, 1, &members);
  } else {
    ok = sc.value(compact, 0);
  }
  sc.skipSpace();
  // Text left after the value makes the whole input invalid, and result still has its initial
  // kInvalid.
  if (!ok || !sc.atEnd()) return result;
  if (first == '{') {
    result.kind = rawJSONKind::kObject;
    result.members = std::move(members);
  } else {
    // The comparison is exact because compact holds no white space, and a string "null" would
    // still carry its quotes.
    result.kind = compact == "null" ? rawJSONKind::kNull : rawJSONKind::kNotObject;
  }
  return result;
}

// The values are inserted unchecked, so each must already be valid JSON text, as scanRawJSONObject
// delivers it. An empty map gives {}.
std::string encodeRawJSONObject(const rawJSONMembers& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    out.append(EncodeJSON(json(key), -1));
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace quarnel::cli
