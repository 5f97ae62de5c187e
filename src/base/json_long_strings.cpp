#include "base/json_long_strings.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex_digit.h"

namespace quarnel {

namespace {

// The four hex digits after "\u" at `p` (which has at least 6 bytes before `end`), or -1.
inline int codeUnit(const unsigned char* p, const unsigned char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = HexDigitValue(static_cast<char>(p[i]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

template <class Out>
void appendUTF8(Out& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence that starts at `p` (a byte from 0x80 on), or 0.
inline size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

namespace {

// The check of a string token, and its decoding into `out` unless that is null.
template <class Out>
bool scanStringToken(std::string_view token, Out& out) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const auto* p = reinterpret_cast<const unsigned char*>(token.data()) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(token.data()) + token.size() - 1;
  out.clear();
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const unsigned char* run = p;
    p += JSONStringPlainRun(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      const size_t n = utf8Length(p, end);
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int first = codeUnit(p, end);
        if (first < 0) return false;
        p += 6;
        uint32_t cp = static_cast<uint32_t>(first);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const int second = codeUnit(p, end);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          p += 6;
          cp = ((cp - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00) + 0x10000;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        appendUTF8(out, cp);
        continue;
      }
      default:
        return false;
    }
    p += 2;
  }
  return true;
}

// An output that keeps nothing: the check alone.
struct discardOutput {
  void clear() {}
  void reserve(size_t) {}
  void append(const char*, size_t) {}
  void push_back(char) {}
};

}  // namespace

size_t JSONStringPlainRun(const char* p, size_t n, bool html) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, those below 0x20 and those from 0x80 on are both less than 0x20.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                                   _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (html && (c == '<' || c == '>' || c == '&')) break;
  }
  return i;
}

bool DecodeJSONStringToken(std::string_view token, std::string& out) { return scanStringToken(token, out); }

namespace {

// A long string token of a text: its quotes' offsets and its position among all the text's
// strings.
struct longToken {
  size_t open;
  size_t close;
  size_t index;
  std::string_view in(std::string_view text) const { return text.substr(open, close - open + 1); }
};

// The string tokens of `text` with at least `minBytes` between their quotes, in order, each
// checked with the library's rules; std::nullopt when one of them is faulty.
std::optional<std::vector<longToken>> findLongTokens(std::string_view text, size_t minBytes) {
  std::vector<longToken> out;
  size_t index = 0;
  for (size_t pos = 0;;) {
    const size_t open = text.find('"', pos);
    if (open == std::string_view::npos) break;
    // The closing quote: the next one not escaped (preceded by an even run of backslashes).
    size_t close = open;
    for (;;) {
      close = text.find('"', close + 1);
      if (close == std::string_view::npos) break;
      size_t slashes = 0;
      while (text[close - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    if (close == std::string_view::npos) break;  // an unclosed string: the library reports it
    if (close - open - 1 >= minBytes) {
      const longToken token{open, close, index};
      if (discardOutput none; !scanStringToken(token.in(text), none)) return std::nullopt;
      out.push_back(token);
    }
    ++index;
    pos = close + 1;
  }
  return out;
}

// The text with each of `tokens` replaced by "".
std::string skeletonOf(std::string_view text, const std::vector<longToken>& tokens) {
  std::string out;
  size_t kept = text.size() + 2 * tokens.size();
  for (const auto& t : tokens) kept -= t.close - t.open + 1;
  out.reserve(kept);
  size_t copied = 0;  // text before this offset is in the skeleton
  for (const auto& t : tokens) {
    out.append(text.substr(copied, t.open - copied));
    out.append("\"\"");
    copied = t.close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// An output that writes the decoded bytes from the start of a buffer the token itself lies
// in. Every escape is at least as long as what it stands for and the token starts after the
// buffer's start, so the writing never overtakes the reading: each byte is written over one
// already read.
struct frontOutput {
  char* base;
  size_t size = 0;
  void clear() { size = 0; }
  void reserve(size_t) {}
  void append(const char* p, size_t n) {
    if (p != base + size) std::memmove(base + size, p, n);
    size += n;
  }
  void push_back(char c) { base[size++] = c; }
};

}  // namespace

std::optional<JSONLongStrings> ExtractLongJSONStrings(std::string_view text, size_t minBytes, bool decode) {
  if (text.size() < minBytes) return std::nullopt;
  auto tokens = findLongTokens(text, minBytes);
  if (!tokens || tokens->empty()) return std::nullopt;
  JSONLongStrings out;
  out.skeleton = skeletonOf(text, *tokens);
  out.values.reserve(tokens->size());
  for (const auto& t : *tokens) {
    std::string value;
    if (decode) (void)scanStringToken(t.in(text), value);  // checked above
    out.values.emplace_back(t.index, std::move(value));
  }
  return out;
}

std::optional<JSONLongStrings> TakeLongJSONStrings(std::string& text, size_t minBytes) {
  if (text.size() < minBytes) return std::nullopt;
  auto tokens = findLongTokens(text, minBytes);
  if (!tokens || tokens->empty()) return std::nullopt;
  JSONLongStrings out;
  out.skeleton = skeletonOf(text, *tokens);
  // A fault elsewhere is reported from the text as it is, which must then still be there.
  if (!nlohmann::json::accept(out.skeleton)) return std::nullopt;
  size_t largest = 0;
  for (size_t i = 1; i < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    if (t.close - t.open > (*tokens)[largest].close - (*tokens)[largest].open) largest = i;
  }
  out.values.reserve(tokens->size());
  for (size_t i = 0; i < tokens->size(); ++i) {
    std::string value;
    if (i != largest) (void)scanStringToken((*tokens)[i].in(text), value);  // checked above
    out.values.emplace_back((*tokens)[i].index, std::move(value));
  }
  // The largest last, decoded over the text's own bytes: its value keeps the text's memory.
  frontOutput front{text.data()};
  (void)scanStringToken((*tokens)[largest].in(text), front);
  text.resize(front.size);
  out.values[largest].second = std::move(text);
  text.clear();
  return out;
}

}  // namespace quarnel
