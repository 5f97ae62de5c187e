// The escaping of string values as EncodeJSON writes them. Large texts (file contents in tool
// answers) are escaped on every call, so the loop writes straight into the output's own
// buffer: plain bytes are copied sixteen at a time, every other ASCII byte takes its escape
// from a table, and only bytes from 0x80 on are decoded as UTF-8.
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_string.h"
#include "base/strings.h"

namespace quarnel {

namespace {

// The escaped form of one ASCII byte; size 0 for a byte written as it is. Eight bytes are
// kept so that the copy is one fixed-size move.
struct asciiEscape {
  char text[8];
  uint8_t size;
};

constexpr std::array<asciiEscape, 128> makeAsciiEscapes() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<asciiEscape, 128> table{};
  auto set = [&](int c, const char* text) {
    asciiEscape e{};
    uint8_t n = 0;
    while (text[n] != '\0') {
      e.text[n] = text[n];
      ++n;
    }
    e.size = n;
    table[static_cast<size_t>(c)] = e;
  };
  for (int c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], '\0'};
    set(c, u);
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  // Text meant for HTML pages may be embedded as it is: no tag or entity can start in it.
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return table;
}

constexpr std::array<asciiEscape, 128> kAsciiEscapes = makeAsciiEscapes();

// The most output one input byte can make ("\u0000" or "\ufffd"), and the spare room the
// loop may write beyond its output (a sixteen-byte block, an eight-byte table entry).
constexpr size_t kMaxEscapePerByte = 6;
constexpr size_t kEscapeSlack = 32;

// Escapes the characters of [p, textEnd) that start before `stop` into `q`, which has room
// for kMaxEscapePerByte bytes per input byte from p to stop plus kEscapeSlack; a character
// starting before `stop` may end after it. Returns the end of the output; `p` is left
// after the last character escaped.
char* escapeInto(char* q, const char*& p, const char* stop, const char* textEnd) {
  while (p < stop) {
#if defined(__SSE2__)
    if (stop - p >= 16) {
      // As signed bytes, those below 0x20 and those from 0x80 on are both less than 0x20.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      // The whole block is stored; only its plain prefix counts.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
      if (mask == 0) {
        p += 16;
        q += 16;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      p += plain;
      q += plain;
    }
#endif
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      const asciiEscape& e = kAsciiEscapes[c];
      if (e.size == 0) {
        *q++ = static_cast<char>(c);
      } else {
        std::memcpy(q, e.text, sizeof e.text);
        q += e.size;
      }
      ++p;
      continue;
    }
    const DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(textEnd - p)));
    if (d.rune == 0xFFFD && d.size == 1) {
      std::memcpy(q, "\\ufffd", 6);
      q += 6;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // The JavaScript line separators, which end a line in a script.
      std::memcpy(q, d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      q += 6;
    } else {
      std::memcpy(q, p, d.size);
      q += d.size;
    }
    p += d.size;
  }
  return q;
}

}  // namespace

size_t AppendJSONStringPiece(std::string& out, std::string_view s, size_t maxInput) {
  if (s.empty() || maxInput == 0) return 0;
  const size_t take = std::min(s.size(), maxInput);
  const char* p = s.data();
  const size_t had = out.size();
  // A character starting in the piece may run up to three bytes past it.
  out.resize_and_overwrite(had + (take + 3) * kMaxEscapePerByte + kEscapeSlack, [&](char* data, size_t) {
    char* end = escapeInto(data + had, p, s.data() + take, s.data() + s.size());
    return static_cast<size_t>(end - data);
  });
  return static_cast<size_t>(p - s.data());
}

void AppendJSONString(std::string& out, std::string_view s) {
  // In pieces, so that the room set aside for the worst case stays small beside the text.
  constexpr size_t kPiece = 64 * 1024;
  out += '"';
  while (!s.empty()) s.remove_prefix(AppendJSONStringPiece(out, s, kPiece));
  out += '"';
}

}  // namespace quarnel
